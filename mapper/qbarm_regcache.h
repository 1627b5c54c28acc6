#pragma once
// The general-register cache of the mapper: which host X register holds which guest
// register (QG), QIR virtual register (V) or temporary while a block is mapped, and the
// operations that allocate, fill, spill and release them.
//
// Host register roles in translated code: SP holds the guest CPU state (QG n at
// SP + 0x20 + 8n); X11-X29 hold the sixteen guest general registers, the two lazy-flag
// operands (X19, X20) and eip (X18) for the whole time translated code runs; X10 holds the
// return-address stack's top (kQbarmRasReg); X0-X9 and X30 are allocatable. Every other
// guest register is cached: filled into an allocatable register on first use, written back
// when that register is wanted, at calls and exits, or after its last reference.
//
// The allocators never hand out an invalid register: an exhausted register file is a
// translation bug (no lowering needs more than the eleven allocatable registers at once)
// and stops the process with a message naming the masks.
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "ir/qir.h"

struct qbarm_MapperState;

inline constexpr int32_t kQbarmNoReg = -1;
inline constexpr uint32_t kQbarmZeroReg = 31;
// X0-X9 and X30.
inline constexpr uint32_t kQbarmAllocatableMask = 0x400003FFu;
// The return-address stack's top entry, kept in a register all the time translated code
// runs; the runtime's copy (the context's ras_top_) is written where translated code leaves
// for the runtime and read where it comes back (the dispatcher, macrocalls).
inline constexpr uint32_t kQbarmRasReg = 10;
// A direct call leaves the guest return address in X9 for its BL: the callee's call entry
// (or the call site's own stub when the callee has none) pushes X30 and X9 onto the
// return-address stack, so that the caller needs no ADR of its return point.
inline constexpr uint32_t kQbarmCallValueReg = 9;
// X11-X29.
inline constexpr uint32_t kQbarmFixedMask = 0x3FFFF800u;
inline constexpr uint32_t kQbarmHostRegCount = 32;
inline constexpr uint32_t kQbarmFlagArg1Home = 19;
inline constexpr uint32_t kQbarmFlagArg2Home = 20;
inline constexpr uint32_t kQbarmEipReg = 18;

// Guest registers numbered up to this one may stay dirty in a cached register across
// instructions; every other cached guest register is stored at each of its definitions.
inline constexpr uint32_t kQbarmLastDeferredQg = 16;

// ---- Fixed-register table -------------------------------------------------------------

struct qbarm_FixedReg {
  uint32_t qg_;
  uint32_t host_;
};

inline constexpr uint32_t kQbarmFixedRegCount = 19;

struct qbarm_FixedRegTable {
  qbarm_FixedReg entries_[kQbarmFixedRegCount];
  uint32_t count_;
  // The entries a call may clobber (X11-X17 and X18): from this index, this many.
  uint32_t firstCallerSaved_;
  uint32_t callerSavedCount_;
};

// The order in which guest registers take fixed homes: the first eleven take X19, X20, ...
// X29, the next seven X17 down to X11; eip in X18 is appended.
inline constexpr uint32_t kQbarmFixedRegOrder[18] = {
    QIR_QG_FLAGS_ARG1, QIR_QG_FLAGS_ARG2, QIR_QG_RAX, QIR_QG_RDX, QIR_QG_RSP, QIR_QG_RDI,
    QIR_QG_RSI,        QIR_QG_RCX,        QIR_QG_RBX, QIR_QG_RBP, QIR_QG_R8,  QIR_QG_R9,
    QIR_QG_R10,        QIR_QG_R11,        QIR_QG_R12, QIR_QG_R13, QIR_QG_R14, QIR_QG_R15};

constexpr qbarm_FixedRegTable qbarm_BuildFixedRegTable() {
  qbarm_FixedRegTable t{};
  for (uint32_t i = 0; i < 11; ++i) t.entries_[i] = {kQbarmFixedRegOrder[i], 19 + i};
  for (uint32_t i = 11; i < 18; ++i) t.entries_[i] = {kQbarmFixedRegOrder[i], 17 - (i - 11)};
  t.entries_[18] = {QIR_QG_EIP, kQbarmEipReg};
  t.count_ = kQbarmFixedRegCount;
  t.firstCallerSaved_ = 11;
  t.callerSavedCount_ = 8;
  return t;
}

// The table is the same for every process and never changes, so it is built at compile
// time rather than by the start-up code.
inline constexpr qbarm_FixedRegTable kQbarmFixedRegs = qbarm_BuildFixedRegTable();

