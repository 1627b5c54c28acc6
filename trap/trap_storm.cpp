#include "trap/trap_storm.h"

#include "apl/apl_statics.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"

namespace {

constexpr long kSysTimerCreate = 107, kSysTimerSettime = 110;
constexpr int kClockMonotonic = 1, kSigevThreadId = 4, kSigVtalrm = 26, kSiTimer = -2;
// The timer's value, which tells its ticks from those of a guest's own timer.
constexpr uint64_t kStormCookie = 0x5a0a57047ull;

struct Storm {
  bool on_ = false;
  int32_t timer_ = -1;
  uint32_t periodUsec_ = 0;
  uint64_t rng_ = 1;
  uint64_t ticks_ = 0, exits_ = 0;
};
Storm gStorm;

uint64_t Next() {
  uint64_t x = gStorm.rng_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return gStorm.rng_ = x;
}

void Arm() {
  // Between half and one and a half periods, in nanoseconds.
  const uint64_t period = uint64_t(gStorm.periodUsec_) * 1000;
  const uint64_t ns = period / 2 + Next() % (period + 1);
  const long spec[4] = {0, 0, long(ns / 1000000000), long(ns % 1000000000)};
  qlibc_syscall4(kSysTimerSettime, gStorm.timer_, 0, long(spec), 0);
}

void Report(void*) {
  qlog_PrintVerbose("Async storm: %llu ticks, %llu exits.\n", (unsigned long long)gStorm.ticks_,
                    (unsigned long long)gStorm.exits_);
}

}  // namespace

void trap_StartAsyncStorm() {
  if (!option_IsIntValueSet(OPTION_ID_async_storm)) return;
  const int32_t usec = option_GetIntValue(OPTION_ID_async_storm);
  if (usec <= 0) zor_Error("trap_storm", __LINE__, "--async-storm needs a period above 0 microseconds.\n");
  if (!(gTrapHandledSignals & (1ull << (kSigVtalrm - 1))))
    zor_Error("trap_storm", __LINE__, "--async-storm needs the profiler (--use_opt or --rgnacq_dump_rgn).\n");
  gStorm.periodUsec_ = uint32_t(usec);
  if (option_IsIntValueSet(OPTION_ID_async_storm_seed))
    gStorm.rng_ = uint64_t(uint32_t(option_GetIntValue(OPTION_ID_async_storm_seed))) * 0x9e3779b97f4a7c15ull | 1;
  // struct sigevent: the value, the signal, the notification and the thread.
  int32_t sev[16] = {};
  qlibc_memcpy(sev, &kStormCookie, 8);
  sev[2] = kSigVtalrm;
  sev[3] = kSigevThreadId;
  sev[4] = int32_t(qlibc_syscall0(QLIBC_SYS_gettid));
  int32_t id = -1;
  if (qlibc_syscall3(kSysTimerCreate, kClockMonotonic, long(sev), long(&id)) != 0)
    zor_Error("trap_storm", __LINE__, "Failed to create the async-storm timer.\n");
  gStorm.timer_ = id;
  gStorm.on_ = true;
  qlog_PrintVerbose("Async storm: every %d us or so.\n", usec);
  qlibc_atexit(&Report, nullptr, nullptr);
  Arm();
}

bool trap_AsyncStormOn() { return gStorm.on_; }

bool trap_IsAsyncStormTick(int signo, const void* info) {
  if (!gStorm.on_ || signo != kSigVtalrm) return false;
  int32_t code;
  uint64_t value;
  qlibc_memcpy(&code, static_cast<const uint8_t*>(info) + 8, 4);
  qlibc_memcpy(&value, static_cast<const uint8_t*>(info) + 24, 8);
  return code == kSiTimer && value == kStormCookie;
}

void trap_AsyncStormRearm() {
  ++gStorm.ticks_;
  Arm();
}

uint64_t trap_AsyncStormRandom() { return Next(); }

void trap_AsyncStormCountExit() { ++gStorm.exits_; }
