#include "mapper/qbarm_compcode.h"

#include <stddef.h>

#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_regcache.h"
#include "defs/msem_context_offsets.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

// A temporary of the current instruction handed back before the instruction ends.
void ReleaseTemp(qbarm_MapperState* s, uint32_t r) {
  s->regs_.temps_ &= ~Bit(r);
  s->regs_.free_ |= Bit(r);
}

// The comp code buffer (the state's entry array has the same member name).
uint8_t* CompBuffer(qbarm_MapperState* s) { return static_cast<qbarm_CodeBuffers*>(s)->compCode_; }

// A stub's place in the comp code buffer, as an entry keeps it: offset in the low word,
// length in bytes in the high one.
using StubRef = uint64_t;
constexpr StubRef RefOf(uint32_t offset, uint32_t length) { return offset | uint64_t(length) << 32; }

// A stub ref as the caller of qbarm_AddCompCodeStub gets it (offset, then length).
inline qbarm_CompCodeStubRef StubRefOf(StubRef ref) {
  static_assert(sizeof(qbarm_CompCodeStubRef) == 8 && offsetof(qbarm_CompCodeStubRef, length_) == 4);
  qbarm_CompCodeStubRef r;
  __builtin_memcpy(&r, &ref, 8);
  return r;
}

// The same of an entry without the async mark: its offset and its length with the zero
// bytes.
inline qbarm_CompCodeStubRef RefOfEntry(const qbarm_CompCodeEntry& e) {
  StubRef ref;
  __builtin_memcpy(&ref, &e.compOffset_, 8);
  return StubRefOf(ref);
}

// Records entry n (below kQbarmMaxCompCodeEntries) for main-code offset at over the stub ref.
inline int32_t RecordEntryAt(qbarm_MapperState* s, uint32_t n, uint32_t at, StubRef ref, uint64_t guestAddr,
                             bool asyncMark) {
  // Three stores: the offsets, the length with the zero bytes, the guest address.
  static_assert(offsetof(qbarm_CompCodeEntry, length_) == 8 && offsetof(qbarm_CompCodeEntry, zero_) == 10 &&
                offsetof(qbarm_CompCodeEntry, guestAddr_) == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint64_t offsets = at | uint64_t(uint32_t(ref) | (asyncMark ? kQbarmCompCodeAsyncMark : 0)) << 32;
  const uint64_t lengthAndZeros = uint16_t(ref >> 32);
  uint8_t* e = reinterpret_cast<uint8_t*>(&s->compCode_[n]);
  __builtin_memcpy(e, &offsets, 8);
  __builtin_memcpy(e + 8, &lengthAndZeros, 8);
  __builtin_memcpy(e + 16, &guestAddr, 8);
  s->compCodeCount_ = n + 1;
  return int32_t(n);
}

// The same for the current main-code position.
inline int32_t RecordEntry(qbarm_MapperState* s, uint32_t n, StubRef ref, uint64_t guestAddr, bool asyncMark) {
  return RecordEntryAt(s, n, s->mainLength_, ref, guestAddr, asyncMark);
}

// Two stubs of `bytes` bytes (whole words) alike, compared word by word: they are a few
// words long, shorter than a library compare's set-up.
bool SameWords(const uint8_t* a, const uint8_t* b, uint32_t bytes) {
  for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
    uint32_t x, y;
    __builtin_memcpy(&x, a + i, 4);
    __builtin_memcpy(&y, b + i, 4);
    if (x != y) return false;
  }
  return true;
}

// Keys have no padding (their header says so), so five word compares decide.
bool SameKey(const qbarm_CompStubKey& a, const qbarm_CompStubKey& b) {
  static_assert(sizeof(qbarm_CompStubKey) == 40);
  uint64_t x[5], y[5];
  __builtin_memcpy(x, &a, sizeof x);
  __builtin_memcpy(y, &b, sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4])) == 0;
}

// The memo slot of a key: its five words folded, the upper half (OCP, target) into the
// lower, multiplied, the top bits.
uint32_t MemoSlot(const qbarm_CompStubKey& k) {
  static_assert(sizeof(qbarm_CompStubKey) == 40 && kQbarmStubMemoSlots == 8);
  uint64_t x[5];
  __builtin_memcpy(x, &k, sizeof x);
  uint64_t folded = x[0] ^ x[1] ^ x[2] ^ x[3] ^ x[4];
  folded ^= folded >> 29;
  return uint32_t((folded * 0x9E3779B97F4A7C15ull) >> 61);
}

// Emits a stub into the comp code buffer through `emit` and returns its place; a stub equal
// to entry n - 1's, directly before it, is dropped for that one.
template <typename Emit>
StubRef EmitStub(qbarm_MapperState* s, uint32_t n, Emit emit) {
  const uint32_t c0 = s->compLength_;
  const uint32_t mode = s->mode_;
  s->mode_ = 1;
  emit();
  s->mode_ = mode;
  const uint32_t length = s->compLength_ - c0;
  // The previous entry's stub, directly before this one and identical: use it instead.
  if (n > 0) {
    const uint32_t p = s->compCode_[n - 1].compOffset_ & ~kQbarmCompCodeAsyncMark;
    const uint8_t* comp = CompBuffer(s);
    if (c0 - p == length && SameWords(comp + p, comp + c0, length)) {
      s->compLength_ = c0;
      return RefOf(p, length);
    }
  }
  return RefOf(c0, length);
}

