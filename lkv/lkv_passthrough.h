#pragma once
// The pass-through system calls: the x86-64 and AArch64 kernels agree on the meaning,
// argument order and memory layout of these calls, and guest memory is host memory, so
// each is forwarded under the AArch64 number of the same call once its guards pass. The
// guards keep the guest away from the runtime's own memory and descriptors: pointers must
// lie in the guest bounds, descriptors must not be private ones, and 32-bit arguments are
// narrowed as the x86-64 kernel reads them. One row per call; one runner for all.
#include <stdint.h>

#include "lkv/lkv_syscall.h"

// How an argument is read and passed, and the guard it must pass first.
enum class lkv_ArgForm : uint8_t { kNone, k64, kInt, kUnsigned, kZero };

// What the host call gets for a guest argument register of this form.
constexpr uint64_t lkv_ReadArgForm(lkv_ArgForm form, uint64_t raw) {
  switch (form) {
    case lkv_ArgForm::kInt: return uint64_t(int64_t(int32_t(raw)));
    case lkv_ArgForm::kUnsigned: return uint32_t(raw);
    case lkv_ArgForm::kZero: return 0;
    default: return raw;
  }
}
enum class lkv_ArgGuard : uint8_t {
  kNone,
  kFd,       // a private descriptor gives -9
  kObject,   // size bytes at the pointer
  kString,   // lo <= p < hi
  kBuffer,   // length from argument len_arg; err on failure
  kArray,    // (argument len_arg) elements of size bytes; a negative count checks nothing
  kCapData,  // 12 or 24 bytes by the version in the header at argument 0
};

struct lkv_PassArg {
  lkv_ArgForm form_ = lkv_ArgForm::kNone;
  lkv_ArgGuard guard_ = lkv_ArgGuard::kNone;
  bool null_ok_ = false;
  bool skip_empty_ = false;
  uint8_t len_arg_ = 0;
  uint16_t size_ = 0;
  int16_t err_ = int16_t(kLkvEfault);
  bool written_ = false;  // the kernel writes the object, buffer or array
  // ... only once the call has taken effect (a sleep slept, a child reaped, a clock
  // adjusted, events or a message taken, a timer set): a write that fails then cannot be
  // made again by making the call again.
  bool after_effect_ = false;
};

// Row flags: plain host stub (no restart on a pending signal), and the per-call checks.
enum : uint8_t {
  kLkvPassPlain = 1,
  kLkvPassPageAligned = 2,    // argument 0 page-aligned, else -22
  kLkvPassRusageWho = 4,      // argument 0 is -1, 0 or 1, else -22
  kLkvPassMlockallFlags = 8,  // only MCL_CURRENT, MCL_FUTURE, MCL_ONFAULT, else -22; the
                              // locking itself is lkv_GuestMlockall's (the guest's memory only)
  kLkvPassRemapFlags = 16,    // argument 4 loses every bit but 0x7f933
  kLkvPassReadsFirst = 32,    // the kernel copies argument 0 in before any other check: a
                              // pointer there that fails its guard fails the call at once
  kLkvPassMemRange = 64,      // a memory range at arguments 0 and 1: the kernel's checks of
                              // flags, alignment and wrapping come before the range guard
  kLkvPassQuick = 128,        // returns at once and takes plain numbers only: the thread may
                              // make it without leaving translated mode (lkv_QuickSyscall)
};

struct lkv_PassRow {
  uint16_t x86_;
  const char* name_;
  uint16_t host_;
  uint8_t flags_;
  uint8_t arg_count_;
  lkv_PassArg args_[6];
};

