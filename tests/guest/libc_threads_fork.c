// Processes made by a threaded program: a parent with 20 running threads forks, and the
// child (one thread) uses malloc, printf, mutexes and a thread of its own; the wait4
// statuses of fork, vfork and clone children, one ended by a signal; a vfork child's write
// that the parent sees; a clone child that runs on the stack it was given.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreads = 20 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t go = PTHREAD_COND_INITIALIZER;
static int started, released;
static long churn;

// Keep allocating and locking while the fork happens.
static void* busy(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  ++started;
  pthread_cond_broadcast(&go);
  pthread_mutex_unlock(&lock);
  for (;;) {
    char* p = malloc(64 + (churn & 255));
    memset(p, 1, 64);
    free(p);
    pthread_mutex_lock(&lock);
    ++churn;
    const int stop = released;
    pthread_mutex_unlock(&lock);
    if (stop) return NULL;
  }
}

static void* child_thread(void* arg) {
  char* text = malloc(32);
  snprintf(text, 32, "child thread got %ld", (long)arg);
  return text;
}

static void report(const char* what, pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, 0);
  if (r != pid) printf("%s: waitpid failed\n", what);
  else if (WIFEXITED(status)) printf("%s: exited %d\n", what, WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) printf("%s: killed by signal %d\n", what, WTERMSIG(status));
  else printf("%s: status %#x\n", what, status);
}

static volatile int shared_word = 1;

static int clone_child(void* arg) {
  int on_stack;
  char* stack = arg;
  shared_word = 50;  // its own copy: no CLONE_VM
  return (char*)&on_stack > stack && (char*)&on_stack < stack + 65536 ? 6 : 60;
}

// posix_spawn's form: shared memory, a stack of its own, the parent held until it ends.
static int spawn_like_child(void* arg) {
  (void)arg;
  shared_word = 77;
  return 8;
}

int main(void) {
  pthread_t t[kThreads];
  for (int i = 0; i < kThreads; ++i) pthread_create(&t[i], NULL, busy, NULL);
  pthread_mutex_lock(&lock);
  while (started < kThreads) pthread_cond_wait(&go, &lock);
  pthread_mutex_unlock(&lock);
  fflush(stdout);

  pid_t pid = fork();
  if (pid == 0) {
    // The C library's own locks (malloc, stdio) are usable here; a fresh mutex works.
    pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&own_lock);
    pthread_mutex_unlock(&own_lock);
    char* big = malloc(1 << 20);
    memset(big, 7, 1 << 20);
    long sum = 0;
    for (int i = 0; i < (1 << 20); i += 4096) sum += big[i];
    free(big);
    pthread_t own;
    void* text;
    pthread_create(&own, NULL, child_thread, (void*)5);
    pthread_join(own, &text);
    printf("fork child: sum %ld, %s\n", sum, (char*)text);
    fflush(stdout);
    _exit(5);
  }
  report("fork child of a 20-thread parent", pid);

  pthread_mutex_lock(&lock);
  released = 1;
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < kThreads; ++i) pthread_join(t[i], NULL);
  printf("threads joined; they worked: %s\n", churn > 0 ? "yes" : "no");
  fflush(stdout);

  pid = fork();
  if (pid == 0) _exit(3);
  report("fork", pid);

  pid = fork();
  if (pid == 0) {
    raise(SIGKILL);
    _exit(1);
  }
  report("fork, killed", pid);

  shared_word = 1;
  pid = vfork();
  if (pid == 0) {
    shared_word = 44;
    _exit(4);
  }
  report("vfork", pid);
  printf("parent sees the vfork child's write: %d\n", shared_word);

  char* stack = malloc(65536);
  pid = clone(clone_child, stack + 65536, SIGCHLD, stack);
  report("clone", pid);
  printf("parent's word after the clone child: %d\n", shared_word);
  pid = clone(spawn_like_child, stack + 65536, CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
  report("clone with CLONE_VM|CLONE_VFORK", pid);
  printf("parent sees that child's write: %d\n", shared_word);
  free(stack);
  return 0;
}
