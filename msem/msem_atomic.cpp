#include "msem/msem_atomic.h"

#include "debug/dbg_dumphook.h"
#include "qlog/qlog.h"
#if defined(__aarch64__)
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"
#endif

namespace {

// The new value of a read-modify-write at width W (32 bits serves the narrower widths too).
template <typename W>
W Compute(uint32_t op, W old, W v) {
  switch (op) {
    case kMsemAtomicAdd: return old + v;
    case kMsemAtomicSub: return old - v;
    case kMsemAtomicRsub: return v - old;
    case kMsemAtomicAnd: return old & v;
    case kMsemAtomicOr: return old | v;
    case kMsemAtomicXor: return old ^ v;
    default: return v;
  }
}

// Misaligned operands serialise among themselves only: an exclusive access needs natural
// alignment. The hosted tree has no ordered locks; its host CPU makes the plain accesses
// below atomic enough for its single-threaded tests.
struct UnalignedGuard {
#if defined(__aarch64__)
  explicit UnalignedGuard(int line) { tsp_AcquireLock(&gAplUnalignedAtomicLock, "msemx86_atomic.cc", line); }
  ~UnalignedGuard() { tsp_ReleaseLock(&gAplUnalignedAtomicLock); }
#else
  explicit UnalignedGuard(int) {}
#endif
};

template <typename T>
T LoadPlain(uint64_t address) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}
template <typename T>
void StorePlain(uint64_t address, T v) {
  __builtin_memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// One operation of width T: the result (new value, or old for Xchg) as the caller sees it.
template <typename T>
uint64_t Rmw(uint32_t op, uint64_t address, uint64_t value) {
  auto next = [op, value](T old) -> uint64_t {
    return sizeof(T) == 8 ? Compute<uint64_t>(op, uint64_t(old), value)
                          : uint64_t(Compute<uint32_t>(op, uint32_t(old), uint32_t(value)));
  };
  if (address % sizeof(T) != 0) {
    UnalignedGuard g(__LINE__);
    const T old = LoadPlain<T>(address);
    const uint64_t n = next(old);
    StorePlain<T>(address, T(n));
    return op == kMsemAtomicXchg ? uint64_t(old) : n;
  }
  T* p = reinterpret_cast<T*>(address);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  uint64_t n;
  do {
    n = next(old);
  } while (!__atomic_compare_exchange_n(p, &old, T(n), true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return op == kMsemAtomicXchg ? uint64_t(old) : n;
}

template <typename T>
uint64_t Cmpxchg(uint64_t address, uint64_t newValue, uint64_t expected) {
  if (address % sizeof(T) != 0) {
    UnalignedGuard g(__LINE__);
    const T old = LoadPlain<T>(address);
    if (old == T(expected)) StorePlain<T>(address, T(newValue));
    return uint64_t(old);
  }
  T* p = reinterpret_cast<T*>(address);
  T old = T(expected);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_compare_exchange_n(p, &old, T(newValue), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return uint64_t(old);
}

}  // namespace

uint64_t msemx86_AtomicRmw(uint32_t op, uint32_t log2Size, uint64_t address, uint64_t value) {
  if (op > kMsemAtomicXchg) zor_Error("msemx86_atomic", __LINE__, "Unknown atomic type.\n");
  switch (log2Size) {
    case 0: return Rmw<uint8_t>(op, address, value);
    case 1: return Rmw<uint16_t>(op, address, value);
    case 2: return Rmw<uint32_t>(op, address, value);
    default: return Rmw<uint64_t>(op, address, value);
  }
}

uint64_t msemx86_LockCmpxchg(uint32_t log2Size, uint64_t address, uint64_t newValue, uint64_t expected) {
  switch (log2Size) {
    case 0: return Cmpxchg<uint8_t>(address, newValue, expected);
    case 1: return Cmpxchg<uint16_t>(address, newValue, expected);
    case 2: return Cmpxchg<uint32_t>(address, newValue, expected);
    default: return Cmpxchg<uint64_t>(address, newValue, expected);
  }
}

DBG_GUEST_STATE_DUMP_ENTRY()
