// Many children started by vfork + execve and by posix_spawn, with failed execs mixed in:
// a program that spawns for a long time (a shell, a build) must be able to go on. Each
// successful exec in a child that shares the parent's memory leaves that exec's argument
// copies behind in the shared memory; unless the parent takes them back, the address space
// runs out after a few hundred children. Failed execs must free their copies once only,
// and the parent's heap must stay intact throughout.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// 260 successful execs: past what the address space holds if each kept its copies.
enum { kRounds = 130 };
// The program runs itself as each child; its own path may not be the one it was started by.
static const char kSelf[] = "/proc/self/exe";

static int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's exit status, or -1.
static int vfork_exec(const char* path, char* const* argv) {
  pid_t pid = vfork();
  if (pid == 0) {
    execve(path, argv, environ);
    _exit(127);
  }
  if (pid < 0) return -1;
  return wait_status(pid);
}

static int spawn(const char* path, char* const* argv, int* spawn_error) {
  pid_t pid = -1;
  *spawn_error = posix_spawn(&pid, path, NULL, NULL, argv, environ);
  if (*spawn_error != 0) return -1;
  return wait_status(pid);
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "child") == 0) return atoi(argv[2]) % 7;
  // Started by a parent run but without the child's arguments: never spawn again.
  if (getenv("ZOR_SPAWN_FILLER") != NULL) return 99;

  // A long argument and environment make each exec's copies reach well into their areas.
  static char filler[16384];
  memset(filler, 'x', sizeof filler - 1);
  setenv("ZOR_SPAWN_FILLER", filler, 1);

  char* blocks[kRounds] = {0};
  int vfork_ok = 0, spawn_ok = 0, failed_ok = 0, shown = 0;
  for (int i = 0; i < kRounds; ++i) {
    char number[16];
    snprintf(number, sizeof number, "%d", i);
    char* child_argv[] = {argv[0], "child", number, filler, NULL};
    const int want = i % 7;
    const int v = vfork_exec(kSelf, child_argv);
    int error = 0;
    const int s = spawn(kSelf, child_argv, &error);
    if (v == want) ++vfork_ok;
    if (s == want) ++spawn_ok;
    // The first few differences are shown; the counts tell the rest.
    if ((v != want || s != want) && shown++ < 3)
      printf("round %d: vfork child %d, spawned child %d (spawn error %d), want %d\n", i, v, s,
             error, want);
    // A failed exec in between: the child's copies go back at once.
    if (i % 4 == 0) {
      const int v = vfork_exec("/nonexistent/zor/spawnmany", child_argv);
      const int s = spawn("/nonexistent/zor/spawnmany", child_argv, &error);
      if (v == 127 && s == -1 && error == ENOENT) ++failed_ok;
    }
    // The heap in between, checked at the end.
    blocks[i] = malloc(1000 + i);
    if (blocks[i] != NULL) memset(blocks[i], i & 0xff, 1000 + i);
  }
  // fexecve of a descriptor: without execveat the C library runs /proc/self/fd/N.
  int fexecve_status = -1;
  const int self_fd = open(kSelf, O_RDONLY);
  if (self_fd >= 0) {
    char* child_argv[] = {argv[0], "child", "5", NULL};
    pid_t pid = vfork();
    if (pid == 0) {
      fexecve(self_fd, child_argv, environ);
      _exit(127);
    }
    if (pid > 0) fexecve_status = wait_status(pid);
    close(self_fd);
  }
  printf("fexecve child status: %d\n", fexecve_status);

  int heap_ok = 1;
  for (int i = 0; i < kRounds; ++i) {
    if (blocks[i] == NULL) {
      heap_ok = 0;
      continue;
    }
    for (int k = 0; k < 1000 + i; ++k)
      if ((unsigned char)blocks[i][k] != (i & 0xff)) heap_ok = 0;
    free(blocks[i]);
  }
  printf("vfork+execve: %d of %d children ran with the right status\n", vfork_ok, kRounds);
  printf("posix_spawn: %d of %d children ran with the right status\n", spawn_ok, kRounds);
  printf("failed execs reported: %d of %d\n", failed_ok, (kRounds + 3) / 4);
  printf("heap intact: %s\n", heap_ok ? "yes" : "no");
  return 0;
}
