// rep movs and rep stos that reach a page the program cannot touch, at several sites: the
// SIGSEGV handler records the registers of its frame, makes the page readable and writable
// and returns, and the instruction goes on with the count left. At each fault the frame
// must show the instruction's registers as they are at the faulting element (RCX counted
// down, RDI and RSI stepped past the elements done, RAX, RDX and R9 as the code set them
// just before), RIP at the rep itself and si_addr the first byte it could not reach; after
// the resume the copy or fill is whole. Each site runs first without the page taken away,
// often enough to be translated, then with it. The cases are laid so that every element
// before the boundary is done on any x86-64: the boundary lies 32-byte aligned in front of
// the destination and the source alike.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

enum { kPage = 4096, kPages = 24 };

// The registers a site starts with, and ends or faults with.
struct Regs {
  uint64_t rcx, rdi, rsi, rax, rdx, r9, rip;
};

// One site per form: RCX, RDI, RSI, RAX, RDX and R9 from the record, DF from `down`, RIP of
// the rep kept in the record; the registers go back to the record after it.
#define REP_SITE(name, insn)                                                                \
  static __attribute__((noinline)) void name(struct Regs* r, long down) {                   \
    __asm__ volatile("mov 0(%[r]), %%rcx\n\t"                                              \
                     "mov 8(%[r]), %%rdi\n\t"                                              \
                     "mov 16(%[r]), %%rsi\n\t"                                             \
                     "mov 24(%[r]), %%rax\n\t"                                             \
                     "mov 32(%[r]), %%rdx\n\t"                                             \
                     "mov 40(%[r]), %%r9\n\t"                                              \
                     "lea 1f(%%rip), %%r8\n\t"                                             \
                     "mov %%r8, 48(%[r])\n\t"                                              \
                     "test %[down], %[down]\n\t"                                           \
                     "jz 1f\n\t"                                                           \
                     "std\n"                                                               \
                     "1: " insn "\n\t"                                                     \
                     "cld\n\t"                                                             \
                     "mov %%rcx, 0(%[r])\n\t"                                              \
                     "mov %%rdi, 8(%[r])\n\t"                                              \
                     "mov %%rsi, 16(%[r])\n\t"                                             \
                     "mov %%rax, 24(%[r])\n\t"                                             \
                     "mov %%rdx, 32(%[r])\n\t"                                             \
                     "mov %%r9, 40(%[r])\n\t"                                              \
                     :                                                                     \
                     : [r] "b"(r), [down] "r"(down)                                        \
                     : "rcx", "rdi", "rsi", "rax", "rdx", "r8", "r9", "memory", "cc");     \
  }
REP_SITE(MovsB, "rep movsb")
REP_SITE(MovsQ, "rep movsq")
REP_SITE(StosQ, "rep stosq")
REP_SITE(StosL, "rep stosl")
REP_SITE(MovsW, "rep movsw")

static unsigned char* gBase;
static volatile int gFaults;
static struct Regs gSeen;
static uint64_t gSeenAddr;

static uint64_t Off(uint64_t a) { return a - (uint64_t)gBase; }

static void OnSegv(int sig, siginfo_t* si, void* p) {
  (void)sig;
  const ucontext_t* uc = p;
  const greg_t* g = uc->uc_mcontext.gregs;
  gSeen = (struct Regs){(uint64_t)g[REG_RCX], (uint64_t)g[REG_RDI], (uint64_t)g[REG_RSI], (uint64_t)g[REG_RAX],
                        (uint64_t)g[REG_RDX], (uint64_t)g[REG_R9],  (uint64_t)g[REG_RIP]};
  gSeenAddr = (uint64_t)si->si_addr;
  ++gFaults;
  mprotect((void*)(gSeenAddr & ~(uint64_t)(kPage - 1)), kPage, PROT_READ | PROT_WRITE);
}

struct Case {
  const char* name;
  void (*site)(struct Regs*, long);
  int movs, size, down;
  uint64_t count;
  int dst, src;  // byte offsets from the base
  int guard;     // page taken away
  uint64_t rax;
};

// The pages taken away: 3, 7, 10, 12 and 16; every other page stays readable and writable.
static const struct Case kCases[] = {
    {"rep movsb, destination", MovsB, 1, 1, 0, 1000, 3 * kPage - 384, 1 * kPage + 32, 3, 0x1111},
    {"rep movsq, source", MovsQ, 1, 8, 0, 100, 5 * kPage + 64, 7 * kPage - 256, 7, 0x2222},
    {"rep stosq, destination", StosQ, 0, 8, 0, 64, 10 * kPage - 160, 0, 10, 0x0123456789abcdefull},
    {"rep stosl down, destination", StosL, 0, 4, 1, 50, 13 * kPage + 40, 0, 12, 0xfeedf00d5a5a5a5aull},
    {"rep movsw down, destination", MovsW, 1, 2, 1, 300, 17 * kPage + 190, 20 * kPage + 190, 16, 0x3333},
};

static void Fill(void) {
  for (int i = 0; i < kPages * kPage; ++i) gBase[i] = (unsigned char)(i * 7 + 3);
}

// Whether the bytes the case writes hold what it copies or stores.
static int Whole(const struct Case* c) {
  for (uint64_t i = 0; i < c->count; ++i) {
    const int64_t step = c->down ? -(int64_t)(i * c->size) : (int64_t)(i * c->size);
    const unsigned char* d = gBase + c->dst + step;
    for (int b = 0; b < c->size; ++b) {
      const unsigned char want = c->movs ? (unsigned char)((c->src + step + b) * 7 + 3)
                                         : (unsigned char)(c->rax >> (8 * b));
      if (d[b] != want) return 0;
    }
  }
  return 1;
}

static struct Regs Start(const struct Case* c, int k) {
  return (struct Regs){c->count, (uint64_t)(gBase + c->dst), (uint64_t)(gBase + c->src), c->rax,
                       0x4d000000u + (uint64_t)k, 0x9900000000ull + (uint64_t)k, 0};
}

static void Show(const char* what, const struct Regs* r, const struct Regs* start) {
  printf("  %s: rcx %llu, rdi +%llu, rsi +%llu, rax %#llx, rdx %#llx, r9 %#llx\n", what,
         (unsigned long long)r->rcx, (unsigned long long)Off(r->rdi), (unsigned long long)Off(r->rsi),
         (unsigned long long)r->rax, (unsigned long long)r->rdx, (unsigned long long)r->r9);
  (void)start;
}

int main(void) {
  gBase = mmap(NULL, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gBase == MAP_FAILED) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
  for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    const struct Case* c = &kCases[k];
    // Often enough to be translated, with every page there.
    for (int round = 0; round < 40; ++round) {
      Fill();
      struct Regs r = Start(c, k);
      c->site(&r, c->down);
      if (r.rcx != 0 || !Whole(c)) printf("%s: round %d wrong\n", c->name, round);
    }
    Fill();
    mprotect(gBase + c->guard * kPage, kPage, PROT_NONE);
    const int before = gFaults;
    struct Regs r = Start(c, k);
    const struct Regs start = r;
    c->site(&r, c->down);
    printf("%s: %d fault(s)\n", c->name, gFaults - before);
    if (gFaults != before) {
      Show("at the fault", &gSeen, &start);
      printf("  si_addr +%llu, rip %s\n", (unsigned long long)Off(gSeenAddr),
             gSeen.rip == r.rip ? "at the rep" : "elsewhere");
    }
    Show("after", &r, &start);
    printf("  %s\n", Whole(c) ? "whole" : "not whole");
  }
  return 0;
}
