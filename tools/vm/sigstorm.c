// What a stream of timer signals costs a program that makes system calls: an ITIMER_REAL of
// INTERVAL microseconds (default 200) and a loop of getppid calls for two seconds of wall
// time; it prints how many signals landed and how many calls were made. Built twice, the
// same source runs natively in the VM and under zorrun in the same boot, so that the calls
// each signal costs can be compared; with the shell's busy loops on every virtual CPU too
// (tools/vm/hangloop.sh's BUSY), as in a batch on a loaded machine:
//   gcc -O2 -static -o DIR/sigstorm tools/vm/sigstorm.c
//   aarch64-linux-gnu-gcc -O2 -static -o DIR/sigstorm_a64 tools/vm/sigstorm.c
//   cp build/cross/zorrun DIR/
//   printf 'for i in 1 2 3 4; do (while :; do :; done) & done\n/results/sigstorm_a64 5000\n/results/zorrun -- /results/sigstorm 5000\n' >DIR/run.sh
//   ZOR_VM_SMP=4 tools/vm/run-batch --results DIR DIR/run.sh
// Wall time, so the figures move with the machine's load: compare the two lines of one boot.
// A second argument "poll" makes the native program signal itself as the runtime does: the
// handler takes the read right of a page, the loop reads that page after each call, and the
// SIGSEGV of that read gives the right back (two protection changes and two signals per
// timer signal); the line then begins with "poll". On a virtual machine each protection
// change waits for every virtual CPU to take the TLB invalidation, which costs a host time
// slice when the host runs more threads than it has cores.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile long gSignals;
static char* gPollPage;
static void OnAlarm(int sig) {
  (void)sig;
  ++gSignals;
  if (gPollPage != NULL) mprotect(gPollPage, 4096, PROT_NONE);
}
static void OnPollFault(int sig) {
  (void)sig;
  mprotect(gPollPage, 4096, PROT_READ);
}

int main(int argc, char** argv) {
  const int us = argc > 1 ? atoi(argv[1]) : 200;
  const int poll = argc > 2 && strcmp(argv[2], "poll") == 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  if (poll) {
    gPollPage = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (gPollPage == MAP_FAILED) return 1;
    sa.sa_handler = OnPollFault;
    sigaction(SIGSEGV, &sa, NULL);
  }
  sa.sa_handler = OnAlarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, NULL);
  const struct itimerval every = {{0, us}, {0, us}};
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  setitimer(ITIMER_REAL, &every, NULL);
  long calls = 0;
  for (;;) {
    for (int i = 0; i < 100; ++i) {
      syscall(SYS_getppid);
      if (poll) (void)*(volatile char*)gPollPage;
    }
    calls += 100;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if ((t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec) > 2000000000L) break;
  }
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("%sinterval %d us: %ld signals, %ld calls in 2 s\n", poll ? "poll " : "", us, gSignals, calls);
  return 0;
}
