// System V IPC: private shared-memory segments attached where the kernel chooses and where
// the program asks, read-only and executable attachments, data seen through two attachments
// and by a forked child, the mapping each attachment adds to /proc/self/maps and what munmap,
// mprotect and shmdt do to it; semaphore sets with SETALL/GETALL, IPC_NOWAIT, a timed wait,
// SEM_UNDO at a child's exit, a wait interrupted by a signal and one ended by removal;
// message queues with the three kinds of type selection, truncation, E2BIG, IPC_NOWAIT and
// the queue's counters; and the errors for bad identifiers, commands, sizes and pointers.
// Only what both kernels answer alike is printed: no identifiers, keys, pids, times or
// addresses. Every object made is removed at exit, also when a step fails.
#define _GNU_SOURCE
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The C library leaves this union to the program. It is semctl's optional fourth argument, and the
// command decides which member is read: val for SETVAL, buf for IPC_STAT and IPC_SET, array for
// SETALL and GETALL.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// Identifiers still to be removed at exit, one list per kind. The functions that append do not
// check the bound, so a kind may have at most 16 entries listed.
enum { kMaxObjects = 16 };
static int gShm[kMaxObjects], gSem[kMaxObjects], gMsg[kMaxObjects];
static int gShmCount, gSemCount, gMsgCount;

// An identifier the program removed itself may soon name another process's object.
static void forget(int* ids, int* count, int id) {
  // The last entry fills the hole, so order is not kept: forgetting 5 in {5, 8, 9} leaves {9, 8}
  // and a count of 2. The moved entry is not looked at again, which is enough because an
  // identifier is listed once.
  for (int i = 0; i < *count; ++i)
    if (ids[i] == id) ids[i] = ids[--*count];
}
// The identifier leaves the list only when the removal worked, so a failed one is tried again at
// exit. Nothing after shmctl touches errno, so the caller can still print it.
static int rmShm(int id) {
  int r = shmctl(id, IPC_RMID, NULL);
  if (r == 0) forget(gShm, &gShmCount, id);
  return r;
}
static int rmSem(int id) {
  int r = semctl(id, 0, IPC_RMID);
  if (r == 0) forget(gSem, &gSemCount, id);
  return r;
}
static int rmMsg(int id) {
  int r = msgctl(id, IPC_RMID, NULL);
  if (r == 0) forget(gMsg, &gMsgCount, id);
  return r;
}

// Runs from exit, also by way of fail. It calls the kernel directly because rmShm and its like
// shrink the list under the loop, which would then skip the entry moved into the hole.
static void removeAll(void) {
  for (int i = 0; i < gShmCount; ++i) shmctl(gShm[i], IPC_RMID, NULL);
  for (int i = 0; i < gSemCount; ++i) semctl(gSem[i], 0, IPC_RMID);
  for (int i = 0; i < gMsgCount; ++i) msgctl(gMsg[i], IPC_RMID, NULL);
}

static const char* errName(int e) {
  switch (e) {
    case 0: return "ok";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case EAGAIN: return "EAGAIN";
    case ENOMSG: return "ENOMSG";
    case E2BIG: return "E2BIG";
    case EIDRM: return "EIDRM";
    case EINTR: return "EINTR";
    case EACCES: return "EACCES";
    case ENOENT: return "ENOENT";
    case ERANGE: return "ERANGE";
    case EFBIG: return "EFBIG";
    default: return "other";
  }
}

// "name: ok" for a result >= 0, else the errno's name.
static void show(const char* what, long r) { printf("%s: %s\n", what, r >= 0 ? "ok" : errName(errno)); }

// Must be called straight after the failing call, while errno is still its own. It leaves through
// exit, not _exit, so that the at-exit removal runs.
static void fail(const char* what) {
  printf("FAILED: %s (%s)\n", what, errName(errno));
  exit(1);
}

static int newShm(size_t size) {
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) fail("shmget");
  // Recorded before anything else can fail, so a later fail still removes the segment.
  gShm[gShmCount++] = id;
  return id;
}
static int newSem(int n) {
  int id = semget(IPC_PRIVATE, n, IPC_CREAT | 0600);
  if (id < 0) fail("semget");
  gSem[gSemCount++] = id;
  return id;
}
static int newMsg(void) {
  int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (id < 0) fail("msgget");
  gMsg[gMsgCount++] = id;
  return id;
}

// ---- faults ----

static sigjmp_buf gFaultJump;
static volatile sig_atomic_t gFaults;

// Returning would run the faulting instruction again and fault without end, so the handler jumps
// back into faults. The jump buffer must have been set by a call of faults that is still active.
static void onSegv(int sig) {
  (void)sig;
  ++gFaults;
  siglongjmp(gFaultJump, 1);
}

