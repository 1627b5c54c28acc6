#pragma once
// The x86-to-QIR front end: the trace driver that turns one acquired trace into a QIR
// block, the handler table it dispatches through (one handler per instruction form), the
// services every handler family uses (runtime calls, code checks, the inline-atomics test)
// and the operand and address routines that map x86 operands onto whole-register QIR.
//
// Translation keeps all its state in the qfx86_Context on the translating thread's stack;
// the handler table is filled once at start-up and only read afterwards.
#include <stdint.h>

#include "frontend/qfx86_build.h"
#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_tables.h"
#include "ir/qir.h"
#include "ir/qir_tables.h"

struct rgnacq_Trace;
QFX86_BUILD_BEGIN

struct qfx86_Context;

// ---- x87 register-stack cache -----------------------------------------------------------
// The translation-time model of the x87 register area (qfx86_x87.h has its operations).

// How far TOP has moved since the model was last reset, and the TOP register.
struct qfx86_X87TopState {
  qir_Block* block_;
  qir_Arg top_reg_;  // QG fpsr.top
  int32_t delta_;    // push -1, pop +1; only its value mod 8 counts
  qir_Arg one_;      // S(1)
  qir_Arg seven_;    // S(7)
};

// What the block already holds per relative index k (ST(i) has k = (i + delta) & 7): the
// slot address in fp_s<k>_addr, and the V of the register's value. Valid bits: 0 the
// area base, 1 + k the address of k, 9 + k the value of k.
struct qfx86_X87SlotState {
  qir_Arg base_;
  qir_Arg addr_[8];
  qir_Arg value_[8];
  uint32_t valid_;
  qfx86_X87TopState* top_;
  uint32_t lru_[8];  // value-slot numbers 9 + k, least recently used first
  uint32_t lru_count_;
};
constexpr uint32_t kQfx86X87BaseValid = 0x1;
constexpr uint32_t kQfx86X87AddrValid = 0x1fe;     // bits 1-8
constexpr uint32_t kQfx86X87ValueValid = 0x1fe00;  // bits 9-16
// What an instruction that calls out (call, mcall, REP string) makes the model forget.
constexpr uint32_t kQfx86X87HostRegSlots = 0x3fe00;  // bits 9-17

// The register-stack cache of one translation, a member of the qfx86_Context.
struct qfx86_X87Cache {
  qir_Block* block_;
  qfx86_X87TopState* top_;
  qfx86_X87SlotState* slots_;
  uint32_t popped_mask_;  // bit k: popped and not written since; reads as +0.0
  qir_Arg zero_value_;    // a V holding +0.0, or 0
  bool mmx_mode_;         // the slots are MMX registers (fixed addresses, 64-bit integers)
  bool base_pinned_;
  qir_Arg pinned_base_;
};

// Builds the context's cache and its two state records for a new translation (the
// context's block is set first).
void qfx86_X87InitCache(qfx86_Context* ctx);

// ---- Context, handler type, handler table ---------------------------------------------

// Context mode flags (a copy of the thread's mode byte).
enum : uint32_t {
  QFX86_MODE_FLAT = 0x1,  // es, cs, ss, ds have base 0
};

struct qfx86_Context {
  uint64_t insnAddr_;  // guest address of the instruction being translated
  const qfx86_DecodedInsn* blockInsns_;
  uint32_t blockFlags_;  // RGNACQ_BLOCK_* of the current block
  qir_Block* block_;
  qfx86_X87Cache x87Cache_;
  qfx86_X87TopState x87Top_;
  qfx86_X87SlotState x87Slots_;
  uint32_t modeFlags_;  // QFX86_MODE_*
  bool x87Active_;
  bool mmxActive_;
  uint32_t callCounter_;  // call index of the next call of this translation, from 1
  // The return address the last call inlined into the trace pushed (where its callee's ret
  // goes on in the trace), and the V that holds it.
  uint64_t inlineReturn_;
  qir_Arg inlinePushed_;
};

using qfx86_Handler = void (*)(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn);

// The triple most operand routines take; handlers build it on their stack.
struct qfx86_HandlerArgs {
  qir_Block* block_;
  const qfx86_DecodedInsn* insn_;
  qfx86_Context* ctx_;
};

