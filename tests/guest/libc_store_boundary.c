// A store that crosses from a mapped page into an unmapped one faults and writes nothing:
// x86 checks the whole access before any byte goes to memory. Each row stores a pattern of
// its width so that the access starts a few bytes before the end of the mapped page; the
// SIGSEGV handler jumps back, and the program prints the fault's address relative to the
// page end and whether the mapped bytes before the boundary are still the filler. (Not yet
// here: translated 16-byte stores with 8 bytes or more before the boundary, which the host
// writes in two halves, the first one before the fault.) The rows
// of a read-only first page (before a writable one) fault at the access's own first byte
// and leave the second page untouched; a crossing load reports the first byte of the
// unmapped page, as a store does.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

static sigjmp_buf gBack;
static volatile uintptr_t gFault;

static void OnSegv(int sig, siginfo_t* info, void* ctx) {
  (void)sig;
  (void)ctx;
  gFault = (uintptr_t)info->si_addr;
  siglongjmp(gBack, 1);
}

static void Store2(void* p) { __asm__ volatile("movw $0x1111, (%0)" : : "r"(p) : "memory"); }
static void Store4(void* p) { __asm__ volatile("movl $0x22222222, (%0)" : : "r"(p) : "memory"); }
static void Store8(void* p) {
  __asm__ volatile("movq %1, (%0)" : : "r"(p), "r"(0x3333333333333333ull) : "memory");
}
static void StoreMovups(void* p) {
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\tmovups %%xmm0, (%0)" : : "r"(p) : "xmm0", "memory");
}
static void StoreMovdqu(void* p) {
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\tmovdqu %%xmm0, (%0)" : : "r"(p) : "xmm0", "memory");
}
static void StoreMovupd(void* p) {
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\tmovupd %%xmm0, (%0)" : : "r"(p) : "xmm0", "memory");
}
static void StoreMovupsDisp(void* p) {
  __asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\tmovups %%xmm0, 40(%0)" : : "r"((char*)p - 40) : "xmm0", "memory");
}
static void StoreFstpt(void* p) { __asm__ volatile("fld1\n\tfstpt (%0)" : : "r"(p) : "memory"); }
static void StorePush(void* p) {
  // push with the stack pointer a few bytes past the boundary: the 8-byte slot crosses it.
  __asm__ volatile("mov %%rsp, %%rbx\n\tlea 8(%0), %%rsp\n\tpush $-1\n\tmov %%rbx, %%rsp"
                   : : "r"(p) : "rbx", "memory");
}

static volatile uint64_t gSink;
static void Load4(void* p) {
  uint32_t v;
  __asm__ volatile("movl (%1), %0" : "=r"(v) : "r"(p) : "memory");
  gSink = v;
}
static void Load8(void* p) {
  uint64_t v;
  __asm__ volatile("movq (%1), %0" : "=r"(v) : "r"(p) : "memory");
  gSink = v;
}
static void LoadMovdqu(void* p) {
  uint64_t v;
  __asm__ volatile("movdqu (%1), %%xmm0\n\tmovq %%xmm0, %0" : "=r"(v) : "r"(p) : "xmm0", "memory");
  gSink = v;
}
static void LoadAdd(void* p) {
  uint64_t v = 1;
  __asm__ volatile("addq (%1), %0" : "+r"(v) : "r"(p) : "memory", "cc");
  gSink = v;
}

enum { kUnmapped, kReadOnlyFirst };  // what the pages are: mapped|unmapped, read-only|writable

struct Row {
  const char* name;
  void (*store)(void*);
  int before;  // bytes of the access before the page end
  int layout;
};

static const struct Row kRows[] = {
    {"mov m16", Store2, 1},         {"mov m32", Store4, 2},        {"mov m32", Store4, 1},
    {"mov m64", Store8, 4},         {"mov m64", Store8, 7},        {"movups m128", StoreMovups, 1},
    {"movdqu m128", StoreMovdqu, 6}, {"movupd m128", StoreMovupd, 4}, {"fstpt m80", StoreFstpt, 6},
    {"push m64", StorePush, 3},
    // An fstpt with 8 bytes or more before the boundary (its first 8 bytes lie wholly in the
    // mapped page), and a displaced 16-byte store.
    {"fstpt m80", StoreFstpt, 8}, {"fstpt m80", StoreFstpt, 9}, {"movups disp", StoreMovupsDisp, 2},
    {"movups m128", StoreMovups, 8, kReadOnlyFirst}, {"movdqu m128", StoreMovdqu, 3, kReadOnlyFirst},
    {"mov m64", Store8, 4, kReadOnlyFirst},
    {"load m32", Load4, 1},            {"load m64", Load8, 4},           {"load m64", Load8, 7},
    {"movdqu load", LoadMovdqu, 12},   {"movdqu load", LoadMovdqu, 3},   {"add m64", LoadAdd, 5},
};

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, NULL);
  // The push row's stack pointer is at the boundary: the handler runs on a stack of its own.
  static uint8_t altstack[64 * 1024];
  stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  uint8_t* area = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return 1;
  munmap(area + 4096, 4096);
  uint8_t* end = area + 4096;
  // A read-only page followed by a writable one.
  uint8_t* ro = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ro == MAP_FAILED) return 1;
  memset(ro + 4096 - 64, 0xa5, 128);
  mprotect(ro, 4096, PROT_READ);
  // Twice: code reached the first time may run otherwise than code run again.
  for (int pass = 0; pass < 2; ++pass)
  for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; ++r) {
    memset(area + 4096 - 64, 0xa5, 64);
    gFault = 0;
    const int roFirst = kRows[r].layout == kReadOnlyFirst;
    uint8_t* pageEnd = roFirst ? ro + 4096 : end;
    uint8_t* at = pageEnd - kRows[r].before;
    volatile int faulted = 0;
    if (sigsetjmp(gBack, 1) == 0)
      kRows[r].store(at);
    else
      faulted = 1;
    int untouched = 1;
    for (int i = 0; i < 64; ++i) untouched &= (area + 4096 - 64)[i] == 0xa5;
    for (int i = 0; i < 128; ++i) untouched &= (ro + 4096 - 64)[i] == 0xa5;
    printf("pass %d: %-12s %2d bytes before the end%s: %s, fault at end%+ld, bytes %s\n", pass, kRows[r].name,
           kRows[r].before, roFirst ? " of a read-only page" : "", faulted ? "SIGSEGV" : "no fault",
           faulted ? (long)(gFault - (uintptr_t)pageEnd) : 0L, untouched ? "untouched" : "written");
  }
  return 0;
}