namespace lkv_pass {
constexpr lkv_PassArg W() { return {lkv_ArgForm::k64}; }
constexpr lkv_PassArg I() { return {lkv_ArgForm::kInt}; }
constexpr lkv_PassArg U() { return {lkv_ArgForm::kUnsigned}; }
constexpr lkv_PassArg Zero() { return {lkv_ArgForm::kZero}; }
constexpr lkv_PassArg Fd() { return {lkv_ArgForm::kInt, lkv_ArgGuard::kFd}; }
constexpr lkv_PassArg Obj(uint16_t n) { return {lkv_ArgForm::k64, lkv_ArgGuard::kObject, false, false, 0, n}; }
constexpr lkv_PassArg ObjN(uint16_t n) { return {lkv_ArgForm::k64, lkv_ArgGuard::kObject, true, false, 0, n}; }
constexpr lkv_PassArg Str() { return {lkv_ArgForm::k64, lkv_ArgGuard::kString}; }
constexpr lkv_PassArg StrN() { return {lkv_ArgForm::k64, lkv_ArgGuard::kString, true}; }
constexpr lkv_PassArg Buf(uint8_t len_arg, long err = kLkvEfault, bool skip_empty = false) {
  return {lkv_ArgForm::k64, lkv_ArgGuard::kBuffer, false, skip_empty, len_arg, 0, int16_t(err)};
}
constexpr lkv_PassArg ArrN(uint8_t count_arg, uint16_t elem) {
  return {lkv_ArgForm::k64, lkv_ArgGuard::kArray, true, false, count_arg, elem};
}
constexpr lkv_PassArg CapData(bool null_ok) {
  return {lkv_ArgForm::k64, lkv_ArgGuard::kCapData, null_ok};
}
// The same argument, written by the kernel.
constexpr lkv_PassArg Out(lkv_PassArg a) {
  a.written_ = true;
  return a;
}
// The same argument, written by the kernel after the call took effect.
constexpr lkv_PassArg OutAfterEffect(lkv_PassArg a) {
  a.written_ = a.after_effect_ = true;
  return a;
}
constexpr uint8_t kPlain = kLkvPassPlain;
constexpr uint8_t kPageAligned = kLkvPassPageAligned;
constexpr uint8_t kRusageWho = kLkvPassRusageWho;
constexpr uint8_t kMlockallFlags = kLkvPassMlockallFlags;
constexpr uint8_t kRemapFlags = kLkvPassRemapFlags;
constexpr uint8_t kReadsFirst = kLkvPassReadsFirst;
constexpr uint8_t kMemRange = kLkvPassMemRange;
constexpr uint8_t kQuick = kLkvPassQuick;

template <int N>
constexpr lkv_PassRow Row(uint16_t x86, const char* name, uint16_t host, uint8_t flags,
                          const lkv_PassArg (&args)[N]) {
  lkv_PassRow r{x86, name, host, flags, uint8_t(N), {}};
  for (int i = 0; i < N; ++i) r.args_[i] = args[i];
  return r;
}
constexpr lkv_PassRow Row(uint16_t x86, const char* name, uint16_t host, uint8_t flags) {
  return {x86, name, host, flags, 0, {}};
}

// Every member: x86-64 number, name, AArch64 number, flags, arguments in order.
inline constexpr lkv_PassRow kLkvPassRows[] = {
    Row(0, "read", 63, 0, {Fd(), Out(Buf(2)), W()}),
    Row(1, "write", 64, 0, {Fd(), Buf(2), W()}),
    Row(8, "lseek", 62, 0, {Fd(), W(), I()}),
    Row(17, "pread64", 67, kPlain, {Fd(), Out(Buf(2)), W(), W()}),
    Row(18, "pwrite64", 68, kPlain, {Fd(), Buf(2), W(), W()}),
    Row(24, "sched_yield", 124, 0),
    Row(26, "msync", 227, kMemRange, {Buf(1, kLkvEnomem, true), W(), I()}),
    Row(28, "madvise", 233, kMemRange, {Buf(1, kLkvEnomem, true), W(), I()}),
    Row(35, "nanosleep", 101, kReadsFirst, {Obj(16), OutAfterEffect(ObjN(16))}),
    Row(39, "getpid", 172, kQuick),
    Row(61, "wait4", 260, 0, {I(), OutAfterEffect(ObjN(4)), I(), OutAfterEffect(ObjN(144))}),
    Row(73, "flock", 32, 0, {Fd(), U()}),
    Row(74, "fsync", 82, 0, {Fd()}),
    Row(75, "fdatasync", 83, 0, {Fd()}),
    Row(77, "ftruncate", 46, 0, {Fd(), W()}),
    Row(81, "fchdir", 50, 0, {Fd()}),
    Row(91, "fchmod", 52, 0, {Fd(), I()}),
    Row(93, "fchown", 55, 0, {Fd(), U(), U()}),
    Row(95, "umask", 166, 0, {I()}),
    Row(96, "gettimeofday", 169, 0, {Out(ObjN(16)), Out(ObjN(8))}),
    Row(98, "getrusage", 165, kRusageWho, {I(), Out(Obj(144))}),
    Row(100, "times", 153, 0, {Out(ObjN(32))}),
    Row(102, "getuid", 174, kQuick),
    Row(103, "syslog", 116, 0, {I(), StrN(), I()}),
    Row(104, "getgid", 176, kQuick),
    Row(105, "setuid", 146, 0, {U()}),
    Row(106, "setgid", 144, 0, {U()}),
    Row(107, "geteuid", 175, kQuick),
    Row(108, "getegid", 177, kQuick),
    Row(109, "setpgid", 154, 0, {I(), I()}),
    Row(110, "getppid", 173, kQuick),
    Row(111, "getpgrp", 155, kQuick, {Zero()}),
    Row(112, "setsid", 157, 0),
    Row(113, "setreuid", 145, 0, {U(), U()}),
    Row(114, "setregid", 143, 0, {U(), U()}),
    Row(115, "getgroups", 158, 0, {I(), Out(ArrN(0, 4))}),
    Row(116, "setgroups", 159, 0, {I(), ArrN(0, 4)}),
    Row(117, "setresuid", 147, 0, {U(), U(), U()}),
    Row(118, "getresuid", 148, 0, {Out(Obj(4)), Out(Obj(4)), Out(Obj(4))}),
    Row(119, "setresgid", 149, 0, {U(), U(), U()}),
    Row(120, "getresgid", 150, 0, {Out(Obj(4)), Out(Obj(4)), Out(Obj(4))}),
    Row(121, "getpgid", 155, kQuick, {I()}),
    Row(122, "setfsuid", 151, 0, {U()}),
    Row(123, "setfsgid", 152, 0, {U()}),
    Row(124, "getsid", 156, kQuick, {I()}),
    Row(125, "capget", 90, 0, {Out(Obj(8)), Out(CapData(true))}),
    Row(126, "capset", 91, 0, {Obj(8), CapData(false)}),
    Row(140, "getpriority", 141, 0, {I(), I()}),
    Row(141, "setpriority", 140, 0, {I(), I(), I()}),
    Row(142, "sched_setparam", 118, 0, {I(), ObjN(4)}),
    Row(143, "sched_getparam", 121, 0, {I(), Out(ObjN(4))}),
    Row(144, "sched_setscheduler", 119, 0, {I(), I(), ObjN(4)}),
    Row(145, "sched_getscheduler", 120, 0, {I()}),
    Row(146, "sched_get_priority_max", 125, 0, {I()}),
    Row(147, "sched_get_priority_min", 126, 0, {I()}),
    Row(148, "sched_rr_get_interval", 127, 0, {I(), Out(Obj(16))}),
    Row(149, "mlock", 228, kMemRange, {Buf(1, kLkvEnomem, true), W()}),
    Row(150, "munlock", 229, kMemRange, {Buf(1, kLkvEnomem, true), W()}),
    Row(151, "mlockall", 230, kMlockallFlags, {W()}),
    Row(152, "munlockall", 231, 0),
    Row(153, "vhangup", 58, 0),
    Row(159, "adjtimex", 171, 0, {OutAfterEffect(Obj(208))}),
    Row(162, "sync", 81, 0),
    Row(164, "settimeofday", 170, 0, {ObjN(16), ObjN(8)}),
    Row(170, "sethostname", 161, 0, {Str(), I()}),
    Row(171, "setdomainname", 162, 0, {Str(), I()}),
    Row(186, "gettid", 178, kQuick),
    Row(187, "readahead", 213, kPlain, {Fd(), W(), W()}),
    Row(190, "fsetxattr", 7, 0, {Fd(), Str(), Buf(3, kLkvEfault, true), W(), I()}),
    Row(193, "fgetxattr", 10, 0, {Fd(), Str(), Out(Buf(3, kLkvEfault, true)), W()}),
    Row(196, "flistxattr", 13, 0, {Fd(), Out(Buf(2, kLkvEfault, true)), W()}),
    Row(199, "fremovexattr", 16, 0, {Fd(), StrN()}),
    Row(203, "sched_setaffinity", 122, 0, {I(), U(), Buf(1)}),
    Row(204, "sched_getaffinity", 123, 0, {I(), U(), Out(Buf(1))}),
    Row(208, "io_getevents", 4, 0, {W(), W(), W(), OutAfterEffect(ArrN(2, 32)), ObjN(16)}),
    Row(210, "io_cancel", 3, 0, {W(), Str(), Str()}),
    Row(216, "remap_file_pages", 234, kRemapFlags, {Buf(1, kLkvEinval, true), W(), I(), W(), W()}),
    Row(221, "fadvise64", 223, kPlain, {Fd(), W(), W(), I()}),
    Row(223, "timer_settime", 110, 0, {I(), I(), Obj(32), OutAfterEffect(ObjN(32))}),
    Row(224, "timer_gettime", 108, 0, {I(), Out(Obj(32))}),
    Row(225, "timer_getoverrun", 109, 0, {I()}),
    Row(226, "timer_delete", 111, 0, {I()}),
    Row(227, "clock_settime", 112, 0, {I(), Obj(16)}),
    Row(228, "clock_gettime", 113, 0, {I(), Out(Obj(16))}),
    Row(229, "clock_getres", 114, 0, {I(), Out(ObjN(16))}),
    Row(241, "mq_unlink", 181, 0, {StrN()}),
    Row(242, "mq_timedsend", 182, 0, {I(), Str(), W(), U(), ObjN(16)}),
    Row(243, "mq_timedreceive", 183, 0, {I(), OutAfterEffect(Buf(2)), W(), OutAfterEffect(ObjN(4)), ObjN(16)}),
    Row(245, "mq_getsetattr", 185, 0, {I(), ObjN(64), OutAfterEffect(ObjN(64))}),
    Row(248, "add_key", 217, 0, {StrN(), StrN(), Buf(3, kLkvEfault, true), W(), I()}),
    Row(249, "request_key", 218, 0, {StrN(), StrN(), StrN(), I()}),
    Row(251, "ioprio_set", 30, 0, {I(), I(), I()}),
    Row(252, "ioprio_get", 31, 0, {I(), I()}),
    Row(255, "inotify_rm_watch", 28, 0, {Fd(), U()}),
    Row(276, "tee", 77, 0, {Fd(), Fd(), W(), U()}),
    Row(277, "sync_file_range", 84, kPlain, {Fd(), W(), W(), I()}),
    Row(285, "fallocate", 47, kPlain, {Fd(), I(), W(), W()}),
    Row(286, "timerfd_settime", 86, 0, {Fd(), I(), Obj(32), OutAfterEffect(ObjN(32))}),
    Row(287, "timerfd_gettime", 87, 0, {Fd(), Out(Obj(32))}),
    Row(305, "clock_adjtime", 266, 0, {I(), OutAfterEffect(Obj(208))}),
    Row(306, "syncfs", 267, 0, {Fd()}),
    Row(309, "getcpu", 168, 0, {Out(ObjN(4)), Out(ObjN(4)), Zero()}),
    Row(314, "sched_setattr", 274, 0, {I(), ObjN(48), I()}),
    Row(315, "sched_getattr", 275, 0, {I(), Out(ObjN(48)), U(), U()}),
    Row(318, "getrandom", 278, 0, {Out(Buf(1)), W(), I()}),
    Row(325, "mlock2", 284, kMemRange, {Buf(1, kLkvEnomem, true), W(), I()}),
};
}  // namespace lkv_pass
using lkv_pass::kLkvPassRows;
inline constexpr uint32_t kLkvPassRowCount = sizeof(kLkvPassRows) / sizeof(kLkvPassRows[0]);
static_assert(kLkvPassRowCount == 106);

