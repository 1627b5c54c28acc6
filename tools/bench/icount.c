// icount [--busy] PROGRAM [ARGS]: runs PROGRAM with its output sent to /dev/null and prints the
// processor time of the program (all its threads and the children it waited for, user and
// kernel, from the fork to its end, in nanoseconds), then its exit status. In the test VM
// under -icount shift=0 one nanosecond is one executed instruction, so the figure counts the
// instructions the machine ran for the program: its own, the kernel's on its behalf (page
// faults, system calls, the interrupts that arrived while it ran), and the fork and exec
// that start it.
// The wall clock is not used: under icount the virtual clock runs at the host's real pace
// while the virtual CPU idles (a wait for a timer or a device), and other tasks of the VM
// run in between, so an elapsed-time figure grows with the host's load.
// --busy prints instead the time from the fork to the end less the time the CPUs idled
// (/proc/timer_list): it counts what the program leaves running beside it too (the
// optimizer process, which is not its child), and the VM's other tasks.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The nanoseconds all CPUs have idled (waiting for input and output included) since boot.
static long long IdleTime(void) {
  FILE* f = fopen("/proc/timer_list", "r");
  if (f == NULL) {
    perror("icount: /proc/timer_list");
    return 0;
  }
  char line[256];
  long long sum = 0, v = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    // ".idle_sleeptime : N nsecs" and ".iowait_sleeptime: N nsecs", per CPU.
    const char* p = strstr(line, "_sleeptime");
    if (p == NULL) continue;
    p += strlen("_sleeptime");
    while (*p == ' ' || *p == ':') ++p;
    if (sscanf(p, "%lld", &v) == 1) sum += v;
  }
  fclose(f);
  return sum;
}

int main(int argc, char** argv) {
  const int busy = argc > 1 && strcmp(argv[1], "--busy") == 0;
  argv += busy;
  argc -= busy;
  if (argc < 2) {
    fprintf(stderr, "usage: icount [--busy] PROGRAM [ARGS]\n");
    return 2;
  }
  const long long start = busy ? Now() : 0, idleStart = busy ? IdleTime() : 0;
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
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("icount: wait4");
    return 2;
  }
  if (busy) {
    const long long elapsed = Now() - start, idle = IdleTime() - idleStart;
    printf("%lld %d\n", elapsed - idle, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
  }
  const long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
                       ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  printf("%lld %d\n", us * 1000, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