// The same, recording entry n over the stub: its index, or -1 (and the overflow mark) when
// the array is full.
template <typename Emit>
int32_t MakeEntry(qbarm_MapperState* s, uint64_t guestAddr, bool asyncMark, Emit emit) {
  const uint32_t n = s->compCodeCount_;
  if (n >= kQbarmMaxCompCodeEntries) {
    s->overflowed_ = true;
    return -1;
  }
  return RecordEntry(s, n, EmitStub(s, n, emit), guestAddr, asyncMark);
}

// ---- Short keys --------------------------------------------------------------------------

// The lazy-flags fields the short key of an entry without an exit condition is made from,
// as they stand: equal reads give equal keys.
struct FlagsRead {
  uint64_t ocpDirty;
  uint64_t operands;
};
inline FlagsRead ReadFlags(const qbarm_MapperState* s) {
  // The OCP, the store flag with its zero bytes and the two operands: one pair of words.
  static_assert(offsetof(qbarm_LazyFlags, pendingOcp_) == 4 && offsetof(qbarm_LazyFlags, dirty_) == 8 &&
                offsetof(qbarm_LazyFlags, zero_) == 9 && offsetof(qbarm_LazyFlags, arg1Reg_) == 12 &&
                offsetof(qbarm_LazyFlags, arg2Reg_) == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  FlagsRead read;
  __builtin_memcpy(&read, &s->flags_.pendingOcp_, sizeof read);
  return read;
}

// A stub that no entry can have (its length would fill the high word): the short path's
// answer when the stub takes RareStateEntry.
constexpr StubRef kRareStub = ~StubRef(0);

// A new short-key stub at ref remembered in the ring's next slot (count the stubs made so far).
inline StubRef RememberShortStub(qbarm_MapperState* s, const qbarm_ShortStubKey& k, uint32_t count, StubRef ref) {
  if (s->overflowed_) return ref;
  qbarm_ShortStubMemo& m = s->shortStubs_;
  const uint32_t slot = count % kQbarmShortStubSlots;
  m.flags_[slot] = k.flags_;
  m.target_[slot] = k.target_;
  m.ref_[slot] = ref;
  s->shortStubCount_ = count + 1;
  return ref;
}

// The room ShortStub wants in the comp code buffer for a stub of its own.
constexpr uint32_t kRoom = 4 * kQbarmShortStubMaxWords;

// Most blocks' first entry comes while nothing is live in the flags: the OCP 0 is to be
// stored, no operand in a register (as read, before the key).
inline bool OpeningState(const FlagsRead& read) {
  return ((read.ocpDirty ^ uint64_t(1) << 32) | ~read.operands) == 0;
}

// That state's short key, with an exit's condition and target.
inline qbarm_ShortStubKey OpeningKey(uint32_t condition, uint64_t target) {
  return qbarm_MakeShortStubKey(1, 0, -1, -1, condition, target);
}

// The stub of that state when it is the block's first short stub and nothing lies in the
// comp code buffer yet: ShortStub's words and ring slot, without the lookups that find
// nothing there.
inline StubRef OpeningStub(qbarm_MapperState* s) {
  const qbarm_ShortStubKey k = OpeningKey(kQbarmNoCondition, 0);
  constexpr uint32_t kWords[3] = {qbarm_detail::kStubStoreOcpZeroWords[0], qbarm_detail::kStubStoreOcpZeroWords[1],
                                  qbarm_detail::kStubRetWord};
  __builtin_memcpy(CompBuffer(s), kWords, sizeof kWords);
  s->compLength_ = sizeof kWords;
  return RememberShortStub(s, k, 0, RefOf(0, sizeof kWords));
}

// The stub of a short key: the one a ring slot holds, the tail of the comp code buffer when
// the stub's words end it already, else its words straight into the buffer when they fit,
// remembered in the ring; kRareStub when they do not fit or an immediate takes the
// encoder's rarer forms. No call on the way, so that its caller saves no register.
__attribute__((always_inline)) inline StubRef ShortStub(qbarm_MapperState* s, const qbarm_ShortStubKey& k) {
  const qbarm_ShortStubMemo& m = s->shortStubs_;
  const uint32_t count = s->shortStubCount_;
  const uint32_t held = count < kQbarmShortStubSlots ? count : kQbarmShortStubSlots;
  for (uint32_t i = 0; i < held; ++i)
    if (((m.flags_[i] ^ k.flags_) | (m.target_[i] ^ k.target_)) == 0) return m.ref_[i];
  const uint32_t at = s->compLength_;
  uint8_t* const comp = CompBuffer(s);
  if (__builtin_expect(at > s->compCapacity_ || s->compCapacity_ - at < kRoom, 0))
    return kRareStub;
  const uint32_t words = qbarm_ShortStubWords(k, reinterpret_cast<uint32_t*>(comp + at));
  if (__builtin_expect(words == 0, 0)) return kRareStub;
  const uint32_t bytes = 4 * words;
  // The last stub ends in these words (most often a lone RET): its tail serves.
  if (at >= bytes && SameWords(comp + at - bytes, comp + at, bytes))
    return RememberShortStub(s, k, count, RefOf(at - bytes, bytes));
  s->compLength_ = at + bytes;
  return RememberShortStub(s, k, count, RefOf(at, bytes));
}

// The stub of a short key the ring does not hold where the comp code buffer lacks room for
// the longest one (its words go through the emitter, which marks the overflow) or an
// immediate takes the encoder's rarer forms (the encoder's stub).
StubRef RareShortStub(qbarm_MapperState* s, const qbarm_ShortStubKey& k) {
  const uint32_t count = s->shortStubCount_;
  uint32_t local[kQbarmShortStubMaxWords];
  const uint32_t words = qbarm_ShortStubWords(k, local);
  if (words == 0) {
    qbarm_CompStubKey full;
    qbarm_FullStubKeyOf(k, &full);
    return RememberShortStub(s, k, count,
                             EmitStub(s, s->compCodeCount_, [&] { qbarm_EmitCompCodeStubOfKey(s, full); }));
  }
  const uint32_t at = s->compLength_;
  const uint32_t mode = s->mode_;
  s->mode_ = 1;
  for (uint32_t i = 0; i < words; ++i) qbarm_EmitWord(s, local[i]);
  s->mode_ = mode;
  return RememberShortStub(s, k, count, RefOf(at, s->compLength_ - at));
}

// ---- Full keys and descriptions -------------------------------------------------------------

// An entry for a state with a guest register dirty in a host register (a full key) or an
// XMM lane cached (a description).
__attribute__((noinline)) int32_t MakeKeyedEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                                 uint32_t condition, bool asyncMark) {
  qbarm_CompStubKey k;
  const bool keyed = qbarm_CompStubKeyOf(s, target, condition, &k);
  if (!keyed) {
    qbarm_HostContextDesc d;
    qbarm_BuildHostContextDesc(s, &d);
    d.takenTarget_ = target;
    d.condition_ = condition;
    return qbarm_MakeCompCodeEntry(s, d, guestAddr, asyncMark);
  }
  // A stub made earlier in the block from the same key is the stub this key gives: shared,
  // wherever it lies in the comp code buffer.
  const uint32_t slot = MemoSlot(k);
  qbarm_StubMemo& m = s->stubMemo_[slot];
  const uint32_t n = s->compCodeCount_;
  if ((s->stubMemoValid_ >> slot & 1) != 0 && SameKey(k, m.key_) && n < kQbarmMaxCompCodeEntries)
    return RecordEntry(s, n, RefOf(m.offset_, m.length_), guestAddr, asyncMark);
  const int32_t i = MakeEntry(s, guestAddr, asyncMark, [&] { qbarm_EmitCompCodeStubOfKey(s, k); });
  if (i >= 0 && !s->overflowed_) {
    m.key_ = k;
    m.offset_ = s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark;
    m.length_ = s->compCode_[i].length_;
    s->stubMemoValid_ |= uint8_t(1u << slot);
  }
  return i;
}