// Indexed by qfx86_FormId. zoropt's copy of the table is gZorOptHandlerTable; the
// translator of either build dispatches through gQfx86Handlers.
#if defined(QFX86_FOR_ZOROPT)
extern qfx86_Handler gZorOptHandlerTable[QFX86_FORM_COUNT];
inline qfx86_Handler (&gQfx86Handlers)[QFX86_FORM_COUNT] = gZorOptHandlerTable;
#else
extern qfx86_Handler gQfx86Handlers[QFX86_FORM_COUNT];
#endif

// The one assignment of handlers to forms: every slot of `table` gets
// qfx86_HandleUnimplemented, then each family stores its handlers. Both programs fill
// their table with it, each with its own build of the handlers.
void qfx86_FillHandlerTable(qfx86_Handler* table);

// Fills this build's handler table. Called once at start-up, before the first translation.
void qfx86_InitHandlerTable();
#if defined(QFX86_FOR_ZOROPT)
inline void zor_OptInitHandlerTable() { qfx86_InitHandlerTable(); }
#endif

// Mode and prefix bits of a decoded instruction.
inline bool qfx86_IsLongMode(const qfx86_DecodedInsn* insn) {
  return (insn->flags & QFX86_INSN_CODE64) != 0;
}
inline bool qfx86_HasLock(const qfx86_DecodedInsn* insn) { return (insn->flags & QFX86_INSN_LOCK) != 0; }
inline bool qfx86_RmIsMemory(const qfx86_DecodedInsn* insn) { return (insn->flags & QFX86_INSN_MEM) != 0; }
// Whether an instruction may write guest memory other than the stack: a memory operand or
// a string store. Checked code compares the rest of its block again after such an
// instruction, since x86 runs a block's later code as a store rewrote it.
inline bool qfx86_MayRewriteCode(const qfx86_DecodedInsn* insn) {
  switch (insn->form) {
    case QFX86_STOS_YBAL: case QFX86_STOS_YVEAX: case QFX86_MOVS_XBYB: case QFX86_MOVS_XVYV: return true;
    default: return qfx86_RmIsMemory(insn);
  }
}

// Gives every form of a list the same handler.
template <uint32_t N>
void qfx86_SetHandlers(qfx86_Handler* table, const qfx86_FormId (&forms)[N], qfx86_Handler h) {
  for (qfx86_FormId f : forms) table[f] = h;
}

// The status flags an x86 arithmetic instruction defines, as a lazy-flags mask.
constexpr uint8_t kQfx86AllFlags = uint8_t(kQirX86Flags);  // xC Z S O P A

// Each handler family stores its handlers by form id. (One line per family.)
void qfx86_RegisterStackHandlers(qfx86_Handler* table);
void qfx86_RegisterBranchHandlers(qfx86_Handler* table);
void qfx86_RegisterStringHandlers(qfx86_Handler* table);
void qfx86_RegisterAluHandlers(qfx86_Handler* table);
void qfx86_RegisterShiftHandlers(qfx86_Handler* table);
void qfx86_RegisterBitsHandlers(qfx86_Handler* table);
void qfx86_RegisterMulDivHandlers(qfx86_Handler* table);
void qfx86_RegisterCondHandlers(qfx86_Handler* table);
void qfx86_RegisterMoveHandlers(qfx86_Handler* table);
void qfx86_RegisterMiscHandlers(qfx86_Handler* table);
void qfx86_RegisterSystemHandlers(qfx86_Handler* table);

// ---- Driver and services --------------------------------------------------------------

// Fills the block (guest start already set) from `enter` to `end` with the QIR of the
// trace; returns the `end` oper.
qir_Oper* qfx86_TraceToQir(qir_Block* block, const rgnacq_Trace* trace);

// Appends the opers of one instruction, with pseudo-breakpoints, x87/MMX mode switches and,
// with dynamicModrm, the run-time read of the ModRM byte of register moves. `mask` points at
// the instruction's first byte in the trace's code-mask buffer.
void qfx86_TranslateInstruction(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                                bool dynamicModrm, uint8_t* mask);

// The handler of every form without one of its own: logs the form and address, and makes
// the translated code report the instruction through the "Unimplemented" macrocall.
void qfx86_HandleUnimplemented(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn);

