#include "lkv/lkv_rlimit.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_syscall.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

namespace {

constexpr long kHostCapget = 90;
constexpr long kHostSetrlimit = 164;
constexpr long kHostPrlimit64 = 261;
constexpr uint32_t kCapabilityVersion3 = 0x20080522;
constexpr uint32_t kCapSysResource = 24;
constexpr long kEperm = -1;
// The host's descriptor limit stays this far above the guest's: the private descriptors.
constexpr uint64_t kPrivateFds = 8;

// The lines of the read and write sites of each pair, for lock-order reports.
constexpr int kReadLine[kLkvRLimitPairs] = {650, 664, 678, 702};
constexpr int kWriteLine[kLkvRLimitPairs] = {582, 605, 628, 689};

lkv_RLimits* Limits() { return HostStack_t::current()->rlimits_; }

lkv_RLimitPair ReadPair(int slot) {
  lkv_RLimits* c = Limits();
  tsp_AcquireLock(&c->lock_, "lkv_rlimit", kReadLine[slot]);
  const lkv_RLimitPair p = c->limits_[slot];
  tsp_ReleaseLock(&c->lock_);
  return p;
}

void WritePair(int slot, const lkv_RLimitPair& p) {
  lkv_RLimits* c = Limits();
  tsp_AcquireLock(&c->lock_, "lkv_rlimit", kWriteLine[slot]);
  c->limits_[slot] = p;
  tsp_ReleaseLock(&c->lock_);
}

bool HasCapSysResource() {
  struct {
    uint32_t version;
    int32_t pid;
  } header = {kCapabilityVersion3, 0};
  struct {
    uint32_t effective, permitted, inheritable;
  } data[2] = {};
  if (qlibc_syscall2(kHostCapget, long(&header), long(data)) != 0) return false;
  return (data[0].effective >> kCapSysResource & 1) != 0;
}

long HostPrlimit(int32_t pid, int32_t resource, const lkv_RLimitPair* next, lkv_RLimitPair* old) {
  return lkv_HostSyscall(kHostPrlimit64, pid, resource, long(next), long(old), 0, 0, lkv_CurrentPollPage());
}

uint64_t PlusPrivate(uint64_t v) { return v > kLkvRlimInfinity - kPrivateFds ? kLkvRlimInfinity : v + kPrivateFds; }

}  // namespace

uint64_t lkv_GuestSoftLimit(int32_t resource) { return ReadPair(lkv_RLimitSlot(resource)).cur_; }

void lkv_InitProcessRLimits(lkv_RLimits* limits) {
  constexpr int32_t kFromHost[] = {kLkvRlimitAs, kLkvRlimitData, kLkvRlimitStack};
  for (int32_t resource : kFromHost) {
    lkv_RLimitPair host = {kLkvRlimInfinity, kLkvRlimInfinity};
    qlibc_syscall4(kHostPrlimit64, 0, resource, 0, long(&host));
    limits->limits_[lkv_RLimitSlot(resource)] = host;
  }
  const uint64_t nofile = gLkvHifdBase >= 7 ? uint64_t(gLkvHifdBase - 7) : 0;
  limits->limits_[kLkvRLimitNofile] = {nofile, nofile};
}

