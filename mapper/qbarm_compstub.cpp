#include "mapper/qbarm_compstub.h"

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"

namespace {

constexpr uint32_t kScratch = qbarm_detail::kStubScratch;
constexpr uint32_t kLinkReg = qbarm_detail::kStubLinkReg;
constexpr uint32_t kRetWord = qbarm_detail::kStubRetWord;
constexpr uint32_t kAlways = qbarm_detail::kStubAlways;
using qbarm_detail::MoreThanTwoBits;

// An operand register the stub copies home in its register-to-register step.
bool MovedDirectly(int32_t r, uint32_t home) {
  return r >= 0 && uint32_t(r) != kLinkReg && uint32_t(r) != home;
}

}  // namespace

void qbarm_BuildHostContextDesc(const qbarm_MapperState* s, qbarm_HostContextDesc* d) {
  const qbarm_RegCache& c = s->regs_;
  d->takenTarget_ = 0;
  d->condition_ = kQbarmNoCondition;
  d->pendingOcp_ = s->flags_.pendingOcp_;
  d->flagsDirty_ = s->flags_.dirty_;
  d->flagArg1Reg_ = s->flags_.arg1Reg_;
  d->flagArg2Reg_ = s->flags_.arg2Reg_;
  typedef int32_t Lanes4 __attribute__((vector_size(16)));
  const Lanes4 none = {kQbarmNoReg, kQbarmNoReg, kQbarmNoReg, kQbarmNoReg}, four = {4, 4, 4, 4};
  const uint32_t cachedDirty = c.cached_ & c.dirty_;
  if (cachedDirty == 0) {
    // Most points have no dirty cached register: nothing to look up, and the entries are
    // filled four a store.
    static_assert(kQbarmDescGuestRegs == 17);
#pragma GCC unroll 4
    for (uint32_t qg = 0; qg < 16; qg += 4) __builtin_memcpy(&d->guestRegs_[qg], &none, sizeof none);
    d->guestRegs_[16] = kQbarmNoReg;
  } else {
    for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) {
      const int32_t r = c.guestMap_[qg];
      d->guestRegs_[qg] = r >= 0 && r < 32 && (cachedDirty >> r & 1) ? r : kQbarmNoReg;
    }
  }
  if (!c.vec_.laneHolding_) {
    // No slot names a register while no register holds a lane: filled four slots a store.
#pragma GCC unroll 16
    for (uint32_t slot = 0; slot < kQbarmLaneSlotCount; slot += 4) {
      __builtin_memcpy(&d->laneRegs_[slot], &none, sizeof none);
      __builtin_memcpy(&d->laneBytes_[slot], &four, sizeof four);
    }
    return;
  }
  for (uint32_t slot = 0; slot < kQbarmLaneSlotCount; ++slot) {
    const qbarm_LaneSlot& l = c.lanes_[slot];
    const bool dirty = l.reg_ >= 0 && l.dirty_;
    d->laneRegs_[slot] = dirty ? l.reg_ : kQbarmNoReg;
    d->laneBytes_[slot] = dirty ? l.bytes_ : 4;
  }
}

bool qbarm_CompStubKeyOf(const qbarm_MapperState* s, uint64_t target, uint32_t condition,
                         qbarm_CompStubKey* k) {
  const qbarm_RegCache& c = s->regs_;
  if (c.vec_.laneHolding_) return false;
  // The same choices as qbarm_BuildHostContextDesc.
  const uint32_t cachedDirty = c.cached_ & c.dirty_;
  if (cachedDirty == 0) {
    __builtin_memset(k->guestRegs_, 0xFF, sizeof k->guestRegs_);  // all kQbarmNoReg
  } else {
    for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) {
      const int32_t r = c.guestMap_[qg];
      k->guestRegs_[qg] = int8_t(r >= 0 && r < 32 && (cachedDirty >> r & 1) ? r : kQbarmNoReg);
    }
  }
  k->flagsDirty_ = s->flags_.dirty_;
  k->flagArg1Reg_ = int8_t(s->flags_.arg1Reg_);
  k->flagArg2Reg_ = int8_t(s->flags_.arg2Reg_);
  k->pendingOcp_ = s->flags_.pendingOcp_;
  k->condition_ = condition;
  for (uint8_t& z : k->zero_) z = 0;
  k->takenTarget_ = target;
  return true;
}

