// Phi clean-up of the def-use stage and the pointer set it walks phi webs with.
#include "optimizer/armir_ptrset.h"

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

namespace {

uint32_t Hash(const void* p, uint32_t cap) {
  uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
  return uint32_t(v >> 32) & (cap - 1);
}

}  // namespace

bool armir_PtrSet::contains(const void* p) const {
  if (cap_ == 0) return false;
  for (uint32_t i = Hash(p, cap_);; i = (i + 1) & (cap_ - 1)) {
    if (slots_[i] == p) return true;
    if (!slots_[i]) return false;
  }
}

void armir_PtrSet::insert(const void* p) {
  if (contains(p)) return;
  if (2 * (count_ + 1) > cap_) {
    const void** old = slots_;
    uint32_t oldCap = cap_;
    cap_ = cap_ ? 2 * cap_ : 32;
    slots_ = static_cast<const void**>(mem_Alloc(cap_ * sizeof(void*)));
    qlibc_memset(slots_, 0, cap_ * sizeof(void*));
    count_ = 0;
    for (uint32_t i = 0; i < oldCap; ++i)
      if (old[i]) insert(old[i]);
    if (old) mem_Free(old);
  }
  uint32_t i = Hash(p, cap_);
  while (slots_[i]) i = (i + 1) & (cap_ - 1);
  slots_[i] = p;
  ++count_;
}

void armir_PtrSet::clear() {
  if (slots_) qlibc_memset(slots_, 0, cap_ * sizeof(void*));
  count_ = 0;
}

void armir_PtrSet::release() {
  if (slots_) mem_Free(slots_);
  slots_ = nullptr;
  cap_ = count_ = 0;
}

bool armir_PhiHasRealUse(const armir_Oper* phi, armir_PtrSet* visited) {
  for (const armir_Opnd* u = phi->firstUse(); u; u = phi->nextUse(u)) {
    const armir_Oper* user = u->user_;
    if (user->opcode_ != ARMIR_OP_PHI) return true;
    if (visited->contains(user)) continue;
    visited->insert(user);
    if (armir_PhiHasRealUse(user, visited)) return true;
  }
  return false;
}

void armir_Region::removeDeadPhis() {
  armir_PtrSet web;
  for (armir_Node* n = cfg_.nodesHead_; n; n = n->next_) {
    // A deletion may take the next phi of this node with it: the list is then walked again.
    for (armir_Oper* p = n->phis_; p;) {
      web.clear();
      web.insert(p);
      if (armir_PhiHasRealUse(p, &web)) {
        p = p->next_;
        continue;
      }
      for (uint32_t i = 0; i < web.cap_; ++i)
        if (web.slots_[i]) removeOper(const_cast<armir_Oper*>(static_cast<const armir_Oper*>(web.slots_[i])));
      p = n->phis_;
    }
  }
  web.release();
}

armir_Oper* armir_Region::createEntryDefs(armir_Node* node, bool all) {
  armir_Reg regs[kArmirEntryDefRegs];
  uint32_t n = 0;
  if (all) {
    for (uint32_t i = 0; i < 16; ++i) regs[n++] = armir_MakeReg(ARMIR_REG_SIMDG, i);
    for (uint32_t i = 0; i < 62; ++i) regs[n++] = armir_MakeReg(ARMIR_REG_QG, i);
  }
  return createOperN(ARMIR_OP_EDEF, gArmirDefaultAttrs, nullptr, 0, regs, n, node->first_->next_);
}

void armir_Region::rebuildEntryDefs() {
  armir_Node* start = cfg_.start_;
  armir_Oper* old = start->first_->next_;
  if (old && old->opcode_ == ARMIR_OP_EDEF) deleteOper(old);
  armir_Oper* edef = createEntryDefs(start, true);
  for (armir_Edge* e = start->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Oper* succDef = e->to_->first_ ? e->to_->first_->next_ : nullptr;
    if (!succDef || succDef->opcode_ != ARMIR_OP_EDEF || succDef == edef) continue;
    armir_Oper::moveUsesTo(succDef, edef);
    deleteOper(succDef);
  }
}
