#pragma once
// The guest system-call layer: the handler convention, the two numbering ranges with their
// tables, and the dispatcher that the Syscall macrocall calls. A handler reads its
// arguments from the calling thread's guest registers and stores its result, or a negative
// errno, into the guest's RAX itself.
#include <stddef.h>
#include <stdint.h>

#include "msem/msem_context.h"

using lkv_SyscallHandler = void (*)();

// A module's handlers by x86-64 number, for the system-call table.
struct lkv_NumberedHandler {
  uint16_t number_;
  lkv_SyscallHandler handler_;
};
template <size_t N>
constexpr lkv_SyscallHandler lkv_FindHandler(const lkv_NumberedHandler (&rows)[N], uint32_t nr) {
  for (const lkv_NumberedHandler& r : rows)
    if (r.number_ == nr) return r.handler_;
  return nullptr;
}

struct lkv_SyscallRange {
  uint64_t first_;
  const lkv_SyscallHandler* table_;
  uint64_t count_;
};

inline constexpr uint32_t kLkvSyscallCount = 335;
inline constexpr uint32_t kLkvPrivateSyscallFirst = 0x420000;
inline constexpr uint32_t kLkvPrivateSyscallCount = 3;
inline constexpr int kLkvSyscallRangeCount = 2;

extern const lkv_SyscallHandler (&gLkvSyscallTable)[kLkvSyscallCount];
extern const lkv_SyscallHandler gLkvPrivateSyscallTable[kLkvPrivateSyscallCount];
extern const lkv_SyscallRange kLkvSyscallRanges[kLkvSyscallRangeCount];

// Guest error values the layer itself produces.
inline constexpr long kLkvEsrch = -3;
inline constexpr long kLkvEintr = -4;
inline constexpr long kLkvEbadf = -9;
inline constexpr long kLkvEnomem = -12;
inline constexpr long kLkvEfault = -14;
inline constexpr long kLkvEinval = -22;
inline constexpr long kLkvEnosys = -38;
inline constexpr long kLkvErestartsys = -512;

// Argument k (0-5) of the x86-64 system-call ABI: RDI, RSI, RDX, R10, R8, R9.
inline constexpr int kLkvSyscallArgReg[6] = {7, 6, 2, 10, 8, 9};
inline constexpr int kLkvRegRax = 0;

inline uint64_t lkv_SyscallArg(msem_GuestContext* c, int k) { return c->gpr_[kLkvSyscallArgReg[k]]; }
inline uint64_t lkv_SyscallArg(int k) { return lkv_SyscallArg(msem_CurrentContext(), k); }
inline void lkv_SetSyscallResult(long value) { msem_CurrentContext()->gpr_[kLkvRegRax] = uint64_t(value); }

extern "C" {
// next_rip: the instruction after the SYSCALL, whose own address is in the RIP slot. On
// return RAX holds the result and RIP where the guest continues (the SYSCALL again for a
// restarted call).
void lkv_DispatchSyscall(uint64_t next_rip);
// The same over other ranges (two rows, as kLkvSyscallRanges).
void lkv_DispatchSyscallIn(const lkv_SyscallRange* ranges, uint64_t next_rip);
// The EINTR rule: the call is a restart candidate by number and arguments, and every
// pending unblocked guest signal has a handler with SA_RESTART.
bool lkv_ShouldRestartAfterEintr(uint32_t number);

// -38 with the "returns ENOSYS" report: numbers this system does not provide.
void lkv_SysUnimplemented();
// -38 without any message.
void lkv_SysNoSysQuiet();
// -38 for a number whose handler is not built yet; the number is recorded (see below).
void lkv_SysNotYetBuilt();

// getsockopt SO_RCVTIMEO (receive) or SO_SNDTIMEO into a timeval: true only when it
// succeeds and both fields are zero.
bool lkv_SocketHasNoTimeout(int32_t fd, bool receive);
}

// The numbers that reached lkv_SysNotYetBuilt in this process, one bit each; a run that
// reached one is reported by the guest-program runner unless the test tolerates it.
inline constexpr uint32_t kLkvNotYetBuiltWords = (kLkvSyscallCount + 63) / 64;
extern uint64_t gLkvNotYetBuiltSeen[kLkvNotYetBuiltWords];
bool lkv_SyscallWasNotYetBuilt(uint32_t number);
// The line lkv_SysNotYetBuilt writes to the standard error stream; the runner matches it.
inline constexpr const char kLkvNotYetBuiltFormat[] = "zorrun: syscall %d is not built yet\n";

// Which family serves each x86-64 number; the table derives its slots from this.
enum class lkv_SyscallFamily : uint8_t {
  kUnimplemented,  // -38 with the message
  kNoSysQuiet,     // -38 without a message
  kPassThrough,
  kTranslated,
  kProcessCreation,
  kExecution,
  kExit,
  kMemory,
  kIo,
  kArchPrctl,
  kOpen,
  kPathCalls,
  kPathViewCalls,
  kDescriptorCreation,
  kSockets,
  kSysvIpc,
  kKernelServices,  // signals, ioctl, dup2/dup3, limits, the rest of the kernel view
};
lkv_SyscallFamily lkv_FamilyOfSyscall(uint32_t number);
