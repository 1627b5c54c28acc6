// The x87 register-stack cache: the per-block model of the x87 register area that the x87
// and MMX handlers read and write the registers through, and the mode switches the
// instruction translator makes around them.
#include "defs/msem_context_offsets.h"
#include "frontend/qfx86_x87.h"

QFX86_BUILD_BEGIN

namespace {

constexpr uint32_t kValueSlot0 = 9;  // value-slot number of relative index 0

uint32_t RelIndex(const qfx86_X87Cache* c, uint32_t i) { return (i + uint32_t(c->top_->delta_)) & 7; }
qir_Arg AddrReg(uint32_t k) { return qir_ArgQG(qir_GuestReg(QIR_QG_FP_S0_ADDR + k)); }
bool Valid(const qfx86_X87SlotState* s, uint32_t bit) { return (s->valid_ >> bit & 1) != 0; }

// The oper's format flag bytes stay at their unset value (qir_Emit*Fmt does that).
qir_Arg EmitAreaBase(qfx86_X87Cache* c) {
  qfx86_X87SlotState* s = c->slots_;
  const qir_Arg base = qir_ArgQG(QIR_QG_FP_STACK);
  qir_Emit1(c->block_, QIR_OCPOFFSET, qir_ArgS(qfx86_X87RegsOffset()), base);
  s->base_ = base;
  s->valid_ |= kQfx86X87BaseValid;
  return base;
}

// Moves value slot n (valid, so in the list) to the most recently used end.
void Touch(qfx86_X87SlotState* s, uint32_t n) {
  for (uint32_t p = 0; p < s->lru_count_; ++p) {
    if (s->lru_[p] != n) continue;
    for (uint32_t q = p; q + 1 < s->lru_count_; ++q) s->lru_[q] = s->lru_[q + 1];
    s->lru_[s->lru_count_ - 1] = n;
    return;
  }
}

void RecordValue(qfx86_X87SlotState* s, uint32_t k, qir_Arg value) {
  const uint32_t n = kValueSlot0 + k;
  if (Valid(s, n)) {
    Touch(s, n);
  } else if (s->lru_count_ == 8) {
    // The list is full only with stale entries after a call: the oldest one goes.
    s->valid_ &= ~(1u << s->lru_[0]);
    for (uint32_t q = 0; q < 7; ++q) s->lru_[q] = s->lru_[q + 1];
    s->lru_[7] = n;
  } else {
    s->lru_[s->lru_count_++] = n;
  }
  s->value_[k] = value;
  s->valid_ |= 1u << n;
}

qir_Arg ZeroValue(qfx86_X87Cache* c) {
  if (c->zero_value_ == 0) {
    c->zero_value_ = qir_NewVreg(c->block_);
    qir_Emit1(c->block_, QIR_FMOV64, qir_ArgS(0), c->zero_value_);
  }
  return c->zero_value_;
}

qir_Arg SlotAddr(qfx86_X87Cache* c, uint32_t i) {
  const uint32_t k = RelIndex(c, i);
  return Valid(c->slots_, 1 + k) ? c->slots_->addr_[k] : qfx86_X87EmitStAddr(c, i);
}

}  // namespace

qir_Arg qfx86_X87EmitStAddr(qfx86_X87Cache* c, uint32_t i) {
  qir_Block* b = c->block_;
  const uint32_t k = RelIndex(c, i);
  const qir_Arg d = AddrReg(k);
  if (c->mmx_mode_) {
    // MMX register i always lives in physical slot i.
    qir_Emit1(b, QIR_OCPOFFSET, qir_ArgS(qfx86_X87RegsOffset() + 16 * (i & 7)), d);
  } else {
    qir_Arg base = c->base_pinned_ ? c->pinned_base_
                   : Valid(c->slots_, 0) ? c->slots_->base_
                                         : EmitAreaBase(c);
    qir_Arg index = c->top_->top_reg_;
    if ((i & 7) != 0) {
      const qir_Arg v1 = qir_NewVreg(b), v2 = qir_NewVreg(b);
      qir_Emit2(b, QIR_ADD64, index, qir_ArgS(i & 7), v1);
      qir_Emit2(b, QIR_AND64, v1, qir_ArgS(7), v2);
      index = v2;
    }
    qir_Emit3(b, QIR_LEA64, base, index, kQirNoArg, d)->extra_ = 4;  // times 16
  }
  c->slots_->addr_[k] = d;
  c->slots_->valid_ |= 1u << (1 + k);
  return d;
}

