// QIR to armir: the stage driver, the operand mapping, the generic one-oper conversion, the
// dispatch on the QIR opcode, and the control transfers every node ends with.
#include "optimizer/convert/armopt_convert.h"

#include "ir/qir_print.h"
#include "msem/msem_macrocall_desc.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t kAlways = 14;
constexpr uint64_t kNoAddress = ~uint64_t(0);

// Compensation-code guest-address kinds: none restored, one address, two by the condition.
enum : uint32_t { kCcNoAddress = 0, kCcOneAddress = 1, kCcTwoAddresses = 2 };
constexpr uint64_t kEipBit = uint64_t(1) << QIR_QG_EIP;

armir_Reg Literal(armir_Region* r, uint64_t v) { return r->makeLiteral(v); }
armir_Reg Host(armir_Region* r, uint32_t n) {
  const armir_Reg reg = armir_MakeReg(ARMIR_REG_R, n);
  r->regs_.makePresent(reg);
  return reg;
}
armir_Reg Flags() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }

const qir_ArgFormat& FormatOf(const qir_Oper* q) { return kQirArgFormats[kQirOperDescs[q->opcode_].format_]; }

// The first oper after q that is not deleted.
const qir_Oper* NextLive(const qir_Block* b, const qir_Oper* q) {
  const qir_Oper* last = b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  for (++q; q < last; ++q)
    if (q->opcode_ != QIR_DELETED) return q;
  return nullptr;
}

uint64_t ValueOf(const qir_Block* b, qir_Arg w) { return qir_GetArgValue(b, w); }

armir_CompCode* Attach(armir_Region* r, armir_Oper* o, uint32_t kind, uint64_t first = kNoAddress,
                       uint64_t second = kNoAddress) {
  armir_CompCode* cc = r->attachCompCode(o);
  cc->guestAddrKind_ = kind;
  if (kind != kCcNoAddress) {
    cc->qgWritten_ |= kEipBit;
    cc->guestAddr1_ = first;
    if (kind == kCcTwoAddresses) cc->guestAddr2_ = second;
  }
  return cc;
}

void SetCond(armir_Oper* o, uint32_t cond) {
  if (cond == kAlways) return;
  o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND | (armir_OperAttrs(cond) << ARMIR_ATTR_COND_SHIFT));
}

// Gives the region up: the reason names the QIR oper, in a buffer that lives until the
// next region (zoropt compiles one region at a time).
[[noreturn]] void Refuse(const char* format, const qir_Oper* q) {
  static char reason[96];
  qlibc_snprintf(reason, sizeof reason, format, kQirOperDescs[q->opcode_].name_);
  zor_OptRefuseRegion(reason);
}

// ---- Routines ----------------------------------------------------------------------------
// Each takes the converter, the QIR oper and the insertion point, and gives back the QIR
// oper to go on with, or null for the next live one.

struct Row;
using Routine = const qir_Oper* (*)(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row);
struct Row {
  Routine routine_;
  uint32_t opcode_;  // the armir opcode of a generic row
  bool is64_;
};

const qir_Oper* Nothing(armopt_Converter*, const qir_Oper*, armir_Oper*, const Row&) { return nullptr; }

const qir_Oper* Generic(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armopt_ConvertQirSimpleOper(c, q, row.opcode_, row.is64_, before);
  return nullptr;
}

// Extensions keep their width in the memory-size bits.
const qir_Oper* Extend(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Oper* o = armopt_ConvertQirSimpleOper(c, q, row.opcode_, row.is64_, before);
  uint32_t log2 = 0;
  switch (q->opcode_) {
    case QIR_SXT16_32: case QIR_SXT16_64: case QIR_ZXT16: log2 = 1; break;
    case QIR_SXT32_64: log2 = 2; break;
    default: break;
  }
  o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT));
  return nullptr;
}

