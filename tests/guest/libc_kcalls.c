// System calls whose arguments zorrun translates: futex wait, wake and requeue between
// processes on shared memory, with their guards; sysinfo's record; epoll_ctl and
// epoll_wait with the packed x86-64 epoll_event (data words that use all 64 bits, several
// events in one array); waitid's siginfo for an exit and a kill; the xattr calls on files
// of the image; ptrace requests refused or answered for a process that is not traced.
// Results print as values the kernel fixes or as comparisons; an errno prints by name.
// xattr lookups print ENODATA and EOPNOTSUPP alike as "none": which one a file system gives
// for a missing attribute depends on it, not on the caller.
// The request zorrun does not translate (PTRACE_GETREGS) prints only whether it failed;
// zorrun logs it.
// zorrun tolerates: Unsupported ptrace request number 12
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static const char* Err(long r) {
  if (r >= 0) return "ok";
  switch (errno) {
    case EAGAIN: return "EAGAIN";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ENOENT: return "ENOENT";
    case ENODATA: return "none";
    case EOPNOTSUPP: return "none";
    case ERANGE: return "ERANGE";
    case ESRCH: return "ESRCH";
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EIO: return "EIO";
    case ECHILD: return "ECHILD";
    case EBADF: return "EBADF";
    case EEXIST: return "EEXIST";
    default: return strerror(errno);
  }
}

static long Futex(void* addr, int op, int val, const void* timeoutOrVal2, void* addr2, int val3) {
  errno = 0;
  return syscall(SYS_futex, addr, op, val, timeoutOrVal2, addr2, val3);
}

// Wakes the word until n waiters have been woken in all.
static int WakeAll(int* word, int n) {
  int woken = 0;
  for (int tries = 0; woken < n && tries < 20000; ++tries) {
    long r = Futex(word, FUTEX_WAKE, n - woken, NULL, NULL, 0);
    if (r > 0) woken += (int)r;
    else usleep(1000);
  }
  return woken;
}

static void FutexCalls(void) {
  printf("futex\n");
  int* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int* a = &shared[0];
  int* b = &shared[16];
  *a = 1;
  long r = Futex(a, FUTEX_WAIT, 2, NULL, NULL, 0);
  printf("  wait on a changed value: %ld %s\n", r, Err(r));
  struct timespec t = {0, 20000000};
  r = Futex(a, FUTEX_WAIT_PRIVATE, 1, &t, NULL, 0);
  printf("  wait with a timeout: %ld %s\n", r, Err(r));
  r = Futex(a, FUTEX_WAKE, 5, NULL, NULL, 0);
  printf("  wake with no waiter: %ld\n", r);
  r = Futex(NULL, FUTEX_WAKE, 1, NULL, NULL, 0);
  printf("  null word: %ld %s\n", r, Err(r));
  r = Futex((char*)a + 1, FUTEX_WAKE, 1, NULL, NULL, 0);
  printf("  unaligned word: %ld %s\n", r, Err(r));
  r = Futex(a, FUTEX_WAIT, 1, (void*)8, NULL, 0);
  printf("  bad timeout pointer: %ld %s\n", r, Err(r));
  r = Futex(a, FUTEX_CMP_REQUEUE, 0, (void*)1, (void*)8, 1);
  printf("  requeue to a bad word: %ld %s\n", r, Err(r));
  r = Futex(a, FUTEX_CMP_REQUEUE, 0, (void*)1, b, 7);
  printf("  requeue with a stale value: %ld %s\n", r, Err(r));

  // Two children wait on a; a requeue moves them to b, where a wake finds them.
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      while (*a == 1) syscall(SYS_futex, a, FUTEX_WAIT, 1, NULL, NULL, 0);
      _exit(10 + k);
    }
  }
  int moved = 0;
  for (int tries = 0; moved < 2 && tries < 20000; ++tries) {
    r = Futex(a, FUTEX_CMP_REQUEUE, 0, (void*)2, b, 1);
    if (r > 0) moved += (int)r;
    else usleep(1000);
  }
  printf("  requeued %d waiter(s) from a to b\n", moved);
  r = Futex(a, FUTEX_WAKE, 2, NULL, NULL, 0);
  printf("  wake on a finds: %ld\n", r);
  *a = 2;
  printf("  wake on b woke %d\n", WakeAll(b, 2));
  for (int k = 0; k < 2; ++k) {
    int status;
    waitpid(kids[k], &status, 0);
    printf("  child %d exit %d\n", k, WEXITSTATUS(status));
  }
  munmap(shared, 4096);
}

