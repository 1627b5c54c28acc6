#pragma once
// The guest's ioctl. Both kernels share the request numbers, so the request reaches the
// host as the guest gave it; what the runtime decides per request is how the argument
// travels: a pointer checked against the guest bounds, a plain value, nothing, or a copy
// staged on the host side and written back through the guarded guest-memory path (where
// members must be picked, a layout differs, or the result is a value the kernel writes
// into the staging slot). Requests the runtime does not know go to the host unchanged, or
// with --disable-unknown-ioctls are refused with EINVAL and logged.
#include <stdint.h>

#include "lkv/lkv_prctl.h"
#include "lkv/lkv_syscall.h"

extern "C" {
void lkv_SysIoctl();  // 16
}

// How a request's argument travels to the host.
enum class lkv_IoctlTreatment : uint8_t {
  kUnknown,
  kPointer,       // checked for n bytes, passed as it is
  kValue,         // passed as a value
  kNone,          // 0 is passed
  kIfreqIn,       // 40-byte interface request, copied in
  kIfreqOut,      // copied out
  kIfreqBoth,
  kLongOut,       // an 8-byte result written back
  kShortOut,      // a 2-byte result written back
  kU64In,         // an 8-byte value copied in
  kLoopSetStatus,
  kLoopGetStatus,
  kCtlElemValue,
  kCtlElemInfo,
  kV4l2Buffer,
  kForceFeedback,
  kVfatReaddir,
  kIfconf,
  kSubmitUrb,
  kPtyPeer,
};

struct lkv_IoctlMatch {
  lkv_IoctlTreatment treatment_;
  uint32_t length_;   // bytes tested for kPointer
  uint64_t request_;  // the request the host receives
};

// The table and the request families, in matching order, for a whole request register.
lkv_IoctlMatch lkv_MatchIoctl(uint64_t request);

struct lkv_IoctlArg;
// Write-backs of staged arguments through the guarded guest-memory path, whatever the
// host answered: the 40-byte interface request, struct v4l2_buffer and struct
// snd_ctl_elem_value member by member. Each stores 0 or -14 in the record's status and
// returns it.
int64_t lkv_WriteBackIfreqArg(lkv_IoctlArg* a);
int64_t lkv_WriteBackV4l2BufferArg(lkv_IoctlArg* a);
int64_t lkv_WriteBackCtlElemValueArg(lkv_IoctlArg* a);

inline constexpr const char kLkvIoctlLogPath[] = "/var/log/corvane/ioctl.log";
// Where lkv_LogUnknownIoctl appends: kLkvIoctlLogPath; tests point it elsewhere.
extern const char* gLkvIoctlLogPath;
// The ioctl line: the whole request.
void lkv_LogUnknownIoctl(uint64_t request);

inline constexpr lkv_NumberedHandler kLkvIoctlCallHandlers[] = {
    {16, &lkv_SysIoctl},
    {244, &lkv_SysMqNotify},
};
