#pragma once
// Driving system-call handlers with a synthetic guest state: the test thread's own guest
// context (the tests run on a per-thread block) holds the number and arguments, and the
// guest address space covers the whole of user memory unless a test narrows it.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_syscall.h"
#include "lkv/lkv_thread.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"

inline constexpr uint64_t kZtSyscallRip = 0x400000;
inline constexpr uint64_t kZtNextRip = kZtSyscallRip + 2;

struct zt_SyscallOutcome {
  long rax;
  uint64_t rip;
};

// Runs one guest system call through the dispatcher and returns RAX and RIP.
inline zt_SyscallOutcome zt_Syscall(uint64_t rax, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                                    uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0,
                                    const lkv_SyscallRange* ranges = kLkvSyscallRanges) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t args[6] = {a0, a1, a2, a3, a4, a5};
  for (int k = 0; k < 6; ++k) c->gpr_[kLkvSyscallArgReg[k]] = args[k];
  c->gpr_[kLkvRegRax] = rax;
  c->rip_ = kZtSyscallRip;
  lkv_DispatchSyscallIn(ranges, kZtNextRip);
  return {long(c->gpr_[kLkvRegRax]), c->rip_};
}

inline long zt_Sys(uint64_t rax, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                   uint64_t a4 = 0, uint64_t a5 = 0) {
  return zt_Syscall(rax, a0, a1, a2, a3, a4, a5).rax;
}

// The test's block has no resource-limit container of its own: one with every limit
// unlimited, as before the start-up fills it.
inline lkv_RLimits* zt_EnsureRLimits() {
  HostStack_t* b = HostStack_t::current();
  if (b->rlimits_ == nullptr) b->rlimits_ = lkv_NewRLimitContainer(nullptr);
  return b->rlimits_;
}

// The guest bounds of the tests: all of user memory, or a window.
inline constexpr uint64_t kZtUserLow = 0x1000;
inline constexpr uint64_t kZtUserHigh = 0x7ffffffff000ull;
inline void zt_SetGuestBounds(uint64_t low = kZtUserLow, uint64_t high = kZtUserHigh) {
  gLkvGuestMman.guest_low_ = low;
  gLkvGuestMman.guest_high_ = high;
}

// What the runtime's fault handler does for a fault inside a guarded access: clear the
// active byte and resume at the guard point with 1. Counts the faults it caught.
inline int gZtGuardFaults = 0;
extern "C" inline void zt_GuardRecovery() { qlibc_longjmp(lkv_GuardJmpBuf(), 1); }
inline void zt_GuardFaultHandler(int, siginfo_t*, void* uc) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (!ta->guest_access_active_) {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    return;
  }
  ta->guest_access_active_ = 0;
  ++gZtGuardFaults;
  static_cast<ucontext_t*>(uc)->uc_mcontext.pc = reinterpret_cast<uint64_t>(&zt_GuardRecovery);
}
inline void zt_InstallGuardFaultHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = zt_GuardFaultHandler;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

// Records every mapping the test process has inside the guest bounds in the guest's
// mapping list, with its protection, so that handlers which check guest arrays against the
// list (the vector calls, poll, select) accept the test's own stack and data.
inline void zt_AdoptHostMappings() {
  lkv_GuestMman* m = &gLkvGuestMman;
  const uint64_t low = m->guest_low_, high = m->guest_high_;
  m->clear();
  m->construct(&gAplGuestMmanLock);
  m->guest_low_ = low;
  m->guest_high_ = high;
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long start, end;
    char perms[5];
    if (sscanf(line, "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    if (start < low || end - 1 > high) continue;
    const int32_t prot = (perms[0] == 'r' ? LKV_PROT_READ : 0) | (perms[1] == 'w' ? LKV_PROT_WRITE : 0) |
                         (perms[2] == 'x' ? LKV_PROT_EXEC : 0);
    m->addMapping(start, end - start, prot, perms[3] == 's' ? uint32_t(LKV_MAP_SHARED) : 0u, &m->anon_file_info_, 0, -1);
  }
  fclose(f);
}

// The whole content of a host file ("" when it cannot be read): logs and /proc texts.
inline std::string zt_ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
