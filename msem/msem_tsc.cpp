// The runtime's side of the virtual CPU that needs the host kernel: the processor count for
// /proc/cpuinfo and the time-stamp counter.
#include "msem/msem_context.h"
#include "msem/msem_cpuid.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_guard.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr long kSysClockGettime = 113, kSysGetcpu = 168;
constexpr long kClockMonotonic = 1;

struct Timespec {
  int64_t sec, nsec;
};

// Nanoseconds of the monotonic clock: a 1 GHz counter. A failing read leaves errno set and
// counts as time 0.
uint64_t Now() {
  Timespec ts{0, 0};
  const long rc = qlibc_syscall2(kSysClockGettime, kClockMonotonic, long(&ts));
  if (rc < 0) {
    qlibc_errno() = int32_t(-rc);
    return 0;
  }
  return uint64_t(ts.sec) * 1000000000ull + uint64_t(ts.nsec);
}

void StoreTsc(msem_GuestContext* ctx, uint64_t t) {
  ctx->gpr_[0] = t & 0xFFFFFFFFu;  // RAX
  ctx->gpr_[2] = t >> 32;          // RDX
}

}  // namespace

uint32_t msemx86_CountHostProcessors() {
  static char text[32768];
  const int fd = qlibc_open("/proc/cpuinfo", 0, 0);
  if (fd < 0) return 1;
  uint32_t used = 0;
  long last = 0;
  for (;;) {
    const uint32_t room = sizeof text - 1 - used;
    last = qlibc_read(fd, text + used, room < 4096 ? room : 4096);
    if (last <= 0) break;
    used += uint32_t(last);
    if (used >= sizeof text - 1) break;
  }
  qlibc_close(fd);
  if (last > 0) {
    // The file did not fit: the count would be a guess.
    qlog_PrintVerbose("Failed to read whole host /proc/cpuinfo\n");
    return 1;
  }
  text[used] = 0;
  uint32_t count = 0;
  static const char kKey[] = "processor\t:";
  for (const char* p = text; (p = qlibc_strstr(p, kKey)) != nullptr; p += sizeof kKey - 1) ++count;
  return count == 0 ? 1 : count;
}

// Reading the host's /proc/cpuinfo is kernel work every process start would pay, and only a
// guest that reads its own /proc/cpuinfo needs the text: it is built then, once. A text built
// already (with a given count) stays.
void msemx86_InitCpuid() {
  static uint64_t guard;
  if (!qlibc_GuardAcquire(&guard)) return;
  if (msemx86_CpuinfoText()[0] == 0) msemx86_BuildCpuinfoText(msemx86_CountHostProcessors());
  qlibc_GuardRelease(&guard);
}

void msemx86_Rdtsc() { StoreTsc(msem_CurrentContext(), Now()); }

void msemx86_Rdtscp() {
  msem_GuestContext* ctx = msem_CurrentContext();
  StoreTsc(ctx, Now());
  uint32_t cpu = 0, node = 0;
  qlibc_syscall3(kSysGetcpu, long(&cpu), long(&node), 0);
  ctx->gpr_[1] = (uint64_t(node) << 12) | cpu;  // RCX: TSC_AUX
}

DBG_GUEST_STATE_DUMP_ENTRY()
