#pragma once
// Control transfer out of a block: direct jumps and calls, indirect calls and jumps through
// the per-thread caches, the return-address stack, the self-modifying-code check, and the
// conditional and direct exits with their records for the block mapper.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_buffer.h"

struct qbarm_MapperState;

// Per-thread caches from SP: 512 entries of {u64 host address, u64 guest address}.
constexpr uint32_t qbarm_JumpCacheOffset() { return 0x1000; }
constexpr uint32_t qbarm_CallCacheOffset() { return 0x3000; }

// The return-address stack: the top pointer in X10 (kQbarmRasReg) while translated code
// runs, at SP + 16 while the runtime runs; entries of 16 bytes grow down from the bottom
// entry (the dispatcher's reset entry) through a ring of kQbarmRasRingBytes right below it,
// which starts right above the thread's read-only poll page.
inline constexpr uint32_t kQbarmRasPointerOffset = 16;
inline constexpr uint32_t kQbarmRasRingBytes = 0x1ff0;
// A direct call's push happens after its BL: every trace the block translator makes starts
// with a padding word and its call entry, `STP X30, X9, [X10, #-16]!` (the host return
// address the BL left, and the guest return address in kQbarmCallValueReg), which falls
// through into the trace's first entry 8 bytes in. A call linked to a trace's first entry
// branches to the call entry; to any other code (a compiled region, an entry inside a
// trace) or while unlinked, to its own stub holding the same push (qbarm_CallStub).
inline constexpr uint32_t kQbarmCallEntryWord = 0xA9BF0000u | 9u << 10 | 10u << 5 | 30u;
inline constexpr uint32_t kQbarmCallEntryOffset = 4;
inline constexpr uint32_t kQbarmTraceEntryOffset = 8;
// Macrocall ids the lowerings call.
inline constexpr int32_t kQbarmMcallDispatchWithLink = 0;
inline constexpr int32_t kQbarmMcallMacroFallback = 4;
inline constexpr int32_t kQbarmMcallInvCmpFail = 293;

// Inline lowerings of the control-transfer opers; each consumes one oper.
uint32_t qbarm_MapQirJmp(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirCall(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirDcall(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirMjmp(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapPutrc(const qir_Oper* oper, qbarm_MapperState* s);
// Whether the putrc's call (direct, or indirect through a linked site) pushes at its
// callee: the call follows in the same instruction and a stub is left. Its value then goes
// to kQbarmCallValueReg; where the call reaches no call entry (a call through the cache,
// an indirect site's slow path) the caller pushes from there.
bool qbarm_PutrcPushesInCallee(const qir_Oper* putrc, qbarm_MapperState* s);
uint32_t qbarm_MapQirCheckCode(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirLoadUg(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirGetDche(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirGetDcheAddr(const qir_Oper* oper, qbarm_MapperState* s);
// A move of an indirect call's target into eip right before its getdche_addr and dcall:
// maps the three (returns 3) with the move on the slow path only, or returns 0 and maps
// nothing but register fills.
uint32_t qbarm_MapIndirectCallTarget(const qir_Oper* mov, qbarm_MapperState* s);
// The same for an indirect jump's target and its getdjhe (without an expected target): maps
// the two (returns 2) with the move on the miss path only, where the mjmp that follows
// reads eip, or returns 0 and maps nothing but register fills.
uint32_t qbarm_MapIndirectJumpTarget(const qir_Oper* mov, qbarm_MapperState* s);

// Exits.
void qbarm_EmitDirectExit(uint64_t target, uint64_t branchAddr, qbarm_MapperState* s);
void qbarm_NoteExitAlignment(qbarm_MapperState* s);
uint32_t qbarm_MapQirJmpZ(const qir_Oper* oper, bool zero, qbarm_MapperState* s);
uint32_t qbarm_MapQirGetRc(const qir_Oper* oper, bool isReturn, qbarm_MapperState* s);
uint32_t qbarm_MapQirGetDjhe(const qir_Oper* oper, qbarm_MapperState* s);
// jmpcc; 2 when it jumps over a following flags-only calcflags instead of leaving.
uint32_t qbarm_MapQirJmpCc(const qir_Oper* oper, qbarm_MapperState* s);
// A run of putarg ending in mfallbackz/mfallbacknz: the run length, or 0 when the run ends
// otherwise.
uint32_t qbarm_MapQirMFallback(const qir_Oper* first, qbarm_MapperState* s);

// Appends a guest-address relocation {target, branchAddr, site, alt, kind, flag 1};
// false (and the overflow mark) when the list is full.
bool qbarm_AppendGaddrReloc(qbarm_MapperState* s, uint64_t target, uint64_t branchAddr,
                            uint32_t site, uint32_t alt, uint8_t kind);
// Appends an mcall relocation {id, site, kind, flag 0}.
bool qbarm_AppendMcallReloc(qbarm_MapperState* s, int32_t id, uint32_t site, uint8_t kind);
// The guest address of a guest-address relocation record (inline: exit linking reads it
// for every exit it looks at).
inline uint64_t qbarm_GaddrRelocTarget(const qbarm_McallReloc& r) {
  return uint64_t(uint32_t(r.target)) | uint64_t(r.zero0) << 32;
}
inline uint64_t qbarm_GaddrRelocBranch(const qbarm_McallReloc& r) { return r.zero1; }
// Turns a placeholder into B.cond to the current position of its buffer.
void qbarm_PatchBCondHere(uint32_t* placeholder, uint32_t condition, qbarm_MapperState* s);
