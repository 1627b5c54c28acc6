// Where handlers run and which mask they run with: the alternate signal stack (placement of
// the frame, uc_stack, SS_ONSTACK, its refusals), SA_NODEFER re-entry against the default
// deferral, a different signal raised inside a handler (nested now, or deferred by sa_mask),
// SA_RESETHAND, and the masks of sigsuspend and pause while waiting and after.
// Frame sizes differ with the CPU's extended state, so placement prints as positions
// relative to the alternate stack, never as offsets, and no stack is so small that only
// zorrun's frame would fit. uc_stack.ss_flags prints only as "disabled or not": the kernel
// stores the flags sigaltstack was given, zorrun marks SS_ONSTACK when the interrupted code
// ran on the alternate stack.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

enum { kAltSize = 64 * 1024 };
static char* gAlt;
static volatile int gDepth, gEvents;
static char gLog[256];

static void Note(const char* what) { strncat(gLog, what, sizeof gLog - strlen(gLog) - 1); }

static const char* Where(const void* p) {
  const char* c = p;
  return c >= gAlt && c < gAlt + kAltSize ? "alt" : "main";
}

static int Blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_BLOCK, NULL, &now);
  return sigismember(&now, sig);
}

static void Install(int sig, void (*fn)(int, siginfo_t*, void*), int flags, int maskSig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fn;
  sa.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&sa.sa_mask);
  if (maskSig) sigaddset(&sa.sa_mask, maskSig);
  sigaction(sig, &sa, NULL);
}

// --- the alternate stack ---
static char* gOuterLocal;

static void OnInner(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  char local;
  printf("  inner: stack %s, below outer %d, uc_stack disabled %d\n", Where(&local),
         gOuterLocal != NULL && &local < gOuterLocal, uc->uc_stack.ss_flags == SS_DISABLE);
  (void)sig, (void)info;
}

static void OnOuter(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  char local;
  gOuterLocal = &local;
  printf("  outer: stack %s, frame %s, uc_stack sp-ok %d size %zu flags %d\n", Where(&local),
         Where(uc), uc->uc_stack.ss_sp == gAlt, uc->uc_stack.ss_size, uc->uc_stack.ss_flags);
  // The frame lies at the top of the alternate stack: within one frame of its end.
  printf("  outer: frame near the top %d\n", (char*)uc > gAlt + kAltSize - 16384);
  stack_t now, other = {.ss_sp = gAlt, .ss_size = kAltSize, .ss_flags = 0};
  sigaltstack(NULL, &now);
  printf("  outer: sigaltstack reports flags %d\n", now.ss_flags);
  errno = 0;
  int r = sigaltstack(&other, NULL);
  printf("  outer: changing it while on it: %d errno %s\n", r, errno == EPERM ? "EPERM" : strerror(errno));
  raise(SIGUSR2);
  gOuterLocal = NULL;
  (void)sig, (void)info;
}

static void AltStack(void) {
  printf("alternate stack\n");
  gAlt = malloc(kAltSize);
  stack_t ss = {.ss_sp = gAlt, .ss_size = kAltSize, .ss_flags = 0}, old;
  sigaltstack(NULL, &old);
  printf("  initially: flags %d size %zu\n", old.ss_flags, old.ss_size);
  errno = 0;
  ss.ss_size = 2047;
  int r = sigaltstack(&ss, NULL);
  printf("  size 2047: %d %s\n", r, errno == ENOMEM ? "ENOMEM" : strerror(errno));
  ss.ss_size = kAltSize;
  ss.ss_flags = 4;
  errno = 0;
  r = sigaltstack(&ss, NULL);
  printf("  flags 4: %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));
  ss.ss_flags = 0;
  printf("  install: %d\n", sigaltstack(&ss, &old));
  sigaltstack(NULL, &old);
  printf("  now: sp-ok %d flags %d size %zu\n", old.ss_sp == gAlt, old.ss_flags, old.ss_size);

  Install(SIGUSR1, OnOuter, SA_ONSTACK, 0);
  Install(SIGUSR2, OnInner, SA_ONSTACK, 0);
  raise(SIGUSR1);
  printf(" SIGUSR2 alone, SA_ONSTACK\n");
  raise(SIGUSR2);
  printf(" SIGUSR2 alone, no SA_ONSTACK\n");
  Install(SIGUSR2, OnInner, 0, 0);
  raise(SIGUSR2);

  ss.ss_flags = SS_DISABLE;
  printf("  disable: %d\n", sigaltstack(&ss, NULL));
  sigaltstack(NULL, &old);
  printf("  now: flags %d size %zu\n", old.ss_flags, old.ss_size);
  printf(" SIGUSR2 with SA_ONSTACK but no alternate stack\n");
  Install(SIGUSR2, OnInner, SA_ONSTACK, 0);
  raise(SIGUSR2);
  // The smallest size is accepted (a frame may not fit it: that depends on the CPU).
  ss.ss_flags = 0;
  ss.ss_size = 2048;
  printf("  size 2048: %d\n", sigaltstack(&ss, NULL));
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, NULL);
}