namespace {

// What follows the guest registers and lanes in every stub.
struct StubTail {
  int32_t inLinkReg;  // the QG whose newer value X30 held, or -1
  int32_t flagArg1Reg;
  int32_t flagArg2Reg;
  bool flagsDirty;
  int32_t pendingOcp;
  uint32_t condition;
  uint64_t takenTarget;
};

// A stub's words, collected and then put into the buffer in one piece. The most a stub
// collects: 17 guest registers, 3 moves of lazy-flag operands, 3 loads of the save slot
// with their moves, the OCP's load (2) and store, the conditional eip load (1 + 2) and RET.
struct StubWords {
  uint32_t w_[17 + 3 + 6 + 3 + 3 + 1];
  uint32_t n_ = 0;
  void Add(uint32_t w) { w_[n_++] = w; }
  // As qbarm_EmitWords, with the words stored one by one: a copy of a length not known
  // at compile time would be a call.
  void Flush(qbarm_Handle h) {
    const bool comp = h->mode_ == 1;
    uint32_t& length = comp ? h->compLength_ : h->mainLength_;
    const uint32_t at = length, capacity = comp ? h->compCapacity_ : h->mainCapacity_;
    if (at > capacity || capacity - at < 4 * n_) {
      for (uint32_t i = 0; i < n_; ++i) qbarm_EmitWord(h, w_[i]);
    } else {
      length = at + 4 * n_;
      uint8_t* code = (comp ? h->compCode_ : h->mainCode_) + at;
      for (uint32_t i = 0; i < n_; ++i) __builtin_memcpy(code + 4 * i, &w_[i], 4);
    }
    n_ = 0;
  }
};

// The words qbarm_EmitMovImm64 emits for value into rd, for the values stubs load (OCP
// codes, 32-bit guest addresses), collected; false, with nothing collected, for a value
// that takes the encoder's other forms (bitmask immediates, wider values).
bool CollectMovImm(uint64_t value, uint32_t rd, StubWords* out) {
  if (value == 0) {
    out->Add(qbarm_MoveWideShiftedWord(2, 0, 0, rd));
    return true;
  }
  if (value - 1 < 0xFFFF) {
    // One MOVZ unless the ones are a single run (a bitmask immediate).
    const uint64_t run = value >> __builtin_ctzll(value);
    if ((run & (run + 1)) == 0) return false;
    out->Add(qbarm_MoveWideShiftedWord(2, 0, uint32_t(value), rd));
    return true;
  }
  // Below 2^32 with halves that differ and bits that change more than twice round the
  // element: no bitmask immediate, so the MOVZ and MOVK of its nonzero halfwords.
  const uint32_t w = uint32_t(value);
  if (value >> 32 != 0 || (w >> 16) == (w & 0xFFFF) || !MoreThanTwoBits(w ^ (w >> 1 | w << 31))) return false;
  const uint32_t lo = w & 0xFFFF, hi = w >> 16;
  if (lo != 0) out->Add(qbarm_MoveWideShiftedWord(2, 0, lo, rd));
  out->Add(qbarm_MoveWideShiftedWord(lo != 0 ? 3 : 2, 1, hi, rd));
  return true;
}

// value into rd: collected when it can be, else emitted after the words collected so far.
void MovImm(qbarm_Handle h, uint64_t value, uint32_t rd, StubWords* out) {
  if (CollectMovImm(value, rd, out)) return;
  out->Flush(h);
  qbarm_EmitMovImm64(value, rd, h);
}

// Guest registers: straight from their registers, except the one X30 holds, whose value
// is in the save slot (its QG is returned, -1 none). Entries below 0 name no register.
template <typename Reg>
int32_t CollectGuestRegs(const Reg* regs, StubWords* out) {
  int32_t inLinkReg = -1;
  for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) {
    const int32_t r = regs[qg];
    if (r < 0) continue;
    if (uint32_t(r) == kLinkReg) {
      inLinkReg = int32_t(qg);
    } else {
      out->Add(qbarm_SpillWord(qg, uint32_t(r)));
    }
  }
  return inLinkReg;
}

using qbarm_detail::StubMovWord;
constexpr uint32_t kLoadSaveSlotWord = qbarm_detail::kStubLoadSaveSlotWord;

