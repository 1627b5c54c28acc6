/* Thread and process exit: the child-tid and robust-list calls, and the exit status. */
#include "kc.h"

KC_PROGRAM {
  struct { uint64_t next; int64_t offset; uint64_t pending; } head = {0, 0, 0};
  uint64_t got = 0, len = 0;
  head.next = (uint64_t)&head;
  printf("set_tid_address == gettid: %d\n", KC1(set_tid_address, 0) == KC0(gettid));
  kc_report("set_robust_list(16)", KC2(set_robust_list, &head, 16));
  kc_report("set_robust_list(32)", KC2(set_robust_list, &head, 32));
  kc_report("set_robust_list(24)", KC2(set_robust_list, &head, 24));
  kc_report("get_robust_list(0)", KC3(get_robust_list, 0, &got, &len));
  printf("head is ours: %d, len %lu\n", got == (uint64_t)&head, (unsigned long)len);
  kc_report("get_robust_list(0, 16)", KC3(get_robust_list, 0, 16, &len));
  /* A task is found first: the caller by its own id, no task by a free or negative one. */
  got = 0;
  kc_report("get_robust_list(own tid)", KC3(get_robust_list, KC0(gettid), &got, &len));
  printf("head is ours: %d\n", got == (uint64_t)&head);
  kc_report("get_robust_list(no such task)", KC3(get_robust_list, 0x3fffffff, &got, &len));
  kc_report("get_robust_list(-5)", KC3(get_robust_list, -5, &got, &len));
  kc_exit_group(0x100000003L);
}
