#pragma once
// Host CPU properties that the runtime probes once at start-up. Only the cache line sizes
// that cache maintenance of patched code needs are kept so far.
#include <stdint.h>

// Bytes per line for DC CVAU and IC IVAU; 1 until the probe has run.
extern uint32_t gTrapICacheLineSize;
extern uint32_t gTrapDCacheLineSize;

// Reads CTR_EL0 (on an AArch64 host) and sets the line sizes from it.
void trap_ProbeCpuExtensions();
// The line sizes CTR_EL0 describes: instruction line 4 << IminLine (bits 0-3), data line
// 4 << DminLine (bits 16-19).
inline uint32_t trap_ICacheLineFromCtr(uint64_t ctr) { return 4u << (ctr & 0xF); }
inline uint32_t trap_DCacheLineFromCtr(uint64_t ctr) { return 4u << ((ctr >> 16) & 0xF); }
