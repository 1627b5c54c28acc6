#include "msem/msem_atomic.h"

#include "defs/trap_cpu.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_guestmem.h"
#include "msem/msem_segment.h"
#include "qlog/qlog.h"
#include "msem/msem_exception.h"
#if defined(__aarch64__)
#include "apl/apl_statics.h"
#include "tsp/tsp_model.h"
#endif

namespace {

constexpr int kGprRax = 0, kGprRcx = 1, kGprRdx = 2, kGprRbx = 3;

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
// While the lock is held, pending_lock_ names it: a fault in the plain accesses leaves the
// routine for good, and the internal-event handler releases what pending_lock_ names.
// A locked x86 instruction is a full barrier whatever its alignment; the lock alone orders
// only what lies inside it, so guest accesses before and after are fenced as well.
struct UnalignedGuard {
  explicit UnalignedGuard(int line) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    msemx86_AcquireUnalignedAtomicLock(line);
  }
  ~UnalignedGuard() {
    msemx86_ReleaseUnalignedAtomicLock();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
};

template <typename T>
T LoadPlain(uint64_t address) { return msem_LoadGuest<T>(address); }
template <typename T>
void StorePlain(uint64_t address, T v) { msem_StoreGuest<T>(address, v); }

// Replaces the operand of width T by next(old) atomically; returns old.
template <typename T, typename F>
T Update(uint64_t address, F next, int line) {
  if (address % sizeof(T) != 0) {
    UnalignedGuard g(line);
    const T old = LoadPlain<T>(address);
    StorePlain<T>(address, next(old));
    return old;
  }
  T* p = reinterpret_cast<T*>(address);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, next(old), true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return old;
}

// One operation of width T: the result (new value, or old for Xchg) as the caller sees it.
template <typename T>
uint64_t Rmw(uint32_t op, uint64_t address, uint64_t value) {
  auto next = [op, value](T old) -> uint64_t {
    return sizeof(T) == 8 ? Compute<uint64_t>(op, uint64_t(old), value)
                          : uint64_t(Compute<uint32_t>(op, uint32_t(old), uint32_t(value)));
  };
  const T old = Update<T>(address, [&next](T o) { return T(next(o)); }, __LINE__);
  return op == kMsemAtomicXchg ? uint64_t(old) : next(old);
}

template <typename T>
uint64_t BitOp(uint32_t kind, uint64_t address, uint64_t bit) {
  const T m = T(T(1) << (bit % (8 * sizeof(T))));
  auto next = [kind, m](T o) -> T {
    return kind == kMsemLockBtc ? T(o ^ m) : kind == kMsemLockBts ? T(o | m) : T(o & ~m);
  };
  return uint64_t(Update<T>(address, next, __LINE__));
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

#if defined(__aarch64__)
// CASPAL: one 16-byte compare-and-swap; (lo, hi) in, the old 16 bytes out. Needs the
// large-system atomics, which the caller has checked.
void Cas128(uint64_t address, uint64_t& lo, uint64_t& hi, uint64_t newLo, uint64_t newHi) {
  register uint64_t x0 asm("x0") = lo;
  register uint64_t x1 asm("x1") = hi;
  register uint64_t x2 asm("x2") = newLo;
  register uint64_t x3 asm("x3") = newHi;
  asm volatile(".arch_extension lse\n\tcaspal x0, x1, x2, x3, [%[p]]"
               : "+r"(x0), "+r"(x1)
               : "r"(x2), "r"(x3), [p] "r"(address)
               : "memory");
  lo = x0;
  hi = x1;
}
#endif

// The end of every CMPXCHG8B/16B: ZF, and on a mismatch the accumulator pair gets the old
// operand (for 8 bytes each half zero-extended into RAX and RDX).
void FinishCmpxchgPair(uint64_t oldLo, uint64_t oldHi, uint64_t expLo, uint64_t expHi) {
  msem_GuestContext* ctx = msem_CurrentContext();
  if (oldLo == expLo && oldHi == expHi) {
    ctx->zf_ = 1;
    return;
  }
  ctx->gpr_[kGprRax] = oldLo;
  ctx->gpr_[kGprRdx] = oldHi;
  ctx->zf_ = 0;
}

// CMPXCHG16B takes only a 16-byte aligned operand, with or without LOCK: any other raises
// #GP before memory is touched.
void RequireCmpxchg16bAlignment(uint64_t address) {
  if (address % 16 != 0) trap_RaiseGuestException(kMsemVectorGp, 0);
}

void RequireLse() {
  // Without the host's 16-byte compare-and-swap the virtual CPU does not offer CMPXCHG16B:
  // the instruction faults as an unsupported one would.
  if ((gTrapHostFeatures & kTrapHostFeatureLse) == 0) trap_RaiseGuestException(kMsemVectorGp, 0);
}

}  // namespace

void msemx86_AcquireUnalignedAtomicLock(int line) {
#if defined(__aarch64__)
  tsp_AcquireLock(&gAplUnalignedAtomicLock, "msemx86_atomic.cc", line);
  msem_CurrentThreadArea()->pending_lock_ = reinterpret_cast<uint64_t>(&gAplUnalignedAtomicLock);
#else
  (void)line;  // the hosted tree's tests are single-threaded
#endif
}

void msemx86_ReleaseUnalignedAtomicLock() {
#if defined(__aarch64__)
  msem_CurrentThreadArea()->pending_lock_ = 0;
  tsp_ReleaseLock(&gAplUnalignedAtomicLock);
#endif
}

void msemx86_ReleasePendingAtomicLock() {
#if defined(__aarch64__)
  msem_ThreadArea* area = msem_CurrentThreadArea();
  tsp_Lock* held = reinterpret_cast<tsp_Lock*>(area->pending_lock_);
  if (held == nullptr) return;
  area->pending_lock_ = 0;
  tsp_ReleaseLock(held);
#endif
}

uint64_t msemx86_LockBitOpMem(uint32_t kind, uint64_t address, uint64_t size, uint64_t bit) {
  switch (size) {
    case 8: return BitOp<uint64_t>(kind, address, bit);
    case 4: return BitOp<uint32_t>(kind, address, bit);
    default: return BitOp<uint16_t>(kind, address, bit);
  }
}

void msemx86_LockCmpxchg8b(uint64_t address) {
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t expected = uint64_t(uint32_t(ctx->gpr_[kGprRdx])) << 32 | uint32_t(ctx->gpr_[kGprRax]);
  const uint64_t desired = uint64_t(uint32_t(ctx->gpr_[kGprRcx])) << 32 | uint32_t(ctx->gpr_[kGprRbx]);
  const uint64_t old = Cmpxchg<uint64_t>(address, desired, expected);
  FinishCmpxchgPair(uint32_t(old), old >> 32, uint32_t(expected), expected >> 32);
}

void msemx86_LockCmpxchg16b(uint64_t address) {
  RequireLse();
  RequireCmpxchg16bAlignment(address);
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t expLo = ctx->gpr_[kGprRax], expHi = ctx->gpr_[kGprRdx];
  uint64_t lo = expLo, hi = expHi;
#if defined(__aarch64__)
  Cas128(address, lo, hi, ctx->gpr_[kGprRbx], ctx->gpr_[kGprRcx]);
#else
  lo = LoadPlain<uint64_t>(address);
  hi = LoadPlain<uint64_t>(address + 8);
  if (lo == expLo && hi == expHi) {
    StorePlain<uint64_t>(address, ctx->gpr_[kGprRbx]);
    StorePlain<uint64_t>(address + 8, ctx->gpr_[kGprRcx]);
  }
#endif
  FinishCmpxchgPair(lo, hi, expLo, expHi);
}

void msemx86_Cmpxchg8b(uint64_t offset, uint64_t segment) {
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t old = LoadPlain<uint64_t>(msemx86_SegmentOperand(segment, offset, 8));
  const uint64_t expected = uint64_t(uint32_t(ctx->gpr_[kGprRdx])) << 32 | uint32_t(ctx->gpr_[kGprRax]);
  if (old == expected) {
    // The segment is looked up again for the write, as the processor does.
    StorePlain<uint64_t>(msemx86_SegmentOperand(segment, offset, 8),
                         uint64_t(uint32_t(ctx->gpr_[kGprRcx])) << 32 | uint32_t(ctx->gpr_[kGprRbx]));
  }
  FinishCmpxchgPair(uint32_t(old), old >> 32, uint32_t(expected), expected >> 32);
}

void msemx86_Cmpxchg16b(uint64_t offset, uint64_t segment) {
  RequireLse();
  RequireCmpxchg16bAlignment(msemx86_SegmentOperand(segment, offset, 8));
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t lo = LoadPlain<uint64_t>(msemx86_SegmentOperand(segment, offset, 8));
  const uint64_t hi = LoadPlain<uint64_t>(msemx86_SegmentOperand(segment, offset + 8, 8));
  const uint64_t expLo = ctx->gpr_[kGprRax], expHi = ctx->gpr_[kGprRdx];
  if (lo == expLo && hi == expHi) {
    StorePlain<uint64_t>(msemx86_SegmentOperand(segment, offset, 8), ctx->gpr_[kGprRbx]);
    StorePlain<uint64_t>(msemx86_SegmentOperand(segment, offset + 8, 8), ctx->gpr_[kGprRcx]);
  }
  FinishCmpxchgPair(lo, hi, expLo, expHi);
}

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
