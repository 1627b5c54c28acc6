#include "defs/trap_cpu.h"

#if defined(__aarch64__)
#include "defs/msem_context_offsets.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_setjmp.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "qmd/qmd_atomic.h"
#endif

uint32_t gTrapICacheLineSize = 1;
uint32_t gTrapDCacheLineSize = 1;
uint32_t gTrapHostFeatures = 0;

namespace {
// The kernel's AT_HWCAP entry and its bit for the large-system atomics.
constexpr uint64_t kHwcapAtomics = 1u << 8;
}  // namespace

uint32_t trap_HostFeaturesFromHwcap(uint64_t hwcap) {
  return (hwcap & kHwcapAtomics) != 0 ? uint32_t(kTrapHostFeatureLse) : 0u;
}

#if defined(__aarch64__)
namespace {

constexpr int kSigIll = 4;
constexpr int kSigBlock = 0, kSigUnblock = 1, kSigSetMask = 2;
// Offset of the interrupted pc in the kernel's AArch64 ucontext.
constexpr size_t kUcontextPc = 440;

// The probes run once at start-up, and tests run them from static constructors before any
// per-thread block exists, so a probe recovers through a jump buffer of its own rather than
// the thread block's guard buffer.
qlibc_jmp_buf gProbeJmpBuf;

[[noreturn]] void ProbeRecovery() { qlibc_longjmp(&gProbeJmpBuf, 1); }

void ProbeSigill(int, void*, void* uc) {
  *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(uc) + kUcontextPc) =
      reinterpret_cast<uint64_t>(&ProbeRecovery);
}

qlibc_jmp_buf* GuardJmpBuf() {
  return reinterpret_cast<qlibc_jmp_buf*>(mman_CurrentHostStack() + MSEM_BLK_GUARD_JMPBUF);
}

[[noreturn]] void ProbeSetupFailed() {
  zor_Error("trap_real", __LINE__, "trap_TestExtension: Failed to do qlibc_sigaction/qlibc_sigprocmask\n");
}

// One LDADD on a stack word.
uint64_t LseProbe() {
  uint64_t word = 0;
  asm volatile(".arch_extension lse\n\tldadd %1, xzr, [%0]" ::"r"(&word), "r"(uint64_t(1)) : "memory");
  return 1;
}

}  // namespace

void trap_GuardRecoveryStub() { qlibc_longjmp(GuardJmpBuf(), 1); }

uint64_t trap_TestExtension(uint64_t (*probe)()) {
  qlibc_KernelSigaction act{reinterpret_cast<uint64_t>(&ProbeSigill), QLIBC_SA_SIGINFO, 0, 0};
  qlibc_KernelSigaction old{};
  if (qlibc_sigaction(kSigIll, &act, &old) != 0) ProbeSetupFailed();
  const qlibc_sigset_t ill = qlibc_sigset_t(1) << (kSigIll - 1);
  qlibc_sigset_t oldMask = 0;
  if (qlibc_sigprocmask(kSigUnblock, &ill, &oldMask) != 0) ProbeSetupFailed();
  volatile uint64_t result = 0;
  if (qlibc_setjmp(&gProbeJmpBuf) == 0) result = probe();
  if (qlibc_sigaction(kSigIll, &old, nullptr) != 0 ||
      qlibc_sigprocmask(kSigSetMask, &oldMask, nullptr) != 0)
    ProbeSetupFailed();
  (void)kSigBlock;
  return result;
}

qmd_Pair128 qmd_AtomicCas128(qmd_Pair128* address, qmd_Pair128 expected, qmd_Pair128 desired) {
  if (!(gTrapHostFeatures & kTrapHostFeatureLse))
    zor_Error("trap_real", __LINE__, "128-bit atomic CAS is unsupported for current processor.\n");
  register uint64_t lo asm("x0") = expected.lo_;
  register uint64_t hi asm("x1") = expected.hi_;
  register uint64_t newLo asm("x2") = desired.lo_;
  register uint64_t newHi asm("x3") = desired.hi_;
  asm volatile(".arch_extension lse\n\tcaspal x0, x1, x2, x3, [%2]"
               : "+r"(lo), "+r"(hi)
               : "r"(address), "r"(newLo), "r"(newHi)
               : "memory");
  return {lo, hi};
}
#endif

void trap_ProbeCpuExtensions() {
#if defined(__aarch64__)
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  gTrapICacheLineSize = trap_ICacheLineFromCtr(ctr);
  gTrapDCacheLineSize = trap_DCacheLineFromCtr(ctr);
  // Optional instructions are tried, not trusted from what the kernel reports.
  gTrapHostFeatures |= trap_TestExtension(LseProbe) != 0 ? uint32_t(kTrapHostFeatureLse) : 0u;
#endif
}
