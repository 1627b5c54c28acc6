/* Calls forwarded to the host kernel: guards on pointers, descriptors and narrowed
 * arguments, and results passed on unchanged. Left out: a bad descriptor together with a
 * bad pointer (the kernel reports the descriptor, the guards the pointer first), and
 * wait4 with a bad status pointer and no child (the kernel reports the missing child). */
#include "kc.h"

KC_PROGRAM {
  char buf[256];
  long r;
  struct { long s, ns; } ts = {0, 1000};
  kc_report("read(-1)", KC3(read, -1, buf, 1));
  kc_report("read(0xffffffff)", KC3(read, 0xffffffffL, buf, 1));
  kc_report("write(-1, 0 bytes)", KC3(write, -1, buf, 0));
  kc_report("lseek(-1)", KC3(lseek, -1, 0, 0));
  kc_report("gettimeofday(NULL, NULL)", KC2(gettimeofday, 0, 0));
  kc_report("gettimeofday(16)", KC2(gettimeofday, 16, 0));
  kc_report("clock_gettime(MONOTONIC)", KC2(clock_gettime, 1, &ts));
  kc_report("clock_gettime(NULL)", KC2(clock_gettime, 0, 0));
  kc_report("clock_gettime(bad clock)", KC2(clock_gettime, 12345, &ts));
  kc_report("clock_getres(REALTIME, NULL)", KC2(clock_getres, 0, 0));
  ts.s = 0;
  ts.ns = 1000;
  kc_report("nanosleep(1us)", KC2(nanosleep, &ts, 0));
  kc_report("nanosleep(NULL)", KC2(nanosleep, 0, 0));
  ts.ns = 2000000000;
  kc_report("nanosleep(bad ns)", KC2(nanosleep, &ts, 0));
  kc_report("getrusage(2)", KC2(getrusage, 2, buf));
  kc_report("getrusage(SELF)", KC2(getrusage, 0, buf));
  kc_report("getrusage(SELF, 16)", KC2(getrusage, 0, 16));
  kc_report("msync(unaligned)", KC3(msync, 0x10001, 4096, 0));
  kc_report("mlockall(8)", KC1(mlockall, 8));
  kc_report("wait4(-1, WNOHANG)", KC4(wait4, -1, 0, 1, 0));
  r = KC0(getpgrp);
  printf("getpgrp == getpgid(0): %d\n", r == KC1(getpgid, 0));
  printf("getpgid(0x100000000) == getpgid(0): %d\n", KC1(getpgid, 0x100000000L) == KC1(getpgid, 0));
  {
    unsigned ids[3] = {9, 9, 9};
    kc_report("getresuid", KC3(getresuid, &ids[0], &ids[1], &ids[2]));
    printf("ruid == getuid: %d\n", (long)ids[0] == KC0(getuid));
    kc_report("getresuid(.., 16)", KC3(getresuid, &ids[0], &ids[1], 16));
  }
  kc_report_ok("getgroups(0, NULL)", KC2(getgroups, 0, 0));
  kc_report("getgroups(-1)", KC2(getgroups, -1, buf));
  kc_report("umask(022)", KC1(umask, 022));
  kc_report("umask(0x100000077)", KC1(umask, 0x100000077L));
  kc_report("umask(022) again", KC1(umask, 022));
  {
    unsigned cpu = 99;
    kc_report("getcpu(&cpu, NULL, junk)", KC3(getcpu, &cpu, 0, 0x10));
    kc_report("getcpu(16)", KC3(getcpu, 16, 0, 0));
  }
  kc_report_ok("sched_getaffinity(0, 128)", KC3(sched_getaffinity, 0, 128, buf));
  kc_report("sched_getaffinity(0, 128, 16)", KC3(sched_getaffinity, 0, 128, 16));
  kc_report("getrandom(16)", KC3(getrandom, buf, 16, 0));
  kc_report("getrandom(at 16)", KC3(getrandom, 16, 16, 0));
  {
    unsigned header[2] = {0x20080522, 0}, data[6];
    kc_report("capget(v3)", KC2(capget, header, data));
    kc_report("capget(v3, NULL data)", KC2(capget, header, 0));
    header[0] = 0x12345678;
    kc_report("capget(bad version)", KC2(capget, header, data));
    printf("capget rewrote the version: 0x%x\n", header[0]);
    kc_report("capget(header 16)", KC2(capget, 16, data));
  }
  kc_report("timer_delete(12345)", KC1(timer_delete, 12345));
}
