/*
 * Answers the guest's uname and personality calls. uname takes the host's record and changes only
 * the machine name; personality keeps the guest's own word and passes the host a filtered one. The
 * two handlers at the end fetch the argument, call the matching function and store its result in
 * guest RAX.
 */
#include "lkv/lkv_sysinfo.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_syscall.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "tsp/tsp_model.h"

uint32_t gLkvGuestPersonality;

namespace {
constexpr long kHostUname = 160;
constexpr long kHostPersonality = 92;
constexpr uint32_t kQueryPersonality = 0xffffffff;
}  // namespace

int64_t lkv_Uname(uint64_t guest_buffer) {
  char uts[kLkvUtsFields][kLkvUtsFieldLength];
  const long r = qlibc_syscall1(kHostUname, long(uts));
  if (r != 0) return r;
  char* machine = uts[kLkvUtsMachineField];
  // The whole field is cleared first: copying 6 bytes over "aarch64" would leave "x86_644".
  qlibc_memset(machine, 0, kLkvUtsFieldLength);
  qlibc_memcpy(machine, "x86_64", 6);
  return lkv_CopyToGuest(guest_buffer, uts, sizeof uts);
}

int64_t lkv_Personality(uint32_t persona) {
  // Held across the host call so that competing changes cannot leave the stored word and the
  // host's setting from different callers.
  tsp_AcquireLock(&gAplPersonalityLock, "lkv_sysinfo", 55);
  const uint32_t stored = gLkvGuestPersonality;
  int64_t result = stored;
  if (persona != kQueryPersonality) {
    // Another execution domain is only remembered: the host has none to switch to.
    const long r = (persona & 0xff) != 0
                       ? 0
                       : qlibc_syscall1(kHostPersonality, long(persona & ~kLkvReadImpliesExec));
    if (qlibc_IsSyscallError(r)) result = r;
    else __atomic_store_n(&gLkvGuestPersonality, persona, __ATOMIC_RELAXED);
  }
  tsp_ReleaseLock(&gAplPersonalityLock);
  return result;
}

extern "C" {

void lkv_SysUname() { lkv_SetSyscallResult(lkv_Uname(lkv_SyscallArg(0))); }

void lkv_SysPersonality() {
  const int64_t r = lkv_Personality(uint32_t(lkv_SyscallArg(0)));
  // The x86-64 kernel answers the old word as an unsigned 32-bit number.
  lkv_SetSyscallResult(qlibc_IsSyscallError(r) ? r : long(uint32_t(r)));
}

}  // extern "C"
