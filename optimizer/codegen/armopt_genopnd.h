#pragma once
// Operand reading shared by the oper generators. After register allocation an operand is a
// host register (R or CR: its low 5 bits are the register field) or a literal; where an
// instruction needs a register and the operand is a literal, the zero register stands in.
#include <stdint.h>

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/codegen/armopt_gencode.h"
#include "option/option.h"

namespace armopt_gen {

inline bool IsLit(const armir_Opnd* o) { return o && armir_IsLiteral(o->reg_); }
inline uint32_t Reg(const armir_Opnd* o) { return !o || IsLit(o) ? 31u : armir_RegIndex(o->reg_) & 31; }
inline uint32_t RegOf(armir_Reg r) { return armir_IsLiteral(r) ? 31u : armir_RegIndex(r) & 31; }
inline uint64_t Lit(const armir_Region* r, const armir_Opnd* o) { return r->literalOf(o->reg_); }
inline uint32_t Sf(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_T32) ? 0u : 1u; }
inline uint32_t Cond(const armir_Oper* o) {
  const armir_OperAttrs a = o->attrs();
  return (a & ARMIR_ATTR_HAS_COND) ? uint32_t(a >> ARMIR_ATTR_COND_SHIFT) & 15 : 14u;
}
inline uint32_t ShiftType(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_SHIFT_SHIFT) & 3; }
inline uint32_t Log2Size(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7; }
// The i-th destination (0-based), or null.
inline const armir_Def* Def(const armir_Oper* o, uint32_t i) {
  const armir_Def* d = o->dsts_;
  while (d && i--) d = d->next_;
  return d;
}
// The register of the first destination that is not the flags, or 31.
inline uint32_t Dst(const armir_Oper* o, uint32_t i = 0) {
  const armir_Def* d = Def(o, i);
  return d && armir_RegKindOf(d->reg_) != ARMIR_REG_FLAGS ? armir_RegIndex(d->reg_) & 31 : 31u;
}
inline bool DefinesFlags(const armir_Oper* o) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) == ARMIR_REG_FLAGS) return true;
  return false;
}
inline const armir_Opnd* Src(const armir_Oper* o, uint32_t i) {
  const armir_Opnd* s = o->srcs_;
  while (s && i--) s = s->next_;
  return s;
}
inline void W(armopt_GenState* s, uint32_t word) { armopt_EmitWord(s, word); }

// Whether an oper between a load and the zip that broadcasts its value leaves the two free to
// be one: general register work with no compensation code (nothing there sees the guest
// state, whose register would hold the broadcast early).
inline bool IsPlainGeneralWork(const armir_Oper* o) {
  if (o->compCode_ || kArmirOpInfo[o->opcode_].group_ > ARMIR_GROUP_MOVE) return false;
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (armir_RegKindOf(x->reg_) == ARMIR_REG_CR) return false;
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) == ARMIR_REG_CR) return false;
  return true;
}

