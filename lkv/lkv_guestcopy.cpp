#include "lkv/lkv_guestcopy.h"

#include "lkv/lkv_vfs_vpaths.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_syscall.h"
#include "lkvbase/lkv_mman.h"
#include "option/option.h"
#include "qlibc/qlibc_sys.h"
#include "tp/tp_iface.h"
#include "tp/tp_real.h"
#include "tsp/tsp_model.h"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t(0);

// Forward copy, 16-byte blocks then bytes; bytes throughout when the regions lie within 16
// bytes of each other or the length is short, so an overlapping copy reads each byte before
// the copy overwrites it.
void CopyForward(uint8_t* dst, const uint8_t* src, uint64_t n) {
  const uint64_t gap = dst > src ? uint64_t(dst - src) : uint64_t(src - dst);
  uint64_t i = 0;
  if (n >= 16 && gap >= 16) {
    for (; i + 16 <= n; i += 16) {
      uint64_t a, b;
      __builtin_memcpy(&a, src + i, 8);
      __builtin_memcpy(&b, src + i + 8, 8);
      __builtin_memcpy(dst + i, &a, 8);
      __builtin_memcpy(dst + i + 8, &b, 8);
    }
  }
  for (; i < n; ++i) dst[i] = reinterpret_cast<const volatile uint8_t*>(src)[i];
}

void LockMman(int line) { tsp_AcquireLock(&gAplGuestMmanLock, "lkv_mman", line); }
void UnlockMman() { tsp_ReleaseLock(&gAplGuestMmanLock); }

// zorrun_dev's --kernel-write-delay: the time between the drop of the translations under a
// call's output and the call, stretched, so that other threads' translations meet it.
void KernelWriteDelay() {
  if (!option_IsIntValueSet(OPTION_ID_kernel_write_delay)) return;
  const long usec = option_GetIntValue(OPTION_ID_kernel_write_delay);
  const long ts[2] = {usec / 1000000, usec % 1000000 * 1000};
  qlibc_syscall4(QLIBC_SYS_clock_nanosleep, 1 /* CLOCK_MONOTONIC */, 0, long(ts), 0);
}

}  // namespace

bool lkv_IsInGuestBounds(uint64_t a, uint64_t length) {
  const lkv_GuestMman& m = gLkvGuestMman;
  return m.guest_low_ <= a && a <= m.guest_high_ && m.guest_high_ - a >= length;
}

bool lkv_CheckedRangeOk(uint64_t a, uint64_t length, int32_t prot) {
  if (a == kAllOnes || a + length < a) return false;
  if (length == 0) return gLkvGuestMman.isRangeAccessibleLocked(a, 1, prot) != 0;
  return gLkvGuestMman.isRangeAccessibleLocked(a, length, prot) != 0;
}

int32_t lkv_CopyFromGuestLocked(uint64_t src, void* dst, uint32_t length) {
  if (lkv_GuestAccessChecked()) {
    if (!lkv_CheckedRangeOk(src, length, LKV_PROT_READ)) return kLkvEfault;
    CopyForward(static_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), length);
    return 0;
  }
  if (!lkv_IsInGuestBounds(src, length)) return kLkvEfault;
  if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return kLkvEfault;
  lkv_GuardBegin();
  CopyForward(static_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), length);
  lkv_GuardEnd();
  return 0;
}

int32_t lkv_CopyFromGuest(uint64_t src, void* dst, uint32_t length) {
  LockMman(__LINE__);
  const int32_t r = lkv_CopyFromGuestLocked(src, dst, length);
  UnlockMman();
  return r;
}

int32_t lkv_ReadGuestU64(uint64_t src, uint64_t* dst) {
  if (lkv_GuestAccessChecked()) {
    if (src > kAllOnes - 8 || !gLkvGuestMman.isRangeAccessibleLocked(src, 8, LKV_PROT_READ))
      return kLkvEfault;
    *dst = *reinterpret_cast<const volatile uint64_t*>(src);
    return 0;
  }
  const lkv_GuestMman& m = gLkvGuestMman;
  if (!(m.guest_low_ <= src && src <= m.guest_high_ && m.guest_high_ - src > 7)) return kLkvEfault;
  if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return kLkvEfault;
  lkv_GuardBegin();
  uint64_t v;
  CopyForward(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<const uint8_t*>(src), 8);
  lkv_GuardEnd();
  *dst = v;
  return 0;
}

