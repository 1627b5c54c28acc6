// Constant propagation. Nodes are visited in reverse post-order, so every oper's inputs that
// are not phis have been visited before it; a phi is known only when all its inputs arrive
// over forward edges with one value, so loops are never iterated and a value that comes round
// a back edge is simply unknown.
#include "optimizer/passes/armopt_constprop.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"

namespace {

constexpr uint32_t kBlockNodes = 32;
// Immediate classes that decide by the value; without any of them only mov, csel and
// mfallback take a constant directly.
constexpr uint32_t kDecidingClasses = ARMIR_IMM_ZERO_REG | ARMIR_IMM_SHIFT | ARMIR_IMM_ARITH12 |
                                      ARMIR_IMM_LOGICAL | ARMIR_IMM_MEMOFFSET | 0x40000;
constexpr uint32_t kAnyLiteralClasses =
    ARMIR_IMM_SHIFT | ARMIR_IMM_VMOV | ARMIR_IMM_VSHL | ARMIR_IMM_VSHR | ARMIR_IMM_VEXT;

bool Is64(armir_OperAttrs a) { return !(a & ARMIR_ATTR_T32); }
uint64_t WidthMask(bool is64) { return is64 ? ~uint64_t(0) : 0xFFFFFFFFu; }
bool FitsArith12(uint64_t v) { return v < 4096 || (v < (uint64_t(1) << 24) && !(v & 0xFFF)); }
uint32_t ShiftType(armir_OperAttrs a) { return uint32_t(a >> ARMIR_ATTR_SHIFT_SHIFT) & 3; }
uint32_t CondOf(armir_OperAttrs a) { return uint32_t(a >> ARMIR_ATTR_COND_SHIFT) & 15; }
armir_OperAttrs WithCond(armir_OperAttrs a, uint32_t cond) {
  return (a & ~(armir_OperAttrs(15) << ARMIR_ATTR_COND_SHIFT)) | (armir_OperAttrs(cond) << ARMIR_ATTR_COND_SHIFT);
}

struct Prop {
  armopt_ConstPropState* s;
  armir_Region* r;

  armopt_ConstValue* valueOf(const armir_OperHead* o) const {
    return reinterpret_cast<armopt_ConstValue*>(uintptr_t(o->tmpAttrs_[s->attr_]));
  }
  void clear(armir_OperHead* o) { o->tmpAttrs_[s->attr_] = 0; }
  void setValue(armir_OperHead* o, uint64_t v) {
    armopt_ConstValue* n = s->pool_->alloc();
    n->value_ = v;
    o->tmpAttrs_[s->attr_] = uint64_t(uintptr_t(n));
  }
  // The value a source has: a literal's, or its defining oper's when that is known.
  bool known(const armir_Opnd* o, uint64_t* v) {
    if (armir_IsLiteral(o->reg_)) {
      *v = r->literalOf(o->reg_);
      return true;
    }
    if (!armir_IsTrackedReg(o->reg_) || !o->def_) return false;
    armopt_ConstValue* n = valueOf(o->def_);
    if (!n) return false;
    *v = n->value_;
    return true;
  }
  static uint32_t dstCount(const armir_Oper* o) {
    uint32_t n = 0;
    for (const armir_Def* d = o->dsts_; d; d = d->next_) ++n;
    return n;
  }
  void putLiteral(armir_Opnd* o, uint64_t v) {
    armir_Region::unlinkUse(o);
    r->replaceSrcReg(o, r->makeLiteral(v));
  }
  // A copy of oper with another opcode and second source, taking its place and its uses.
  armir_Oper* replaceWith(armir_Oper* o, uint32_t opcode, const armir_Reg* second) {
    armir_Reg srcs[2] = {o->src1()->reg_, second ? *second : 0};
    armir_Reg dsts[2];
    uint32_t nd = 0;
    for (armir_Def* d = o->dsts_; d && nd < 2; d = d->next_) dsts[nd++] = d->reg_;
    // The attributes stay: the forms differ only in opcode and literal.
    armir_Oper* n = r->createOperN(opcode, o->attrs(), srcs, second ? 2 : 1, dsts, nd, o);
    n->guestAddr_ = o->guestAddr_;
    clear(n);
    if (armir_Oper* def = o->src1()->def_) armir_Region::linkUse(n->src1(), def);
    armir_Oper::moveUsesTo(o, n);
    r->deleteOper(o);
    return n;
  }

