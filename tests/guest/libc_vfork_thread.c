// A vfork child that starts a thread before it execs: the thread runs in the parent's memory
// as part of the child process, the parent resumes only once the child has exec'd, and the
// exec ends the thread (its counter stops moving).
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile int gStarted, gBeforeExec;
static volatile unsigned long gCount;
static char gStack[64 * 1024] __attribute__((aligned(16)));

static int Spin(void* arg) {
  (void)arg;
  gStarted = 1;
  for (;;) ++gCount;
  return 0;
}

static void Pause(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  pid_t pid = vfork();
  if (pid == 0) {
    const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (clone(Spin, gStack + sizeof gStack, flags, NULL) < 0) _exit(126);
    while (!gStarted) sched_yield();
    gBeforeExec = 1;
    char* argv[] = {"true", NULL};
    execv("/bin/true", argv);
    _exit(127);
  }
  if (pid < 0) return 1;
  // The child has exec'd by now: its thread ran and told us, and nothing of the child runs in
  // this memory any more.
  printf("thread started in the vfork child: %s\n", gStarted ? "yes" : "no");
  printf("child reached its exec before the parent resumed: %s\n", gBeforeExec ? "yes" : "no");
  const unsigned long a = gCount;
  Pause(50);
  const unsigned long b = gCount;
  printf("thread ended by the exec: %s\n", a == b ? "yes" : "no");
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 2;
  printf("child: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  // The parent goes on with its own work after the child is gone.
  for (int i = 0; i < 3; ++i) Pause(1);
  printf("parent done\n");
  return 0;
}
