#pragma once
// Code buffers of the mapper: the main code and comp code buffers of the block being
// mapped, the two relocation lists, and the word emitter every encoder goes through.
//
// The buffers carry their capacities: an emit or a relocation record that does not fit is
// dropped and marks the buffers as overflowed, a state that stays until the owner starts
// over. The translation driver then discards the output and retries with a shorter trace,
// so nothing is ever written past the end of a buffer.
#include <stddef.h>
#include <stdint.h>

// An mcall relocation: a patchable site in generated code and what to patch it with.
struct qbarm_McallReloc {
  int32_t target;       // macrocall id whose entry address an absolute kind receives
  uint32_t zero0;
  uint64_t zero1;
  uint32_t siteOffset;  // byte offset of the patched sequence
  uint32_t altOffset;   // local target of an unlinked conditional branch, else 0
  uint8_t kind;         // qbarm_PatchKind
  uint8_t isGaddr;      // 1 for a guest-address relocation
  uint8_t zero2[6];
};
static_assert(sizeof(qbarm_McallReloc) == 32);
static_assert(offsetof(qbarm_McallReloc, siteOffset) == 16 &&
              offsetof(qbarm_McallReloc, altOffset) == 20 &&
              offsetof(qbarm_McallReloc, kind) == 24 && offsetof(qbarm_McallReloc, isGaddr) == 25);

// A relocation list: this header, then count records.
struct alignas(8) qbarm_RelocList {
  uint32_t count;
  uint32_t zero;
  qbarm_McallReloc* records() { return reinterpret_cast<qbarm_McallReloc*>(this + 1); }
  const qbarm_McallReloc* records() const {
    return reinterpret_cast<const qbarm_McallReloc*>(this + 1);
  }
};
static_assert(sizeof(qbarm_RelocList) == 8);

// Bytes a list of n records takes.
constexpr size_t qbarm_RelocListBytes(uint32_t n) {
  return sizeof(qbarm_RelocList) + size_t(n) * sizeof(qbarm_McallReloc);
}

// Main code beyond this distance from the last CompCode entry gets a new one at the next
// instruction boundary, so that a fault's nearest entry stays within reach.
inline constexpr uint32_t kQbarmCompCodeSpacing = 4096 - 200;

// The leading fields of the mapper state. Encoders take a pointer to it (the code-buffer
// handle) as their first argument.
struct qbarm_CodeBuffers {
  uint8_t* mainCode_;
  uint32_t mainLength_;
  qbarm_RelocList* relocs_;
  qbarm_RelocList* gaddrRelocs_;
  uint32_t mode_;  // 1: the comp code buffer is current; anything else: the main buffer
  uint8_t pollPending_;
  uint32_t lastCompCodeOffset_;
  uint8_t* compCode_;
  uint32_t compLength_;
  // Capacities in bytes (code) and records (lists), and the sticky overflow mark.
  uint32_t mainCapacity_;
  uint32_t compCapacity_;
  uint32_t relocCapacity_;
  uint32_t gaddrRelocCapacity_;
  bool overflowed_;
  // Where a placeholder goes once its buffer is full, so that its later fill-in is
  // harmless.
  uint32_t sink_;
};

using qbarm_Handle = qbarm_CodeBuffers*;

// Sets up empty buffers over caller-owned memory; both relocation lists start empty.
void qbarm_InitCodeBuffers(qbarm_Handle h, uint8_t* mainCode, uint32_t mainCapacity,
                           uint8_t* compCode, uint32_t compCapacity, qbarm_RelocList* relocs,
                           uint32_t relocCapacity, qbarm_RelocList* gaddrRelocs,
                           uint32_t gaddrRelocCapacity);

// True once an emit or a relocation record did not fit: the output is incomplete.
inline bool qbarm_Overflowed(const qbarm_CodeBuffers* h) { return h->overflowed_; }

// Every encoder ends here, thousands of times per block: one branch picks the buffer, and
// the capacity test is one comparison (the length plus the word, counted in 64 bits, past
// the capacity).
inline void qbarm_EmitWord(qbarm_Handle h, uint32_t word) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are stored as they stand");
  // The length is read once and stored before the word: a store into the code may alias the
  // record as far as the compiler knows, so after it the length would be loaded again. One
  // word store, as the code is at least 4-byte aligned or the host takes it unaligned.
  if (h->mode_ != 1) {
    const uint32_t at = h->mainLength_;
    if (uint64_t(at) + 4 > h->mainCapacity_) {
      h->overflowed_ = true;
      return;
    }
    h->mainLength_ = at + 4;
    __builtin_memcpy(h->mainCode_ + at, &word, 4);
  } else {
    const uint32_t at = h->compLength_;
    if (uint64_t(at) + 4 > h->compCapacity_) {
      h->overflowed_ = true;
      return;
    }
    h->compLength_ = at + 4;
    __builtin_memcpy(h->compCode_ + at, &word, 4);
  }
}

// Words emitted as qbarm_EmitWord would, one after another, with one capacity check when
// all of them fit.
inline void qbarm_EmitWords(qbarm_Handle h, const uint32_t* words, uint32_t n) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are stored as they stand");
  const bool comp = h->mode_ == 1;
  uint32_t& length = comp ? h->compLength_ : h->mainLength_;
  const uint32_t capacity = comp ? h->compCapacity_ : h->mainCapacity_;
  if (uint64_t(length) + uint64_t(4) * n > capacity) {
    for (uint32_t i = 0; i < n; ++i) qbarm_EmitWord(h, words[i]);
    return;
  }
  __builtin_memcpy((comp ? h->compCode_ : h->mainCode_) + length, words, 4 * n);
  length += 4 * n;
}

// Appends the word 0 and returns where it went, for a later fill-in.
uint32_t* qbarm_EmitPlaceholder(qbarm_Handle h);

// The address the next word will get.
inline uint8_t* qbarm_CurrentCodeAddress(qbarm_Handle h) {
  return h->mode_ == 1 ? h->compCode_ + h->compLength_ : h->mainCode_ + h->mainLength_;
}
inline uint32_t qbarm_CurrentCodeLength(const qbarm_CodeBuffers* h) {
  return h->mode_ == 1 ? h->compLength_ : h->mainLength_;
}

// Appends a cleared record to the mcall (isGaddr false) or guest-address list and returns
// it, or null (and the overflow mark) when the list is full.
qbarm_McallReloc* qbarm_AppendReloc(qbarm_Handle h, bool isGaddr);