// The one way to call the runtime: eip is stored first when the routine needs it (and
// guestAddr is not 0), then the arguments whose kind is not 0 go to slots 0-4, then the
// mcall with the flags the routine defines. Results are fetched afterwards with getres.
void qfx86_EmitMcall(qir_Block* block, uint64_t guestAddr, uint32_t mcallId, uint8_t flagsMask,
                     qir_Arg arg0 = kQirNoArg, qir_Arg arg1 = kQirNoArg, qir_Arg arg2 = kQirNoArg,
                     qir_Arg arg3 = kQirNoArg, qir_Arg arg4 = kQirNoArg);

// Appends the run-time comparison of `length` guest code bytes at guestAddr with the bytes
// saved when the trace was acquired; both opers are stamped with guestAddr.
void qfx86_EmitCheckCode(qir_Block* block, uint64_t guestAddr, uint32_t length, uint64_t blockStart);

#if defined(QFX86_FOR_ZOROPT)
// zoropt compiles for whatever thread will run the region, on whatever host: its locked
// read-modify-writes always call the runtime's routines, which the region converter knows,
// and it translates 64-bit flat code only.
constexpr bool qfx86_CanInlineAtomic() { return false; }
constexpr uint32_t qfx86_TranslationModeFlags() { return QFX86_MODE_FLAT; }
#else
// True when a LOCK-prefixed read-modify-write may become inline atomic opers: the thread
// is not about to be interpreted or single-stepped, the interpreter is off, and the host
// has the large-system atomics.
bool qfx86_CanInlineAtomic();
// The mode flags (QFX86_MODE_*) of the translating thread.
uint32_t qfx86_TranslationModeFlags();
#endif

// The guest addresses of the pseudo-breakpoints (from the `breakpoints` list option).
constexpr uint32_t kQfx86MaxBreakpoints = 16;
struct qfx86_BreakList {
  uint32_t count_;
  uint64_t addrs_[kQfx86MaxBreakpoints];
};
extern qfx86_BreakList gQfx86Breakpoints;
// Parses the `breakpoints` list (hexadecimal addresses; elements giving 0 are skipped, at
// most 16 are kept). Called at start-up.
void qfx86_BuildBreakList();

// ---- Operand and address routines -----------------------------------------------------

// An address under construction.
struct qfx86_AddrDesc {
  qir_Arg base_;
  qir_Arg disp_;
  qir_Arg index_;
  uint8_t scale_;
  uint32_t addrSize_;  // 2, 4 or 8
};

// Guest registers of the segment bases, by segment number 0-5 (es cs ss ds fs gs).
constexpr qir_GuestReg kQfx86SegBaseRegs[6] = {QIR_QG_ES_BASE, QIR_QG_CS_BASE, QIR_QG_SS_BASE,
                                               QIR_QG_DS_BASE, QIR_QG_FS_BASE, QIR_QG_GS_BASE};

// Address size of the instruction in bytes: 8 in 64-bit code, 4 with 0x67 there or in
// 32-bit code, 2 in 16-bit code.
inline uint32_t qfx86_InsnAddrSize(const qfx86_DecodedInsn* insn) {
  return 1u << (1 + ((insn->flags & QFX86_INSN_CODE64) ? 1 : 0) +
                ((insn->flags & QFX86_INSN_ADDR32) ? 1 : 0));
}

// Access mark of the instruction's memory operand: 0 (weak) for a stack access through
// rsp/esp, 1 (strong) otherwise. Stack accesses need no ordering against other threads'
// accesses; anything else might be shared memory.
inline uint16_t qfx86_AccessMark(const qfx86_DecodedInsn* insn) {
  const bool stack = (insn->flags & (QFX86_INSN_RIP | QFX86_INSN_BASE)) == QFX86_INSN_BASE && insn->base == 4;
  return stack ? 0 : 1;
}

// A descriptor is simple when its value is one argument (index, else base).
bool qfx86_IsSimpleAddr(const qfx86_AddrDesc* d);

// Fills d (zeroed, address size set) from the instruction's memory operand.
void qfx86_ComputeEffAddr(qfx86_AddrDesc* d, qir_Block* block, qfx86_Context* ctx,
                          const qfx86_DecodedInsn* insn);
