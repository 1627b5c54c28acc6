#pragma once
// The mapper state: everything the mapping of one block keeps, in one fixed-size record
// on the mapper's stack. Its leading fields are the code buffers, so the record itself is
// the code-buffer handle every encoder takes.
#include <stddef.h>
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_buffer.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_vregcache.h"

// A point where translated code may stop other than by a normal exit, tied to the comp-code
// sequence that brings the guest state up to date there.
struct qbarm_CompCodeEntry {
  uint32_t mainOffset_;
  uint32_t compOffset_;  // bits 0-30; bit 31 marks entries usable for asynchronous stops
  uint16_t length_;      // bytes of the sequence
  uint8_t zero_[6];
  uint64_t guestAddr_;
};
static_assert(sizeof(qbarm_CompCodeEntry) == 24);
inline constexpr uint32_t kQbarmCompCodeAsyncMark = 0x80000000u;
inline constexpr uint32_t kQbarmMaxCompCodeEntries = 300;

// A conditional exit waiting for its out-of-line stub. Where the taken path leaves with a
// pending flags computation its target does not read (the branch commits nothing),
// commitOcp_ is that computation's OCP + 1 and the operand fields say where its operands
// are: the stub commits them on the way to the dispatcher, which may deliver a signal
// before the target has run.
struct qbarm_ExitRecord {
  uint64_t target_;
  uint64_t branchAddr_;
  uint32_t siteOffset_;
  uint32_t condition_;
  uint32_t compCodeIndex_;
  // No default member initializers: the mapper's state holds kQbarmMaxExits of these and is
  // made for every block, and with them each would be filled in then. A record is made
  // whole where an exit is noted, with commitOcp_ 0 (the stub commits nothing); the fields
  // after it are read only where commitOcp_ is set, and set with it.
  uint32_t commitOcp_;
  int8_t commitArg1_;  // host register of operand 1, or -1 (none, or already home)
  int8_t commitArg2_;
  uint8_t commitArg2Literal_;  // operand 2 is commitArg2Value_
  uint64_t commitArg2Value_;
};
static_assert(__is_trivially_constructible(qbarm_ExitRecord), "the mapper's state would fill in every exit record");
inline constexpr uint32_t kQbarmMaxExits = 100;

// An LDR-literal site waiting for its 64-bit guest-address slot.
struct qbarm_GaddrLiteral {
  uint64_t value_;
  uint64_t insnAddr_;
  uint32_t siteOffset_;
  uint32_t reg_;
};
inline constexpr uint32_t kQbarmMaxGaddrLiterals = 5;

// An LDR-literal site waiting for a plain 64-bit constant slot: one load instead of a
// MOVZ/MOVK sequence where a value is only carried, not computed. A vector site (LDR Q)
// takes 16 bytes, the value in both halves.
struct qbarm_ConstLiteral {
  uint64_t value_;
  uint32_t siteOffset_;
  uint32_t reg_;
  uint32_t vector_;
};
inline constexpr uint32_t kQbarmMaxConstLiterals = 16;

// An indirect call site's two LDR-literals waiting for their pair of slots: the guest
// target its BL is linked to, which the site compares first, and the runtime's
// call-linking entry, which its link path calls. callOffset_ is that path's BLR, by which
// the runtime finds the site; the site's BL follows it 8 bytes on.
struct qbarm_CallSiteLiteral {
  uint64_t insnAddr_;
  uint32_t siteOffset_;
  uint32_t callOffset_;
  uint32_t reg_;
  uint32_t linkSiteOffset_;
  uint32_t linkReg_;
};
inline constexpr uint32_t kQbarmMaxCallSites = 4;

// An ADR site waiting for the code offset of an in-block return point.
struct qbarm_ReturnPoint {
  uint32_t key_;
  uint32_t siteOffset_;
  uint32_t targetOffset_;
  uint32_t reg_;
};
inline constexpr uint32_t kQbarmMaxReturnPoints = 5;

// A call whose callee pushes onto the return-address stack, waiting for its stub
// after the block: `STP X30, X9, [X10, #-16]!; B target`, which the BL goes to while the
// call is unlinked or linked to code without a call entry.
struct qbarm_CallStub {
  uint64_t target_;  // 0 for an indirect site's
  uint64_t branchAddr_;
  uint32_t blOffset_;
  uint32_t compCodeIndex_;  // the BL's completion point, which the stub's words share
  // An indirect site's stub: its BL has its record already (linked by the call-linking
  // entry); the stub's branch record pairs with it through its alternative offset.
  uint32_t indirect_;
};
inline constexpr uint32_t kQbarmMaxCallStubs = 16;

