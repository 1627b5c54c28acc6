#pragma once
// Safe access to guest memory for system-call handlers and other runtime code. A guest
// pointer may be anything, so every access is range-checked against the guest bounds (or,
// in checked mode, the mapping list), a fault that still happens is caught through the
// thread's guard point, and translated code is invalidated before guest memory is written.
// A bad pointer is reported as -14.
#include <stdint.h>

#include "lkv/lkv_limits.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_setjmp.h"

extern "C" {
// The guarded copies. Results: 0 or -14.
int32_t lkv_CopyFromGuest(uint64_t guest_src, void* host_dst, uint32_t length);
int32_t lkv_CopyFromGuestLocked(uint64_t guest_src, void* host_dst, uint32_t length);
int32_t lkv_ReadGuestU64(uint64_t guest_src, uint64_t* host_dst);
int32_t lkv_CopyToGuest(uint64_t guest_dst, const void* host_src, uint32_t length);
// The caller holds kTCRemove and kGuestMman.
int32_t lkv_CopyToGuestLocked(uint64_t guest_dst, const void* host_src, uint32_t length);
// Length with the NUL, -14, or overflow_result when limit bytes hold no NUL.
int32_t lkv_CopyStringFromGuest(uint64_t guest_src, char* host_dst, uint32_t limit,
                                int32_t overflow_result);
// Limits 4096 and 4097 bytes; -36 beyond.
int32_t lkv_CopyPathFromGuest(uint64_t guest_src, char* host_dst);
int32_t lkv_CopyLongPathFromGuest(uint64_t guest_src, char* host_dst);
}


// The calling thread's guard state.
inline qlibc_jmp_buf* lkv_GuardJmpBuf() {
  return reinterpret_cast<qlibc_jmp_buf*>(msem_CurrentThreadArea()->guard_jmpbuf_);
}
inline volatile uint8_t& lkv_GuestAccessActive() {
  return msem_CurrentThreadArea()->guest_access_active_;
}
inline bool lkv_GuestAccessChecked() { return msem_CurrentThreadArea()->guest_access_checked_ != 0; }

// Opens and closes a guarded access: the fault handler sees the active byte, clears it and
// resumes at the guard point with 1. Use as
//   if (qlibc_setjmp(lkv_GuardJmpBuf()) != 0) return -14;  lkv_GuardBegin(); ...; lkv_GuardEnd();
inline void lkv_GuardBegin() {
  lkv_GuestAccessActive() = 1;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void lkv_GuardEnd() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  lkv_GuestAccessActive() = 0;
}

// The kernel is about to write guest ranges for the guest (a call's outputs), until the
// scope ends. Translations of their pages go first, as for a guest store, since their write
// protection would fail the call with EFAULT; and until the scope ends, code another thread
// translates on those pages is made with code checks and leaves them writable, so that no
// protection comes back before the kernel's write (the code checks see what it writes).
// Only ranges on pages that have ever been write-protected for a translation are marked:
// the others cost a look at the hint bits. Declared just before the host call, so that it
// ends with it.
class lkv_KernelWriteScope {
 public:
  lkv_KernelWriteScope() = default;
  lkv_KernelWriteScope(uint64_t guest_dst, uint64_t length) { add(guest_dst, length); }
  ~lkv_KernelWriteScope();
  lkv_KernelWriteScope(const lkv_KernelWriteScope&) = delete;
  lkv_KernelWriteScope& operator=(const lkv_KernelWriteScope&) = delete;
  // Whether the range was marked.
  bool add(uint64_t guest_dst, uint64_t length);

 private:
  // Marks of their own for the first ranges; a vector's further ones share a mark of the
  // span that holds them all.
  static constexpr uint32_t kOwnMarks = 6;
  int32_t marks_[kOwnMarks];
  uint32_t mark_count_ = 0;
  int32_t span_mark_ = -1;
  uint64_t span_first_ = 0, span_end_ = 0;
};

// Whether [a, a + length) lies in the guest bounds (an inclusive high bound).
bool lkv_IsInGuestBounds(uint64_t a, uint64_t length);
// The x86-64 kernel's first look at a user range, before it checks descriptors or flags:
// only that the range ends below the user address limit, without wrapping. Calls that take
// a buffer with a length clamp the length to kLkvMaxRwCount first.
constexpr uint64_t kLkvX86UserLimit = 0x7ffffffff000ull;
constexpr uint64_t kLkvMaxRwCount = 0x7ffff000ull;
inline bool lkv_X86AccessOk(uint64_t a, uint64_t length) {
  const uint64_t end = a + length;
  return end >= a && end <= kLkvX86UserLimit;
}
inline uint64_t lkv_ClampRwCount(uint64_t length) {
  return length > kLkvMaxRwCount ? kLkvMaxRwCount : length;
}
// Checked mode: whether contiguous records with every bit of prot cover the range, which
// neither wraps nor starts at all ones. The caller holds kGuestMman.
bool lkv_CheckedRangeOk(uint64_t a, uint64_t length, int32_t prot);
