// Region QIR optimisation.
#include "optimizer/driver/armopt_qiropt.h"

#include "ir/qir.h"
#include "ir/qir_passes.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"
#include "regions/rgnacq_simdrules.h"

namespace {

using namespace rgnacq_simd;

qir_Block* CodeOf(armir_Node* n) { return const_cast<qir_Block*>(n->qirCode_); }

uint8_t* Record(const armir_Node* n, uint32_t slot) {
  return reinterpret_cast<uint8_t*>(uintptr_t(n->tmpAttrs_[slot]));
}

uint32_t OperCount(const qir_Block* b) { return b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers; }

// Raises each of the 16 bytes of to to the larger of itself and from; whether any rose.
bool MergeMax(uint8_t* to, const uint8_t* from) {
  bool rose = false;
  for (uint32_t r = 0; r < kQirSimdGuestRegCount; ++r)
    if (from[r] > to[r]) to[r] = from[r], rose = true;
  return rose;
}

// A node's layouts are unknown after a call that returns a value: the callee may have
// changed any register. A region entry is reached from START, whose layouts are unknown
// already, so entering needs no rule here.
void ForwardWalk(armir_Node* n, uint8_t* out) {
  qir_Block* b = CodeOf(n);
  if (!b) return;
  uint8_t* t = out + kArmoptLayoutForward;
  for (uint32_t i = 0, count = OperCount(b); i < count; ++i) {
    qir_Oper* o = &b->opers_[i];
    if (o->opcode_ == QIR_DELETED) continue;
    if (o->opcode_ == QIR_MCALL && qir_ArgKindOf(o->res_) != QIR_ARG_NONE) qlibc_memset(out, kUnknown, kArmoptLayoutRecordBytes);
    else ForwardStep(b, o, t);
    if (o->opcode_ == QIR_END) break;
  }
}

// What follows a node's exits comes from its successors, so exits reset nothing; a call
// does, as the trace scan's does.
void BackwardWalk(armir_Node* n, uint8_t* in) {
  qir_Block* b = CodeOf(n);
  if (!b) return;
  for (uint32_t i = OperCount(b); i-- > 0;) {
    qir_Oper* o = &b->opers_[i];
    if (o->opcode_ == QIR_DELETED) continue;
    if (o->opcode_ == QIR_MCALL) qlibc_memset(in, kUnknown, kArmoptLayoutRecordBytes);
    else BackwardStep(b, o, in);
  }
}

// The nodes the scans visit: those the numbering reached, by number, then those it did not
// (a block only a call returns to), which still take part in the first round.
armir_Node** VisitOrder(armir_Cfg* cfg, int32_t* count) {
  auto** order = static_cast<armir_Node**>(mem_Alloc(uint32_t(cfg->nodeCount_ + 1) * sizeof(armir_Node*)));
  int32_t n = 0;
  for (int32_t i = 0; i < cfg->orderCount_; ++i) order[n++] = cfg->order_[i];
  for (armir_Node* node = cfg->nodesHead_; node; node = node->next_)
    if (cfg->numberIfReached(node) < 0) order[n++] = node;
  *count = n;
  return order;
}

}  // namespace

void armopt_ScanRegionSimdFormats(const armopt_SimdScanContext* context) {
  armir_Cfg* cfg = context->cfg_;
  cfg->numberNodes();
  int32_t count;
  armir_Node** order = VisitOrder(cfg, &count);
  const int32_t reached = cfg->orderCount_;
  auto skip = [cfg](const armir_Node* n) { return n == cfg->start_ || n == cfg->stop_; };

  // Forward: last numbered first (predecessors before their successors where the graph
  // allows), then the unreached nodes.
  for (bool first = true, changed = true; changed; first = false) {
    changed = false;
    for (int32_t k = 0; k < count; ++k) {
      armir_Node* n = order[k < reached ? reached - 1 - k : k];
      if (skip(n)) continue;
      uint8_t* in = Record(n, context->inSlot_);
      uint8_t* out = Record(n, context->outSlot_);
      bool rose = false;
      for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
        rose |= MergeMax(in + kArmoptLayoutForward, Record(e->from_, context->outSlot_) + kArmoptLayoutForward);
      if (!rose && !first) continue;
      uint8_t before[kArmoptLayoutRecordBytes];
      qlibc_memcpy(before, out, sizeof before);
      qlibc_memcpy(out + kArmoptLayoutForward, in + kArmoptLayoutForward, kQirSimdGuestRegCount);
      ForwardWalk(n, out);
      // A node already passed this round may read what this walk changed.
      changed |= rose || qlibc_memcmp(before, out, sizeof before) != 0;
    }
  }
  // Backward: first numbered first (successors before their predecessors).
  for (bool first = true, changed = true; changed; first = false) {
    changed = false;
    for (int32_t k = 0; k < count; ++k) {
      armir_Node* n = order[k];
      if (skip(n)) continue;
      uint8_t* in = Record(n, context->inSlot_);
      uint8_t* out = Record(n, context->outSlot_);
      bool rose = false;
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
        rose |= MergeMax(out, Record(e->to_, context->inSlot_));
      if (!rose && !first) continue;
      uint8_t before[kArmoptLayoutRecordBytes];
      qlibc_memcpy(before, in, sizeof before);
      qlibc_memcpy(in, out, kQirSimdGuestRegCount);
      BackwardWalk(n, in);
      changed |= rose || qlibc_memcmp(before, in, sizeof before) != 0;
    }
  }
  mem_Free(order);
  cfg->releaseNumbering();
}

void armopt_OptimizeRegionQir(armir_Region* region) {
  armir_Cfg* cfg = &region->cfg_;
  for (armir_Node* n = cfg->nodesHead_; n; n = n->next_)
    if (n != cfg->start_ && n != cfg->stop_ && n->qirCode_) qir_DFE(CodeOf(n));

  const uint32_t inSlot = armir_Cfg::allocTmpAttr(&cfg->nodeAttrFree_);
  const uint32_t outSlot = armir_Cfg::allocTmpAttr(&cfg->nodeAttrFree_);
  const int32_t nodes = cfg->nodeCount_;
  const uint32_t bytes = uint32_t(nodes > 0 ? nodes : 1) * 2 * kArmoptLayoutRecordBytes;
  auto* records = static_cast<uint8_t*>(mem_Alloc(bytes));
  int32_t k = 0;
  for (armir_Node* n = cfg->nodesHead_; n; n = n->next_, ++k) {
    uint8_t* in = records + 2 * kArmoptLayoutRecordBytes * uint32_t(k);
    uint8_t* out = in + kArmoptLayoutRecordBytes;
    const uint8_t fill = (n == cfg->start_ || n == cfg->stop_) ? kUnknown : 0;
    qlibc_memset(in, fill, 2 * kArmoptLayoutRecordBytes);
    n->tmpAttrs_[inSlot] = uintptr_t(in);
    n->tmpAttrs_[outSlot] = uintptr_t(out);
  }
  const armopt_SimdScanContext context{cfg, nodes, inSlot, outSlot};
  armopt_ScanRegionSimdFormats(&context);
  mem_Free(records);
  cfg->nodeAttrFree_ |= (1u << inSlot) | (1u << outSlot);
}
