#pragma once
// Compensation stubs: the out-of-line sequence behind each CompCode entry that brings the
// guest CPU state in memory (and the guest registers that live in fixed host registers) up
// to date with what translated code holds in other registers at the entry's position.
// The runtime enters a stub with a branch-and-link after storing translated code's X30 in
// the save slot; the stub ends in RET and keeps the condition flags, which a conditional
// exit's stub reads.
#include <stddef.h>
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_regcache.h"

struct qbarm_MapperState;
struct qbarm_CompCodeEntry;
struct qbarm_CompStubKey;

inline constexpr uint32_t kQbarmNoCondition = 16;
// Guest registers a description names individually: QG 0-16.
inline constexpr uint32_t kQbarmDescGuestRegs = kQbarmLastDeferredQg + 1;
// Where translated code's X30 waits while a stub runs (X30 holds the stub's return).
inline constexpr uint32_t kQbarmStubSaveSlot = MSEM_CTX_ASYNC_LR;
static_assert(kQbarmStubSaveSlot == 1368);

// What translated code holds in registers at one main-code position.
struct qbarm_HostContextDesc {
  uint64_t takenTarget_;  // guest address eip gets when condition_ holds
  uint32_t condition_;    // AArch64 condition of a conditional exit; 16 none
  int32_t pendingOcp_;
  uint8_t flagsDirty_;    // the OCP code still has to be stored
  int32_t flagArg1Reg_;   // -1 none
  int32_t flagArg2Reg_;
  int32_t guestRegs_[kQbarmDescGuestRegs];  // host register newer than the QG's slot, or -1
  int32_t laneRegs_[64];   // slot 4k + j: host vector register of a dirty slot, or -1
  int32_t laneBytes_[64];  // element bytes of a dirty slot (4, 8 or 16)
};
static_assert(offsetof(qbarm_HostContextDesc, condition_) == 8 &&
              offsetof(qbarm_HostContextDesc, pendingOcp_) == 12 &&
              offsetof(qbarm_HostContextDesc, flagsDirty_) == 16 &&
              offsetof(qbarm_HostContextDesc, flagArg1Reg_) == 20 &&
              offsetof(qbarm_HostContextDesc, flagArg2Reg_) == 24 &&
              offsetof(qbarm_HostContextDesc, guestRegs_) == 28 &&
              offsetof(qbarm_HostContextDesc, laneRegs_) == 96 &&
              offsetof(qbarm_HostContextDesc, laneBytes_) == 352);

// The description of the current register caches and lazy-flags state, without an exit
// condition.
void qbarm_BuildHostContextDesc(const qbarm_MapperState* s, qbarm_HostContextDesc* d);

// The key of the stub BuildHostContextDesc's description would give, with a conditional
// exit's condition and target; false (no key) while XMM lanes are cached.
bool qbarm_CompStubKeyOf(const qbarm_MapperState* s, uint64_t target, uint32_t condition,
                         qbarm_CompStubKey* k);

// Appends the stub for d to the current code buffer (the entry makers switch to the comp
// code buffer first). The stub uses X0 as its scratch register.
void qbarm_EmitCompCodeStub(qbarm_MapperState* s, const qbarm_HostContextDesc& d);
// The same stub from a key (no lane cached), without a description: the common case of
// the entry makers, which have the key at hand and would otherwise fill and scan the
// description's 64 lane slots for nothing.
void qbarm_EmitCompCodeStubOfKey(qbarm_MapperState* s, const qbarm_CompStubKey& k);

// The key of a stub while no guest register is dirty in a host register and no XMM lane is
// cached, the state nearly every CompCode point has: the stub then reads only the lazy flags
// and a conditional exit, packed in two words with every part the stub leaves unread zero
// and a flag operand at home or absent 0xFF, so that two states have equal keys exactly when
// their stubs are the same words.
//   flags_:  bit 0 the OCP is stored; bits 8-15, 16-23 flag operand 1's and 2's register;
//            bits 24-31 the exit's condition (kQbarmNoCondition none); bits 32-63 the OCP
//   target_: the exit's taken target (0 without a condition)
struct qbarm_ShortStubKey {
  uint64_t flags_;
  uint64_t target_;
};
inline constexpr uint64_t kQbarmShortKeyNoOperand = 0xFF;
// The most words a short key's stub has: three moves of flag operands or two reloads of X30
// with their moves, the OCP's two loads and store, the skip and two eip loads, RET.
inline constexpr uint32_t kQbarmShortStubMaxWords = 11;

