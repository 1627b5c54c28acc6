// Operand and address routines: x86 effective addresses, segment bases, partial-register
// reads and writes, onto QIR whose registers are always whole 64-bit guest registers.
#include "frontend/qfx86_frontend.h"
#include "ir/qir_append.h"

QFX86_BUILD_BEGIN

namespace {

constexpr qir_Arg QG(uint32_t n) { return qir_ArgQG(qir_GuestReg(n)); }

constexpr uint32_t RegNumber(uint32_t reg) { return reg & 0xF; }
constexpr bool IsHighByte(uint32_t size, uint32_t reg) {
  return size == 1 && (reg & kQfx86HighByteReg) != 0;
}

// Insert specs of insf (source bit, target bit << 8, length << 16) and extract specs of
// getf32 (start bit, length << 16).
constexpr uint64_t kInsertLowByte = 0x80000;
constexpr uint64_t kInsertHighByte = 0x80800;
constexpr uint64_t kInsertLowWord = 0x100000;
constexpr uint64_t kExtractLowByte = 0x80000;
constexpr uint64_t kExtractHighByte = 0x80008;

// The value of a simple descriptor.
qir_Arg SimpleValue(const qfx86_AddrDesc* d) { return d->index_ != kQirNoArg ? d->index_ : d->base_; }

}  // namespace

bool qfx86_IsSimpleAddr(const qfx86_AddrDesc* d) {
  return !(d->base_ != kQirNoArg && d->index_ != kQirNoArg) && d->disp_ == kQirNoArg && d->scale_ == 0;
}