// Host register of a fixed guest register, or -1.
constexpr int32_t qbarm_FixedHostReg(uint32_t qg) {
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i)
    if (kQbarmFixedRegs.entries_[i].qg_ == qg) return int32_t(kQbarmFixedRegs.entries_[i].host_);
  return kQbarmNoReg;
}
static_assert(qbarm_FixedHostReg(QIR_QG_RAX) == 21 && qbarm_FixedHostReg(QIR_QG_RCX) == 26 &&
              qbarm_FixedHostReg(QIR_QG_RDX) == 22 && qbarm_FixedHostReg(QIR_QG_RBX) == 27 &&
              qbarm_FixedHostReg(QIR_QG_RSP) == 23 && qbarm_FixedHostReg(QIR_QG_RBP) == 28 &&
              qbarm_FixedHostReg(QIR_QG_RSI) == 25 && qbarm_FixedHostReg(QIR_QG_RDI) == 24 &&
              qbarm_FixedHostReg(QIR_QG_R8) == 29 && qbarm_FixedHostReg(QIR_QG_R9) == 17 &&
              qbarm_FixedHostReg(QIR_QG_R10) == 16 && qbarm_FixedHostReg(QIR_QG_R11) == 15 &&
              qbarm_FixedHostReg(QIR_QG_R12) == 14 && qbarm_FixedHostReg(QIR_QG_R13) == 13 &&
              qbarm_FixedHostReg(QIR_QG_R14) == 12 && qbarm_FixedHostReg(QIR_QG_R15) == 11 &&
              qbarm_FixedHostReg(QIR_QG_EIP) == 18 &&
              qbarm_FixedHostReg(QIR_QG_FLAGS_ARG1) == 19 &&
              qbarm_FixedHostReg(QIR_QG_FLAGS_ARG2) == 20);
constexpr uint32_t qbarm_FixedHostMask() {
  uint32_t m = 0;
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i) m |= 1u << kQbarmFixedRegs.entries_[i].host_;
  return m;
}
static_assert(qbarm_FixedHostMask() == kQbarmFixedMask, "every fixed host register once");
static_assert((kQbarmFixedMask & kQbarmAllocatableMask) == 0);
static_assert(((kQbarmFixedMask | kQbarmAllocatableMask) & (1u << kQbarmRasReg)) == 0);
constexpr uint32_t qbarm_CallerSavedFixedMask() {
  uint32_t m = 0;
  for (uint32_t i = 0; i < kQbarmFixedRegs.callerSavedCount_; ++i)
    m |= 1u << kQbarmFixedRegs.entries_[kQbarmFixedRegs.firstCallerSaved_ + i].host_;
  return m;
}
static_assert(qbarm_CallerSavedFixedMask() == 0x0007F800u, "X11-X18 are the call-clobbered homes");

// ---- Guest-state slots ------------------------------------------------------------------

// Byte offset of QG n from SP.
constexpr uint32_t qbarm_GuestRegOffset(uint32_t qg) { return MSEM_CTX_GPR + 8 * qg; }
static_assert(qbarm_GuestRegOffset(QIR_QG_EIP) == MSEM_CTX_RIP);
static_assert(qbarm_GuestRegOffset(QIR_QG_FLAGS_ARG1) == MSEM_CTX_FLAGS_ARG1);
static_assert(qbarm_GuestRegOffset(QIR_QG_FLAGS_OPCODE) == MSEM_CTX_FLAGS_OPCODE);
static_assert(qbarm_GuestRegOffset(kQirGuestRegCount - 1) == MSEM_CTX_FPCR_SSE);

// STR Xr, [SP, #(0x20 + 8n)] and LDR Xr, [SP, #(0x20 + 8n)].
constexpr uint32_t qbarm_SpillWord(uint32_t qg, uint32_t r) {
  return 0xF9000000u | (qg + 4) << 10 | 0x3E0u | (r & 31);
}
constexpr uint32_t qbarm_FillWord(uint32_t qg, uint32_t r) {
  return 0xF9400000u | (qg + 4) << 10 | 0x3E0u | (r & 31);
}

// ---- The cache record -------------------------------------------------------------------

enum qbarm_VregKind : uint32_t {
  kQbarmVregNone = 0,
  kQbarmVregGpr = 1,
  // 2-4: a vector register (the three widths of the vector cache).
  kQbarmVregVec4 = 2,
  kQbarmVregVec8 = 3,
  kQbarmVregVec16 = 4,
};