// The key of a state from its lazy-flags fields and an exit's condition and target.
inline qbarm_ShortStubKey qbarm_MakeShortStubKey(uint8_t flagsDirty, int32_t pendingOcp, int32_t arg1Reg,
                                                 int32_t arg2Reg, uint32_t condition, uint64_t target) {
  const uint32_t a1 = uint32_t(arg1Reg), a2 = uint32_t(arg2Reg);
  const uint64_t r1 = a1 < 32 && a1 != kQbarmFlagArg1Home ? a1 : kQbarmShortKeyNoOperand;
  const uint64_t r2 = a2 < 32 && a2 != kQbarmFlagArg2Home ? a2 : kQbarmShortKeyNoOperand;
  const uint64_t dirty = flagsDirty != 0 ? 1 : 0;
  const uint64_t ocp = dirty != 0 ? uint64_t(uint32_t(pendingOcp)) << 32 : 0;
  return {dirty | r1 << 8 | r2 << 16 | uint64_t(condition & 0xFF) << 24 | ocp,
          condition < kQbarmNoCondition ? target : 0};
}

namespace qbarm_detail {

// A stub's scratch register, the link register (translated code's X30 waits in the save
// slot while a stub runs) and its last word.
inline constexpr uint32_t kStubScratch = 0;
inline constexpr uint32_t kStubLinkReg = 30;
inline constexpr uint32_t kStubRetWord = 0xD65F03C0u;
inline constexpr uint32_t kStubAlways = 14;
// MOV Xd, Xn (ORR Xd, XZR, Xn) and LDR X0 of the save slot.
constexpr uint32_t StubMovWord(uint32_t d, uint32_t n) { return qbarm_LogicalReg64Word(1, 0, 31, n, d); }
inline constexpr uint32_t kStubLoadSaveSlotWord =
    qbarm_LoadStoreWord(8, 1, 0, 31, kQbarmStubSaveSlot, kStubScratch);

// A short key's flags with both operands absent or at home.
inline constexpr uint64_t kNoOperands = kQbarmShortKeyNoOperand << 8 | kQbarmShortKeyNoOperand << 16;

// The commonest stub that does something stores OCP 0 (state "nothing live") and moves no
// operand: these two words, then the RET.
inline constexpr uint32_t kStubStoreOcpZeroWords[2] = {qbarm_MoveWideShiftedWord(2, 0, 0, kStubScratch),
                                                       qbarm_StoreOcpWord(kStubScratch)};

// Each step clears the lowest set bit: a third one survives two.
constexpr bool MoreThanTwoBits(uint32_t v) {
  v &= v - 1;
  v &= v - 1;
  return v != 0;
}

// The words qbarm_EmitMovImm64 emits for value into rd, for the values short stubs load;
// 0 words for a value that takes the encoder's rarer forms. Below 2^16 a single run of
// ones is the 32-bit ORR of a bitmask immediate (element 32, rotated right by 32 minus the
// run's start), anything else one MOVZ; from 2^16 to 2^32 the MOVZ and MOVK of the nonzero
// halfwords when the value is no bitmask immediate (its bits change more than twice round
// the element, and its halves differ).
inline uint32_t ShortMovWords(uint64_t value, uint32_t rd, uint32_t* out) {
  if (value - 1 < 0xFFFF) {
    const uint32_t start = uint32_t(__builtin_ctzll(value));
    const uint64_t run = value >> start;
    if ((run & (run + 1)) == 0) {
      const uint32_t ones = uint32_t(__builtin_popcountll(run));
      out[0] = 0x32000000u | ((32 - start) & 31) << 16 | (ones - 1) << 10 | 31u << 5 | (rd & 31);
    } else {
      out[0] = qbarm_MoveWideShiftedWord(2, 0, uint32_t(value), rd);
    }
    return 1;
  }
  if (value == 0) {
    out[0] = qbarm_MoveWideShiftedWord(2, 0, 0, rd);
    return 1;
  }
  const uint32_t w = uint32_t(value);
  if (value >> 32 != 0 || (w >> 16) == (w & 0xFFFF) || !MoreThanTwoBits(w ^ (w >> 1 | w << 31))) return 0;
  const uint32_t lo = w & 0xFFFF, hi = w >> 16;
  if (lo == 0) {
    out[0] = qbarm_MoveWideShiftedWord(2, 1, hi, rd);
    return 1;
  }
  out[0] = qbarm_MoveWideShiftedWord(2, 0, lo, rd);
  out[1] = qbarm_MoveWideShiftedWord(3, 1, hi, rd);
  return 2;
}

// The words of a short key's flag operand moves and OCP store into out (in the order
// qbarm_ShortStubWords gives them), and how many; ~0u when the OCP takes one of the
// encoder's rarer forms.
__attribute__((always_inline)) inline uint32_t ShortOperandAndOcpWords(uint64_t f, uint32_t* out) {
  uint32_t n = 0;
  if ((f & 0xFFFF00) != kNoOperands) {
    // Operand 2 leaves X19 before operand 1 arrives there; operands in each other's homes
    // are exchanged through the scratch register; X30's come from the save slot last.
    const uint32_t r1 = uint32_t(f >> 8) & 0xFF, r2 = uint32_t(f >> 16) & 0xFF;
    const bool m1 = r1 < 32 && r1 != kStubLinkReg, m2 = r2 < 32 && r2 != kStubLinkReg;
    if (m1 && m2 && r1 == kQbarmFlagArg2Home && r2 == kQbarmFlagArg1Home) {
      out[0] = StubMovWord(kStubScratch, kQbarmFlagArg1Home);
      out[1] = StubMovWord(kQbarmFlagArg1Home, kQbarmFlagArg2Home);
      out[2] = StubMovWord(kQbarmFlagArg2Home, kStubScratch);
      n = 3;
    } else if (m2 && r2 == kQbarmFlagArg1Home) {
      out[n++] = StubMovWord(kQbarmFlagArg2Home, r2);
      if (m1) out[n++] = StubMovWord(kQbarmFlagArg1Home, r1);
    } else {
      if (m1) out[n++] = StubMovWord(kQbarmFlagArg1Home, r1);
      if (m2) out[n++] = StubMovWord(kQbarmFlagArg2Home, r2);
    }
    if (r1 == kStubLinkReg) {
      out[n++] = kStubLoadSaveSlotWord;
      out[n++] = StubMovWord(kQbarmFlagArg1Home, kStubScratch);
    }
    if (r2 == kStubLinkReg) {
      out[n++] = kStubLoadSaveSlotWord;
      out[n++] = StubMovWord(kQbarmFlagArg2Home, kStubScratch);
    }
  }
  if ((f & 1) != 0) {
    const uint32_t m = ShortMovWords(uint32_t(f >> 32), kStubScratch, out + n);
    if (m == 0) return ~0u;
    n += m;
    out[n++] = qbarm_StoreOcpWord(kStubScratch);
  }
  return n;
}

}  // namespace qbarm_detail