  void phis(armir_Node* node) {
    armir_Cfg& g = r->cfg_;
    for (armir_Oper* p = node->phis_; p; p = p->next_) {
      clear(p);
      bool have = false, ok = p->srcs_ != nullptr;
      uint64_t c = 0;
      for (armir_Opnd* o = p->srcs_; o && ok; o = o->next_) {
        const armir_Edge* e = o->inEdge_;
        const int32_t to = e ? g.numberIfReached(e->to_) : -1, from = e ? g.numberIfReached(e->from_) : -1;
        uint64_t v = 0;
        ok = e && to >= 0 && from >= 0 && to < from && known(o, &v) && (!have || v == c);
        c = v;
        have = true;
      }
      if (ok) setValue(p, c);
    }
  }

  // A csel whose flags are known becomes a mov of the operand it picks.
  armir_Oper* resolveSelect(armir_Oper* o) {
    armir_Opnd* flags = o->src3();
    uint64_t nzcv;
    if (!flags || !armir_IsTrackedReg(flags->reg_) || !known(flags, &nzcv)) return o;
    armir_Opnd* pick = armir_EvalCondition(CondOf(o->attrs()), uint32_t(nzcv)) ? o->src1() : o->src2();
    // In a select R31 reads as zero.
    const armir_Reg reg = pick->reg_ == kArmirR31 ? r->makeLiteral(0) : pick->reg_;
    const armir_Reg dst = o->dsts_->reg_;
    armir_Oper* mov = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs | (o->attrs() & ARMIR_ATTR_T32), &reg, 1,
                                     &dst, 1, o);
    mov->guestAddr_ = o->guestAddr_;
    clear(mov);
    if (armir_IsTrackedReg(reg) && pick->def_) armir_Region::linkUse(mov->src1(), pick->def_);
    armir_Oper::moveUsesTo(o, mov);
    r->deleteOper(o);
    return mov;
  }

