// A writer thread cycles a B at the start of an executable page through three targets
// (target k returns k + 1), with the architecture's maintenance after each store (DC CVAU,
// DSB ISH, IC IVAU, DSB ISH, ISB) and then publishes the flip's number with a release store;
// three threads call the B, each with an ISB between reading the number and the call. A
// call whose number was the same before and after it must reach the target of that number
// or of the next (stored before its number is), never the one before.
//
// A check of the test VM itself, not of the runtime, which patches its exits the same way:
//   aarch64-linux-gnu-gcc -O2 -static -pthread -o DIR/cmodx tools/vm/cmodx.c
//   printf '/results/cmodx\n' >DIR/run.sh
//   ZOR_VM_SMP=4 tools/vm/run-batch --results DIR DIR/run.sh
// qemu-aarch64 (user mode) runs it without a stale call; the VM's four virtual CPUs gave
// from half to five sixths of the judged calls stale, so that a thread there may run a
// patched branch's old target long after the patch and its maintenance.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

enum { kFlips = 200000, kReaders = 3 };
static uint32_t* gPage;
static long gSeq;
static int gDone;
static long gCalls;

static uint32_t BranchTo(int from, int to) { return 0x14000000u | ((uint32_t)(to - from) & 0x3ffffffu); }

static void Sync(void* p) {
  asm volatile("dc cvau, %0\n\tdsb ish\n\tic ivau, %0\n\tdsb ish\n\tisb" ::"r"(p) : "memory");
}

struct Reader { pthread_t t; long judged, stale; };

static void* Read(void* arg) {
  struct Reader* r = arg;
  int (*site)(void) = (int (*)(void))(void*)gPage;
  while (!__atomic_load_n(&gDone, __ATOMIC_ACQUIRE)) {
    const long before = __atomic_load_n(&gSeq, __ATOMIC_ACQUIRE);
    asm volatile("isb" ::: "memory");
    const int got = site();
    __atomic_add_fetch(&gCalls, 1, __ATOMIC_RELAXED);
    const long after = __atomic_load_n(&gSeq, __ATOMIC_ACQUIRE);
    if (before != after) continue;
    ++r->judged;
    if (got == (int)((before + 2) % 3) + 1) ++r->stale;
  }
  return NULL;
}

int main(void) {
  gPage = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gPage == MAP_FAILED) return 1;
  // Word 16 * (k + 1): mov w0, #k + 1; ret.
  for (int k = 0; k < 3; ++k) { gPage[16 * (k + 1)] = 0x52800000u | (uint32_t)(k + 1) << 5; gPage[16 * (k + 1) + 1] = 0xd65f03c0u; }
  gPage[0] = BranchTo(0, 16);
  __builtin___clear_cache((char*)gPage, (char*)gPage + 4096);
  struct Reader r[kReaders];
  memset(r, 0, sizeof r);
  for (int i = 0; i < kReaders; ++i) pthread_create(&r[i].t, NULL, Read, &r[i]);
  for (long seq = 1; seq <= kFlips; ++seq) {
    const long calls = __atomic_load_n(&gCalls, __ATOMIC_RELAXED);
    __atomic_store_n(&gPage[0], BranchTo(0, 16 * (int)(seq % 3 + 1)), __ATOMIC_RELAXED);
    Sync(gPage);
    __atomic_store_n(&gSeq, seq, __ATOMIC_RELEASE);
    while (__atomic_load_n(&gCalls, __ATOMIC_RELAXED) < calls + 2) sched_yield();
  }
  __atomic_store_n(&gDone, 1, __ATOMIC_RELEASE);
  long judged = 0, stale = 0;
  for (int i = 0; i < kReaders; ++i) { pthread_join(r[i].t, NULL); judged += r[i].judged; stale += r[i].stale; }
  printf("%ld judged calls, %ld stale\n", judged, stale);
  return 0;
}