// The zip1 of an 8-byte vector load's doubles with itself in place that broadcasts the loaded
// value (unpcklpd x, x after movsd x, mem) with only plain general work between: one LD1R
// from [base] does both, and the zip has no word of its own. Null where there is none.
inline const armir_Oper* BroadcastZipOf(const armir_Region* r, const armir_Oper* load) {
  if (!load || load->opcode_ != ARMIR_OP_VLDR || Log2Size(load) != 3 || !IsLit(load->src2()) ||
      Lit(r, load->src2()) != 0)
    return nullptr;
  const armir_Oper* zip = load->next_;
  while (zip && zip->opcode_ != ARMIR_OP_END && IsPlainGeneralWork(zip)) zip = zip->next_;
  if (!zip || zip->opcode_ != ARMIR_OP_VZIP1) return nullptr;
  const armir_OperAttrs a = zip->attrs();
  if ((uint32_t(a >> ARMIR_ATTR_OPSIZE_SHIFT) & 7) != 4 || (uint32_t(a >> ARMIR_ATTR_ELSIZE_SHIFT) & 7) != 3)
    return nullptr;
  const uint32_t t = Dst(load);
  return Reg(zip->src1()) == t && Reg(zip->src2()) == t && Dst(zip) == t ? zip : nullptr;
}
// Whether an oper between a vector load and the add to its base register that the load's
// post-index form takes over leaves the two free to be one: it neither reads nor writes the
// register, and nothing there sees the guest state (no compensation code, no control).
inline bool LeavesBaseAlone(const armir_Oper* o, uint32_t base) {
  const uint32_t g = kArmirOpInfo[o->opcode_].group_;
  if (o->compCode_ || (g > ARMIR_GROUP_MEMORY && g != ARMIR_GROUP_FP && g != ARMIR_GROUP_SIMD) ||
      g == ARMIR_GROUP_MCTP)
    return false;
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (armir_RegKindOf(x->reg_) == ARMIR_REG_R && Reg(x) == base) return false;
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegKindOf(d->reg_) == ARMIR_REG_R && (armir_RegIndex(d->reg_) & 31) == base) return false;
  return true;
}

// The add of a literal to a vector load's base register, in place at 64 bits without flags,
// that the load's post-index form does (the first oper behind the load to touch the
// register): one word for both, the add without its own. A broadcast load (LD1R) steps only
// by its 8 bytes. Null where there is none.
inline const armir_Oper* PostIndexAddOf(const armir_Region* r, const armir_Oper* load) {
  if (!load || load->opcode_ != ARMIR_OP_VLDR || !IsLit(load->src2()) || Lit(r, load->src2()) != 0 ||
      armir_RegKindOf(load->src1()->reg_) != ARMIR_REG_R || (load->attrs() & ARMIR_ATTR_HOST))
    return nullptr;
  const uint32_t base = Reg(load->src1());
  if (base == 31) return nullptr;
  for (const armir_Oper* p = load->next_; p && p->opcode_ != ARMIR_OP_END; p = p->next_) {
    if (p->opcode_ == ARMIR_OP_ADD && !p->compCode_ && !DefinesFlags(p) && Sf(p) && Dst(p) == base &&
        armir_RegKindOf(p->src1()->reg_) == ARMIR_REG_R && Reg(p->src1()) == base && IsLit(p->src2()) &&
        !p->src3() && p->dsts_ && !p->dsts_->next_) {
      const int64_t step = int64_t(Lit(r, p->src2()));
      const bool fits = BroadcastZipOf(r, load) ? step == 8 : step > 0 && step <= 255;
      return fits ? p : nullptr;
    }
    if (!LeavesBaseAlone(p, base)) return nullptr;
  }
  return nullptr;
}
// The vector load that does an add's work by its post-index form, or null.
inline const armir_Oper* PostIndexLoadOf(const armir_Region* r, const armir_Oper* add) {
  if (add->opcode_ != ARMIR_OP_ADD) return nullptr;
  const uint32_t base = Dst(add);
  for (const armir_Oper* p = add->prev_; p && p->opcode_ != ARMIR_OP_BEGIN; p = p->prev_) {
    if (p->opcode_ == ARMIR_OP_VLDR && armir_RegKindOf(p->src1()->reg_) == ARMIR_REG_R && Reg(p->src1()) == base)
      return PostIndexAddOf(r, p) == add ? p : nullptr;
    if (!LeavesBaseAlone(p, base)) return nullptr;
  }
  return nullptr;
}

