#include "mapper/qbarm_cgdump.h"

#include "apl/apl_dumpaddr.h"
#include "dcd/dcdarm_listing.h"
#include "ir/qir_print.h"
#include "mapper/qbarm_state.h"
#include "mapper/rgnacq_dumptrace.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

void qbarm_DumpCompiledBlock(qir_Block* block, const rgnacq_CompiledRegion* image) {
  if (!option_GetBoolValue(OPTION_ID_phase_print) || block->guestStart_ == 0) return;
  if (!zor_ShouldDumpAddr(block->guestStart_)) return;
  ++block->dumpCounter_;
  const char* mode = (block->flat_ & 1) != 0 ? "flat___" : "nonflat";
  qlibc_FILE* f = qir_OpenDumpFile(block->guestStart_, int(block->dumpCounter_), "CG", mode);
  qlog_Printer p(f);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(image);
  p.append("Phase %i - CG\n", int(block->dumpCounter_));
  p.append("Block addr: 0x%llx\n", static_cast<unsigned long long>(block->guestStart_));
  p.append("Preferred Alignment: %d\n", int(image->preferredAlignment_));
  qir_FlushPrinter(&p);
  rgnacq_DumpTrace(block, base + image->mainOffset_, image->mainLength_, &p);
  const uint32_t count = image->compCodeCount_;
  const auto* entries = reinterpret_cast<const qbarm_CompCodeEntry*>(base + image->compCodeOffset_);
  const uint8_t* comp = base + image->compOffset_;
  if (count != 0) {
    p.append("\n");
    p.append("Compcode:\n");
    p.append("\n");
    qir_FlushPrinter(&p);
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry lists the comp code from its stub up to the next entry's stub, the last
    // one up to the end of the comp code (from its start when it is the only entry).
    const uint32_t from = count == 1 ? 0 : entries[i].compOffset_ & ~kQbarmCompCodeAsyncMark;
    p.append("--- 0x%llx\n", static_cast<unsigned long long>(entries[i].guestAddr_));
    qir_FlushPrinter(&p);
    const uint32_t to = i + 1 < count ? entries[i + 1].compOffset_ & ~kQbarmCompCodeAsyncMark
                                      : image->compLength_;
    if (from < to) dcdarm_PrintListing(from, to, comp, &p);
  }
  qir_FlushPrinter(&p);
  qlibc_fclose(f);
}
