// The merged static constructor: the one entry of the constructor list between the two
// sentinels. It runs the per-file constructors, which the linker gathers apart.
typedef void (*apl_CtorFn)();

extern "C" {
extern apl_CtorFn const __zor_file_ctors_start[];
extern apl_CtorFn const __zor_file_ctors_end[];

void zor_StaticInit() {
  for (const apl_CtorFn* p = __zor_file_ctors_start; p != __zor_file_ctors_end; ++p) (*p)();
}
}

__attribute__((section(".zor_init_array.1"), used)) static apl_CtorFn const kMergedStaticInit =
    &zor_StaticInit;