static void SysinfoCall(void) {
  struct sysinfo s;
  memset(&s, 0xa5, sizeof s);
  long r = sysinfo(&s);
  printf("sysinfo: %ld uptime>0 %d ram>=free %d free>0 %d procs>0 %d unit %u swap>=free %d high>=free %d\n", r,
         s.uptime > 0, s.totalram >= s.freeram, s.freeram > 0, s.procs > 0, s.mem_unit,
         s.totalswap >= s.freeswap, s.totalhigh >= s.freehigh);
  errno = 0;
  r = syscall(SYS_sysinfo, (void*)8);
  printf("  bad address: %ld %s\n", r, Err(r));
}

static void Epoll(void) {
  printf("epoll\n");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int p[3][2];
  const uint64_t kData[3] = {0x1122334455667788ull, 0xfedcba9876543210ull, 0x8000000000000001ull};
  for (int i = 0; i < 3; ++i) {
    pipe(p[i]);
    struct epoll_event e = {.events = EPOLLIN | (i == 1 ? EPOLLET : 0), .data.u64 = kData[i]};
    long r = epoll_ctl(ep, EPOLL_CTL_ADD, p[i][0], &e);
    printf("  add %d: %s\n", i, Err(r));
  }
  struct epoll_event e = {.events = EPOLLIN, .data.u64 = 1};
  long r = epoll_ctl(ep, EPOLL_CTL_ADD, p[0][0], &e);
  printf("  add again: %s\n", Err(r));
  r = epoll_ctl(ep, EPOLL_CTL_MOD, p[2][0], NULL);
  printf("  modify without an event: %s\n", Err(r));
  struct epoll_event got[4];
  memset(got, 0xee, sizeof got);
  r = epoll_wait(ep, got, 4, 0);
  printf("  nothing ready: %ld\n", r);
  for (int i = 0; i < 3; ++i) write(p[i][1], "x", 1);
  r = epoll_wait(ep, got, 4, 1000);
  printf("  ready: %ld\n", r);
  // The kernel reports in readiness order; sort by data to print.
  for (int i = 0; i < 3; ++i) {
    int seen = 0;
    for (int j = 0; j < r; ++j)
      if (got[j].data.u64 == kData[i]) seen = (int)got[j].events;
    printf("    data %016llx events %#x\n", (unsigned long long)kData[i], seen);
  }
  printf("  untouched slot after them: %d\n", got[3].events == 0xeeeeeeee);
  e.events = EPOLLOUT;
  e.data.u64 = 0xabcdef0123456789ull;
  r = epoll_ctl(ep, EPOLL_CTL_ADD, p[1][1], &e);
  memset(got, 0, sizeof got);
  long n = epoll_wait(ep, got, 1, 0);
  printf("  one slot: %ld\n", n);
  r = epoll_ctl(ep, EPOLL_CTL_DEL, p[0][0], (struct epoll_event*)8);
  printf("  delete with a garbage event pointer: %s\n", Err(r));
  r = epoll_ctl(ep, EPOLL_CTL_ADD, p[0][0], (struct epoll_event*)8);
  printf("  add with a bad event pointer: %s\n", Err(r));
  r = epoll_ctl(ep, EPOLL_CTL_DEL, p[0][0], NULL);
  printf("  delete twice: %s\n", Err(r));
  r = epoll_ctl(ep, EPOLL_CTL_ADD, 999, &e);
  printf("  add a closed descriptor: %s\n", Err(r));
  errno = 0;
  r = syscall(SYS_epoll_wait, ep, (void*)8, 4, 0);
  printf("  wait into a bad array: %ld %s\n", r, Err(r));
  for (int i = 0; i < 3; ++i) close(p[i][0]), close(p[i][1]);
  close(ep);
}

