#pragma once
// CompCode points: the positions in main code where translated code may stop other than by
// a normal exit (a guest fault, a signal poll, a macrocall that leaves translated code).
// Each entry ties a main-code offset to the comp-code stub that stores what is live in
// registers there. Entries are made in ascending main-code order; an entry whose stub is
// identical to the one made just before shares that stub.
//
// The entry array holds kQbarmMaxCompCodeEntries; a block that needs more marks its code
// buffers overflowed (the translation driver retries with a shorter trace) and gets no entry.
#include <stdint.h>

#include "mapper/qbarm_state.h"

struct qbarm_HostContextDesc;

// An entry for the current main-code position with the async mark, tied to guestAddr; the
// block's last comp-code offset becomes the current main length.
void qbarm_AddCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr);
// The same without a guest address (0).
void qbarm_AddCompCodePoint(qbarm_MapperState* s);
// A point where eip's value is in register reg (not X30) rather than in its home X18: the
// stub copies it there first.
void qbarm_AddCompCodePointEipIn(qbarm_MapperState* s, uint32_t reg);

struct qbarm_CompCodeStubRef {
  uint32_t offset_;  // in the comp code buffer
  uint32_t length_;
};
// Another entry for the current main-code position with the stub, mark and guest address
// of the last one, made while nothing a stub depends on changed since that one.
void qbarm_CopyLastCompCodeEntry(qbarm_MapperState* s);

// The entries of a direct exit's two words (ADR X30 and B), which the caller emits next at
// the current main offset: the state's entry for the ADR and a copy for the B 4 bytes on,
// both tied to guestAddr and async-marked; the last comp-code offset becomes the B's. The
// same as qbarm_AddCompCodeEntry and qbarm_CopyLastCompCodeEntry around the ADR; false,
// with nothing done, when the array lacks room for both.
bool qbarm_AddDirectExitEntries(qbarm_MapperState* s, uint64_t guestAddr);

// The entries of two words the caller emits next at the current main offset that an entry
// begins with, while everything is in the guest state: async-marked, tied to guestAddr,
// their stub a RET (the flags stay as the guest state describes them); false, with the
// overflow mark, when the array lacks room for both.
bool qbarm_AddEntryPair(qbarm_MapperState* s, uint64_t guestAddr);

// An entry without the async mark, leaving the last comp-code offset alone; the caller
// branches to the returned stub itself.
qbarm_CompCodeStubRef qbarm_AddCompCodeStub(qbarm_MapperState* s, uint64_t guestAddr);

// The same for an access emitted ahead of `word`, an in-place add to a guest register's
// home that the guest does before the access: the stub does the add first, so a fault
// there sees the register as the guest left it.
qbarm_CompCodeStubRef qbarm_AddCompCodeStubAfterWord(qbarm_MapperState* s, uint64_t guestAddr, uint32_t word);

// The entry maker shared by the routines above and the conditional exits: emits the stub
// of d into the comp code buffer, shares it with the previous entry's when identical, and
// records the entry. Returns its index, or -1 when the array is full.
int32_t qbarm_MakeCompCodeEntry(qbarm_MapperState* s, const qbarm_HostContextDesc& d,
                                uint64_t guestAddr, bool asyncMark);

// The entry for the current register caches and lazy flags (with a conditional exit's
// condition and target; kQbarmNoCondition none, the target then unread): a stub made
// earlier in the block for the same state is shared (without a condition, when nothing a
// stub is made from changed since the last such entry, without describing the state
// again); otherwise the state's stub is made.
int32_t qbarm_MakeStateCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                     uint32_t condition, bool asyncMark);

// The loads of qbarm_EmitCacheProbe without its compare: the entry's value into *valueReg
// (allocated as there) and its key into the temporary returned, which the caller releases.
uint32_t qbarm_EmitCacheLoad(uint32_t shift, uint32_t tableOffset, uint32_t keyReg, int32_t* valueReg,
                             qbarm_MapperState* s);
// Inline lookup in a 512-entry {u64 value, u64 key} table at SP + tableOffset, indexed by
// (key >> shift) & 511: loads the entry's value into *valueReg (a new temporary when -1 is
// passed in; the register is written back) and compares the entry's key with keyReg. Makes
// a CompCode point and returns the placeholder word the caller turns into the branch to
// its miss path. With eipIn >= 0 the guest eip is still in that register, not X18: the
// point's stub moves it there.
uint32_t* qbarm_EmitCacheProbe(uint32_t shift, uint32_t tableOffset, uint32_t keyReg,
                               int32_t* valueReg, qbarm_MapperState* s, int32_t eipIn = -1);

// The completion code of an entry as the runtime runs it, written to out (room bytes): the
// stub's bytes, but a return point's stub that leaves its callee's flags pending gets the
// call of the callee's continuation in place of its first word. The length written, or 0
// when it does not fit.
uint32_t qbarm_ExpandCompletion(const uint8_t* code, uint32_t length, uint8_t* out, uint32_t room);
// The host registers such an expanded completion names as overwritten by the return
// point's code with their values on the way in kept nowhere (0 for any other completion).
uint32_t qbarm_CompletionLost(const uint32_t* completion);
// The host registers a continuation of n words (its RET last) reads before it writes them,
// X30 among them; all ones where it holds a word other than its moves, stores and RET.
uint32_t qbarm_ContinuationReads(const uint32_t* words, uint32_t n);

// Where a return point's code whose stubs call the callee's continuation keeps the values
// on the way in of the guest registers it overwrites before an oper that may fault without
// storing them (continuationKept_): the first of them by number in the first, the second in
// the second. A callee may keep a flag operand there: the stubs name them as lost.
inline constexpr uint32_t kQbarmContinuationKeepRegs[2] = {8, 7};
inline uint32_t qbarm_ContinuationKeepMask(uint32_t kept) {
  const int n = __builtin_popcount(kept);
  return (n >= 1 ? 1u << kQbarmContinuationKeepRegs[0] : 0) | (n >= 2 ? 1u << kQbarmContinuationKeepRegs[1] : 0);
}
// Where the stubs of such code stop calling the continuation: X30 and the registers that
// keep values on the way in are free again.
inline void qbarm_EndCalleeContinuation(qbarm_MapperState* s) {
  s->calleeContinuation_ = false;
  s->regs_.pinned_ &= ~(1u << 30 | qbarm_ContinuationKeepMask(s->continuationKept_));
}

// In main code where X30 is the continuation of a callee's return (a return point's path
// that leaves): calls it, with NZCV and X0-X9 as they are and the guest registers of such
// code as they were on its way in (continuationSaved_, continuationKept_,
// continuationRspDelta_), to commit the callee's flags. X0-X9 and the guest registers come
// back as they were; X30 is clobbered.
void qbarm_EmitContinuationCall(qbarm_MapperState* s);