[[noreturn]] const qir_Oper* Unsupported(armopt_Converter* c, const qir_Oper* q, armir_Oper*, const Row&) {
  // The log keeps the oper's line; the region is given up rather than compiled with an
  // operation missing.
  qlog_Print("Unsupported qir oper:\n");
  qlog_Printer printer(qlibc_stderr);
  qir_PrintOper(q, c->qir_, &printer);
  printer.flush();
  Refuse("unsupported qir oper %s", q);
}

[[noreturn]] const qir_Oper* NotYet(armopt_Converter*, const qir_Oper* q, armir_Oper*, const Row&) {
  Refuse("no conversion for qir oper %s yet", q);
}

// The signal-poll point before an exit: resumes at target.
armir_Oper* MakeVpi(armopt_Converter* c, uint64_t target, uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg v = c->freshV();
  armir_Oper* o = c->region_->createOperDsts(ARMIR_OP_VPI, gArmirDefaultAttrs, &v, 1, before);
  o->guestAddr_ = guestAddr;
  Attach(c->region_, o, kCcOneAddress, target);
  return o;
}

// A branch along the node's free edge to the node at target, or a leave along its free edge
// to STOP; the oper and the edge are bound to each other.
armir_Oper* MakeExitTo(armopt_Converter* c, uint64_t target, uint32_t cond, uint64_t guestAddr, armir_Oper* before) {
  armir_Region* r = c->region_;
  armir_Edge* toStop = nullptr;
  armir_Edge* edge = nullptr;
  for (armir_Edge* e = c->node_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    if (e->oper_) continue;
    if (e->to_ == c->graph_->stop_) {
      toStop = e;
    } else if (e->to_->qirCode_ && e->to_->qirCode_->guestStart_ == target) {
      edge = e;
      break;
    }
  }
  armir_Oper* o;
  if (edge) {
    o = r->createOperN(ARMIR_OP_BRANCH, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, before);
  } else if (toStop) {
    edge = toStop;
    const armir_Reg t = Literal(r, target);
    o = r->createOperSrcs(ARMIR_OP_LEAVE, gArmirDefaultAttrs, &t, 1, before);
  } else {
    // The graph gives every exit target an edge; a node without one cannot be compiled.
    zor_OptRefuseRegion("an exit has no edge");
  }
  if (cond != kAlways) {
    r->appendSrc(o, Flags());
    SetCond(o, cond);
  }
  o->guestAddr_ = guestAddr;
  o->target_ = edge;
  edge->oper_ = o;
  return o;
}

const qir_Oper* Jmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  const uint64_t t = ValueOf(c->qir_, q->op1_);
  MakeVpi(c, t, q->guestAddr_, before);
  armir_Oper* e = MakeExitTo(c, t, kAlways, q->guestAddr_, before);
  Attach(c->region_, e, kCcOneAddress, t);
  return nullptr;
}

const qir_Oper* CondJump(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const qir_Oper* fallJump = NextLive(c->qir_, q);
  if (!fallJump || fallJump->opcode_ != QIR_JMP) Refuse("%s without its fall-through jump", q);
  const uint64_t t = ValueOf(c->qir_, q->op1_), f = ValueOf(c->qir_, fallJump->op1_), a = q->guestAddr_;
  uint32_t cond;
  if (q->opcode_ == QIR_JMPCC) {
    MakeVpi(c, a, a, before);
    const armir_Reg s = Literal(r, ValueOf(c->qir_, q->op3_));
    armir_Oper* g = r->createOperN(ARMIR_OP_GF2ZF, gArmirDefaultAttrs, &s, 1, nullptr, 0, before);
    r->appendDef(g, Flags());
    g->guestAddr_ = a;
    cond = ARMIR_EQ;
  } else {
    cond = q->opcode_ == QIR_JMPZ ? ARMIR_EQ : ARMIR_NE;
    const armir_Reg s[2] = {c->srcOperand(q, q->op3_, ARMIR_OP_CMP), Literal(r, 0)};
    const armir_Reg fl = Flags();
    armir_Oper* cmp = r->createOperN(ARMIR_OP_CMP, gArmirDefaultAttrs, s, 2, &fl, 1, before);
    cmp->guestAddr_ = a;
    const armir_Reg v = c->freshV();
    armir_Oper* vpi = r->createOperN(ARMIR_OP_VPI, gArmirDefaultAttrs, &fl, 1, &v, 1, before);
    SetCond(vpi, cond);
    vpi->guestAddr_ = a;
    Attach(r, vpi, kCcTwoAddresses, t, f);
  }
  armir_Oper* e = MakeExitTo(c, t, cond, a, before);
  MakeExitTo(c, f, kAlways, a, before);
  Attach(r, e, kCcTwoAddresses, t, f);
  return NextLive(c->qir_, fallJump);
}

