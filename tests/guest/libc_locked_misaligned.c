// Locked instructions on operands that straddle a 64-byte cache line (and so a 16-byte
// boundary) or a page, run over and over: lock add, lock xadd, xchg and lock bts/btr as
// spin locks, and a lock cmpxchg loop; the totals print. Then cmpxchg16b on a misaligned
// operand (#GP: SIGSEGV) and a locked add straddling into an inaccessible page (SIGSEGV),
// each reported with the signal, its code and whether RIP was at the instruction.
// One process only: the runtime serialises misaligned locked instructions with a lock of
// its process, so forked processes sharing memory would not exclude one another.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

enum { kWorkers = 8, kRounds = 200, kPage = 4096 };  // workers run one after the other

// Where the operands lie in the area: the line-straddling ones in page 0, the
// page-straddling ones across the ends of pages 0 and 1.
struct Slots {
  uint8_t* base;
  uint64_t* addLine;   // +62: bytes 62..69
  uint64_t* addPage;   // page end - 3
  uint32_t* xaddLine;  // +126
  uint16_t* xaddPage;  // end of page 1 - 1: a 16-bit operand across the page
  uint32_t* xchgLock;  // +190, the lock word
  uint64_t* xchgCount;
  uint64_t* casLine;   // +254
  uint64_t* btsLock;   // +318, bit 0 the lock
  uint64_t* btsCount;
};

static struct Slots Place(uint8_t* b) {
  struct Slots s;
  s.base = b;
  s.addLine = (uint64_t*)(b + 62);
  s.addPage = (uint64_t*)(b + kPage - 3);
  s.xaddLine = (uint32_t*)(b + 126);
  s.xaddPage = (uint16_t*)(b + 2 * kPage - 1);
  s.xchgLock = (uint32_t*)(b + 190);
  s.xchgCount = (uint64_t*)(b + 1024);
  s.casLine = (uint64_t*)(b + 254);
  s.btsLock = (uint64_t*)(b + 318);
  s.btsCount = (uint64_t*)(b + 1032);
  return s;
}

static void Work(struct Slots s, int who) {
  for (int i = 0; i < kRounds; ++i) {
    __asm__ volatile("lock addq $1, %0" : "+m"(*s.addLine));
    __asm__ volatile("lock addq %1, %0" : "+m"(*s.addPage) : "r"((uint64_t)who + 1));
    uint32_t one = 1;
    __asm__ volatile("lock xaddl %1, %0" : "+m"(*s.xaddLine), "+r"(one));
    uint16_t two = 2;
    __asm__ volatile("lock xaddw %1, %0" : "+m"(*s.xaddPage), "+r"(two));

    // xchg with memory is locked without a prefix.
    uint32_t taken;
    do {
      taken = 1;
      __asm__ volatile("xchgl %1, %0" : "+m"(*s.xchgLock), "+r"(taken));
    } while (taken != 0);
    ++*(volatile uint64_t*)s.xchgCount;
    taken = 0;
    __asm__ volatile("xchgl %1, %0" : "+m"(*s.xchgLock), "+r"(taken));

    uint64_t seen = *(volatile uint64_t*)s.casLine, want;
    do {
      want = seen + 3;
    } while (!({
      uint8_t ok;
      __asm__ volatile("lock cmpxchgq %3, %1\n setz %2"
                       : "+a"(seen), "+m"(*s.casLine), "=q"(ok) : "r"(want));
      ok;
    }));

    uint8_t busy;
    do {
      __asm__ volatile("lock btsq $0, %0\n setc %1" : "+m"(*s.btsLock), "=q"(busy));
    } while (busy);
    ++*(volatile uint64_t*)s.btsCount;
    __asm__ volatile("lock btrq $0, %0" : "+m"(*s.btsLock));
  }
}

static volatile uint64_t gExpectRip, gResumeRip;

static void OnSegv(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* g = uc->uc_mcontext.gregs;
  printf("  signal %d code %d, rip %s\n", sig, info->si_code,
         (uint64_t)g[REG_RIP] == gExpectRip ? "at the instruction" : "elsewhere");
  g[REG_RIP] = (greg_t)gResumeRip;
}

extern const char cx16Insn[], cx16After[], unmappedInsn[], unmappedAfter[];

static void Faults(uint8_t* area) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = OnSegv;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, NULL);

  // cmpxchg16b wants a 16-byte aligned operand; 8 bytes off it raises #GP.
  printf("cmpxchg16b on a misaligned operand\n");
  gExpectRip = (uint64_t)cx16Insn;
  gResumeRip = (uint64_t)cx16After;
  uint64_t lo = 0, hi = 0;
  __asm__ volatile(".globl cx16Insn\ncx16Insn: lock cmpxchg16b (%2)\n.globl cx16After\ncx16After:"
                   : "+a"(lo), "+d"(hi) : "r"(area + 2 * kPage + 8), "b"(1), "c"(2) : "memory", "cc");

  // A locked add whose last bytes lie on an inaccessible page: nothing is written.
  printf("locked add straddling into an inaccessible page\n");
  uint8_t* edge = area + 3 * kPage - 3;
  memset(edge, 0x11, 3);
  mprotect(area + 3 * kPage, kPage, PROT_NONE);
  gExpectRip = (uint64_t)unmappedInsn;
  gResumeRip = (uint64_t)unmappedAfter;
  __asm__ volatile(".globl unmappedInsn\nunmappedInsn: lock addq $1, (%0)\n.globl unmappedAfter\nunmappedAfter:"
                   :: "r"(edge) : "memory", "cc");
  printf("  bytes before the page: %02x %02x %02x\n", edge[0], edge[1], edge[2]);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  uint8_t* area = mmap(NULL, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return 1;
  memset(area, 0, 4 * kPage);
  struct Slots s = Place(area);
  for (int w = 0; w < kWorkers; ++w) Work(s, w);
  printf("lock add, line: %llu\n", (unsigned long long)*s.addLine);
  printf("lock add, page: %llu\n", (unsigned long long)*s.addPage);
  printf("lock xadd, line: %u\n", *s.xaddLine);
  printf("lock xadd, page: %u\n", *s.xaddPage);
  printf("xchg lock: count %llu, lock %u\n", (unsigned long long)*s.xchgCount, *s.xchgLock);
  printf("lock cmpxchg, line: %llu\n", (unsigned long long)*s.casLine);
  printf("lock bts/btr: count %llu, lock %llu\n", (unsigned long long)*s.btsCount,
         (unsigned long long)*s.btsLock);
  Faults(area);
  return 0;
}
