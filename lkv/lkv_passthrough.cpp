#include "lkv/lkv_passthrough.h"

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_hostcall.h"
#include "lkv/lkv_memcalls.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_sys.h"


namespace {

constexpr uint64_t kPageMask = 0xfff;
constexpr uint64_t kMlockallBits = 1 | 2 | 4;
constexpr uint64_t kRemapKeptFlags = 0x7f933;
constexpr uint32_t kCapVersion1 = 0x19980330;
constexpr uint32_t kCapVersion2 = 0x20071026;
constexpr uint32_t kCapVersion3 = 0x20080522;

bool ObjectOk(uint64_t p, uint64_t n) { return lkv_IsInGuestBounds(p, n); }

bool PointerInside(uint64_t p) {
  const lkv_GuestMman& m = gLkvGuestMman;
  return m.guest_low_ <= p && p < m.guest_high_;
}

// A pointer the guard refuses is not refused at once: the kernel checks its other
// arguments first in an order of its own (a bad descriptor or flag before the buffer), so
// the call goes ahead with this address in its place, the last page of the kernel's half,
// which the host kernel (tagged or not) and qemu-user alike refuse with EFAULT at the point
// where they would read or write the guest's.
constexpr uint64_t kUnreachablePointer = 0xfffffffffffff000ull;

// The capability data the kernel reads or writes: one 12-byte record for version 1, two
// for versions 2 and 3; nothing for a version it refuses (it only writes the header back).
// Whether the data pointer passes.
bool CapDataOk(uint64_t header, uint64_t data) {
  uint32_t version = 0;
  if (lkv_CopyFromGuest(header, &version, sizeof(version)) != 0) return true;
  uint64_t bytes = 0;
  if (version == kCapVersion1) bytes = 12;
  else if (version == kCapVersion2 || version == kCapVersion3) bytes = 24;
  else return true;
  return ObjectOk(data, bytes);
}

// The x86-64 kernel's checks of a memory-range call that come before it looks for the
// range's mappings: -errno, 0 to go on to the guards, or 1 when the call succeeds at once
// (an empty range). Page-aligned lengths wrap as in the kernel.
constexpr uint64_t kPageSize = 4096;
uint64_t KernelPageAlign(uint64_t n) { return (n + kPageSize - 1) & ~(kPageSize - 1); }

long MemRangeChecks(const lkv_PassRow& row, const uint64_t* v) {
  const uint64_t start = v[0], length = v[1];
  switch (row.x86_) {
    case 26: {  // msync
      constexpr uint64_t kMsAsync = 1, kMsInvalidate = 2, kMsSync = 4;
      const uint32_t flags = uint32_t(v[2]);
      if ((flags & ~uint32_t(kMsAsync | kMsInvalidate | kMsSync)) != 0) return kLkvEinval;
      if ((start & kPageMask) != 0) return kLkvEinval;
      if ((flags & kMsAsync) && (flags & kMsSync)) return kLkvEinval;
      const uint64_t end = start + KernelPageAlign(length);
      if (end < start) return kLkvEnomem;
      return end == start ? 1 : 0;
    }
    case 28: {  // madvise
      const int32_t advice = int32_t(v[2]);
      const bool known = (advice >= 0 && advice <= 4) || (advice >= 8 && advice <= 25) ||
                         (advice >= 100 && advice <= 103);
      if (!known) return kLkvEinval;
      if ((start & kPageMask) != 0) return kLkvEinval;
      const uint64_t aligned = KernelPageAlign(length);
      if (length != 0 && aligned == 0) return kLkvEinval;
      if (start + aligned < start) return kLkvEinval;
      return start + aligned == start ? 1 : 0;
    }
    case 325:  // mlock2
      if ((uint32_t(v[2]) & ~1u) != 0) return kLkvEinval;
      [[fallthrough]];
    case 149: {  // mlock
      const uint64_t aligned = KernelPageAlign(length + (start & kPageMask));
      if (aligned == 0) return 1;
      const uint64_t first = start & ~kPageMask;
      // A range that wraps is refused by the locked-memory limit or as invalid: the host
      // answers which without locking anything.
      if (first + aligned < first)
        return qlibc_syscall3(284, long(start), long(length), row.x86_ == 325 ? long(uint32_t(v[2])) : 0);
      return 0;
    }
    case 150: {  // munlock
      const uint64_t aligned = KernelPageAlign(length + (start & kPageMask));
      const uint64_t first = start & ~kPageMask;
      if (first + aligned < first) return kLkvEinval;
      return first + aligned == first ? 1 : 0;
    }
    default:
      return 0;
  }
}

// The first failing guard's errno, or 0; pointers that fail theirs become
// kUnreachablePointer in v.
long CheckGuards(const lkv_PassRow& row, uint64_t* v) {
  if ((row.flags_ & kLkvPassPageAligned) && (v[0] & kPageMask) != 0) return kLkvEinval;
  if ((row.flags_ & kLkvPassRusageWho) && !(int64_t(v[0]) >= -1 && int64_t(v[0]) <= 1))
    return kLkvEinval;
  if ((row.flags_ & kLkvPassMlockallFlags) && (v[0] & ~kMlockallBits) != 0) return kLkvEinval;
  for (uint32_t k = 0; k < row.arg_count_; ++k) {
    const lkv_PassArg& a = row.args_[k];
    const uint64_t p = v[k];
    if (a.null_ok_ && p == 0 && a.guard_ != lkv_ArgGuard::kFd) continue;
    bool ok = true;
    switch (a.guard_) {
      case lkv_ArgGuard::kNone:
        break;
      case lkv_ArgGuard::kFd:
        if (lkv_IsHiFd(int(p))) return kLkvEbadf;
        break;
      case lkv_ArgGuard::kObject:
        ok = ObjectOk(p, a.size_);
        break;
      case lkv_ArgGuard::kString:
        ok = PointerInside(p);
        break;
      case lkv_ArgGuard::kBuffer: {
        const uint64_t len = v[a.len_arg_];
        if (len == 0 && a.skip_empty_) break;
        ok = ObjectOk(p, len);
        // A memory range rather than a buffer: the kernel must not see the runtime's pages.
        if (!ok && a.err_ != kLkvEfault) return a.err_;
        break;
      }
      case lkv_ArgGuard::kArray: {
        const int64_t count = int64_t(v[a.len_arg_]);
        const uint64_t bytes = count > 0 ? uint64_t(count) * a.size_ : 0;
        ok = !(count > 0 && bytes / a.size_ != uint64_t(count)) && ObjectOk(p, bytes);
        break;
      }
      case lkv_ArgGuard::kCapData:
        ok = CapDataOk(v[0], p);
        break;
    }
    if (!ok && k == 0 && (row.flags_ & kLkvPassReadsFirst)) return kLkvEfault;
    if (!ok) v[k] = kUnreachablePointer;
  }
  return 0;
}

// The bytes argument k names when the kernel writes them, or 0.
uint64_t WrittenBytes(const lkv_PassArg& a, const uint64_t* v, uint64_t p) {
  if (!a.written_ || p == 0 || p == kUnreachablePointer) return 0;
  switch (a.guard_) {
    case lkv_ArgGuard::kObject: return a.size_;
    case lkv_ArgGuard::kBuffer: return v[a.len_arg_];
    case lkv_ArgGuard::kArray: {
      const int64_t count = int64_t(v[a.len_arg_]);
      return count > 0 ? uint64_t(count) * a.size_ : 0;
    }
    case lkv_ArgGuard::kCapData: return 24;
    default: return 0;
  }
}

// Pages that hold plain translations are write-protected on the host: what the kernel
// writes for the call loses its translations first, as a guest store would, and no other
// thread's translation protects it again before the call is done. The outputs marked so.
// Arguments in the mask (bit k for argument k) are left out: they point at the runtime's
// buffers.
uint32_t MarkOutputs(lkv_KernelWriteScope& scope, const lkv_PassRow& row, const uint64_t* v, uint32_t skip) {
  uint32_t marked = 0;
  for (uint32_t k = 0; k < row.arg_count_; ++k)
    if (!(skip >> k & 1)) marked += scope.add(v[k], WrittenBytes(row.args_[k], v, v[k]));
  return marked;
}

// An output the kernel writes only once the call has taken effect cannot be written again
// by making the call again. Another thread's first translation on its page may protect the
// page while the call is in the kernel (such a page is not marked: it had never been
// protected), and the kernel's write would then fail the call after its effect. So the
// kernel writes such an output into a buffer of the runtime's, which holds the guest's
// bytes first (some of these outputs are read too), and the bytes the kernel changed go to
// the guest afterwards as a guest store would write them, translations dropped. An output
// larger than the buffers, or one the guest cannot read, goes to the kernel as it is.
class AfterEffectOutputs {
 public:
  // Puts buffers in place of the outputs of v that can take one; the mask of those taken.
  uint32_t take(const lkv_PassRow& row, uint64_t* v) {
    for (uint32_t k = 0; k < row.arg_count_; ++k) {
      const lkv_PassArg& a = row.args_[k];
      if (!a.after_effect_) continue;
      const uint64_t n = WrittenBytes(a, v, v[k]);
      const uint32_t at = (used_ + 15) & ~15u;
      if (n == 0 || n > kBytes - at || count_ == kMaxOutputs) continue;
      if (lkv_CopyFromGuest(v[k], now_ + at, uint32_t(n)) != 0) continue;
      __builtin_memcpy(before_ + at, now_ + at, n);
      outputs_[count_++] = {at, uint32_t(n), v[k]};
      used_ = at + uint32_t(n);
      v[k] = uint64_t(now_ + at);
      mask_ |= 1u << k;
    }
    return mask_;
  }
  // The call's result, with the changed bytes given to the guest: EFAULT where they cannot
  // be written, as the kernel's own write would fail.
  long giveBack(long r) {
    for (uint32_t i = 0; i < count_; ++i) {
      const Output& o = outputs_[i];
      for (uint32_t b = 0; b < o.bytes_;) {
        if (now_[o.at_ + b] == before_[o.at_ + b]) {
          ++b;
          continue;
        }
        uint32_t e = b + 1;
        while (e < o.bytes_ && now_[o.at_ + e] != before_[o.at_ + e]) ++e;
        if (lkv_CopyToGuest(o.guest_ + b, now_ + o.at_ + b, e - b) != 0) r = kLkvEfault;
        b = e;
      }
    }
    return r;
  }

