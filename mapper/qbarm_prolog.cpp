#include "mapper/qbarm_prolog.h"

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

constexpr uint32_t kStrX30PreIndex = 0xF81F0FFEu;  // STR X30, [SP, #-16]!
constexpr uint32_t kLdrX30PostIndex = 0xF84107FEu;  // LDR X30, [SP], #16
constexpr uint32_t kStpX1X2PreIndex = 0xA9BF0BE1u;  // STP X1, X2, [SP, #-16]!
constexpr uint32_t kMrsFpsr = 0xD53B4420u;          // MRS Xt, FPSR
constexpr uint32_t kCondHi = 8, kCondLs = 9, kCondGt = 12;
static_assert(MSEM_CTX_EFLAGS_D == qbarm_GuestRegOffset(18));
static_assert(MSEM_CTX_FLAGS_OPCODE == 208);

// A branch word emitted as a placeholder and filled in once its target is known.
struct Site {
  uint32_t* word_;
  uint32_t offset_;
};

uint32_t Here(const qbarm_MapperState* s) { return qbarm_CurrentCodeLength(s); }
Site Hole(qbarm_MapperState* s) {
  const uint32_t at = Here(s);
  return {qbarm_EmitPlaceholder(s), at};
}

uint32_t Imm19(uint32_t from, uint32_t to) { return ((int32_t(to - from) / 4) & 0x7FFFFu) << 5; }
uint32_t CbWord(bool nonzero, uint32_t sf, uint32_t rt, uint32_t from, uint32_t to) {
  return 0x34000000u | (sf & 1) << 31 | uint32_t(nonzero) << 24 | Imm19(from, to) | (rt & 31);
}
uint32_t BCondWord(uint32_t cond, uint32_t from, uint32_t to) {
  return 0x54000000u | Imm19(from, to) | (cond & 15);
}
uint32_t BWord(uint32_t from, uint32_t to) {
  return 0x14000000u | (uint32_t(int32_t(to - from) / 4) & 0x3FFFFFFu);
}

void FillCb(const Site& p, bool nonzero, uint32_t sf, uint32_t rt, uint32_t to) {
  *p.word_ = CbWord(nonzero, sf, rt, p.offset_, to);
}
void FillBCond(const Site& p, uint32_t cond, uint32_t to) { *p.word_ = BCondWord(cond, p.offset_, to); }
void FillB(const Site& p, uint32_t to) { *p.word_ = BWord(p.offset_, to); }

void EmitCbBack(qbarm_MapperState* s, bool nonzero, uint32_t sf, uint32_t rt, uint32_t to) {
  qbarm_EmitWord(s, CbWord(nonzero, sf, rt, Here(s), to));
}

void Mov32(qbarm_MapperState* s, uint32_t d, uint32_t n) {
  qbarm_EmitLogicalReg(s, 0, 1, kQbarmZeroReg, n, 0, 0, d);
}
void Mov64(qbarm_MapperState* s, uint32_t d, uint32_t n) {
  qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, n, d);
}
void AndImm(qbarm_MapperState* s, uint32_t sf, uint32_t d, uint32_t n, uint64_t imm) {
  qbarm_EmitLogicalImm(s, sf, 0, n, uint32_t(qbarm_EncodeLogicalImm(imm, sf != 0)), d);
}
void CmpImm(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t imm) {
  qbarm_EmitAddSubImm(s, sf, 1, 1, n, imm, kQbarmZeroReg);
}

// A guest register operand of a REP oper: its host register, which the loop changes.
uint32_t DirtySource(qir_Arg a, qbarm_MapperState* s) {
  const int32_t r = qbarm_GetSourceRegInto(a, s, -1);
  if (r < 0) zor_Error(__FILE__, __LINE__, "qbarm: REP string operand is not a register\n");
  s->regs_.dirty_ |= Bit(uint32_t(r));
  return uint32_t(r);
}

struct RepShape {
  uint32_t elemBytes_;
  uint32_t log2_;
  uint32_t sf_;
};

RepShape ShapeOf(const qir_Oper* oper) {
  const uint32_t elem = oper->extra_ & 0xFF;
  if (elem != 1 && elem != 2 && elem != 4 && elem != 8)
    zor_Error(__FILE__, __LINE__, "qbarm: REP string element size %u\n", elem);
  return {elem, uint32_t(__builtin_ctz(elem)), (oper->extra_ >> 8) == 8 ? 1u : 0u};
}

