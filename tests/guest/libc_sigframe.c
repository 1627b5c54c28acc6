// Guest signal frames through a static C library's sigaction: an SA_SIGINFO handler for a
// kill() of the process itself and for a SIGSEGV from a load of a protected page and a
// store to an unmapped one prints its siginfo fields and the ucontext registers the fault
// set (known values placed before it), the error code and trap number, and the mask in
// force; the SIGSEGV handler steps over the faulting instruction, so rt_sigreturn must
// restore every register. Addresses print relative to the page that faulted. The error
// code prints without its present bit: the kernel sets it from whether the page was ever
// populated, zorrun from whether a mapping holds the address.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

static char* gPage;
static volatile int gHits;

static void onUser(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  printf("SIGUSR1: signo %d code %d errno %d pid-self %d uid-self %d\n", info->si_signo,
         info->si_code, info->si_errno, info->si_pid == getpid(), info->si_uid == getuid());
  printf("  blocked: USR1 %d USR2 %d SEGV %d\n", sigismember(&uc->uc_sigmask, SIGUSR1),
         sigismember(&uc->uc_sigmask, SIGUSR2), sigismember(&uc->uc_sigmask, SIGSEGV));
  sigset_t now;
  sigprocmask(SIG_BLOCK, NULL, &now);
  printf("  in handler: USR1 %d USR2 %d\n", sigismember(&now, SIGUSR1), sigismember(&now, SIGUSR2));
  (void)sig;
  ++gHits;
}

static void onSegv(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  greg_t* g = uc->uc_mcontext.gregs;
  printf("SIGSEGV: signo %d code %d addr page+%ld\n", info->si_signo, info->si_code,
         (long)((char*)info->si_addr - gPage));
  printf("  rbx %llx rsi %llx rdi %llx r8 %llx r12 %llx r15 %llx rax page+%lld\n",
         (unsigned long long)g[REG_RBX], (unsigned long long)g[REG_RSI],
         (unsigned long long)g[REG_RDI], (unsigned long long)g[REG_R8],
         (unsigned long long)g[REG_R12], (unsigned long long)g[REG_R15],
         (long long)(g[REG_RAX] - (greg_t)gPage));
  printf("  err&~1 %lld trapno %lld cr2 page+%lld\n", (long long)(g[REG_ERR] & ~1LL),
         (long long)g[REG_TRAPNO], (long long)(g[REG_CR2] - (greg_t)gPage));
  printf("  blocked: SEGV %d USR2 %d\n", sigismember(&uc->uc_sigmask, SIGSEGV),
         sigismember(&uc->uc_sigmask, SIGUSR2));
  // Both faulting instructions below are three bytes long.
  g[REG_RIP] += 3;
  g[REG_RCX] = 0x5eed;
  g[REG_RBX] += 1;
  (void)sig;
  ++gHits;
}

static void fault(char* address, int store) {
  unsigned long rbx = 0x1111222233334444UL, rcx = 0;
  if (store)
    __asm__ volatile(
        "mov $0x5151, %%rsi\n mov $0xd1d1, %%rdi\n mov $0x88, %%r8\n"
        "mov $0x1212121212, %%r12\n mov $-15, %%r15\n"
        "mov %%rcx, (%%rax)\n"
        : "+b"(rbx), "+c"(rcx) : "a"(address) : "rsi", "rdi", "r8", "r12", "r15", "memory");
  else
    __asm__ volatile(
        "mov $0x5151, %%rsi\n mov $0xd1d1, %%rdi\n mov $0x88, %%r8\n"
        "mov $0x1212121212, %%r12\n mov $-15, %%r15\n"
        "mov (%%rax), %%rcx\n"
        : "+b"(rbx), "+c"(rcx) : "a"(address) : "rsi", "rdi", "r8", "r12", "r15", "memory");
  printf("  after return: rbx %lx rcx %lx\n", rbx, rcx);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = onUser;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR2);
  sigaction(SIGUSR1, &sa, NULL);
  sa.sa_sigaction = onSegv;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, NULL);

  kill(getpid(), SIGUSR1);
  sigset_t now;
  sigprocmask(SIG_BLOCK, NULL, &now);
  printf("after SIGUSR1: USR1 %d USR2 %d\n", sigismember(&now, SIGUSR1), sigismember(&now, SIGUSR2));

  gPage = mmap(NULL, 2 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(gPage + 4096, 4096);
  fault(gPage + 0x40, 0);      // read of a protected page
  fault(gPage + 4096 + 8, 1);  // write to an unmapped page
  mprotect(gPage, 4096, PROT_READ);
  fault(gPage + 16, 1);        // write to a read-only page
  printf("hits %d\n", gHits);
  return 0;
}
