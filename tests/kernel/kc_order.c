/* Which refusal wins when a call has several faults: the kernel checks flags, lengths,
 * ranges and descriptors before it reads or writes a pointer, in an order of its own. Each
 * row has a pointer no process can use and one other fault. */
#include "kc.h"

KC_PROGRAM {
  const long bad = (long)0xffff800000001000ul, low = 0x10;
  char buf[64];
  kc_report("msync unknown flag", KC3(msync, 0, 4096, 8));
  kc_report("msync range that wraps", KC3(msync, 0x10000, -4096L, 1));
  kc_report("mprotect unknown bit, foreign range", KC3(mprotect, 0x10000, 4096, 0x100));
  kc_report("mprotect range that wraps", KC3(mprotect, 0x10000, -4096L, 1));
  kc_report("mremap new length past user space", KC4(mremap, 0x10000, 4096, 1L << 60, 0));
  kc_report("mincore unaligned", KC3(mincore, 0x1001, 4096, bad));
  kc_report("mincore vector past the limit", KC3(mincore, 0x1000, 4096, bad));
  kc_report("setrlimit unknown resource, bad pair", KC2(setrlimit, 1000, bad));
  kc_report("prlimit64 unknown resource, bad pair", KC4(prlimit64, 0, 1000, bad, 0));
  kc_report("pipe2 unknown flag, bad pair", KC2(pipe2, bad, 1 /* O_WRONLY */));
  kc_report("epoll_wait closed, bad count", KC4(epoll_wait, 999, buf, -1, 0));
  kc_report("waitid no children, bad record", KC5(waitid, 0 /* P_ALL */, 0, low, 4 | 1 /* WEXITED|WNOHANG */, 0));
}