// The words after the guest registers and lanes, after those already in w; the stub ends
// in the buffer.
void EmitTail(qbarm_Handle h, const StubTail& t, StubWords* w) {
  // Lazy-flag operands into X19 and X20. When operand 2 sits in X19 it must leave before
  // operand 1 arrives there; when the two sit in each other's homes they are exchanged.
  const int32_t r1 = t.flagArg1Reg, r2 = t.flagArg2Reg;
  const bool m1 = MovedDirectly(r1, kQbarmFlagArg1Home);
  const bool m2 = MovedDirectly(r2, kQbarmFlagArg2Home);
  if (m1 && m2 && uint32_t(r1) == kQbarmFlagArg2Home && uint32_t(r2) == kQbarmFlagArg1Home) {
    w->Add(StubMovWord(kScratch, kQbarmFlagArg1Home));
    w->Add(StubMovWord(kQbarmFlagArg1Home, kQbarmFlagArg2Home));
    w->Add(StubMovWord(kQbarmFlagArg2Home, kScratch));
  } else if (m2 && uint32_t(r2) == kQbarmFlagArg1Home) {
    w->Add(StubMovWord(kQbarmFlagArg2Home, uint32_t(r2)));
    if (m1) w->Add(StubMovWord(kQbarmFlagArg1Home, uint32_t(r1)));
  } else {
    if (m1) w->Add(StubMovWord(kQbarmFlagArg1Home, uint32_t(r1)));
    if (m2) w->Add(StubMovWord(kQbarmFlagArg2Home, uint32_t(r2)));
  }
  // What X30 held, read back from the save slot.
  if (t.inLinkReg >= 0) {
    w->Add(kLoadSaveSlotWord);
    w->Add(qbarm_SpillWord(uint32_t(t.inLinkReg), kScratch));
  }
  if (r1 >= 0 && uint32_t(r1) == kLinkReg) {
    w->Add(kLoadSaveSlotWord);
    w->Add(StubMovWord(kQbarmFlagArg1Home, kScratch));
  }
  if (r2 >= 0 && uint32_t(r2) == kLinkReg) {
    w->Add(kLoadSaveSlotWord);
    w->Add(StubMovWord(kQbarmFlagArg2Home, kScratch));
  }
  if (t.flagsDirty) {
    MovImm(h, uint32_t(t.pendingOcp), kScratch, w);
    w->Add(qbarm_StoreOcpWord(kScratch));
  }
  // A conditional exit: eip takes the target only when the exit's condition holds, so the
  // load is skipped on the inverse condition. "Always" has no inverse (NV branches too).
  if (t.condition < kQbarmNoCondition) {
    if ((t.condition & 0xF) == kAlways) {
      MovImm(h, t.takenTarget, kQbarmEipReg, w);
    } else {
      const uint32_t skipAt = w->n_;
      w->Add(0);
      if (CollectMovImm(t.takenTarget, kQbarmEipReg, w)) {
        w->w_[skipAt] = 0x54000000u | ((w->n_ - skipAt) & 0x7FFFF) << 5 | ((t.condition ^ 1) & 0xF);
      } else {
        w->n_ = skipAt;
        w->Flush(h);
        uint32_t* skip = qbarm_EmitPlaceholder(h);
        const uint32_t before = qbarm_CurrentCodeLength(h);
        qbarm_EmitMovImm64(t.takenTarget, kQbarmEipReg, h);
        const uint32_t words = (qbarm_CurrentCodeLength(h) - before) / 4 + 1;
        *skip = 0x54000000u | (words & 0x7FFFF) << 5 | ((t.condition ^ 1) & 0xF);
      }
    }
  }
  w->Add(kRetWord);
  w->Flush(h);
}

}  // namespace

