#pragma once
// What address folding's region scan asks of each oper, shared by the pass and by the
// dead-flags walk, which answers it on the way (see qir_Block::foldRegions_): a region
// ends at each oper below, and only a region holding two candidate leas of one class can
// have anything folded.
#include "ir/qir.h"

// Opers that cut the block into address-folding regions.
constexpr bool qir_EndsFoldRegion(uint16_t op) {
  const uint32_t cls = kQirOperDescs[op].operClass_;
  return op == QIR_MCALL || op == QIR_END || cls == QIR_CLASS_ATOMIC || cls == QIR_CLASS_CONTROL ||
         cls == QIR_CLASS_REP;
}

inline bool qir_FoldIsLiteral(qir_Arg a) {
  const uint32_t k = qir_ArgKindOf(a);
  return k == QIR_ARG_S || k == QIR_ARG_L;
}

inline bool qir_FoldIsGpr(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_QG && qir_ArgNumber(a) < 16; }

// The shape of a lea's operands: 0 literal, 1 literal + index, 2 base + index +
// displacement, -1 none address folding takes.
inline __attribute__((always_inline)) int qir_FoldShapeType(const qir_Oper& o) {
  if (qir_FoldIsLiteral(o.op1_) && o.op2_ == 0 && o.op3_ == 0) return 0;
  if (qir_FoldIsLiteral(o.op1_) && qir_FoldIsGpr(o.op2_) && o.op3_ == 0) return 1;
  if (qir_FoldIsGpr(o.op1_) && qir_FoldIsGpr(o.op2_) && qir_FoldIsLiteral(o.op3_)) return 2;
  return -1;
}

// The class (0-5: opcode and shape) of a lea32 or lea64 whose result is a V with a use
// count of at least minUses and at most maxUses, else -1. Address folding takes a lea
// used once or twice.
inline __attribute__((always_inline)) int qir_FoldLeaClass(const qir_Block* b, const qir_Oper& o,
                                                           uint32_t minUses = 1, uint32_t maxUses = 2) {
  if (qir_ArgKindOf(o.res_) != QIR_ARG_V || qir_ArgNumber(o.res_) >= kQirMaxVregs) return -1;
  const uint32_t uses = b->vUseCounts_[qir_ArgNumber(o.res_)];
  if (uses < minUses || uses > maxUses) return -1;
  const int type = qir_FoldShapeType(o);
  if (type < 0) return -1;
  return (o.opcode_ == QIR_LEA64 ? 3 : 0) + type;
}

// The pairable regions of one block, gathered region by region in either direction.
struct qir_FoldRegionScan {
  uint8_t seen_ = 0;        // lea classes met in the region so far
  bool pairable_ = false;   // one class met twice
  void lea(int cls) {
    if (cls < 0) return;
    const uint8_t bit = uint8_t(1u << cls);
    pairable_ |= (seen_ & bit) != 0;
    seen_ |= bit;
  }
  // Ends the region: whether it holds a pair.
  bool close() {
    const bool p = pairable_;
    seen_ = 0;
    pairable_ = false;
    return p;
  }
};