const qir_Oper* Call(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const qir_Oper* retJump = NextLive(c->qir_, q);
  if (!retJump || retJump->opcode_ != QIR_JMP) Refuse("%s without its return jump", q);
  const uint64_t ret = ValueOf(c->qir_, retJump->op1_), a = q->guestAddr_;
  const bool direct = q->opcode_ == QIR_CALL;
  const armir_Reg s[3] = {armopt_RegOfQirArg(r, c->qir_, q->op1_), armopt_RegOfQirArg(r, c->qir_, q->op2_),
                          Literal(r, ret)};
  armir_Oper* call = r->createOperSrcs(direct ? ARMIR_OP_CALL : ARMIR_OP_DCALL, gArmirDefaultAttrs, s, 3, before);
  call->guestAddr_ = a;
  if (direct) {
    const uint64_t target = ValueOf(c->qir_, q->op1_);
    Attach(r, call, kCcOneAddress, target);
    MakeVpi(c, target, a, call);
  } else {
    Attach(r, call, kCcNoAddress);
    const armir_Reg v = c->freshV();
    armir_Oper* vpi = r->createOperDsts(ARMIR_OP_VPI, gArmirDefaultAttrs, &v, 1, call);
    vpi->guestAddr_ = a;
    Attach(r, vpi, kCcNoAddress);
  }
  const armir_Reg rl = Literal(r, ret);
  armir_Oper* leave = r->createOperSrcs(ARMIR_OP_LEAVE, gArmirDefaultAttrs, &rl, 1, before);
  leave->guestAddr_ = a;
  Attach(r, leave, kCcOneAddress, ret);
  return NextLive(c->qir_, retJump);
}

const qir_Oper* Mjmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  const armir_Reg n = Literal(c->region_, ValueOf(c->qir_, q->op1_));
  armir_Oper* o = c->region_->createOperSrcs(ARMIR_OP_MEXIT, gArmirDefaultAttrs, &n, 1, before);
  o->guestAddr_ = q->guestAddr_;
  Attach(c->region_, o, kCcNoAddress);
  return nullptr;
}

// Macrocalls that read or write the guest registers see all of them.
void AddMcallGuestRegs(armir_Region* r, armir_Oper* o, uint32_t number) {
  const uint8_t cat = kMacrocallDescs[number].category_;
  if ((cat & 0x17) == 0) return;
  for (uint32_t g = 0; g < kQirGuestRegCount; ++g) {
    const armir_Reg reg = armir_MakeReg(ARMIR_REG_QG, g);
    r->regs_.makePresent(reg);
    r->appendSrc(o, reg);
  }
  if (cat & 0x4)
    for (uint32_t g = 0; g < kQirGuestRegCount; ++g) r->appendDef(o, armir_MakeReg(ARMIR_REG_QG, g));
}

const qir_Oper* Mcall(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  const uint64_t number = ValueOf(c->qir_, q->op1_);
  if (number >= uint64_t(kMsemMacrocallCount)) Refuse("%s of an unknown macrocall", q);
  armir_Region* r = c->region_;
  for (uint32_t n = 0; n < 3; ++n) Host(r, n);
  armir_Oper* o = r->createMcall(uint32_t(number), before);
  o->guestAddr_ = q->guestAddr_;
  if (kMacrocallDescs[number].category_ & kMcallExits) Attach(r, o, kCcNoAddress);
  else c->pendingPoll_ = true;
  AddMcallGuestRegs(r, o, uint32_t(number));
  return nullptr;
}

