/* Kernel conformance programs: small x86-64 programs, one per family of system calls, that
 * print each call's result (a value that does not vary between runs, or an errno name)
 * deterministically. Built natively, their run is the expected output; the unit-test
 * driver compiles the same file against the runtime's handlers (KC_DRIVER) and compares.
 * A program is one file kc_<family>.c holding KC_PROGRAM { ... }. */
#ifndef KC_H
#define KC_H
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The x86-64 numbers the programs use, checked against the host headers when built
 * natively. */
enum {
  KC_NR_read = 0, KC_NR_write = 1, KC_NR_lseek = 8, KC_NR_msync = 26, KC_NR_nanosleep = 35,
  KC_NR_getpid = 39, KC_NR_exit = 60, KC_NR_wait4 = 61, KC_NR_umask = 95,
  KC_NR_gettimeofday = 96, KC_NR_getrusage = 98, KC_NR_getuid = 102, KC_NR_getgid = 104,
  KC_NR_getgroups = 115, KC_NR_getresuid = 118, KC_NR_getpgrp = 111, KC_NR_getpgid = 121,
  KC_NR_capget = 125, KC_NR_mlockall = 151, KC_NR_gettid = 186, KC_NR_sched_getaffinity = 204,
  KC_NR_set_tid_address = 218, KC_NR_timer_delete = 226, KC_NR_clock_gettime = 228,
  KC_NR_clock_getres = 229, KC_NR_exit_group = 231, KC_NR_set_robust_list = 273,
  KC_NR_get_robust_list = 274, KC_NR_getcpu = 309, KC_NR_getrandom = 318, KC_NR_arch_prctl = 158,
};
/* Descriptor and I/O calls. */
enum {
  KC_NR_close = 3, KC_NR_poll = 7, KC_NR_readv = 19, KC_NR_writev = 20, KC_NR_pipe = 22,
  KC_NR_select = 23, KC_NR_dup = 32, KC_NR_dup2 = 33, KC_NR_socket = 41, KC_NR_fcntl = 72,
  KC_NR_time = 201, KC_NR_epoll_create = 213, KC_NR_epoll_wait = 232, KC_NR_inotify_init = 253,
  KC_NR_pselect6 = 270, KC_NR_ppoll = 271, KC_NR_vmsplice = 278, KC_NR_signalfd = 282,
  KC_NR_timerfd_create = 283, KC_NR_eventfd = 284, KC_NR_signalfd4 = 289, KC_NR_eventfd2 = 290,
  KC_NR_epoll_create1 = 291, KC_NR_dup3 = 292, KC_NR_pipe2 = 293, KC_NR_inotify_init1 = 294,
  KC_NR_preadv = 295, KC_NR_pwritev = 296, KC_NR_process_vm_readv = 310,
  KC_NR_memfd_create = 319, KC_NR_preadv2 = 327, KC_NR_pwritev2 = 328,
};

#ifdef KC_DRIVER
long kc_sys(long nr, long a0, long a1, long a2, long a3, long a4, long a5);
#else
#include <sys/syscall.h>
#define KC_CHECK(n) _Static_assert(KC_NR_##n == SYS_##n, #n);
KC_CHECK(read) KC_CHECK(write) KC_CHECK(lseek) KC_CHECK(msync) KC_CHECK(nanosleep)
KC_CHECK(getpid) KC_CHECK(exit) KC_CHECK(wait4) KC_CHECK(umask) KC_CHECK(gettimeofday)
KC_CHECK(getrusage) KC_CHECK(getuid) KC_CHECK(getgid) KC_CHECK(getgroups) KC_CHECK(getresuid)
KC_CHECK(getpgrp) KC_CHECK(getpgid) KC_CHECK(capget) KC_CHECK(mlockall) KC_CHECK(gettid)
KC_CHECK(sched_getaffinity) KC_CHECK(set_tid_address) KC_CHECK(timer_delete)
KC_CHECK(clock_gettime) KC_CHECK(clock_getres) KC_CHECK(exit_group) KC_CHECK(set_robust_list)
KC_CHECK(get_robust_list) KC_CHECK(getcpu) KC_CHECK(getrandom) KC_CHECK(arch_prctl)
KC_CHECK(close) KC_CHECK(poll) KC_CHECK(readv) KC_CHECK(writev) KC_CHECK(pipe) KC_CHECK(select)
KC_CHECK(dup) KC_CHECK(dup2) KC_CHECK(socket) KC_CHECK(fcntl) KC_CHECK(time)
KC_CHECK(epoll_create) KC_CHECK(epoll_wait) KC_CHECK(inotify_init) KC_CHECK(pselect6)
KC_CHECK(ppoll) KC_CHECK(vmsplice) KC_CHECK(signalfd) KC_CHECK(timerfd_create) KC_CHECK(eventfd)
KC_CHECK(signalfd4) KC_CHECK(eventfd2) KC_CHECK(epoll_create1) KC_CHECK(dup3) KC_CHECK(pipe2)
KC_CHECK(inotify_init1) KC_CHECK(preadv) KC_CHECK(pwritev) KC_CHECK(process_vm_readv)
KC_CHECK(memfd_create) KC_CHECK(preadv2) KC_CHECK(pwritev2)
/* The raw SYSCALL instruction: the result or the negative errno, as the kernel gives it. */
static long kc_sys(long nr, long a0, long a1, long a2, long a3, long a4, long a5) {
  register long r10 __asm__("r10") = a3, r8 __asm__("r8") = a4, r9 __asm__("r9") = a5;
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}
#endif

