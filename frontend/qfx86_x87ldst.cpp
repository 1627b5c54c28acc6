// x87 loads, stores, register moves and constants. Floats of 32 and 64 bits, integers of 16
// and 32 bits on the way in, register moves and the constants are done inline on doubles;
// the 80-bit format, every integer store, the 64-bit integer load and packed BCD go to the
// runtime's conversion routines. The 80-bit forms exchange the double through the first
// macrocall scratch slot; the others take the offset and segment and work on the stack in
// memory, so popped registers are written as +0.0 before them.
#include "frontend/qfx86_mcallid.h"
#include "frontend/qfx86_x87.h"
#include "frontend/qfx86_x87ops.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallFild64, "fild64", 203);
QFX86_MCALL_ID(kMcallFist16, "fist16", 204);
QFX86_MCALL_ID(kMcallFist32, "fist32", 205);
QFX86_MCALL_ID(kMcallFist64, "fist64", 206);
QFX86_MCALL_ID(kMcallFistt16, "fistt16", 207);
QFX86_MCALL_ID(kMcallFistt32, "fistt32", 208);
QFX86_MCALL_ID(kMcallFistt64, "fistt64", 209);
QFX86_MCALL_ID(kMcallFstore80, "Fstore80", 224);
QFX86_MCALL_ID(kMcallFload80, "Fload80", 225);
QFX86_MCALL_ID(kMcallFbld, "Fbld", 236);
QFX86_MCALL_ID(kMcallFbstp, "Fbstp", 237);

