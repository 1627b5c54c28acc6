#pragma once
// The guest's file system calls: open and the virtual /proc (lkv_openproc.cpp), the calls
// that take a path and whose work the host does once the path is resolved
// (lkv_pathcalls.cpp), and the path calls whose answers are rewritten into the guest's
// view (lkv_pathview.cpp). Every handler reads its arguments from the guest registers and
// stores its result or -errno in RAX.
#include <stdint.h>

#include "lkv/lkv_fdcalls.h"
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

// The file system calls by x86-64 number (uname is the resource limits' module's).
inline constexpr lkv_NumberedHandler kLkvFileCallHandlers[] = {
    {2, &lkv_SysOpen},          {4, &lkv_SysStat},          {5, &lkv_SysFstat},
    {6, &lkv_SysLstat},         {21, &lkv_SysAccess},       {76, &lkv_SysTruncate},
    {79, &lkv_SysGetcwd},       {80, &lkv_SysChdir},        {82, &lkv_SysRename},
    {83, &lkv_SysMkdir},        {84, &lkv_SysRmdir},        {85, &lkv_SysCreat},
    {86, &lkv_SysLink},         {87, &lkv_SysUnlink},       {88, &lkv_SysSymlink},
    {89, &lkv_SysReadlink},     {90, &lkv_SysChmod},        {92, &lkv_SysChown},
    {94, &lkv_SysLchown},       {132, &lkv_SysUtime},       {133, &lkv_SysMknod},
    {137, &lkv_SysStatfs},      {138, &lkv_SysFstatfs},     {161, &lkv_SysChroot},
    {163, &lkv_SysAcct},        {165, &lkv_SysMount},       {166, &lkv_SysUmount2},
    {235, &lkv_SysUtimes},      {257, &lkv_SysOpenat},      {258, &lkv_SysMkdirat},
    {259, &lkv_SysMknodat},     {260, &lkv_SysFchownat},    {261, &lkv_SysFutimesat},
    {262, &lkv_SysNewfstatat},  {263, &lkv_SysUnlinkat},    {264, &lkv_SysRenameat},
    {265, &lkv_SysLinkat},      {266, &lkv_SysSymlinkat},   {267, &lkv_SysReadlinkat},
    {268, &lkv_SysFchmodat},    {269, &lkv_SysFaccessat},   {280, &lkv_SysUtimensat},
    {301, &lkv_SysFanotifyMark}, {303, &lkv_SysNameToHandleAt}, {332, &lkv_SysStatx},
};