// Whether writing (or reading) one byte at p faults.
static int faults(volatile char* p, int write) {
  // The second argument saves the signal mask. SIGSEGV is blocked while its handler runs, and
  // without the restored mask the next probe's fault would kill the process. A fault comes back
  // here with 1.
  if (sigsetjmp(gFaultJump, 1) != 0) return 1;
  // The volatile pointer keeps the compiler from dropping the unused read. A write that succeeds
  // leaves a 'w' in the memory.
  if (write) *p = 'w';
  else (void)*p;
  return 0;
}

// ---- /proc/self/maps ----

// The permissions and length of the mapping that starts at a, or "none".
static void showMapping(const char* what, const void* a) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  unsigned long lo, hi;
  char perms[8];
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    // Only a mapping whose first address is exactly a counts; one that merely contains a is passed
    // over. The length is in whole pages, so a 12388-byte segment shows 16384.
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo == (unsigned long)(uintptr_t)a) {
      printf("%s: mapping %s length %lu\n", what, perms, hi - lo);
      fclose(f);
      return;
    }
  }
  if (f != NULL) fclose(f);
  printf("%s: mapping none\n", what);
}

static void showShmStat(const char* what, int id) {
  struct shmid_ds ds;
  // A nonzero fill makes any field that the call leaves unwritten stand out in the output.
  memset(&ds, 0xa5, sizeof ds);
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    printf("%s: stat %s\n", what, errName(errno));
    return;
  }
  // The mask keeps the permission bits and SHM_DEST (01000), so a segment made with 0600 prints
  // 600, and 1600 once it is marked for removal.
  printf("%s: size %zu nattch %lu mode %o\n", what, ds.shm_segsz, (unsigned long)ds.shm_nattch,
         ds.shm_perm.mode & 01777);
}