const qir_Oper* Putarg(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint64_t n = ValueOf(c->qir_, q->op2_);
  armir_Oper* o;
  if (n <= 2) {
    const armir_Reg dst = Host(r, uint32_t(n));
    const armir_Reg src = armopt_RegOfQirArg(r, c->qir_, q->op1_);
    o = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, before);
  } else {
    Host(r, 31);
    o = r->createHostStore(uint32_t(1016 + 8 * n), c->srcOperandAt(q, q->op1_, ARMIR_OP_STR, 3), before);
  }
  o->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* Getres(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const armir_Reg src = Host(r, 0);
  const armir_Reg dst = armopt_RegOfQirArg(r, c->qir_, q->res_);
  armir_Oper* o = r->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, before);
  o->guestAddr_ = q->guestAddr_;
  return nullptr;
}

// ---- Dispatch ----------------------------------------------------------------------------

constexpr uint32_t kQirOpcodeCount = sizeof kQirOperDescs / sizeof kQirOperDescs[0];

struct Table {
  Row rows_[kQirOpcodeCount];
};

constexpr Table MakeTable() {
  Table t{};
  for (Row& r : t.rows_) r = {NotYet, 0, true};
  auto gen = [&](uint16_t q, uint32_t op, bool is64) { t.rows_[q] = {Generic, op, is64}; };
  auto pair = [&](uint16_t q32, uint16_t q64, uint32_t op) {
    gen(q32, op, false);
    gen(q64, op, true);
  };
  constexpr uint16_t kNothing[] = {QIR_ENTER, QIR_IPBASE, QIR_LOADFLAGS};
  for (uint16_t q : kNothing) t.rows_[q] = {Nothing, 0, true};
  pair(QIR_SMMUL32, QIR_SMMUL64, ARMIR_OP_SMULH);
  pair(QIR_UMMUL32, QIR_UMMUL64, ARMIR_OP_UMULH);
  pair(QIR_SDIV32, QIR_SDIV64, ARMIR_OP_SDIV);
  pair(QIR_UDIV32, QIR_UDIV64, ARMIR_OP_UDIV);
  pair(QIR_SHL32, QIR_SHL64, ARMIR_OP_LSL);
  pair(QIR_SHR32, QIR_SHR64, ARMIR_OP_LSR);
  pair(QIR_SAR32, QIR_SAR64, ARMIR_OP_ASR);
  pair(QIR_ROR32, QIR_ROR64, ARMIR_OP_ROR);
  pair(QIR_MOV32, QIR_MOV64, ARMIR_OP_MOV);
  pair(QIR_REV32, QIR_REV64, ARMIR_OP_REV);
  pair(QIR_LZCNT32, QIR_LZCNT64, ARMIR_OP_CLZ);
  gen(QIR_PREFETCH, ARMIR_OP_PREFETCH, true);
  gen(QIR_BARRIER, ARMIR_OP_BARRIER, true);
  t.rows_[QIR_SXT8_32] = {Extend, ARMIR_OP_SXT, false};
  t.rows_[QIR_SXT8_64] = {Extend, ARMIR_OP_SXT, true};
  t.rows_[QIR_SXT16_32] = {Extend, ARMIR_OP_SXT, false};
  t.rows_[QIR_SXT16_64] = {Extend, ARMIR_OP_SXT, true};
  t.rows_[QIR_SXT32_64] = {Extend, ARMIR_OP_SXT, true};
  t.rows_[QIR_ZXT8] = {Extend, ARMIR_OP_UXT, true};
  t.rows_[QIR_ZXT16] = {Extend, ARMIR_OP_UXT, true};
  t.rows_[QIR_JMP] = {Jmp, 0, true};
  t.rows_[QIR_JMPZ] = t.rows_[QIR_JMPNZ] = t.rows_[QIR_JMPCC] = {CondJump, 0, true};
  t.rows_[QIR_CALL] = t.rows_[QIR_DCALL] = {Call, 0, true};
  t.rows_[QIR_MJMP] = {Mjmp, 0, true};
  t.rows_[QIR_MCALL] = {Mcall, 0, true};
  t.rows_[QIR_PUTARG] = {Putarg, 0, true};
  t.rows_[QIR_GETRES] = {Getres, 0, true};
  // Opers no region conversion handles: they occur only in the runtime's own traces or in
  // forms the optimizer does not take.
  constexpr uint16_t kUnsupported[] = {QIR_LOADCC8, QIR_LOADCC16, QIR_LOADCC32, QIR_LOADCC64, QIR_LOAD8H, QIR_STORECC8, QIR_STORECC16,
                     QIR_STORECC32, QIR_STORECC64, QIR_STORE8H, QIR_ATOMIC_RES_8, QIR_ATOMIC_RES_16, QIR_ATOMIC_RES_32,
                     QIR_ATOMIC_RES_64, QIR_ATOMIC_ARG_8, QIR_ATOMIC_ARG_16, QIR_ATOMIC_ARG_32, QIR_ATOMIC_ARG_64,
                     QIR_COUNTANDINV, QIR_CHECKCODE, QIR_BB_PROLOG, QIR_TRACE, QIR_GETF64, QIR_LOADUG, QIR_BREAK,
                     QIR_FLOAD32H, QIR_FSTORE32H, QIR_SI32TOF32, QIR_SI64TOF32, QIR_SI64TOF64, QIR_UI32TOF32,
                     QIR_UI64TOF32, QIR_UI32TOF64, QIR_UI64TOF64, QIR_FMOV32, QIR_FABS32, QIR_FNEG32, QIR_FSQRT32,
                     QIR_FADD32, QIR_FSUB32, QIR_FMUL32, QIR_FDIV32, QIR_FFMA32, QIR_FFMA64, QIR_FMIN32, QIR_FMIN64,
                     QIR_FMAX32, QIR_FMAX64, QIR_FMINNUM32, QIR_FMINNUM64, QIR_FMAXNUM32, QIR_FMAXNUM64,
                     QIR_FMERGECC32, QIR_FCMP32, QIR_PORN, QIR_PADDHN, QIR_PSUBHN, QIR_PRSQRTSTEP, QIR_PRCPSTEP,
                     QIR_PHMIN, QIR_PHMAX, QIR_PNOT, QIR_PTRN, QIR_PNARROW, QIR_PBITCNT, QIR_X86_FPCHECK,
                     QIR_CODEBASE};
  for (uint16_t q : kUnsupported) t.rows_[q] = {Unsupported, 0, true};
  for (uint16_t q = QIR_F32TOSI32; q <= QIR_F64TOUI64Z; ++q) t.rows_[q] = {Unsupported, 0, true};
  t.rows_[QIR_DELETED] = t.rows_[QIR_END] = {Unsupported, 0, true};
  return t;
}