namespace {

// The bodies of the address routines below, inline in qfx86_GetMemAddr, which every memory
// operand goes through: the calls between them cost more than most of their work.
__attribute__((always_inline)) inline void ComputeEffAddr(qfx86_AddrDesc* d, qir_Block* block,
                                                          qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const uint32_t size = d->addrSize_;
  const bool rip = (insn->flags & QFX86_INSN_RIP) != 0;
  const bool hasIndex = (insn->flags & QFX86_INSN_INDEX) != 0;
  const bool hasBase = (insn->flags & QFX86_INSN_BASE) != 0;
  int64_t c = int64_t(insn->disp);
  if (rip) c += int64_t(ctx->insnAddr_ + insn->length);
  uint64_t f = uint64_t(c);
  if (size == 2) f &= 0xFFFF;
  else if (size == 4) f &= 0xFFFFFFFFu;

  if (hasIndex) d->index_ = QG(insn->index);
  d->scale_ = hasIndex ? uint8_t(insn->scale) : 0;
  if (!hasBase) {
    if (rip) d->disp_ = qir_MakeCodeLiteralInline(block, f);
    else if (!(hasIndex && f == 0)) d->disp_ = qir_MakeLiteralInline(block, f);
    return;
  }
  d->base_ = QG(insn->base);
  if (f != 0) d->disp_ = qir_MakeLiteralInline(block, f);
  if (size != 2) return;

  // 16-bit addressing: the offset wraps at 64 KB, so the sum is formed and cut to 16 bits
  // here rather than left to a lea that would carry into bit 16.
  qir_Arg sum = d->base_;
  if (hasIndex) {
    qir_Arg v = qir_NewVreg(block);
    qir_Emit2(block, QIR_ADD32, sum, d->index_, v);
    sum = v;
  }
  if (f != 0) {
    qir_Arg v = qir_NewVreg(block);
    if (c < 0) qir_Emit2(block, QIR_SUB32, sum, qir_MakeLiteral(block, uint32_t(-c)), v);
    else qir_Emit2(block, QIR_ADD32, sum, qir_MakeLiteral(block, uint32_t(c)), v);
    sum = v;
  }
  qir_Arg z = qir_NewVreg(block);
  qir_Emit1(block, QIR_ZXT16, sum, z);
  d->base_ = z;
  d->disp_ = kQirNoArg;
  d->index_ = kQirNoArg;
  d->scale_ = 0;
}

__attribute__((always_inline)) inline void EmitEffAddr(const qfx86_AddrDesc* d, qir_Block* block, qir_Arg res,
                                                       uint32_t addrSize) {
  const uint16_t lea = addrSize == 8 ? QIR_LEA64 : QIR_LEA32;
  // One append for every shape, with the operands in their slots: base, index,
  // displacement; a missing base leaves its slot to the displacement.
  qir_Arg op1 = d->base_, op2 = d->index_, op3 = d->disp_;
  uint16_t scale = d->scale_;
  if (d->index_ != kQirNoArg && d->base_ == kQirNoArg) {
    if (d->disp_ == kQirNoArg) {
      qir_Emit2Inline(block, addrSize == 8 ? QIR_SHL64 : QIR_SHL32, d->index_, qir_ArgS(d->scale_), res);
      return;
    }
    op1 = d->disp_;
    op3 = kQirNoArg;
  } else if (d->index_ == kQirNoArg) {
    if (d->base_ == kQirNoArg) op1 = d->disp_, op3 = kQirNoArg;
    else op2 = d->disp_, op3 = kQirNoArg;
    scale = 0;
  }
  // Each lea opcode appended as the constant it is, so that the append notes it for
  // address folding inline.
  if (lea == QIR_LEA64) qir_append::Append(block, QIR_LEA64, op1, op2, op3, res, 0, scale, 0);
  else qir_append::Append(block, QIR_LEA32, op1, op2, op3, res, 0, scale, 0);
  // A spare slot right after the address, for the address-folding pass.
  qir_EmitSpareInline(block);
}

// The descriptor's value as one argument: a simple one as it is unless 32-bit addresses
// must wrap, otherwise materialised into a new V.
__attribute__((always_inline)) inline qir_Arg Materialise(qfx86_AddrDesc* d, qir_Block* block,
                                                          uint32_t addrSize) {
  if (qfx86_IsSimpleAddr(d) && addrSize != 4) return SimpleValue(d);
  qir_Arg v = qir_NewVregInline(block);
  EmitEffAddr(d, block, v, addrSize);
  return v;
}

__attribute__((always_inline)) inline qir_Arg ResolveSegAddr(qfx86_AddrDesc* d, qir_Block* block,
                                                             qfx86_Context* ctx, uint32_t segment) {
  uint32_t size = d->addrSize_;
  if (segment == QFX86_SEG_FS || segment == QFX86_SEG_GS) {
    qfx86_AddSegBase(d, block, kQfx86SegBaseRegs[segment]);
    size = 8;
  } else if ((ctx->modeFlags_ & QFX86_MODE_FLAT) == 0) {
    qfx86_AddSegBase(d, block, kQfx86SegBaseRegs[segment < 6 ? segment : QFX86_SEG_DS]);
    size = 8;
  }
  return Materialise(d, block, size);
}

}  // namespace

void qfx86_ComputeEffAddr(qfx86_AddrDesc* d, qir_Block* block, qfx86_Context* ctx,
                          const qfx86_DecodedInsn* insn) {
  ComputeEffAddr(d, block, ctx, insn);
}

void qfx86_EmitEffAddr(const qfx86_AddrDesc* d, qir_Block* block, qir_Arg res, uint32_t addrSize) {
  EmitEffAddr(d, block, res, addrSize);
}

void qfx86_EmitOffsetInto(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, uint32_t width,
                          qir_Arg d) {
  qfx86_AddrDesc desc{};
  desc.addrSize_ = width;
  ComputeEffAddr(&desc, block, ctx, insn);
  // A scaled index alone is shifted straight into d; any other shape goes through a new V.
  if (desc.index_ != kQirNoArg && desc.base_ == kQirNoArg && desc.disp_ == kQirNoArg) {
    EmitEffAddr(&desc, block, d, width);
    return;
  }
  const qir_Arg v = qir_NewVregInline(block);
  EmitEffAddr(&desc, block, v, width);
  qir_Emit1Inline(block, width == 8 ? QIR_MOV64 : QIR_MOV32, v, d);
}

qir_Arg qfx86_EmitEffAddrNew(qfx86_AddrDesc* d, qir_Block* block) {
  return Materialise(d, block, d->addrSize_);
}

