#include "trap/trap_guest.h"

#include "msem/msem_context.h"
#include "qlog/qlog.h"

#if defined(__aarch64__)
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "lkv/lkv_signals.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "trap/trap_signal.h"
#endif

namespace {

constexpr uint8_t kSigTrap = 5, kSigIll = 4, kSigBus = 7, kSigFpe = 8, kSigKill = 9,
                  kSigSegv = 11;
constexpr uint8_t kKernel = 128;

// Indexed by vector; the reserved vector 15 raises no signal.
constexpr trap_ExceptionSignal kExceptionSignals[kTrapExceptionVectors] = {
    {kSigFpe, 1},        // 0 #DE: FPE_INTDIV
    {kSigTrap, 1},       // 1 #DB: TRAP_BRKPT
    {kSigKill, kKernel}, // 2 NMI
    {kSigTrap, 1},       // 3 #BP
    {kSigSegv, kKernel}, // 4 #OF
    {kSigSegv, kKernel}, // 5 #BR
    {kSigIll, 2},        // 6 #UD: ILL_ILLOPN
    {kSigKill, kKernel}, // 7 #NM
    {kSigKill, kKernel}, // 8 #DF
    {kSigKill, kKernel}, // 9 coprocessor overrun
    {kSigSegv, kKernel}, // 10 #TS
    {kSigBus, kKernel},  // 11 #NP
    {kSigBus, kKernel},  // 12 #SS
    {kSigSegv, kKernel}, // 13 #GP
    {kSigSegv, 1},       // 14 #PF: SEGV_MAPERR
    {0, kKernel},        // 15 reserved
    {kSigFpe, kKernel},  // 16 #MF
    {kSigBus, 1},        // 17 #AC: BUS_ADRALN
    {kSigKill, kKernel}, // 18 #MC
    {kSigFpe, kKernel},  // 19 #XM
};

}  // namespace

trap_ExceptionSignal trap_GuestExceptionSignal(uint32_t vector) {
  if (vector >= kTrapExceptionVectors)
    zor_Error("trap_real", __LINE__, "Unknown x86 exception vector %u\n", vector);
  return kExceptionSignals[vector];
}

namespace {

// The stop for a thread that cannot receive a guest signal: it names the exception.
[[noreturn]] void StopAtException(uint32_t vector, const trap_ExceptionSignal& s, uint64_t rip) {
  zor_Error("trap_real", __LINE__, "x86 exception %u (guest signal %u, code %u) at 0x%llx\n",
            vector, unsigned(s.signal_), unsigned(s.code_), static_cast<unsigned long long>(rip));
}

}  // namespace

void trap_RaiseGuestException(uint32_t vector, uint64_t guest_rip) {
  trap_RaiseGuestExceptionCode(vector, guest_rip, 0);
}

#if defined(__aarch64__)
void trap_RaiseGuestExceptionCode(uint32_t vector, uint64_t guest_rip, uint32_t errorCode) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const trap_ExceptionSignal s = trap_GuestExceptionSignal(vector);
  auto* state = reinterpret_cast<lkv_ThreadSignalState*>(ta->signal_state_);
  // A thread without guest signal state (a runtime thread, or a routine called outside a
  // guest thread) has nobody to deliver to.
  if (state == nullptr) StopAtException(vector, s, guest_rip != 0 ? guest_rip : ta->context_.rip_);
  ta->in_translated_code_ = 0;
  tc_LeaveTranslatedMode();
  uint64_t old;
  trap_BlockAllSignals(&old);
  if (state->poll_armed_ == 0 && ta->finalizing_ == 0) {
    if (guest_rip != 0) ta->context_.rip_ = guest_rip;
    if (s.signal_ == 4 && option_GetBoolValue(OPTION_ID_emulate_sigfpe))
      qlibc_syscall1(QLIBC_SYS_exit_group, 132);
    uint8_t info[128] = {};
    const int32_t signo = s.signal_, code = s.code_;
    qlibc_memcpy(info, &signo, 4);
    qlibc_memcpy(info + 8, &code, 4);
    // As the kernel reports an exception with a fault code: at the instruction that raised
    // it (the SI_KERNEL ones carry no address).
    constexpr int32_t kSiKernel = 128;
    if (code != kSiKernel) qlibc_memcpy(info + 16, &ta->context_.rip_, 8);
    lkv_PostGuestSignal(state, info, true, int32_t(vector), -1, errorCode);
  }
  ta->finalizing_ = 0;
  tc_EnterTranslatedMode();
  zor_HandleInternalEvents();
}
#else
void trap_RaiseGuestExceptionCode(uint32_t vector, uint64_t guest_rip, uint32_t) {
  const trap_ExceptionSignal s = trap_GuestExceptionSignal(vector);
  msem_GuestContext* ctx = msem_CurrentContext();
  if (guest_rip != 0) ctx->rip_ = guest_rip;
  // The hosted tree has no guest signal state: the exception stops the run naming it.
  StopAtException(vector, s, ctx->rip_);
}
#endif
