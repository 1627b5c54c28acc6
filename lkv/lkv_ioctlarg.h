#pragma once
// ioctl arguments staged on the host side. Request numbers and nearly every argument layout
// are the same for x86-64 and AArch64, so most requests pass the guest's pointer; the few
// that need a copy (a layout that differs, members to pick, a result to write back through
// the guarded guest-memory path) stage it in an lkv_IoctlArg on the handler's stack. Each
// fill routine stores the guest address, the direction and the copy-in status, and builds
// the host image; a failed copy-in leaves the image unfilled and reports -14.
#include <stdint.h>

// The largest staged argument: struct snd_ctl_elem_value.
inline constexpr uint32_t kLkvIoctlArgDataSize = 1224;

enum : uint32_t {
  kLkvIoctlIn = 1,    // the kernel reads the argument
  kLkvIoctlOut = 2,   // the kernel writes it
  kLkvIoctlBoth = 3,
};

struct lkv_IoctlArg {
  uint64_t guest_;
  int64_t status_;
  uint32_t direction_;
  alignas(8) uint8_t data_[kLkvIoctlArgDataSize];
};

// struct loop_info: the old device-number type is 8 bytes on x86-64 and 4 on AArch64.
inline constexpr uint32_t kLkvLoopInfoGuestSize = 168;
inline constexpr uint32_t kLkvLoopInfoHostSize = 160;
inline constexpr uint32_t kLkvIfreqSize = 40;
inline constexpr uint32_t kLkvV4l2BufferSize = 88;

// Host to guest layout of struct loop_info; the device numbers are zero-extended and the
// alignment gaps of the guest layout are zero.
void lkv_LoopInfoToGuest(const uint8_t* host, uint8_t* guest);
// Guest to host: the device numbers keep their low 32 bits.
void lkv_LoopInfoToHost(const uint8_t* guest, uint8_t* host);
// struct v4l2_buffer member by member (the same layout on both sides); its two padding
// words are not carried and come out zero.
void lkv_CopyV4l2BufferMembers(const uint8_t* from, uint8_t* to);

// A slot of 8 bytes that the kernel fills; nothing is read.
int64_t lkv_IoctlArgOut(lkv_IoctlArg* a, uint64_t guest);
// One 8-byte value, read only for direction kLkvIoctlIn.
int64_t lkv_IoctlArgU64(lkv_IoctlArg* a, uint64_t guest, uint32_t direction);
// struct v4l2_buffer, always read (direction both).
int64_t lkv_IoctlArgV4l2Buffer(lkv_IoctlArg* a, uint64_t guest);
// An interface request: all 40 guest bytes must be readable when bit 0 of the direction is
// set; the host image gets the name and the head of the request union (32 bytes, which
// holds a whole wireless request) and the guest's last 8 bytes as well.
int64_t lkv_IoctlArgIfreq(lkv_IoctlArg* a, uint64_t guest, uint32_t direction);
// struct loop_info, read and converted only for direction kLkvIoctlIn.
int64_t lkv_IoctlArgLoopInfo(lkv_IoctlArg* a, uint64_t guest, uint32_t direction);
