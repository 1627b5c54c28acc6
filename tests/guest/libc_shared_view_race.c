// Code in a private view of a file, called by one thread while another thread maps the
// file's first writable shared view and rewrites the code through it. The private view
// holds no copy of its own, so once the writer says it is done every call returns the new
// value. Each round takes a fresh file and calls its function until the writer is done, so
// that the function is being translated while the view is mapped in some rounds; the
// writer waits a little longer each round. The count of rounds whose call after the rewrite
// returned the old value is printed.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kRounds = 200, kPage = 4096 };

typedef int (*Fn)(void);

static void WriteMov(unsigned char* p, int n) {
  p[0] = 0xb8;  // mov $n, %eax
  memcpy(p + 1, &n, 4);
  p[5] = 0xc3;  // ret
}

static void Serialize(void) {
  unsigned a = 0, b, c = 0, d;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d)::"memory");
}

struct Round {
  int fd;
  int number;
  volatile int go, done;
  unsigned char* view;
};

static struct Round gRound;
static volatile int gQuit;

static void* Writer(void* unused) {
  (void)unused;
  for (int seen = 0;;) {
    while (gRound.go == seen && !gQuit) sched_yield();
    if (gQuit) return NULL;
    seen = gRound.go;
    // A little later into the caller's calls each round.
    for (volatile int spin = 0; spin < (gRound.number % 64) * 200; ++spin) {
    }
    unsigned char* w = mmap(NULL, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, gRound.fd, 0);
    if (w == MAP_FAILED) {
      perror("mmap shared");
      exit(1);
    }
    WriteMov(w, 2000 + gRound.number);
    gRound.view = w;
    __atomic_store_n(&gRound.done, 1, __ATOMIC_RELEASE);
  }
}

int main(void) {
  pthread_t writer;
  if (pthread_create(&writer, NULL, Writer, NULL) != 0) return 1;
  int stale = 0;
  for (int i = 1; i <= kRounds; ++i) {
    char name[] = "/tmp/zorrun_shared_view_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || unlink(name) != 0) {
      perror("mkstemp");
      return 1;
    }
    unsigned char page[kPage];
    memset(page, 0xcc, sizeof page);
    WriteMov(page, 1000 + i);
    if (write(fd, page, sizeof page) != (ssize_t)sizeof page) return 1;
    unsigned char* x = mmap(NULL, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (x == MAP_FAILED) {
      perror("mmap private");
      return 1;
    }
    gRound.fd = fd;
    gRound.number = i;
    gRound.done = 0;
    gRound.view = NULL;
    __atomic_store_n(&gRound.go, i, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&gRound.done, __ATOMIC_ACQUIRE)) ((Fn)x)();
    Serialize();
    stale += ((Fn)x)() != 2000 + i;
    munmap(gRound.view, kPage);
    munmap(x, kPage);
    close(fd);
  }
  gQuit = 1;
  pthread_join(writer, NULL);
  printf("%d rounds, %d stale after the rewrite\n", kRounds, stale);
  return 0;
}
