#pragma once
// The front end's model of the guest stack, shared by every handler that pushes, pops or
// addresses stack slots (push/pop, enter/leave, calls and returns, far transfers).
//
// Two modes, fixed per translation by the context's flat-mode bit:
// - flat: the stack segment's base is 0, the stack pointer is QG rsp itself, and a 4- or
//   8-byte push or pop is one oper (storedb / loadia) that also moves rsp;
// - not flat (16/32-bit stack segments): every stack address is (rsp & sp_mask) + ss.base
//   and every rsp update changes only the bits that sp_mask covers.
// Every stack access carries the weak access mark. Values are pushed and popped at the
// instruction's operand size.
#include <stdint.h>

#include "frontend/qfx86_build.h"
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"

QFX86_BUILD_BEGIN

// The 64-bit member of a 32/64 ALU opcode pair when `wide`, else the 32-bit one.
constexpr uint16_t qfx86_AluOpcode(uint16_t opcode32, bool wide) { return uint16_t(opcode32 + (wide ? 1 : 0)); }

// True in 64-bit code, where the stack and the ALU opers of these handlers are 64 bits wide.
inline bool qfx86_IsFlat(const qfx86_Context* ctx) { return (ctx->modeFlags_ & QFX86_MODE_FLAT) != 0; }

// The immediate's first `len` bytes (little-endian) starting at byte `at`, zero-extended.
inline uint64_t qfx86_ImmBytes(const qfx86_DecodedInsn* insn, uint32_t at, uint32_t len) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < len && at + i < 8; ++i) v |= uint64_t(insn->imm[at + i]) << (8 * i);
  return v;
}
// Loads the operand-size value at [rsp + n] into dst; rsp unchanged.
void qfx86_EmitStackLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         int64_t n, qir_Arg dst);
// Stores the value at [rsp - n]; rsp unchanged. Returns the argument holding rsp - n before
// the mask is applied: QG rsp itself for n = 0, else the V of the subtraction.
qir_Arg qfx86_EmitStackStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                             int64_t n, qir_Arg value);
// rsp += n.
void qfx86_EmitAdjustSp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                        uint64_t n);
// rsp := value (only the sp_mask bits when not flat).
void qfx86_EmitSetSp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                     qir_Arg value);
// Pops the operand-size value into dst and releases n more bytes.
void qfx86_EmitPop(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint64_t n,
                   qir_Arg dst);
// Pushes the value (its low operand-size bytes).
void qfx86_EmitPushValue(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         qir_Arg value);

// ---- Control-transfer emitters ---------------------------------------------------------

// Leaves to the relative target when `tested` passes the exit opcode's test (QIR_JMPZ:
// zero, QIR_JMPNZ: non-zero), else goes on to the fall-through address (with a closing jmp
// unless the trace continues there).
void qfx86_EmitCondExit(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                        uint16_t exitOpcode, qir_Arg tested);
// Pushes the fall-through address as the return address and returns the pushed value; with
// `record` it is first put in the return-address cache under the call index.
qir_Arg qfx86_EmitPushReturnAddress(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                                    uint32_t callIndex, bool record);
// retf and retf imm16: pops offset and selector (then releases `release` bytes), loads cs
// through the runtime and leaves through the dispatcher.
void qfx86_EmitFarReturn(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t release);

// ---- String emitters ----------------------------------------------------------------------

// Stores the value's low operand-size bytes at es:[rDI], then rDI := rDI - step.
void qfx86_EmitStringStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                           qir_Arg step, qir_Arg value);
// Loads the operand-size value at es:[rDI] into dst, then rDI := rDI - step.
void qfx86_EmitStringLoadDi(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                            qir_Arg step, qir_Arg dst);

QFX86_BUILD_END