// The short key of the current state with an exit's condition and target.
inline qbarm_ShortStubKey ShortKeyOfState(const qbarm_MapperState* s, uint64_t target, uint32_t condition) {
  const qbarm_LazyFlags& f = s->flags_;
  return qbarm_MakeShortStubKey(f.dirty_, f.pendingOcp_, f.arg1Reg_, f.arg2Reg_, condition, target);
}

// Entry n (below kQbarmMaxCompCodeEntries) over a short-key stub, remembered as the last one
// with the state's flags read.
inline int32_t RecordShortKeyEntry(qbarm_MapperState* s, uint32_t n, StubRef ref, uint64_t guestAddr,
                                   const FlagsRead& read, bool asyncMark) {
  s->lastFlagsRead_[0] = read.ocpDirty;
  s->lastFlagsRead_[1] = read.operands;
  s->lastStubRef_ = ref;
  return RecordEntry(s, n, ref, guestAddr, asyncMark);
}

// NewStateEntry's short-key entry whose stub ShortStub leaves to RareShortStub.
template <bool kExit>
__attribute__((noinline)) int32_t RareStateEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                                 uint32_t condition, bool asyncMark) {
  const StubRef ref = RareShortStub(s, ShortKeyOfState(s, target, condition));
  if (kExit) return RecordEntry(s, s->compCodeCount_, ref, guestAddr, asyncMark);
  return RecordShortKeyEntry(s, s->compCodeCount_, ref, guestAddr, ReadFlags(s), asyncMark);
}

// An entry whose state differs from the last short-key entry's, or has no short key. A
// conditional exit's (kExit) leaves the last short-key entry alone: its stub, with the
// exit's own target, is hardly ever another entry's, and the entries after the exit, back
// in the state before it, still find the one before. Without kExit the entry has no
// condition (target and condition are not read).
template <bool kExit>
__attribute__((noinline)) int32_t NewStateEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                                uint32_t condition, bool asyncMark) {
  if (!kExit) {
    target = 0;
    condition = kQbarmNoCondition;
  }
  const uint32_t n = s->compCodeCount_;
  const qbarm_RegCache& c = s->regs_;
  if (n >= kQbarmMaxCompCodeEntries || c.vec_.laneHolding_ || (c.cached_ & c.dirty_) != 0)
    return MakeKeyedEntry(s, guestAddr, target, condition, asyncMark);
  // Read before the stub's words are written, which the compiler cannot tell from the state.
  const FlagsRead read = ReadFlags(s);
  const bool opening = OpeningState(read);
  if (!kExit && opening && s->shortStubCount_ == 0 && s->compLength_ == 0 && s->compCapacity_ >= kRoom)
    return RecordShortKeyEntry(s, n, OpeningStub(s), guestAddr, read, asyncMark);
  // Most exits leave, and many entries come, while nothing is live in the flags: that
  // key's stub is made from the condition and target alone.
  const StubRef ref = opening ? ShortStub(s, OpeningKey(condition, target))
                              : ShortStub(s, ShortKeyOfState(s, target, condition));
  if (__builtin_expect(ref == kRareStub, 0))
    return RareStateEntry<kExit>(s, guestAddr, target, condition, asyncMark);
  if (kExit) return RecordEntry(s, n, ref, guestAddr, asyncMark);
  return RecordShortKeyEntry(s, n, ref, guestAddr, read, asyncMark);
}

