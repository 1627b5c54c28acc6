#pragma once
// The mapper's view of the lazy x86 flags. After a flag-setting operation the guest state
// describes the flags as an OCP code (at SP + 208) with up to two operands (X19, X20); the
// mapper tracks, for the block being mapped, whether it knows the pending OCP and where its
// operands are, keeps the operand registers valid while registers are handed out and
// overwritten, and writes the OCP code to the guest state only when something outside the
// block could read it.
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "ir/qir.h"

struct qbarm_MapperState;

enum qbarm_FlagsState : int32_t {
  // The guest state describes the flags (OCP at SP + 208, operands in X19/X20).
  kQbarmFlagsInContext = 0,
  // The mapper knows the pending OCP and its operand registers.
  kQbarmFlagsPending = 1,
  // The flags are materialised as flag bytes.
  kQbarmFlagsMaterialized = 2,
};

struct qbarm_LazyFlags {
  int32_t state_;         // qbarm_FlagsState
  int32_t pendingOcp_;    // OCP of the last flag-setting oper (state 1); 0 in state 2
  uint8_t dirty_;         // the OCP code in the guest state must still be written
  // Always zero: the OCP, the store flag and these read as one word (qbarm_compcode.cpp).
  uint8_t zero_[3];
  int32_t arg1Reg_;       // host register of lazy-flag operand 1, or -1
  int32_t arg2Reg_;       // host register of operand 2, or -1
  uint32_t calcflagsOperand_;  // third operand of the calcflags oper that set the flags
  // Operand 2 is a constant not yet in its home: a compare or test whose flags only the
  // next conditional jump reads takes it as an immediate (arg2Imm_, the add/sub or logical
  // immediate encoding), and anything else that reads the operand moves arg2Value_ home.
  uint8_t arg2Literal_;
  uint32_t arg2Imm_;
  uint64_t arg2Value_;
};

// Offset from SP of the flag byte n (0 x86 CF, 1 AArch64 carry, 2 ZF, 3 SF, 4 OF, 5 PF, 6 AF).
constexpr uint32_t qbarm_FlagByteOffset(uint32_t n) { return MSEM_CTX_FLAG_BYTES + n; }
static_assert(qbarm_FlagByteOffset(2) == MSEM_CTX_ZF && qbarm_FlagByteOffset(6) == MSEM_CTX_AF);

// STR XT, [SP, #208]: the OCP code to the guest state.
constexpr uint32_t qbarm_StoreOcpWord(uint32_t t) { return 0xF9006BE0u | (t & 31); }
static_assert(((qbarm_StoreOcpWord(0) >> 10) & 0xFFF) * 8 == MSEM_CTX_FLAGS_OPCODE);

// Lazy flags unknown in the guest context, nothing pending, no operand registers.
void qbarm_ResetLazyFlags(qbarm_MapperState* s);
// The flags at an `enter` with flags mask m: m = 0 nothing is live (state 2, dirty);
// m = the block's live-out mask: the guest state describes them (state 0, operands in their
// homes); otherwise the flags of m are materialised from the guest state (state 2, dirty).
void qbarm_EnterLazyFlags(uint32_t enterMask, qbarm_MapperState* s);
// The flags as the guest state describes them on the way in (state 0, operands in their
// homes), whatever the code does with them: nothing is materialised or marked dead.
void qbarm_EnterIncomingFlags(qbarm_MapperState* s);

// Records the flags of a flag-setting oper: operands r1, r2 (as many as the OCP has).
void qbarm_SetLazyFlags(uint32_t ocp, const qir_Oper* oper, int32_t r1, int32_t r2,
                        qbarm_MapperState* s);
// Writes a pending OCP code to the guest state (once) and moves the operands home.
void qbarm_CommitLazyFlags(qbarm_MapperState* s);
// Computes the flags of `mask` from the guest state (flags state 0) through the calcflags
// macrocalls; CF and ZF alone are stored to their flag bytes here.
void qbarm_MaterializeFlagsFromContext(uint32_t mask, qbarm_MapperState* s);
// LDRB WT, [SP, #(0x420 + n)]; CMP XT, #1: the caller then branches or selects on EQ / NE.
void qbarm_TestFlagByte(uint32_t n, qbarm_MapperState* s);

// Where an operand is: a register that keeps its value past the instruction is recorded as
// is, a temporary is copied to the operand's home (X19 / X20) first.
void qbarm_SetFlagArg1Reg(int32_t r, qbarm_MapperState* s);
void qbarm_SetFlagArg2Reg(int32_t r, qbarm_MapperState* s);
// Neither operand in a register any more (both setters given kQbarmNoReg, in one call).
void qbarm_ClearFlagArgs(qbarm_MapperState* s);
// qbarm_GetFlagArg1Reg (operand 1's register, reserved while a condition is evaluated) is
// inline in qbarm_state.h, which has the state's layout.
// Moves an operand off register r (to its home) before r is overwritten.
void qbarm_MoveFlagArgOff(int32_t r, qbarm_MapperState* s);
// Both operands back to X19 and X20.
void qbarm_HomeFlagArgs(qbarm_MapperState* s);
// A constant operand 2 (arg2Literal_) moved into X20 now, for a reader that needs it there.
// (qbarm_SettleFlagArg2, the test in front of it, is inline in qbarm_state.h.)
void qbarm_SettleFlagArg2Slow(qbarm_MapperState* s);