constexpr Table kTable = MakeTable();

// Whether an oper leaves the region and so can be bound to an edge into STOP.
bool IsExit(const armir_Region* r, const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_MEXIT: case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE: case ARMIR_OP_CALL: case ARMIR_OP_DCALL:
    case ARMIR_OP_GETRC: case ARMIR_OP_GETRC_RET: case ARMIR_OP_GETDJC: case ARMIR_OP_GETDCC:
      return true;
    case ARMIR_OP_MCALL: {
      const armir_Opnd* s = o->src1();
      if (!s || !armir_RegIn(s->reg_, kArmirLiteralKinds)) return false;
      const uint64_t n = r->literalOf(s->reg_);
      return n < uint64_t(kMsemMacrocallCount) && (kMacrocallDescs[n].category_ & kMcallExits) != 0;
    }
    default:
      return false;
  }
}

void MakeBeginEnd(armir_Region* r, armir_Node* n, uint64_t guestAddr) {
  armir_Oper* end = r->createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
  end->node_ = n;
  n->last_ = end;
  armir_Oper* begin = r->createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, end);
  begin->guestAddr_ = guestAddr;
  n->first_ = begin;
}

}  // namespace

// ---- Converter -------------------------------------------------------------------------------

armir_Oper* armopt_Converter::end() const { return node_->last_; }