#define KC0(nr) kc_sys(KC_NR_##nr, 0, 0, 0, 0, 0, 0)
#define KC1(nr, a) kc_sys(KC_NR_##nr, (long)(a), 0, 0, 0, 0, 0)
#define KC2(nr, a, b) kc_sys(KC_NR_##nr, (long)(a), (long)(b), 0, 0, 0, 0)
#define KC3(nr, a, b, c) kc_sys(KC_NR_##nr, (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define KC4(nr, a, b, c, d) kc_sys(KC_NR_##nr, (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define KC5(nr, a, b, c, d, e) \
  kc_sys(KC_NR_##nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define KC6(nr, a, b, c, d, e, f) \
  kc_sys(KC_NR_##nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

static const char* kc_errname(long e) {
  static const struct { int n; const char* s; } names[] = {
      {1, "EPERM"}, {2, "ENOENT"}, {3, "ESRCH"}, {4, "EINTR"}, {9, "EBADF"}, {10, "ECHILD"},
      {11, "EAGAIN"}, {12, "ENOMEM"}, {13, "EACCES"}, {14, "EFAULT"}, {20, "ENOTDIR"},
      {22, "EINVAL"}, {24, "EMFILE"}, {29, "ESPIPE"}, {97, "EAFNOSUPPORT"},
      {36, "ENAMETOOLONG"}, {38, "ENOSYS"}, {95, "EOPNOTSUPP"}};
  for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (names[i].n == -e) return names[i].s;
  return "E?";
}

/* "what = value" for a result, "what = -1 ENAME" for an error. */
static void kc_report(const char* what, long r) {
  if (r < 0 && r >= -4095) printf("%s = -1 %s\n", what, kc_errname(r));
  else printf("%s = %ld\n", what, r);
}
/* For results that vary between runs: only whether the call succeeded. */
static void kc_report_ok(const char* what, long r) {
  if (r < 0 && r >= -4095) kc_report(what, r);
  else printf("%s = ok\n", what);
}
static void kc_exit_group(long status) {
  fflush(stdout);
  KC1(exit_group, status);
}

/* System calls a program may reach before their handlers are built: the driver drops the
 * runtime's "not built yet" line for these and fails a run that reaches any other. A
 * program lists them with KC_TOLERATE(number, ...). */
static const int kc_tolerated[] = {-1};
#define KC_TOLERATE(...) static const int kc_tolerated[] = {__VA_ARGS__, -1};

#ifdef KC_DRIVER
#define KC_PROGRAM void kc_program(void)
#else
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
static void kc_program(void);
/* With a file argument (the build's recording run): the program runs in a child whose
 * output goes to the file, followed by its exit status. */
int main(int argc, char** argv) {
  if (argc < 2) {
    kc_program();
    return 0;
  }
  FILE* f = fopen(argv[1], "w");
  if (!f) return 1;
  fflush(f);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(f), 1);
    kc_program();
    fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  fprintf(f, "exit status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return fclose(f) != 0;
}
#define KC_PROGRAM static void kc_program(void)
#endif
#endif