// The state (without an exit condition) reads as at the last short-key entry, and still
// has a short key: that entry's stub is the state's. Told in one branch, nearly every
// entry being one or the other.
__attribute__((always_inline)) inline bool SameAsLast(const qbarm_MapperState* s) {
  const FlagsRead read = ReadFlags(s);
  const qbarm_RegCache& c = s->regs_;
  const uint64_t differ = (read.ocpDirty ^ s->lastFlagsRead_[0]) | (read.operands ^ s->lastFlagsRead_[1]) |
                          c.vec_.laneHolding_ | (c.cached_ & c.dirty_);
  return (differ | (s->compCodeCount_ >= kQbarmMaxCompCodeEntries)) == 0;
}

// The entry of the current state without an exit condition: the last short-key entry's
// stub when SameAsLast, else NewStateEntry.
__attribute__((always_inline)) inline int32_t StateEntry(qbarm_MapperState* s, uint64_t guestAddr, bool asyncMark) {
  if (SameAsLast(s)) return RecordEntry(s, s->compCodeCount_, s->lastStubRef_, guestAddr, asyncMark);
  return NewStateEntry<false>(s, guestAddr, 0, kQbarmNoCondition, asyncMark);
}

// AddCompCodeStub's entry and stub past SameAsLast.
__attribute__((noinline)) qbarm_CompCodeStubRef NewStateStub(qbarm_MapperState* s, uint64_t guestAddr) {
  const int32_t i = NewStateEntry<false>(s, guestAddr, 0, kQbarmNoCondition, false);
  if (i < 0) return {0, 0};
  return RefOfEntry(s->compCode_[i]);
}

// qbarm_AddDirectExitEntries past SameAsLast, with room for both entries: the state's entry
// n, whatever its stub took, and its copy 4 bytes on.
__attribute__((noinline)) bool NewDirectExitEntries(qbarm_MapperState* s, uint64_t guestAddr, uint32_t n,
                                                    uint32_t at) {
  NewStateEntry<false>(s, guestAddr, 0, kQbarmNoCondition, true);
  uint8_t* e = reinterpret_cast<uint8_t*>(&s->compCode_[n]);
  uint64_t rest[2];
  __builtin_memcpy(rest, e + 8, sizeof rest);
  uint32_t compOffset;
  __builtin_memcpy(&compOffset, e + 4, 4);
  const uint64_t offsets = (at + 4) | uint64_t(compOffset) << 32;
  __builtin_memcpy(e + 24, &offsets, 8);
  __builtin_memcpy(e + 32, rest, sizeof rest);
  s->compCodeCount_ = n + 2;
  return true;
}

// The stub of a point in a return point's code that leaves its callee's flags pending
// (calleeContinuation_) is the state's stub without the store of OCP 0 that would mark the
// flags dead, behind one word that says so: MOVZ XZR, #mask, LSL #48 (it writes nothing),
// mask a bit per guest register 0-15 whose value on the way in the return point stored in
// its context slot. The runtime puts the call of the continuation in the word's place when
// it copies the stub to run it (qbarm_ExpandCompletion), so that the words it takes are
// not in every trace's comp code.
constexpr uint32_t kLink = 30, kSp = 31, kZr = 31;
constexpr uint32_t kContinuationMarkWord = 0xD2E00000u | kZr;
constexpr uint32_t kContinuationMarkMask = 0xFFFFu << 5;
// A second such word (MOVZ XZR, #delta, LSL #32) where the return point's pushes and pops
// moved RSP by delta (signed 16 bits) since it came in without storing its value: the call
// moves RSP back by as much while the continuation runs.
constexpr uint32_t kContinuationRspWord = 0xD2C00000u | kZr;
// Two more (MOVZ XZR, #half, LSL #0 and LSL #16) where the return point's code overwrote
// host registers whose values on the way in it kept nowhere (continuationLost_): the low
// and high halves of their mask. The expanded completion holds both as its eighth and
// ninth words, for the runtime to compare with what the continuation reads.
constexpr uint32_t kContinuationLostLowWord = 0xD2800000u | kZr;
constexpr uint32_t kContinuationLostHighWord = 0xD2A00000u | kZr;
// One more (MOVK XZR, #mask, LSL #0) where the code keeps the values on the way in of
// the guest registers of the mask in kQbarmContinuationKeepRegs (continuationKept_): the
// call moves them back, and the expanded completion names those registers as lost.
constexpr uint32_t kContinuationKeptWord = 0xF2800000u | kZr;
constexpr uint32_t kLostAt = 7;
constexpr uint32_t kRspHost = 23;
static_assert(qbarm_FixedHostReg(QIR_QG_RSP) == int32_t(kRspHost));

