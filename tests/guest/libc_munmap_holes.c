// munmap of address ranges the program never mapped, racing thread creation: one thread
// unmaps, without pause, the page before and the page after every mapping /proc/self/maps
// listed at the start, and pages spread over the gaps between them, while the main thread
// creates and joins short-lived threads on stacks it allocated before (so that nothing the
// program owns is mapped or unmapped during the race; natively every munmap here unmaps
// nothing). Whatever the runtime keeps beside the program's mappings must survive: every
// thread runs and the process ends with its own exit status. An argument sets the number of
// threads (default 100).
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kMaxRanges = 4096, kStackSize = 1 << 16 };

static volatile int gStop;
static unsigned long gPages[kMaxRanges];  // a page address, and in bits 0-1 how many pages
static unsigned gCount;

static void add(unsigned long page, unsigned pages) {
  if (gCount < kMaxRanges && page != 0 && page < (1ul << 47)) gPages[gCount++] = page | pages;
}

// The page before and after each mapping, and 8 pages spread over each gap.
static void collect(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return;
  unsigned long previous_end = 0x10000, start, end;
  char line[512];
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "%lx-%lx", &start, &end) != 2 || start >= (1ul << 47)) continue;
    if (start > previous_end) {
      const unsigned long gap = start - previous_end;
      add(previous_end, 1);
      add(start - 4096, 1);
      for (unsigned i = 1; i < 8 && gap > 32 * 4096; ++i) add((previous_end + gap / 8 * i) & ~4095ul, 3);
    }
    previous_end = end;
  }
  fclose(f);
}

static void* churn(void* arg) {
  (void)arg;
  unsigned long rounds = 0;
  while (!__atomic_load_n(&gStop, __ATOMIC_ACQUIRE)) {
    const unsigned long entry = gPages[rounds % gCount];
    munmap((void*)(entry & ~4095ul), 4096 * (1 + rounds % (entry & 3)));
    ++rounds;
  }
  return NULL;
}

static void* worker(void* arg) {
  volatile char buffer[2048];
  memset((char*)buffer, (int)(long)arg, sizeof buffer);
  return (void*)(long)(buffer[100] + 1);
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 100;
  unsigned char* stacks = mmap(NULL, (size_t)threads * kStackSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stacks == MAP_FAILED) return 1;
  memset(stacks, 0, (size_t)threads * kStackSize);
  // Everything the threads need is in place before the list is taken: the stacks, the
  // stdio buffer (the first printf), the thread library's own start-up (one thread).
  printf("holes:");
  fflush(stdout);
  pthread_t first;
  pthread_create(&first, NULL, worker, NULL);
  pthread_join(first, NULL);
  collect();
  printf(" %s\n", gCount > 8 ? "listed" : "too few");
  pthread_t churner;
  pthread_attr_t churn_attr;
  pthread_attr_init(&churn_attr);
  static unsigned char churn_stack[kStackSize] __attribute__((aligned(4096)));
  pthread_attr_setstack(&churn_attr, churn_stack, sizeof churn_stack);
  pthread_create(&churner, &churn_attr, churn, NULL);
  int ran = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stacks + (size_t)i * kStackSize, kStackSize);
    pthread_t t;
    if (pthread_create(&t, &attr, worker, (void*)(long)(i & 63)) != 0) break;
    pthread_attr_destroy(&attr);
    void* r;
    pthread_join(t, &r);
    ran += (long)r == (i & 63) + 1;
  }
  __atomic_store_n(&gStop, 1, __ATOMIC_RELEASE);
  pthread_join(churner, NULL);
  printf("%d of %d threads ran\n", ran, threads);
  return 3;
}
