#include "cache/tc_dispatch.h"

#include "cache/tc_link.h"
#include "cache/tc_table.h"
#include "defs/msem_macrocall.h"
#include "qlog/qlog.h"

namespace {
constexpr int kSmcThreshold = 292;
constexpr int kMcwAllAll = 294;

struct DispatcherMacrocall {
  int id;
  void (*entry)();
};
constexpr DispatcherMacrocall kDispatcherMacrocalls[] = {
    {kMsemDispatchWithLink, zor_DispatcherDispatchWithLink},
    {kMsemDispatch, zor_DispatcherDispatch},
    {kMsemJDynDispatch, zor_DispatcherJDynDispatch},
    {kMsemCDynDispatch, zor_DispatcherCDynDispatch},
    {kMsemMacroFallback, zor_DispatcherMacroFallback},
    {kSmcThreshold, zor_DispatcherSmcThreshold},
    {kMsemTranslationInvCmpFail, zor_DispatcherSmcCmpFail},
    {kMcwAllAll, zor_McwAllAll},
    {kMcwAllAll + 1, zor_McwAllUnsafe},
    {kMcwAllAll + 2, zor_McwUnsafeUnsafe},
    {kMsemMcwNoVectors, zor_McwUnsafeUnsafeNoVectors},
};
static_assert(sizeof kDispatcherMacrocalls / sizeof kDispatcherMacrocalls[0] == 11);
static_assert(kSmcThreshold + 1 == kMsemTranslationInvCmpFail);
}  // namespace

void zor_SetDispatcherMacrocalls() {
  for (const DispatcherMacrocall& m : kDispatcherMacrocalls)
    gMacrocallTable[m.id] = reinterpret_cast<uint64_t>(m.entry);
  gMsemReturnDispatch = reinterpret_cast<uint64_t>(&zor_DispatcherReturnDispatch);
  tc_SetCallLinkEntry(reinterpret_cast<uint64_t>(&zor_DispatcherCallLink));
}

// For programs linked without the translation driver (engine/zor_driver.cpp) or the code
// protection, these stand in for them: a lookup that never translates, and stops for what
// cannot be done there.
extern "C" {
__attribute__((weak)) uint64_t zor_LookupTranslated() { return 0; }

__attribute__((weak)) uint64_t zor_LookupOrTranslate() {
  // A thread sent to one-shot interpretation must not run the translation that faulted.
  const msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (ta->interpret_ || ta->single_step_)
    zor_Error("zor_al", __LINE__,
              "The guest instruction at 0x%llx must be interpreted: the interpreter is not yet built\n",
              static_cast<unsigned long long>(ta->context_.rip_));
  return tc_TableLookup(msem_CurrentContext()->rip_, msem_CurrentThreadArea()->exec_mode_ & 1);
}

__attribute__((weak)) void zor_HandleNoTranslation() {
  zor_Error("zor_al", __LINE__, "No translation for 0x%llx: the translation driver is not yet built\n",
            static_cast<unsigned long long>(msem_CurrentContext()->rip_));
}

// No variant without the driver: the failed check's instruction is interpreted instead.
__attribute__((weak)) int zor_TranslateVariant(uint64_t, uintptr_t*) { return 0; }

__attribute__((weak)) void zor_TranslationProtectionUnregisterSmcTranslationGE(uint64_t, uint64_t) {
  zor_Error("zor_al", __LINE__, "Translation protection exits are not yet built\n");
}
}