namespace {

qfx86_X87Cache* Cache(qfx86_Context* ctx) { return &ctx->x87Cache_; }

qir_Arg Unary(qir_Block* block, uint16_t op, qir_Arg src) {
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit1(block, op, src, v);
  return v;
}

qir_Arg LoadAt(const qfx86_HandlerArgs& a, uint16_t op, uint32_t size) {
  const qir_Arg v = qir_NewVreg(a.block_);
  qir_Emit1(a.block_, op, qfx86_GetMemAddr(a, size), v)->extra_ = 0;
  return v;
}

void EmitEip(qir_Block* block, const qfx86_Context* ctx) {
  qir_Emit1(block, QIR_MOV64, qir_MakeCodeLiteral(block, ctx->insnAddr_), qir_ArgQG(QIR_QG_EIP));
}

// A conversion routine on the stack in memory: popped registers flushed, eip, then the
// operand's offset without the segment base and the segment number.
void EmitStackConversion(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint32_t mcall) {
  qfx86_X87FlushIfPopped(Cache(ctx));
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  qfx86_ComputeEffAddr(&d, block, ctx, insn);
  const qir_Arg offset = qfx86_EmitEffAddrNew(&d, block);
  EmitEip(block, ctx);
  qfx86_EmitMcall(block, 0, mcall, 0, offset, qir_ArgS(insn->segment));
}

void PushValue(qfx86_Context* ctx, qir_Arg value) {
  qfx86_X87EmitPush(Cache(ctx));
  qfx86_X87SetSt0(Cache(ctx), value);
}

// ---- Loads ----------------------------------------------------------------------------------

void HandleFldSi(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  PushValue(ctx, qfx86_X87ReadSt(Cache(ctx), insn->rm & 7));
}

// x multiplied by 1.0, which changes no number but quiets a signalling NaN and raises the
// invalid flag for it: what the CPU does when it loads an m64 operand onto the stack and
// when it stores a register (which may hold a signalling NaN from an m80 load) as m64.
// fld m32 and fst m32 get both from the conversion; the arithmetic forms take the double as
// it is, since the operation itself raises the flag.
qir_Arg Quieted(qir_Block* block, qir_Arg x) {
  const qir_Arg one = qir_NewVreg(block);
  qir_Emit1(block, QIR_FMOV64, qir_MakeLiteral(block, 0x3ff0000000000000ull), one);
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit2(block, QIR_FMUL64, x, one, v);
  return v;
}

qir_Arg LoadF64Pushed(const qfx86_HandlerArgs& a) { return Quieted(a.block_, qfx86_X87LoadF64Operand(a)); }

template <qir_Arg (*kLoad)(const qfx86_HandlerArgs&)>
void HandleLoadMemory(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  PushValue(ctx, kLoad(qfx86_HandlerArgs{block, insn, ctx}));
}

void HandleFldFp80(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg address = qfx86_GetMemAddr(qfx86_HandlerArgs{block, insn, ctx}, 10);
  EmitEip(block, ctx);
  qfx86_EmitMcall(block, 0, kMcallFload80, 0, address);
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit1(block, QIR_FGETRES64, qir_ArgS(0), v);
  PushValue(ctx, v);
}

// fild m64 and fbld: the routine pushes (TOP and the new ST(0) in memory).
template <uint32_t kMcall>
void HandleRuntimePush(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitStackConversion(block, ctx, insn, kMcall);
  qfx86_X87RuntimePush(Cache(ctx));
  qfx86_X87ForgetSt(Cache(ctx), 0);
}

// ---- Constants ------------------------------------------------------------------------------

qir_Arg DoubleLiteral(qir_Block* block, uint64_t bits) {
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit1(block, QIR_FMOV64, bits == 0 ? qir_ArgS(0) : qir_MakeLiteral(block, bits), v);
  return v;
}

// The double nearest the constant, with 2^-56 added or subtracted at run time in the
// direction of the exact value: rounding to nearest gives the nearest double, rounding
// toward the exact value the neighbour on its side, as the CPU's rounded constant does.
template <uint64_t kNearest, bool kExactAbove>
void HandleConstant(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  const qir_Arg nearest = DoubleLiteral(block, kNearest);
  const qir_Arg correction = DoubleLiteral(block, 0x3c70000000000000ull);
  const qir_Arg v = qir_NewVreg(block);
  qir_Emit2(block, kExactAbove ? QIR_FADD64 : QIR_FSUB64, nearest, correction, v);
  PushValue(ctx, v);
}

template <uint64_t kBits>
void HandleExactConstant(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  PushValue(ctx, DoubleLiteral(block, kBits));
}

// ---- Stores ---------------------------------------------------------------------------------

template <bool kPop>
void HandleFstSi(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t i = insn->rm & 7;
  if (i != 0) qfx86_X87SetSt(Cache(ctx), i, qfx86_X87ReadSt0(Cache(ctx)));
  if (kPop) qfx86_X87EmitPop(Cache(ctx));
}

template <bool kPop>
void HandleFstFp32(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg narrow = Unary(block, QIR_F64TOF32, qfx86_X87ReadSt0(Cache(ctx)));
  const qir_Arg address = qfx86_GetMemAddr(qfx86_HandlerArgs{block, insn, ctx}, 4);
  qir_Emit2(block, QIR_FSTORE32, address, narrow, kQirNoArg)->extra_ = 0;
  if (kPop) qfx86_X87EmitPop(Cache(ctx));
}

template <bool kPop>
void HandleFstFp64(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg address = qfx86_GetMemAddr(qfx86_HandlerArgs{block, insn, ctx}, 8);
  qir_Emit2(block, QIR_FSTORE64, address, Quieted(block, qfx86_X87ReadSt0(Cache(ctx))), kQirNoArg)->extra_ = 0;
  if (kPop) qfx86_X87EmitPop(Cache(ctx));
}

void HandleFstpFp80(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg value = qfx86_X87ReadSt0(Cache(ctx));
  const qir_Arg address = qfx86_GetMemAddr(qfx86_HandlerArgs{block, insn, ctx}, 10);
  qir_Emit2(block, QIR_FPUTARG64, value, qir_ArgS(0), kQirNoArg);
  EmitEip(block, ctx);
  qfx86_EmitMcall(block, 0, kMcallFstore80, 0, address);
  qfx86_X87EmitPop(Cache(ctx));
}

// Integer stores: the routine reads ST(0) from its slot, which the write-through cache
// keeps current; the front end pops (with the TOP update in QIR).
template <uint32_t kMcall, bool kPop>
void HandleIntegerStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitStackConversion(block, ctx, insn, kMcall);
  if (kPop) qfx86_X87EmitPop(Cache(ctx));
}

void HandleFbstp(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitStackConversion(block, ctx, insn, kMcallFbstp);
  qfx86_X87RuntimePop(Cache(ctx));
}

