// Threads rewriting the code another thread keeps calling, each new version published with
// a release store: the runner calls the function in a loop and must see every version it
// waits for within a bounded number of calls after reading its flag. The writers take
// turns: each writes the next version of the function of page version % XMC_PAGES (mov eax,
// version; ret, the immediate one aligned store) only after the runner has seen the one
// before, so every store meets code that has just run, and a writer and the runner take
// turns through the code's write protection all the time. With one page every version
// rewrites the same code; with more pages than a thread's recent writes remember, each
// store meets a page translated without checks. A version the runner does not see within
// the bound is counted and given up (natively every one is seen at the next call), so a
// missed write ends as a wrong line instead of a hang. Then the writers run free, each
// rewriting a function of its own on every page as fast as it can while the runner keeps
// calling them all: a call never answers an older version than the one before it, and once
// the writers are done, every function answers its last version within the bound.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#ifndef XMC_PAGES
#define XMC_PAGES 1
#define XMC_VERSIONS 600
#endif
enum { kPages = XMC_PAGES, kVersions = XMC_VERSIONS, kWriters = 3, kPage = 4096 };
static const long kBound = 1000000;

static unsigned char* gCode;
static int gPublished;  // the last version whose code is in place
static int gSeen;       // the last version the runner saw (or gave up on)
static int gFreeDone;   // the free-running writers have stored their last versions
static long gMissed, gStale, gWild, gBack, gFreeMissed;

// Slot 0 of each page is the functions the writers take turns at, slot 1 + w writer w's own
// when they run free: mov eax, imm32 at offset 63 of its 64 bytes, so that the immediate is
// aligned; ret.
static unsigned char* slot(int page, int s) { return gCode + page * kPage + s * 64 + 63; }
static int callSlot(int page, int s) { return ((int (*)(void))(void*)slot(page, s))(); }
static unsigned char* function(int page) { return slot(page, 0); }
static int call(int page) { return callSlot(page, 0); }
// Writer w's last free version on a page: its versions are 1..kVersions, version v on page
// v % kPages.
static int lastFree(int page) { return kVersions - ((kVersions - page) % kPages + kPages) % kPages; }

static void runFree(void) {
  int last[kPages][kWriters];
  for (int page = 0; page < kPages; ++page)
    for (int w = 0; w < kWriters; ++w) last[page][w] = callSlot(page, 1 + w);
  while (!__atomic_load_n(&gFreeDone, __ATOMIC_ACQUIRE))
    for (int page = 0; page < kPages; ++page)
      for (int w = 0; w < kWriters; ++w) {
        const int got = callSlot(page, 1 + w);
        if (((got % kPages) + kPages) % kPages != page || got > kVersions) ++gWild;
        else if (got < last[page][w]) ++gBack;
        last[page][w] = got;
      }
  for (int page = 0; page < kPages; ++page)
    for (int w = 0; w < kWriters; ++w) {
      long calls = 0;
      while (callSlot(page, 1 + w) != lastFree(page) && ++calls < kBound) {
      }
      gFreeMissed += calls == kBound;
    }
}

static void* runner(void* arg) {
  (void)arg;
  for (int want = 1; want <= kVersions; ++want) {
    while (__atomic_load_n(&gPublished, __ATOMIC_ACQUIRE) < want) sched_yield();
    const int page = want % kPages;
    long calls = 0;
    int got;
    while ((got = call(page)) != want && ++calls < kBound) {
      if (got > want || ((got % kPages) + kPages) % kPages != page) ++gWild;
      else ++gStale;
    }
    if (got != want) ++gMissed;
    __atomic_store_n(&gSeen, want, __ATOMIC_RELEASE);
  }
  runFree();
  return NULL;
}

static void* writer(void* arg) {
  const int w = (int)(intptr_t)arg;
  for (int v = w + 1; v <= kVersions; v += kWriters) {
    while (__atomic_load_n(&gSeen, __ATOMIC_ACQUIRE) < v - 1) sched_yield();
    __atomic_store_n((int*)(function(v % kPages) + 1), v, __ATOMIC_RELAXED);
    __atomic_store_n(&gPublished, v, __ATOMIC_RELEASE);
  }
  while (__atomic_load_n(&gSeen, __ATOMIC_ACQUIRE) < kVersions) sched_yield();
  for (int v = 1; v <= kVersions; ++v) __atomic_store_n((int*)(slot(v % kPages, 1 + w) + 1), v, __ATOMIC_RELAXED);
  return NULL;
}

int main(void) {
  gCode = mmap(NULL, kPages * kPage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gCode == MAP_FAILED) return 1;
  for (int page = 0; page < kPages; ++page)
    for (int s = 0; s <= kWriters; ++s) {
      const int old = page - kPages;  // a version of the page's before the first
      unsigned char insn[] = {0xb8, 0, 0, 0, 0, 0xc3};
      memcpy(insn + 1, &old, 4);
      memcpy(slot(page, s), insn, sizeof insn);
    }
  pthread_t run, writers[kWriters];
  pthread_create(&run, NULL, runner, NULL);
  for (int w = 0; w < kWriters; ++w) pthread_create(&writers[w], NULL, writer, (void*)(intptr_t)w);
  for (int w = 0; w < kWriters; ++w) pthread_join(writers[w], NULL);
  __atomic_store_n(&gFreeDone, 1, __ATOMIC_RELEASE);
  pthread_join(run, NULL);
  long lastWrong = 0;
  for (int v = kVersions - kPages + 1; v <= kVersions; ++v) lastWrong += call(v % kPages) != v;
  printf("%d writers, one runner, %d page(s), %d versions: %ld not seen within %ld calls, %ld stale calls, "
         "%ld outside the versions, %ld last versions wrong\n",
         kWriters, kPages, kVersions, gMissed, kBound, gStale, gWild, lastWrong);
  printf("running free: %ld calls of an older version than the call before, %ld last versions not seen within %ld calls\n",
         gBack, gFreeMissed, kBound);
  return 0;
}