armir_Reg armopt_Converter::freshV() { return region_->newVRegAfter(qir_ ? qir_->vregCount_ : 0); }

armir_Reg armopt_RegOfQirArg(armir_Region* region, const qir_Block* block, qir_Arg word) {
  const uint32_t n = qir_ArgNumber(word);
  armir_Reg reg;
  switch (qir_ArgKindOf(word)) {
    case QIR_ARG_QG: reg = armir_MakeReg(ARMIR_REG_QG, n); break;
    case QIR_ARG_V: reg = armir_MakeReg(ARMIR_REG_V, n); break;
    case QIR_ARG_SIMDG: reg = armir_MakeReg(ARMIR_REG_SIMDG, n); break;
    case QIR_ARG_S:
    case QIR_ARG_L: return region->makeLiteral(qir_GetArgValue(block, word));
    default: return region->makeLiteral(0);
  }
  region->regs_.makePresent(reg);
  return reg;
}

armir_Reg armopt_VecRegOfQirArg(armir_Region* region, qir_Arg word) {
  const uint32_t n = qir_ArgNumber(word);
  const armir_Reg reg = qir_ArgKindOf(word) == QIR_ARG_V ? armir_MakeReg(ARMIR_REG_CV, n) : armir_MakeReg(ARMIR_REG_SIMDG, n);
  region->regs_.makePresent(reg);
  return reg;
}

armir_Reg armopt_Converter::srcOperandAt(const qir_Oper* q, qir_Arg word, uint32_t opcode, uint32_t position) {
  const uint32_t kind = qir_ArgKindOf(word);
  const bool immediate = kind == QIR_ARG_S || kind == QIR_ARG_L;
  const uint32_t mask = armir_FormatSrcMask(kArmirOpInfo[opcode].format_, position - 1);
  if (!immediate || (mask & kArmirLiteralKinds) != 0) return armopt_RegOfQirArg(region_, qir_, word);
  const armir_Reg v = freshV();
  const armir_Reg lit = armopt_RegOfQirArg(region_, qir_, word);
  armir_Oper* mov = region_->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, &v, 1, end());
  mov->guestAddr_ = q->guestAddr_;
  return v;
}

armir_Oper* armopt_ConvertQirSimpleOper(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, bool is64,
                                        armir_Oper* before) {
  const qir_ArgFormat& f = FormatOf(q);
  uint32_t n = f.sources_ < 3 ? f.sources_ : 3;
  if (q->opcode_ == QIR_GETDJHE) n = qir_ArgKindOf(q->op2_) != QIR_ARG_NONE ? 2 : 1;
  const qir_Arg words[3] = {q->op1_, q->op2_, q->op3_};
  armir_Reg srcs[3];
  for (uint32_t i = 0; i < n; ++i) srcs[i] = c->srcOperandAt(q, words[i], opcode, i + 1);
  const bool hasResult = (f.resKinds_ & ~kQirKindNone) != 0 && qir_ArgKindOf(q->res_) != QIR_ARG_NONE;
  armir_Reg dst = hasResult ? armopt_RegOfQirArg(c->region_, c->qir_, q->res_) : 0;
  armir_Oper* o = c->region_->createOperN(opcode, gArmirDefaultAttrs, srcs, n, &dst, hasResult ? 1 : 0, before);
  o->guestAddr_ = q->guestAddr_;
  if (!is64) o->setAttrs(o->attrs() | ARMIR_ATTR_T32);
  return o;
}

