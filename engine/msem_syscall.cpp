#include "engine/msem_syscall.h"

#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "defs/msem_macrocall.h"
#include "defs/msem_quicksyscall.h"
#include "engine/zor_driver.h"
#include "ir/qir_tables.h"
#include "lkv/lkv_quickcall.h"
#include "lkv/lkv_syscall.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_eflags.h"
#include "regions/rgnacq_transmitter.h"

namespace {

static_assert(MSEM_QUICK_LIMIT == kLkvQuickLimit);
static_assert(offsetof(msem_QuickCallWords, words_) == MSEM_QUICK_PARITY_BYTES);
static_assert(MSEM_QUICK_OCP_LOGIC8 == QIR_OCP_LOGIC8 && QIR_OCP_LOGIC64 == QIR_OCP_LOGIC8 + 3 &&
              MSEM_QUICK_OCP_TEST8 == QIR_OCP_TEST8 && QIR_OCP_TEST64 == QIR_OCP_TEST8 + 3);

// RCX and R11, where SYSCALL leaves the return address and RFLAGS.
constexpr int kSyscallReturnReg = 1;
constexpr int kSyscallFlagsReg = 11;

// The routine passes a sign-extended int or 0: every quick row's argument must be one of those.
constexpr bool QuickFormsFitTheRoutine() {
  for (const lkv_QuickCall& q : kLkvQuickTable.calls_)
    if (q.host_ != 0 && q.form_ != lkv_ArgForm::kNone && q.form_ != lkv_ArgForm::kZero &&
        q.form_ != lkv_ArgForm::kInt)
      return false;
  return true;
}
static_assert(QuickFormsFitTheRoutine());

constexpr msem_QuickCallWords MakeQuickWords() {
  msem_QuickCallWords w{};
  for (uint32_t b = 0; b < MSEM_QUICK_PARITY_BYTES; ++b)
    w.parity_[b] = uint8_t((__builtin_popcount(b) & 1) == 0 ? 0x6 : 0x2);
  for (uint32_t n = 0; n < MSEM_QUICK_LIMIT; ++n) {
    const lkv_QuickCall q = kLkvQuickTable.calls_[n];
    w.words_[n] = q.host_ | (q.form_ == lkv_ArgForm::kInt ? MSEM_QUICK_ARG_INT : 0);
  }
  return w;
}

}  // namespace

extern "C" constexpr msem_QuickCallWords gMsemQuickCallWords = MakeQuickWords();

void msemx86_Syscall(uint64_t next_rip) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext* c = &ta->context_;
  // What SYSCALL itself leaves: the return address in RCX, RFLAGS in R11 (RF is never
  // set here).
  c->gpr_[kSyscallReturnReg] = next_rip;
  c->gpr_[kSyscallFlagsReg] = msemx86_GetFullFlags();
  // A call that returns at once keeps the thread in the gate and the host FP state as it
  // is: it touches neither. Its return point's translation is most often in the thread's
  // jump cache, and then the dispatcher hands off to it without a lookup of its own.
  if (lkv_QuickSyscall(c, next_rip)) {
    if (!zor_InterpretOnly(ta))
      if (const uint64_t host = zor_CachedTranslation(ta)) zor_DispatcherReenterAt(c, host);
    zor_DispatcherReenter(c);
  }
  // The exception flags translated code left in the host FPSR go into MXCSR first: the
  // dispatcher's re-entry clears the host's.
  msemx86_SyncMxcsrFromHost();
  // Out of the gate first: a writer of the code cache must not wait for a thread that may
  // block in the kernel for as long as the guest likes.
  tc_LeaveTranslatedMode();
  lkv_DispatchSyscall(next_rip);
  // A reply that arrived while the thread was in the kernel or the runtime goes in before
  // the guest runs on.
  rgnacq_TakeArrivedReply();
  zor_DispatcherEntry(c);
}

uint64_t msemx86_SyscallFlags() { return msemx86_GetFullFlags(); }

void msemx86_SetSyscallMacrocall() {
  gMacrocallTable[kMsemSyscall] = reinterpret_cast<uint64_t>(&msemx86_Syscall);
  // A traced run's calls all go the long way, where the trace writes its lines.
  gMsemQuickSyscallEntry =
      gLkvStraceConfig.enabled_ ? 0 : reinterpret_cast<uint64_t>(&msemx86_QuickSyscall);
  gMsemQuickSyscallAfterSvc = gMsemQuickSyscallEntry == 0 ? 0 : reinterpret_cast<uint64_t>(msemx86_QuickSyscallAfterSvc);
}

DBG_GUEST_STATE_DUMP_ENTRY()
