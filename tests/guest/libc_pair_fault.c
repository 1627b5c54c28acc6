// Two adjacent accesses, which the translators may make as one paired host access, where the
// second one crosses into a page the program cannot access: the CPU has done the first
// (stored its bytes, loaded its register, moved rsp) and reports the second. Each row runs
// its pair often enough to be translated and compiled first, then at the boundary; the
// SIGSEGV handler notes which instruction faulted, si_addr against the page boundary, the
// first access's effect and rsp, opens the page and returns, so that the pair runs on from
// the reported state. The program prints that and the memory and registers at the end.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

// Each routine: rdi the address, rsi and rdx the values; the loads return rax + rcx.
uint64_t Store8(uint64_t* p, uint64_t a, uint64_t b);
uint64_t Store4(uint32_t* p, uint64_t a, uint64_t b);
uint64_t Load8(const uint64_t* p);
uint64_t Load4(const uint32_t* p);
// Pushes rsi and rdx on a stack whose top is rdi, then takes rsp back.
uint64_t Push2(uint64_t* top, uint64_t a, uint64_t b);
extern char Store8A[], Store8B[], Store4A[], Store4B[], Load8A[], Load8B[], Load4A[], Load4B[], Push2A[], Push2B[];
__asm__(
    ".text\n"
    ".globl Store8\nStore8:\n.globl Store8A\nStore8A: mov %rsi, (%rdi)\n.globl Store8B\nStore8B: mov %rdx, 8(%rdi)\n"
    "  xor %eax, %eax\n  ret\n"
    ".globl Store4\nStore4:\n.globl Store4A\nStore4A: mov %esi, (%rdi)\n.globl Store4B\nStore4B: mov %edx, 4(%rdi)\n"
    "  xor %eax, %eax\n  ret\n"
    ".globl Load8\nLoad8:\n  xor %eax, %eax\n  xor %ecx, %ecx\n"
    ".globl Load8A\nLoad8A: mov (%rdi), %rax\n.globl Load8B\nLoad8B: mov 8(%rdi), %rcx\n  add %rcx, %rax\n  ret\n"
    ".globl Load4\nLoad4:\n  xor %eax, %eax\n  xor %ecx, %ecx\n"
    ".globl Load4A\nLoad4A: mov (%rdi), %eax\n.globl Load4B\nLoad4B: mov 4(%rdi), %ecx\n  add %rcx, %rax\n  ret\n"
    ".globl Push2\nPush2:\n  mov %rsp, %r8\n  mov %rdi, %rsp\n"
    ".globl Push2A\nPush2A: push %rsi\n.globl Push2B\nPush2B: push %rdx\n  mov %rsp, %rax\n  mov %r8, %rsp\n  ret\n");

static char* gArea;  // three pages: the middle one is the one the rows cross into
static volatile uintptr_t gRip, gAddr, gRsp;
static volatile uint64_t gFirst, gRax;
static const void* gFirstAt;
static int gFirstSize;

static void OnSegv(int sig, siginfo_t* info, void* ctx) {
  (void)sig;
  ucontext_t* uc = ctx;
  gRip = uc->uc_mcontext.gregs[REG_RIP];
  gRsp = uc->uc_mcontext.gregs[REG_RSP];
  gRax = uc->uc_mcontext.gregs[REG_RAX];
  gAddr = (uintptr_t)info->si_addr;
  gFirst = 0;
  memcpy((void*)&gFirst, gFirstAt, gFirstSize);
  mprotect(gArea + 4096, 4096, PROT_READ | PROT_WRITE);
}

struct Row {
  const char* name;
  const char *first, *second;
  int size;
  enum { kStore, kLoad, kPush } kind;  // a push pair lies above the closed page, the others below
};

static const char* Which(uintptr_t rip, const struct Row* r) {
  return rip == (uintptr_t)r->first ? "the first" : rip == (uintptr_t)r->second ? "the second" : "another";
}

static uint64_t RunRow(int k, char* at) {
  switch (k) {
    case 0: return Store8((uint64_t*)at, 0x1111111111111111ull, 0x2222222222222222ull);
    case 1: return Store4((uint32_t*)at, 0x33333333, 0x44444444);
    case 2: return Load8((const uint64_t*)at);
    case 3: return Load4((const uint32_t*)at);
    default: return Push2((uint64_t*)at, 0x5555555555555555ull, 0x6666666666666666ull);
  }
}

int main(void) {
  gArea = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  static char altStack[65536];
  stack_t ss = {.ss_sp = altStack, .ss_size = sizeof altStack};
  sigaltstack(&ss, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, 0);
  const struct Row rows[] = {
      {"two 8-byte stores", Store8A, Store8B, 8, kStore}, {"two 4-byte stores", Store4A, Store4B, 4, kStore},
      {"two 8-byte loads", Load8A, Load8B, 8, kLoad},    {"two 4-byte loads", Load4A, Load4B, 4, kLoad},
      {"two pushes", Push2A, Push2B, 8, kPush},
  };
  char* const boundary = gArea + 4096;  // the closed page's first byte
  char* const top = gArea + 8192;       // its end
  for (int k = 0; k < 5; ++k) {
    const struct Row* r = &rows[k];
    memset(gArea, 0xAA, 3 * 4096);
    // Away from the boundary, until the translators have made the pair their own way.
    for (int i = 0; i < 100000; ++i) RunRow(k, (r->kind != kPush) ? gArea + (i & 63) * 16 : top + 4096 - (i & 63) * 16);
    memset(gArea, 0xAA, 3 * 4096);
    mprotect(boundary, 4096, PROT_NONE);
    // The first access lies just outside the closed page, the second inside it.
    char* at = (r->kind != kPush) ? boundary - r->size : top + 8;
    gFirstAt = (r->kind != kPush) ? (const void*)at : (const void*)(top);
    gFirstSize = r->size;
    gRip = 0;
    const uint64_t result = RunRow(k, at);
    const long addr = (long)(gAddr - (uintptr_t)((r->kind != kPush) ? boundary : top));
    printf("%s: faults at %s access, si_addr %+ld from the boundary", r->name, Which(gRip, r), addr);
    if (r->kind == kPush) printf(", rsp %+ld from it", (long)(gRsp - (uintptr_t)top));
    if (r->kind == kLoad)
      printf(", rax %s", gRax == 0 ? "not loaded" : "loaded");
    else
      printf(", first access's bytes %s", gFirst == 0xAAAAAAAAAAAAAAAAull >> (64 - 8 * r->size) ? "untouched" : "written");
    uint64_t lo = 0, hi = 0;
    memcpy(&lo, (r->kind != kPush) ? at : top, r->size);
    memcpy(&hi, (r->kind != kPush) ? at + r->size : top - 8, r->size);
    // A push pair's routine returns rsp behind the pushes: as an offset from the boundary.
    const uint64_t then = r->kind == kPush ? result - (uintptr_t)top : result;
    printf("; then %llx, memory %llx %llx\n", (unsigned long long)then, (unsigned long long)lo, (unsigned long long)hi);
  }
  return 0;
}
