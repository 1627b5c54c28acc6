// Prints the QIR of the x87 and MMX cases (listings/x87.cases), each case one guest block
// translated by the trace driver, so that the register-stack cache shows across mode
// switches and the block end. Each instruction is followed by its opers; the output is
// compared with golden/x87.txt (BLESS=1 refreshes it).
//
// The x87 loads, stores, exchange and arithmetic the cases use are another family's; where
// the table has none of them yet, a stand-in that follows the same rules (read the
// operands, operate, push then set, or set then pop) takes its place.
#include "frontend/qfx86_printer.h"
#include "frontend/qfx86_x87.h"
#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qfx86.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_onblock.h"

#include ZT_LISTING_CASES

namespace {

qfx86_X87Cache* Cache(qfx86_Context* ctx) { return &ctx->x87Cache_; }
uint32_t StIndex(const qfx86_DecodedInsn* insn) { return insn->rm & 7; }

void PushValue(qfx86_Context* ctx, qir_Arg v) {
  qfx86_X87EmitPush(Cache(ctx));
  qfx86_X87SetSt0(Cache(ctx), v);
}

void StandInFld(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  PushValue(ctx, qfx86_X87ReadSt(Cache(ctx), StIndex(insn)));
}
void StandInConstant(qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg v = qir_NewVreg(b);
  qir_Emit1(b, QIR_FMOV64, insn->form == QFX86_FLD1 ? qir_MakeLiteral(b, 0x3ff0000000000000ull) : qir_ArgS(0), v);
  PushValue(ctx, v);
}
void StandInFst(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (StIndex(insn) != 0) qfx86_X87SetSt(Cache(ctx), StIndex(insn), qfx86_X87ReadSt0(Cache(ctx)));
  if (insn->form == QFX86_FSTP_SI) qfx86_X87EmitPop(Cache(ctx));
}
void StandInFxch(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg a = qfx86_X87ReadSt0(Cache(ctx));
  const qir_Arg b = qfx86_X87ReadSt(Cache(ctx), StIndex(insn));
  qfx86_X87SetSt0(Cache(ctx), b);
  qfx86_X87SetSt(Cache(ctx), StIndex(insn), a);
}
void StandInFaddp(qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qir_Arg a = qfx86_X87ReadSt(Cache(ctx), StIndex(insn));
  const qir_Arg c = qfx86_X87ReadSt0(Cache(ctx));
  const qir_Arg r = qir_NewVreg(b);
  qir_Emit2(b, QIR_FADD64, a, c, r);
  qfx86_X87SetSt(Cache(ctx), StIndex(insn), r);
  qfx86_X87EmitPop(Cache(ctx));
}

void FillMissing(qfx86_FormId form, qfx86_Handler h) {
  if (gQfx86Handlers[form] == qfx86_HandleUnimplemented) gQfx86Handlers[form] = h;
}

void PrintCase(const zt_ListingCase& c, qlog_Printer* p) {
  // Decode the case into one guest block.
  std::vector<zt_Bytes> insns;
  for (uint32_t off = 0; off < c.len;) {
    qfx86_DecodedInsn d{};
    qfx86_PrepareInsn(&d, kQfx86Mode64, 0);
    qfx86_DecodeInstruction(&d, c.bytes + off, c.len - off);
    insns.emplace_back(c.bytes + off, c.bytes + off + d.length);
    off += d.length;
  }
  zt_Trace trace(kQfx86Mode64, {{c.at, 0, insns}});
  zt_SetThreadFlat(!c.nonflat);
  static qir_Block block;
  qir_ResetBlock(&block);
  block.guestStart_ = c.at;
  qfx86_TraceToQir(&block, trace.get());
  uint64_t addr = c.at;
  const uint32_t n = block.operCount_;
  uint32_t i = 0;
  for (size_t k = 0; k < insns.size(); ++k) {
    qfx86_PrintInstruction(&trace.insn(0, k), p, addr, insns[k].data());
    p->flush();
    for (; i < n && block.opers_[i].guestAddr_ == addr; ++i) qir_PrintOper(&block.opers_[i], &block, p);
    addr += insns[k].size();
  }
  for (; i < n; ++i) qir_PrintOper(&block.opers_[i], &block, p);
}

void PrintAll(void* rcOut) {
  qfx86_InitHandlerTable();
  FillMissing(QFX86_FLD_SI, StandInFld);
  FillMissing(QFX86_FLD1, StandInConstant);
  FillMissing(QFX86_FLDZ, StandInConstant);
  FillMissing(QFX86_FST_SI, StandInFst);
  FillMissing(QFX86_FSTP_SI, StandInFst);
  FillMissing(QFX86_FXCH_S0SI, StandInFxch);
  FillMissing(QFX86_FADDP_SIS0, StandInFaddp);
  static qlog_Printer p(qlibc_stdout);
  for (const zt_ListingCase& c : kCases) {
    p.append("==== %s%s\n", c.title, c.nonflat ? " [non-flat]" : "");
    p.flush();
    PrintCase(c, &p);
  }
  qlibc_fflush(qlibc_stdout);
  *static_cast<int*>(rcOut) = 0;
}

}  // namespace

int main() {
  int rc = 1;
  return zt_CallOnFreshBlock(PrintAll, &rc) ? rc : 1;
}
