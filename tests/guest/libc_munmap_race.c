// munmap racing thread creation: one thread maps, touches and unmaps regions (some of them
// freed thread stacks' neighbours) without pause while the main thread creates and joins
// short-lived threads, each on a stack of its own. Every thread runs and the process ends
// with its own exit status.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { kThreads = 100 };

static volatile int gStop;

static void* churn(void* arg) {
  (void)arg;
  long rounds = 0;
  while (!__atomic_load_n(&gStop, __ATOMIC_ACQUIRE)) {
    const size_t size = (size_t)(1 + rounds % 16) * 16384;
    unsigned char* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return (void*)1;
    p[0] = 1;
    p[size - 1] = 2;
    munmap(p, size / 2);
    munmap(p + size / 2, size - size / 2);
    ++rounds;
  }
  return NULL;
}

static void* worker(void* arg) {
  volatile char buffer[2048];
  memset((char*)buffer, (int)(long)arg, sizeof buffer);
  return (void*)(long)(buffer[100] + 1);
}

int main(void) {
  pthread_t churner;
  pthread_create(&churner, NULL, churn, NULL);
  int ran = 0;
  for (int i = 0; i < kThreads; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536 + (size_t)(i % 4) * 16384);
    pthread_t t;
    if (pthread_create(&t, &attr, worker, (void*)(long)(i & 63)) != 0) break;
    pthread_attr_destroy(&attr);
    void* r;
    pthread_join(t, &r);
    ran += (long)r == (i & 63) + 1;
  }
  __atomic_store_n(&gStop, 1, __ATOMIC_RELEASE);
  void* r;
  pthread_join(churner, &r);
  printf("%d of %d threads ran, the mapping thread %s\n", ran, kThreads, r == NULL ? "ended" : "failed");
  return 3;
}
