#pragma once
// The host signal handler's entry points besides trap_HandleHostSignal itself
// (trap/trap_signal.h, with the context layout and the signal masks the layers below use).
#include <stdint.h>

#include "trap/trap_signal.h"

extern "C" {
void trap_HandleServiceSyncSignal(int signo, void* siginfo, void* ucontext);
void trap_InterruptThread(void* siginfo, void* ucontext);
void trap_ResumeThroughCompCode(void* ucontext);
void trap_ResumeScratchThroughCompCode(void* ucontext);
// A SIGSEGV of a return-address push below the ring's lowest slot: wraps the top to the
// ring's last slot, so that the push runs again there. False for any other fault.
bool trap_WrapReturnStackPush(uint64_t faultAddr, void* ucontext);
// Installs trap_HandleHostSignal for every signal in gTrapHandledSignals.
void trap_InstallHostHandlers();
}

// The calling thread's copy of the context of a fault that is to become a guest SIGSEGV.
uint8_t* trap_SyncFaultContext();
