// The signal masks of the runtime and the context's fault record, which the kernel layer
// and the regions use below the host signal handler itself (engine/trap_signal.cpp).
#include "trap/trap_signal.h"

#include "msem/msem_context.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_insn.h"

uint64_t gAllSignalsMask = ~0ull;
// SIGSEGV, SIGBUS, SIGILL; the options add theirs at start-up.
uint64_t gTrapHandledSignals = (1ull << 10) | (1ull << 6) | (1ull << 3);
uint64_t gTrapSyncSignals = kTrapSyncSignalBits;

namespace {

constexpr uint32_t kEsrMagic = 0x45535201;

}  // namespace

bool trap_UcEsr(const void* uc, uint64_t* esr) {
  const uint8_t* p = static_cast<const uint8_t*>(uc) + 464;
  const uint8_t* end = static_cast<const uint8_t*>(uc) + kTrapUcontextBytes;
  while (p + 8 <= end) {
    uint32_t magic, size;
    qlibc_memcpy(&magic, p, 4);
    qlibc_memcpy(&size, p + 4, 4);
    if (magic == 0 || size < 8) return false;
    if (magic == kEsrMagic) {
      qlibc_memcpy(esr, p + 8, 8);
      return true;
    }
    p += size;
  }
  return false;
}

extern "C" {

void trap_BlockAllSignals(uint64_t* old) {
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&gAllSignalsMask),
                     long(old), 8) != 0)
    zor_Error("trap_real", __LINE__, "Failed to block signals\n");
  ++msem_CurrentThreadArea()->signal_block_depth_;
}

void trap_RestoreSignalMask(uint64_t mask) {
  --msem_CurrentThreadArea()->signal_block_depth_;
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&mask), 0, 8) != 0)
    zor_Error("trap_real", __LINE__, "Failed to unblock signals\n");
}

void trap_SetSignalMask(uint64_t mask) {
  uint64_t copy = mask & ~gTrapHandledSignals;
  msem_CurrentThreadArea()->signal_block_depth_ = 0;
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(&copy), 0, 8) != 0)
    zor_Error("trap_real", __LINE__, "Failed to set signal mask\n");
}

}
