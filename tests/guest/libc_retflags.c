// A fault at a call's return point, in its first instruction, before that code overwrites
// the flags, shows the flags the callee left: the signal frame's RFLAGS is the state the
// faulting instruction saw. The callee compares its two arguments and returns; the caller's
// code after the call loads through a null pointer (the handler steps over the load) and
// then overwrites every flag with an add. Each row runs three times, since code reached
// the first time may run otherwise than code run again. The same return point once more,
// reached by a return that no call pushed (the caller pushes the address and jumps): the
// return misses the return-address stack and comes to code translated from there.
// Then return points that write general registers before the fault, the callee's own
// operand registers among them, and ones that fault behind a load and a store or a push,
// or pop and push behind written registers (a pop into the callee's operand among them),
// or divide by zero or with overflow (the handler of SIGFPE is the same), behind written
// registers and pushes too, or complement memory at a computed address: a table of
// callees, each leaving the flags of another instruction, by a table of such return
// points.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

// callee(a, b): the flags of a - b. caller(a, b, p): calls it through a register, then reads
// *p.
__asm__(".text\n"
        "zt_callee:\n"
        " cmp %esi, %edi\n"
        " ret\n"
        ".globl zt_caller\n"
        "zt_caller:\n"
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " lea zt_callee(%rip), %rax\n"
        " call *%rax\n"  // not inlined: the callee's ret comes back to the return point
        " mov (%rbx), %eax\n"  // 8b 03: two bytes, the handler's step
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_jumper\n"
        "zt_jumper:\n"
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " lea 1f(%rip), %rax\n"
        " push %rax\n"
        " lea zt_callee(%rip), %rax\n"
        " jmp *%rax\n"
        "1:\n"
        " mov (%rbx), %eax\n"
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n");
int zt_caller(int a, int b, int* p);
int zt_jumper(int a, int b, int* p);

// Callees of (a, b): one flag-setting instruction on edi and esi, then ret. Writers of (a,
// b, p, callee): call the callee through rcx, then write registers and fault on *p.
#define ZT_CALLEE(name, body) ".globl " #name "\n" #name ":\n" body "\n ret\n"
__asm__(".text\n"
        ZT_CALLEE(zt_cmp32, " cmp %esi, %edi")
        ZT_CALLEE(zt_add32, " add %esi, %edi")
        ZT_CALLEE(zt_sub64, " sub %rsi, %rdi")
        ZT_CALLEE(zt_and32, " and %esi, %edi")
        ZT_CALLEE(zt_inc32, " cmp %esi, %edi\n inc %edi")
        ZT_CALLEE(zt_neg32, " neg %edi")
        ZT_CALLEE(zt_shl32, " shl $1, %edi")
        ZT_CALLEE(zt_sbb32, " cmp %esi, %edi\n sbb %esi, %edi")
        ZT_CALLEE(zt_cmpmem, " mov %esi, -4(%rsp)\n cmp -4(%rsp), %edi")
        ".globl zt_overwriter\n"
        "zt_overwriter:\n"  // writes the callee's operands, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " mov $0x55, %edi\n"
        " lea -7(%rbx), %rsi\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_accessor\n"
        "zt_accessor:\n"  // loads and stores, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " mov (%rsp), %rdi\n"
        " mov %rdi, -8(%rsp)\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_immstorer\n"
        "zt_immstorer:\n"  // stores immediates (a scratch register each), then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " movl $0x12345, -8(%rsp)\n"
        " movq $-0x6543, -16(%rsp)\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_pusher\n"
        "zt_pusher:\n"  // pushes, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " push %rdi\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " pop %rdi\n"
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_popper\n"
        "zt_popper:\n"  // pops a register (not an operand), then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " push %rbx\n"
        " call *%rcx\n"
        " pop %rdx\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_writepusher\n"
        "zt_writepusher:\n"  // writes a register, pushes and pops behind it, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " push %rbx\n"
        " call *%rcx\n"
        " mov $3, %edx\n"
        " push %rdx\n"
        " pop %rax\n"
        " pop %rdx\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_operandpopper\n"
        "zt_operandpopper:\n"  // pops into the callee's operand register, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " push %rbx\n"
        " call *%rcx\n"
        " pop %rdi\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_operandpusher\n"
        "zt_operandpusher:\n"  // writes the callee's operands, pushes behind them, then faults
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " mov %rbx, %rdi\n"
        " mov $0x66, %esi\n"
        " push %rdi\n"
        " mov (%rbx), %eax\n"  // 8b 03
        " pop %rdi\n"
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_writedivider\n"
        "zt_writedivider:\n"  // writes the callee's operand, then divides by p (0)
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " mov $0x77, %edi\n"
        " div %ebx\n"  // f7 f3
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_pushdivider\n"
        "zt_pushdivider:\n"  // pushes, then divides by p (0)
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " push %rsi\n"
        " div %ebx\n"  // f7 f3
        " pop %rsi\n"
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_overflower\n"
        "zt_overflower:\n"  // divides the most negative value by -1: #DE
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " mov $0x80000000, %eax\n"
        " mov $-1, %edx\n"
        " call *%rcx\n"
        " idiv %edx\n"  // f7 fa
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_writeoverflower\n"
        "zt_writeoverflower:\n"  // writes the dividend's high half, then divides it by itself: #DE
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " mov $1, %edx\n"
        " div %edx\n"  // f7 f2
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_rmwer\n"
        "zt_rmwer:\n"  // complements memory at a computed address (3p + 4), faulting
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " notl 4(%rbx,%rbx,2)\n"  // f7 54 5b 04
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n"
        ".globl zt_divider\n"
        "zt_divider:\n"  // divides by p (0): #DE
        " push %rbx\n"
        " mov %rdx, %rbx\n"
        " call *%rcx\n"
        " div %ebx\n"  // f7 f3
        " add $1, %eax\n"
        " pop %rbx\n"
        " ret\n");
int zt_overwriter(int a, int b, int* p, void (*callee)(void));
int zt_accessor(int a, int b, int* p, void (*callee)(void));
int zt_pusher(int a, int b, int* p, void (*callee)(void));
int zt_immstorer(int a, int b, int* p, void (*callee)(void));
int zt_divider(int a, int b, int* p, void (*callee)(void));
int zt_popper(int a, int b, int* p, void (*callee)(void));
int zt_writepusher(int a, int b, int* p, void (*callee)(void));
int zt_operandpopper(int a, int b, int* p, void (*callee)(void));
int zt_operandpusher(int a, int b, int* p, void (*callee)(void));
int zt_writedivider(int a, int b, int* p, void (*callee)(void));
int zt_pushdivider(int a, int b, int* p, void (*callee)(void));
int zt_overflower(int a, int b, int* p, void (*callee)(void));
int zt_writeoverflower(int a, int b, int* p, void (*callee)(void));
int zt_rmwer(int a, int b, int* p, void (*callee)(void));
void zt_cmp32(void), zt_add32(void), zt_sub64(void), zt_and32(void), zt_inc32(void), zt_neg32(void),
    zt_shl32(void), zt_sbb32(void), zt_cmpmem(void);

static volatile uint64_t gFlags;
static volatile int gFaults;
static volatile int gStep = 2;

static void OnSegv(int sig, siginfo_t* si, void* ctx) {
  (void)sig;
  (void)si;
  ucontext_t* uc = ctx;
  gFlags = (uint64_t)uc->uc_mcontext.gregs[REG_EFL];
  uc->uc_mcontext.gregs[REG_RIP] += gStep;
  ++gFaults;
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
  sigaction(SIGFPE, &sa, NULL);
  static const struct {
    int a, b;
  } kRows[] = {{1, 2}, {2, 2}, {3, 1}, {0x7fffffff, -1}, {-2, 0x7fffffff}, {0, 0x10}};
  // CF PF AF ZF SF OF
  const uint64_t kStatus = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x800;
  static const struct {
    const char* name;
    int (*fn)(int, int, int*);
  } kCallers[] = {{"call", zt_caller}, {"pushed return", zt_jumper}};
  for (size_t c = 0; c < sizeof kCallers / sizeof kCallers[0]; ++c)
    for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; ++r)
      for (int run = 0; run < 3; ++run) {
        gFaults = 0;
        gFlags = 0;
        kCallers[c].fn(kRows[r].a, kRows[r].b, NULL);
        printf("%s, %d - %d, run %d: %d fault(s), flags at the fault %#llx\n", kCallers[c].name, kRows[r].a,
               kRows[r].b, run, gFaults, (unsigned long long)(gFlags & kStatus));
      }
  // AF after a logical instruction or a shift is undefined.
  const uint64_t kNoAf = kStatus & ~(uint64_t)0x10;
  static const struct {
    const char* name;
    void (*fn)(void);
    uint64_t mask;
    int scratch;  // the flags come from a value the translation keeps in a scratch register
  } kCallees[] = {{"cmp", zt_cmp32, kStatus}, {"add", zt_add32, kStatus}, {"sub64", zt_sub64, kStatus},
                  {"and", zt_and32, kNoAf},   {"inc", zt_inc32, kStatus}, {"neg", zt_neg32, kStatus},
                  {"shl 1", zt_shl32, kNoAf}, {"sbb", zt_sbb32, kStatus},
                  {"cmp with memory", zt_cmpmem, kStatus, 1}};
  static const struct {
    int a, b;
  } kPairs[] = {{1, 2}, {0x7fffffff, 1}, {-1, -1}, {0x40000000, 0x40000000}};
  // Return points that divide or complement memory at a computed address are left out
  // behind such a callee: the translation shows the flags from what the scratch register
  // that holds the divisor's low half or the address then holds.
  static const struct {
    const char* name;
    int (*fn)(int, int, int*, void (*)(void));
    int step;  // the faulting instruction's length
    int usesScratch;
  } kWriters[] = {{"registers written", zt_overwriter, 2},
                  {"behind a load and a store", zt_accessor, 2},
                  {"behind stores of immediates", zt_immstorer, 2},
                  {"behind a push", zt_pusher, 2},
                  {"behind a pop's result", zt_popper, 2},
                  {"behind a push and pops after a written register", zt_writepusher, 2},
                  {"behind a pop into an operand", zt_operandpopper, 2},
                  {"behind a push after written operands", zt_operandpusher, 2},
                  {"dividing by zero", zt_divider, 2, 1},
                  {"dividing by zero behind a written operand", zt_writedivider, 2, 1},
                  {"dividing by zero behind a push", zt_pushdivider, 2, 1},
                  {"dividing with overflow", zt_overflower, 2, 1},
                  {"dividing with overflow behind a written register", zt_writeoverflower, 2, 1},
                  {"complementing memory at a computed address", zt_rmwer, 4, 1}};
  for (size_t e = 0; e < sizeof kCallees / sizeof kCallees[0]; ++e)
    for (size_t r = 0; r < sizeof kPairs / sizeof kPairs[0]; ++r)
      for (int run = 0; run < 3; ++run)
        for (size_t w = 0; w < sizeof kWriters / sizeof kWriters[0]; ++w) {
          if (kCallees[e].scratch && kWriters[w].usesScratch) continue;
          gFaults = 0;
          gStep = kWriters[w].step;
          gFlags = 0;
          kWriters[w].fn(kPairs[r].a, kPairs[r].b, NULL, kCallees[e].fn);
          printf("%s %d, %d, run %d, %s: %d fault(s), flags %#llx\n", kCallees[e].name, kPairs[r].a, kPairs[r].b, run,
                 kWriters[w].name, gFaults, (unsigned long long)(gFlags & kCallees[e].mask));
        }
  return 0;
}
