#include "mapper/rgnacq_dumptrace.h"

#include "dcd/dcdarm_listing.h"
#include "ir/qir_print.h"

namespace {

const qir_Oper* NextLive(const qir_Block* b, const qir_Oper* o) {
  const uint32_t n = b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers;
  for (const qir_Oper* p = o + 1; p < b->opers_ + n; ++p)
    if (p->opcode_ != QIR_DELETED) return p;
  return nullptr;
}

}  // namespace

void rgnacq_DumpTrace(const qir_Block* block, const uint8_t* mainCode, uint32_t mainLength,
                      qlog_Printer* printer) {
  const uint32_t n = block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
  const qir_Oper* o = block->opers_;
  while (o < block->opers_ + n && o->opcode_ == QIR_DELETED) ++o;
  if (o == block->opers_ + n) return;
  // Code before the first oper's: the trace's call entry (and a profiling prologue).
  if (o->hostOffset_ > 0 && o->hostOffset_ <= mainLength) {
    printer->append("Call entry:\n");
    qir_FlushPrinter(printer);
    dcdarm_PrintListing(0, o->hostOffset_, mainCode, printer);
  }
  for (; o != nullptr && o->opcode_ != QIR_END; o = NextLive(block, o)) {
    qir_PrintOper(o, block, printer);
    qir_FlushPrinter(printer);
    // Opers fused into one lowering share its start: the code goes under the last of them.
    const qir_Oper* next = NextLive(block, o);
    const uint32_t to = next != nullptr ? next->hostOffset_ : mainLength;
    if (to > o->hostOffset_ && to <= mainLength) dcdarm_PrintListing(o->hostOffset_, to, mainCode, printer);
  }
  if (o != nullptr && o->hostOffset_ < mainLength) {
    printer->append("Exits and literals:\n");
    qir_FlushPrinter(printer);
    dcdarm_PrintListing(o->hostOffset_, mainLength, mainCode, printer);
  }
}
