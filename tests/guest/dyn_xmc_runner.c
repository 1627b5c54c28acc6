// libc_xmc_runner linked against the shared C library, as most programs are: the threads,
// the calls and the runner's loop go through the dynamic loader's code as well.
#include "libc_xmc_runner.c"
