#pragma once
// Compiled-code test points: selected completion points of translated code carry a trap
// word, so that running them takes the trap handler's path that completes an interrupted
// trace there. The translation cache chooses the points when it installs a trace and moves
// them out of the way while it patches code around them; the trap handler disarms a point
// that fired. Every list operation runs under the "CCTest cache" lock.
#include <stddef.h>
#include <stdint.h>

#include "cache/tc_diaghooks.h"

// Raises an illegal-instruction fault when executed as AArch64 code.
inline constexpr uint32_t kDbgCctestTrapWord = kTcCctestTrapWord;
// Used when `--cctest` is given without `--cctest-freq`: every 10th completion point.
inline constexpr int32_t kDbgCctestDefaultFreq = 10;

// A point whose instruction is replaced by the trap word. Generated code is A64 only, so
// the whole trap-word width is saved and restored.
struct dbg_CctestArmed {
  dbg_CctestArmed* next_;
  dbg_CctestArmed* prev_;
  uintptr_t addr_;
  uint32_t length_;
  uint8_t saved_[4];
};
static_assert(sizeof(dbg_CctestArmed) == 32);

// A point moved out of the way of a patch, its instruction in place.
struct dbg_CctestPending {
  dbg_CctestPending* next_;
  dbg_CctestPending* prev_;
  uintptr_t addr_;
};
static_assert(sizeof(dbg_CctestPending) == 24);

struct dbg_CctestLists {
  dbg_CctestArmed* armedHead_;
  dbg_CctestArmed* armedTail_;
  dbg_CctestPending* pendingHead_;
  dbg_CctestPending* pendingTail_;
  int32_t counter_;       // completion points seen since the last armed one
  uint64_t armedTotal_;   // points armed at installation
  uint64_t firedTotal_;   // points the trap handler disarmed
};
extern dbg_CctestLists gDbgCctest;

// True when `--cctest` is on; read by the cache before it takes the lock.
bool dbg_CctestEnabled();

// Writes the trap word over the instruction at addr, saving it in the record. The caller
// holds the lock and links the record.
void dbg_CctestArmPoint(dbg_CctestArmed* point, uintptr_t addr);
// Restores and frees the first armed point at addr; false when there is none.
bool dbg_CctestDisarmPoint(uintptr_t addr);
// The instruction the armed point at addr replaced, into *word; false when there is none.
bool dbg_CctestSavedWord(uintptr_t addr, uint32_t* word);
// Around a patch of [first, last]: armed points there step aside as pending points and are
// armed again over the patched instructions afterwards.
void dbg_CctestDisarmRange(uintptr_t first, uintptr_t last);
void dbg_CctestArmRange(uintptr_t first, uintptr_t last);

// Installation of a trace: under the lock, each completion point counts towards the
// `--cctest-freq` period and the point that completes it is armed.
void dbg_CctestLockForInstall();
void dbg_CctestOfferPoint(uintptr_t addr);
void dbg_CctestUnlockAfterInstall();

// The trap handler's disarm of a point that fired; counts it.
void dbg_CctestPointFired(uintptr_t addr);
// True when the instruction of a point at addr went back (the point fired, its trace went,
// or a patch moved it aside) since code was last installed there: a thread that faulted on
// its trap word while another thread put the instruction back finds the instruction, not
// the trap word, and runs it again.
bool dbg_CctestRecentlyFired(uintptr_t addr);
// The instruction at addr, back from a point that fired, is written once more over itself
// and made visible to instruction fetch: a thread that keeps faulting on the trap word
// where memory holds the instruction (an instruction cache that kept the trap) gets the
// instruction in the end instead of faulting there for ever.
void dbg_CctestRewriteRestored(uintptr_t addr);
// The code cache whose words the notes cover (none for 0 bytes), with `--cctest` on: the
// notes of an earlier one are forgotten.
void dbg_CctestAttachCode(uintptr_t base, uint64_t bytes);
// New code installed over [first, last]: the notes of its words go.
void dbg_CctestForgetRestored(uintptr_t first, uintptr_t last);

// Set by the test build before start-up: the first armed point registers the exit report
// "cctest: N points armed, M fired" on standard error.
extern bool gDbgCctestReport;

// Points the test-point hooks of the code cache's diagnostics table (cache/tc_diaghooks.h)
// here; start-up calls it before the code cache is attached.
void dbg_CctestInstallHooks();