  // A compare with known flags becomes cmp x, x, its readers' conditions eq or ne by what the
  // folded flags give them. Readers that take the flags whole (no condition of their own, an
  // exit's live-out, a phi) would see other flags: then the compare stays as it is.
  void foldCompare(armir_Oper* o, uint32_t nzcv) {
    for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u)) {
      const armir_Oper* user = u->user_;
      if (user->opcode_ == ARMIR_OP_PHI || u->ccUsage_ != 0 || !(user->attrs() & ARMIR_ATTR_HAS_COND)) {
        setValue(o, nzcv);
        return;
      }
    }
    armir_Opnd* x = o->src1();
    armir_Reg srcs[2] = {x->reg_, x->reg_};
    const armir_Reg flags = o->dsts_->reg_;
    armir_Oper* cmp = r->createOperN(ARMIR_OP_CMP, gArmirDefaultAttrs | (o->attrs() & ARMIR_ATTR_T32), srcs, 2,
                                     &flags, 1, o);
    cmp->guestAddr_ = o->guestAddr_;
    if (x->def_) {
      armir_Region::linkUse(cmp->src1(), x->def_);
      armir_Region::linkUse(cmp->src2(), x->def_);
    }
    armir_Oper::moveUsesTo(o, cmp);
    r->deleteOper(o);
    setValue(cmp, kArmirNzcvZ);
    for (armir_Opnd* u = cmp->firstUse(); u; u = cmp->nextUse(u)) {
      armir_Oper* user = u->user_;
      const bool holds = armir_EvalCondition(CondOf(user->attrs()), nzcv);
      user->setAttrs(WithCond(user->attrs(), holds ? ARMIR_EQ : ARMIR_NE));
    }
  }

  // Full folding: every source known. Returns true when the oper was handled.
  bool fold(armir_Oper*& o) {
    const uint32_t group = kArmirOpInfo[o->opcode_].group_;
    if (group != ARMIR_GROUP_ALU && group != ARMIR_GROUP_SHIFT && group != ARMIR_GROUP_COMPARE &&
        group != ARMIR_GROUP_MOVE)
      return false;
    if (dstCount(o) != 1 || !o->srcs_) return false;
    uint64_t vals[4];
    uint32_t n = 0;
    for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
      if (n == 4 || !known(s, &vals[n])) return false;
      ++n;
    }
    uint64_t result;
    if (!armopt_FoldConstOper(o->opcode_, o->attrs(), vals, n, &result)) return false;
    if (group == ARMIR_GROUP_COMPARE) {
      foldCompare(o, uint32_t(result));
    } else {
      setValue(o, result);
      armopt_ReplaceByConstMove(s, o);
    }
    return true;
  }

  // Whether v may stand as a literal at source position pos (0-based) of the oper, by the
  // position's immediate classes.
  bool takes(const armir_Oper* o, uint32_t pos, uint32_t mask, uint64_t v) {
    const armir_OperAttrs a = o->attrs();
    const bool is64 = Is64(a);
    const uint32_t op = o->opcode_;
    bool lastRule = false;
    if (!(mask & kDecidingClasses)) {
      if (op == ARMIR_OP_MOV || op == ARMIR_OP_CSEL) return armir_MovWideCost(v, is64) == 1;
      if (op == ARMIR_OP_MFALLBACK) return true;
      lastRule = true;
    } else {
      if ((mask & ARMIR_IMM_ARITH12) && FitsArith12(v)) return true;
      if ((mask & ARMIR_IMM_LOGICAL) && armopt_EncodeLogicalImm(v, is64) >= 0) return true;
      if ((mask & ARMIR_IMM_MEMOFFSET) &&
          armir_MemOffsetFits(int64_t(v), 1u << ((a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7), op))
        return true;
      if ((mask & ARMIR_IMM_U5) && v < 32) return true;
      if ((mask & ARMIR_IMM_ZERO_REG) && v == 0) return true;
      if (mask & kAnyLiteralClasses) return true;
      lastRule = true;
    }
    if (!lastRule || pos != 1) return false;
    const uint64_t m = WidthMask(is64);
    if (op == ARMIR_OP_AND || op == ARMIR_OP_BIC) return armopt_EncodeLogicalImm(~v & m, is64) >= 0;
    if (op == ARMIR_OP_ADD || op == ARMIR_OP_SUB || op == ARMIR_OP_CMP || op == ARMIR_OP_CMN)
      return FitsArith12((uint64_t(0) - v) & m);
    return false;
  }

  void place(armir_Oper* o) {
    const uint32_t op = o->opcode_;
    const uint32_t format = kArmirOpInfo[op].format_;
    if ((op == ARMIR_OP_ADD || op == ARMIR_OP_OR || op == ARMIR_OP_XOR || op == ARMIR_OP_AND || op == ARMIR_OP_TST) &&
        !(o->attrs() & ARMIR_ATTR_SHIFTED) && o->src1() && o->src2()) {
      uint64_t v;
      if (known(o->src1(), &v) && !armir_IsLiteral(o->src2()->reg_) && !known(o->src2(), &v)) armir_TrySwapSrcs(o);
    }
    uint32_t pos = 0;
    for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++pos) {
      uint64_t v;
      if (armir_IsLiteral(s->reg_) || !known(s, &v)) continue;
      const uint32_t mask = armir_FormatSrcMask(format, pos);
      if (s->ccUsage_ == 0 && !(mask & kArmirLiteralKinds)) continue;
      const armir_OperAttrs a = o->attrs();
      const bool is64 = Is64(a);
      if (pos == 1 && (a & ARMIR_ATTR_SHIFTED)) {
        armir_Opnd* amount = s->next_;
        if (!amount || !armir_IsLiteral(amount->reg_)) continue;
        const uint64_t shifted = armir_FoldShift(v, r->literalOf(amount->reg_), ShiftType(a), is64);
        if (!armir_ImmFitsFormat(op, a, shifted)) continue;
        r->removeSrc(o, amount);
        o->setAttrs(a & ~armir_OperAttrs(ARMIR_ATTR_SHIFTED | (3u << ARMIR_ATTR_SHIFT_SHIFT)));
        putLiteral(s, shifted);
        continue;
      }
      if (pos == 1 && (a & ARMIR_ATTR_SCALED)) {
        const uint32_t log2 = uint32_t(a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7;
        const uint64_t scaled = v << log2;
        if (!armir_ImmFitsFormat(op, a, scaled)) continue;
        o->setAttrs(a & ~armir_OperAttrs(ARMIR_ATTR_SCALED));
        putLiteral(s, scaled);
        continue;
      }
      if (s->ccUsage_ != 0) {
        putLiteral(s, v);
        continue;
      }
      if (!is64) v &= 0xFFFFFFFFu;
      if (pos == 1 && (op == ARMIR_OP_LSL || op == ARMIR_OP_LSR || op == ARMIR_OP_ASR || op == ARMIR_OP_ROR)) {
        // A register count is taken modulo the width by the instruction; so is the literal.
        v %= is64 ? 64 : 32;
      }
      if (takes(o, pos, mask, v)) putLiteral(s, v);
    }
  }

  // The cheaper of the equivalent forms of an oper with a literal second operand.
  void canonical(armir_Oper* o) {
    const armir_OperAttrs a = o->attrs();
    armir_Opnd* second = o->src2();
    if ((a & ARMIR_ATTR_SHIFTED) || !o->src1() || !second || second->next_ || !armir_IsLiteral(second->reg_)) return;
    const uint32_t op = o->opcode_;
    const bool is64 = Is64(a);
    const uint64_t m = WidthMask(is64);
    const uint64_t v = r->literalOf(second->reg_);
    if (op == ARMIR_OP_AND || op == ARMIR_OP_BIC) {
      if ((is64 || !(v >> 32)) && v != 0 && armopt_EncodeLogicalImm(v, is64) >= 0) return;
      const uint64_t w = ~v & m;
      if ((w != 0 && armopt_EncodeLogicalImm(w, is64) >= 0) || armir_MovWideCost(w, is64) < armir_MovWideCost(v, is64)) {
        const armir_Reg lit = r->makeLiteral(w);
        replaceWith(o, op == ARMIR_OP_AND ? ARMIR_OP_BIC : ARMIR_OP_AND, &lit);
      }
      return;
    }
    if (op == ARMIR_OP_XOR) {
      if ((v & m) == m && (is64 || !(v >> 32) || v == ~uint64_t(0))) replaceWith(o, ARMIR_OP_MVN, nullptr);
      return;
    }
    if (op == ARMIR_OP_ADD || op == ARMIR_OP_SUB || op == ARMIR_OP_CMP || op == ARMIR_OP_CMN) {
      if (FitsArith12(v)) return;
      const uint64_t sign = is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
      if ((op == ARMIR_OP_CMP || op == ARMIR_OP_CMN) && !(v & ~sign)) return;
      const uint64_t w = (uint64_t(0) - v) & m;
      if (FitsArith12(w) || armir_MovWideCost(w, is64) < armir_MovWideCost(v, is64)) {
        const armir_Reg lit = r->makeLiteral(w);
        const uint32_t swapped = op == ARMIR_OP_ADD   ? ARMIR_OP_SUB
                                 : op == ARMIR_OP_SUB ? ARMIR_OP_ADD
                                 : op == ARMIR_OP_CMP ? ARMIR_OP_CMN
                                                      : ARMIR_OP_CMP;
        replaceWith(o, swapped, &lit);
      }
    }
  }

  void oper(armir_Oper* o) {
    clear(o);
    if (o->opcode_ == ARMIR_OP_CSEL) o = resolveSelect(o);
    if ((o->opcode_ == ARMIR_OP_SUB || o->opcode_ == ARMIR_OP_XOR) && !(o->attrs() & ARMIR_ATTR_SHIFTED) &&
        dstCount(o) == 1 && o->src1() && o->src2() && !o->src2()->next_ && !armir_IsLiteral(o->src1()->reg_) &&
        o->src1()->reg_ == o->src2()->reg_) {
      setValue(o, 0);
      armopt_ReplaceByConstMove(s, o);
      return;
    }
    if (fold(o)) return;
    place(o);
    canonical(o);
  }

  void run() {
    armir_Cfg& g = r->cfg_;
    // Attribute words are not cleared by the stages that used the slot before.
    for (armir_Node* n = g.nodesHead_; n; n = n->next_) {
      for (armir_Oper* p = n->phis_; p; p = p->next_) clear(p);
      for (armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) clear(o);
    }
    g.numberNodes();
    for (int32_t i = g.orderCount_; i-- > 0;) {
      armir_Node* node = g.order_[i];
      phis(node);
      if (!node->first_) continue;
      for (armir_Oper* o = node->first_->next_; o && o != node->last_;) {
        armir_Oper* next = o->next_;
        oper(o);
        o = next;
      }
    }
    g.releaseNumbering();
  }
};

}  // namespace