struct qbarm_VregRecord {
  uint32_t kind_;  // qbarm_VregKind
  uint32_t reg_;
};

// One 4-byte lane of a guest XMM register held as element 0 of an allocatable vector
// register. An empty slot is {-1, 4, 0}.
struct qbarm_LaneSlot {
  int32_t reg_;
  int32_t bytes_;  // 4, 8 or 16: the slot covers lanes j .. j + bytes/4 - 1
  uint8_t dirty_;  // the home register lacks the value
  uint8_t zero_[3];
};
static_assert(sizeof(qbarm_LaneSlot) == 12);

inline constexpr uint32_t kQbarmLaneSlotCount = 64;
inline constexpr uint32_t kQbarmGuestXmmCount = 16;
inline constexpr uint32_t kQbarmNoVectorReg = 64;  // "none found" of the vector searches

// The vector masks (bit r = Vr) and what the vector operations need besides.
struct qbarm_VectorMasks {
  uint64_t free_;
  uint64_t virtual_;
  uint64_t temps_;
  uint64_t laneHolding_;
  uint64_t inUse_;
  uint64_t deferredFree_;
  // Every bit set in temps_, inUse_ or deferredFree_ since the last release (and perhaps
  // some cleared since): the release after every oper reads this one word, and most opers
  // set none of the three.
  uint64_t releasePending_;
  // A SIMD constant the packed lowering keeps in a register across opers.
  int32_t heldReg_;
  int32_t heldSize_;
  uint64_t heldValue_;
  qbarm_MapperState* state_;

  // End of an instruction: temporaries and deferred frees return to free. Inline, like
  // the general registers' counterpart: it runs after every mapped oper, and most use no
  // vector register, which one load tells.
  void releaseTemps() {
    if (releasePending_ == 0) return;
    free_ |= temps_ | deferredFree_;
    temps_ = 0;
    inUse_ = 0;
    deferredFree_ = 0;
    releasePending_ = 0;
  }
};

// The masks and counts first and the V records last: every lowering reads the masks, and
// offsets this near the record's start fit the load and store words' immediates.
struct qbarm_RegCache {
  uint32_t guestRegCount_;    // 62
  uint32_t vregCount_;        // the block's V count
  uint32_t hostRegCount_;     // 32
  uint32_t guestXmmCount_;    // 16
  uint32_t vecScanCount_;     // host vector registers the spill search scans: 32
  uint32_t free_;
  uint32_t cached_;
  uint32_t virtual_;
  uint32_t temps_;
  uint32_t dirty_;
  uint32_t evictable_;
  uint32_t reserved_;
  // Held across instructions for a lowering that has not yet emitted its user (the guest
  // return address a direct call leaves in kQbarmCallValueReg): no allocation hands it out.
  uint32_t pinned_;
  uint32_t flagArgRegs_;      // registers holding a lazy-flag operand
  uint32_t cursor_;           // where the next search starts (0-31)
  qbarm_VectorMasks vec_;
  // The lane slots' and their reference counts' state (kQbarmLanes*): a fresh record's are
  // left unwritten until the first slot is filled, as most blocks fill none.
  uint32_t lanesUsed_;
  int32_t guestMap_[kQirGuestRegCount];       // host register of QG n, or -1
  int32_t reverseMap_[kQbarmHostRegCount];    // the QG a register caches, or the V it holds
  uint32_t vecRefCounts_[32];
  qbarm_LaneSlot lanes_[kQbarmLaneSlotCount];  // slot 4n + j: XMMn lane j
  qbarm_VregRecord vregs_[kQirMaxVregs];

  // The temporaries of the finished instruction back to free, general and vector.
  void releaseTemps() {
    if (temps_ != 0) {
      free_ |= temps_;
      temps_ = 0;
    }
    vec_.releaseTemps();
  }
};

// lanesUsed_: every slot empty and every reference count zero (a reset leaves them alone);
// a slot filled since the last reset; the slots and counts never written (whatever they
// hold reads as empty, since no register holds a lane: readers ask laneHolding_ first).
constexpr uint32_t kQbarmLanesClear = 0;
constexpr uint32_t kQbarmLanesUsed = 1;
constexpr uint32_t kQbarmLanesUnwritten = 2;
// Empties every lane slot and zeroes their reference counts (kQbarmLanesClear after).
void qbarm_ClearLaneSlots(qbarm_RegCache& c);

// Brings the general and vector caches to their state at a block start or `enter`:
// nothing cached, every fixed register entered (and dirty: the live values are in the
// registers, the guest-state slots are stale), all allocatable registers free.
void qbarm_ResetRegCache(qbarm_MapperState* s);

