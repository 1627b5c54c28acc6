// Code written through one view of a memory object and run through another, a JIT's
// double mapping: the same pages mapped twice, one view readable and writable, the other
// readable and executable. Each case writes a function (mov eax, n; ret, or a small loop
// summing to n) through its writable view, calls it through the executable one 20 times,
// rewrites it with the next n and calls again, for 200 rounds; then a second thread does
// the writing, one round at a time, while the first calls. The views: a memfd mapped twice,
// a file in /tmp mapped twice, a POSIX shared-memory object, a System V segment attached
// twice, a second view made by mremap of a shared mapping, an executable view mapped
// private (it sees the file's changes while it holds no copy of its own), also one whose
// code ran before the writable view was mapped or made writable by mprotect, a write
// through pwrite with no writable view, and a child process that writes through its copy
// of the writable view. The count of calls that returned a stale value is printed per case.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kSize = 8192, kRounds = 200, kCalls = 20 };

typedef int (*Fn)(void);

// The function for round n at offset `at` of the writable view: a mov or a loop of n & 15
// steps adding n >> 4 and then the rest, so that it ends in n either way.
static size_t WriteFunction(unsigned char* w, size_t at, int n, int loop) {
  unsigned char* p = w + at;
  if (!loop) {
    p[0] = 0xb8;  // mov $n, %eax
    memcpy(p + 1, &n, 4);
    p[5] = 0xc3;  // ret
    return 6;
  }
  const int step = n >> 4, count = (n & 15) + 1, rest = n - step * count;
  size_t k = 0;
  p[k++] = 0xb8;  // mov $rest, %eax
  memcpy(p + k, &rest, 4), k += 4;
  p[k++] = 0xb9;  // mov $count, %ecx
  memcpy(p + k, &count, 4), k += 4;
  p[k++] = 0x05;  // 1: add $step, %eax
  memcpy(p + k, &step, 4), k += 4;
  p[k++] = 0xff, p[k++] = 0xc9;  // dec %ecx
  p[k++] = 0x75, p[k++] = 0xf7;  // jnz 1b
  p[k++] = 0xc3;                 // ret
  return k;
}

// What the CPU asks of a thread that runs code another thread wrote.
static void Serialize(void) {
  unsigned a = 0, b, c = 0, d;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d)::"memory");
}

// Rounds in one thread: write, call kCalls times, count the stale calls.
static int RunRounds(unsigned char* w, unsigned char* x, size_t at, int loop, int base) {
  int stale = 0;
  for (int i = 1; i <= kRounds; ++i) {
    const int n = base + i * 7;
    WriteFunction(w, at, n, loop);
    for (int c = 0; c < kCalls; ++c) stale += ((Fn)(x + at))() != n;
  }
  return stale;
}

// A second thread writes each round and publishes it; the first waits for it and calls.
struct Writer {
  unsigned char* w;
  size_t at;
  int loop, base;
  volatile int published, taken;
};

// Spins a while, then gives the CPU away between looks (one CPU, or a busy machine).
static void Await(volatile int* flag, int value) {
  for (unsigned spins = 0; __atomic_load_n(flag, __ATOMIC_ACQUIRE) != value; ++spins)
    if (spins > 20000) sched_yield();
}

static void* WriterMain(void* arg) {
  struct Writer* s = arg;
  for (int i = 1; i <= kRounds; ++i) {
    Await(&s->taken, i - 1);
    WriteFunction(s->w, s->at, s->base + i * 7, s->loop);
    __atomic_store_n(&s->published, i, __ATOMIC_RELEASE);
  }
  return NULL;
}

static int RunThreaded(unsigned char* w, unsigned char* x, size_t at, int loop, int base) {
  struct Writer s = {w, at, loop, base, 0, 0};
  pthread_t t;
  if (pthread_create(&t, NULL, WriterMain, &s) != 0) return -1;
  int stale = 0;
  for (int i = 1; i <= kRounds; ++i) {
    Await(&s.published, i);
    Serialize();
    for (int c = 0; c < kCalls; ++c) stale += ((Fn)(x + at))() != base + i * 7;
    __atomic_store_n(&s.taken, i, __ATOMIC_RELEASE);
  }
  pthread_join(t, NULL);
  return stale;
}

// Every way of running on one pair of views: both shapes of function, at the start of a
// page and near its end (a function that crosses into the next page), one thread and two.
static void RunViews(const char* name, unsigned char* w, unsigned char* x) {
  static const struct {
    const char* what;
    size_t at;
    int loop, threaded;
  } kWays[] = {{"mov", 0, 0, 0},           {"loop", 64, 1, 0},          {"loop across pages", 4090, 1, 0},
               {"mov, writer thread", 128, 0, 1}, {"loop, writer thread", 4088, 1, 1}};
  for (unsigned k = 0; k < sizeof kWays / sizeof kWays[0]; ++k) {
    const int base = (int)k * 100000;
    const int stale = kWays[k].threaded ? RunThreaded(w, x, kWays[k].at, kWays[k].loop, base)
                                        : RunRounds(w, x, kWays[k].at, kWays[k].loop, base);
    printf("%-22s %-20s: %d calls, %d stale\n", name, kWays[k].what, kRounds * kCalls, stale);
  }
}