// h = minus the step: -size when the guest direction flag is clear, +size when it is set
// (the flag word is 0 or 1, so DF << (log2 size + 1) is 2 x size or 0).
uint32_t EmitNegStep(const RepShape& k, qbarm_MapperState* s) {
  const uint32_t h = uint32_t(qbarm_AllocTempReg(s));
  const uint32_t l = uint32_t(qbarm_AllocTempReg(s));
  const uint32_t w = k.sf_ ? 64 : 32;
  qbarm_EmitLoadStoreGpr(s, 8, 1, 31, MSEM_CTX_EFLAGS_D, l);
  qbarm_EmitBitfield(s, k.sf_, 2, w - 1 - k.log2_, w - 2 - k.log2_, l, h);
  qbarm_EmitSubImm(s, k.sf_, 0, h, k.elemBytes_, h);
  s->regs_.temps_ &= ~Bit(l);
  s->regs_.free_ |= Bit(l);
  return h;
}

}  // namespace

void qbarm_EmitRegListPushPop(qbarm_Handle h, uint32_t mask, uint32_t filler, bool push) {
  uint32_t regs[32];
  uint32_t n = 0;
  for (; mask; mask &= mask - 1) regs[n++] = uint32_t(__builtin_ctz(mask));
  if (n & 1) regs[n++] = filler & 31;
  if (push) {
    for (uint32_t i = 0; i < n; i += 2) qbarm_EmitLdpStpX(h, 0, 3, 31, -16, regs[i], regs[i + 1]);
  } else {
    for (uint32_t i = n; i >= 2; i -= 2) qbarm_EmitLdpStpX(h, 1, 1, 31, 16, regs[i - 2], regs[i - 1]);
  }
}

uint32_t qbarm_MapQirBbProlog(const qir_Oper* oper, qbarm_MapperState* s) {
  const qbarm_RegCache& c = s->regs_;
  // Every host register is saved: X3 + 8i then holds the value Xi had.
  qbarm_EmitWord(s, kStrX30PreIndex);
  for (int32_t i = 28; i >= 0; i -= 2) qbarm_EmitLdpStpX(s, 0, 3, 31, -16, uint32_t(i), uint32_t(i) + 1);
  qbarm_EmitAddSubImm64(s, 0, 0, 31, 0, 3);
  constexpr uint32_t kSaveBytes = 256;

  // The guest registers whose only current copy is in a host register.
  uint32_t hosts[kQbarmFixedRegCount];
  uint32_t n = 0;
  for (uint32_t r = 11; r <= 29; ++r) {
    const int32_t qg = c.reverseMap_[r];
    if (!(c.dirty_ & Bit(r)) || qg < 0 || qg >= int32_t(kQirGuestRegCount) || c.guestMap_[qg] != int32_t(r))
      continue;
    hosts[n++] = r;
  }
  if (n) qbarm_EmitAddSubImm64(s, 1, 0, 31, 16 * n, 31);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t r = hosts[k];
    qbarm_EmitMoveWide(s, 2, uint32_t(c.reverseMap_[r]), 2);
    qbarm_EmitLoadStoreGpr(s, 8, 0, 31, 16 * k, 2);
    qbarm_EmitLoadStoreGpr(s, 8, 1, 3, 8 * r, 2);
    qbarm_EmitLoadStoreGpr(s, 8, 0, 31, 16 * k + 8, 2);
  }
  qbarm_EmitMoveWide(s, 2, n, 2);
  qbarm_EmitMoveWide(s, 2, 0, 1);
  qbarm_EmitWord(s, kStpX1X2PreIndex);

  qbarm_EmitMoveWide(s, 2, 1, 7);
  qbarm_EmitMovImm64(qbarm_OperandValue(s, oper->op3_), 6, s);
  qbarm_EmitMovImm64(qbarm_OperandValue(s, oper->op2_), 5, s);
  qbarm_EmitMovImm64(qbarm_OperandValue(s, oper->op1_), 4, s);
  qbarm_SettleFlagArg2(s);
  if (s->flags_.dirty_) {
    qbarm_EmitMovImm64(uint64_t(int64_t(s->flags_.pendingOcp_)), 0, s);
  } else {
    qbarm_EmitLoadStoreGpr(s, 8, 1, 31, MSEM_CTX_FLAGS_OPCODE + kSaveBytes + 16 * n + 16, 0);
  }
  // X0-X7 are overwritten by now; an operand held in one of them is read from its saved
  // copy.
  const int32_t args[2] = {s->flags_.arg1Reg_, s->flags_.arg2Reg_};
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t r = args[i];
    const uint32_t to = i + 1;
    if (r < 0 || r == 31) continue;
    if (r <= 7) {
      qbarm_EmitLoadStoreGpr(s, 8, 1, 3, 8 * uint32_t(r), to);
    } else {
      Mov64(s, to, uint32_t(r));
    }
  }
  qbarm_EmitMovImm64(s->block_->liveOutFlags_, 3, s);
  qbarm_EmitMacrocallAddress(kQbarmPrologueMacrocall, 8, s);
  qbarm_EmitWord(s, qbarm_BlrWord(8));

  qbarm_EmitAddSubImm64(s, 0, 0, 31, 16 * n + 16, 31);
  for (uint32_t i = 0; i <= 28; i += 2) qbarm_EmitLdpStpX(s, 1, 1, 31, 16, i, i + 1);
  qbarm_EmitWord(s, kLdrX30PostIndex);
  return 1;
}