// An arithmetic oper whose result lanes, when one of them is a NaN, are made x86's: the
// main code tests the result, and the repair right behind the test is skipped by a B.VC
// (RepairNanLanesInline). The registers are those the oper had.
// A pair of arithmetic opers of one format, the second reading the first's result, shares
// one test: the second's result has a NaN lane wherever the first's has, so the fix-up
// repairs the first's lanes, computes the second again from them and repairs its lanes.
struct qbarm_NanFixup {
  uint32_t siteOffset_;  // the conditional branch to fill in
  uint16_t format_;      // the oper's format word
  uint8_t a_, b_;        // operands; b_ kQbarmNanFixupNoOperand for a one-operand oper
  uint8_t t_;            // the result, fixed in place
  uint8_t x_, y_;        // temporaries reserved for the fix-up
  uint8_t row2_;         // the second oper's three-same row; 0 without a second oper
  uint8_t opcode2_;      // its FP two-source opcode (scalar forms)
  uint8_t a2_, b2_, t2_; // its operands (t_ where it reads the first's result) and result
};
inline constexpr uint8_t kQbarmNanFixupNoOperand = 0xFF;
inline constexpr uint32_t kQbarmMaxNanFixups = 64;

// The entry of a return point made out of line: its guest address, the return point's
// main-code offset and whether it needs no flags.
struct qbarm_OutlineEntry {
  uint64_t guestAddr_;
  uint32_t target_;
  bool flagsDead_;
};
inline constexpr uint32_t kQbarmMaxOutlineEntries = 32;

// What a compensation stub is made from while no XMM lane is cached: the guest registers
// held dirty in host registers (QG 0-16, -1 none), the lazy-flags state and a conditional
// exit's condition and target. Two equal keys give the same stub.
struct qbarm_CompStubKey {
  int8_t guestRegs_[kQbarmLastDeferredQg + 1];
  uint8_t flagsDirty_;
  int8_t flagArg1Reg_;
  int8_t flagArg2Reg_;
  int32_t pendingOcp_;
  uint32_t condition_;
  uint8_t zero_[4];
  uint64_t takenTarget_;
};
static_assert(sizeof(qbarm_CompStubKey) == 40, "no padding: keys are compared bytewise");

// Stubs made from short keys (qbarm_ShortStubKey) in this block, a ring of the last
// kQbarmShortStubSlots: an entry whose key a slot holds shares that stub wherever it lies.
// ref_: the stub's offset in the comp code buffer, its length in bytes in the high word.
inline constexpr uint32_t kQbarmShortStubSlots = 8;
struct qbarm_ShortStubMemo {
  uint64_t flags_[kQbarmShortStubSlots];
  uint64_t target_[kQbarmShortStubSlots];
  uint64_t ref_[kQbarmShortStubSlots];
};

// A stub in the comp code buffer and the key it was made from.
struct qbarm_StubMemo {
  qbarm_CompStubKey key_;
  uint32_t offset_;
  uint32_t length_;
};
inline constexpr uint32_t kQbarmStubMemoSlots = 8;