// The add of a load's own offset to its base register (`ldrb w, [x, #1]` then `add x, x,
// #1`, a compare loop's step to the next byte), in place at 64 bits without flags and the
// first oper behind the load to touch the register: the load's pre-index form does both in
// one word. A load that faults writes no base back, so its compensation code reads the
// base as before the add. Writeback onto the loaded register is unpredictable: none then.
inline const armir_Oper* PreIndexAddOf(const armir_Region* r, const armir_Oper* load) {
  if (!load || load->opcode_ != ARMIR_OP_LDR || !IsLit(load->src2()) ||
      armir_RegKindOf(load->src1()->reg_) != ARMIR_REG_R || (load->attrs() & ARMIR_ATTR_HOST) || !load->dsts_ ||
      load->dsts_->next_ || option_IsInTrueList("no_preindex"))
    return nullptr;
  const int64_t off = int64_t(Lit(r, load->src2()));
  const uint32_t base = Reg(load->src1());
  if (off == 0 || off < -256 || off > 255 || base == 31 || Dst(load) == base) return nullptr;
  for (const armir_Opnd* x = load->src2()->next_; x; x = x->next_)
    if (!x->ccUsage_) return nullptr;
  for (const armir_Oper* p = load->next_; p && p->opcode_ != ARMIR_OP_END; p = p->next_) {
    if (p->opcode_ == ARMIR_OP_ADD && !p->compCode_ && !DefinesFlags(p) && Sf(p) && Dst(p) == base &&
        armir_RegKindOf(p->src1()->reg_) == ARMIR_REG_R && Reg(p->src1()) == base && IsLit(p->src2()) &&
        !p->src3() && p->dsts_ && !p->dsts_->next_)
      return int64_t(Lit(r, p->src2())) == off ? p : nullptr;
    if (!LeavesBaseAlone(p, base)) return nullptr;
  }
  return nullptr;
}
// The load that does an add's work by its pre-index form, or null.
inline const armir_Oper* PreIndexLoadOf(const armir_Region* r, const armir_Oper* add) {
  if (add->opcode_ != ARMIR_OP_ADD) return nullptr;
  const uint32_t base = Dst(add);
  for (const armir_Oper* p = add->prev_; p && p->opcode_ != ARMIR_OP_BEGIN; p = p->prev_) {
    if (p->opcode_ == ARMIR_OP_LDR && armir_RegKindOf(p->src1()->reg_) == ARMIR_REG_R && Reg(p->src1()) == base)
      return PreIndexAddOf(r, p) == add ? p : nullptr;
    if (!LeavesBaseAlone(p, base)) return nullptr;
  }
  return nullptr;
}

// The load whose broadcast a zip1 is, or null.
inline const armir_Oper* BroadcastLoadOf(const armir_Region* r, const armir_Oper* zip) {
  const armir_Oper* load = zip->prev_;
  while (load && load->opcode_ != ARMIR_OP_BEGIN && IsPlainGeneralWork(load)) load = load->prev_;
  return BroadcastZipOf(r, load) == zip ? load : nullptr;
}

// A form the generator has no words for: the region is refused, naming the generator.
[[noreturn]] inline void Unsupported(armopt_GenState* s, const char* reason) { armopt_GenGiveUp(s, reason); }

void GenMemory(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
void GenControl(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
void GenRuntimeContext(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
// A move of a direct or linked call's guest return address into X9 as a load of a literal
// behind the main code, where that takes fewer words than the moves: true when done.
bool GenReturnAddressLoad(armopt_GenState* s, const armir_Region* r, const armir_Oper* o);
// A constant of two or more move words into a temporary, loaded from a literal behind the
// main code where a site shortly after it can be the load's own: true when done.
bool GenLiteralLoad(armopt_GenState* s, const armir_Region* r, const armir_Oper* o);
void GenString(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
// Before node n's opers are generated: the lazy-flags state its return leaves, where it can
// be written in the return's continuation instead (returnFlags_); whether o is one of those.
void PlanReturnFlags(armopt_GenState* s, const armir_Region* r, const armir_Node* n);
bool IsDeferredReturnFlag(const armopt_GenState* s, const armir_Oper* o);
// In compensation code cc: the deferred lazy-flags state of its return, which its site
// reaches before the continuation has run.
void GenReturnFlagsFor(armopt_GenState* s, const armir_Region* r, const armir_CompCode* cc);

}  // namespace armopt_gen