// The call: translated code's X30, in the save slot, is the continuation of the callee's
// return, which commits the flags (it stores the OCP and moves the operands home, with a
// temporary of X0-X9) and returns. The call keeps X0-X9 below SP, its own return beside
// them, and the guest registers of the mask hold their values on the way in again while
// the continuation runs, below the kept X0-X9. A return run from a copy of the callee's
// code in the scratch page (an exit completed there) left X30 in the copy: the
// continuation is then the one the copy was made from.
static_assert(MSEM_BLK_CCB - MSEM_BLOCK_CONTEXT == 0xA000 && MSEM_BLK_ASYNC_COPY_FROM - MSEM_BLOCK_CONTEXT == 0x80D0);
constexpr uint32_t kContinuationCallWords[] = {
    qbarm_LdpStpXWord(0, 2, kSp, -96, 0, 1),
    qbarm_LdpStpXWord(0, 2, kSp, -80, 2, 3),
    qbarm_LdpStpXWord(0, 2, kSp, -64, 4, 5),
    qbarm_LdpStpXWord(0, 2, kSp, -48, 6, 7),
    qbarm_LdpStpXWord(0, 2, kSp, -32, 8, 9),
    qbarm_LdpStpXWord(0, 2, kSp, -16, kLink, kZr),
    qbarm_LoadStoreWord(8, 1, 0, kSp, kQbarmStubSaveSlot, kLink),
    0xD53B4202u,                                         // MRS X2, NZCV: the stub keeps the flags
    qbarm_AddSubImmWord(1, 0, 0, kSp, 0xA | 0x80000000u, 0),  // X0 = the scratch page
    qbarm_AddSubRegWord(1, 1, 0, kLink, 0, 0, 1),
    qbarm_AddSubImmWord(1, 1, 1, 1, 1 | 0x80000000u, kZr),    // CMP X1, #0x1000
    0x54000000u | 4u << 5 | 2u,                          // B.HS past the three words
    qbarm_AddSubImmWord(1, 0, 0, kSp, 0x8 | 0x80000000u, 0),
    qbarm_LoadStoreWord(8, 1, 0, 0, 0xD0, 0),            // where the copy came from
    qbarm_AddSubRegWord(1, 0, 0, 0, 1, 0, kLink),
    0xD51B4202u,  // MSR NZCV, X2
    // The continuation may move a flag operand home from any of X0-X9.
    qbarm_LdpStpXWord(1, 2, kSp, -96, 0, 1),
    0xF8400000u | (uint32_t(-80) & 0x1FF) << 12 | kSp << 5 | 2,  // LDUR X2, [SP, #-80]
    qbarm_BlrWord(kLink),
    qbarm_LdpStpXWord(1, 2, kSp, -96, 0, 1),
    qbarm_LdpStpXWord(1, 2, kSp, -80, 2, 3),
    qbarm_LdpStpXWord(1, 2, kSp, -64, 4, 5),
    qbarm_LdpStpXWord(1, 2, kSp, -48, 6, 7),
    qbarm_LdpStpXWord(1, 2, kSp, -32, 8, 9),
    0xF8400000u | (uint32_t(-16) & 0x1FF) << 12 | kSp << 5 | kLink,  // LDUR X30, [SP, #-16]
};
constexpr uint32_t kContinuationCallBytes = sizeof kContinuationCallWords + 16 * 3 * 4 + 3 * 4 + 2 * 4;

int32_t ContinuationEntry(qbarm_MapperState* s, uint64_t guestAddr, bool asyncMark) {
  qbarm_LazyFlags& f = s->flags_;
  const uint8_t dirty = f.dirty_;
  f.dirty_ = 0;
  // The common case: the state reads as when the last such stub was made, with nothing but
  // the lazy flags in it, so that the key would be the same.
  const qbarm_RegCache& c = s->regs_;
  const bool plain = c.vec_.laneHolding_ == 0 && (c.cached_ & c.dirty_) == 0;
  const FlagsRead read = ReadFlags(s);
  const uint32_t n = s->compCodeCount_;
  if (plain && s->continuationStubRef_ != 0 && read.ocpDirty == s->continuationStubRead_[0] &&
      read.operands == s->continuationStubRead_[1] && s->continuationStubSaved_ == s->continuationSaved_ &&
      s->continuationStubRspDelta_ == s->continuationRspDelta_ &&
      s->continuationStubLost_ == s->continuationLost_ && s->continuationStubKept_ == s->continuationKept_ &&
      n < kQbarmMaxCompCodeEntries) {
    f.dirty_ = dirty;
    return RecordEntry(s, n, s->continuationStubRef_, guestAddr, asyncMark);
  }
  qbarm_CompStubKey k;
  qbarm_HostContextDesc d;
  const bool keyed = qbarm_CompStubKeyOf(s, 0, kQbarmNoCondition, &k);
  if (!keyed) qbarm_BuildHostContextDesc(s, &d);
  f.dirty_ = dirty;
  // The return points of a trace mostly have the same state: their stubs are one.
  if (keyed && s->continuationStubRef_ != 0 && SameKey(k, s->continuationKey_) &&
      s->continuationStubSaved_ == s->continuationSaved_ &&
      s->continuationStubRspDelta_ == s->continuationRspDelta_ && s->continuationStubLost_ == s->continuationLost_ &&
      s->continuationStubKept_ == s->continuationKept_ && n < kQbarmMaxCompCodeEntries)
    return RecordEntry(s, n, s->continuationStubRef_, guestAddr, asyncMark);
  // The saved host registers are fixed homes, each its guest register's.
  const uint32_t saved = s->continuationSaved_;
  const int32_t delta = s->continuationRspDelta_;
  const uint32_t lost = s->continuationLost_;
  const uint32_t kept = s->continuationKept_;
  uint32_t mask = 0;
  for (uint32_t qg = 0; qg < 16; ++qg) {
    const int32_t h = s->regs_.guestMap_[qg];
    if (h >= 0 && ((saved >> h) & 1)) mask |= 1u << qg;
  }
  const int32_t i = MakeEntry(s, guestAddr, asyncMark, [&] {
    qbarm_EmitWord(s, kContinuationMarkWord | mask << 5);
    if (delta != 0) qbarm_EmitWord(s, kContinuationRspWord | (uint32_t(delta) & 0xFFFF) << 5);
    if (lost != 0) {
      qbarm_EmitWord(s, kContinuationLostLowWord | (lost & 0xFFFF) << 5);
      qbarm_EmitWord(s, kContinuationLostHighWord | (lost >> 16) << 5);
    }
    if (kept != 0) qbarm_EmitWord(s, kContinuationKeptWord | kept << 5);
    if (keyed) qbarm_EmitCompCodeStubOfKey(s, k);
    else qbarm_EmitCompCodeStub(s, d);
  });
  if (i >= 0 && keyed) {
    const qbarm_CompCodeStubRef r = RefOfEntry(s->compCode_[i]);
    s->continuationKey_ = k;
    s->continuationStubSaved_ = saved;
    s->continuationStubRspDelta_ = delta;
    s->continuationStubLost_ = lost;
    s->continuationStubKept_ = kept;
    s->continuationStubRef_ = RefOf(r.offset_, r.length_);
    s->continuationStubRead_[0] = plain ? read.ocpDirty : ~uint64_t(0);
    s->continuationStubRead_[1] = plain ? read.operands : ~uint64_t(0);
  }
  return i;
}

