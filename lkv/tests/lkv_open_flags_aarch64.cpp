// The AArch64 values of the same flags, from the target's kernel headers. A file of its
// own: the kernel's fcntl header and the C library's define the same names.
#include <asm/fcntl.h>

#include "lkv/tests/lkv_open_flags_aarch64.h"

const zt_NamedFlag kZtAarch64OpenFlags[] = {
#define X(name) {#name, unsigned(name)},
#include "lkv/tests/lkv_open_flag_names.inc"
#undef X
};
const unsigned kZtAarch64OpenFlagCount = sizeof(kZtAarch64OpenFlags) / sizeof(kZtAarch64OpenFlags[0]);
