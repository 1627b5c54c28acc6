// Cross-modifying code spread over more pages than a writer's recent faults remember: a
// writer thread rewrites, round after round, the function at the start of one of ten pages
// in turn (nop; nop; nop; mov eax, round; ret, the immediate one aligned store) and then
// publishes the round in that page's flag with a release store; three threads keep calling
// all ten functions. No page comes back often enough to be taken for code that keeps being
// written, so every rewrite meets code translated from the page and the protection fault
// that drops it, while the callers' own loop may be compiled around the calls. A call never
// answers a round older than the flag its caller read before calling, nor one no writer
// stored; after the writer stopped, every function answers the last round it was given.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { kPages = 10, kRounds = 3000, kCallers = 3, kPage = 4096 };

static unsigned char* gCode;  // kPages pages, a function at the start of each
static int gFlag[kPages];     // the round whose code is in place on the page
static int gDone;
static int gStarted;
static long gCalls[kPages];  // calls of each page's function by all callers

struct Caller {
  pthread_t thread;
  long stale, wild;
  int last[kPages];
};

static int call(int page) { return ((int (*)(void))(void*)(gCode + page * kPage))(); }

static void* caller(void* arg) {
  struct Caller* c = arg;
  __atomic_add_fetch(&gStarted, 1, __ATOMIC_RELEASE);
  for (int page = 0; !__atomic_load_n(&gDone, __ATOMIC_ACQUIRE); page = (page + 1) % kPages) {
    const int seen = __atomic_load_n(&gFlag[page], __ATOMIC_ACQUIRE);
    const int got = call(page);
    __atomic_add_fetch(&gCalls[page], 1, __ATOMIC_RELAXED);
    if (got < 0 || got > kRounds || got % kPages != page) ++c->wild;
    else if (got < seen) ++c->stale;
  }
  for (int page = 0; page < kPages; ++page) c->last[page] = call(page);
  return NULL;
}

// The function of round `round` on page round % kPages; the first round of a page writes
// the whole function, later ones only its immediate.
static void put(int round) {
  const int page = round % kPages;
  unsigned char* f = gCode + page * kPage;
  if (round < kPages) {
    const unsigned char insn[9] = {0x90, 0x90, 0x90, 0xb8, 0, 0, 0, 0, 0xc3};
    memcpy(f, insn, sizeof insn);
  }
  __atomic_store_n((int*)(f + 4), round, __ATOMIC_RELAXED);
  __atomic_store_n(&gFlag[page], round, __ATOMIC_RELEASE);
}

int main(void) {
  gCode = mmap(NULL, kPages * kPage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gCode == MAP_FAILED) return 1;
  for (int round = 0; round < kPages; ++round) put(round);
  struct Caller callers[kCallers];
  memset(callers, 0, sizeof callers);
  for (int i = 0; i < kCallers; ++i) pthread_create(&callers[i].thread, NULL, caller, &callers[i]);
  while (__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE) < kCallers) sched_yield();
  for (int round = kPages; round <= kRounds; ++round) {
    // The function the writer is about to rewrite has been called since its last rewrite,
    // so that the rewrite meets its translation on a one-CPU machine too.
    const int page = round % kPages;
    const long calls = __atomic_load_n(&gCalls[page], __ATOMIC_RELAXED);
    while (__atomic_load_n(&gCalls[page], __ATOMIC_RELAXED) == calls) sched_yield();
    put(round);
  }
  __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
  long stale = 0, wild = 0, lastWrong = 0;
  for (int i = 0; i < kCallers; ++i) {
    pthread_join(callers[i].thread, NULL);
    stale += callers[i].stale;
    wild += callers[i].wild;
    for (int page = 0; page < kPages; ++page) lastWrong += callers[i].last[page] != kRounds - (kRounds - page) % kPages;
  }
  printf("%d callers of %d pages: %ld stale calls, %ld outside the rounds, %ld last calls of an old round\n",
         kCallers, kPages, stale, wild, lastWrong);
  return 0;
}