// Whether the state at a point is the dead flags of a return point whose stubs call the
// callee's continuation.
inline bool AtCalleeContinuation(const qbarm_MapperState* s) {
  return __builtin_expect(s->calleeContinuation_, 0) && s->flags_.state_ == kQbarmFlagsMaterialized &&
         s->flags_.pendingOcp_ == 0;
}

}  // namespace

int32_t qbarm_MakeCompCodeEntry(qbarm_MapperState* s, const qbarm_HostContextDesc& d,
                                uint64_t guestAddr, bool asyncMark) {
  return MakeEntry(s, guestAddr, asyncMark, [&] { qbarm_EmitCompCodeStub(s, d); });
}

int32_t qbarm_MakeStateCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                     uint32_t condition, bool asyncMark) {
  // Without a condition the stub does not read the target.
  if (condition < kQbarmNoCondition) return NewStateEntry<true>(s, guestAddr, target, condition, asyncMark);
  return StateEntry(s, guestAddr, asyncMark);
}

int32_t qbarm_AddExitCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                   uint32_t condition) {
  s->lastCompCodeOffset_ = s->mainLength_;
  if (condition < kQbarmNoCondition) return NewStateEntry<true>(s, guestAddr, target, condition, true);
  return StateEntry(s, guestAddr, true);
}

void qbarm_AddCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr) {
  s->lastCompCodeOffset_ = s->mainLength_;
  if (AtCalleeContinuation(s)) {
    ContinuationEntry(s, guestAddr, true);
    return;
  }
  StateEntry(s, guestAddr, true);
}

bool qbarm_AddDirectExitEntries(qbarm_MapperState* s, uint64_t guestAddr) {
  const uint32_t n = s->compCodeCount_;
  if (n + 2 > kQbarmMaxCompCodeEntries) return false;
  const uint32_t at = s->mainLength_;
  s->lastCompCodeOffset_ = at + 4;
  if (!SameAsLast(s)) return NewDirectExitEntries(s, guestAddr, n, at);
  const StubRef ref = s->lastStubRef_;
  RecordEntryAt(s, n, at, ref, guestAddr, true);
  RecordEntryAt(s, n + 1, at + 4, ref, guestAddr, true);
  return true;
}

bool qbarm_AddEntryPair(qbarm_MapperState* s, uint64_t guestAddr) {
  const uint32_t n = s->compCodeCount_;
  if (n + 2 > kQbarmMaxCompCodeEntries) {
    s->overflowed_ = true;
    return false;
  }
  const uint32_t at = s->mainLength_;
  const StubRef ref = EmitStub(s, n, [&] { qbarm_EmitWord(s, qbarm_detail::kStubRetWord); });
  RecordEntryAt(s, n, at, ref, guestAddr, true);
  RecordEntryAt(s, n + 1, at + 4, ref, guestAddr, true);
  s->lastCompCodeOffset_ = at + 4;
  return true;
}

void qbarm_CopyLastCompCodeEntry(qbarm_MapperState* s) {
  const uint32_t n = s->compCodeCount_;
  if (n == 0 || n >= kQbarmMaxCompCodeEntries) {
    s->overflowed_ = true;
    return;
  }
  qbarm_CompCodeEntry e = s->compCode_[n - 1];
  e.mainOffset_ = s->mainLength_;
  s->compCode_[n] = e;
  s->compCodeCount_ = n + 1;
}

void qbarm_AddCompCodePoint(qbarm_MapperState* s) { qbarm_AddCompCodeEntry(s, 0); }

void qbarm_AddCompCodePointEipIn(qbarm_MapperState* s, uint32_t reg) {
  s->lastCompCodeOffset_ = s->mainLength_;
  qbarm_CompStubKey k;
  qbarm_HostContextDesc d;
  const bool keyed = qbarm_CompStubKeyOf(s, 0, kQbarmNoCondition, &k);
  if (!keyed) qbarm_BuildHostContextDesc(s, &d);
  MakeEntry(s, 0, true, [&] {
    qbarm_EmitLogicalReg64(s, 1, 0, 31, reg, kQbarmEipReg);  // MOV X18, Xreg
    if (keyed) qbarm_EmitCompCodeStubOfKey(s, k);
    else qbarm_EmitCompCodeStub(s, d);
  });
}

qbarm_CompCodeStubRef qbarm_AddCompCodeStub(qbarm_MapperState* s, uint64_t guestAddr) {
  if (AtCalleeContinuation(s)) {
    const int32_t i = ContinuationEntry(s, guestAddr, false);
    if (i < 0) return {0, 0};
    return RefOfEntry(s->compCode_[i]);
  }
  if (!SameAsLast(s)) return NewStateStub(s, guestAddr);
  const StubRef ref = s->lastStubRef_;
  RecordEntry(s, s->compCodeCount_, ref, guestAddr, false);
  return StubRefOf(ref);
}

