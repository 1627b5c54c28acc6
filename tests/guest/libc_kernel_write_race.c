// One thread calls code on a page without pause while another has the kernel write other
// bytes of the same page through system calls, among them the code it calls next (read from
// a pipe). A translator that write-protects pages of translated code drops the page's
// translations before each call; the calling thread translates the code again meanwhile, and
// that translation must not make the kernel fail the call with EFAULT, cut it short or leave
// the old code running. Then reads of code into fresh pages, one a round, whose code the
// other thread translates for the first time while the kernel writes them. zorrun_dev's
// --kernel-write-delay widens the window (vm.smp).
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

// Fewer fresh pages than an option's list holds: vm.regions leaves their regions out by one.
enum { kRounds = 200, kFreshPages = 40, kRunnerValue = 7 };

static unsigned char* page;
static volatile int stop, started;
static long failed, short_calls, wrong_code, runs_wrong;

// mov eax, imm32; ret
static void PutFunction(unsigned char* at, uint32_t value) {
  at[0] = 0xb8;
  memcpy(at + 1, &value, 4);
  at[5] = 0xc3;
}

static int Call(const unsigned char* at) { return ((int (*)(void))at)(); }

static void* Runner(void* arg) {
  (void)arg;
  while (!stop) {
    if (Call(__atomic_load_n(&page, __ATOMIC_ACQUIRE)) != kRunnerValue) ++runs_wrong;
    started = 1;
  }
  return 0;
}

// A call's result: counted as failed below 0, short below the bytes asked for.
static void Note(long r, long want) {
  if (r < 0) ++failed;
  else if (r < want) ++short_calls;
}

// The pipe's next six bytes, code that returns value, into at + 64; then that code runs.
static void ReadCode(int fds[2], unsigned char* at, uint32_t value) {
  unsigned char code[6];
  PutFunction(code, value);
  if (write(fds[1], code, 6) != 6) _exit(1);
  const long r = read(fds[0], at + 64, 6);
  Note(r, 6);
  // A failed read leaves the bytes in the pipe.
  if (r != 6) {
    unsigned char rest[6];
    if (read(fds[0], rest, (size_t)(6 - (r > 0 ? r : 0))) <= 0) _exit(1);
  } else if (Call(at + 64) != (int)value) {
    ++wrong_code;
  }
}

int main(void) {
  unsigned char* const fresh = mmap(0, kFreshPages * 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  page = mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || fresh == MAP_FAILED) return 1;
  PutFunction(page, kRunnerValue);
  PutFunction(page + 64, 0);
  int fds[2], sv[2];
  if (pipe(fds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  const int mem = memfd_create("race", 0);
  if (mem < 0 || write(mem, "0123456789abcdef", 16) != 16) return 1;
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return 1;
  pthread_t t;
  pthread_create(&t, 0, Runner, 0);
  // The runner calls the page's code before the first round.
  while (!started) sched_yield();
  for (int round = 1; round <= kRounds; ++round) {
    ReadCode(fds, page, (uint32_t)round);
    Note(syscall(SYS_gettimeofday, page + 1536, 0), 0);
    Note(pread(mem, page + 1800, 8, round % 8), 8);
    if (write(fds[1], "ABCDEFGHIJ", 10) != 10) return 1;
    struct iovec v[2] = {{page + 1100, 4}, {page + 1200, 6}};
    const long rv = readv(fds[0], v, 2);
    Note(rv, 10);
    if (rv != 10) {
      char rest[10];
      if (read(fds[0], rest, (size_t)(10 - (rv > 0 ? rv : 0))) <= 0) return 1;
    }
    if (send(sv[0], "socket!!", 8, 0) != 8) return 1;
    const long rr = recvfrom(sv[1], page + 1024, 8, 0, 0, 0);
    Note(rr, 8);
    if (rr != 8) {
      char rest[8];
      if (recv(sv[1], rest, (size_t)(8 - (rr > 0 ? rr : 0)), 0) <= 0) return 1;
    }
    lseek(dir, 0, SEEK_SET);
    Note(syscall(SYS_getdents64, dir, page + 2048, 2048), 1);
  }
  printf("rounds %d: failed calls %ld, short %ld, wrong code %ld, wrong runs %ld\n", kRounds, failed,
         short_calls, wrong_code, runs_wrong);
  failed = short_calls = wrong_code = runs_wrong = 0;
  for (int i = 0; i < kFreshPages; ++i) {
    unsigned char* at = fresh + i * 4096;
    PutFunction(at, kRunnerValue);
    __atomic_store_n(&page, at, __ATOMIC_RELEASE);
    ReadCode(fds, at, (uint32_t)i);
  }
  stop = 1;
  pthread_join(t, 0);
  printf("fresh pages %d: failed calls %ld, short %ld, wrong code %ld, wrong runs %ld\n", kFreshPages, failed,
         short_calls, wrong_code, runs_wrong);
  return 0;
}
