#include "lkv/lkv_fdaccount.h"

#include "lkv/lkv_hifd.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_sys.h"

namespace {

struct FlagBit {
  uint32_t guest_;
  uint32_t host_;
};

// x86-64 bit and the AArch64 bit of the same meaning. O_SYNC's own bit (0x100000, the part
// beyond O_DSYNC) has one value in both ABIs and is kept, so a guest asking for O_SYNC
// gets it and sees it again in F_GETFL.
constexpr FlagBit kOpenFlagTable[] = {
    {0x1, 0x1},            // O_WRONLY
    {0x2, 0x2},            // O_RDWR
    {0x40, 0x40},          // O_CREAT
    {0x80, 0x80},          // O_EXCL
    {0x100, 0x100},        // O_NOCTTY
    {0x200, 0x200},        // O_TRUNC
    {0x400, 0x400},        // O_APPEND
    {0x800, 0x800},        // O_NONBLOCK
    {0x1000, 0x1000},      // O_DSYNC
    {0x2000, 0x2000},      // FASYNC
    {0x4000, 0x10000},     // O_DIRECT
    {0x8000, 0x20000},     // O_LARGEFILE
    {0x10000, 0x4000},     // O_DIRECTORY
    {0x20000, 0x8000},     // O_NOFOLLOW
    {0x40000, 0x40000},    // O_NOATIME
    {0x80000, 0x80000},    // O_CLOEXEC
    {0x100000, 0x100000},  // O_SYNC's own bit
    {0x200000, 0x200000},  // O_PATH
    {0x400000, 0x400000},  // O_TMPFILE's own bit
};
constexpr uint32_t kOpenFlagCount = sizeof(kOpenFlagTable) / sizeof(kOpenFlagTable[0]);
static_assert(kOpenFlagCount == 19);

// Each side's bits are distinct single bits, so the table is a bijection on what it knows.
constexpr bool TableIsOneToOne() {
  uint32_t g = 0, h = 0;
  for (const FlagBit& b : kOpenFlagTable) {
    if (__builtin_popcount(b.guest_) != 1 || __builtin_popcount(b.host_) != 1) return false;
    if ((g & b.guest_) != 0 || (h & b.host_) != 0) return false;
    g |= b.guest_;
    h |= b.host_;
  }
  return true;
}
static_assert(TableIsOneToOne());

enum class Direction { kToHost, kToGuest };

bool Convert(Direction d, uint32_t in, uint32_t* out) {
  uint32_t rest = in, result = 0;
  for (const FlagBit& b : kOpenFlagTable) {
    const uint32_t from = d == Direction::kToHost ? b.guest_ : b.host_;
    const uint32_t to = d == Direction::kToHost ? b.host_ : b.guest_;
    if (in & from) {
      result |= to;
      rest &= ~from;
    }
  }
  *out = result;
  return rest != 0;
}

lkv_OpenFdAccount gAccount;

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  uint16_t reclen;
  uint8_t type;
  char name[];
};

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

lkv_OpenFdAccount* lkv_OpenFdCount() { return &gAccount; }

namespace {

// Calls visit(fd) for every entry of /proc/self/fd but the listing's own descriptor and
// the high area; false when the listing cannot be read completely.
template <class Visit>
bool ForEachGuestFd(Visit visit) {
  const long dir = qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD, long("/proc/self/fd/"),
                                  QLIBC_O_RDONLY | QLIBC_O_DIRECTORY | QLIBC_O_CLOEXEC, 0);
  if (qlibc_IsSyscallError(dir)) return false;
  alignas(8) char buf[2048];
  // The listing fills a call's buffer until the next entry does not fit: a reply that left
  // room for the longest entry (a ten-digit number) was the last, and the call that would
  // only say so is saved.
  constexpr long kLongestEntry = 40;
  for (long n = sizeof(buf); n > long(sizeof(buf)) - kLongestEntry;) {
    n = qlibc_syscall3(QLIBC_SYS_getdents64, dir, long(buf), sizeof(buf));
    if (n == 0) break;
    if (qlibc_IsSyscallError(n)) {
      qlibc_syscall1(QLIBC_SYS_close, dir);
      return false;
    }
    for (long pos = 0; pos < n;) {
      const Dirent64* e = reinterpret_cast<const Dirent64*>(buf + pos);
      pos += e->reclen;
      if (IsDotOrDotDot(e->name)) continue;
      const long fd = qlibc_strtol(e->name, nullptr, 10);
      if (fd == dir || lkv_IsHiFd(int(fd))) continue;
      visit(int32_t(fd));
    }
  }
  qlibc_syscall1(QLIBC_SYS_close, dir);
  return true;
}

}  // namespace

int32_t lkv_CountInitialOpenFds(lkv_OpenFdAccount* account) {
  account->enabled_ = 0;
  int32_t count = 0;
  if (!ForEachGuestFd([&](int32_t) { ++count; })) return -1;
  account->enabled_ = 1;
  return count;
}

int32_t lkv_HighestGuestFd() {
  int32_t highest = -1;
  if (!ForEachGuestFd([&](int32_t fd) { highest = fd > highest ? fd : highest; })) return -1;
  return highest;
}

bool lkv_ConvertOpenFlagsToHost(const uint32_t* guest_flags, uint32_t* host_flags) {
  return Convert(Direction::kToHost, *guest_flags, host_flags);
}

bool lkv_ConvertOpenFlagsToGuest(const uint32_t* host_flags, uint32_t* guest_flags) {
  return Convert(Direction::kToGuest, *host_flags, guest_flags);
}

void lkv_OpenFdAdded(int32_t k) { __atomic_fetch_add(&gAccount.count_, k, __ATOMIC_SEQ_CST); }

void lkv_OpenFdRemoved() {
  if (__atomic_sub_fetch(&gAccount.count_, 1, __ATOMIC_SEQ_CST) < 0)
    __atomic_store_n(&gAccount.enabled_, 0, __ATOMIC_SEQ_CST);
}
