// System calls whose outputs the kernel writes only once the call has taken effect (a child
// reaped, a message taken, a sleep cut short), each with its output on a fresh page where another thread runs
// code for the first time while the call waits in the kernel. A translator that
// write-protects pages of translated code must not make the kernel's late write fail: the
// call cannot be made again once it took effect. The other thread's code runs before the
// event that ends the call, so the page is protected (where the translator protects it)
// before the kernel writes.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Fewer fresh pages than an option's list holds: vm.regions leaves their regions out by one.
enum { kRounds = 8, kKinds = 3, kStatusAt = 1024, kUsageAt = 2048, kRemainAt = 3072, kMessageAt = 512 };

static unsigned char* volatile next_page;
static volatile int go, done;
static pthread_t caller;
static int child_gate[2], queue;
static long reaped_wrong, usage_wrong, sleeps_wrong, messages_wrong, code_wrong;

// mov eax, imm32; ret
static void PutFunction(unsigned char* at, uint32_t value) {
  at[0] = 0xb8;
  memcpy(at + 1, &value, 4);
  at[5] = 0xc3;
}

static void OnSignal(int sig) { (void)sig; }

// Waits until the caller is in the kernel (as near as a pause tells), runs the page's code,
// then ends the caller's call: it lets the child exit, sends the message, or signals the
// caller.
static void* Helper(void* arg) {
  (void)arg;
  for (int round = 0; round < kKinds * kRounds; ++round) {
    while (__atomic_load_n(&go, __ATOMIC_ACQUIRE) != round + 1) sched_yield();
    usleep(2000);
    unsigned char* page = next_page;
    if (((int (*)(void))page)() != round) ++code_wrong;
    if (round % kKinds == 0) {
      if (write(child_gate[1], "x", 1) != 1) _exit(2);
      while (__atomic_load_n(&done, __ATOMIC_ACQUIRE) != round + 1) sched_yield();
    } else if (round % kKinds == 1) {
      if (syscall(SYS_mq_timedsend, queue, "message", 8, 3, 0) != 0) _exit(2);
      while (__atomic_load_n(&done, __ATOMIC_ACQUIRE) != round + 1) sched_yield();
    } else {
      // A signal that came before the sleep began is sent again until the sleep ends.
      for (int tries = 0; __atomic_load_n(&done, __ATOMIC_ACQUIRE) != round + 1; ++tries) {
        if (tries % 5000 == 0) pthread_kill(caller, SIGUSR1);
        usleep(2);
      }
    }
  }
  return 0;
}

static unsigned char* FreshPage(int round) {
  unsigned char* page = mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  PutFunction(page, (uint32_t)round);
  next_page = page;
  return page;
}

int main(void) {
  caller = pthread_self();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;  // no SA_RESTART: the sleep ends with EINTR and its remainder
  sigaction(SIGUSR1, &sa, 0);
  struct mq_attr attr = {0, 4, 64, 0, {0}};
  queue = (int)syscall(SYS_mq_open, "late_outputs", O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
  if (queue < 0) return 1;
  syscall(SYS_mq_unlink, "late_outputs");
  pthread_t t;
  pthread_create(&t, 0, Helper, 0);
  for (int round = 0; round < kKinds * kRounds; ++round) {
    unsigned char* page = FreshPage(round);
    if (round % kKinds == 0) {
      if (pipe(child_gate) != 0) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        char c;
        _exit(read(child_gate[0], &c, 1) == 1 ? 7 : 1);
      }
      close(child_gate[0]);
      int* status = (int*)(page + kStatusAt);
      struct rusage* usage = (struct rusage*)(page + kUsageAt);
      *status = -1;
      memset(usage, 0xff, sizeof(*usage));
      __atomic_store_n(&go, round + 1, __ATOMIC_RELEASE);
      long r;
      do r = syscall(SYS_wait4, pid, status, 0, usage);
      while (r == -1 && errno == EINTR);  // a late signal of the sleeps
      if (r != pid || !WIFEXITED(*status) || WEXITSTATUS(*status) != 7) ++reaped_wrong;
      // The kernel fills the whole record: no field keeps the bytes put there before.
      if (usage->ru_utime.tv_usec < 0 || usage->ru_utime.tv_usec >= 1000000 || usage->ru_maxrss < 0) ++usage_wrong;
      close(child_gate[1]);
    } else if (round % kKinds == 1) {
      char* message = (char*)(page + kMessageAt);
      unsigned* priority = (unsigned*)(page + kStatusAt);
      memset(message, 'z', 64);
      *priority = 99;
      __atomic_store_n(&go, round + 1, __ATOMIC_RELEASE);
      long r;
      do r = syscall(SYS_mq_timedreceive, queue, message, 64, priority, 0);
      while (r == -1 && errno == EINTR);
      if (r != 8 || strcmp(message, "message") != 0 || *priority != 3) ++messages_wrong;
    } else {
      struct timespec* remain = (struct timespec*)(page + kRemainAt);
      remain->tv_sec = remain->tv_nsec = -1;
      const struct timespec want = {5, 0};
      __atomic_store_n(&go, round + 1, __ATOMIC_RELEASE);
      const long r = syscall(SYS_nanosleep, &want, remain);
      if (r != -1 || errno != EINTR || remain->tv_sec < 0 || remain->tv_sec > 5 || remain->tv_nsec < 0 ||
          remain->tv_nsec >= 1000000000)
        ++sleeps_wrong;
    }
    __atomic_store_n(&done, round + 1, __ATOMIC_RELEASE);
  }
  pthread_join(t, 0);
  printf("rounds %d: wrong reaps %ld, wrong usage %ld, wrong messages %ld, wrong sleeps %ld, wrong code %ld\n",
         kRounds, reaped_wrong, usage_wrong, messages_wrong, sleeps_wrong, code_wrong);
  return 0;
}
