// The merged static constructor: the one entry of the constructor list between the two
// sentinels. It builds the runtime's static objects in their fixed order, then runs the
// per-file constructors, which the linker gathers apart.
#include "apl/apl_statics.h"

typedef void (*apl_CtorFn)();

extern "C" {
extern apl_CtorFn const __zor_file_ctors_start[];
extern apl_CtorFn const __zor_file_ctors_end[];

void zor_StaticInit() {
  apl_BuildStaticObjects();
  for (const apl_CtorFn* p = __zor_file_ctors_start; p != __zor_file_ctors_end; ++p) (*p)();
}
}

__attribute__((section(".zor_init_array.1"), used)) static apl_CtorFn const kMergedStaticInit =
    &zor_StaticInit;