void qbarm_EmitCompCodeStub(qbarm_MapperState* s, const qbarm_HostContextDesc& d) {
  qbarm_Handle h = s;
  typedef int32_t Lanes4 __attribute__((vector_size(16)));
  // Most stubs have no guest register: the and of every entry (an empty one is -1, all
  // ones) keeps its sign bit only then, and the walk is skipped.
  static_assert(kQbarmDescGuestRegs == 17);
  Lanes4 regs4[4];
  __builtin_memcpy(regs4, d.guestRegs_, sizeof regs4);
  const Lanes4 regsAll = regs4[0] & regs4[1] & regs4[2] & regs4[3];
  const int32_t anyGuest = regsAll[0] & regsAll[1] & regsAll[2] & regsAll[3] & d.guestRegs_[16];
  StubWords w;
  const int32_t inLinkReg = anyGuest >= 0 ? CollectGuestRegs(d.guestRegs_, &w) : -1;
  w.Flush(h);
  // Dirty lanes into their home registers. Most stubs have none: one branch-free scan, four
  // slots at a time, says so before the slot-by-slot walk (an empty slot is -1, all ones).
  static_assert(kQbarmLaneSlotCount == 64);
  Lanes4 lanes4[16];
  __builtin_memcpy(lanes4, d.laneRegs_, sizeof lanes4);
  // A tree of ands, eight independent ones first.
  for (uint32_t i = 0; i < 8; ++i) lanes4[i] &= lanes4[i + 8];
  for (uint32_t i = 0; i < 4; ++i) lanes4[i] &= lanes4[i + 4];
  const Lanes4 all = (lanes4[0] & lanes4[1]) & (lanes4[2] & lanes4[3]);
  const int32_t anyLane = all[0] & all[1] & all[2] & all[3];
  for (uint32_t k = 0; anyLane >= 0 && k < kQbarmGuestXmmCount; ++k)
    for (uint32_t j = 0; j < 4; ++j) {
      const uint32_t slot = 4 * k + j;
      const int32_t v = d.laneRegs_[slot];
      if (v < 0) continue;
      const uint32_t home = kQbarmXmmHomeBase + k;
      const int32_t bytes = d.laneBytes_[slot];
      if (bytes == 16) {
        qbarm_EmitWord(h, qbarm_XmmWriteBackWord(uint32_t(v), k));
      } else {
        const uint32_t e = bytes == 8 ? 8 : 4;
        qbarm_EmitInsElement(h, e, 0, e == 8 ? j / 2 : j, uint32_t(v), home);
      }
    }
  EmitTail(h, {inLinkReg, d.flagArg1Reg_, d.flagArg2Reg_, d.flagsDirty_ != 0, d.pendingOcp_,
               d.condition_, d.takenTarget_}, &w);
}

void qbarm_EmitCompCodeStubOfKey(qbarm_MapperState* s, const qbarm_CompStubKey& k) {
  qbarm_Handle h = s;
  // The seventeen entries are -1 (all ones) unless some guest register is dirty.
  static_assert(sizeof k.guestRegs_ == 17);
  uint64_t regs8[2];
  __builtin_memcpy(regs8, k.guestRegs_, sizeof regs8);
  const bool anyGuest = (regs8[0] & regs8[1] & (uint64_t(uint8_t(k.guestRegs_[16])) | ~uint64_t(0xFF))) != ~uint64_t(0);
  // Most stubs have no guest register, no condition and the lazy-flag operands absent or
  // already home: the pending OCP stored when dirty, then the return. Their words are
  // made here when the OCP is zero or one MOVZ (the tail's MOV of it gives the same).
  const int32_t r1 = k.flagArg1Reg_, r2 = k.flagArg2Reg_;
  if (!anyGuest && k.condition_ >= kQbarmNoCondition && (r1 < 0 || uint32_t(r1) == kQbarmFlagArg1Home) &&
      (r2 < 0 || uint32_t(r2) == kQbarmFlagArg2Home)) {
    if (k.flagsDirty_ == 0) {
      qbarm_EmitWord(h, kRetWord);
      return;
    }
    const uint32_t ocp = uint32_t(k.pendingOcp_);
    const uint32_t run = ocp != 0 ? ocp >> __builtin_ctz(ocp) : 0;
    if (ocp == 0 || (ocp - 1 < 0xFFFF && (run & (run + 1)) != 0)) {
      const uint32_t words[3] = {qbarm_MoveWideShiftedWord(2, 0, ocp, kScratch), qbarm_StoreOcpWord(kScratch),
                                 kRetWord};
      qbarm_EmitWords(h, words, 3);
      return;
    }
  }
  StubWords w;
  const int32_t inLinkReg = anyGuest ? CollectGuestRegs(k.guestRegs_, &w) : -1;
  EmitTail(h, {inLinkReg, k.flagArg1Reg_, k.flagArg2Reg_, k.flagsDirty_ != 0, k.pendingOcp_,
               k.condition_, k.takenTarget_}, &w);
}

void qbarm_FullStubKeyOf(const qbarm_ShortStubKey& k, qbarm_CompStubKey* full) {
  __builtin_memset(full, 0, sizeof *full);
  __builtin_memset(full->guestRegs_, 0xFF, sizeof full->guestRegs_);
  full->flagsDirty_ = uint8_t(k.flags_ & 1);
  full->flagArg1Reg_ = int8_t(k.flags_ >> 8);
  full->flagArg2Reg_ = int8_t(k.flags_ >> 16);
  full->condition_ = uint32_t(k.flags_ >> 24) & 0xFF;
  full->pendingOcp_ = int32_t(k.flags_ >> 32);
  full->takenTarget_ = k.target_;
}
