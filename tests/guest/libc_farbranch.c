// Far jmp and far call through memory (FF /5, FF /3, m16:32) to the 64-bit user code
// selector: the jump lands on its target, the call pushes the return offset and cs as two
// doublewords and lret returns through them. A selector that is no usable code segment
// (null, the user data selector) raises SIGSEGV at the branch; the code selector with RPL 0
// is taken as the code selector; the signal's context names the branch itself. The REX.W forms (m16:64) are left out: the two CPU vendors
// read their operand differently, so a native run could not stand for both. A far return
// whose selector slot lies past the end of the stack faults with rsp where it was. Each
// fault's frame carries trapno 13 and as err the selector's error code (0 for a null one);
// loads of DS and SS check their selector the same way.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

// far_target: records the stack's top quadword and returns through the far frame with
// lret. jmp_target: returns 0x11 in eax to the address in r9.
__asm__(".text\n"
        "far_target:\n"
        "  mov (%rsp), %r10\n"
        "  mov $0x22, %eax\n"
        "  lretl\n"
        "jmp_target:\n"
        "  mov $0x11, %eax\n"
        "  jmp *%r9\n"
        // far_jmp32(pointer): ljmp *(%rdi) with a m16:32 operand.
        "far_jmp32:\n"
        "  lea 1f(%rip), %r9\n"
        "  xor %eax, %eax\n"
        "far_jmp32_branch:\n"
        "  ljmpl *(%rdi)\n"
        "1: ret\n"
        // far_call32(pointer, frame): lcall *(%rdi) with m16:32; frame[0] the quadword the
        // callee saw on top of its stack, frame[1] the stack pointer's change.
        "far_call32:\n"
        "  mov %rsp, %rdx\n"
        "far_call32_branch:\n"
        "  lcalll *(%rdi)\n"
        "  mov %r10, (%rsi)\n"
        "  sub %rsp, %rdx\n"
        "  mov %rdx, 8(%rsi)\n"
        "  ret\n"
        "far_call32_ret:\n"
        // lret_at(sp): lretl with rsp at sp; it never returns (the test's only use faults).
        "lret_at:\n"
        "  mov %rdi, %rsp\n"
        "lret_at_branch:\n"
        "  lretl\n");
extern char far_target[], jmp_target[], far_jmp32_branch[], far_call32_branch[], lret_at_branch[];
void lret_at(unsigned long sp);
long far_jmp32(const void* pointer);
long far_call32(const void* pointer, unsigned long* frame);

static sigjmp_buf gJump;
static unsigned long gFaultRip, gFaultRsp, gFaultTrap, gFaultErr;
static void onSegv(int sig, siginfo_t* info, void* context) {
  (void)info;
  const greg_t* g = ((ucontext_t*)context)->uc_mcontext.gregs;
  gFaultRip = (unsigned long)g[REG_RIP];
  gFaultRsp = (unsigned long)g[REG_RSP];
  gFaultTrap = (unsigned long)g[REG_TRAPNO];
  gFaultErr = (unsigned long)g[REG_ERR];
  siglongjmp(gJump, sig);
}

struct __attribute__((packed)) Ptr32 {
  unsigned int offset;
  unsigned short selector;
};

static void run(const char* name, int kind, unsigned short selector) {
  struct Ptr32 p32 = {0, selector};
  p32.offset = (unsigned int)(unsigned long)(kind == 0 ? jmp_target : far_target);
  unsigned long frame[2] = {0, 0};
  const int sig = sigsetjmp(gJump, 1);
  if (sig != 0) {
    const unsigned long branch = (unsigned long)(kind == 0 ? far_jmp32_branch : far_call32_branch);
    printf("%-6s selector %#06x: signal %d at the branch %s trapno %lu err %#lx\n", name, selector,
           sig, gFaultRip == branch ? "yes" : "no", gFaultTrap, gFaultErr);
    return;
  }
  long r = 0;
  if (kind == 0) {
    r = far_jmp32(&p32);
    printf("%-6s selector %#06x: eax %#lx\n", name, selector, r);
    return;
  }
  r = far_call32(&p32, frame);
  // The callee's view: the return offset (the call's own return address) and cs.
  printf("%-6s selector %#06x: eax %#lx pushed cs %#lx, return offset %s, rsp restored %s\n",
         name, selector, r, frame[0] >> 32 & 0xffff,
         (frame[0] & 0xffffffff) != 0 ? "set" : "zero", frame[1] == 0 ? "yes" : "no");
}

// lretl with the offset in the last four bytes of a page and the selector's slot on the
// unmapped page after it; the handler runs on the alternate stack.
static void lretPastTheEnd(void) {
  char* p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED || munmap(p + 4096, 4096) != 0) return;
  const unsigned long sp = (unsigned long)p + 4096 - 4;
  *(unsigned int*)sp = (unsigned int)(unsigned long)far_target;
  const int sig = sigsetjmp(gJump, 1);
  if (sig == 0) lret_at(sp);
  printf("lret, selector past the stack's end: signal %d at the branch %s, rsp unchanged %s\n", sig,
         gFaultRip == (unsigned long)lret_at_branch ? "yes" : "no", gFaultRsp == sp ? "yes" : "no");
  munmap(p, 4096);
}

// mov to DS (kind 0) or SS (kind 1), DS put back to null after a load that works.
static void loadSegment(int kind, unsigned short selector) {
  const int sig = sigsetjmp(gJump, 1);
  if (sig == 0) {
    if (kind == 0) __asm__ volatile("mov %0, %%ds" : : "r"(selector));
    else __asm__ volatile("mov %0, %%ss" : : "r"(selector));
    __asm__ volatile("mov %0, %%ds" : : "r"((unsigned short)0));
    printf("mov %s selector %#06x: loaded\n", kind == 0 ? "ds" : "ss", selector);
    return;
  }
  printf("mov %s selector %#06x: signal %d trapno %lu err %#lx\n", kind == 0 ? "ds" : "ss", selector,
         sig, gFaultTrap, gFaultErr);
}

int main(void) {
  // A 64-bit process starts with null DS and ES.
  unsigned short ds, es;
  __asm__ volatile("mov %%ds, %0\n mov %%es, %1" : "=r"(ds), "=r"(es));
  printf("ds %#x es %#x at the start\n", ds, es);
  static char altstack[65536];
  stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sa.sa_sigaction = onSegv;
  sigaction(SIGSEGV, &sa, NULL);
  sigaction(SIGBUS, &sa, NULL);
  static const char* const kNames[] = {"ljmp", "lcall"};
  static const unsigned short kSelectors[] = {0x33, 0x0, 0x2b, 0x30};
  for (unsigned s = 0; s < sizeof kSelectors / sizeof kSelectors[0]; ++s)
    for (int kind = 0; kind < 2; ++kind) run(kNames[kind], kind, kSelectors[s]);
  lretPastTheEnd();
  // Null, the user data and code selectors and their RPL 0 forms, the kernel's data
  // selector, one past the table's end, one of the (empty) local table.
  static const unsigned short kLoads[] = {0x0, 0x2b, 0x28, 0x33, 0x10, 0x1234, 0x7};
  for (unsigned i = 0; i < sizeof kLoads / sizeof kLoads[0]; ++i) {
    loadSegment(0, kLoads[i]);
    loadSegment(1, kLoads[i]);
  }
  return 0;
}
