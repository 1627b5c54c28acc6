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

namespace {

// IsSimdOper by opcode, one byte each: the question is asked of every oper of every trace.
struct SimdOpcodes {
  uint8_t simd_[kQirOperCount];
};
constexpr SimdOpcodes MakeSimdOpcodes() {
  SimdOpcodes t{};
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    const uint32_t c = kQirOperDescs[op].operClass_;
    t.simd_[op] = c == QIR_CLASS_SIMD || c == QIR_CLASS_SIMD_SELECT;
  }
  return t;
}
constexpr SimdOpcodes kSimdOpcodes = MakeSimdOpcodes();

}  // namespace

bool rgnacq_BlockHasSimdOpers(const qir_Block* block) {
  // Deleted opers count too: the scans skip them, so this only errs on the safe side.
  auto simd = [](const qir_Oper& o) -> uint32_t {
    return (o.opcode_ < kQirOperCount ? kSimdOpcodes.simd_[o.opcode_] : 0u) | (IsSimdReg(o.res_) ? 1u : 0u);
  };
  // Every oper of most traces is looked at and none is one: four a step, without a branch
  // each.
  const qir_Oper* o = block->opers_;
  const qir_Oper* const end = o + Count(block);
  for (; end - o >= 4; o += 4)
    if ((simd(o[0]) | simd(o[1]) | simd(o[2]) | simd(o[3])) != 0) return true;
  for (; o < end; ++o)
    if (simd(*o) != 0) return true;
  return false;
}
