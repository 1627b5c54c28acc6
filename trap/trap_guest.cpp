#include "trap/trap_guest.h"

#include "msem/msem_context.h"
#include "qlog/qlog.h"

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

void trap_RaiseGuestException(uint32_t vector, uint64_t guest_rip) {
  const trap_ExceptionSignal s = trap_GuestExceptionSignal(vector);
  msem_GuestContext* ctx = msem_CurrentContext();
  if (guest_rip != 0) ctx->rip_ = guest_rip;
  // Guest signal delivery comes with the signal layer; until then the exception stops the
  // run with everything a reader needs to see which instruction raised what.
  zor_Error("trap_real", __LINE__,
            "x86 exception %u (guest signal %u, code %u) at 0x%llx: guest signal delivery is "
            "not built yet\n",
            vector, unsigned(s.signal_), unsigned(s.code_),
            static_cast<unsigned long long>(ctx->rip_));
}