qir_Oper* qfx86_X87StoreSt(qfx86_X87Cache* c, uint32_t i, qir_Arg value) {
  const qir_Arg addr = SlotAddr(c, i);
  if (c->mmx_mode_) return qir_Emit2Fmt(c->block_, QIR_PSTOREH, kQfx86MmxSlotFormat, addr, value, kQirNoArg);
  qir_Oper* o = qir_Emit2(c->block_, QIR_FSTORE64H, addr, value, kQirNoArg);
  o->extra_ = 0;
  return o;
}

qir_Arg qfx86_X87LoadSt(qfx86_X87Cache* c, uint32_t i) {
  const qir_Arg addr = SlotAddr(c, i);
  const qir_Arg v = qir_NewVreg(c->block_);
  if (c->mmx_mode_)
    qir_Emit1Fmt(c->block_, QIR_PLOADH, kQfx86MmxSlotFormat, addr, v);
  else
    qir_Emit1(c->block_, QIR_FLOAD64H, addr, v)->extra_ = 0;
  RecordValue(c->slots_, RelIndex(c, i), v);
  return v;
}

qir_Arg qfx86_X87ReadSt(qfx86_X87Cache* c, uint32_t i) {
  const uint32_t k = RelIndex(c, i);
  if ((c->popped_mask_ >> k & 1) != 0) return ZeroValue(c);
  qfx86_X87SlotState* s = c->slots_;
  if (Valid(s, kValueSlot0 + k)) {
    Touch(s, kValueSlot0 + k);
    return s->value_[k];
  }
  return qfx86_X87LoadSt(c, i);
}

void qfx86_X87SetSt(qfx86_X87Cache* c, uint32_t i, qir_Arg value) {
  const uint32_t k = RelIndex(c, i);
  qfx86_X87SlotState* s = c->slots_;
  c->popped_mask_ &= ~(1u << k);
  if (Valid(s, kValueSlot0 + k)) {
    Touch(s, kValueSlot0 + k);
    if (s->value_[k] == value) return;
  }
  qfx86_X87StoreSt(c, i, value);
  RecordValue(s, k, value);
}

void qfx86_X87FlushCache(qfx86_X87Cache* c) {
  if (!c->base_pinned_) {
    c->pinned_base_ = Valid(c->slots_, 0) ? c->slots_->base_ : EmitAreaBase(c);
    c->base_pinned_ = true;
  }
  for (uint32_t j = 0; j < 8; ++j)
    if ((c->popped_mask_ >> RelIndex(c, j) & 1) != 0) qfx86_X87SetSt(c, j, ZeroValue(c));
  c->pinned_base_ = 0;
  c->base_pinned_ = false;
}

void qfx86_X87EmitTopStep(qfx86_X87Cache* c, int32_t step) {
  qfx86_X87TopState* t = c->top_;
  const qir_Arg v = qir_NewVreg(c->block_);
  qir_Emit2(c->block_, step < 0 ? QIR_SUB32 : QIR_ADD32, t->top_reg_, t->one_, v);
  qir_Emit2(c->block_, QIR_AND32, v, t->seven_, t->top_reg_);
  t->delta_ += step;
}

void qfx86_X87EmitPush(qfx86_X87Cache* c) { qfx86_X87EmitTopStep(c, -1); }

void qfx86_X87EmitPop(qfx86_X87Cache* c) {
  c->popped_mask_ |= 1u << (c->top_->delta_ & 7);
  qfx86_X87EmitTopStep(c, 1);
}

void qfx86_X87ForgetSt(qfx86_X87Cache* c, uint32_t i) {
  qfx86_X87SlotState* s = c->slots_;
  const uint32_t n = kValueSlot0 + RelIndex(c, i);
  if (Valid(s, n) && s->lru_count_ != 0) {
    for (uint32_t p = 0; p < s->lru_count_; ++p) {
      if (s->lru_[p] != n) continue;
      for (uint32_t q = p; q + 1 < s->lru_count_; ++q) s->lru_[q] = s->lru_[q + 1];
      --s->lru_count_;
      break;
    }
  }
  s->valid_ &= ~(1u << n);
}