void qfx86_AddSegBase(qfx86_AddrDesc* d, qir_Block* block, qir_GuestReg segBase) {
  qir_Arg value = Materialise(d, block, d->addrSize_);
  qir_Arg v = qir_NewVreg(block);
  qir_Emit2(block, QIR_ADD64, qir_ArgQG(segBase), value, v);
  d->base_ = v;
  d->disp_ = kQirNoArg;
  d->index_ = kQirNoArg;
  d->scale_ = 0;
}

qir_Arg qfx86_ResolveSegAddr(qfx86_AddrDesc* d, qir_Block* block, qfx86_Context* ctx,
                             const qfx86_DecodedInsn*, uint32_t segment) {
  return ResolveSegAddr(d, block, ctx, segment);
}

qir_Arg qfx86_GetMemAddr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t) {
  const uint32_t flags = insn->flags;
  if ((flags & QFX86_INSN_MEM) == 0) return kQirNoArg;
  // Most operands of 64-bit code: 64-bit addresses without an index in a flat segment, a base
  // plus a displacement or rip plus one. The general path below gives them the same opers
  // (the base alone, or a lea and its spare slot); this one needs no descriptor.
  constexpr uint32_t kShape = QFX86_INSN_CODE64 | QFX86_INSN_ADDR32 | QFX86_INSN_INDEX | QFX86_INSN_BASE | QFX86_INSN_RIP;
  const uint32_t shape = flags & kShape;
  const bool based = shape == (QFX86_INSN_CODE64 | QFX86_INSN_ADDR32 | QFX86_INSN_BASE);
  const bool ripRelative = shape == (QFX86_INSN_CODE64 | QFX86_INSN_ADDR32 | QFX86_INSN_RIP);
  if ((based || ripRelative) && insn->segment != QFX86_SEG_FS && insn->segment != QFX86_SEG_GS &&
      (ctx->modeFlags_ & QFX86_MODE_FLAT) != 0) {
    qir_Arg op1;
    qir_Arg op2 = kQirNoArg;
    if (ripRelative) {
      op1 = qir_MakeCodeLiteralInline(block, uint64_t(int64_t(insn->disp) + int64_t(ctx->insnAddr_ + insn->length)));
    } else {
      op1 = QG(insn->base);
      if (insn->disp == 0) return op1;
      op2 = qir_MakeLiteralInline(block, uint64_t(int64_t(insn->disp)));
    }
    const qir_Arg v = qir_NewVregInline(block);
    qir_append::Append(block, QIR_LEA64, op1, op2, 0, v, 0, 0, 0);
    qir_EmitSpareInline(block);
    return v;
  }
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  ComputeEffAddr(&d, block, ctx, insn);
  return ResolveSegAddr(&d, block, ctx, insn->segment);
}

qir_Arg qfx86_GetMemAddrInSegment(const qfx86_HandlerArgs& a, uint32_t segment) {
  if ((a.insn_->flags & QFX86_INSN_MEM) == 0) return kQirNoArg;
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(a.insn_);
  qfx86_ComputeEffAddr(&d, a.block_, a.ctx_, a.insn_);
  return qfx86_ResolveSegAddr(&d, a.block_, a.ctx_, a.insn_, segment);
}

qir_Arg qfx86_ReadHighByteReg(const qfx86_HandlerArgs& a, uint32_t reg) {
  qir_Arg v = qir_NewVreg(a.block_);
  qir_Emit2(a.block_, QIR_SHR32, QG(RegNumber(reg) - 4), qir_ArgS(8), v);
  return v;
}

qir_Arg qfx86_ReadRegZext(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg) {
  if (size == 1) {
    bool high = IsHighByte(size, reg);
    qir_Arg v = qir_NewVreg(a.block_);
    qir_Emit2(a.block_, QIR_GETF32, qir_MakeLiteral(a.block_, high ? kExtractHighByte : kExtractLowByte),
              QG(RegNumber(reg) - (high ? 4 : 0)), v);
    return v;
  }
  if (size == 2) {
    qir_Arg v = qir_NewVreg(a.block_);
    qir_Emit1(a.block_, QIR_ZXT16, QG(RegNumber(reg)), v);
    return v;
  }
  return QG(RegNumber(reg));
}

