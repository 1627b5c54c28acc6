// Two writers storing into one code page at once, while other threads run its code: each of
// 24 pages holds two functions (nop; nop; nop; mov eax, round; ret, the immediate one
// aligned store), one per writer. The writers go through the rounds in step, both rewriting
// their function on page round % 24 as soon as both have seen it called since its last
// rewrite, so that the page holds translated code and both stores meet its write protection
// together: the protection goes with the first store's drop of the page's translations, and
// the second store must take effect as any store does, never as a fault of the program's own.
// Two callers keep calling all the functions. A call never answers a round older than the
// flag its caller read before calling, nor one its writer did not store; after the writers
// stopped, every function answers the last round it was given.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#ifndef XMC_PAGES
#define XMC_PAGES 24
#define XMC_ROUNDS 480
#endif
enum { kPages = XMC_PAGES, kRounds = XMC_ROUNDS, kWriters = 2, kCallers = 2, kPage = 4096, kSecond = 2048 };

static unsigned char* gCode;
static int gFlag[kWriters][kPages];  // the round whose code is in place
static long gCalls[kPages];          // calls of the page's functions by all callers
static int gArrived[kWriters];       // the round each writer is ready to store
static int gDone, gStarted;

struct Caller {
  pthread_t thread;
  long stale, wild;
  int last[kWriters][kPages];
};

static unsigned char* function(int writer, int page) { return gCode + page * kPage + writer * kSecond; }
static int call(int writer, int page) { return ((int (*)(void))(void*)function(writer, page))(); }

static void* caller(void* arg) {
  struct Caller* c = arg;
  __atomic_add_fetch(&gStarted, 1, __ATOMIC_RELEASE);
  for (int page = 0; !__atomic_load_n(&gDone, __ATOMIC_ACQUIRE); page = (page + 1) % kPages)
    for (int w = 0; w < kWriters; ++w) {
      const int seen = __atomic_load_n(&gFlag[w][page], __ATOMIC_ACQUIRE);
      const int got = call(w, page);
      __atomic_add_fetch(&gCalls[page], 1, __ATOMIC_RELAXED);
      if (got < 0 || got > kRounds || got % kPages != page) ++c->wild;
      else if (got < seen) ++c->stale;
    }
  for (int w = 0; w < kWriters; ++w)
    for (int page = 0; page < kPages; ++page) c->last[w][page] = call(w, page);
  return NULL;
}

static void put(int writer, int round) {
  const int page = round % kPages;
  unsigned char* f = function(writer, page);
  if (round < kPages) {
    const unsigned char insn[9] = {0x90, 0x90, 0x90, 0xb8, 0, 0, 0, 0, 0xc3};
    memcpy(f, insn, sizeof insn);
  }
  __atomic_store_n((int*)(f + 4), round, __ATOMIC_RELAXED);
  __atomic_store_n(&gFlag[writer][page], round, __ATOMIC_RELEASE);
}

static void* writer(void* arg) {
  const int w = (int)(intptr_t)arg, other = 1 - w;
  for (int round = kPages; round <= kRounds; ++round) {
    // The page's code has run since its last rewrite (a one-CPU machine too), and the other
    // writer is as far: both stores go to the page while it holds translated code.
    const int page = round % kPages;
    const long calls = __atomic_load_n(&gCalls[page], __ATOMIC_RELAXED);
    while (__atomic_load_n(&gCalls[page], __ATOMIC_RELAXED) == calls) sched_yield();
    __atomic_store_n(&gArrived[w], round, __ATOMIC_RELEASE);
    while (__atomic_load_n(&gArrived[other], __ATOMIC_ACQUIRE) < round) sched_yield();
    put(w, round);
  }
  return NULL;
}

int main(void) {
  gCode = mmap(NULL, kPages * kPage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gCode == MAP_FAILED) return 1;
  for (int round = 0; round < kPages; ++round)
    for (int w = 0; w < kWriters; ++w) put(w, round);
  struct Caller callers[kCallers];
  memset(callers, 0, sizeof callers);
  for (int i = 0; i < kCallers; ++i) pthread_create(&callers[i].thread, NULL, caller, &callers[i]);
  while (__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE) < kCallers) sched_yield();
  pthread_t writers[kWriters];
  for (int w = 0; w < kWriters; ++w) pthread_create(&writers[w], NULL, writer, (void*)(intptr_t)w);
  for (int w = 0; w < kWriters; ++w) pthread_join(writers[w], NULL);
  __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
  long stale = 0, wild = 0, lastWrong = 0;
  for (int i = 0; i < kCallers; ++i) {
    pthread_join(callers[i].thread, NULL);
    stale += callers[i].stale;
    wild += callers[i].wild;
    for (int w = 0; w < kWriters; ++w)
      for (int page = 0; page < kPages; ++page)
        lastWrong += callers[i].last[w][page] != kRounds - (kRounds - page) % kPages;
  }
  printf("%d writers, %d callers of %d pages: %ld stale calls, %ld outside the rounds, %ld last calls of an old round\n",
         kWriters, kCallers, kPages, stale, wild, lastWrong);
  return 0;
}
