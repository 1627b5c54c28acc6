/* arch_prctl: FS and GS bases below and above 4 GB read back as set, the bad pointer and
 * bad-code errors, and the top-of-user-space refusal. Nothing touches thread-local storage
 * while FS points elsewhere: every result is kept and printed after FS is restored. */
#include "kc.h"

enum { SET_GS = 0x1001, SET_FS = 0x1002, GET_FS = 0x1003, GET_GS = 0x1004 };

KC_PROGRAM {
  static const struct { const char* what; long code; unsigned long base; } sets[] = {
      {"set_fs(0x12345000)", SET_FS, 0x12345000ul},
      {"set_fs(0x7f0012345000)", SET_FS, 0x7f0012345000ul},
      {"set_fs(0xffffffff)", SET_FS, 0xfffffffful},
      {"set_fs(0x100000000)", SET_FS, 0x100000000ul},
      {"set_gs(0x2000)", SET_GS, 0x2000ul},
      {"set_gs(0x7ffffffef000)", SET_GS, 0x7ffffffef000ul},
  };
  enum { N = sizeof sets / sizeof sets[0] };
  long set_r[N], get_r[N];
  unsigned long got[N];
  unsigned long fs = 0, gs = 0;
  long r_fs = KC2(arch_prctl, GET_FS, &fs), r_gs = KC2(arch_prctl, GET_GS, &gs);
  for (int i = 0; i < N; ++i) {
    got[i] = 0;
    set_r[i] = KC2(arch_prctl, sets[i].code, sets[i].base);
    get_r[i] = KC2(arch_prctl, sets[i].code == SET_FS ? GET_FS : GET_GS, &got[i]);
  }
  long top_fs = KC2(arch_prctl, SET_FS, 0x7ffffffff000ul);
  long high_gs = KC2(arch_prctl, SET_GS, 0x800000000000ul);
  unsigned long after = 0;
  long r_after = KC2(arch_prctl, GET_GS, &after);
  long restore_fs = KC2(arch_prctl, SET_FS, fs), restore_gs = KC2(arch_prctl, SET_GS, gs);

  kc_report("get_fs", r_fs);
  kc_report("get_gs", r_gs);
  for (int i = 0; i < N; ++i) {
    kc_report(sets[i].what, set_r[i]);
    kc_report("  get", get_r[i]);
    printf("  reads back: %d\n", got[i] == sets[i].base);
  }
  kc_report("set_fs(0x7ffffffff000)", top_fs);
  kc_report("set_gs(1 << 47)", high_gs);
  kc_report("get_gs after refusals", r_after);
  printf("  gs kept: %d\n", after == 0x7ffffffef000ul);
  kc_report("restore fs", restore_fs);
  kc_report("restore gs", restore_gs);
  kc_report("get_fs(8)", KC2(arch_prctl, GET_FS, 8));
  kc_report("get_gs(0)", KC2(arch_prctl, GET_GS, 0));
  kc_report("code 0x1005", KC2(arch_prctl, 0x1005, 0));
  kc_report("code 0", KC2(arch_prctl, 0, 0));
  kc_exit_group(0);
}
