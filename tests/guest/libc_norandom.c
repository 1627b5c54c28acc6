// A program started without address randomisation (personality ADDR_NO_RANDOMIZE, as a
// debugger or `setarch -R` starts one; execve keeps it): its stack ends at the x86-64 user
// limit, system calls take buffers up to the stack's top page, and two runs place the stack,
// the heap and an anonymous mapping at the same addresses. The children send their addresses
// to the parent through a pipe, so the output holds none. The children run /proc/self/exe,
// which has to lie in the guest's view of files: vm.exec runs it from /tmp.
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#define USER_LIMIT 0x7ffffffff000ull

struct Placement {
  uint64_t stack_end, local, brk, anon;
};

static uint64_t StackEnd(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  uint64_t end = 0;
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    unsigned long long lo, hi;
    if (strstr(line, "[stack]") != NULL && sscanf(line, "%llx-%llx", &lo, &hi) == 2) end = hi;
  }
  if (f != NULL) fclose(f);
  return end;
}

static const char* Errno(long r) {
  if (r >= 0) return "ok";
  return errno == EFAULT ? "EFAULT" : "other error";
}

// The child: a pipe round trip through the stack's last 64 bytes, then its placement to fd 3.
static int Child(void) {
  const uint64_t end = StackEnd();
  printf("stack found: %d\n", end != 0);
  printf("stack ends at the user limit: %d\n", end == USER_LIMIT);
  if (end == 0) return 1;
  char* top = (char*)(uintptr_t)(end - 64);
  char saved[64];
  memcpy(saved, top, sizeof saved);
  int p[2];
  if (pipe(p) != 0) return 1;
  long w = write(p[1], top, 64);
  printf("write from the stack's top bytes: %s\n", Errno(w));
  long r = read(p[0], top, 64);
  printf("read into the stack's top bytes: %s\n", Errno(r));
  printf("bytes kept: %d\n", memcmp(saved, top, sizeof saved) == 0);
  int local = 0;
  struct Placement pl = {end, (uint64_t)(uintptr_t)&local, (uint64_t)(uintptr_t)sbrk(0), 0};
  void* m = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  pl.anon = (uint64_t)(uintptr_t)m;
  fflush(stdout);
  return write(3, &pl, sizeof pl) == sizeof pl ? 0 : 1;
}

// Runs this program without randomisation; its placement comes back in *pl.
static int Run(const char* self, struct Placement* pl) {
  int p[2];
  if (pipe(p) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (dup2(p[1], 3) != 3) _exit(3);
    if (personality(ADDR_NO_RANDOMIZE) < 0) _exit(4);
    char* argv[] = {(char*)self, "child", NULL};
    char* envp[] = {"ZOR_NORANDOM=1", NULL};
    execve(self, argv, envp);
    _exit(5);
  }
  close(p[1]);
  ssize_t n = read(p[0], pl, sizeof *pl);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == sizeof *pl && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "child") == 0) return Child();
  struct Placement a, b;
  int ra = Run("/proc/self/exe", &a);
  int rb = Run("/proc/self/exe", &b);
  printf("runs ended: %d %d\n", ra, rb);
  if (ra != 0 || rb != 0) return 1;
  printf("same stack: %d\n", a.stack_end == b.stack_end && a.local == b.local);
  printf("same heap: %d\n", a.brk == b.brk);
  printf("same mapping: %d\n", a.anon == b.anon);
  return 0;
}
