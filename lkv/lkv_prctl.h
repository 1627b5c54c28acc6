#pragma once
// prctl and mq_notify as the guest sees them, and the logs of prctl and ioctl requests the
// runtime leaves to the host without knowing their meaning. prctl options whose arguments
// mean the same on both sides go to the host; signal numbers are converted; the argument
// area of PR_SET_MM lives in the process record, where the virtual /proc reads the command
// line. mq_notify's struct sigevent has one layout on both sides; its signal number and
// notify kind are checked on the way.
#include <stdint.h>

inline constexpr const char kLkvPrctlLogPath[] = "/var/log/corvane/prctl.log";
// Where lkv_LogUnknownPrctl appends: kLkvPrctlLogPath; tests point it elsewhere.
extern const char* gLkvPrctlLogPath;
// One line is at most this long with its NUL; a longer one is cut.
inline constexpr uint32_t kLkvRequestLogLineSize = 1024;

// Appends "x86_64 <seconds> [<pid>] <executable> <detail>\n" to the log at path with one
// append-mode write. Never fails the caller: an open failure is reported under --verbose,
// other failures only set errno.
void lkv_AppendRequestLog(const char* path, const char* detail);
// The prctl line: the option and the second argument.
void lkv_LogUnknownPrctl(int32_t option, uint64_t arg2);

extern "C" {
void lkv_SysPrctl();     // 157
void lkv_SysMqNotify();  // 244
}
