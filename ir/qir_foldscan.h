#pragma once
// What address folding's region scan asks of each oper, shared by the pass and by the
// builders, which answer it as they append (see qir_Block::foldRegions_): a region ends at
// each oper below, and only a region holding two candidate leas of one class can have
// anything folded.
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
inline __attribute__((always_inline)) int qir_FoldShapeOf(qir_Arg op1, qir_Arg op2, qir_Arg op3) {
  if (qir_FoldIsLiteral(op1) && op2 == 0 && op3 == 0) return 0;
  if (qir_FoldIsLiteral(op1) && qir_FoldIsGpr(op2) && op3 == 0) return 1;
  if (qir_FoldIsGpr(op1) && qir_FoldIsGpr(op2) && qir_FoldIsLiteral(op3)) return 2;
  return -1;
}
inline __attribute__((always_inline)) int qir_FoldShapeType(const qir_Oper& o) {
  return qir_FoldShapeOf(o.op1_, o.op2_, o.op3_);
}

// The class a lea32 or lea64 with these operands and a V result has whatever its use count
// (the builders' record, which the pass checks again), else -1.
inline __attribute__((always_inline)) int qir_FoldArgsClass(uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                                                            qir_Arg res) {
  if (qir_ArgKindOf(res) != QIR_ARG_V || qir_ArgNumber(res) >= kQirMaxVregs) return -1;
  const int type = qir_FoldShapeOf(op1, op2, op3);
  if (type < 0) return -1;
  return (opcode == QIR_LEA64 ? 3 : 0) + type;
}

// The class (0-5: opcode and shape) of a lea32 or lea64 whose result is a V with a use
// count of at least minUses and at most maxUses, else -1. Address folding takes a lea
// used once or twice.
inline __attribute__((always_inline)) int qir_FoldLeaClass(const qir_Block* b, const qir_Oper& o,
                                                           uint32_t minUses = 1, uint32_t maxUses = 2) {
  const int cls = qir_FoldArgsClass(o.opcode_, o.op1_, o.op2_, o.op3_, o.res_);
  if (cls < 0) return -1;
  const uint32_t uses = b->vUseCounts_[qir_ArgNumber(o.res_)];
  return uses < minUses || uses > maxUses ? -1 : cls;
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
