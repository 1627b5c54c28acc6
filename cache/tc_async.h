#pragma once
// Asynchronous exit of a trace that a host signal interrupted.
#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kTcAsyncJumpTemplateBytes = 20;

struct msem_ThreadArea;
// Writes the completion code of a point (its entry's stub, length bytes at code) to the
// thread's completion page as it runs there, and makes it the completion's target.
void tc_CopyCompletion(msem_ThreadArea* ta, const uint8_t* code, uint32_t length);

extern "C" {
// Called by the host signal handler with the interrupted context (a kernel ucontext) when
// a host signal stopped translated code: the context resumes so that the trace runs on to
// its next completion point and then leaves through zor_AsyncExitCompletion. Returns the
// return-address stack's top.
uint64_t print_finalization_code(void* ucontext);
// Far-jump template: push x0 and x1, load the literal into x0, branch to it; the literal.
void zor_AsyncExitJumpTemplate();
// Runs the completion code of the chosen point, then goes to the event entry. Entered past
// its first instruction (the pop of the template's x0, x1) when nothing was pushed.
void zor_AsyncExitCompletion();
// Its runtime part: every host signal blocked, the thread no longer finalizing.
void zor_AsyncExitBegin();
// Keeps translated code's X30 for the completion (the context's async_lr_); where the
// completion calls it as the continuation of a callee's return, a copy of that code instead.
void zor_AsyncExitSaveLr(uint64_t lr);
}
