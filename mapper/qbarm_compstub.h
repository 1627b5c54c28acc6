#pragma once
// Compensation stubs: the out-of-line sequence behind each CompCode entry that brings the
// guest CPU state in memory (and the guest registers that live in fixed host registers) up
// to date with what translated code holds in other registers at the entry's position.
// The runtime enters a stub with a branch-and-link after storing translated code's X30 in
// the save slot; the stub ends in RET and keeps the condition flags, which a conditional
// exit's stub reads.
#include <stddef.h>
#include <stdint.h>

#include "mapper/qbarm_regcache.h"
#include "msem/msem_context_offsets.h"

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

// The stub of a short key into out (room for kQbarmShortStubMaxWords); returns the number of
// words, or 0 when an immediate takes one of the encoder's rarer forms (a bitmask immediate
// above 16 bits, a value wider than 32), which qbarm_EmitCompCodeStubOfKey emits.
uint32_t qbarm_ShortStubWords(const qbarm_ShortStubKey& k, uint32_t* out);
// The full key of the same stub.
void qbarm_FullStubKeyOf(const qbarm_ShortStubKey& k, qbarm_CompStubKey* full);

// The CompCode entry of a conditional exit: its stub also sets eip to `target` when
// `condition` holds at the entry's position. Returns the entry's index, or -1 when the
// entry array is full (the code buffers are then marked overflowed).
int32_t qbarm_AddExitCompCodeEntry(qbarm_MapperState* s, uint64_t guestAddr, uint64_t target,
                                   uint32_t condition);
