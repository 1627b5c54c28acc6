// System calls whose buffers share pages with code the program runs: the kernel's writes
// must succeed as the program's own stores do (a translator that write-protects translated
// pages must not let the kernel fail them with EFAULT), the code must still run, and code
// rewritten afterwards must run in its new form. Then the same with threads: one changes
// the protection of neighbouring pages and maps and unmaps unrelated memory, one runs the
// code, one writes through system calls, one stores directly.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <sched.h>
#include <unistd.h>

#define PAGE 4096
#define SHARED_PAGES 4
#define AREA_PAGES 12

static unsigned char* area;

// mov eax, imm32; ret
static void PutFunction(unsigned char* at, uint32_t value) {
  at[0] = 0xb8;
  memcpy(at + 1, &value, 4);
  at[5] = 0xc3;
}

static int Call(unsigned char* at) { return ((int (*)(void))at)(); }

static void Report(const char* what, long r) {
  printf("%-14s %s\n", what, r < 0 ? strerror(errno) : "ok");
}

static void SingleThread(void) {
  unsigned char* p = area;
  PutFunction(p, 42);
  printf("code before    %d\n", Call(p));
  Report("clock_gettime", syscall(SYS_clock_gettime, CLOCK_MONOTONIC, p + 64));
  Report("gettimeofday", syscall(SYS_gettimeofday, p + 96, 0));
  int fds[2];
  if (pipe(fds) != 0) return;
  if (write(fds[1], "0123456789abcdef", 16) != 16) return;
  Report("read", read(fds[0], p + 128, 16));
  printf("read bytes     %.16s\n", (const char*)(p + 128));
  if (write(fds[1], "ABCDEFGHIJKLMNOP", 16) != 16) return;
  struct iovec v[2] = {{p + 160, 6}, {p + 200, 10}};
  Report("readv", readv(fds[0], v, 2));
  printf("readv bytes    %.6s %.10s\n", (const char*)(p + 160), (const char*)(p + 200));
  int fd = memfd_create("pread", 0);
  if (fd < 0 || write(fd, "xyzELF", 6) != 6) return;
  Report("pread", pread(fd, p + 256, 3, 3));
  printf("pread bytes    %.3s\n", (const char*)(p + 256));
  close(fd);
  Report("getrandom", syscall(SYS_getrandom, p + 300, 8, 0));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  if (send(sv[0], "socket", 6, 0) != 6) return;
  Report("recvfrom", recvfrom(sv[1], p + 320, 6, 0, 0, 0));
  printf("recv bytes     %.6s\n", (const char*)(p + 320));
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  Report("getdents64", syscall(SYS_getdents64, dir, p + 1024, 2048));
  close(dir);
  printf("code after     %d\n", Call(p));
  // The translation of the old code must not survive the rewrite.
  PutFunction(p, 43);
  printf("code rewritten %d\n", Call(p));
  close(fds[0]), close(fds[1]), close(sv[0]), close(sv[1]);
}

enum { kRounds = 600 };
static volatile int stop;
static volatile int caller_round;

// The other threads do one step per round of the caller, so the run's cost follows the
// rounds whatever the number of processors.
static void AwaitRound(int* seen) {
  while (!stop && caller_round == *seen) sched_yield();
  *seen = caller_round;
}
static long efaults, wrong, runs_wrong;

static void* Protector(void* arg) {
  (void)arg;
  uint32_t seed = 12345;
  for (int seen = 0; !stop; AwaitRound(&seen)) {
    seed = seed * 1103515245 + 12345;
    const int first = SHARED_PAGES + (seed >> 8) % (AREA_PAGES - SHARED_PAGES);
    const int count = 1 + (seed >> 16) % (AREA_PAGES - first);
    static const int kProts[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE,
                                 PROT_READ | PROT_WRITE | PROT_EXEC};
    mprotect(area + first * PAGE, count * PAGE, kProts[(seed >> 24) % 4]);
    // Ranges over the shared pages keep them writable and executable.
    if ((seed >> 28) % 4 == 0) mprotect(area, (SHARED_PAGES + 1) * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC);
    void* other = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (other != MAP_FAILED) munmap(other, 3 * PAGE);
  }
  return 0;
}

static void* Runner(void* arg) {
  (void)arg;
  for (int seen = 0; !stop; AwaitRound(&seen))
    for (int i = 0; i < SHARED_PAGES; ++i)
      if (Call(area + i * PAGE) != 100 + i) __atomic_add_fetch(&runs_wrong, 1, __ATOMIC_RELAXED);
  return 0;
}

static void* Storer(void* arg) {
  (void)arg;
  for (uint64_t n = 0, seen = 0; !stop; ++n) {
    for (int i = 0; i < SHARED_PAGES; ++i) memcpy(area + i * PAGE + 3072, &n, 8);
    int s = (int)seen;
    AwaitRound(&s);
    seen = (uint64_t)s;
  }
  return 0;
}

static void Caller(void) {
  int fds[2];
  if (pipe(fds) != 0) return;
  for (int round = 0; round < kRounds; ++round) {
    unsigned char* page = area + (round % SHARED_PAGES) * PAGE;
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, page + 1024) != 0) ++efaults;
    if (write(fds[1], &round, 4) != 4) return;
    // A failed read leaves the bytes in the pipe for the next one.
    int32_t got = -1;
    if (read(fds[0], page + 2048, 4) != 4) {
      ++efaults;
      if (read(fds[0], &got, 4) != 4) return;
    } else {
      memcpy(&got, page + 2048, 4);
    }
    if (got != round) ++wrong;
    caller_round = round + 1;
  }
  close(fds[0]), close(fds[1]);
}

int main(void) {
  area = mmap(0, AREA_PAGES * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC,
              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return 1;
  SingleThread();
  for (int i = 0; i < SHARED_PAGES; ++i) PutFunction(area + i * PAGE, 100 + i);
  pthread_t t[3];
  pthread_create(&t[0], 0, Protector, 0);
  pthread_create(&t[1], 0, Runner, 0);
  pthread_create(&t[2], 0, Storer, 0);
  Caller();
  stop = 1;
  for (int i = 0; i < 3; ++i) pthread_join(t[i], 0);
  printf("threads        efault %ld, wrong bytes %ld, wrong code %ld\n", efaults, wrong, runs_wrong);
  return 0;
}