qbarm_CompCodeStubRef qbarm_AddCompCodeStubAfterWord(qbarm_MapperState* s, uint64_t guestAddr, uint32_t word) {
  qbarm_CompStubKey k;
  qbarm_HostContextDesc d;
  const bool keyed = qbarm_CompStubKeyOf(s, 0, kQbarmNoCondition, &k);
  if (!keyed) qbarm_BuildHostContextDesc(s, &d);
  const int32_t i = MakeEntry(s, guestAddr, false, [&] {
    qbarm_EmitWord(s, word);
    if (keyed) qbarm_EmitCompCodeStubOfKey(s, k);
    else qbarm_EmitCompCodeStub(s, d);
  });
  if (i < 0) return {0, 0};
  return RefOfEntry(s->compCode_[i]);
}

uint32_t qbarm_EmitCacheLoad(uint32_t shift, uint32_t tableOffset, uint32_t keyReg, int32_t* valueReg,
                             qbarm_MapperState* s) {
  const uint32_t t1 = uint32_t(qbarm_AllocTempReg(s));
  uint32_t imm;
  if (qbarm_EncodeAddSubImm(tableOffset, &imm)) {
    qbarm_EmitAddSubImm64(s, 0, 0, 31, imm, t1);
  } else {
    // ADD Xt1, SP, Xt1, UXTX: the register form that reads register 31 as SP.
    qbarm_EmitMovImm64(tableOffset, t1, s);
    qbarm_EmitWord(s, 0x8B206000u | t1 << 16 | 31u << 5 | t1);
  }
  const uint32_t t2 = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitLogicalImm(s, 1, 0, keyReg, uint32_t(qbarm_EncodeLogicalImm(uint64_t(0x1FF) << shift, true)),
                       t2);
  qbarm_EmitAddSubReg(s, 1, 0, 0, t1, t2, 4 - shift, t2);
  ReleaseTemp(s, t1);
  if (*valueReg < 0) *valueReg = qbarm_AllocTempReg(s);
  const uint32_t t3 = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitLdpStpX(s, 1, 2, t2, 0, uint32_t(*valueReg), t3);
  ReleaseTemp(s, t2);
  return t3;
}

uint32_t* qbarm_EmitCacheProbe(uint32_t shift, uint32_t tableOffset, uint32_t keyReg,
                               int32_t* valueReg, qbarm_MapperState* s, int32_t eipIn) {
  const uint32_t t3 = qbarm_EmitCacheLoad(shift, tableOffset, keyReg, valueReg, s);
  qbarm_EmitAddSubReg(s, 1, 1, 1, keyReg, t3, 0, 31);
  ReleaseTemp(s, t3);
  if (eipIn >= 0) qbarm_AddCompCodePointEipIn(s, uint32_t(eipIn));
  else qbarm_AddCompCodePoint(s);
  return qbarm_EmitPlaceholder(s);
}

uint32_t qbarm_ExpandCompletion(const uint8_t* code, uint32_t length, uint8_t* out, uint32_t room) {
  uint32_t first = 0;
  if (length >= 4) __builtin_memcpy(&first, code, 4);
  if (length < 4 || (first & ~kContinuationMarkMask) != kContinuationMarkWord) {
    if (length > room) return 0;
    __builtin_memcpy(out, code, length);
    return length;
  }
  if (length - 4 + kContinuationCallBytes > room) return 0;
  const uint32_t mask = (first & kContinuationMarkMask) >> 5;
  uint32_t skip = 4;
  auto next = [&]() {
    uint32_t w = 0;
    if (length >= skip + 4) __builtin_memcpy(&w, code + skip, 4);
    return w;
  };
  int32_t delta = 0;
  if ((next() & ~kContinuationMarkMask) == kContinuationRspWord) {
    delta = int16_t((next() & kContinuationMarkMask) >> 5);
    skip += 4;
  }
  uint32_t lost[2] = {kContinuationLostLowWord, kContinuationLostHighWord};
  if ((next() & ~kContinuationMarkMask) == kContinuationLostLowWord) {
    lost[0] = next();
    skip += 4;
    lost[1] = next();
    skip += 4;
  }
  uint32_t kept = 0;
  if ((next() & ~kContinuationMarkMask) == kContinuationKeptWord) {
    kept = (next() & kContinuationMarkMask) >> 5;
    skip += 4;
  }
  // RSP stored or kept on the way in is put back from there; else moved back by delta.
  if (((mask | kept) >> QIR_QG_RSP) & 1) delta = 0;
  const int32_t rspBelow = -104 - 8 * __builtin_popcount(mask);
  // The kept values' registers are overwritten: a continuation that reads one cannot run.
  auto eachKept = [&](auto&& f) {
    uint32_t i = 0;
    for (uint32_t qg = 0; qg < 16 && i < 2; ++qg)
      if ((kept >> qg) & 1) {
        f(qg, uint32_t(qbarm_FixedHostReg(qg)), kQbarmContinuationKeepRegs[i], rspBelow - 8 - 8 * int32_t(i));
        ++i;
      }
  };
  eachKept([&](uint32_t, uint32_t, uint32_t k, int32_t) { lost[0] |= (1u << k) << 5; });
  uint32_t at = 0;
  auto put = [&](uint32_t w) {
    __builtin_memcpy(out + at, &w, 4);
    at += 4;
  };
  auto eachSaved = [&](auto&& f) {
    int32_t below = -104;
    for (uint32_t qg = 0; qg < 16; below -= int32_t((mask >> qg) & 1) * 8, ++qg)
      if ((mask >> qg) & 1) f(qg, uint32_t(qbarm_FixedHostReg(qg)), below);
  };
  constexpr uint32_t kBeforeCall = 7, kBeforeLink = sizeof kContinuationCallWords / 4 - 1;
  static_assert(kBeforeCall == kLostAt);
  for (uint32_t w = 0; w < kBeforeCall; ++w) put(kContinuationCallWords[w]);
  put(lost[0]);
  put(lost[1]);
  eachSaved([&](uint32_t qg, uint32_t h, int32_t below) {
    put(0xF8000000u | (uint32_t(below) & 0x1FF) << 12 | kSp << 5 | h);  // STUR
    put(qbarm_LoadStoreWord(8, 1, 0, kSp, qbarm_GuestRegOffset(qg), h));
  });
  eachKept([&](uint32_t, uint32_t h, uint32_t k, int32_t below) {
    put(0xF8000000u | (uint32_t(below) & 0x1FF) << 12 | kSp << 5 | h);  // STUR
    put(qbarm_LogicalReg64Word(1, 0, kZr, k, h));                       // MOV
  });
  if (delta != 0) {
    put(0xF8000000u | (uint32_t(rspBelow) & 0x1FF) << 12 | kSp << 5 | kRspHost);  // STUR
    const uint32_t by = uint32_t(delta > 0 ? delta : -delta);
    put(qbarm_AddSubImmWord(1, delta > 0 ? 1 : 0, 0, kRspHost, by, kRspHost));
  }
  for (uint32_t w = kBeforeCall; w < kBeforeLink; ++w) put(kContinuationCallWords[w]);
  eachSaved([&](uint32_t, uint32_t h, int32_t below) {
    put(0xF8400000u | (uint32_t(below) & 0x1FF) << 12 | kSp << 5 | h);  // LDUR
  });
  eachKept([&](uint32_t, uint32_t h, uint32_t, int32_t below) {
    put(0xF8400000u | (uint32_t(below) & 0x1FF) << 12 | kSp << 5 | h);  // LDUR
  });
  if (delta != 0) put(0xF8400000u | (uint32_t(rspBelow) & 0x1FF) << 12 | kSp << 5 | kRspHost);  // LDUR
  put(kContinuationCallWords[kBeforeLink]);
  __builtin_memcpy(out + at, code + skip, length - skip);
  return at + length - skip;
}