// --- re-entry and nesting ---
static int gRaiseInside;

static void OnDepth(int sig, siginfo_t* info, void* context) {
  char text[32];
  int d = ++gDepth;
  snprintf(text, sizeof text, " enter%d(blk %d)", d, Blocked(sig));
  Note(text);
  if (++gEvents < 3) raise(gRaiseInside ? gRaiseInside : sig);
  snprintf(text, sizeof text, " leave%d", d);
  Note(text);
  --gDepth;
  (void)info, (void)context;
}

static void OnOther(int sig, siginfo_t* info, void* context) {
  char text[32];
  snprintf(text, sizeof text, " other(depth %d)", gDepth);
  Note(text);
  (void)sig, (void)info, (void)context;
}

static void Reentry(void) {
  printf("re-entry\n");
  const struct {
    const char* name;
    int flags, maskSig, inside;
  } kCases[] = {
      {"SA_NODEFER", SA_NODEFER, 0, 0},
      {"default", 0, 0, 0},
      {"other signal", 0, 0, SIGUSR2},
      {"other signal in sa_mask", 0, SIGUSR2, SIGUSR2},
  };
  Install(SIGUSR2, OnOther, 0, 0);
  for (unsigned i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    gLog[0] = 0;
    gEvents = 0;
    gRaiseInside = kCases[i].inside;
    Install(SIGUSR1, OnDepth, kCases[i].flags, kCases[i].maskSig);
    raise(SIGUSR1);
    printf("  %s:%s\n", kCases[i].name, gLog);
  }
}

// --- SA_RESETHAND ---
static void OnOnce(int sig, siginfo_t* info, void* context) {
  struct sigaction now;
  sigaction(sig, NULL, &now);
  printf("  once: table reads %s, blocked %d\n", now.sa_handler == SIG_DFL ? "SIG_DFL" : "a handler",
         Blocked(sig));
  ++gEvents;
  (void)info, (void)context;
}

static void ResetHand(void) {
  printf("SA_RESETHAND\n");
  gEvents = 0;
  Install(SIGUSR1, OnOnce, SA_RESETHAND, 0);
  raise(SIGUSR1);
  signal(SIGUSR1, SIG_IGN);
  raise(SIGUSR1);
  printf("  handler ran %d time(s)\n", gEvents);
  // The System V signal(): one-shot and not deferred.
  Install(SIGUSR1, OnOnce, SA_RESETHAND | SA_NODEFER, 0);
  raise(SIGUSR1);
  signal(SIGUSR1, SIG_IGN);
  raise(SIGUSR1);
  printf("  with SA_NODEFER: handler ran %d time(s)\n", gEvents);
}

// --- sigsuspend and pause ---
static char gWake[160];

static void OnWake(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  if (gWake[0] == 0)
    snprintf(gWake, sizeof gWake, "  handler %d: now USR1 %d USR2 %d ALRM %d; to restore USR1 %d USR2 %d ALRM %d\n",
             sig, Blocked(SIGUSR1), Blocked(SIGUSR2), Blocked(SIGALRM), sigismember(&uc->uc_sigmask, SIGUSR1),
             sigismember(&uc->uc_sigmask, SIGUSR2), sigismember(&uc->uc_sigmask, SIGALRM));
  (void)info;
}

static void Suspend(void) {
  printf("sigsuspend and pause\n");
  Install(SIGUSR1, OnWake, 0, 0);
  Install(SIGALRM, OnWake, 0, 0);
  sigset_t block, wait;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, NULL);
  raise(SIGUSR1);
  sigset_t pending;
  sigpending(&pending);
  printf("  pending before: %d\n", sigismember(&pending, SIGUSR1));
  sigemptyset(&wait);
  sigaddset(&wait, SIGUSR2);
  sigaddset(&wait, SIGALRM);
  errno = 0;
  gWake[0] = 0;
  int r = sigsuspend(&wait);
  printf("%s", gWake);
  printf("  sigsuspend: %d %s; after USR1 %d USR2 %d ALRM %d\n", r, errno == EINTR ? "EINTR" : strerror(errno),
         Blocked(SIGUSR1), Blocked(SIGUSR2), Blocked(SIGALRM));

  // pause() opens no mask atomically: a child repeats SIGALRM until the parent is back.
  gWake[0] = 0;
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      usleep(20000);
      kill(getppid(), SIGALRM);
    }
  }
  errno = 0;
  r = pause();
  int e = errno;
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  printf("%s", gWake);
  printf("  pause: %d %s; after USR1 %d ALRM %d\n", r, e == EINTR ? "EINTR" : strerror(e),
         Blocked(SIGUSR1), Blocked(SIGALRM));
  sigprocmask(SIG_UNBLOCK, &block, NULL);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  AltStack();
  Reentry();
  ResetHand();
  Suspend();
  return 0;
}
