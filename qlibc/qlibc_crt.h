#pragma once
// Process start-up of the freestanding runtime: the entry code maps the first 512 KB
// per-thread block, moves onto its stack, runs the static constructors and enters the
// execution engine through zor_Main or zor_MainViaBinfmtMisc.
#include <stddef.h>
#include <stdint.h>

struct qlibc_AuxvEntry {
  uint64_t type;
  uint64_t value;
};

// Every thread runs on a 512 KB block aligned to its size: the start-up block the entry code
// maps, then the memory manager's host stacks (mman/mman_hoststack.h lays them out). The
// calling thread's block is its stack pointer with the low bits cleared, which is all any
// layer needs to reach its per-thread data.
constexpr unsigned kQlibcThreadBlockLog2 = 19;

inline uintptr_t qlibc_CurrentStackPointer() {
#if defined(__aarch64__)
  uintptr_t sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

inline uintptr_t qlibc_CurrentThreadBlock() {
  return qlibc_CurrentStackPointer() & ~((uintptr_t(1) << kQlibcThreadBlockLog2) - 1);
}

enum : uint64_t {
  QLIBC_AT_NULL = 0,
  QLIBC_AT_EXECFD = 2,
  QLIBC_AT_PAGESZ = 6,
};

extern "C" {

// The program's entry points, which each program on this start-up defines (zorrun's
// execution engine, zoropt's driver): an ordinary start with argc and argv as the kernel
// passed them, and a binfmt_misc start, fd the descriptor of the program to run
// (AT_EXECFD). Neither returns.
[[noreturn]] void zor_Main(int argc, char** argv);
[[noreturn]] void zor_MainViaBinfmtMisc(int argc, char** argv, int fd);

extern char** qlibc_environ;
extern qlibc_AuxvEntry* qlibc_auxv;
extern volatile uint8_t qlibc_crt_up;

// The three sizes the entry code and the start-up code agree on.
uint64_t qlibc_CrtPageSize();
uint64_t qlibc_CrtStackSize();
unsigned qlibc_CrtStackAlignLog2();

// The start-up block for a stack pointer taken after the entry code's pushes: the
// aligned block just below the one holding (sp - 512), clear of the kernel's stack,
// argument strings and auxiliary vector.
uintptr_t qlibc_CrtBlockBelow(uintptr_t sp);
void* qlibc_CrtMapStack(void* block, size_t size);
[[noreturn]] void qlibc_CrtStart(int argc, char** argv, char** envp);

// A zero-initialised array that is filled in order or densely (the translation cache's
// code, records and host index): the linker places these apart from the rest of the
// zero-initialised data, which the start-up keeps off huge pages because it is touched
// sparsely and each huge page would be cleared whole at its first touch.
#define QLIBC_BULK_BSS(tag) __attribute__((section(".bss.zor_bulk." tag)))

// The auxiliary vector follows envp's terminating null.
qlibc_AuxvEntry* qlibc_CrtFindAuxv(char** envp);
// True with *fd when an AT_EXECFD entry comes before the AT_NULL entry.
bool qlibc_CrtFindExecFd(const qlibc_AuxvEntry* auxv, int* fd);

// Entries placed in the .init and .fini sections: their addresses bound all code.
void qlibc_InitEntry();
void qlibc_FiniEntry();
void qlibc_RunInitArray();
void qlibc_RunFiniArray();
void qlibc_CrtStartSentinel();
void qlibc_CrtEndSentinel();

// Markers whose addresses serve as unique values; executing one is fatal.
void qlibc_McountMarker();
// The same address as __dso_handle, which C++ code cannot name as a function.
void qlibc_AtExitHandleMarker();
void DetectSpecialFunc();

}  // extern "C"
