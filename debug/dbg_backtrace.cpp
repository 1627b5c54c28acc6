// Backtrace of the host stack: one line per return address in the chain of frame records.
// Every record is checked against the stack block before it is read, and the walk ends at
// the first return address outside the runtime's code (translated or guest code).
#include "debug/dbg_backtrace.h"

#include "debug/dbg_annotate.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_crt.h"
#include "qlog/qlog.h"

// Hosted test programs have no start-up entries of ours; there every address counts as code.
#pragma weak qlibc_InitEntry
#pragma weak qlibc_FiniEntry

namespace {
constexpr int kMaxFrames = 50;
constexpr uint32_t kNameLimit = 512;
}

extern "C" {

void dbg_PrintBacktraceFrom(const uint64_t* frame, uintptr_t stack_lo, uintptr_t stack_hi,
                            uintptr_t code_lo, uintptr_t code_hi, dbg_AddressAnnotator* annotator) {
  qlog_Print("\nBacktrace: ");
  // Symbol names come from the runtime's ELF symbol table; without one the addresses are
  // printed bare.
  const char* why = annotator->open();
  if (why != nullptr) qlog_Print("(address annotation unavailable: %s)", why);
  qlog_Print("\n");
  for (int i = 0; i < kMaxFrames; ++i) {
    uintptr_t ret = uintptr_t(frame[1]);
    if (ret < code_lo || ret >= code_hi) {
      qlog_Print("  Backtrace end (address %p is out of ZOR code)\n", reinterpret_cast<void*>(ret));
      return;
    }
    char name[kNameLimit];
    uint64_t start = 0;
    // The call lies before its return address: a call that ends its function (to a function
    // that does not return) returns to the first byte after it, which is the next
    // function's, or padding. The name is the caller's; the offset stays the return
    // address's.
    if (why == nullptr && annotator->annotate(ret - 1, sizeof name, name, &start))
      qlog_Print("    %p: <%s+0x%llx>\n", reinterpret_cast<void*>(ret), name,
                 static_cast<unsigned long long>(ret - start));
    else
      qlog_Print("    %p\n", reinterpret_cast<void*>(ret));
    auto next = reinterpret_cast<const uint64_t*>(frame[0]);
    uintptr_t n = reinterpret_cast<uintptr_t>(next);
    if (n < stack_lo || n + 16 > stack_hi || (n & 7) != 0) {
      qlog_Print("  Backtrace end (frame %p is out of current stack)\n", static_cast<const void*>(next));
      return;
    }
    frame = next;
  }
  qlog_Print("  Backtrace end (limit reached)\n");
}

void dbg_PrintBacktrace() {
  dbg_AddressAnnotatorFromElf annotator;
  uintptr_t block = mman_CurrentHostStack();
  dbg_PrintBacktraceFrom(static_cast<const uint64_t*>(__builtin_frame_address(0)),
                         block + kHostStackGuardSize, block + kHostStackThreadBlockOffset,
                         reinterpret_cast<uintptr_t>(&qlibc_InitEntry),
                         &qlibc_FiniEntry != nullptr ? reinterpret_cast<uintptr_t>(&qlibc_FiniEntry)
                                                     : UINTPTR_MAX,
                         &annotator);
  // Not a tail call: the walk starts at this function's frame record, which must stay.
  asm volatile("" ::: "memory");
}

}  // extern "C"