static void Waitid(void) {
  printf("waitid\n");
  pid_t a = fork();
  if (a == 0) _exit(7);
  pid_t b = fork();
  if (b == 0) {
    pause();
    _exit(0);
  }
  siginfo_t si;
  memset(&si, 0xcc, sizeof si);
  long r = waitid(P_PID, (id_t)a, &si, WEXITED);
  printf("  exit: %s signo %d code %d status %d pid-ok %d\n", Err(r), si.si_signo, si.si_code, si.si_status,
         si.si_pid == a);
  memset(&si, 0xcc, sizeof si);
  r = waitid(P_PID, (id_t)b, &si, WEXITED | WNOHANG);
  printf("  not yet: %s pid %d\n", Err(r), si.si_pid);
  kill(b, SIGTERM);
  memset(&si, 0xcc, sizeof si);
  r = waitid(P_ALL, 0, &si, WEXITED);
  printf("  killed: %s signo %d code %d status %d pid-ok %d\n", Err(r), si.si_signo, si.si_code, si.si_status,
         si.si_pid == b);
  r = waitid(P_ALL, 0, &si, WEXITED);
  printf("  none left: %s\n", Err(r));
  r = waitid(P_ALL, 0, &si, 0);
  printf("  no options: %s\n", Err(r));
}

// Paths that exist wherever the program runs, natively and in the test VM's image.
static void Xattr(void) {
  printf("xattr\n");
  char buf[256];
  const char* const kPaths[] = {"/", "/bin", "/no/such/file"};
  const char* self = "/bin";
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    long r = getxattr(kPaths[i], "user.zorrun.none", buf, sizeof buf);
    printf("  getxattr %s: %s", kPaths[i], Err(r));
    errno = 0;
    r = lgetxattr(kPaths[i], "user.zorrun.none", buf, sizeof buf);
    printf(", lgetxattr %s", Err(r));
    errno = 0;
    r = listxattr(kPaths[i], NULL, 0);
    printf(", listxattr size %s\n", r >= 0 ? "ok" : Err(r));
  }
  errno = 0;
  long r = getxattr(self, NULL, buf, sizeof buf);
  printf("  null name: %s\n", Err(r));
  errno = 0;
  r = getxattr((const char*)8, "user.x", buf, sizeof buf);
  printf("  bad path pointer: %s\n", Err(r));
  errno = 0;
  r = setxattr("/no/such/file", "user.x", "v", 1, 0);
  printf("  setxattr on a missing file: %s\n", Err(r));
}

static void Ptrace(void) {
  printf("ptrace\n");
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  long r;
  errno = 0;
  r = ptrace(PTRACE_PEEKDATA, child, (void*)0x400000, NULL);
  printf("  PEEKDATA, not traced: %s\n", Err(errno ? -1 : 0));
  errno = 0;
  r = ptrace(PTRACE_POKEDATA, child, (void*)0x400000, (void*)1);
  printf("  POKEDATA, not traced: %s\n", Err(r));
  errno = 0;
  r = ptrace(PTRACE_CONT, child, NULL, (void*)(long)SIGUSR1);
  printf("  CONT, not traced: %s\n", Err(r));
  errno = 0;
  r = ptrace(PTRACE_DETACH, child, NULL, NULL);
  printf("  DETACH, not traced: %s\n", Err(r));
  errno = 0;
  r = ptrace(PTRACE_KILL, child, NULL, NULL);
  printf("  KILL, not traced: %s\n", Err(r));
  errno = 0;
  r = ptrace(PTRACE_GETREGS, child, NULL, NULL);
  printf("  GETREGS refused: %d\n", r == -1);
  errno = 0;
  r = ptrace(PTRACE_CONT, 0x7ffffff0, NULL, NULL);
  printf("  CONT to no process: %s\n", Err(r));
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  FutexCalls();
  SysinfoCall();
  Epoll();
  Waitid();
  Xattr();
  Ptrace();
  return 0;
}
