// icount PROGRAM [ARGS]: runs PROGRAM with its output sent to /dev/null and prints the
// nanoseconds of CLOCK_MONOTONIC from fork to its end, then its exit status. In the test
// VM under -icount shift=0 one nanosecond is one executed instruction, so the figure
// counts the instructions the machine ran for the program: its own, the kernel's on its
// behalf, and the fork and exec that start it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: icount PROGRAM [ARGS]\n");
    return 2;
  }
  const long long start = Now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const long long end = Now();
  printf("%lld %d\n", end - start, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