 private:
  static constexpr uint32_t kBytes = 512, kMaxOutputs = 2;
  struct Output {
    uint32_t at_, bytes_;
    uint64_t guest_;
  };
  alignas(16) uint8_t now_[kBytes];
  alignas(16) uint8_t before_[kBytes];
  Output outputs_[kMaxOutputs];
  uint32_t count_ = 0, used_ = 0, mask_ = 0;
};

// Whether the kernel writes an output of the call only once it has taken effect: its EFAULT
// there comes too late to make the call again.
bool WritesAfterEffect(const lkv_PassRow& row) {
  for (uint32_t k = 0; k < row.arg_count_; ++k)
    if (row.args_[k].after_effect_) return true;
  return false;
}

long HostCall(const lkv_PassRow& row, const uint64_t* v) {
  return (row.flags_ & kLkvPassPlain)
             ? qlibc_syscall6(row.host_, long(v[0]), long(v[1]), long(v[2]), long(v[3]), long(v[4]), long(v[5]))
             : lkv_HostSyscall(row.host_, long(v[0]), long(v[1]), long(v[2]), long(v[3]), long(v[4]), long(v[5]),
                               lkv_CurrentPollPage());
}

}  // namespace

void lkv_RunPassThrough(const lkv_PassRow& row) {
  msem_GuestContext* c = msem_CurrentContext();
  uint64_t v[6] = {};
  for (uint32_t k = 0; k < row.arg_count_; ++k)
    v[k] = lkv_ReadArgForm(row.args_[k].form_, lkv_SyscallArg(c, int(k)));
  if (row.flags_ & kLkvPassMemRange) {
    const long first = MemRangeChecks(row, v);
    if (first != 0) return lkv_SetSyscallResult(first < 0 ? first : 0);
  }
  if (const long err = CheckGuards(row, v); err != 0) {
    lkv_SetSyscallResult(err);
    return;
  }
  if (row.flags_ & kLkvPassRemapFlags) v[4] &= kRemapKeptFlags;
  if (row.flags_ & kLkvPassMlockallFlags) return lkv_SetSyscallResult(lkv_GuestMlockall(v[0]));
  AfterEffectOutputs late;
  const uint32_t buffered = WritesAfterEffect(row) ? late.take(row, v) : 0;
  long r;
  {
    lkv_KernelWriteScope outputs;
    const uint32_t marked = MarkOutputs(outputs, row, v, buffered);
    r = HostCall(row, v);
    // An output on a page that no translation had ever protected is not marked: another
    // thread's first translation there may protect it before the kernel's write, which then
    // fails the call. Where an output has come to a protected page since, the call is made
    // once more, marked, unless the kernel writes it after the call took effect.
    if (r == kLkvEfault && !WritesAfterEffect(row) && MarkOutputs(outputs, row, v, buffered) > marked)
      r = HostCall(row, v);
  }
  lkv_SetSyscallResult(buffered != 0 ? late.giveBack(r) : r);
}

DBG_GUEST_STATE_DUMP_ENTRY()