// The scalars and lists first, then the register caches (their masks at the front), and
// the arrays that most blocks leave untouched last: the lowerings read the first ones all
// the time, at offsets the load and store words' immediates reach, and the pages a block
// touches stay few.
struct qbarm_MapperState : qbarm_CodeBuffers {
  uint32_t compCodeCount_;
  // Where the entries go: the record's own array, or the image's entry part when it holds
  // all kQbarmMaxCompCodeEntries (the block mapper then copies nothing at the end).
  qbarm_CompCodeEntry* compCode_;
  qir_Block* block_;
  // The end of the block's opers while the block mapper maps them (the block stays as it
  // is meanwhile); null where the block may still grow, and the end is read from it.
  const qir_Oper* operEnd_;
  const void* trace_;  // the acquired trace record, or null (runtime stubs)
  uint8_t ldstAddrOptAllowed_;
  int32_t memOrderMode_;
  uint64_t ipBase_;
  uint32_t preferredAlignment_;
  qbarm_Handle handle_;  // this record
  uint32_t exitCount_;
  uint32_t gaddrLiteralCount_;
  uint32_t constLiteralCount_;
  uint32_t callSiteCount_;
  uint32_t returnPointCount_;
  uint32_t callStubCount_;
  // The call index of the direct call whose guest return address waits in
  // kQbarmCallValueReg (pinned) for its BL; 0 none.
  uint32_t calleePushKey_;
  // Where the last direct call whose callee pushes ends (its BL's return point); 0 none.
  uint32_t calleePushReturn_;
  // The flags the current enter keeps as they came in (qbarm_EnterIncomingFlags) are dead
  // there: while they are in the guest state, a definition keeps none of them.
  bool incomingFlagsDead_;
  // Where the code of the last return point that leaves its callee's flags pending begins
  // while that code may stop before it overwrites them (0 none); and whether the code being
  // mapped is such a return point's, up to its first oper that writes flags or X19/X20 or
  // that may leave or call (KeepsCalleeContinuation): there X30 is still the callee's continuation,
  // which a stub calls to commit those flags (qbarm_compcode.cpp).
  uint32_t continuationReturn_;
  bool calleeContinuation_;
  // The host registers of the guest registers such code writes, whose values on the way in
  // it stored in their context slots: a stub puts them back around the continuation's call.
  uint32_t continuationSaved_;
  // How far the 64-bit pushes and pops of such code have moved RSP since it came in, where
  // no other oper wrote RSP before an access: a stub moves it back instead of a store.
  int32_t continuationRspDelta_;
  // The host registers such code has overwritten so far whose values on the way in it kept
  // nowhere: guest registers written past the last value it stored or kept (from the first
  // on, all of them it writes: continuationLosing_), and the scratch registers it took for
  // temporaries. Its stubs name them; the runtime calls the continuation only when it
  // reads none of them (zor_AsyncExitSaveLr), else marks the flags dead.
  uint32_t continuationLost_;
  uint32_t continuationLosing_;
  const qir_Oper* continuationLoseAt_;
  // (These, continuationKept_ and continuationSpare_ are set where such code comes in,
  // MapEnter, and read only while calleeContinuation_ holds; continuationStubLost_ only with
  // continuationStubRef_.)
  // Whether such code may take X18 for a temporary (before its last oper): none of its
  // opers reads or writes eip, so X18 holds nothing there, and no callee keeps a flag
  // operand in it.
  bool continuationSpare_;
  // The guest registers (a mask of 0-15) such code overwrites before an oper that may fault
  // whose values on the way in it did not store: it keeps the first two in X8 and X7, in the order of
  // their numbers (kQbarmContinuationKeepRegs), pinned while the stubs call the
  // continuation, and a stub puts them back around its call.
  uint32_t continuationKept_;
  // The oper where such code stops calling the continuation: an access before which it
  // stops (one that would move RSP out of a stub's reach), else the first oper that does
  // not keep it (KeepsCalleeContinuation), after which it stops.
  const qir_Oper* continuationEnd_;
  // Whether the stubs stop calling it before that oper rather than after it, the first that
  // does not keep it (the end of the block's opers where every one does).
  bool continuationEndBefore_;
  // Their entries, made behind the trace's code (qbarm_mapblock.cpp).
  uint32_t outlineEntryCount_;
  qbarm_OutlineEntry outlineEntries_[kQbarmMaxOutlineEntries];
  // The last such stub made, and the state it was made for (0: none yet).
  uint64_t continuationStubRef_;
  qbarm_CompStubKey continuationKey_;
  uint32_t continuationStubSaved_;
  int32_t continuationStubRspDelta_;
  uint32_t continuationStubLost_;
  uint32_t continuationStubKept_;
  // The lazy-flags fields that stub was made from while no guest register was dirty in a
  // host register and no XMM lane cached (else all ones): an equal read gives that stub.
  uint64_t continuationStubRead_[2];
  uint32_t nanFixupCount_;
  // The comp-code entry count right after the last NaN test's branch: a compare and its
  // conditional exit may take that branch's place only while no entry lies between.
  uint32_t nanTestEntries_;
  // The last pload of 8 bytes into a whole guest XMM register, mapped as the one word
  // LDR Dt, [Xn] (LDR Dt, [Xn], #8 once an add to Xn has folded into it): its oper, the
  // word's main-code offset and the comp-code entry count right after it; a null oper when
  // there is none. Plain integer opers after it leave it open; an unpcklpd of the register
  // with itself, or that add, may rewrite the word (qbarm_packed.cpp).
  const qir_Oper* scalarLoadOper_;
  uint32_t scalarLoadOffset_;
  uint32_t scalarLoadEntries_;
  // The last plain integer load or store at [Xn], Xn a guest register's home, as one
  // unsigned-offset word: its oper, the word's main-code offset and the comp-code entry
  // count right after it; null when none. An add of a small step to Xn after it, with only
  // plain integer opers on other registers in between, may become its post-index
  // (qbarm_memory.cpp).
  const qir_Oper* intAccessOper_;
  uint32_t intAccessOffset_;
  uint32_t intAccessEntries_;
  qbarm_LazyFlags flags_;
  // The main-code offset right after the last register CMP a lazy condition made (the
  // block mapper clears it at entries and control transfers, where code may come in): a
  // compare of the same registers, either way round, with only a CSET after that CMP
  // reads its NZCV instead of comparing again. 0 none.
  uint32_t lazyCmpEnd_;
  // The last short-key entry without an exit condition: its lazy-flags fields as read
  // (lastFlagsRead_: the OCP, the store flag at bit 32 and zero bytes; the two operand registers)
  // and stub (offset, length in the high word). Most entries follow one with the same stub,
  // told from the same fields without making the key; a conditional exit in between,
  // whose stub has its own target, is passed over.
  uint64_t lastFlagsRead_[2];
  uint64_t lastStubRef_;
  // Short-key stubs made so far (the ring's slots below it hold one each).
  uint32_t shortStubCount_;
  uint8_t stubMemoValid_;  // bit n: stubMemo_[n] holds a stub
  // Memory accesses are recorded into the instruction trace: every access stays its own
  // oper with its address in a register.
  uint8_t traceMem_;
  qbarm_ShortStubMemo shortStubs_;
  qbarm_GaddrLiteral gaddrLiterals_[kQbarmMaxGaddrLiterals];
  qbarm_ConstLiteral constLiterals_[kQbarmMaxConstLiterals];
  qbarm_CallSiteLiteral callSites_[kQbarmMaxCallSites];
  qbarm_ReturnPoint returnPoints_[kQbarmMaxReturnPoints];
  qbarm_CallStub callStubs_[kQbarmMaxCallStubs];
  qbarm_ExitRecord exits_[kQbarmMaxExits];
  qbarm_RegCache regs_;
  // Stubs made from full keys in this block, one slot per key hash: an entry whose key a
  // slot holds shares that stub wherever it lies.
  qbarm_StubMemo stubMemo_[kQbarmStubMemoSlots];
  qbarm_NanFixup nanFixups_[kQbarmMaxNanFixups];
  qbarm_CompCodeEntry compCodeStore_[kQbarmMaxCompCodeEntries];
};