void armopt_ConstValuePool::init() {
  free_ = nullptr;
  blocks_ = nullptr;
}

armopt_ConstValue* armopt_ConstValuePool::alloc() {
  if (!free_) {
    auto* block = static_cast<uint8_t*>(mem_Alloc(sizeof(void*) + kBlockNodes * sizeof(armopt_ConstValue)));
    *reinterpret_cast<void**>(block) = blocks_;
    blocks_ = block;
    auto* nodes = reinterpret_cast<armopt_ConstValue*>(block + sizeof(void*));
    for (uint32_t i = 0; i < kBlockNodes; ++i) {
      nodes[i].next_ = free_;
      free_ = &nodes[i];
    }
  }
  armopt_ConstValue* n = free_;
  free_ = n->next_;
  n->next_ = nullptr;
  return n;
}

void armopt_ConstValuePool::release() {
  while (blocks_) {
    void* next = *static_cast<void**>(blocks_);
    mem_Free(blocks_);
    blocks_ = next;
  }
  free_ = nullptr;
}

bool armopt_FoldConstOper(uint32_t opcode, armir_OperAttrs attrs, const uint64_t* values, uint32_t count,
                          uint64_t* result) {
  const bool is64 = Is64(attrs);
  const uint64_t m = WidthMask(is64);
  const uint32_t bits = is64 ? 64 : 32;
  if (count < 1 || count > 3) return false;
  uint64_t v[3] = {0, 0, 0};
  for (uint32_t i = 0; i < count; ++i) v[i] = values[i] & m;
  const bool shifted = (attrs & ARMIR_ATTR_SHIFTED) != 0;
  uint64_t a = v[0], b = v[1], r;
  switch (opcode) {
    case ARMIR_OP_ADD: case ARMIR_OP_SUB: case ARMIR_OP_AND: case ARMIR_OP_BIC:
    case ARMIR_OP_CMP: case ARMIR_OP_CMN: case ARMIR_OP_TST:
      if (count != (shifted ? 3u : 2u)) return false;
      if (shifted) b = armir_FoldShift(b, v[2], ShiftType(attrs), is64);
      break;
    case ARMIR_OP_LSL: case ARMIR_OP_LSR: case ARMIR_OP_ASR: case ARMIR_OP_ROR:
      if (count != 2 || shifted) return false;
      // A count is taken modulo the width, as the register-count instructions do.
      b %= bits;
      break;
    case ARMIR_OP_MOV: case ARMIR_OP_MVN: case ARMIR_OP_SXT: case ARMIR_OP_UXT:
      if (count != 1 || shifted) return false;
      break;
    default:
      return false;
  }
  switch (opcode) {
    case ARMIR_OP_ADD: r = a + b; break;
    case ARMIR_OP_SUB: r = a - b; break;
    case ARMIR_OP_AND: r = a & b; break;
    case ARMIR_OP_BIC: r = a & ~b; break;
    case ARMIR_OP_LSL: r = a << b; break;
    case ARMIR_OP_LSR: r = armir_FoldShift(a, b, 1, is64); break;
    case ARMIR_OP_ASR: r = armir_FoldShift(a, b, 2, is64); break;
    case ARMIR_OP_ROR: r = b ? (a >> b) | (a << (bits - b)) : a; break;
    case ARMIR_OP_CMP: case ARMIR_OP_CMN: case ARMIR_OP_TST:
      *result = armir_FoldCompareFlags(opcode, a, b, is64);
      return true;
    case ARMIR_OP_MOV: r = a; break;
    case ARMIR_OP_MVN: r = ~a; break;
    default: {  // sxt, uxt
      const uint32_t from = 8u << ((attrs >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
      if (from >= 64) {
        r = a;
      } else {
        const uint64_t low = a & ((uint64_t(1) << from) - 1);
        const uint64_t sign = uint64_t(1) << (from - 1);
        r = opcode == ARMIR_OP_SXT && (low & sign) ? low | ~((uint64_t(1) << from) - 1) : low;
      }
      break;
    }
  }
  *result = r & m;
  return true;
}

int armopt_ReplaceByConstMove(armopt_ConstPropState* state, armir_Oper* oper) {
  armir_Region* r = state->region_;
  Prop p{state, r};
  if ((oper->opcode_ == ARMIR_OP_MOV || oper->opcode_ == ARMIR_OP_MVN) && oper->src1() &&
      armir_IsLiteral(oper->src1()->reg_))
    return 0;
  armopt_ConstValue* n = p.valueOf(oper);
  if (!n || !oper->dsts_ || armir_MovWideCost(n->value_, true) != 1) return 0;
  const uint64_t v = n->value_;
  const armir_Reg lit = r->makeLiteral(v);
  const armir_Reg dst = oper->dsts_->reg_;
  armir_Oper* mov = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, &dst, 1, oper->next_);
  mov->guestAddr_ = oper->guestAddr_;
  armir_Oper::moveUsesTo(oper, mov);
  r->deleteOper(oper);
  p.setValue(mov, v);
  return 1;
}

void armopt_ConstProp(armopt_ConstPropState* state) {
  Prop p{state, state->region_};
  p.run();
}

void armopt_ConstPropStage(armir_Region* region) {
  constexpr uint32_t kNeeded = ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
  if ((region->flags_ & kNeeded) != kNeeded) return;
  armopt_ConstValuePool pool;
  pool.init();
  // The first block is taken up front, as the stage will want it.
  armopt_ConstValue* first = pool.alloc();
  first->next_ = pool.free_;
  pool.free_ = first;
  armopt_ConstPropState state{region, armir_Cfg::allocTmpAttr(&region->operAttrFree_), &pool};
  armopt_ConstProp(&state);
  region->operAttrFree_ |= 1u << state.attr_;
  pool.release();
}