void armopt_ConvertNode(armopt_Converter* c, armir_Node* node) {
  armir_Region* r = c->region_;
  if (node == c->graph_->start_ || node == c->graph_->stop_) {
    MakeBeginEnd(r, node, kNoAddress);
    return;
  }
  const qir_Block* b = node->qirCode_;
  if (!b) return;
  c->node_ = node;
  c->qir_ = b;
  c->lastPutrc_ = nullptr;
  c->pendingPoll_ = false;
  MakeBeginEnd(r, node, b->guestStart_);

  const qir_Oper* q = b->opers_[0].opcode_ == QIR_DELETED ? NextLive(b, b->opers_) : b->opers_;
  if (!q || q->opcode_ == QIR_END) return;
  ++gZorOptStats.guest_opers_num;
  uint64_t prev = b->guestStart_;
  while (q && q->opcode_ != QIR_END) {
    const qir_Oper* next = NextLive(b, q);
    if (q->guestAddr_ != prev) {
      ++gZorOptStats.guest_opers_num;
      if (c->pendingPoll_) {
        MakeVpi(c, q->guestAddr_, q->guestAddr_, c->end());
        c->pendingPoll_ = false;
      }
    }
    const Row& row = kTable.rows_[q->opcode_ < kQirOpcodeCount ? uint32_t(q->opcode_) : uint32_t(QIR_END)];
    const qir_Oper* resume = row.routine_(c, q, c->end(), row);
    if (q->opcode_ == QIR_X86REP_MOVS || q->opcode_ == QIR_X86REP_STOS) c->pendingPoll_ = true;
    prev = q->guestAddr_;
    q = resume ? resume : next;
  }
}

void armopt_ConvertRegion(armir_Region* region) {
  armir_Cfg* g = &region->cfg_;
  armopt_Converter c{g, region, nullptr, nullptr, nullptr, false};
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) armopt_ConvertNode(&c, n);

  // A 32-bit oper never carries a literal above 32 bits: a negative short literal is read
  // sign-extended, so -1 becomes 0xFFFFFFFF.
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (!(o->attrs_ & ARMIR_ATTR_T32)) continue;
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (!armir_RegIn(s->reg_, kArmirLiteralKinds)) continue;
        const uint64_t v = region->literalOf(s->reg_);
        if (v >> 32) region->replaceSrcReg(s, region->makeLiteral(v & 0xFFFFFFFF));
      }
    }
  }

  // Every edge into STOP takes the last exit of its node that no edge has taken yet.
  for (armir_Edge* e = g->stop_->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
    if (e->oper_ || !e->from_->last_) continue;
    for (armir_Oper* o = e->from_->last_->prev_; o && o != e->from_->first_; o = o->prev_) {
      if (o->target_ || !IsExit(region, o)) continue;
      o->target_ = e;
      e->oper_ = o;
      break;
    }
  }
  region->flags_ |= 1;
}

void armopt_InsertGuestEntryNodes(armir_Region* region) {
  armir_Cfg* g = &region->cfg_;
  armir_Edge* next = nullptr;
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = next) {
    next = e->succNext_;
    armir_Node* entry = e->to_;
    uint32_t preds = 0;
    for (armir_Edge* p = entry->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_) ++preds;
    if (preds <= 1) continue;
    armir_Node* p = g->createNode();
    armir_Edge* toEntry = g->createEdge(p, entry, ARMIR_EDGE_FLOW);
    const uint64_t addr = entry->first_ ? entry->first_->guestAddr_ : entry->guestAddr_;
    MakeBeginEnd(region, p, addr);
    p->guestAddr_ = entry->guestAddr_;
    armir_Oper* br = region->createOperN(ARMIR_OP_BRANCH, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, p->last_);
    br->guestAddr_ = addr;
    Attach(region, br, kCcOneAddress, entry->guestAddr_);
    br->target_ = toEntry;
    toEntry->oper_ = br;
    p->guestEntry_ = entry->guestEntry_ ? entry->guestEntry_ : 1;
    entry->guestEntry_ = 0;
    g->createEdge(g->start_, p, ARMIR_EDGE_FLOW);
    g->removeEdge(e);
    if (armir_Edge* ret = entry->preds_[ARMIR_EDGE_CALLRET].head_) {
      armir_Node* from = ret->from_;
      g->removeEdge(ret);
      g->createEdge(from, p, ARMIR_EDGE_CALLRET);
    }
  }
}