// qbarm_MoveFlagArgOff for the register allocator's paths: most registers hold no lazy-flag
// operand, which the operand mask tells without a call.
inline void qbarm_MoveFlagArgOffIfHeld(int32_t r, qbarm_MapperState* s) {
  if (r >= 0 && ((s->regs_.flagArgRegs_ >> (uint32_t(r) & 31)) & 1) != 0) qbarm_MoveFlagArgOff(r, s);
}

// Operand 1's register, reserved (when not home) while the caller evaluates a condition.
// Inline: every lazy condition asks.
inline int32_t qbarm_GetFlagArg1Reg(qbarm_MapperState* s) {
  const int32_t r = s->flags_.arg1Reg_;
  if (r >= 0 && uint32_t(r) != kQbarmFlagArg1Home) s->regs_.reserved_ |= 1u << (uint32_t(r) & 31);
  return r;
}

inline void qbarm_SettleFlagArg2(qbarm_MapperState* s) {
  if (__builtin_expect(s->flags_.arg2Literal_ != 0, 0)) qbarm_SettleFlagArg2Slow(s);
}

// Prepares a state over code buffers already set up with qbarm_InitCodeBuffers: block and
// trace pointers, the handle, no CompCode entries (made into the record's own array) or fixups, register caches and lazy
// flags in their block-start state.
void qbarm_InitMapperState(qbarm_MapperState* s, qir_Block* block, const void* trace);