// The stub of a short key into out (room for kQbarmShortStubMaxWords); returns the number of
// words, or 0 when an immediate takes one of the encoder's rarer forms (a bitmask immediate
// above 16 bits, a value wider than 32), which qbarm_EmitCompCodeStubOfKey emits. The words
// are those of qbarm_EmitCompCodeStub for the same state, in its order.
__attribute__((always_inline)) inline uint32_t qbarm_ShortStubWords(const qbarm_ShortStubKey& k, uint32_t* out) {
  using namespace qbarm_detail;
  const uint64_t f = k.flags_;
  // Most stubs move no flag operand; the lone RET of a state with nothing to do is the
  // commonest.
  if ((f & 0xFFFFFFFF) == (kNoOperands | uint64_t(kQbarmNoCondition) << 24)) {
    out[0] = kStubRetWord;
    return 1;
  }
  uint32_t n;
  constexpr uint64_t kOcpAndOperands = 0xFFFFFFFF00000000ull | 0xFFFF00 | 1;
  if ((f & kOcpAndOperands) == (kNoOperands | 1)) {
    out[0] = kStubStoreOcpZeroWords[0];
    out[1] = kStubStoreOcpZeroWords[1];
    n = 2;
  } else {
    n = ShortOperandAndOcpWords(f, out);
    if (n == ~0u) return 0;
  }
  const uint32_t condition = uint32_t(f >> 24) & 0xFF;
  if (condition < kQbarmNoCondition) {
    // A skip on the inverse condition over the eip load, except for "always" (whose
    // inverse, NV, branches too).
    const uint32_t skip = condition != kStubAlways ? 1 : 0;
    const uint32_t m = ShortMovWords(k.target_, kQbarmEipReg, out + n + skip);
    if (m == 0) return 0;
    if (skip != 0) out[n] = 0x54000000u | (m + 1) << 5 | ((condition ^ 1) & 0xF);
    n += m + skip;
  }
  out[n++] = kStubRetWord;
  return n;
}
// The full key of the same stub.
void qbarm_FullStubKeyOf(const qbarm_ShortStubKey& k, qbarm_CompStubKey* full);

// The CompCode entry of a conditional exit: its stub also sets eip to `target` when
// `condition` holds at the entry's position. Returns the entry's index, or -1 when the
// entry array is full (the code buffers are then marked overflowed).
int32_t qbarm_AddExitCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                   uint32_t condition);
