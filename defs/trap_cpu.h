#pragma once
// Host CPU properties that the runtime probes once at start-up: the cache line sizes that
// cache maintenance of patched code needs, and the optional instructions the host has.
#include <stdint.h>

// Bytes per line for DC CVAU and IC IVAU; 1 until the probe has run.
extern uint32_t gTrapICacheLineSize;
extern uint32_t gTrapDCacheLineSize;

// Host feature word: optional instructions found by the probe; 0 until it has run.
extern uint32_t gTrapHostFeatures;
enum : uint32_t {
  // The large-system atomics (CASAL, SWPAL, LDADDAL, ...): guest atomics may be inlined.
  kTrapHostFeatureLse = 0x1,
};

// Whether the host keeps FPCR.AH (FEAT_AFP), the x86-like NaN and flushing behaviour.
// Answered by the semantics runtime (msem/msem_mxcsr.cpp), which tries the bit the first
// time it is asked; the mapper picks the NaN fix-ups of packed arithmetic by it.
bool msem_HostHasAfp();

// Reads CTR_EL0 (on an AArch64 host) and sets the line sizes from it; records the host's
// optional instructions in gTrapHostFeatures.
void trap_ProbeCpuExtensions();
// The line sizes CTR_EL0 describes: instruction line 4 << IminLine (bits 0-3), data line
// 4 << DminLine (bits 16-19).
inline uint32_t trap_ICacheLineFromCtr(uint64_t ctr) { return 4u << (ctr & 0xF); }
inline uint32_t trap_DCacheLineFromCtr(uint64_t ctr) { return 4u << ((ctr >> 16) & 0xF); }
// The feature word for the kernel's AT_HWCAP bits.
uint32_t trap_HostFeaturesFromHwcap(uint64_t hwcap);

extern "C" {
// Runs one probe of an optional instruction: its result, or 0 when it raised SIGILL.
uint64_t trap_TestExtension(uint64_t (*probe)());
// Where a fault handler resumes a guarded context: longjmp to the thread's guard buffer
// with the value 1.
[[noreturn]] void trap_GuardRecoveryStub();
}
