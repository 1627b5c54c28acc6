#pragma once
// The atomic routines that translated code calls for LOCK-prefixed read-modify-writes when it
// does not use inline atomic instructions (a host without the large-system atomics, an
// interpreted or single-stepped thread): exclusive-monitor loops between full barriers on
// naturally aligned operands, a process-wide lock around plain accesses otherwise.
#include <stdint.h>

// Atomic ALU operations in macrocall order: Add, Sub, Rsub, And, Or, Xor (ids 258 + 4 op +
// log2 size), then Xchg (282 + log2 size).
enum msemx86_AtomicOp : uint32_t {
  kMsemAtomicAdd = 0,
  kMsemAtomicSub = 1,
  kMsemAtomicRsub = 2,
  kMsemAtomicAnd = 3,
  kMsemAtomicOr = 4,
  kMsemAtomicXor = 5,
  kMsemAtomicXchg = 6,
};
inline constexpr int kMsemAtomicFirst = 258;
inline constexpr int kMsemAtomicLast = 285;
inline constexpr int kMsemLockCmpxchgFirst = 187;
inline constexpr int kMsemLockCmpxchgLast = 190;

// (host address, operand) -> the new memory value (Xchg: the old one). 8-, 16- and 32-bit
// operations compute in 32 bits; only the low operand-size bits of the result are meaningful.
uint64_t msemx86_AtomicRmw(uint32_t op, uint32_t log2Size, uint64_t address, uint64_t value);
// (host address, new value, expected value) -> the old memory value; new is stored when old
// equals expected.
uint64_t msemx86_LockCmpxchg(uint32_t log2Size, uint64_t address, uint64_t newValue,
                             uint64_t expected);

// The macrocall entries: one per id, with the routine's arguments in X0-X2.
template <int Id>
uint64_t msemx86_AtomicEntry(uint64_t address, uint64_t value) {
  static_assert(Id >= kMsemAtomicFirst && Id <= kMsemAtomicLast);
  return msemx86_AtomicRmw(uint32_t(Id - kMsemAtomicFirst) / 4, uint32_t(Id - kMsemAtomicFirst) % 4,
                           address, value);
}
template <int Id>
uint64_t msemx86_LockCmpxchgEntry(uint64_t address, uint64_t newValue, uint64_t expected) {
  static_assert(Id >= kMsemLockCmpxchgFirst && Id <= kMsemLockCmpxchgLast);
  return msemx86_LockCmpxchg(uint32_t(Id - kMsemLockCmpxchgFirst), address, newValue, expected);
}
