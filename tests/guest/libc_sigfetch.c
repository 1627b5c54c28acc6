// SIGSEGV on instruction fetch: a call into a PROT_NONE page, into a readable but not
// executable page, to an address no mapping holds, and an instruction that starts on an
// executable page and runs on into a PROT_NONE one. The handler prints si_code, si_addr
// and rip relative to the pages, trapno, and the return address the call pushed, then
// returns to the caller through that return address.
// The error code prints with the present bit (0x1) and the instruction-fetch bit (0x10)
// masked off: the kernel sets them from the page tables and the kind of access, zorrun
// reports a fetch it cannot make without either, and sets the present bit when a mapping
// holds the address.
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

static char* gBase;  // four pages: exec, none, read, unmapped
static uintptr_t gReturn;

static long Rel(uintptr_t a) { return (long)(a - (uintptr_t)gBase); }

static void OnSegv(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* g = uc->uc_mcontext.gregs;
  const uintptr_t ret = *(uintptr_t*)g[REG_RSP];
  printf("  signal %d code %d addr base+%#lx rip base+%#lx err&~0x11 %lld trapno %lld cr2 base+%#lx "
         "return-ok %d\n",
         sig, info->si_code, Rel((uintptr_t)info->si_addr), Rel((uintptr_t)g[REG_RIP]),
         (long long)(g[REG_ERR] & ~0x11LL), (long long)g[REG_TRAPNO], Rel((uintptr_t)g[REG_CR2]),
         ret == gReturn);
  // Return from the call that jumped here, as its ret would have.
  g[REG_RIP] = (greg_t)ret;
  g[REG_RSP] += 8;
  g[REG_RAX] = 0x600d;
}

static long CallAt(uintptr_t target) {
  long rax;
  // The return address is the label after the call.
  __asm__ volatile("lea 1f(%%rip), %%rax\n mov %%rax, %2\n xor %%eax, %%eax\n call *%1\n1:\n"
                   : "=&a"(rax) : "r"(target), "m"(gReturn) : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10",
                     "r11", "memory");
  return rax;
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, NULL);

  gBase = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Page 0 ends in "mov $imm32, %eax" (5 bytes) whose last two bytes lie on page 1.
  memset(gBase, 0x90, 4096);
  gBase[4093] = (char)0xb8;
  gBase[4094] = 0x11;
  gBase[4095] = 0x22;
  // Page 0 also starts with a plain "ret" to show the executable page runs.
  gBase[0] = (char)0xc3;
  memset(gBase + 2 * 4096, 0xc3, 4096);
  mprotect(gBase, 4096, PROT_READ | PROT_EXEC);
  mprotect(gBase + 4096, 4096, PROT_NONE);
  mprotect(gBase + 2 * 4096, 4096, PROT_READ);
  munmap(gBase + 3 * 4096, 4096);

  printf("executable page: rax %#lx\n", CallAt((uintptr_t)gBase));
  printf("PROT_NONE page\n");
  printf("  rax %#lx\n", CallAt((uintptr_t)gBase + 4096 + 0x10));
  printf("readable, not executable page\n");
  printf("  rax %#lx\n", CallAt((uintptr_t)gBase + 2 * 4096 + 0x20));
  printf("unmapped address\n");
  printf("  rax %#lx\n", CallAt((uintptr_t)gBase + 3 * 4096 + 0x30));
  printf("instruction across into PROT_NONE\n");
  printf("  rax %#lx\n", CallAt((uintptr_t)gBase + 4093));
  printf("null\n");
  gBase = 0;
  printf("  rax %#lx\n", CallAt(0));
  return 0;
}
