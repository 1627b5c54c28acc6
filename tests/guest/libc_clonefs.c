// The file-system root between processes: a child made with CLONE_FS that calls chroot
// moves its parent's root too; a plain fork child's chroot stays its own; after
// unshare(CLONE_FS) the next CLONE_FS child shares the root afresh, and a plain child of
// that child does not move it.
// The sharing runs in a process of its own so that the caller can clean up from outside.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char dir[] = "/tmp/zor_clonefsXXXXXX";

static pid_t clone_fs(int with_fs) {
  return (pid_t)syscall(SYS_clone, (with_fs ? CLONE_FS : 0) | SIGCHLD, 0, 0, 0, 0);
}

static void wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

// Which root the caller sees: the marker files tell the directories apart.
static const char* where(void) {
  if (access("/zor_inner_marker", F_OK) == 0) return "inner";
  if (access("/zor_outer_marker", F_OK) == 0) return "outer";
  return "original";
}

static void child_chroot(const char* path) {
  printf("  child chroot: %s\n", chroot(path) == 0 ? "ok" : strerror(errno));
  fflush(stdout);
  _exit(0);
}

static void sharing(void) {
  char inner[64];
  snprintf(inner, sizeof inner, "%s/inner", dir);
  const int user_ns = open("/proc/self/ns/user", O_RDONLY);
  printf("start: %s\n", where());
  fflush(stdout);

  pid_t pid = clone_fs(0);
  if (pid == 0) child_chroot(dir);
  wait_child(pid);
  printf("after a plain child's chroot: %s\n", where());

  pid = clone_fs(1);
  if (pid == 0) child_chroot(dir);
  wait_child(pid);
  printf("after a CLONE_FS child's chroot: %s\n", where());
  // A process whose root is shared cannot enter a user namespace.
  printf("setns(user namespace): %s\n", setns(user_ns, CLONE_NEWUSER) == 0 ? "ok" : strerror(errno));
  fflush(stdout);

  if (unshare(CLONE_FS) != 0) printf("unshare: %s\n", strerror(errno));
  pid = clone_fs(1);
  if (pid == 0) {
    pid_t grandchild = clone_fs(0);
    if (grandchild == 0) child_chroot("/inner");
    wait_child(grandchild);
    printf("  CLONE_FS child after its own child's chroot: %s\n", where());
    fflush(stdout);
    child_chroot("/inner");
  }
  wait_child(pid);
  printf("after the second CLONE_FS child's chroot: %s\n", where());
  printf("unshare(CLONE_FS) once more: %d\n", unshare(CLONE_FS));
  fflush(stdout);
  _exit(0);
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (mkdtemp(dir) == NULL) return 2;
  char path[96];
  snprintf(path, sizeof path, "%s/zor_outer_marker", dir);
  close(open(path, O_WRONLY | O_CREAT, 0644));
  snprintf(path, sizeof path, "%s/inner", dir);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/inner/zor_inner_marker", dir);
  close(open(path, O_WRONLY | O_CREAT, 0644));

  pid_t pid = fork();
  if (pid == 0) sharing();
  wait_child(pid);
  printf("the caller: %s\n", where());

  unlink(path);
  snprintf(path, sizeof path, "%s/inner", dir);
  rmdir(path);
  snprintf(path, sizeof path, "%s/zor_outer_marker", dir);
  unlink(path);
  rmdir(dir);
  return 0;
}