qir_Arg qfx86_AllocRegDst(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg) {
  if (size >= 4) return QG(RegNumber(reg));
  return qir_NewVreg(a.block_);
}

qir_Arg qfx86_AllocRmDst(const qfx86_HandlerArgs& a, uint32_t size) {
  if ((a.insn_->flags & QFX86_INSN_MEM) == 0 && size >= 4) return QG(RegNumber(a.insn_->rm));
  return qir_NewVreg(a.block_);
}

void qfx86_MergeRegDst(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg, qir_Arg value) {
  if (size >= 4) return;
  uint64_t spec = kInsertLowWord;
  uint32_t n = RegNumber(reg);
  if (size == 1) {
    bool high = IsHighByte(size, reg);
    spec = high ? kInsertHighByte : kInsertLowByte;
    if (high) n -= 4;
  }
  qir_Emit3(a.block_, QIR_INSF, qir_MakeLiteral(a.block_, spec), value, QG(n), QG(n));
}

void qfx86_WriteReg(const qfx86_HandlerArgs& a, uint32_t size, uint32_t reg, qir_Arg value) {
  if (size <= 2) {
    qfx86_MergeRegDst(a, size, reg, value);
    return;
  }
  qir_Emit1Inline(a.block_, size == 4 ? QIR_MOV32 : QIR_MOV64, value, QG(RegNumber(reg)));
}

void qfx86_WriteRmOperand(const qfx86_HandlerArgs& a, qir_Arg value) {
  const uint32_t size = a.insn_->opSize;
  if ((a.insn_->flags & QFX86_INSN_MEM) == 0) {
    qfx86_WriteReg(a, size, a.insn_->rm, value);
    return;
  }
  qir_Arg addr = qfx86_GetMemAddr(a, size);
  qir_append::Append(a.block_, qfx86_StoreOpcode(size), addr, value, 0, kQirNoArg, 0, qfx86_AccessMark(a.insn_), 0);
}

void qfx86_CommitRmDst(const qfx86_HandlerArgs& a, qir_Arg value, qir_Arg addr) {
  const uint32_t size = a.insn_->opSize;
  if ((a.insn_->flags & QFX86_INSN_MEM) == 0) {
    qfx86_MergeRegDst(a, size, a.insn_->rm, value);
    return;
  }
  qir_append::Append(a.block_, qfx86_StoreOpcode(size), addr, value, 0, kQirNoArg, 0, qfx86_AccessMark(a.insn_), 0);
}

void qfx86_CommitRmDstSized(const qfx86_HandlerArgs& a, uint32_t size, qir_Arg value) {
  if ((a.insn_->flags & QFX86_INSN_MEM) == 0) {
    qfx86_MergeRegDst(a, size, a.insn_->rm, value);
    return;
  }
  qir_Arg addr = qfx86_GetMemAddr(a, size);
  qir_append::Append(a.block_, qfx86_StoreOpcode(size), addr, value, 0, kQirNoArg, 0, qfx86_AccessMark(a.insn_), 0);
}

void qfx86_LoadStringSrc(const qfx86_HandlerArgs& a, qir_Arg dst) {
  const uint32_t addrSize = qfx86_InsnAddrSize(a.insn_);
  qir_Arg rsi = QG(QIR_QG_RSI);
  if (addrSize == 2) {
    qir_Arg v = qir_NewVreg(a.block_);
    qir_Emit1(a.block_, QIR_ZXT16, rsi, v);
    rsi = v;
  }
  qfx86_AddrDesc d{};
  d.addrSize_ = addrSize;
  d.base_ = rsi;
  qir_Arg addr = qfx86_ResolveSegAddr(&d, a.block_, a.ctx_, a.insn_, a.insn_->segment);
  qir_Oper* o = qir_Emit1(a.block_, qfx86_LoadOpcode(a.insn_->opSize), addr, dst);
  o->extra_ = 0;  // string sources are never ordered
}

QFX86_BUILD_END
