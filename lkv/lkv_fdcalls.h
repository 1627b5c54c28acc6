#pragma once
// The guest's descriptor calls: listing, duplication, closing and the calls that create
// descriptors. Guest descriptors are host descriptors; these handlers add two things on
// the way to the host: the runtime's private descriptors (the high area) are invisible and
// untouchable, and every new descriptor is counted against the guest's own RLIMIT_NOFILE.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_syscall.h"

// What a descriptor is, from its /proc/self/fd link.
enum lkv_FdKind : int32_t {
  kFdKindUnknown = 0,  // not open, or a link of no kind below
  kFdKindFile = 1,
  kFdKindInotify = 2,
  kFdKindPipe = 3,
  kFdKindSocket = 4,
  kFdKindEventfd = 5,
  kFdKindEpoll = 6,
  kFdKindFanotify = 7,
  kFdKindSignalfd = 8,
};

extern "C" {
lkv_FdKind lkv_GetFdKind(int32_t fd);
// Whether fd is an open directory listing this process's own fd or fdinfo directory.
bool lkv_IsProcFdListing(int32_t fd);
// The dup2/dup3 worker: stores the result in RAX. new_was_open: newfd held a descriptor
// before the call (the count does not grow then).
void lkv_DoDup3(int32_t oldfd, int32_t newfd, uint32_t guest_flags, bool new_was_open);

void lkv_SysGetdents();    // 78
void lkv_SysGetdents64();  // 217
void lkv_SysDup2();        // 33
void lkv_SysDup3();        // 292
void lkv_SysClose();       // 3
void lkv_SysDup();         // 32
void lkv_SysFcntl();       // 72
void lkv_SysPipe();        // 22
void lkv_SysPipe2();       // 293
void lkv_SysSocket();      // 41
void lkv_SysEpollCreate();   // 213
void lkv_SysEpollCreate1();  // 291
void lkv_SysInotifyInit();   // 253
void lkv_SysInotifyInit1();  // 294
void lkv_SysEventfd();       // 284
void lkv_SysEventfd2();      // 290
void lkv_SysSignalfd();      // 282
void lkv_SysSignalfd4();     // 289
void lkv_SysTimerfdCreate();  // 283
void lkv_SysMqOpen();         // 240
void lkv_SysOpenByHandleAt(); // 304
void lkv_SysMemfdCreate();    // 319
void lkv_SysFanotifyInit();   // 300
}

// Hiding step of both getdents calls, on records already in the guest's (x86-64) layout:
// drops the private descriptors from a listing of the own fd directories. name_offset: 18
// for the old records, 19 for the 64-bit ones. The kept length.
long lkv_HidePrivateFdEntries(int32_t fd, uint8_t* records, long total, uint32_t name_offset);
// The old getdents records from getdents64 ones, in place; the same total length.
long lkv_ConvertDirents64ToOld(uint8_t* records, long total);

// Runs fn on guest memory under the fault guard; a fault gives -14.
template <class Fn>
long lkv_Guarded(Fn fn) {
  if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return kLkvEfault;
  lkv_GuardBegin();
  const long r = fn();
  lkv_GuardEnd();
  return r;
}

// The handlers of this file by x86-64 number, for the system-call table.
inline constexpr lkv_NumberedHandler kLkvFdCallHandlers[] = {
    {3, &lkv_SysClose},         {22, &lkv_SysPipe},           {32, &lkv_SysDup},
    {33, &lkv_SysDup2},         {41, &lkv_SysSocket},         {72, &lkv_SysFcntl},
    {78, &lkv_SysGetdents},     {213, &lkv_SysEpollCreate},   {217, &lkv_SysGetdents64},
    {240, &lkv_SysMqOpen},      {253, &lkv_SysInotifyInit},   {282, &lkv_SysSignalfd},
    {283, &lkv_SysTimerfdCreate}, {284, &lkv_SysEventfd},     {289, &lkv_SysSignalfd4},
    {290, &lkv_SysEventfd2},    {291, &lkv_SysEpollCreate1},  {292, &lkv_SysDup3},
    {293, &lkv_SysPipe2},       {294, &lkv_SysInotifyInit1},  {300, &lkv_SysFanotifyInit},
    {304, &lkv_SysOpenByHandleAt}, {319, &lkv_SysMemfdCreate},
};

