#pragma once
// Macrocalls: runtime routines that translated code reaches by number. Only the part the
// mapper's call sites and start-up stubs need exists yet: the ids they name and the entry
// address table. The descriptor rows and the routines themselves come with the semantics
// runtime.
#include <stdint.h>

inline constexpr int kMsemMacrocallCount = 582;

enum msem_MacrocallId : int32_t {
  kMsemDispatchWithLink = 0,
  kMsemDispatch = 1,
  kMsemJDynDispatch = 2,
  kMsemCDynDispatch = 3,
  kMsemMacroFallback = 4,
  kMsemTranslationInvCmpFail = 293,
};
static_assert(kMsemTranslationInvCmpFail < kMsemMacrocallCount);

// Entry address of every macrocall, indexed by id. Start-up fills what the file cannot hold
// and replaces the entries of the routines that translated code reaches by a PC-relative
// branch with trampolines inside the code cache.
extern uint64_t gMacrocallTable[kMsemMacrocallCount];