// Row index of an x86-64 number, or -1.
constexpr int lkv_PassRowIndex(uint32_t x86) {
  for (uint32_t i = 0; i < kLkvPassRowCount; ++i)
    if (kLkvPassRows[i].x86_ == x86) return int(i);
  return -1;
}

constexpr bool lkv_PassRowsSorted() {
  for (uint32_t i = 1; i < kLkvPassRowCount; ++i)
    if (kLkvPassRows[i - 1].x86_ >= kLkvPassRows[i].x86_) return false;
  return true;
}
static_assert(lkv_PassRowsSorted(), "one row per call, in number order");

// The quick rows take at most one argument, and that a plain number: nothing to guard, no
// descriptor, no memory the kernel reads or writes.
constexpr bool lkv_QuickRowsArePlain() {
  for (const lkv_PassRow& r : kLkvPassRows) {
    if (!(r.flags_ & kLkvPassQuick)) continue;
    if (r.flags_ != kLkvPassQuick || r.arg_count_ > 1) return false;
    if (r.arg_count_ == 1 && (r.args_[0].guard_ != lkv_ArgGuard::kNone || r.args_[0].written_))
      return false;
  }
  return true;
}
static_assert(lkv_QuickRowsArePlain());

// The quick calls by x86-64 number: the AArch64 number (0 for every other call) and the
// form of the one argument (kNone when there is none); numbers past the table have no
// quick row.
struct lkv_QuickCall {
  uint16_t host_;
  lkv_ArgForm form_;
};
inline constexpr uint32_t kLkvQuickLimit = 192;
struct lkv_QuickTable {
  lkv_QuickCall calls_[kLkvQuickLimit];
};
constexpr lkv_QuickTable lkv_MakeQuickTable() {
  lkv_QuickTable t{};
  for (const lkv_PassRow& r : kLkvPassRows)
    if ((r.flags_ & kLkvPassQuick) && r.x86_ < kLkvQuickLimit)
      t.calls_[r.x86_] = {r.host_, r.arg_count_ != 0 ? r.args_[0].form_ : lkv_ArgForm::kNone};
  return t;
}
inline constexpr lkv_QuickTable kLkvQuickTable = lkv_MakeQuickTable();
constexpr bool lkv_QuickTableHoldsEveryQuickRow() {
  uint32_t rows = 0, slots = 0;
  for (const lkv_PassRow& r : kLkvPassRows) rows += (r.flags_ & kLkvPassQuick) != 0;
  for (const lkv_QuickCall& q : kLkvQuickTable.calls_) slots += q.host_ != 0;
  return rows == slots && rows != 0;
}
static_assert(lkv_QuickTableHoldsEveryQuickRow());

// Applies the row's guards to the calling thread's arguments and forwards the call; the
// result (a guard's errno or the host's raw result) goes into RAX.
void lkv_RunPassThrough(const lkv_PassRow& row);

template <uint32_t X86>
void lkv_PassThroughHandler() {
  static_assert(lkv_PassRowIndex(X86) >= 0);
  lkv_RunPassThrough(kLkvPassRows[lkv_PassRowIndex(X86)]);
}
