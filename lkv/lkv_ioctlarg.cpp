#include "lkv/lkv_ioctlarg.h"

#include "lkv/lkv_guestcopy.h"
#include "qlibc/qlibc_string.h"

namespace {

// One member of a layout: where it sits on each side and how wide it is there.
struct Member {
  uint16_t guest_, host_;
  uint8_t guest_width_, host_width_;
};

// struct loop_info. Every member keeps its width except the two old device numbers.
constexpr Member kLoopInfo[] = {
    {0, 0, 4, 4},        // lo_number
    {8, 4, 8, 4},        // lo_device
    {16, 8, 8, 8},       // lo_inode
    {24, 16, 8, 4},      // lo_rdevice
    {32, 20, 16, 16},    // lo_offset, lo_encrypt_type, lo_encrypt_key_size, lo_flags
    {48, 36, 64, 64},    // lo_name
    {112, 100, 32, 32},  // lo_encrypt_key
    {144, 136, 16, 16},  // lo_init
    {160, 152, 4, 4},    // reserved
};

constexpr bool LoopInfoTableFits() {
  uint32_t guest_end = 0, host_end = 0;
  for (const Member& m : kLoopInfo) {
    if (m.guest_ < guest_end || m.host_ < host_end) return false;
    guest_end = m.guest_ + m.guest_width_;
    host_end = m.host_ + m.host_width_;
  }
  return guest_end <= kLkvLoopInfoGuestSize && host_end <= kLkvLoopInfoHostSize;
}
static_assert(LoopInfoTableFits());

// struct v4l2_buffer: {offset, width} of the members carried; 20-23 and 84-87 are padding.
constexpr struct {
  uint8_t offset_, width_;
} kV4l2Buffer[] = {
    {0, 16},   // index, type, bytesused, flags
    {16, 4},   // field
    {24, 16},  // timestamp
    {40, 16},  // timecode
    {56, 8},   // sequence, memory
    {64, 8},   // m
    {72, 8},   // length, reserved2
    {80, 4},   // request_fd / reserved
};

int64_t Start(lkv_IoctlArg* a, uint64_t guest, uint32_t direction) {
  a->guest_ = guest;
  a->status_ = 0;
  a->direction_ = direction;
  return 0;
}

int64_t CopyIn(lkv_IoctlArg* a, void* local, uint32_t length) {
  const int32_t r = lkv_CopyFromGuest(a->guest_, local, length);
  a->status_ = r;
  return r;
}

}  // namespace

void lkv_LoopInfoToHost(const uint8_t* guest, uint8_t* host) {
  qlibc_memset(host, 0, kLkvLoopInfoHostSize);
  // Little-endian on both sides: the low half of a wider member is its first bytes.
  for (const Member& m : kLoopInfo) qlibc_memcpy(host + m.host_, guest + m.guest_, m.host_width_);
}

void lkv_LoopInfoToGuest(const uint8_t* host, uint8_t* guest) {
  qlibc_memset(guest, 0, kLkvLoopInfoGuestSize);
  for (const Member& m : kLoopInfo) qlibc_memcpy(guest + m.guest_, host + m.host_, m.host_width_);
}

void lkv_CopyV4l2BufferMembers(const uint8_t* from, uint8_t* to) {
  qlibc_memset(to, 0, kLkvV4l2BufferSize);
  for (const auto& m : kV4l2Buffer) qlibc_memcpy(to + m.offset_, from + m.offset_, m.width_);
}

int64_t lkv_IoctlArgOut(lkv_IoctlArg* a, uint64_t guest) {
  Start(a, guest, kLkvIoctlOut);
  qlibc_memset(a->data_, 0, 8);
  return 0;
}

int64_t lkv_IoctlArgU64(lkv_IoctlArg* a, uint64_t guest, uint32_t direction) {
  Start(a, guest, direction);
  uint64_t value = 0;
  if (direction == kLkvIoctlIn && CopyIn(a, &value, sizeof value) != 0) return a->status_;
  qlibc_memcpy(a->data_, &value, sizeof value);
  return 0;
}

int64_t lkv_IoctlArgV4l2Buffer(lkv_IoctlArg* a, uint64_t guest) {
  Start(a, guest, kLkvIoctlBoth);
  uint8_t local[kLkvV4l2BufferSize];
  if (CopyIn(a, local, sizeof local) != 0) return a->status_;
  lkv_CopyV4l2BufferMembers(local, a->data_);
  return 0;
}

int64_t lkv_IoctlArgIfreq(lkv_IoctlArg* a, uint64_t guest, uint32_t direction) {
  Start(a, guest, direction);
  uint8_t local[kLkvIfreqSize] = {};
  if ((direction & kLkvIoctlIn) != 0 && CopyIn(a, local, sizeof local) != 0) return a->status_;
  // All 40 bytes travel: the interface-map requests use the tail of the union as well.
  qlibc_memcpy(a->data_, local, sizeof local);
  return 0;
}

int64_t lkv_IoctlArgLoopInfo(lkv_IoctlArg* a, uint64_t guest, uint32_t direction) {
  Start(a, guest, direction);
  if (direction != kLkvIoctlIn) {
    qlibc_memset(a->data_, 0, kLkvLoopInfoHostSize);
    return 0;
  }
  uint8_t local[kLkvLoopInfoGuestSize];
  if (CopyIn(a, local, sizeof local) != 0) return a->status_;
  lkv_LoopInfoToHost(local, a->data_);
  return 0;
}