// A free, 64 KB aligned range of len bytes that the program can ask for by address.
static char* freeRange(size_t len) {
  // The extra 64 KB leaves room to round up and still have len bytes inside the range. The range
  // is unmapped again before it is returned, so it is not reserved: a later mapping may take it.
  char* p = mmap(NULL, len + 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fail("mmap");
  munmap(p, len + 65536);
  return (char*)(((uintptr_t)p + 65535) & ~(uintptr_t)65535);
}

static void sharedMemory(void) {
  printf("-- shared memory\n");
  // Not a multiple of the page size: 12388 bytes take four pages, and the last byte lies 99 bytes
  // into the fourth.
  const size_t size = 3 * 4096 + 100;
  const int id = newShm(size);
  showShmStat("fresh", id);

  char* a1 = shmat(id, NULL, 0);
  if (a1 == (void*)-1) fail("shmat");
  printf("kernel-chosen attach page aligned: %d\n", ((uintptr_t)a1 & 4095) == 0);
  showMapping("kernel-chosen", a1);
  printf("new segment is zeroed: %d\n", a1[0] == 0 && a1[size - 1] == 0);

  char* want = freeRange(8 * 4096);
  char* a2 = shmat(id, want, 0);
  printf("attach at a given address: %s\n", a2 == want ? "there" : "elsewhere");
  strcpy(a1, "written through the first");
  printf("second attachment reads: %s\n", a2);
  a2[size - 1] = 'z';
  printf("first attachment reads the last byte: %c\n", a1[size - 1]);
  showShmStat("two attachments", id);

  // SHM_RND rounds down to the x86-64 SHMLBA, one page.
  char* want2 = freeRange(8 * 4096) + 4096;
  char* a3 = shmat(id, want2 + 123, SHM_RND);
  printf("SHM_RND attach: %s\n", a3 == want2 ? "rounded to its page" : a3 == (void*)-1 ? errName(errno) : "elsewhere");
  // A failed shmat returns (void*)-1, which becomes -1 here and makes show print the errno; a user
  // address is positive as a long.
  show("unaligned attach without SHM_RND", (long)(intptr_t)shmat(id, want2 + 123 + 8 * 4096, 0));
  show("kernel-chosen attach with SHM_REMAP", (long)(intptr_t)shmat(id, NULL, SHM_REMAP));
  if (a3 != (void*)-1) {
    // Four pages are the whole attachment, so nothing is left at a3 for shmdt to find.
    munmap(a3, 4 * 4096);
    showMapping("after munmap of a whole attachment", a3);
    show("shmdt where munmap removed it", shmdt(a3));
  }

  // A child's writes land in the parent's view.
  pid_t child = fork();
  if (child == 0) {
    strcpy(a2 + 100, "from the child");
    // _exit skips the at-exit handlers; with exit the child would remove the parent's objects.
    _exit(0);
  }
  waitpid(child, NULL, 0);
  printf("parent reads: %s\n", a1 + 100);

  // Read-only and executable attachments.
  char* ro = shmat(id, NULL, SHM_RDONLY);
  if (ro == (void*)-1) fail("shmat SHM_RDONLY");
  showMapping("read-only", ro);
  printf("read-only attach reads: %s, write faults: %d\n", ro, faults(ro + 5, 1));

  char* ex = shmat(id, NULL, SHM_EXEC);
  if (ex == (void*)-1) fail("shmat SHM_EXEC");
  showMapping("executable", ex);
  static const unsigned char kCode[] = {0xb8, 42, 0, 0, 0, 0xc3};  // mov eax, 42; ret
  memcpy(ex + 2048, kCode, sizeof kCode);
  int (*fn)(void) = (int (*)(void))(ex + 2048);
  printf("code in the segment returns %d\n", fn());
  // Offset 2049 is the low byte of the mov's operand, so the function now returns 43. It has
  // already run once, and a stale copy of the code would still give 42.
  ex[2049] = 43;
  printf("after rewriting its immediate: %d\n", fn());

  // The four are a1, a2, ro and ex; a3 went with munmap, and the child's inherited attachments
  // ended with it.
  showShmStat("four attachments", id);

  // Removal while attached: the segment lives on until its last detach.
  show("IPC_RMID while attached", rmShm(id));
  showShmStat("marked for removal", id);
  show("shmdt executable", shmdt(ex));
  show("shmdt read-only", shmdt(ro));
  show("shmdt second", shmdt(a2));
  showMapping("after shmdt", a2);
  printf("access after shmdt faults: %d\n", faults(a2, 0));
  show("shmdt again", shmdt(a2));
  // mprotect over part of an attachment, then back (the split changes the host's attach
  // count, which is left unprinted from here on).
  mprotect(a1, 4096, PROT_READ);
  printf("after mprotect read-only, write faults: %d\n", faults(a1 + 10, 1));
  mprotect(a1, 4096, PROT_READ | PROT_WRITE);
  // This write succeeds and changes byte 10; the text read next starts at byte 100 and is
  // untouched.
  printf("after mprotect back, write faults: %d\n", faults(a1 + 10, 1));
  printf("first attachment still reads: %s\n", a1 + 100);
  show("shmdt first", shmdt(a1));
  showShmStat("after the last detach", id);
  show("shmat after removal", (long)(intptr_t)shmat(id, NULL, 0));

  // Errors.
  show("shmget size 0", shmget(IPC_PRIVATE, 0, 0600));
  show("shmat of id -1", (long)(intptr_t)shmat(-1, NULL, 0));
  const int id2 = newShm(4096);
  // Address 8 is not null but lies in the unmapped first page, so the kernel's copy fails with
  // EFAULT.
  show("shmctl IPC_STAT into a bad pointer", shmctl(id2, IPC_STAT, (struct shmid_ds*)8));
  show("shmctl with an unknown command", shmctl(id2, 99, NULL));
  show("shmctl with a negative id", shmctl(-5, IPC_STAT, NULL));
  show("shmdt of an address never attached", shmdt(freeRange(4096)));
  show("shmctl IPC_RMID", rmShm(id2));
  // Three of the four probes should fault: the read-only write, the read after shmdt and the write
  // under mprotect.
  printf("faults caught: %d\n", (int)gFaults);
}

static volatile sig_atomic_t gAlarms;
static void onAlarm(int sig) {
  (void)sig;
  ++gAlarms;
}

static void semaphores(void) {
  printf("-- semaphores\n");
  const int id = newSem(3);
  unsigned short set[3] = {1, 2, 3}, got[3] = {9, 9, 9};
  union semun arg;
  arg.array = set;
  show("SETALL", semctl(id, 0, SETALL, arg));
  arg.array = got;
  show("GETALL", semctl(id, 0, GETALL, arg));
  printf("values %u %u %u\n", got[0], got[1], got[2]);
  printf("GETVAL 1: %d\n", semctl(id, 1, GETVAL));
  arg.val = 7;
  show("SETVAL 0 to 7", semctl(id, 0, SETVAL, arg));
  printf("GETVAL 0: %d GETNCNT %d GETZCNT %d\n", semctl(id, 0, GETVAL), semctl(id, 0, GETNCNT),
         semctl(id, 0, GETZCNT));
  arg.val = 40000;
  show("SETVAL above SEMVMX", semctl(id, 0, SETVAL, arg));

  struct semid_ds ds;
  memset(&ds, 0, sizeof ds);
  arg.buf = &ds;
  show("IPC_STAT", semctl(id, 0, IPC_STAT, arg));
  printf("nsems %lu mode %o\n", (unsigned long)ds.sem_nsems, ds.sem_perm.mode & 0777);
  // IPC_SET also takes the owner's uid and gid from this structure, so it has to be filled by
  // IPC_STAT first and only the mode changed.
  ds.sem_perm.mode = 0640;
  show("IPC_SET mode 0640", semctl(id, 0, IPC_SET, arg));
  memset(&ds, 0, sizeof ds);
  semctl(id, 0, IPC_STAT, arg);
  printf("mode now %o nsems %lu\n", ds.sem_perm.mode & 0777, (unsigned long)ds.sem_nsems);

  struct sembuf op = {0, -8, IPC_NOWAIT};
  show("semop taking 8 of 7 with IPC_NOWAIT", semop(id, &op, 1));
  // Both operations happen together or not at all: semaphore 0 goes from 7 to 4 and semaphore 1
  // from 2 to 3.
  struct sembuf two[2] = {{0, -3, 0}, {1, 1, 0}};
  show("semop of two operations", semop(id, two, 2));
  printf("values now %d %d\n", semctl(id, 0, GETVAL), semctl(id, 1, GETVAL));
  struct timespec ts = {0, 50 * 1000 * 1000};
  // Semaphore 2 holds 3, so taking 4 has to wait, and the 50 ms limit ends it with EAGAIN.
  struct sembuf wait0 = {2, -4, 0};
  show("semtimedop timing out", semtimedop(id, &wait0, 1, &ts));
  show("semtimedop with a bad timeout pointer", semtimedop(id, &wait0, 1, (struct timespec*)8));
  show("semop with a bad operations pointer", semop(id, (struct sembuf*)8, 1));
  struct sembuf badnum = {5, 1, 0};
  show("semop on semaphore 5 of 3", semop(id, &badnum, 1));

  // SEM_UNDO: a child's increment is taken back when it exits.
  pid_t child = fork();
  if (child == 0) {
    // 3 + 5 gives the 8 the child checks for; the undo at its exit brings the value back to 3.
    struct sembuf up = {2, 5, SEM_UNDO};
    _exit(semop(id, &up, 1) == 0 && semctl(id, 2, GETVAL) == 8 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  printf("child saw its increment: %d, value after its exit: %d\n",
         WIFEXITED(status) && WEXITSTATUS(status) == 0, semctl(id, 2, GETVAL));

  // A signal interrupts a blocked semop even with SA_RESTART.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onAlarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, NULL);
  struct itimerval it = {{0, 0}, {0, 100 * 1000}};
  setitimer(ITIMER_REAL, &it, NULL);
  struct sembuf block = {2, -100, 0};
  show("semop interrupted by a signal", semop(id, &block, 1));
  printf("alarms: %d\n", (int)gAlarms);

  // A waiter sees the set removed under it.
  child = fork();
  if (child == 0) {
    struct sembuf w = {1, -100, 0};
    int r = semop(id, &w, 1);
    _exit(r == -1 && errno == EIDRM ? 0 : 1);
  }
  // The set must not be removed before the child is blocked, or the child would not see EIDRM. The
  // count of waiters shows when it is; the polling gives up after about 10 seconds.
  for (int i = 0; i < 2000 && semctl(id, 1, GETNCNT) != 1; ++i) usleep(5000);
  printf("waiters on 1: %d\n", semctl(id, 1, GETNCNT));
  show("IPC_RMID", rmSem(id));
  waitpid(child, &status, 0);
  printf("waiter got EIDRM: %d\n", WIFEXITED(status) && WEXITSTATUS(status) == 0);
  show("GETVAL after removal", semctl(id, 0, GETVAL));
  show("semop after removal", semop(id, &op, 1));

  show("semctl with id -1", semctl(-1, 0, GETVAL));
  show("semget of 0 semaphores", semget(IPC_PRIVATE, 0, 0600));
  // Not removed here; the at-exit handler does that.
  const int id2 = newSem(1);
  show("semctl with an unknown command", semctl(id2, 0, 99));
  arg.buf = (struct semid_ds*)8;
  show("IPC_STAT into a bad pointer", semctl(id2, 0, IPC_STAT, arg));
}

// The sizes passed to msgsnd and msgrcv count mtext only, not mtype.
struct Message {
  long mtype;
  char mtext[16384];
};

static void sendText(int q, long type, const char* text) {
  static struct Message m;
  m.mtype = type;
  // The terminating null is not sent, so a receiver has to go by the returned length.
  size_t n = strlen(text);
  memcpy(m.mtext, text, n);
  if (msgsnd(q, &m, n, 0) != 0) fail("msgsnd");
}

static void receive(const char* what, int q, size_t size, long type, int flags) {
  static struct Message m;
  // The fill shows whether the kernel wrote past the text: the byte after it should still print as
  // X.
  memset(&m, 'X', sizeof m);
  ssize_t n = msgrcv(q, &m, size, type, flags);
  if (n < 0) {
    printf("%s: %s\n", what, errName(errno));
    return;
  }
  printf("%s: type %ld \"%.*s\" (%zd bytes, next byte %c)\n", what, m.mtype, (int)n, m.mtext, n, m.mtext[n]);
}

static void showQueue(const char* what, int q) {
  struct msqid_ds ds;
  memset(&ds, 0, sizeof ds);
  if (msgctl(q, IPC_STAT, &ds) != 0) {
    printf("%s: stat %s\n", what, errName(errno));
    return;
  }
  printf("%s: qnum %lu cbytes %lu qbytes %lu mode %o\n", what, (unsigned long)ds.msg_qnum,
         (unsigned long)ds.__msg_cbytes, (unsigned long)ds.msg_qbytes, ds.msg_perm.mode & 0777);
}

static void messageQueues(void) {
  printf("-- message queues\n");
  const int q = newMsg();
  sendText(q, 1, "one");
  sendText(q, 2, "two");
  sendText(q, 3, "three");
  sendText(q, 1, "uno");
  showQueue("four messages", q);
  receive("type 0", q, 100, 0, 0);
  receive("type 3", q, 100, 3, 0);
  // A negative type takes the lowest type up to its absolute value, so "uno" (type 1) comes before
  // the older "two" (type 2), which the next call gets.
  receive("type -2", q, 100, -2, 0);
  receive("type 0 again", q, 100, 0, 0);
  receive("empty with IPC_NOWAIT", q, 100, 0, IPC_NOWAIT);
  sendText(q, 5, "abcdefghij");
  receive("type 4 with IPC_NOWAIT", q, 100, 4, IPC_NOWAIT);
  // E2BIG leaves the message queued. The next call, with MSG_NOERROR, takes it as "abcd" and the
  // other six bytes are lost.
  receive("4 of 10 bytes", q, 4, 0, 0);
  receive("4 of 10 bytes with MSG_NOERROR", q, 4, 0, MSG_NOERROR);
  sendText(q, 6, "0123456789");
  receive("into a 16384-byte buffer", q, 16384, 0, 0);
  sendText(q, 7, "");
  receive("empty text", q, 0, 0, 0);

  static struct Message big;
  big.mtype = 1;
  show("msgsnd of 8193 bytes", msgsnd(q, &big, 8193, 0));
  show("msgsnd of 8192 bytes", msgsnd(q, &big, 8192, 0));
  showQueue("one large message", q);
  receive("8192 bytes into 8191", q, 8191, 0, IPC_NOWAIT);
  // Linux takes the message off the queue before copying it out, so the failed copy loses it and
  // the queue is then empty.
  show("msgrcv into a bad pointer", msgrcv(q, (void*)8, 8192, 0, IPC_NOWAIT));
  showQueue("after the bad pointer", q);
  show("msgsnd from a bad pointer", msgsnd(q, (void*)8, 10, 0));
  big.mtype = 0;
  show("msgsnd with type 0", msgsnd(q, &big, 10, 0));
  show("msgrcv with a negative size", msgrcv(q, &big, (size_t)-1, 0, IPC_NOWAIT));
  show("msgctl with an unknown command", msgctl(q, 99, NULL));
  show("msgctl IPC_STAT into a bad pointer", msgctl(q, IPC_STAT, (struct msqid_ds*)8));
  show("msgsnd to id -1", msgsnd(-1, &big, 1, 0));
  show("IPC_RMID", rmMsg(q));
  // A valid type again, so that the next error comes from the removed queue and not from type 0.
  big.mtype = 1;
  show("msgsnd after removal", msgsnd(q, &big, 1, IPC_NOWAIT));
  show("msgrcv after removal", msgrcv(q, &big, 1, 0, IPC_NOWAIT));
}

int main(void) {
  // Without a buffer no pending output is copied into forked children, and lines already printed
  // survive a crash.
  setvbuf(stdout, NULL, _IONBF, 0);
  // Registered before the first object is made, because any later step may end in fail.
  atexit(removeAll);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSegv;
  sigaction(SIGSEGV, &sa, NULL);
  sharedMemory();
  semaphores();
  messageQueues();
  return 0;
}