uint32_t qbarm_CompletionLost(const uint32_t* completion) {
  const uint32_t lo = completion[kLostAt], hi = completion[kLostAt + 1];
  if ((lo & ~kContinuationMarkMask) != kContinuationLostLowWord || (hi & ~kContinuationMarkMask) != kContinuationLostHighWord)
    return 0;
  return (lo >> 5 & 0xFFFF) | (hi >> 5 & 0xFFFF) << 16;
}

uint32_t qbarm_ContinuationReads(const uint32_t* words, uint32_t n) {
  uint32_t reads = 0, written = 0;
  auto read = [&](uint32_t r) {
    if (r != 31) reads |= (1u << r) & ~written;
  };
  auto write = [&](uint32_t r) {
    if (r != 31) written |= 1u << r;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = words[i];
    const uint32_t d = w & 31, a = (w >> 5) & 31, m = (w >> 16) & 31;
    if (w == 0xD65F03C0u) {  // RET
      read(kLink);
      return reads;
    }
    if ((w & 0x1F000000u) == 0x0A000000u) {  // logical, shifted register
      read(a);
      read(m);
      write(d);
    } else if ((w & 0x1F800000u) == 0x12000000u) {  // logical, immediate
      read(a);
      write(d);
    } else if ((w & 0x1F800000u) == 0x12800000u) {  // MOVN, MOVZ, MOVK
      if (((w >> 29) & 3) == 3) read(d);
      write(d);
    } else if ((w & 0x1F000000u) == 0x11000000u) {  // add or subtract, immediate
      if (a != 31) read(a);
      write(d);
    } else if ((w & 0x3FC00000u) == 0x39000000u) {  // a store, unsigned offset
      if (a != 31) read(a);
      read(d);
    } else {
      return ~0u;
    }
  }
  return ~0u;
}

void qbarm_EmitContinuationCall(qbarm_MapperState* s) {
  // The words of the stub's expanded completion for the code's state, but for the load of
  // X30 from the stub's save slot (X30 is the continuation here) and the words that name
  // lost registers (only the runtime reads them).
  uint32_t mask = 0;
  for (uint32_t qg = 0; qg < 16; ++qg) {
    const int32_t h = s->regs_.guestMap_[qg];
    if (h >= 0 && ((s->continuationSaved_ >> h) & 1)) mask |= 1u << qg;
  }
  uint32_t marks[3];
  uint32_t n = 0;
  marks[n++] = kContinuationMarkWord | mask << 5;
  if (s->continuationRspDelta_ != 0)
    marks[n++] = kContinuationRspWord | (uint32_t(s->continuationRspDelta_) & 0xFFFF) << 5;
  if (s->continuationKept_ != 0) marks[n++] = kContinuationKeptWord | s->continuationKept_ << 5;
  uint32_t words[kContinuationCallBytes / 4 + 4];
  const uint32_t bytes = qbarm_ExpandCompletion(reinterpret_cast<const uint8_t*>(marks), 4 * n,
                                                reinterpret_cast<uint8_t*>(words), sizeof words);
  static_assert(kLostAt == 7);
  for (uint32_t i = 0; i < bytes / 4; ++i)
    if (i < kLostAt - 1 || i > kLostAt + 1) qbarm_EmitWord(s, words[i]);
}
