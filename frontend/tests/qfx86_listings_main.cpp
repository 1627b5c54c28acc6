// Prints the QIR that the handlers make for a family's cases: for each case the decoded
// instructions, each followed by the live opers stamped with its address. The output is
// compared with the family's golden listing (BLESS=1 refreshes it).
#include "frontend/qfx86_printer.h"
#include "frontend/tests/zt_handler_case.h"
#include "ir/qir_print.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_onblock.h"

#include ZT_LISTING_CASES

namespace {

qir_Block gBlock;
zt_Translation gTrans;

void PrintLine(qlog_Printer* p) {
  p->append("\n");
  p->flush();
}

bool PrintCase(const zt_ListingCase& c, qlog_Printer* p) {
  if (!zt_TranslateCase(c, &gBlock, &gTrans)) return false;
  uint64_t addr = c.at;
  uint32_t off = 0;
  auto walk = qir_LiveOpers(&gBlock);
  auto it = walk.begin();
  for (uint32_t i = 0; i < gTrans.count; ++i) {
    qfx86_PrintInstruction(&gTrans.insns[i], p, addr, c.bytes + off);  // ends its line
    p->flush();
    // The listing printer ends and flushes each line itself.
    for (; it != walk.end() && it->guestAddr_ == addr; ++it) qir_PrintOper(&*it, &gBlock, p);
    addr += gTrans.insns[i].length;
    off += gTrans.insns[i].length;
  }
  return !(it != walk.end());
}

// The translation reads the thread's block, so the listing runs on one.
void PrintAll(void* rcOut) {
  qfx86_InitHandlerTable();
  static qlog_Printer p(qlibc_stdout);
  int rc = 0;
  for (const zt_ListingCase& c : kCases) {
    p.append("==== %s%s%s%s", c.title,
             c.mode == 64   ? ""
             : c.mode == 32 ? " [32-bit code]"
                            : " [16-bit code]",
             c.nonflat ? " [non-flat]" : "", c.noAtomic ? " [no inline atomics]" : "");
    PrintLine(&p);
    if (!PrintCase(c, &p)) {
      p.append("cannot translate this case");
      PrintLine(&p);
      rc = 1;
    }
  }
  qlibc_fflush(qlibc_stdout);
  *static_cast<int*>(rcOut) = rc;
}

}  // namespace

int main() {
  int rc = 1;
  return zt_CallOnFreshBlock(PrintAll, &rc) ? rc : 1;
}