static int MapPair(int fd, unsigned char** w, unsigned char** x, int xflags) {
  *w = mmap(NULL, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  *x = mmap(NULL, kSize, PROT_READ | PROT_EXEC, xflags, fd, 0);
  return *w == MAP_FAILED || *x == MAP_FAILED ? -1 : 0;
}

static void FileCase(const char* name, int fd, int xflags) {
  unsigned char *w, *x;
  if (fd < 0 || ftruncate(fd, kSize) != 0 || MapPair(fd, &w, &x, xflags) != 0) {
    printf("%s: setup failed\n", name);
    return;
  }
  RunViews(name, w, x);
  munmap(w, kSize);
  munmap(x, kSize);
  close(fd);
}

// The private executable view first, its code written through pwrite and run many times
// before any writable view exists; then the writable view arrives (mapped so, or mapped
// read-only and made writable by mprotect) and the rounds run.
static void PrivateFirstCase(const char* name, int via_mprotect) {
  const int fd = memfd_create("smc_alias_first", 0);
  unsigned char* x = fd < 0 || ftruncate(fd, kSize) != 0
                         ? MAP_FAILED
                         : mmap(NULL, kSize, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  if (x == MAP_FAILED) {
    printf("%s: setup failed\n", name);
    return;
  }
  static const size_t kAt[] = {0, 64, 4090, 128};  // where RunViews's ways write, apart
  int stale = 0;
  for (unsigned k = 0; k < sizeof kAt / sizeof kAt[0]; ++k) {
    unsigned char code[32];
    const size_t n = WriteFunction(code, 0, 5 + (int)k, k & 1);
    if (pwrite(fd, code, n, (off_t)kAt[k]) != (ssize_t)n) ++stale;
  }
  for (int c = 0; c < 200; ++c)
    for (unsigned k = 0; k < sizeof kAt / sizeof kAt[0]; ++k) stale += ((Fn)(x + kAt[k]))() != 5 + (int)k;
  printf("%-22s %-20s: %d calls, %d stale\n", name, "before", 800, stale);
  unsigned char* w =
      mmap(NULL, kSize, via_mprotect ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (w == MAP_FAILED || (via_mprotect && mprotect(w, kSize, PROT_READ | PROT_WRITE) != 0)) {
    printf("%s: no writable view\n", name);
  } else {
    RunViews(name, w, x);
    munmap(w, kSize);
  }
  munmap(x, kSize);
  close(fd);
}

// Without a writable view: the file's bytes change through pwrite.
static void PwriteCase(void) {
  char path[] = "/tmp/smc_alias_pwriteXXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  unsigned char* x = fd < 0 || ftruncate(fd, kSize) != 0
                         ? MAP_FAILED
                         : mmap(NULL, kSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  if (x == MAP_FAILED) {
    printf("pwrite: setup failed\n");
    return;
  }
  int stale = 0;
  for (int i = 1; i <= kRounds; ++i) {
    unsigned char code[32];
    const size_t n = WriteFunction(code, 0, i * 7, i & 1);
    if (pwrite(fd, code, n, 256) != (ssize_t)n) stale += kCalls;
    for (int c = 0; c < kCalls; ++c) stale += ((Fn)(x + 256))() != i * 7;
  }
  printf("%-22s %-20s: %d calls, %d stale\n", "pwrite", "mov and loop", kRounds * kCalls, stale);
  munmap(x, kSize);
  close(fd);
}

// A child writes through its copy of the shared writable view; the parent calls after it.
static void ForkCase(void) {
  const int fd = memfd_create("smc_alias_fork", 0);
  unsigned char *w, *x;
  if (fd < 0 || ftruncate(fd, kSize) != 0 || MapPair(fd, &w, &x, MAP_SHARED) != 0) {
    printf("fork: setup failed\n");
    return;
  }
  int stale = 0;
  for (int i = 1; i <= 40; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      WriteFunction(w, 512, i * 7, i & 1);
      _exit(0);
    }
    waitpid(pid, NULL, 0);
    for (int c = 0; c < kCalls; ++c) stale += ((Fn)(x + 512))() != i * 7;
  }
  printf("%-22s %-20s: %d calls, %d stale\n", "fork", "child writes", 40 * kCalls, stale);
  munmap(w, kSize);
  munmap(x, kSize);
  close(fd);
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  FileCase("memfd", memfd_create("smc_alias", 0), MAP_SHARED);

  char path[] = "/tmp/smc_alias_fileXXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  FileCase("file in /tmp", fd, MAP_SHARED);

  char shmname[64];
  snprintf(shmname, sizeof shmname, "/smc_alias_%d", (int)getpid());
  const int pfd = shm_open(shmname, O_RDWR | O_CREAT | O_EXCL, 0600);
  shm_unlink(shmname);
  FileCase("shm_open", pfd, MAP_SHARED);

  FileCase("private exec view", memfd_create("smc_alias_private", 0), MAP_PRIVATE);
  PrivateFirstCase("private view first", 0);
  PrivateFirstCase("private, then mprotect", 1);

  const int id = shmget(IPC_PRIVATE, kSize, IPC_CREAT | 0600);
  if (id >= 0) {
    unsigned char* w = shmat(id, NULL, 0);
    unsigned char* x = shmat(id, NULL, SHM_EXEC | SHM_RDONLY);
    shmctl(id, IPC_RMID, NULL);
    if (w == (void*)-1 || x == (void*)-1)
      printf("System V: attach failed\n");
    else
      RunViews("System V", w, x);
    if (w != (void*)-1) shmdt(w);
    if (x != (void*)-1) shmdt(x);
  } else {
    printf("System V: shmget failed\n");
  }

  unsigned char* w = mmap(NULL, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  unsigned char* x = w == MAP_FAILED ? MAP_FAILED : mremap(w, 0, kSize, MREMAP_MAYMOVE);
  if (x == MAP_FAILED || mprotect(x, kSize, PROT_READ | PROT_EXEC) != 0) {
    printf("mremap: setup failed\n");
  } else {
    RunViews("mremap alias", w, x);
    munmap(w, kSize);
    munmap(x, kSize);
  }

  PwriteCase();
  ForkCase();
  return 0;
}
