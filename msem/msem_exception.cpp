#include "msem/msem_exception.h"

#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlog/qlog.h"

msem_ExceptionDelivery gMsemExceptionDelivery;
msem_KillSelf gMsemKillSelf;

namespace {

constexpr uint8_t kSigTrap = 5, kSigIll = 4, kSigBus = 7, kSigFpe = 8, kSigKill = 9,
                  kSigSegv = 11;
constexpr uint8_t kKernel = 128;

// Indexed by vector; the reserved vector 15 raises no signal.
constexpr msem_ExceptionSignal kExceptionSignals[kMsemExceptionVectors] = {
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

msem_ExceptionSignal msem_GuestExceptionSignal(uint32_t vector) {
  if (vector >= kMsemExceptionVectors)
    zor_Error("trap_real", __LINE__, "Unknown x86 exception vector %u\n", vector);
  return kExceptionSignals[vector];
}

void trap_RaiseGuestException(uint32_t vector, uint64_t guest_rip) {
  trap_RaiseGuestExceptionCode(vector, guest_rip, 0);
}

void trap_RaiseGuestExceptionCode(uint32_t vector, uint64_t guest_rip, uint32_t errorCode) {
  const msem_ExceptionSignal s = msem_GuestExceptionSignal(vector);
  if (gMsemExceptionDelivery != nullptr) gMsemExceptionDelivery(vector, s, guest_rip, errorCode);
  // A thread without guest signal state (a runtime thread, or a routine called outside a
  // guest thread) has nobody to deliver to: the stop names the exception. The hosted tree
  // has no guest signal state at all; its context takes the rip.
  msem_GuestContext* ctx = msem_CurrentContext();
#if !defined(__aarch64__)
  if (guest_rip != 0) ctx->rip_ = guest_rip;
#endif
  const uint64_t rip = guest_rip != 0 ? guest_rip : ctx->rip_;
  zor_Error("trap_real", __LINE__, "x86 exception %u (guest signal %u, code %u) at 0x%llx\n",
            vector, unsigned(s.signal_), unsigned(s.code_), static_cast<unsigned long long>(rip));
}

DBG_GUEST_STATE_DUMP_ENTRY()