// Both values are read before either is written, so no temporary is stored.
void HandleFxch(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_X87Cache* c = Cache(ctx);
  const uint32_t i = insn->rm & 7;
  const qir_Arg a = qfx86_X87ReadSt0(c);
  const qir_Arg b = qfx86_X87ReadSt(c, i);
  qfx86_X87SetSt0(c, b);
  qfx86_X87SetSt(c, i, a);
}

struct FormHandler {
  qfx86_FormId form_;
  qfx86_Handler handler_;
};

constexpr FormHandler kHandlers[] = {
    {QFX86_FLD_SI, HandleFldSi},
    {QFX86_FLD_FP32, HandleLoadMemory<qfx86_X87LoadF32Operand>},
    {QFX86_FLD_FP64, HandleLoadMemory<LoadF64Pushed>},
    {QFX86_FILD_I16, HandleLoadMemory<qfx86_X87LoadI16Operand>},
    {QFX86_FILD_I32, HandleLoadMemory<qfx86_X87LoadI32Operand>},
    {QFX86_FLD_FP80, HandleFldFp80},
    {QFX86_FILD_I64, HandleRuntimePush<kMcallFild64>},
    {QFX86_FBLD, HandleRuntimePush<kMcallFbld>},
    {QFX86_FLDZ, HandleExactConstant<0>},
    {QFX86_FLD1, HandleExactConstant<0x3ff0000000000000ull>},
    {QFX86_FLDPI, HandleConstant<0x400921fb54442d18ull, true>},
    {QFX86_FLDL2E, HandleConstant<0x3ff71547652b82feull, true>},
    {QFX86_FLDL2T, HandleConstant<0x400a934f0979a371ull, true>},
    {QFX86_FLDLN2, HandleConstant<0x3fe62e42fefa39efull, true>},
    {QFX86_FLDLG2, HandleConstant<0x3fd34413509f79ffull, false>},
    {QFX86_FST_SI, HandleFstSi<false>},
    {QFX86_FSTP_SI, HandleFstSi<true>},
    {QFX86_FST_FP32, HandleFstFp32<false>},
    {QFX86_FSTP_FP32, HandleFstFp32<true>},
    {QFX86_FST_FP64, HandleFstFp64<false>},
    {QFX86_FSTP_FP64, HandleFstFp64<true>},
    {QFX86_FSTP_FP80, HandleFstpFp80},
    {QFX86_FIST_I16, HandleIntegerStore<kMcallFist16, false>},
    {QFX86_FIST_I32, HandleIntegerStore<kMcallFist32, false>},
    {QFX86_FISTP_I16, HandleIntegerStore<kMcallFist16, true>},
    {QFX86_FISTP_I32, HandleIntegerStore<kMcallFist32, true>},
    {QFX86_FISTP_I64, HandleIntegerStore<kMcallFist64, true>},
    {QFX86_FISTTP_I16, HandleIntegerStore<kMcallFistt16, true>},
    {QFX86_FISTTP_I32, HandleIntegerStore<kMcallFistt32, true>},
    {QFX86_FISTTP_I64, HandleIntegerStore<kMcallFistt64, true>},
    {QFX86_FBSTP, HandleFbstp},
    {QFX86_FXCH_S0SI, HandleFxch},
};
static_assert(sizeof kHandlers / sizeof kHandlers[0] == 32);

}  // namespace

qir_Arg qfx86_X87LoadF32Operand(const qfx86_HandlerArgs& a) {
  return Unary(a.block_, QIR_F32TOF64, LoadAt(a, QIR_FLOAD32, 4));
}

qir_Arg qfx86_X87LoadF64Operand(const qfx86_HandlerArgs& a) { return LoadAt(a, QIR_FLOAD64, 8); }

qir_Arg qfx86_X87LoadI32Operand(const qfx86_HandlerArgs& a) {
  return Unary(a.block_, QIR_SI32TOF64, LoadAt(a, QIR_LOAD32, 4));
}

qir_Arg qfx86_X87LoadI16Operand(const qfx86_HandlerArgs& a) {
  const qir_Arg wide = Unary(a.block_, QIR_SXT16_32, LoadAt(a, QIR_LOAD16, 2));
  return Unary(a.block_, QIR_SI32TOF64, wide);
}

void qfx86_RegisterX87LoadStoreHandlers(qfx86_Handler* table) {
  for (const FormHandler& h : kHandlers) table[h.form_] = h.handler_;
}

QFX86_BUILD_END
