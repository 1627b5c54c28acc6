// libc_xmc_runner over more code pages than a thread's recent writes remember: every
// writer's store meets a page translated without code checks.
#define XMC_PAGES 32
#define XMC_VERSIONS 256
#include "libc_xmc_runner.c"
