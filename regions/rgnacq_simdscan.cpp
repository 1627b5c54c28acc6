// The SIMD layout scans over a translated trace's QIR. One byte per guest vector register:
// the element width in bytes the register's value is laid out in (or needed in), 0 when no
// layout is needed (known zero, or wholly overwritten), 0x20 when it is mixed or unknown.
// The mapper reads what the scans leave in each packed oper's used and nonzero bytes to
// skip work on lanes nobody reads or that are known to be zero.
#include "regions/rgnacq_acquire.h"
#include "regions/rgnacq_simdrules.h"

namespace {

using namespace rgnacq_simd;

void Fill(uint8_t* t) {
  for (uint32_t i = 0; i < kRgnacqSimdRegs; ++i) t[i] = kUnknown;
}

// A trace knows nothing of what comes before its entry or after a call or exit.
void TraceBackwardStep(const qir_Block* block, qir_Oper* o, uint8_t* t) {
  if (o->opcode_ == QIR_MCALL || ClassOf(o) == QIR_CLASS_CONTROL) Fill(t);
  else BackwardStep(block, o, t);
}

void TraceForwardStep(const qir_Block* block, qir_Oper* o, uint8_t* t) {
  if (o->opcode_ == QIR_ENTER || o->opcode_ == QIR_MCALL) Fill(t);
  else ForwardStep(block, o, t);
}

uint32_t Count(const qir_Block* block) {
  return block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
}

}  // namespace

void rgnacq_ScanSimdFormatsBackward(qir_Block* block, uint8_t* formats) {
  for (uint32_t i = Count(block); i-- > 0;) {
    qir_Oper* o = &block->opers_[i];
    if (o->opcode_ != QIR_DELETED) TraceBackwardStep(block, o, formats);
  }
}

void rgnacq_ScanSimdFormatsForward(qir_Block* block, uint8_t* formats) {
  for (uint32_t i = 0, n = Count(block); i < n; ++i) {
    qir_Oper* o = &block->opers_[i];
    if (o->opcode_ != QIR_DELETED) TraceForwardStep(block, o, formats);
  }
}

bool rgnacq_BlockHasSimdOpers(const qir_Block* block) {
  // The builders note every packed oper and every write of a guest vector register as they
  // append it, so that most traces, which hold neither, are not walked oper by oper here.
  return block->simdOpers_ != 0;
}
