#pragma once
// The end of one mapped oper's uses (qbarm_EndInstructionUses), inline here because the
// block mapping loop runs it for every oper: its common cases are a few loads and compares,
// which a call would cost as much again.
#include "ir/qir.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"

// The rare steps, out of line: a cached guest register given up (stored first when dirty),
// and one dropped without a store.
void qbarm_WriteBackAndUnmapReg(qbarm_MapperState* s, uint32_t r);
void qbarm_UnmapCachedReg(qbarm_MapperState* s, uint32_t r);

namespace qbarm_detail {

constexpr uint32_t UseBit(uint32_t r) { return 1u << (r & 31); }

inline void DecrementCount(uint16_t& count) {
  if (count) --count;
}

// Per opcode, from its argument format: the source operands (at most 3) in bits 0-1 and
// whether it has a result in bit 2, one byte, since the end of every mapped oper asks.
struct UseShapes {
  uint8_t shape_[kQirOperCount];
};
constexpr UseShapes MakeUseShapes() {
  UseShapes u{};
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    const qir_ArgFormat& f = kQirArgFormats[kQirOperDescs[op].format_];
    u.shape_[op] = uint8_t((f.sources_ < 3 ? f.sources_ : 3) | (f.resKinds_ != kQirKindNone ? 4 : 0));
  }
  return u;
}
inline constexpr UseShapes kUseShapes = MakeUseShapes();

// The QGs the fixed host registers hold. Such a QG stays mapped to its register, which is
// never a cached one: the end of its use only counts it down.
constexpr uint64_t MakeFixedQgMask() {
  uint64_t m = 0;
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i) m |= uint64_t(1) << kQbarmFixedRegs.entries_[i].qg_;
  return m;
}
inline constexpr uint64_t kFixedQgMask = MakeFixedQgMask();
// The host register of each fixed QG (0 for the others, never read).
struct FixedQgHosts {
  uint8_t host_[kQirGuestRegCount];
};
constexpr FixedQgHosts MakeFixedQgHosts() {
  FixedQgHosts h{};
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i)
    h.host_[kQbarmFixedRegs.entries_[i].qg_] = uint8_t(kQbarmFixedRegs.entries_[i].host_);
  return h;
}
inline constexpr FixedQgHosts kFixedQgHosts = MakeFixedQgHosts();
static_assert(kQirGuestRegCount <= 64 && (kQbarmFixedMask & kQbarmAllocatableMask) == 0);

// A V's register freed after its last use (v below kQirMaxVregs). The general-register
// case, nearly every V, inline: a call would save and restore the loop's registers.
__attribute__((always_inline)) inline void ReleaseVregAtLastUse(uint32_t v, qbarm_RegCache& c,
                                                                qbarm_MapperState* s) {
  qbarm_VregRecord& rec = c.vregs_[v];
  if (rec.kind_ == kQbarmVregGpr) {
    const uint32_t r = rec.reg_ & 31;
    rec.kind_ = kQbarmVregNone;
    c.free_ |= UseBit(r);
    c.virtual_ &= ~UseBit(r);
    if (c.reverseMap_[r] == int32_t(v)) c.reverseMap_[r] = kQbarmNoReg;
  } else if (rec.kind_ != kQbarmVregNone) {
    qbarm_ReleaseVreg(v, s);
  }
}

