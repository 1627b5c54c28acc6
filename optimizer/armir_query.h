#pragma once
// Questions every stage asks about opers and constants: immediate legality, the cost of
// materialising a constant, and folding of compares, conditions and shifts.
#include <stdint.h>

#include "optimizer/armir.h"

// NZCV as a 4-bit value: N 8, Z 4, C 2, V 1.
constexpr uint32_t kArmirNzcvN = 8, kArmirNzcvZ = 4, kArmirNzcvC = 2, kArmirNzcvV = 1;

constexpr uint32_t kArmirHostFrameScratch = 1424;
inline uint32_t armir_HostFrameScratchOffset() { return kArmirHostFrameScratch; }

// N:immr:imms of an AArch64 logical immediate of the width, or -1 (also for 0, all ones, and
// in 32-bit mode for a value with bits above bit 31).
int32_t armopt_EncodeLogicalImm(uint64_t value, bool is64);

bool armir_MemOffsetFits(int64_t value, uint32_t size, uint32_t opcode);
bool armir_ImmFitsFormat(uint32_t opcode, armir_OperAttrs attrs, uint64_t value);
uint32_t armir_MovWideCost(uint64_t value, bool is64);
uint32_t armir_FoldCompareFlags(uint32_t opcode, uint64_t a, uint64_t b, bool is64);
bool armir_EvalCondition(uint32_t cond, uint32_t nzcv);
uint64_t armir_FoldShift(uint64_t value, uint64_t amount, uint32_t type, bool is64);
armir_OperAttrs armir_SetOperandSize(armir_OperAttrs attrs, uint32_t bytes);
inline bool armir_IsTrackedReg(armir_Reg r) { return armir_IsCounted(r) && r != kArmirR31; }
// Exchanges the first two sources when each one's kind is admitted at the other position.
bool armir_TrySwapSrcs(armir_Oper* oper);
// For add and sub the value or its negation; for ldr, str, ldp, stp, vldr, vstr the value.
bool armir_FitsImmediate(const armir_Oper* oper, uint64_t value);

struct armir_Region;
struct armir_Node;

// What an oper is, for the stages that move and remove opers.
bool armir_IsUnremovable(const armir_Oper* oper);
bool armir_HasSideEffects(const armir_Region* region, const armir_Oper* oper);
bool armir_McallMayExit(const armir_Region* region, const armir_Oper* oper);
// A macrocall through the wrapper that stores x19/x20 into their context slots (the flags'
// operands there) and loads them back: one that sees the guest state, reads and writes no
// flag and stays (not the rep routines, which are called without the wrapper).
bool armir_McallStoresFlagsArgs(const armir_Region* region, const armir_Oper* oper);
bool armir_IsExit(const armir_Region* region, const armir_Oper* oper);
bool armir_IsLoad(const armir_Oper* oper);
// Whether a return-address push (putrc2, the guest push fused) leaves its push to the callee:
// a direct call follows it at once, or an indirect call through a linked site (the move of
// its target into eip, its gdcc_addr and the dcall through that). The call takes the guest
// return address in X9, and the callee's call entry (or the call's stub) pushes the host
// return address its BL leaves.
bool armir_PutrcPushesInCallee(const armir_Oper* putrc);
// The putrc2 of an indirect call through a linked site whose gdcc_addr this is, or null: the
// site compares the target with the one its BL is linked to before the hashed call cache.
const armir_Oper* armir_LinkedCallPutrc(const armir_Oper* gdcc);
// Whether the oper writes reg: one of its destinations, or for an mcall what the call
// clobbers.
bool armir_DefinesReg(const armir_Region* region, const armir_Oper* oper, armir_Reg reg);
// A ".host" ldr or str of R31 plus an offset in 32..520: the guest-register slot it accesses.
bool armir_IsSpillAccess(const armir_Region* region, const armir_Oper* oper, bool* isLoad, uint32_t* slot);
bool armir_IsHostFrameAccess(const armir_Region* region, const armir_Oper* oper, bool* isLoad, int64_t* offset);
bool armir_IsZeroOneSelect(const armir_Region* region, const armir_Oper* oper);
// Size in bytes of an FP/SIMD oper's destination, or of one of its sources.
uint32_t armir_DstAccessSize(uint32_t opcode, armir_OperAttrs attrs);
uint32_t armir_SrcAccessSize(uint32_t opcode, armir_OperAttrs attrs, uint32_t index);
// Opers strictly between the node's begin and end, a mov of a literal counting its cost.
uint32_t armir_CountMaterialiseInsns(const armir_Region* region, const armir_Node* node);

// Whether oper can move up to just after stop, an earlier oper of its node: no phi, no side
// effects, no register conflict with any oper in between, and a guest-register write never
// crosses an oper that may leave the region or read the runtime context.
bool armir_CanSinkPast(const armir_Region* region, const armir_Oper* oper, const armir_Oper* stop);
// Whether reg is written on some path that reaches `to` from `from`, walking back over the
// node's opers and then every control-flow predecessor. marker is an oper marker slot word
// the caller took; visited opers are left marked in it.
bool armir_RedefinedBetween(const armir_Region* region, armir_Oper* from, armir_Oper* to,
                            armir_Reg reg, uint32_t marker);
