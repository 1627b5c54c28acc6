/* Resource limits, personality and uname: the virtual limits and their EINVAL, EPERM and
 * EFAULT answers, prlimit64 on the own process, the personality word with its flags and
 * foreign domains, and the machine uname reports. Values that depend on the machine are
 * printed as relations only. */
#include "kc.h"

#include <unistd.h>

struct limit { uint64_t cur, max; };

static int have_cap_sys_resource(void) {
  struct { uint32_t version; int pid; } h = {0x20080522, 0};
  struct { uint32_t effective, permitted, inheritable; } d[2];
  memset(d, 0, sizeof d);
  KC2(capget, &h, d);
  return (d[0].effective >> 24) & 1;
}

static void show(const char* what, int resource) {
  struct limit l = {0, 0};
  long r = KC2(getrlimit, resource, &l);
  if (r != 0) kc_report(what, r);
  else printf("%s = %lu %lu\n", what, (unsigned long)l.cur, (unsigned long)l.max);
}

static void limits(void) {
  const int cap = have_cap_sys_resource();
  struct limit l = {0, 0};
  KC2(getrlimit, 7, &l);
  printf("nofile soft <= hard: %d\n", l.cur <= l.max);
  struct limit hundred = {100, 100}, bad = {7, 6}, more = {200, 200};
  kc_report("setrlimit nofile 100", KC2(setrlimit, 7, &hundred));
  show("nofile", 7);
  kc_report("setrlimit nofile cur > max", KC2(setrlimit, 7, &bad));
  long raised = KC2(setrlimit, 7, &more);
  printf("raising the nofile hard limit: %s\n", raised == (cap ? 0 : -1) ? "as the capability says" : "wrong");
  kc_report("getrlimit 16", KC2(getrlimit, 16, &l));
  kc_report("getrlimit -1", KC2(getrlimit, -1, &l));
  kc_report("setrlimit 16", KC2(setrlimit, 16, &l));
  kc_report("prlimit64 16", KC4(prlimit64, 0, 16, 0, &l));
  kc_report("getrlimit null", KC2(getrlimit, 9, 0));
  kc_report("setrlimit null", KC2(setrlimit, 9, 0));
  kc_report("prlimit64 bad old", KC4(prlimit64, 0, 9, 0, 8));

  struct limit as = {0, 0};
  KC2(getrlimit, 9, &as);
  struct limit as_bad = {2, 1}, as_low = {1L << 40, 1L << 41};
  kc_report("setrlimit as cur > max", KC2(setrlimit, 9, &as_bad));
  kc_report("setrlimit as 1 TB / 2 TB", KC2(setrlimit, 9, &as_low));
  show("as", 9);
  struct limit as_up = {1L << 40, 1L << 42};
  long up = KC2(setrlimit, 9, &as_up);
  printf("raising the as hard limit: %s\n", up == (cap ? 0 : -1) ? "as the capability says" : "wrong");
  struct limit data_low = {1L << 30, 1L << 31};
  kc_report("setrlimit data", KC2(setrlimit, 2, &data_low));
  show("data", 2);
  struct limit stack_low = {1L << 22, 1L << 23};
  kc_report("setrlimit stack", KC2(setrlimit, 3, &stack_low));
  show("stack", 3);
  struct limit core = {0, 0}, old = {9, 9};
  kc_report("prlimit64 own pid core", KC4(prlimit64, KC0(getpid), 4, &core, &old));
  show("core", 4);
  struct limit as_own = {1L << 39, 1L << 40};
  kc_report("prlimit64 own pid as", KC4(prlimit64, KC0(getpid), 9, &as_own, &old));
  printf("old as = %lu %lu\n", (unsigned long)old.cur, (unsigned long)old.max);
  show("as", 9);
  kc_report("prlimit64 no such process", KC4(prlimit64, 0x7ffffff0, 9, 0, &old));
}

static void persona(void) {
  kc_report("personality query", KC1(personality, 0xffffffff));
  kc_report("personality ADDR_NO_RANDOMIZE", KC1(personality, 0x0040000));
  kc_report("personality READ_IMPLIES_EXEC too", KC1(personality, 0x0440000));
  kc_report("personality query", KC1(personality, 0xffffffff));
  kc_report("personality another domain", KC1(personality, 0x0008));
  kc_report("personality query", KC1(personality, 0xffffffff));
  kc_report("personality back to linux", KC1(personality, 0));
  kc_report("personality query", KC1(personality, 0xffffffff));
}

static void names(void) {
  char u[6][65];
  memset(u, 'z', sizeof u);
  kc_report("uname", KC1(uname, u));
  printf("sysname %s, machine %s\n", u[0], u[4]);
  char release[65] = "";
  FILE* f = fopen("/proc/sys/kernel/osrelease", "r");
  if (f) {
    if (fscanf(f, "%64s", release) != 1) release[0] = 0;
    fclose(f);
  }
  printf("release is the kernel's: %d\n", strcmp(release, u[2]) == 0);
  kc_report("uname null", KC1(uname, 0));
}

KC_PROGRAM {
  limits();
  persona();
  names();
  kc_exit_group(0);
}
