#pragma once
// A run of byte sign masks (pmovmskb of 16-byte vectors, up to four in a row) and the opers
// right after it that join the masks, as a C library's strlen makes one 64-bit mask of three
// or four (shl $16 / shl $16 / or / shl $32 / or): what each guest register of the run holds
// after them, mask by halfword, for the block mapper and zoropt, which both take the run as
// one reduction that leaves mask k in halfword k of one vector register.
#include <stdint.h>

#include "ir/qir.h"
#include "ir/qir_tables.h"

inline constexpr uint32_t kQirMaxSignMaskRun = 4;

// The low 64 bits of the reduction of a run of n masks: 0, 1, 2, 3 (three: 0, 1, 2, 2; two:
// 0, 1, 0, 1).
inline constexpr int8_t kQirSignMaskHalves[kQirMaxSignMaskRun + 1][4] = {
    {}, {}, {0, 1, 0, 1}, {0, 1, 2, 2}, {0, 1, 2, 3}};

// A guest register the run and its join write: mask k (-1: zeros) in each of its four
// halfwords; dead when the opers after overwrite it unread (the mapper's question).
struct qir_MaskLayout {
  qir_Arg reg;
  int8_t slot[4];
  bool dead;
};
struct qir_MaskJoin {
  qir_MaskLayout regs[kQirMaxSignMaskRun];
  uint32_t count = 0;
};

// Whether every byte of vector `arg` is 0 or 0xFF where `from` starts: 1 when the last oper
// of the block before it to write the vector is a lane compare, or an and or or of such
// lanes, with nothing between that could let other code run first (a control transfer,
// which a second entry may follow, a call or a macrocall); 2 when nothing before it in the
// block writes the vector and the block's first oper is its entry; 0 otherwise.
inline int qir_CompareLanesBefore(const qir_Block* b, const qir_Oper* from, qir_Arg arg) {
  for (const qir_Oper* p = from; p-- > b->opers_;) {
    if (p->opcode_ == QIR_DELETED) continue;
    if (p->opcode_ == QIR_ENTER) {
      while (p-- > b->opers_)
        if (p->opcode_ != QIR_DELETED) return 0;
      return 2;
    }
    switch (kQirOperDescs[p->opcode_].operClass_) {
      case QIR_CLASS_BLOCK: case QIR_CLASS_ATOMIC: case QIR_CLASS_CONTROL: case QIR_CLASS_CALL:
      case QIR_CLASS_MISC: case QIR_CLASS_REP: case QIR_CLASS_GUEST_CONTEXT:
        return 0;
      default: break;
    }
    if (p->res_ != arg) continue;
    return p->opcode_ == QIR_PCMP || p->opcode_ == QIR_POR || p->opcode_ == QIR_PAND || p->opcode_ == QIR_PANDN;
  }
  return 0;
}

// Whether every byte of q's source is 0 or 0xFF, as far as q's block shows.
inline bool qir_SignMaskOfCompareLanes(const qir_Block* b, const qir_Oper* q) {
  return qir_CompareLanesBefore(b, q, q->op1_) == 1;
}

inline qir_MaskLayout* qir_FindMaskLayout(qir_MaskJoin* m, qir_Arg reg) {
  for (uint32_t i = 0; i < m->count; ++i)
    if (m->regs[i].reg == reg) return &m->regs[i];
  return nullptr;
}

// Fills m with the run's registers (the later mask where two go to one register) and, with
// `walk`, follows the opers from the one after the run on while they shift a register of m by
// whole halfwords or or two of them whose masks lie in different halfwords, none of them
// writing flags. Returns the opers joined; *after is the first oper not joined. `next` gives
// the next live oper of the block.
template <typename Next>
uint32_t qir_JoinSignMasks(const qir_Block* b, const qir_Oper* const* opers, uint32_t n, bool walk, Next next,
                           qir_MaskJoin* m, const qir_Oper** after) {
  for (uint32_t k = 0; k < n; ++k) {
    qir_MaskLayout* l = qir_FindMaskLayout(m, opers[k]->res_);
    if (l == nullptr) l = &m->regs[m->count++];
    *l = {opers[k]->res_, {int8_t(k), -1, -1, -1}, false};
  }
  uint32_t joined = 0;
  const qir_Oper* p = next(opers[n - 1]);
  for (; walk && p != nullptr; p = next(p), ++joined) {
    qir_MaskLayout* d = qir_FindMaskLayout(m, p->res_);
    if (p->flagsMask_ != 0 || d == nullptr || p->op1_ != p->res_) break;
    if (p->opcode_ == QIR_SHL64 && qir_ArgKindOf(p->op2_) == QIR_ARG_S) {
      const uint32_t by = uint32_t(qir_GetArgValue(b, p->op2_) & 63);
      if (by % 16 != 0) break;
      for (uint32_t j = 4; j-- > 0;) d->slot[j] = j >= by / 16 ? d->slot[j - by / 16] : int8_t(-1);
    } else if (p->opcode_ == QIR_OR64) {
      const qir_MaskLayout* o = qir_FindMaskLayout(m, p->op2_);
      if (o == nullptr) break;
      bool apart = true;
      for (uint32_t j = 0; j < 4; ++j) apart = apart && (d->slot[j] < 0 || o->slot[j] < 0);
      if (!apart && o != d) break;
      for (uint32_t j = 0; j < 4; ++j)
        if (d->slot[j] < 0) d->slot[j] = o->slot[j];
    } else {
      break;
    }
  }
  *after = p;
  return joined;
}

// Whether layout l is the reduction's low doubleword `halves` moved up by d halfwords, the
// halfwords above its highest mask cut off.
inline bool qir_MaskFromHalves(const qir_MaskLayout& l, const int8_t (&halves)[4], uint32_t d) {
  int32_t top = 3;
  while (top >= 0 && l.slot[top] < 0) --top;
  for (int32_t j = 0; j <= top; ++j)
    if (l.slot[j] != (uint32_t(j) >= d ? halves[j - int32_t(d)] : -1)) return false;
  return top >= 0;
}

// The AArch64 words that make layout l from the reduction: a move of the low doubleword
// shifted up by *d halfwords and cut above its highest mask (*d < 4: FMOV, LSL when d != 0,
// AND when cut), or each mask moved out and ored in shifted (*d == 4: UMOV and LSL for the
// first, UMOV and ORR shifted for each other); a move of 0 when every mask was shifted out.
inline uint32_t qir_MaskLayoutWords(const qir_MaskLayout& l, const int8_t (&halves)[4], uint32_t* d) {
  uint32_t parts = 0, words = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    if (l.slot[j] < 0) continue;
    words += parts == 0 && j == 0 ? 1 : 2;
    ++parts;
  }
  *d = 0;
  while (*d < 4 && !qir_MaskFromHalves(l, halves, *d)) ++*d;
  if (*d == 4 || parts == 0) return parts == 0 ? 1 : words;
  const uint32_t direct = 1 + (*d != 0) + (l.slot[3] < 0);
  if (direct <= words) return direct;
  *d = 4;
  return words;
}
