#pragma once
// A storm of asynchronous exits for test builds (--async-storm USEC): a one-shot wall-clock
// timer of the main thread, re-armed at every tick after a pseudo-random delay around USEC
// (seeded by --async-storm-seed), makes the thread leave translated code wherever the tick
// finds it, through the same path as the optimizer reply's and the profiler's exits. The
// optimizer's replies are then polled only at the storm's ticks, and only at one in four
// of them, so that regions are installed late and at random points of the guest's run.
#include <stdint.h>

// Starts the storm when asked for; the profiling timer must be running.
void trap_StartAsyncStorm();
// Whether the storm runs (the profiler tick then leaves the replies to it).
bool trap_AsyncStormOn();
// True when the signal is the storm's tick (SIGVTALRM sent by the storm's timer).
bool trap_IsAsyncStormTick(int signo, const void* info);
// The tick's steps here (the host signal handler takes the rest, in engine/trap_signal.cpp:
// a sample, a reply poll, translated code left at once): counts the tick and re-arms the
// timer; the next word of the storm's pseudo-random sequence, for the tick's choices; counts
// an exit it caused.
void trap_AsyncStormRearm();
uint64_t trap_AsyncStormRandom();
void trap_AsyncStormCountExit();
