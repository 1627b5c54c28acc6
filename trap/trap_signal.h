#pragma once
// The one host signal handler: it decides whether a host signal is the guest's (posted as a
// guest signal) or the runtime's (an event flag of the thread), and steers the interrupted
// thread, through its saved context, to a point where the guest state is complete. The
// handler uses the kernel layer and the regions, so it is defined at the engine's top
// (engine/trap_signal.cpp, with the rest of its entry points in engine/trap_signal.h); this
// header is what the layers below it use: the context layout, the signal masks
// (trap_sigmask.cpp) and the handler's address, which the guest's dispositions install.
#include <stdint.h>

// The kernel's AArch64 ucontext as far as the handler uses it.
inline constexpr uint32_t kTrapUcontextBytes = 4560;
struct trap_Mcontext {
  uint64_t fault_address_;
  uint64_t regs_[31];
  uint64_t sp_;
  uint64_t pc_;
  uint64_t pstate_;
};
inline uint64_t& trap_UcMask(void* uc) {
  return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(uc) + 40);
}
inline trap_Mcontext* trap_UcMcontext(void* uc) {
  return reinterpret_cast<trap_Mcontext*>(static_cast<uint8_t*>(uc) + 176);
}
// The ESR value of the context's fault record, or false when it has none.
bool trap_UcEsr(const void* uc, uint64_t* esr);

extern uint64_t gAllSignalsMask;
extern uint64_t gTrapHandledSignals;
extern uint64_t gTrapSyncSignals;

extern "C" {
// The handler (engine/trap_signal.cpp), whose address the guest's dispositions install.
void trap_HandleHostSignal(int signo, void* siginfo, void* ucontext);
void trap_BlockAllSignals(uint64_t* old);
void trap_RestoreSignalMask(uint64_t mask);
void trap_SetSignalMask(uint64_t mask);
}