void qfx86_X87ResetCache(qfx86_X87Cache* c, bool mmx) {
  c->popped_mask_ = 0;
  c->pinned_base_ = 0;
  c->base_pinned_ = false;
  c->top_->delta_ = 0;
  c->slots_->valid_ = 0;
  c->slots_->lru_count_ = 0;
  c->mmx_mode_ = mmx;
}

// ---- Translator side ------------------------------------------------------------------

void qfx86_X87EmitMmxOwner(qir_Block* block, uint32_t owned) {
  const qir_Arg a = qir_NewVreg(block);
  qir_Emit1(block, QIR_OCPOFFSET, qir_ArgS(MSEM_CTX_X87_MMX), a);
  qir_Emit2(block, QIR_STORE32H, a, qir_ArgS(owned), kQirNoArg);
}

void qfx86_X87InitCache(qfx86_Context* ctx) {
  qfx86_X87TopState& t = ctx->x87Top_;
  t = qfx86_X87TopState{};
  t.block_ = ctx->block_;
  t.top_reg_ = qir_ArgQG(QIR_QG_FPSR_TOP);
  t.one_ = qir_ArgS(1);
  t.seven_ = qir_ArgS(7);
  qfx86_X87SlotState& s = ctx->x87Slots_;
  s = qfx86_X87SlotState{};
  s.top_ = &t;
  qfx86_X87Cache& c = ctx->x87Cache_;
  c = qfx86_X87Cache{};
  c.block_ = ctx->block_;
  c.top_ = &t;
  c.slots_ = &s;
  ctx->x87Active_ = false;
  ctx->mmxActive_ = false;
}

void qfx86_X87EnterModeFor(qir_Block* block, qfx86_Context* ctx, uint32_t formAttrs) {
  qfx86_X87Cache* c = &ctx->x87Cache_;
  if ((formAttrs & QFX86_ATTR_X87) != 0) {
    if (ctx->x87Active_) return;
    qfx86_X87ResetCache(c, false);
    ctx->mmxActive_ = false;
    ctx->x87Active_ = true;
  } else if ((formAttrs & QFX86_ATTR_MMX) != 0) {
    if (ctx->mmxActive_) return;
    if (ctx->x87Active_) qfx86_X87FlushIfPopped(c);
    qfx86_X87ResetCache(c, true);
    // Every MMX instruction sets TOP to 0, so MMX register n is physical slot n; and the
    // runtime learns that the registers hold MMX values (the memory images show them so).
    const qir_Arg top = ctx->x87Top_.top_reg_;
    qir_Emit2(block, QIR_XOR32, top, top, top);
    qfx86_X87EmitMmxOwner(block, 1);
    ctx->x87Active_ = false;
    ctx->mmxActive_ = true;
  }
}

void qfx86_X87AfterInstruction(qir_Block* block, qfx86_Context* ctx, uint32_t firstOper) {
  // Nothing to forget (the usual case outside x87 code): no need to look for a call.
  if ((ctx->x87Slots_.valid_ & kQfx86X87HostRegSlots) == 0 && ctx->x87Cache_.zero_value_ == 0) return;
  const uint32_t n = block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
  for (uint32_t i = firstOper; i < n; ++i) {
    const uint16_t op = block->opers_[i].opcode_;
    if (op == QIR_CALL || op == QIR_DCALL || op == QIR_MCALL || op == QIR_X86REP_MOVS ||
        op == QIR_X86REP_STOS) {
      // The callee may have changed any register in memory; the addresses stay valid.
      ctx->x87Slots_.valid_ &= ~kQfx86X87HostRegSlots;
      ctx->x87Cache_.zero_value_ = 0;
      return;
    }
  }
}

void qfx86_X87CloseModes(qfx86_Context* ctx) {
  if (ctx->x87Active_) {
    qfx86_X87FlushIfPopped(&ctx->x87Cache_);
    ctx->x87Active_ = false;
  }
  ctx->mmxActive_ = false;
}

QFX86_BUILD_END
