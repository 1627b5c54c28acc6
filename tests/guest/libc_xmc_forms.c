// Cross-modifying code that cycles through three forms of a function, each a whole eight-byte
// word stored at once: a writer thread stores the next form and then publishes its number with
// a release store, while three threads call the function; it waits for two calls of any of
// them after each form and nothing more. A caller that
// reads the same number before and after its call has run the form it saw or the next one
// (which may be in memory before its number is), never the one before it, and every call
// answers one of the forms. Each form is one seven-byte instruction and a return, so that a
// fetch that meets the next form between two instructions still runs whole ones; two differ
// in the immediate only, the third has another opcode. The writer ends on the first form:
// every caller's last call, after it stopped, answers that one.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { kForms = 3, kFlips = 900, kCallers = 3 };
_Static_assert(kFlips % kForms == 0, "the writer ends on form 0");

// Each answers its index plus one.
static const unsigned char kFormBytes[kForms][8] = {
    {0x8d, 0x04, 0x25, 0x01, 0x00, 0x00, 0x00, 0xc3},  // lea eax, [1]; ret
    {0x48, 0xc7, 0xc0, 0x02, 0x00, 0x00, 0x00, 0xc3},  // mov rax, 2; ret
    {0x8d, 0x04, 0x25, 0x03, 0x00, 0x00, 0x00, 0xc3},  // lea eax, [3]; ret
};

static uint64_t* gCode;
static long gSeq;  // the number of the form in place; form gSeq % kForms
static int gDone;
static int gStarted;
static long gCalls;  // calls made by all callers

struct Caller {
  pthread_t thread;
  long judged, stale, wild;
  int last;
};

static int call(void) { return ((int (*)(void))(void*)gCode)(); }

static void* caller(void* arg) {
  struct Caller* c = arg;
  __atomic_add_fetch(&gStarted, 1, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&gDone, __ATOMIC_ACQUIRE)) {
    const long before = __atomic_load_n(&gSeq, __ATOMIC_ACQUIRE);
    const int got = call();
    __atomic_add_fetch(&gCalls, 1, __ATOMIC_RELAXED);
    const long after = __atomic_load_n(&gSeq, __ATOMIC_ACQUIRE);
    if (got < 1 || got > kForms) {
      ++c->wild;
    } else if (before == after) {
      ++c->judged;
      // The form before the one seen: two ahead in the cycle.
      if (got == (int)((before + 2) % kForms) + 1) ++c->stale;
    }
  }
  c->last = call();
  return NULL;
}

static void put(long seq) {
  uint64_t word;
  memcpy(&word, kFormBytes[seq % kForms], 8);
  __atomic_store_n(gCode, word, __ATOMIC_RELAXED);
  __atomic_store_n(&gSeq, seq, __ATOMIC_RELEASE);
}

int main(void) {
  gCode = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gCode == MAP_FAILED) return 1;
  put(0);
  struct Caller callers[kCallers];
  memset(callers, 0, sizeof callers);
  for (int i = 0; i < kCallers; ++i) pthread_create(&callers[i].thread, NULL, caller, &callers[i]);
  while (__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE) < kCallers) sched_yield();
  // The last one put is form 0 again: kFlips is a multiple of kForms.
  for (long seq = 1; seq <= kFlips; ++seq) {
    const long calls = __atomic_load_n(&gCalls, __ATOMIC_RELAXED);
    put(seq);
    // Yielding, so that on one CPU the callers get to run between two flips.
    while (__atomic_load_n(&gCalls, __ATOMIC_RELAXED) < calls + 2) sched_yield();
  }
  __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
  long stale = 0, wild = 0;
  int last = 0;
  for (int i = 0; i < kCallers; ++i) {
    pthread_join(callers[i].thread, NULL);
    stale += callers[i].stale;
    wild += callers[i].wild;
    last += callers[i].last == 1;
  }
  printf("%d callers: %ld stale calls, %ld outside the forms, %d last calls of form 1\n", kCallers, stale,
         wild, last);
  return 0;
}
