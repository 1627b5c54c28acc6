#pragma once
// Guest signal delivery: at a safe point the thread takes its deliverable signals, applies
// each one's disposition and, for the first with a handler, writes the x86-64 rt signal
// frame on the guest stack and enters the handler; rt_sigreturn reads the frame back.
#include <stdint.h>

#include "lkv/lkv_signals.h"

enum lkv_DeliverSignalRes_t : int32_t {
  kSignalFrameBuilt = 0,
  kSignalSkipped = 1,
  kSignalFrameFault = 2,
};

// The frame as the guest's handler, its restorer and unwinders see it: byte offsets from
// its start, written at the handler's stack pointer.
struct lkv_SignalFrame {
  static constexpr uint32_t kBytes = 952;
  static constexpr uint32_t kUcontext = 8, kUcStack = 24, kGregs = 48, kRip = 176, kEflags = 184, kCs = 192,
                            kErr = 200, kTrapno = 208, kOldmask = 216, kCr2 = 224, kFpstate = 232,
                            kSigmask = 304, kSiginfo = 312, kFxsave = 440;
};
// Below the stack pointer the x86-64 ABI leaves to the interrupted code.
inline constexpr uint64_t kLkvRedZone = 128;

// Never returns: delivers what is pending and re-enters the dispatcher.
extern "C" [[noreturn]] void lkv_DeliverPendingSignals();
lkv_DeliverSignalRes_t lkv_DeliverSignal(uint64_t* mask, const lkv_PendingSignal* record, uint64_t* faultOut);
// 0 when the frame is written, else its lowest address.
uint64_t lkv_BuildSignalFrame(const lkv_GuestSigaction* entry, const lkv_PendingSignal* record, bool withSiginfo);
// rt_sigreturn's half: the frame at guest RSP - 8 back into the guest state and masks.
void lkv_RestoreSignalFrame();
// trapno and err of a frame.
void lkv_FrameTrapAndError(const lkv_PendingSignal* record, uint64_t* trapno, uint64_t* err);

// Start-up: the kernel layer's part of the engine's events (a kept fault, the delivery of
// posted signals) and the x86 exceptions of runtime routines, which become guest signals.
// A test with a guest signal state of its own calls it as start-up does.
void lkv_InstallEngineHooks();
