// Command substitution's shape: fork through the C library (which has the kernel store the
// child's id in the child), the child writes into a pipe and exits, the parent reads to the
// end and collects the status.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int run_child(int round) {
  int p[2];
  if (pipe(p) != 0) return perror("pipe"), 1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return perror("fork"), 1;
  if (pid == 0) {
    close(p[0]);
    char text[64];
    int n = snprintf(text, sizeof text, "child %d knows its id: %s\n", round,
                     getpid() != getppid() ? "yes" : "no");
    if (write(p[1], text, (size_t)n) != n) _exit(99);
    _exit(round + 3);
  }
  close(p[1]);
  char buf[256];
  size_t got = 0;
  ssize_t n;
  while ((n = read(p[0], buf + got, sizeof buf - 1 - got)) > 0) got += (size_t)n;
  buf[got] = 0;
  close(p[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return perror("waitpid"), 1;
  printf("read %zu bytes: %s", got, buf);
  printf("child exited %d, status %d\n", WIFEXITED(status), WEXITSTATUS(status));
  return 0;
}

int main(void) {
  for (int round = 0; round < 3; ++round)
    if (run_child(round) != 0) return 1;
  return 0;
}