uint32_t qbarm_MapQirHostCtxElem(const qir_Oper* oper, qbarm_MapperState* s) {
  if (qbarm_OperandValue(s, oper->op2_) != 0)
    zor_Error("qbarm_mapper_armv8", 6388, "HOSTCTXELEM format unsupported.\n");
  if (qbarm_OperandValue(s, oper->op1_) != 0)
    zor_Error("qbarm_mapper_armv8", 6384, "HOSTCTXELEM element unsupported.\n");
  const uint32_t r = uint32_t(qbarm_GetResultReg(oper->res_, s));
  const uint32_t d = uint32_t(qbarm_AllocTempReg(s));
  const uint32_t e = uint32_t(qbarm_AllocTempReg(s));
  // FPSR: IOC bit 0, DZC 1, OFC 2, UFC 3, IXC 4, IDC 7. The x86 order is IE, DE, ZE, OE,
  // UE, PE: IDC moves to bit 1 and DZC..IXC one bit up.
  qbarm_EmitWord(s, kMrsFpsr | r);
  AndImm(s, 0, d, r, 1);
  qbarm_EmitBitfield(s, 0, 2, 6, 31, r, e);
  AndImm(s, 0, e, e, 2);
  AndImm(s, 0, r, r, 0x1E);
  qbarm_EmitBitfield(s, 0, 2, 31, 30, r, r);
  qbarm_EmitLogicalReg(s, 0, 1, d, r, 0, 0, r);
  qbarm_EmitLogicalReg(s, 0, 1, e, r, 0, 0, r);
  // A masked x86 underflow is always inexact too; the host's flush to zero raises UFC alone.
  AndImm(s, 0, d, r, 0x10);
  qbarm_EmitLogicalReg(s, 0, 1, r, d, 0, 1, r);
  return 1;
}

uint32_t qbarm_MapQirRepStos(const qir_Oper* oper, qbarm_MapperState* s) {
  const RepShape k = ShapeOf(oper);
  const uint64_t ga = oper->guestAddr_;
  const uint32_t c = DirtySource(oper->op1_, s);
  const uint32_t p = DirtySource(oper->op2_, s);
  const uint32_t v = uint32_t(qbarm_GetSourceRegInto(oper->op3_, s, -1));
  const uint32_t h = EmitNegStep(k, s);
  qbarm_HomeFlagArgs(s);

  qbarm_AddCompCodeEntry(s, ga);
  const Site skip = Hole(s);
  // A 32-bit address size addresses through the zero-extended pointer, as x86 does.
  if (!k.sf_) Mov32(s, p, p);
  const uint32_t loop = Here(s);
  qbarm_AddCompCodeStub(s, ga);
  qbarm_EmitLoadStoreGpr(s, k.elemBytes_, 0, p, 0, v);
  qbarm_EmitAddSubReg(s, k.sf_, 1, 0, p, h, 0, p);
  qbarm_EmitSubImm(s, k.sf_, 0, c, 1, c);
  qbarm_AddCompCodeEntry(s, ga);
  EmitCbBack(s, true, k.sf_, c, loop);
  FillCb(skip, false, k.sf_, c, Here(s));
  return 1;
}

void qbarm_EmitRepMovsStep(const qbarm_RepMovsRegs& r, qbarm_MapperState* s) {
  const uint32_t x = uint32_t(qbarm_AllocTempReg(s));
  qbarm_AddCompCodeStub(s, r.guestAddr_);
  qbarm_EmitLoadStoreGpr(s, r.elemBytes_, 1, r.src_, 0, x);
  qbarm_AddCompCodeStub(s, r.guestAddr_);
  qbarm_EmitLoadStoreGpr(s, r.elemBytes_, 0, r.dst_, 0, x);
  s->regs_.temps_ &= ~Bit(x);
  s->regs_.free_ |= Bit(x);
  qbarm_EmitAddSubReg(s, r.sf_, 1, 0, r.dst_, r.step_, 0, r.dst_);
  qbarm_EmitAddSubReg(s, r.sf_, 1, 0, r.src_, r.step_, 0, r.src_);
  qbarm_EmitSubImm(s, r.sf_, 0, r.count_, 1, r.count_);
}