// Materialises d into `res` with lea32/lea64 (addrSize 8: 64-bit) or a shift of the index.
void qfx86_EmitEffAddr(const qfx86_AddrDesc* d, qir_Block* block, qir_Arg res, uint32_t addrSize);
// The offset of the instruction's memory operand at address size `width`, without its
// segment, computed into d (lea).
void qfx86_EmitOffsetInto(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint32_t width,
                          qir_Arg d);
// The value of a simple descriptor (address size not 4) as it is; otherwise a new V.
qir_Arg qfx86_EmitEffAddrNew(qfx86_AddrDesc* d, qir_Block* block);
// d becomes its value plus the given segment base (a new V in base).
void qfx86_AddSegBase(qfx86_AddrDesc* d, qir_Block* block, qir_GuestReg segBase);
// Applies segment `segment` (0-5) and returns the linear address argument.
qir_Arg qfx86_ResolveSegAddr(qfx86_AddrDesc* d, qir_Block* block, qfx86_Context* ctx,
                             const qfx86_DecodedInsn* insn, uint32_t segment);
// The linear address of the instruction's memory operand in its segment; 0 without one.
qir_Arg qfx86_GetMemAddr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t accessSize);
inline qir_Arg qfx86_GetMemAddr(const qfx86_HandlerArgs& a, uint32_t accessSize) {
  return qfx86_GetMemAddr(a.block_, a.ctx_, a.insn_, accessSize);
}
// The same in an explicit segment (0-5), whatever prefix the instruction has.
qir_Arg qfx86_GetMemAddrInSegment(const qfx86_HandlerArgs& a, uint32_t segment);

// Register numbers below are reg/rm fields as decoded: 0-15, bit 31 set for AH..BH.
// Size 1 high byte: bits 8-31 of the register in a new V; otherwise the QG itself (inline:
// most instructions read a register operand).
qir_Arg qfx86_ReadHighByteReg(const qfx86_HandlerArgs& a, uint32_t reg);
inline qir_Arg qfx86_ReadReg(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg) {
  if (size == 1 && (reg & kQfx86HighByteReg) != 0) return qfx86_ReadHighByteReg(a, reg);
  return qir_ArgQG(qir_GuestReg(reg & 0xF));
}
// Exactly the low size bytes (a new V for sizes 1 and 2).
qir_Arg qfx86_ReadRegZext(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg);
// Where to compute a register result: the QG for sizes 4 and 8, else a new V to merge.
qir_Arg qfx86_AllocRegDst(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg);
// The same for the r/m operand at the instruction's operand size.
qir_Arg qfx86_AllocRmDst(const qfx86_HandlerArgs& a, uint32_t size);
// Merges a size-1/2 result computed into a V into the register; nothing for sizes 4 and 8.
void qfx86_MergeRegDst(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg, qir_Arg value);
// Writes a value to a register as x86 does (size 4 clears the upper half).
void qfx86_WriteReg(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg, qir_Arg value);
// Writes the r/m operand at the instruction's operand size (register or memory).
void qfx86_WriteRmOperand(const qfx86_HandlerArgs& a, qir_Arg value);
// Commits a result computed into qfx86_AllocRmDst's destination: a register merge, or a
// store to `addr`.
void qfx86_CommitRmDst(const qfx86_HandlerArgs& a, qir_Arg value, qir_Arg addr);
// The same with an explicit size, computing the address itself.
void qfx86_CommitRmDstSized(const qfx86_HandlerArgs& a, uint32_t size, qir_Arg value);
// Loads the operand-size value at segment:rSI into dst (weak mark).
void qfx86_LoadStringSrc(const qfx86_HandlerArgs& a, qir_Arg dst);
// The opcode of a load or store of 1, 2, 4 or 8 bytes.
constexpr uint32_t qfx86_SizeLog2(uint32_t size) { return size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0; }
inline uint16_t qfx86_LoadOpcode(uint32_t size) { return uint16_t(QIR_LOAD8 + qfx86_SizeLog2(size)); }
inline uint16_t qfx86_StoreOpcode(uint32_t size) { return uint16_t(QIR_STORE8 + qfx86_SizeLog2(size)); }

QFX86_BUILD_END
