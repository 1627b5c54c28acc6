#pragma once
// The guest's file system calls: open and the virtual /proc (lkv_openproc.cpp), the calls
// that take a path and whose work the host does once the path is resolved
// (lkv_pathcalls.cpp), and the path calls whose answers are rewritten into the guest's
// view (lkv_pathview.cpp). Every handler reads its arguments from the guest registers and
// stores its result or -errno in RAX.
#include <stdint.h>

#include "lkv/lkv_open.h"
#include "lkv/lkv_syscall.h"

// The x86-64 struct stat: 144 bytes, filled from the host's 128-byte record.
constexpr uint32_t kLkvGuestStatSize = 144;
constexpr uint32_t kLkvStatfsSize = 120;
constexpr uint32_t kLkvStatxSize = 256;

extern "C" {
// open (2), openat (257): the /proc rules, the limit check and the flag translation, then
// the open core; the result goes to RAX.
void lkv_OpenVirtualProc(int32_t dirfd, uint64_t guest_path, uint64_t guest_flags, uint64_t mode);
void lkv_SysOpen();
void lkv_SysOpenat();
void lkv_SysCreat();

void lkv_ConvertStatToGuest(const void* host_stat, uint8_t* guest_stat);
// The rename of a regular file between the two roots, by copying; 0 or -18.
long lkv_RenameByCopy(int32_t from_dirfd, const char* from, int32_t to_dirfd, const char* to);

void lkv_SysStat();
void lkv_SysFstat();
void lkv_SysLstat();
void lkv_SysTruncate();
void lkv_SysMkdir();
void lkv_SysRmdir();
void lkv_SysLink();
void lkv_SysUnlink();
void lkv_SysSymlink();
void lkv_SysChmod();
void lkv_SysChown();
void lkv_SysLchown();
void lkv_SysUtime();
void lkv_SysMknod();
void lkv_SysStatfs();
void lkv_SysFstatfs();
void lkv_SysUtimes();
void lkv_SysMkdirat();
void lkv_SysMknodat();
void lkv_SysFchownat();
void lkv_SysFutimesat();
void lkv_SysNewfstatat();
void lkv_SysUnlinkat();
void lkv_SysLinkat();
void lkv_SysSymlinkat();
void lkv_SysFchmodat();
void lkv_SysUtimensat();
void lkv_SysFanotifyMark();
void lkv_SysNameToHandleAt();
void lkv_SysStatx();

void lkv_SysAccess();
void lkv_SysGetcwd();
void lkv_SysChdir();
void lkv_SysRename();
void lkv_SysReadlink();
void lkv_SysChroot();
void lkv_SysAcct();
void lkv_SysMount();
void lkv_SysUmount2();
void lkv_SysRenameat();
void lkv_SysReadlinkat();
void lkv_SysFaccessat();
}

// The handler of a file system call by its x86-64 number, or none (uname is the resource
// limits' module's).
constexpr lkv_SyscallHandler lkv_FileCallHandler(uint32_t number) {
  switch (number) {
    case 2: return &lkv_SysOpen;
    case 4: return &lkv_SysStat;
    case 5: return &lkv_SysFstat;
    case 6: return &lkv_SysLstat;
    case 21: return &lkv_SysAccess;
    case 76: return &lkv_SysTruncate;
    case 79: return &lkv_SysGetcwd;
    case 80: return &lkv_SysChdir;
    case 82: return &lkv_SysRename;
    case 83: return &lkv_SysMkdir;
    case 84: return &lkv_SysRmdir;
    case 85: return &lkv_SysCreat;
    case 86: return &lkv_SysLink;
    case 87: return &lkv_SysUnlink;
    case 88: return &lkv_SysSymlink;
    case 89: return &lkv_SysReadlink;
    case 90: return &lkv_SysChmod;
    case 92: return &lkv_SysChown;
    case 94: return &lkv_SysLchown;
    case 132: return &lkv_SysUtime;
    case 133: return &lkv_SysMknod;
    case 137: return &lkv_SysStatfs;
    case 138: return &lkv_SysFstatfs;
    case 161: return &lkv_SysChroot;
    case 163: return &lkv_SysAcct;
    case 165: return &lkv_SysMount;
    case 166: return &lkv_SysUmount2;
    case 235: return &lkv_SysUtimes;
    case 257: return &lkv_SysOpenat;
    case 258: return &lkv_SysMkdirat;
    case 259: return &lkv_SysMknodat;
    case 260: return &lkv_SysFchownat;
    case 261: return &lkv_SysFutimesat;
    case 262: return &lkv_SysNewfstatat;
    case 263: return &lkv_SysUnlinkat;
    case 264: return &lkv_SysRenameat;
    case 265: return &lkv_SysLinkat;
    case 266: return &lkv_SysSymlinkat;
    case 267: return &lkv_SysReadlinkat;
    case 268: return &lkv_SysFchmodat;
    case 269: return &lkv_SysFaccessat;
    case 280: return &lkv_SysUtimensat;
    case 301: return &lkv_SysFanotifyMark;
    case 303: return &lkv_SysNameToHandleAt;
    case 332: return &lkv_SysStatx;
    default: return nullptr;
  }
}