// The copy runs in 32-byte chunks (LDP/STP pairs) while the direction flag is clear and
// the destination does not start within 16 bytes of the source; the count's remainder
// modulo one chunk goes first, element by element. A chunk that would cross a page
// boundary in the source or the destination is copied element by element instead: a
// chunk's accesses then all lie in one page each, so a fault can only come from its first
// load or first store, before anything of the chunk is written, and the guest count and
// pointers name exactly the element x86 would fault on.
uint32_t qbarm_MapQirRepMovs(const qir_Oper* oper, qbarm_MapperState* s) {
  const RepShape k = ShapeOf(oper);
  const uint64_t ga = oper->guestAddr_;
  const uint32_t sf = k.sf_;
  const uint32_t c = DirtySource(oper->op1_, s);
  const uint32_t d = DirtySource(oper->op2_, s);
  const uint32_t src = DirtySource(oper->op3_, s);
  const uint32_t h = EmitNegStep(k, s);
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  const uint32_t x = uint32_t(qbarm_AllocTempReg(s));
  const uint32_t y = uint32_t(qbarm_AllocTempReg(s));
  qbarm_HomeFlagArgs(s);
  const uint32_t q = 32 / k.elemBytes_;
  const qbarm_RepMovsRegs regs{c, d, src, h, sf, k.elemBytes_, ga};

  Site none{};
  if (!sf) {
    // A 32-bit address size addresses through the zero-extended pointers, as x86 does.
    qbarm_AddCompCodeEntry(s, ga);
    none = Hole(s);
    Mov32(s, d, d);
    Mov32(s, src, src);
  }
  AndImm(s, sf, t, c, q - 1);
  qbarm_AddCompCodeEntry(s, ga);
  const Site noLeftover = Hole(s);
  const uint32_t leftover = Here(s);
  qbarm_EmitRepMovsStep(regs, s);
  qbarm_EmitSubImm(s, sf, 0, t, 1, t);
  qbarm_AddCompCodeEntry(s, ga);
  EmitCbBack(s, true, sf, t, leftover);

  FillCb(noLeftover, false, sf, t, Here(s));
  qbarm_AddCompCodeEntry(s, ga);
  const Site done = Hole(s);
  CmpImm(s, sf, h, 0);
  qbarm_AddCompCodeEntry(s, ga);
  const Site backwards = Hole(s);
  qbarm_EmitAddSubImm(s, sf, 0, 0, d, 16, t);
  qbarm_EmitAddSubReg(s, sf, 1, 0, t, src, 0, t);
  CmpImm(s, sf, t, 31);
  qbarm_AddCompCodeEntry(s, ga);
  const Site overlap = Hole(s);

  const uint32_t chunk = Here(s);
  AndImm(s, sf, t, src, 0xFFF);
  CmpImm(s, sf, t, 4096 - 32);
  const Site srcCrosses = Hole(s);
  AndImm(s, sf, t, d, 0xFFF);
  CmpImm(s, sf, t, 4096 - 32);
  const Site dstCrosses = Hole(s);
  qbarm_AddCompCodeStub(s, ga);
  qbarm_EmitLdpStpX(s, 1, 2, src, 0, x, y);
  qbarm_AddCompCodeStub(s, ga);
  qbarm_EmitLdpStpX(s, 0, 2, d, 0, x, y);
  qbarm_AddCompCodeStub(s, ga);
  qbarm_EmitLdpStpX(s, 1, 2, src, 16, x, y);
  qbarm_AddCompCodeStub(s, ga);
  qbarm_EmitLdpStpX(s, 0, 2, d, 16, x, y);
  qbarm_EmitAddSubImm(s, sf, 0, 0, d, 32, d);
  qbarm_EmitAddSubImm(s, sf, 0, 0, src, 32, src);
  qbarm_EmitSubImm(s, sf, 0, c, q, c);
  qbarm_AddCompCodeEntry(s, ga);
  EmitCbBack(s, true, sf, c, chunk);
  qbarm_AddCompCodeEntry(s, ga);
  const Site toEnd = Hole(s);

  const uint32_t cross = Here(s);
  qbarm_EmitMoveWide(s, 2, q, t);
  qbarm_EmitWord(s, BWord(Here(s), leftover));

  const uint32_t elements = Here(s);
  qbarm_EmitRepMovsStep(regs, s);
  qbarm_EmitRepMovsStep(regs, s);
  qbarm_AddCompCodeEntry(s, ga);
  EmitCbBack(s, true, sf, c, elements);

  const uint32_t end = Here(s);
  if (!sf) FillCb(none, false, sf, c, end);
  FillCb(done, false, sf, c, end);
  FillBCond(backwards, kCondGt, elements);
  FillBCond(overlap, kCondLs, elements);
  FillBCond(srcCrosses, kCondHi, cross);
  FillBCond(dstCrosses, kCondHi, cross);
  FillB(toEnd, end);
  return 1;
}
