// Cross-modifying code, a JIT's pattern: a writer thread rewrites a function 10,000 times
// (mov eax, n; ret with n the round) and after each rewrite publishes n in a flag with a
// release store; three threads keep calling the function. Every call returns some round's
// value, never one older than the flag the caller saw before calling, and never stops the
// process. The last rewrite is followed by a final call of every thread. Then the writer
// appends a new function for each of 4,000 rounds after the ones before it (code that
// shares its pages with code the callers run) and publishes its address; the callers call
// the newest address they see, which must answer with its own round.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { kRounds = 10000, kCallers = 3 };

static unsigned char* gCode;
static volatile int gFlag;  // the round whose code is in place
static volatile int gDone;
static int gStarted;  // callers that have made their first call

struct Caller {
  pthread_t thread;
  long calls, stale, wild, final_value;
};

static int call(void) { return ((int (*)(void))gCode)(); }

enum { kAppended = 4000, kSlot = 16 };
static unsigned char* gArea;           // kAppended slots of kSlot bytes
static unsigned char* volatile gNewest;  // the last function appended

struct Appender {
  pthread_t thread;
  long wrong;
};

static void* call_newest(void* arg) {
  struct Appender* a = arg;
  for (;;) {
    unsigned char* f = __atomic_load_n(&gNewest, __ATOMIC_ACQUIRE);
    const int round = (int)((f - gArea) / kSlot);
    if (((int (*)(void))f)() != round) ++a->wrong;
    if (round == kAppended - 1) break;
  }
  return NULL;
}

static void append(int round) {
  unsigned char* f = gArea + kSlot * round;
  const unsigned char insn[6] = {0xb8, (unsigned char)round, (unsigned char)(round >> 8), 0, 0, 0xc3};
  memcpy(f, insn, sizeof insn);
  __atomic_store_n(&gNewest, f, __ATOMIC_RELEASE);
}

static void* caller(void* arg) {
  struct Caller* c = arg;
  for (;;) {
    const int done = __atomic_load_n(&gDone, __ATOMIC_ACQUIRE);
    const int seen = __atomic_load_n(&gFlag, __ATOMIC_ACQUIRE);
    const int got = call();
    ++c->calls;
    if (got < 0 || got > kRounds) ++c->wild;
    else if (got < seen) ++c->stale;
    if (c->calls == 1) __atomic_add_fetch(&gStarted, 1, __ATOMIC_RELEASE);
    if (done) break;
  }
  c->final_value = call();
  return NULL;
}

static void emit(int round) {
  // mov eax, imm32 at offset 3 so that the immediate is aligned: nop; nop; nop; B8 imm; C3.
  unsigned char insn[9] = {0x90, 0x90, 0x90, 0xb8, 0, 0, 0, 0, 0xc3};
  memcpy(insn + 4, &round, 4);
  if (round == 0) {
    memcpy(gCode, insn, sizeof insn);
  } else {
    __atomic_store_n((int*)(gCode + 4), round, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&gFlag, round, __ATOMIC_RELEASE);
}

int main(void) {
  gCode = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gCode == MAP_FAILED) return 1;
  emit(0);
  struct Caller callers[kCallers];
  memset(callers, 0, sizeof callers);
  for (int i = 0; i < kCallers; ++i) pthread_create(&callers[i].thread, NULL, caller, &callers[i]);
  while (__atomic_load_n(&gStarted, __ATOMIC_ACQUIRE) < kCallers) sched_yield();
  for (int round = 1; round <= kRounds; ++round) {
    emit(round);
    if (round % 1000 == 0) {
      // the writer runs the new code itself too
      if (call() != round) printf("writer: stale code after round %d\n", round);
    }
  }
  __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
  long stale = 0, wild = 0;
  int finals = 0;
  for (int i = 0; i < kCallers; ++i) {
    pthread_join(callers[i].thread, NULL);
    stale += callers[i].stale;
    wild += callers[i].wild;
    finals += callers[i].final_value == kRounds;
  }
  printf("%d callers: %ld stale calls, %ld outside the rounds, %d final calls of the last round\n",
         kCallers, stale, wild, finals);

  gArea = mmap(NULL, kAppended * kSlot, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gArea == MAP_FAILED) return 1;
  append(0);
  struct Appender appenders[kCallers];
  memset(appenders, 0, sizeof appenders);
  for (int i = 0; i < kCallers; ++i) pthread_create(&appenders[i].thread, NULL, call_newest, &appenders[i]);
  for (int round = 1; round < kAppended; ++round) append(round);
  long wrong = 0;
  for (int i = 0; i < kCallers; ++i) {
    pthread_join(appenders[i].thread, NULL);
    wrong += appenders[i].wrong;
  }
  printf("appended %d functions: %ld calls answered for another round\n", kAppended, wrong);
  return 0;
}
