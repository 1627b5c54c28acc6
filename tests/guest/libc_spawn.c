// posix_spawn and vfork + execve of a missing program, a file that is not executable and a
// valid program: the caller sees the return value and errno the kernel gives, which needs
// a vfork child that shares the parent's memory and holds the parent until it execs.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static const char* errno_name(int e) {
  switch (e) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case ENOEXEC: return "ENOEXEC";
    default: return "other";
  }
}

static void report_wait(const char* label, pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    printf("%s: waitpid failed\n", label);
    return;
  }
  if (WIFEXITED(status))
    printf("%s: child exit %d\n", label, WEXITSTATUS(status));
  else
    printf("%s: child signal %d\n", label, WTERMSIG(status));
}

static void spawn(const char* label, const char* path) {
  char* argv[] = {(char*)path, "spawned", NULL};
  pid_t pid = -1;
  fflush(stdout);
  int r = posix_spawn(&pid, path, NULL, NULL, argv, environ);
  printf("posix_spawn %-16s returns %s\n", label, errno_name(r));
  fflush(stdout);
  if (r == 0) report_wait(label, pid);
}

static volatile int shared_word = 0;

static void vfork_exec(const char* label, const char* path) {
  char* argv[] = {(char*)path, "vforked", NULL};
  volatile int child_errno = -1;
  fflush(stdout);
  pid_t pid = vfork();
  if (pid == 0) {
    shared_word += 1;
    execve(path, argv, environ);
    child_errno = errno;
    _exit(127);
  }
  printf("vfork+execve %-15s child errno %s\n", label,
         child_errno == -1 ? "none (exec succeeded)" : errno_name(child_errno));
  fflush(stdout);
  report_wait(label, pid);
}

int main(void) {
  char noexec[] = "/tmp/zor_spawn_noexecXXXXXX";
  int fd = mkstemp(noexec);
  if (fd < 0) return 2;
  if (write(fd, "#!/bin/sh\necho never\n", 21) != 21) return 2;
  close(fd);
  chmod(noexec, 0644);

  spawn("missing", "/nonexistent/zor/prog");
  spawn("not executable", noexec);
  spawn("valid", "/bin/true");

  vfork_exec("missing", "/nonexistent/zor/prog");
  vfork_exec("not executable", noexec);
  vfork_exec("valid", "/bin/true");
  printf("the vfork children's writes seen by the parent: %d\n", shared_word);

  unlink(noexec);
  return 0;
}
