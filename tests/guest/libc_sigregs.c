// rt_sigreturn brings back the whole interrupted state, as the handler left it in the
// ucontext: a ud2 runs with every general register, the arithmetic flags with DF, sixteen
// XMM registers and MXCSR at known values; the SIGILL handler checks that the frame holds
// them, runs itself with DF clear, then changes every one of them (and asks for IF off and
// IOPL 3, which rt_sigreturn must not grant) plus the mask to restore; the code after the
// ud2 stores what it finds. Trap flag, RF and AC stay untouched: they would trap. The frame's
// segment selectors are printed as they are.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

// Field order of the block the assembly below loads and stores.
struct Regs {
  uint64_t gpr[16];  // rax rcx rdx rbx rsp rbp rsi rdi r8-r15 (rsp: stored only)
  uint64_t flags;
  uint64_t mxcsr;
  uint32_t xmm[16][4];
};

void RoundTrip(const struct Regs* in, struct Regs* out);
__asm__(
    ".text\n.globl RoundTrip\n.type RoundTrip,@function\nRoundTrip:\n"
    "  push %rbx\n push %rbp\n push %r12\n push %r13\n push %r14\n push %r15\n"
    "  push %rsi\n"  // out, at 0(%rsp) until the end
    "  ldmxcsr 136(%rdi)\n"
    "  movdqu 144(%rdi), %xmm0\n movdqu 160(%rdi), %xmm1\n movdqu 176(%rdi), %xmm2\n"
    "  movdqu 192(%rdi), %xmm3\n movdqu 208(%rdi), %xmm4\n movdqu 224(%rdi), %xmm5\n"
    "  movdqu 240(%rdi), %xmm6\n movdqu 256(%rdi), %xmm7\n movdqu 272(%rdi), %xmm8\n"
    "  movdqu 288(%rdi), %xmm9\n movdqu 304(%rdi), %xmm10\n movdqu 320(%rdi), %xmm11\n"
    "  movdqu 336(%rdi), %xmm12\n movdqu 352(%rdi), %xmm13\n movdqu 368(%rdi), %xmm14\n"
    "  movdqu 384(%rdi), %xmm15\n"
    "  pushq 128(%rdi)\n popfq\n"
    "  mov 0(%rdi), %rax\n mov 8(%rdi), %rcx\n mov 16(%rdi), %rdx\n mov 24(%rdi), %rbx\n"
    "  mov 40(%rdi), %rbp\n mov 48(%rdi), %rsi\n mov 64(%rdi), %r8\n mov 72(%rdi), %r9\n"
    "  mov 80(%rdi), %r10\n mov 88(%rdi), %r11\n mov 96(%rdi), %r12\n mov 104(%rdi), %r13\n"
    "  mov 112(%rdi), %r14\n mov 120(%rdi), %r15\n mov 56(%rdi), %rdi\n"
    ".globl RoundTripTrap\nRoundTripTrap:\n"
    "  ud2\n"
    "  pushfq\n"
    "  push %rax\n"
    "  mov 16(%rsp), %rax\n"
    "  mov %rcx, 8(%rax)\n mov %rdx, 16(%rax)\n mov %rbx, 24(%rax)\n mov %rbp, 40(%rax)\n"
    "  mov %rsi, 48(%rax)\n mov %rdi, 56(%rax)\n mov %r8, 64(%rax)\n mov %r9, 72(%rax)\n"
    "  mov %r10, 80(%rax)\n mov %r11, 88(%rax)\n mov %r12, 96(%rax)\n mov %r13, 104(%rax)\n"
    "  mov %r14, 112(%rax)\n mov %r15, 120(%rax)\n"
    "  pop %rcx\n mov %rcx, 0(%rax)\n"
    "  pop %rcx\n mov %rcx, 128(%rax)\n"
    "  mov %rsp, 32(%rax)\n"
    "  stmxcsr 136(%rax)\n"
    "  movdqu %xmm0, 144(%rax)\n movdqu %xmm1, 160(%rax)\n movdqu %xmm2, 176(%rax)\n"
    "  movdqu %xmm3, 192(%rax)\n movdqu %xmm4, 208(%rax)\n movdqu %xmm5, 224(%rax)\n"
    "  movdqu %xmm6, 240(%rax)\n movdqu %xmm7, 256(%rax)\n movdqu %xmm8, 272(%rax)\n"
    "  movdqu %xmm9, 288(%rax)\n movdqu %xmm10, 304(%rax)\n movdqu %xmm11, 320(%rax)\n"
    "  movdqu %xmm12, 336(%rax)\n movdqu %xmm13, 352(%rax)\n movdqu %xmm14, 368(%rax)\n"
    "  movdqu %xmm15, 384(%rax)\n"
    "  cld\n"
    "  mov $0x1f80, %ecx\n push %rcx\n ldmxcsr (%rsp)\n pop %rcx\n"
    "  pop %rsi\n pop %r15\n pop %r14\n pop %r13\n pop %r12\n pop %rbp\n pop %rbx\n ret\n"
    ".size RoundTrip, .-RoundTrip\n");
extern char RoundTripTrap[];

static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                       "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
// ucontext gregs index of each register of struct Regs.
static const int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                              REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
// CF PF AF ZF SF DF OF: what the handler flips.
static const uint64_t kArith = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800;
// Bits whose value the CPU fixes or that differ by CPU generation: kept out of comparisons
// except where named (bit 1 always reads 1, IF always 1 in user mode, IOPL 0).
static const uint64_t kShown = kArith | 0x2 | 0x200 | 0x3000;

