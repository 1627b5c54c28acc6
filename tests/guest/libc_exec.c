// execve as a program sees it: the errors of a program that cannot run (missing, not
// executable, a directory, not an executable format, too long an argument, bad pointers)
// leave the caller running with the kernel's errno; a valid program, a script and a shell
// command line replace a child, which gets its arguments and environment.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char* const kEnv[] = {"ZOR_A=1", "ZOR_B=two words", NULL};

static const char* errno_name(int e) {
  switch (e) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case ENOEXEC: return "ENOEXEC";
    case E2BIG: return "E2BIG";
    case EFAULT: return "EFAULT";
    case ENOTDIR: return "ENOTDIR";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    default: return "other";
  }
}

// A raw execve, so the C library's own checks stay out of the way.
static void try_exec(const char* label, const char* path, char* const* argv, char* const* envp) {
  errno = 0;
  long r = syscall(SYS_execve, path, argv, envp);
  printf("%-28s %ld %s\n", label, r, errno_name(errno));
  fflush(stdout);
}

static void write_file(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) {
    perror(path);
    exit(2);
  }
  close(fd);
  chmod(path, mode);
}

// Runs path with argv and the fixed environment in a child; prints how it ended.
static void run_child(const char* label, const char* path, char* const* argv) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    execve(path, argv, kEnv);
    printf("%s: execve failed: %s\n", label, errno_name(errno));
    fflush(stdout);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    printf("%-28s exit %d\n", label, WEXITSTATUS(status));
  else
    printf("%-28s signal %d\n", label, WTERMSIG(status));
  fflush(stdout);
}

int main(void) {
  char dir[] = "/tmp/zor_execXXXXXX";
  if (mkdtemp(dir) == NULL) return 2;
  char text[128], script[128], noexec[128], plain[128], below[160], longpath[5000];
  snprintf(text, sizeof text, "%s/plain.txt", dir);
  snprintf(script, sizeof script, "%s/script.sh", dir);
  snprintf(noexec, sizeof noexec, "%s/noexec.sh", dir);
  snprintf(plain, sizeof plain, "%s/plain.noexec", dir);
  snprintf(below, sizeof below, "%s/x", plain);
  write_file(text, "just some text\nwithout a format\n", 0755);
  write_file(script, "#!/bin/sh -e\necho \"script: ${0##*/} $# $1 $2 [$ZOR_A] [$ZOR_B]\"\nexit 7\n", 0755);
  write_file(noexec, "#!/bin/sh\necho never\n", 0644);
  write_file(plain, "data\n", 0644);

  char* argv[] = {"prog", "a", NULL};
  try_exec("empty path", "", argv, kEnv);
  try_exec("missing file", "/nonexistent/zor/prog", argv, kEnv);
  try_exec("missing in tmp", "/tmp/zor-no-such-program", argv, kEnv);
  try_exec("not executable", plain, argv, kEnv);
  try_exec("script not executable", noexec, argv, kEnv);
  try_exec("directory", "/tmp", argv, kEnv);
  try_exec("file as directory", below, argv, kEnv);
  try_exec("no format", text, argv, kEnv);
  try_exec("bad path pointer", (const char*)8, argv, kEnv);
  try_exec("bad argv pointer", "/bin/true", (char* const*)8, kEnv);
  char* bad_entry[] = {"prog", (char*)8, NULL};
  try_exec("bad argv entry", "/bin/true", bad_entry, kEnv);
  memset(longpath, 'a', sizeof longpath - 1);
  longpath[0] = '/';
  longpath[sizeof longpath - 1] = 0;
  try_exec("path too long", longpath, argv, kEnv);

  // One argument longer than the kernel takes for a single string.
  size_t big = 200000;
  char* huge = malloc(big + 1);
  memset(huge, 'x', big);
  huge[big] = 0;
  char* huge_argv[] = {"prog", huge, NULL};
  try_exec("huge argument", "/bin/true", huge_argv, kEnv);
  char* huge_env[] = {huge, NULL};
  try_exec("huge environment", "/bin/true", argv, huge_env);
  free(huge);

  printf("still running after the failures: pid %s\n", getpid() > 0 ? "ok" : "bad");

  char* echo_argv[] = {"echo", "hello", "from", "echo", NULL};
  run_child("valid program", "/bin/echo", echo_argv);
  char* env_argv[] = {"env", NULL};
  run_child("environment", "/usr/bin/env", env_argv);
  char* script_argv[] = {"myscript", "one", "two words", NULL};
  run_child("script", script, script_argv);
  char* sh_argv[] = {"sh", "-c", "echo hi; /bin/true && echo ok; x=$(echo a); echo \"$x\"; exit 3", NULL};
  run_child("shell command line", "/bin/sh", sh_argv);
  char* chain_argv[] = {"sh", "-c", "exec /bin/echo chained exec", NULL};
  run_child("exec from a shell", "/bin/sh", chain_argv);

  unlink(text);
  unlink(script);
  unlink(noexec);
  unlink(plain);
  rmdir(dir);
  return 0;
}