// The end of one source operand's use. Kinds 1-3 name registers; constants and literals
// (the kinds above) and no operand (0) end nothing, and most operands are such or a V.
__attribute__((always_inline)) inline void EndSourceUse(qir_Arg a, qbarm_RegCache& c, qir_Block* b,
                                                        qbarm_MapperState* s) {
  const uint32_t kind = qir_ArgKindOf(a);
  // One compare sends the constants, literals and empty operands (half of all) away.
  static_assert(QIR_ARG_QG == 1 && QIR_ARG_V == 2 && QIR_ARG_SIMDG == 3);
  if (kind - 1 > 2) return;
  if (kind == QIR_ARG_V) {
    const uint32_t v = qir_ArgNumber(a);
    if (v < kQirMaxVregs && b->vUseCounts_[v] == 0) ReleaseVregAtLastUse(v, c, s);
  } else if (kind == QIR_ARG_QG) {
    const uint32_t qg = qir_ArgNumber(a);
    // A fixed QG's counts are left as they are: only a cached QG's decide anything (its
    // write-back and release), and most QG operands are fixed ones.
    if (qg >= kQirGuestRegCount || (kFixedQgMask >> qg & 1)) return;
    uint16_t& uses = b->qgUseCounts_[qg];
    DecrementCount(uses);
    const int32_t r = c.guestMap_[qg];
    if (r < 0 || !(c.cached_ & UseBit(uint32_t(r)))) return;
    c.evictable_ |= UseBit(uint32_t(r));
    if (uses == 0 && b->qgDefCounts_[qg] == 0) {
      if (qg > kQbarmLastDeferredQg) c.dirty_ &= ~UseBit(uint32_t(r));
      qbarm_WriteBackAndUnmapReg(s, uint32_t(r));
    }
  } else if (kind == QIR_ARG_SIMDG) {
    const uint32_t k = qir_ArgNumber(a);
    if (k >= kQirSimdGuestRegCount) return;
    uint16_t& uses = b->simdgUseCounts_[k];
    DecrementCount(uses);
    if (uses == 0 && b->simdgDefCounts_[k] == 0) qbarm_FlushXmmSlots(&c.vec_, k);
  }
}

}  // namespace qbarm_detail

// shape: the oper's byte of qbarm_detail::kUseShapes, which the block mapping loop reads
// from a table of its own together with its other per-oper questions.
__attribute__((always_inline)) inline void qbarm_EndOperUsesOfShape(const qir_Oper* oper, uint32_t shape,
                                                                    qbarm_MapperState* s) {
  using namespace qbarm_detail;
  qbarm_RegCache& c = s->regs_;
  qir_Block* b = s->block_;
  // Straight-line over the sources in order: this runs for every mapped oper.
  const uint32_t sources = shape & 3;
  if (sources >= 1) {
    EndSourceUse(oper->op1_, c, b, s);
    if (sources >= 2) {
      EndSourceUse(oper->op2_, c, b, s);
      if (sources >= 3) EndSourceUse(oper->op3_, c, b, s);
    }
  }
  const qir_Arg res = oper->res_;
  if ((shape & 4) == 0) return;
  switch (qir_ArgKindOf(res)) {
    case QIR_ARG_QG: {
      const uint32_t qg = qir_ArgNumber(res);
      if (qg >= kQirGuestRegCount) break;
      // A fixed QG stays in its register: its slot is stale now, and its counts are left.
      if (kFixedQgMask >> qg & 1) {
        c.dirty_ |= UseBit(kFixedQgHosts.host_[qg]);
        break;
      }
      uint16_t& defs = b->qgDefCounts_[qg];
      DecrementCount(defs);
      const int32_t ri = c.guestMap_[qg];
      if (ri < 0) break;
      const uint32_t r = uint32_t(ri);
      if (c.cached_ & UseBit(r)) {
        const bool live = defs != 0 || b->qgUseCounts_[qg] != 0;
        if (live && qg <= kQbarmLastDeferredQg) {
          c.dirty_ |= UseBit(r);
        } else {
          qbarm_EmitWord(s, qbarm_SpillWord(qg, r));
          c.dirty_ &= ~UseBit(r);
          if (!live) qbarm_UnmapCachedReg(s, r);
        }
        if (c.cached_ & UseBit(r)) c.evictable_ |= UseBit(r);
      }
      break;
    }
    case QIR_ARG_V: {
      const uint32_t v = qir_ArgNumber(res);
      if (v < kQirMaxVregs && b->vUseCounts_[v] == 0) ReleaseVregAtLastUse(v, c, s);
      break;
    }
    case QIR_ARG_SIMDG: {
      const uint32_t k = qir_ArgNumber(res);
      if (k >= kQirSimdGuestRegCount) break;
      uint16_t& defs = b->simdgDefCounts_[k];
      DecrementCount(defs);
      if (b->simdgUseCounts_[k] == 0 && defs == 0) qbarm_FlushXmmSlots(&c.vec_, k);
      break;
    }
    default:
      break;
  }
}

__attribute__((always_inline)) inline void qbarm_EndOperUses(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t op = oper->opcode_ < kQirOperCount ? oper->opcode_ : 0;
  qbarm_EndOperUsesOfShape(oper, qbarm_detail::kUseShapes.shape_[op], s);
}
