#pragma once
// The guest's socket calls (socket itself is a descriptor-creating call). x86-64 and
// AArch64 share every socket structure, so data, addresses and control messages reach the
// host unchanged; what is added on the way: AF_UNIX paths move between the guest's file
// system view and the host's, addresses are held to the families this system supports,
// message headers and buffers are checked against the guest's mappings before the host
// sees them, new descriptors are counted against the guest's RLIMIT_NOFILE, and the
// runtime's private descriptors stay out of reach (neither named by the guest nor sent in a
// control message).
#include <stdint.h>

#include "lkv/lkv_syscall.h"

inline constexpr uint32_t kLkvSockAddrMax = 128;
inline constexpr uint32_t kLkvSunPathMax = 108;
inline constexpr uint32_t kLkvMaxMsgIovecs = 1024;
inline constexpr uint32_t kLkvMaxMmsgCount = 1024;

// An address the guest hands in, on the handler's stack.
struct lkv_SockAddrIn {
  uint32_t guest_length_;
  uint32_t host_length_;
  uint8_t addr_[kLkvSockAddrMax];
  uint64_t guest_addr_;
  int64_t result_;
};

// An address the host hands back to the guest, on the handler's stack.
struct lkv_SockAddrOut {
  uint64_t guest_length_addr_;
  uint64_t guest_addr_;
  uint32_t host_length_;  // kLkvSockAddrMax before the host call, the kernel's length after
  uint8_t addr_[kLkvSockAddrMax];
  int64_t result_;
  uint8_t ignore_copy_failure_;  // recvfrom: the data was received, only the length word counts
};

// The guest's struct msghdr and struct mmsghdr.
struct lkv_GuestMsghdr {
  uint64_t name_;
  uint32_t namelen_;
  uint32_t pad0_;
  uint64_t iov_;
  uint64_t iovlen_;
  uint64_t control_;
  uint64_t controllen_;
  int32_t flags_;
  uint32_t pad1_;
};
static_assert(sizeof(lkv_GuestMsghdr) == 56);
struct lkv_GuestMmsghdr {
  lkv_GuestMsghdr hdr_;
  uint32_t len_;
  uint32_t pad_;
};
static_assert(sizeof(lkv_GuestMmsghdr) == 64);

// Whether an inbound sa_family is one this system passes to the host: AF_UNSPEC, AF_UNIX,
// AF_INET, AF_INET6, AF_NETLINK, AF_PACKET and AF_CAN.
constexpr bool lkv_SockFamilySupported(uint32_t family) {
  return family < 30 && (0x20030407u >> family & 1) != 0;
}

// Maps a directory of the host's view to the guest's, in place; the new length.
using lkv_SockDirMapper = uint32_t (*)(char* dir);

// The reverse AF_UNIX translation on a NUL-terminated path of at most kLkvSunPathMax bytes
// in a buffer of kLkvSunPathMax + 1: the part before the last '/' goes through map (a
// mapped-away directory becomes "/"), the name after it is kept. A path without '/' stays.
// The new path length, without the NUL.
uint32_t lkv_SockPathToGuest(char* path, lkv_SockDirMapper map);

// Guest address into the record's host form: 0 or -errno.
int64_t lkv_SockAddrToHost(lkv_SockAddrIn* r, bool follow);
// The record's host address back to the guest's buffer and length word: 0 or -errno.
int64_t lkv_SockAddrToGuest(lkv_SockAddrOut* r);

extern "C" {
void lkv_SysConnect();      // 42
void lkv_SysAccept();       // 43
void lkv_SysSendto();       // 44
void lkv_SysRecvfrom();     // 45
void lkv_SysSendmsg();      // 46
void lkv_SysRecvmsg();      // 47
void lkv_SysShutdown();     // 48
void lkv_SysBind();         // 49
void lkv_SysListen();       // 50
void lkv_SysGetsockname();  // 51
void lkv_SysGetpeername();  // 52
void lkv_SysSocketpair();   // 53
void lkv_SysSetsockopt();   // 54
void lkv_SysGetsockopt();   // 55
void lkv_SysAccept4();      // 288
void lkv_SysRecvmmsg();     // 299
void lkv_SysSendmmsg();     // 307
}

inline constexpr lkv_NumberedHandler kLkvSocketCallHandlers[] = {
    {42, &lkv_SysConnect},      {43, &lkv_SysAccept},      {44, &lkv_SysSendto},
    {45, &lkv_SysRecvfrom},     {46, &lkv_SysSendmsg},     {47, &lkv_SysRecvmsg},
    {48, &lkv_SysShutdown},     {49, &lkv_SysBind},        {50, &lkv_SysListen},
    {51, &lkv_SysGetsockname},  {52, &lkv_SysGetpeername}, {53, &lkv_SysSocketpair},
    {54, &lkv_SysSetsockopt},   {55, &lkv_SysGetsockopt},  {288, &lkv_SysAccept4},
    {299, &lkv_SysRecvmmsg},    {307, &lkv_SysSendmmsg},
};