int32_t lkv_SetGetRLimit(int32_t resource, const lkv_RLimitPair* next, lkv_RLimitPair* old_out) {
  if (resource < 0 || resource >= kLkvRlimitCount)
    zor_Error("lkv_rlimit", 390, "Unhandled resource type %d for set/get limits.\n", resource);
  const int slot = lkv_RLimitSlot(resource);
  if (slot < 0) {
    lkv_RLimitPair in = next != nullptr ? *next : lkv_RLimitPair{};
    lkv_RLimitPair out = {};
    const long r = HostPrlimit(0, resource, next != nullptr ? &in : nullptr, old_out != nullptr ? &out : nullptr);
    if (r == 0 && old_out != nullptr) *old_out = out;
    return int32_t(r);
  }
  const lkv_RLimitPair stored = ReadPair(slot);
  if (next == nullptr) {
    if (old_out != nullptr) *old_out = stored;
    return 0;
  }
  if (next->cur_ > next->max_) return int32_t(kLkvEinval);
  if (slot == kLkvRLimitNofile) {
    const lkv_RLimitPair host = {PlusPrivate(next->cur_), PlusPrivate(next->max_)};
    if (host.cur_ <= uint64_t(int64_t(gLkvHifdBase))) {
      // The private area still fits under the new limit: the host keeps its own.
      if (next->max_ > stored.max_ && !HasCapSysResource()) return int32_t(kEperm);
    } else {
      const long r = lkv_HostSyscall2(kHostSetrlimit, kLkvRlimitNofile, long(&host));
      if (r != 0) return int32_t(r);
    }
    WritePair(slot, *next);
    if (old_out != nullptr) *old_out = stored;
    return 0;
  }
  if (next->max_ > stored.max_ && !HasCapSysResource()) return int32_t(kEperm);
  WritePair(slot, *next);
  if (slot == kLkvRLimitStack) {
    const lkv_RLimitPair now = ReadPair(slot);
    const long r = lkv_HostSyscall2(kHostSetrlimit, kLkvRlimitStack, long(&now));
    if (r != 0) return int32_t(r);
  }
  if (old_out != nullptr) *old_out = stored;
  return 0;
}

namespace {

bool ValidResource(uint64_t resource) { return resource < uint64_t(kLkvRlimitCount); }

// The record written back under the guest memory manager's guarded write.
int64_t StoreLimit(uint64_t guest, const lkv_RLimitPair& pair) {
  if (guest == 0) return kLkvEfault;
  return lkv_CopyToGuest(guest, &pair, sizeof pair);
}

}  // namespace

extern "C" {

void lkv_SysGetrlimit() {
  const uint64_t resource = uint32_t(lkv_SyscallArg(0));
  const uint64_t record = lkv_SyscallArg(1);
  if (!ValidResource(resource)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_RLimitPair old = {};
  const int32_t r = lkv_SetGetRLimit(int32_t(resource), nullptr, &old);
  if (r != 0) return lkv_SetSyscallResult(r);
  const int64_t stored = StoreLimit(record, old);
  lkv_SetSyscallResult(stored != 0 ? stored : r);
}

void lkv_SysSetrlimit() {
  const uint64_t resource = uint32_t(lkv_SyscallArg(0));
  // The kernel reads the new pair before it looks at the resource.
  lkv_RLimitPair next;
  const int32_t c = lkv_CopyFromGuest(lkv_SyscallArg(1), &next, sizeof next);
  if (c != 0) return lkv_SetSyscallResult(c);
  if (!ValidResource(resource)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_SetSyscallResult(lkv_SetGetRLimit(int32_t(resource), &next, nullptr));
}

void lkv_SysPrlimit64() {
  int32_t pid = int32_t(lkv_SyscallArg(0));
  const uint64_t resource = uint32_t(lkv_SyscallArg(1));
  const uint64_t new_record = lkv_SyscallArg(2);
  const uint64_t old_record = lkv_SyscallArg(3);
  // The kernel reads the new pair first, then finds the process and checks the right to
  // it, then the resource: another process's call goes to the host in that order.
  lkv_RLimitPair next;
  if (new_record != 0) {
    const int32_t c = lkv_CopyFromGuest(new_record, &next, sizeof next);
    if (c != 0) return lkv_SetSyscallResult(c);
  }
  // The own process by number is the own process: its limits stay virtual, so the guest
  // cannot lower the limits the runtime itself lives under.
  if (pid == int32_t(qlibc_syscall0(QLIBC_SYS_getpid)) || pid == int32_t(qlibc_syscall0(QLIBC_SYS_gettid)))
    pid = 0;
  if (pid == 0 && !ValidResource(resource)) return lkv_SetSyscallResult(kLkvEinval);
  lkv_RLimitPair old = {};
  long r;
  if (pid != 0)
    r = HostPrlimit(pid, int32_t(resource), new_record != 0 ? &next : nullptr, old_record != 0 ? &old : nullptr);
  else
    r = lkv_SetGetRLimit(int32_t(resource), new_record != 0 ? &next : nullptr, old_record != 0 ? &old : nullptr);
  if (r == 0 && old_record != 0) {
    const int32_t c = lkv_CopyToGuest(old_record, &old, sizeof old);
    if (c != 0) r = c;
  }
  lkv_SetSyscallResult(r);
}

}  // extern "C"