// ---- Allocation -------------------------------------------------------------------------

// A temporary for the current instruction (returned to free at the end of the instruction).
int32_t qbarm_AllocTempReg(qbarm_MapperState* s);
// A register to cache QG n: mapped, cached, clean and not evictable. The caller emits the
// fill when it needs the value.
int32_t qbarm_AllocGuestReg(uint32_t qg, qbarm_MapperState* s);
// The bare search (free, else evict); bookkeeping left to the caller. -1 when nothing is
// left.
int32_t qbarm_AllocReg(qbarm_MapperState* s);
// Frees one evictable cached register (storing it when dirty) and returns it, or -1.
int32_t qbarm_EvictCachedReg(qbarm_MapperState* s);
// The last-resort strategy: there is none, so always -1.
int32_t qbarm_StealReg(qbarm_MapperState* s);

// ---- Operands ---------------------------------------------------------------------------

// Host register holding a source operand (QG, V, S or L); -1 for any other kind.
int32_t qbarm_GetSourceReg(qir_Arg operand, qbarm_MapperState* s, bool is64);
// The same, but a QG that is not mapped is filled into `preferred` (not mapped) when one is
// given, a constant goes into `preferred` (or a temporary), and an L entry is taken whole.
int32_t qbarm_GetSourceRegInto(qir_Arg operand, qbarm_MapperState* s, int32_t preferred);
// Copies an operand into Xd (a constant as 32 bits unless is64).
void qbarm_EmitMovOperand(bool is64, qir_Arg operand, uint32_t d, qbarm_MapperState* s);

// Empties one register (X0-X2 before a call): a V moves to another register, a cached guest
// register is written back when dirty. 0 when a V could not be moved.
int qbarm_FreeHostReg(uint32_t r, qbarm_MapperState* s);
// The result V of an oper in host register r when r can be had (its contents moved away);
// otherwise in any register, as qbarm_GetResultReg.
int32_t qbarm_GetResultRegIn(qir_Arg result, uint32_t r, qbarm_MapperState* s);
// Frees the register of a V whose last use has passed.
void qbarm_ReleaseVreg(uint32_t v, qbarm_MapperState* s);
// qir_DecArgUse for an argument known to be a V, inline: the lowerings that fuse opers drop
// the uses they consume this way, a call each otherwise. A use never counted (or a V past
// the counts) marks the block unusable, as there.
inline void qbarm_DropVregUse(qir_Block* b, qir_Arg v) {
  const uint32_t n = qir_ArgNumber(v);
  if (n >= kQirMaxVregs || b->vUseCounts_[n] == 0) {
    b->failures_ |= QIR_FAIL_ARG;
    return;
  }
  --b->vUseCounts_[n];
}
// Use-count bookkeeping after one QIR instruction: frees dead values, stores cached guest
// registers the instruction defined (or marks them dirty), flushes dead XMM slots.
void qbarm_EndInstructionUses(const qir_Oper* oper, qbarm_MapperState* s);
// Moves the temporaries of the finished instruction back to free (general and vector).
void qbarm_ReleaseTempRegs(qbarm_MapperState* s);

// ---- Write-back around calls and exits ----------------------------------------------------

// Every cached allocatable register: spilled when dirty, unmapped, freed (before a
// macrocall).
void qbarm_FlushCachedRegs(qbarm_MapperState* s);
// QG 0-16 held dirty in a non-fixed register are spilled; the mapping stays.
void qbarm_WriteBackDirtyRegs(qbarm_MapperState* s);
// The dirty call-clobbered fixed registers (X11-X18) are stored (before a BLR).
void qbarm_SaveFixedRegs(qbarm_MapperState* s);
// The same, with the dirty callee-saved fixed registers (X19-X29) as well: before a call
// that reads or leaves the guest state.
void qbarm_SaveAllFixedRegs(qbarm_MapperState* s);
// All call-clobbered fixed registers are reloaded, unconditionally (after a BLR).
void qbarm_ReloadFixedRegs(qbarm_MapperState* s);

// ---- One-instruction lowerings that bind their own destination ---------------------------

// lzcnt32/lzcnt64: CLZ. Each returns the number of opers consumed (1).
uint32_t qbarm_MapCountLeadingZeros(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
// rev32/rev64: REV.
uint32_t qbarm_MapByteReverse(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
// mul32/mul64: MUL.
uint32_t qbarm_MapMultiply(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
