// libc_xmc_writers over more code pages than a thread's recent writes remember, so that
// every store of the writers meets the write protection of a page holding translated code:
// about 1,900 code protection alarms, each while two callers run translated code. A run
// must finish well within the batch's limit (natively it takes milliseconds).
#define XMC_PAGES 96
#define XMC_ROUNDS 1056
#include "libc_xmc_writers.c"