int32_t lkv_CopyStringFromGuest(uint64_t src, char* dst, uint32_t limit, int32_t overflow) {
  LockMman(__LINE__);
  const bool checked = lkv_GuestAccessChecked();
  const lkv_GuestMman& m = gLkvGuestMman;
  int32_t result = overflow;
  auto page_ok = [&](uint64_t a) {
    return checked ? gLkvGuestMman.isRangeAccessibleLocked(a, 1, LKV_PROT_READ) != 0
                   : m.guest_low_ <= a && a < m.guest_high_;
  };
  if (checked ? (src == kAllOnes || !page_ok(src)) : !(m.guest_low_ <= src && src < m.guest_high_)) {
    UnlockMman();
    return kLkvEfault;
  }
  if (!checked && qlibc_setjmp(lkv_GuardJmpBuf()) != 0) {
    UnlockMman();
    return kLkvEfault;
  }
  if (!checked) lkv_GuardBegin();
  for (uint32_t i = 0; i < limit; ++i) {
    const uint64_t a = src + i;
    if ((a & (kLkvPageSize - 1)) == 0 && !page_ok(a)) {
      result = kLkvEfault;
      break;
    }
    const char c = *reinterpret_cast<const volatile char*>(a);
    dst[i] = c;
    if (c == 0) {
      result = int32_t(i + 1);
      break;
    }
  }
  if (!checked) lkv_GuardEnd();
  UnlockMman();
  return result;
}

int32_t lkv_CopyPathFromGuest(uint64_t src, char* dst) {
  return lkv_CopyStringFromGuest(src, dst, kLkvPathMax, -kLkvEnametoolong);
}

int32_t lkv_CopyLongPathFromGuest(uint64_t src, char* dst) {
  return lkv_CopyStringFromGuest(src, dst, kLkvPathMax + 1, -kLkvEnametoolong);
}

int32_t lkv_CopyToGuestLocked(uint64_t dst, const void* src, uint32_t length) {
  // Translations of the pages go first, and with them the write protection, so the copy
  // does not take the protection fault.
  if (lkv_GuestAccessChecked()) {
    if (!lkv_CheckedRangeOk(dst, length, LKV_PROT_WRITE)) return kLkvEfault;
    if (length != 0) tp_InvalidateGuestRange(dst, length, 0);
    CopyForward(reinterpret_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length);
    return 0;
  }
  if (!lkv_IsInGuestBounds(dst, length)) return kLkvEfault;
  if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return kLkvEfault;
  if (length != 0) tp_InvalidateGuestRange(dst, length, 0);
  lkv_GuardBegin();
  CopyForward(reinterpret_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length);
  lkv_GuardEnd();
  return 0;
}

int32_t lkv_CopyToGuest(uint64_t dst, const void* src, uint32_t length) {
  tsp_AcquireLock(&gAplTCRemoveLock, "lkv_mman", __LINE__);
  LockMman(__LINE__);
  const int32_t r = lkv_CopyToGuestLocked(dst, src, length);
  UnlockMman();
  tsp_ReleaseLock(&gAplTCRemoveLock);
  return r;
}

bool lkv_KernelWriteScope::add(uint64_t dst, uint64_t length) {
  if (length == 0 || !lkv_IsInGuestBounds(dst, length)) return false;
  if (!tp_RangeMayBeWriteProtected(dst, length)) {
    KernelWriteDelay();
    return false;
  }
  // The mark comes before the drop: a translation installed before it is dropped here, one
  // installed after it is made with code checks.
  if (mark_count_ < kOwnMarks) {
    marks_[mark_count_++] = tp_BeginKernelWrite(dst, length);
  } else {
    const uint64_t end = dst + length;
    const bool first = span_mark_ < 0;
    if (first || dst < span_first_ || end > span_end_) {
      span_first_ = first || dst < span_first_ ? dst : span_first_;
      span_end_ = first || end > span_end_ ? end : span_end_;
      const int32_t wider = tp_BeginKernelWrite(span_first_, span_end_ - span_first_);
      tp_EndKernelWrite(span_mark_);
      span_mark_ = wider;
    }
  }
  if (tp_TranslationOverlapsRange(dst, length, true)) {
    tsp_AcquireLock(&gAplTCRemoveLock, "lkv_mman", __LINE__);
    LockMman(__LINE__);
    tp_InvalidateGuestRange(dst, length, 0);
    UnlockMman();
    tsp_ReleaseLock(&gAplTCRemoveLock);
  }
  KernelWriteDelay();
  return true;
}

lkv_KernelWriteScope::~lkv_KernelWriteScope() {
  for (uint32_t i = 0; i < mark_count_; ++i) tp_EndKernelWrite(marks_[i]);
  tp_EndKernelWrite(span_mark_);
}
