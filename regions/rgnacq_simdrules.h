#pragma once
// The per-oper rules of the SIMD layout scans, one byte per guest vector register: the
// element width in bytes the register's value is laid out in (or needed in), 0 when no
// layout is needed (known zero, or wholly overwritten), 0x20 when it is mixed or unknown.
// The runtime's trace scans and the optimizer's region scans apply the same rules and
// differ only in where the layouts start over as unknown (calls, entries, exits), which each
// scan decides itself. Shared as source: the optimizer links nothing of the runtime.
#include <stdint.h>

#include "ir/qir.h"
#include "regions/rgnacq_acquire.h"

namespace rgnacq_simd {


inline constexpr uint8_t kUnknown = 0x20;

inline bool IsSimdReg(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_SIMDG; }
// Guest vector registers are 0-15; the rules never index a table past them.
inline uint32_t RegOf(qir_Arg a) { return qir_ArgNumber(a) & (kQirSimdGuestRegCount - 1); }

inline uint32_t ClassOf(const qir_Oper* o) {
  return o->opcode_ < sizeof kQirOperDescs / sizeof kQirOperDescs[0] ? kQirOperDescs[o->opcode_].operClass_ : 0;
}
inline bool IsSimdOper(const qir_Oper* o) {
  const uint32_t c = ClassOf(o);
  return c == QIR_CLASS_SIMD || c == QIR_CLASS_SIMD_SELECT;
}

// Widths only grow; 0x20 is the top.
inline void Raise(uint8_t* t, uint32_t r, uint32_t width) {
  if (width > t[r]) t[r] = uint8_t(width > kUnknown ? kUnknown : width);
}

inline qir_SimdFormatArg Format(const qir_Oper* o) { return {o->extra_}; }
inline uint32_t ElementBytes(qir_SimdFormatArg f) { return 1u << f.elementSizeCode(); }
// The width the second size field gives (a conversion's source element, a store's width).
inline uint32_t SecondBytes(qir_SimdFormatArg f) { return 1u << f.secondSizeCode(); }

inline bool IsSelfXor(const qir_Oper* o) { return o->opcode_ == QIR_PXOR && o->op1_ == o->op2_ && IsSimdReg(o->op1_); }

// A pmov whose lane map takes every lane of the given source in order.
inline bool IsIdentityPmov(const qir_Block* block, const qir_Oper* o, uint32_t source) {
  const uint64_t literal = qir_GetArgValue(block, o->op3_);
  return qir_IsIdentityLaneMap(&literal, source);
}

template <typename F>
inline void ForEachSimdSource(const qir_Oper* o, F fn) {
  const qir_Arg sources[3] = {o->op1_, o->op2_, o->op3_};
  for (qir_Arg a : sources)
    if (IsSimdReg(a)) fn(RegOf(a));
}

inline bool IsScalarArith(uint16_t op) {
  switch (op) {
    case QIR_PSQRT: case QIR_PRSQRTEST: case QIR_PRCPEST: case QIR_PRSQRTSTEP: case QIR_PRCPSTEP:
    case QIR_PMIN: case QIR_PMAX: case QIR_PROUND: case QIR_PADD: case QIR_PSUB: case QIR_PMUL:
    case QIR_PDIV:
      return true;
    default:
      return false;
  }
}

// Backward: the result's need is recorded in the oper (its used byte), then the result is
// overwritten, then its sources add their own needs. Calls and control transfers are the
// caller's.
inline void BackwardStep(const qir_Block* block, qir_Oper* o, uint8_t* t) {
  const uint16_t op = o->opcode_;
  if (op == QIR_CALCFLAGS || op == QIR_SPUTARG || op == QIR_SGETRES) {
    ForEachSimdSource(o, [&](uint32_t s) { t[s] = kUnknown; });
    return;
  }
  if (!IsSimdOper(o)) return;
  const qir_SimdFormatArg f = Format(o);
  const bool scalar = f.isScalar();
  const bool simd_result = IsSimdReg(o->res_);
  const uint32_t r = RegOf(o->res_);
  const uint8_t need = simd_result ? t[r] : kUnknown;
  if (simd_result) {
    if (op == QIR_PLOAD) {
      o->used_ = need;
      if (f.modeBit() != 0 || (o->extra_ >> 12) == 4) t[r] = 0;
    } else if (op == QIR_PCVT && scalar) {
      o->used_ = need;
      if (need <= SecondBytes(f)) t[r] = 0;
    } else if (op == QIR_PCVT) {
      // A narrowing conversion of a 128-bit source keeps the upper lanes of its result.
      const uint32_t source_lanes = 16 / SecondBytes(f);
      if (!(f.vectorSizeCode() < 4 && f.laneCount() < source_lanes)) t[r] = 0;
    } else if (scalar) {
      o->used_ = need;
    } else {
      t[r] = 0;
    }
  }
  switch (op) {
    case QIR_PSTORE:
    case QIR_PSTOREH:
      ForEachSimdSource(o, [&](uint32_t s) {
        if (f.selector() != 0) t[s] = kUnknown;
        else Raise(t, s, SecondBytes(f));
      });
      return;
    case QIR_PLOAD:
    case QIR_PLOADH:
      return;
    case QIR_SMOV:
      if (!simd_result) {
        ForEachSimdSource(o, [&](uint32_t s) {
          if (f.elementSizeCode() == 2 && f.selector() == 0) Raise(t, s, 4);
          else t[s] = kUnknown;
        });
        return;
      }
      break;
    case QIR_PMOV: {
      bool narrow = simd_result;
      for (uint32_t k = 0; k < 2 && narrow; ++k) {
        const qir_Arg a = k == 0 ? o->op1_ : o->op2_;
        if (IsSimdReg(a) && !IsIdentityPmov(block, o, k)) narrow = false;
      }
      if (narrow) {
        for (uint32_t k = 0; k < 2; ++k) {
          const qir_Arg a = k == 0 ? o->op1_ : o->op2_;
          if (IsSimdReg(a) && IsIdentityPmov(block, o, k)) Raise(t, RegOf(a), need);
        }
      } else {
        if (simd_result) t[r] = kUnknown;
        ForEachSimdSource(o, [&](uint32_t s) { t[s] = kUnknown; });
      }
      return;
    }
    default:
      break;
  }
  if (IsSelfXor(o)) return;
  ForEachSimdSource(o, [&](uint32_t s) {
    if (scalar || op == QIR_PFCMP) Raise(t, s, ElementBytes(f));
    else t[s] = kUnknown;
  });
}

// Forward: the oper's result gets its layout, and a scalar form records in its nonzero
// byte what the register held before. Entries and calls are the caller's.
inline void ForwardStep(const qir_Block* block, qir_Oper* o, uint8_t* t) {
  const uint16_t op = o->opcode_;
  if (!IsSimdReg(o->res_)) return;
  const uint32_t r = RegOf(o->res_);
  const qir_SimdFormatArg f = Format(o);
  const bool scalar = f.isScalar();
  const uint32_t e = ElementBytes(f);
  if (op == QIR_PLOAD && f.vectorSizeCode() == 4 && f.modeBit() != 0) {
    t[r] = uint8_t(1u << ((o->extra_ >> 12) & 7));
  } else if (scalar && (op == QIR_PCVT || op == QIR_PCMP)) {
    o->nonzero_ = t[r];
    Raise(t, r, op == QIR_PCVT ? SecondBytes(f) : e);
  } else if (scalar && IsScalarArith(op)) {
    o->nonzero_ = t[r];
    Raise(t, r, e);
  } else if (op == QIR_SMOV) {
    if ((o->extra_ & 0xFC0) != 0) t[r] = kUnknown;
    else Raise(t, r, e);
  } else if (IsSelfXor(o) && f.vectorSizeCode() == 4) {
    t[r] = 0;
  } else if (op == QIR_IMOV && o->op1_ == qir_ArgS(0)) {
    t[r] = 0;
  } else if (op == QIR_PMOV && IsSimdReg(o->op1_) && (e == 4 || e == 8) && IsIdentityPmov(block, o, 0)) {
    t[r] = t[RegOf(o->op1_)];
  } else {
    t[r] = kUnknown;
  }
}

}  // namespace rgnacq_simd
