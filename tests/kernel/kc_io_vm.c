/* The vector calls qemu-user cannot run (preadv2, pwritev2, process_vm_readv, and a count
 * of 0 on a closed descriptor): they run natively and under the runtime in the VM only. */
#include "kc.h"

struct kc_iovec {
  const void* base;
  unsigned long len;
};

KC_PROGRAM {
  char r2[16];
  struct kc_iovec rv[1] = {{r2, 16}};
  kc_report("readv(-1, count 0)", KC3(readv, -1, rv, 0));
  const long m = KC2(memfd_create, "kc_io_vm", 0);
  struct kc_iovec z[1] = {{"Z", 1}};
  kc_report("pwritev2(offset 0, flags 0)", KC6(pwritev2, m, z, 1, 0, 0, 0));
  kc_report("pwritev2(offset -1, flags 0)", KC6(pwritev2, m, z, 1, -1, 0, 0));
  kc_report("pwritev2(flags 0x10000000)", KC6(pwritev2, m, z, 1, 0, 0, 0x10000000));
  memset(r2, '.', sizeof r2);
  kc_report("preadv2(offset 0, RWF_HIPRI)", KC6(preadv2, m, rv, 1, 0, 0, 1));
  printf("  %.16s\n", r2);
  kc_report("preadv2(-1)", KC6(preadv2, -1, rv, 1, 0, 0, 0));
  {
    char src[8] = "remote", dst[8] = "......";
    struct kc_iovec local[1] = {{dst, 6}}, remote[1] = {{src, 6}};
    const long pid = KC0(getpid);
    kc_report("process_vm_readv(self)", KC6(process_vm_readv, pid, local, 1, remote, 1, 0));
    printf("  %s\n", dst);
    kc_report("process_vm_readv(remote count 1025)",
              KC6(process_vm_readv, pid, local, 1, remote, 1025, 0));
    kc_report("process_vm_readv(local NULL)", KC6(process_vm_readv, pid, 0, 1, remote, 1, 0));
    kc_report("process_vm_readv(counts 0)", KC6(process_vm_readv, pid, local, 0, remote, 0, 0));
  }
  KC1(close, m);
  kc_exit_group(0);
}
