#pragma once
// What the code cache, the host signal handler and the kernel layer tell the diagnostics
// above them: the perf map of generated code and the compiled-code test points. The debug
// module fills the table at start-up (dbg_InstallDiagHooks), before the first stub is
// made; while a hook is null (a test that does not install them) its diagnostic is off.
#include <stdint.h>

// What an armed test point holds: an illegal-instruction fault when executed as AArch64
// code, which the trap handler tells from other faults by this word.
inline constexpr uint32_t kTcCctestTrapWord = 0xe7f02fff;

struct tc_DiagHooks {
  // The perf map: whether it is on, and the records it keeps (stubs are remembered while
  // it is off too).
  bool (*perfMapOn)();
  void (*perfMapCodeBase)(uint64_t base);
  void (*perfMapStub)(uint64_t address, uint32_t size, const char* name);
  void (*perfMapTranslation)(uint64_t guest, uint64_t host, uint32_t size, uint64_t compHost,
                             uint32_t compSize, bool isTrace);
  void (*perfMapOverflow)(int pid);
  // The internal event's flush: the buffered text while the map is on, then the code file.
  void (*perfMapFlush)();
  void (*perfMapPrepareFork)();
  void (*perfMapAfterFork)();

  // The compiled-code test points (armed ones hold kTcCctestTrapWord): whether `--cctest`
  // is on, and the list operations the cache and the trap handler need.
  bool (*cctestOn)();
  void (*cctestAttachCode)(uintptr_t base, uint64_t bytes);
  void (*cctestLockForInstall)();
  void (*cctestOfferPoint)(uintptr_t addr);
  void (*cctestUnlockAfterInstall)();
  void (*cctestForgetRestored)(uintptr_t first, uintptr_t last);
  bool (*cctestDisarmPoint)(uintptr_t addr);
  void (*cctestDisarmRange)(uintptr_t first, uintptr_t last);
  void (*cctestArmRange)(uintptr_t first, uintptr_t last);
  void (*cctestPointFired)(uintptr_t addr);
  bool (*cctestRecentlyFired)(uintptr_t addr);
  // Writes a restored point's word once more, so that instruction fetch sees it.
  void (*cctestRewriteRestored)(uintptr_t addr);
  // The instruction an armed point at addr replaced, into *word; false when none is armed
  // there.
  bool (*cctestSavedWord)(uintptr_t addr, uint32_t* word);
};
extern tc_DiagHooks gTcDiagHooks;

inline bool tc_PerfMapOn() { return gTcDiagHooks.perfMapOn != nullptr && gTcDiagHooks.perfMapOn(); }
inline bool tc_CctestOn() { return gTcDiagHooks.cctestOn != nullptr && gTcDiagHooks.cctestOn(); }