static struct Regs gIn, gWant;
static int gHandlerRuns;
static uint64_t gTrapRsp;

static void OnIll(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* g = uc->uc_mcontext.gregs;
  fpregset_t fp = uc->uc_mcontext.fpregs;
  uint64_t flagsNow;
  __asm__ volatile("pushfq\n pop %0" : "=r"(flagsNow));
  printf("handler: signal %d code %d at the trap %d, DF in handler %d\n", sig, info->si_code,
         (char*)g[REG_RIP] == RoundTripTrap, (int)(flagsNow >> 10 & 1));
  // cs, gs, fs and ss of the frame (the kernel leaves gs and fs 0).
  printf("  frame cs gs fs ss %#llx\n", (unsigned long long)g[REG_CSGSFS]);
  int bad = 0;
  for (int r = 0; r < 16; ++r) {
    if (r == 4) continue;
    if ((uint64_t)g[kGreg[r]] != gIn.gpr[r]) printf("  frame %s %llx\n", kNames[r], (unsigned long long)g[kGreg[r]]), ++bad;
  }
  if (((uint64_t)g[REG_EFL] & kShown) != ((gIn.flags & kShown) | 0x202))
    printf("  frame eflags %llx\n", (unsigned long long)(g[REG_EFL] & kShown)), ++bad;
  if (fp->mxcsr != gIn.mxcsr) printf("  frame mxcsr %x\n", fp->mxcsr), ++bad;
  if (memcmp(fp->_xmm, gIn.xmm, sizeof gIn.xmm) != 0) printf("  frame xmm differ\n"), ++bad;
  printf("  frame holds the interrupted state: %s\n", bad ? "no" : "yes");

  for (int r = 0; r < 16; ++r) {
    if (r == 4) continue;
    g[kGreg[r]] = (greg_t)gWant.gpr[r];
  }
  g[REG_EFL] = (greg_t)((g[REG_EFL] & ~kArith) | (gWant.flags & kArith));
  g[REG_EFL] &= ~(greg_t)0x200;
  g[REG_EFL] |= 0x3000;
  fp->mxcsr = (uint32_t)gWant.mxcsr;
  memcpy(fp->_xmm, gWant.xmm, sizeof gWant.xmm);
  g[REG_RIP] += 2;
  gTrapRsp = (uint64_t)g[REG_RSP];
  sigaddset(&uc->uc_sigmask, SIGUSR2);
  ++gHandlerRuns;
}

static void Fill(struct Regs* r, uint64_t seed) {
  for (int i = 0; i < 16; ++i) r->gpr[i] = seed * (i + 1) ^ 0x0123456789abcdefull * (uint64_t)(i + 3);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j) r->xmm[i][j] = (uint32_t)(seed >> 7) * (uint32_t)(4 * i + j + 1) + (uint32_t)i;
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnIll;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, NULL);

  // Two rounds with complementary flag patterns, so each flag is seen set and clear.
  const uint64_t kFlags[2] = {0x1 | 0x10 | 0x80 | 0x400, 0x4 | 0x40 | 0x800};
  const uint64_t kMxcsr[2][2] = {{0x1f80 | 0x2000, 0x1f80 | 0x4000 | 0x8000}, {0x1f80 | 0x6000, 0x1f80 | 0x40}};
  for (int round = 0; round < 2; ++round) {
    Fill(&gIn, 0x9e3779b97f4a7c15ull + (uint64_t)round);
    Fill(&gWant, 0xc2b2ae3d27d4eb4full - (uint64_t)round);
    gIn.flags = kFlags[round] | 0x202;
    gWant.flags = kFlags[1 - round];
    gIn.mxcsr = kMxcsr[round][0];
    gWant.mxcsr = kMxcsr[round][1];
    struct Regs out;
    memset(&out, 0, sizeof out);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    RoundTrip(&gIn, &out);
    printf("round %d: handler runs %d\n", round, gHandlerRuns);
    int bad = 0;
    for (int r = 0; r < 16; ++r) {
      if (r == 4) continue;
      if (out.gpr[r] != gWant.gpr[r]) printf("  %s %llx want %llx\n", kNames[r], (unsigned long long)out.gpr[r],
                                             (unsigned long long)gWant.gpr[r]), ++bad;
    }
    if (out.gpr[4] != gTrapRsp) printf("  rsp moved\n"), ++bad;
    printf("  eflags %llx (want %llx)\n", (unsigned long long)(out.flags & kShown),
           (unsigned long long)(gWant.flags | 0x202));
    printf("  mxcsr %llx (want %llx)\n", (unsigned long long)out.mxcsr, (unsigned long long)gWant.mxcsr);
    for (int i = 0; i < 16; ++i)
      if (memcmp(out.xmm[i], gWant.xmm[i], 16) != 0) printf("  xmm%d %08x %08x %08x %08x\n", i, out.xmm[i][0],
                                                             out.xmm[i][1], out.xmm[i][2], out.xmm[i][3]), ++bad;
    sigset_t now;
    sigprocmask(SIG_BLOCK, NULL, &now);
    printf("  registers as the handler left them: %s; USR2 blocked %d ILL blocked %d\n", bad ? "no" : "yes",
           sigismember(&now, SIGUSR2), sigismember(&now, SIGILL));
  }
  return 0;
}
