// QIR to armir: the stage driver, the operand mapping, the generic one-oper conversion, the
// dispatch on the QIR opcode, and the control transfers every node ends with.
#include "optimizer/convert/armopt_convert.h"

#include "optimizer/convert/armopt_convsimd.h"

#include "ir/msem_macrocall_desc.h"
#include "ir/qir_print.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_convfp.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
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
  armir_GiveUpRegion(reason);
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
armir_Oper* armopt_MakeVpi(armopt_Converter* c, uint64_t target, uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg v = c->freshV();
  armir_Oper* o = c->region_->createOperDsts(ARMIR_OP_VPI, gArmirDefaultAttrs, &v, 1, before);
  o->guestAddr_ = guestAddr;
  Attach(c->region_, o, kCcOneAddress, target);
  return o;
}

// A branch along the node's free edge to the node at target, or a leave along its free edge
// to STOP; the oper and the edge are bound to each other.
armir_Oper* armopt_MakeExitTo(armopt_Converter* c, uint64_t target, uint32_t cond, uint64_t guestAddr, armir_Oper* before) {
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
    armir_GiveUpRegion("an exit has no edge");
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
  armopt_MakeVpi(c, t, q->guestAddr_, before);
  armir_Oper* e = armopt_MakeExitTo(c, t, kAlways, q->guestAddr_, before);
  Attach(c->region_, e, kCcOneAddress, t);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirCondJump(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const qir_Oper* fallJump = NextLive(c->qir_, q);
  if (!fallJump || fallJump->opcode_ != QIR_JMP) Refuse("%s without its fall-through jump", q);
  const uint64_t t = ValueOf(c->qir_, q->op1_), f = ValueOf(c->qir_, fallJump->op1_), a = q->guestAddr_;
  uint32_t cond;
  if (q->opcode_ == QIR_JMPCC) {
    armopt_MakeVpi(c, a, a, before);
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
  armir_Oper* e = armopt_MakeExitTo(c, t, cond, a, before);
  armopt_MakeExitTo(c, f, kAlways, a, before);
  Attach(r, e, kCcTwoAddresses, t, f);
  return NextLive(c->qir_, fallJump);
}

const qir_Oper* armopt_ConvertQirCall(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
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
    armopt_MakeVpi(c, target, a, call);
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

}  // namespace

// Macrocalls that read or write the guest registers see all of them.
void armopt_AddMcallGuestRegs(armir_Region* r, armir_Oper* o, uint32_t number) {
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

namespace {

const qir_Oper* Mcall(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  const uint64_t number = ValueOf(c->qir_, q->op1_);
  if (number >= uint64_t(kMsemMacrocallCount)) Refuse("%s of an unknown macrocall", q);
  armir_Region* r = c->region_;
  for (uint32_t n = 0; n < 3; ++n) Host(r, n);
  armir_Oper* o = r->createMcall(uint32_t(number), before);
  o->guestAddr_ = q->guestAddr_;
  if (kMacrocallDescs[number].category_ & kMcallExits) Attach(r, o, kCcNoAddress);
  else c->pendingPoll_ = true;
  armopt_AddMcallGuestRegs(r, o, uint32_t(number));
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


// ---- Integer, flag and compare families ------------------------------------------------

armir_OperAttrs T32If(bool is64) { return is64 ? gArmirDefaultAttrs : armir_OperAttrs(ARMIR_ATTR_T32); }

armir_Oper* Op2(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Reg a, armir_Reg b, armir_Reg dst,
                bool is64, armir_Oper* before) {
  const armir_Reg s[2] = {a, b};
  // Every caller names a result; the word 0 is QG0 (rax), not an absent one.
  armir_Oper* o = c->region_->createOperN(opcode, T32If(is64), s, 2, &dst, 1, before);
  o->guestAddr_ = q->guestAddr_;
  return o;
}

armir_Oper* Mov(armopt_Converter* c, const qir_Oper* q, armir_Reg src, armir_Reg dst, bool is64, armir_Oper* before) {
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_MOV, T32If(is64), &src, 1, &dst, 1, before);
  o->guestAddr_ = q->guestAddr_;
  return o;
}

armir_Oper* CompareToFlags(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Reg a, armir_Reg b,
                           bool is64, armir_Oper* before) {
  const armir_Reg s[2] = {a, b};
  const armir_Reg fl = Flags();
  armir_Oper* o = c->region_->createOperN(opcode, T32If(is64), s, 2, &fl, 1, before);
  o->guestAddr_ = q->guestAddr_;
  return o;
}

armir_Oper* Csel(armopt_Converter* c, const qir_Oper* q, uint32_t cond, armir_Reg a, armir_Reg b, armir_Reg dst,
                 bool is64, armir_Oper* before) {
  const armir_Reg s[3] = {a, b, Flags()};
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_CSEL, T32If(is64), s, 3, &dst, 1, before);
  SetCond(o, cond);
  o->guestAddr_ = q->guestAddr_;
  return o;
}

armir_Oper* armopt_MakeGuestCondToFlags(armopt_Converter* c, uint64_t cond, uint64_t guestAddr, armir_Oper* before) {
  const armir_Reg s = Literal(c->region_, cond);
  const armir_Reg fl = Flags();
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_GF2ZF, gArmirDefaultAttrs, &s, 1, &fl, 1, before);
  o->guestAddr_ = guestAddr;
  return o;
}

armir_Reg Result(armopt_Converter* c, const qir_Oper* q) { return armopt_RegOfQirArg(c->region_, c->qir_, q->res_); }

bool IsImmediate(qir_Arg w) {
  const uint32_t k = qir_ArgKindOf(w);
  return k == QIR_ARG_S || k == QIR_ARG_L;
}

// Flag kinds of the ALU pairs, by QIR opcode.
uint32_t AluFlagKind(uint16_t op) {
  switch (op) {
    case QIR_ADD32: return 3;
    case QIR_ADD64: return 4;
    case QIR_SUB32: return 7;
    case QIR_SUB64: return 8;
    case QIR_OR32: case QIR_XOR32: case QIR_AND32: return 11;
    default: return 12;
  }
}

// The operation, then, when it defines flags, a calcgf naming its result and second
// operand; a result that overwrites the second operand reads a copy of it taken first.
const qir_Oper* armopt_ConvertQirAluOper(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const armir_Reg res = Result(c, q);
  armir_Reg a = c->srcOperandAt(q, q->op1_, row.opcode_, 1);
  armir_Reg b = c->srcOperandAt(q, q->op2_, row.opcode_, 2);
  if (q->flagsMask_ != 0 && b == res) {
    const armir_Reg copy = c->freshV();
    Mov(c, q, b, copy, true, before);
    b = copy;
  }
  Op2(c, q, row.opcode_, a, b, res, row.is64_, before);
  if (q->flagsMask_ == 0) return nullptr;
  const armir_Reg s[4] = {Literal(r, AluFlagKind(q->opcode_)), res, b, Literal(r, q->flagsMask_)};
  armir_Oper* g = r->createOperSrcs(ARMIR_OP_CALCGF, gArmirDefaultAttrs, s, 4, before);
  g->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* Calcflags(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  auto word = [&](qir_Arg w) { return qir_ArgKindOf(w) == QIR_ARG_NONE ? Literal(r, 0) : armopt_RegOfQirArg(r, c->qir_, w); };
  const armir_Reg s[4] = {word(q->op1_), word(q->op2_), word(q->op3_), Literal(r, q->flagsMask_)};
  armir_Oper* g = r->createOperSrcs(ARMIR_OP_CALCGF, gArmirDefaultAttrs, s, 4, before);
  g->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* Getflag(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  // The condition each flag's value is read by; A and the carry of the auxiliary unit have
  // none and are read from the byte the flag stages keep in the host frame.
  constexpr uint32_t kNone = 30;
  constexpr uint32_t kCond[7] = {6, kNone, 0, 4, 2, 14, kNone};
  armir_Region* r = c->region_;
  const uint64_t i = ValueOf(c->qir_, q->op1_);
  const armir_Reg res = Result(c, q);
  if (i <= 6 && kCond[i] != kNone) {
    armopt_MakeGuestCondToFlags(c, kCond[i], q->guestAddr_, before);
    Csel(c, q, ARMIR_EQ, Literal(r, 1), Literal(r, 0), res, true, before);
  } else {
    Host(r, 31);
    r->createHostLoad(uint32_t(kArmirFrameFlagBytes + i), res, 1, before)->guestAddr_ = q->guestAddr_;
  }
  return nullptr;
}

const qir_Oper* armopt_ConvertQirMul(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  // The pair shares one multiply only when the product overwrites neither operand: the high
  // half would otherwise read the product.
  const qir_Oper* n = NextLive(c->qir_, q);
  if (q->opcode_ == QIR_MUL32 && n && (n->opcode_ == QIR_SMMUL32 || n->opcode_ == QIR_UMMUL32) && n->op1_ == q->op1_ &&
      n->op2_ == q->op2_ && q->res_ != q->op1_ && q->res_ != q->op2_) {
    const uint32_t op = n->opcode_ == QIR_SMMUL32 ? ARMIR_OP_SMULL : ARMIR_OP_UMULL;
    const armir_Reg s[2] = {c->srcOperand(q, q->op1_, op), c->srcOperandAt(q, q->op2_, op, 2)};
    const armir_Reg d[2] = {Result(c, q), Result(c, n)};
    armir_Oper* o = c->region_->createOperN(op, ARMIR_ATTR_T32, s, 2, d, 2, before);
    o->guestAddr_ = n->guestAddr_;
    return NextLive(c->qir_, n);
  }
  armopt_ConvertQirSimpleOper(c, q, ARMIR_OP_MUL, row.is64_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirModOper(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  const bool isSigned = q->opcode_ == QIR_SMOD32 || q->opcode_ == QIR_SMOD64;
  const uint32_t div = isSigned ? ARMIR_OP_SDIV : ARMIR_OP_UDIV;
  const armir_Reg a = c->srcOperand(q, q->op1_, div);
  const armir_Reg b = c->srcOperandAt(q, q->op2_, div, 2);
  const armir_Reg quotient = c->freshV(), product = c->freshV();
  Op2(c, q, div, a, b, quotient, row.is64_, before);
  Op2(c, q, ARMIR_OP_MUL, quotient, b, product, row.is64_, before);
  Op2(c, q, ARMIR_OP_SUB, a, product, Result(c, q), row.is64_, before);
  const qir_Oper* n = NextLive(c->qir_, q);
  if (n && n->opcode_ == q->opcode_ - 4 && n->op1_ == q->op1_ && n->op2_ == q->op2_ && q->res_ != q->op1_ &&
      q->res_ != q->op2_) {
    Mov(c, n, quotient, Result(c, n), row.is64_, before);
    return NextLive(c->qir_, n);
  }
  return nullptr;
}

const qir_Oper* armopt_ConvertQirRol(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const uint32_t n = row.is64_ ? 64 : 32;
  const armir_Reg res = Result(c, q);
  if (IsImmediate(q->op2_)) {
    const uint64_t k = ValueOf(c->qir_, q->op2_);
    if (k == 0 || k == n) Mov(c, q, c->srcOperand(q, q->op1_, ARMIR_OP_MOV), res, row.is64_, before);
    else Op2(c, q, ARMIR_OP_ROR, c->srcOperand(q, q->op1_, ARMIR_OP_ROR), Literal(r, n - k), res, row.is64_, before);
    return nullptr;
  }
  const armir_Reg width = c->freshV(), count = c->freshV();
  Mov(c, q, Literal(r, n), width, row.is64_, before);
  Op2(c, q, ARMIR_OP_SUB, width, armopt_RegOfQirArg(r, c->qir_, q->op2_), count, row.is64_, before);
  Op2(c, q, ARMIR_OP_ROR, c->srcOperand(q, q->op1_, ARMIR_OP_ROR), count, res, row.is64_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirExtr(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const uint32_t n = row.is64_ ? 64 : 32;
  const armir_Reg res = Result(c, q);
  const armir_Reg a = c->srcOperand(q, q->op1_, ARMIR_OP_EXTR);
  const armir_Reg b = c->srcOperandAt(q, q->op2_, ARMIR_OP_EXTR, 2);
  if (IsImmediate(q->op3_)) {
    const uint64_t k = ValueOf(c->qir_, q->op3_);
    if (k == 0) {
      Mov(c, q, b, res, row.is64_, before);
    } else if (k == n) {
      Mov(c, q, a, res, row.is64_, before);
    } else {
      const armir_Reg s[3] = {a, b, Literal(r, k)};
      r->createOperN(ARMIR_OP_EXTR, T32If(row.is64_), s, 3, &res, 1, before)->guestAddr_ = q->guestAddr_;
    }
    return nullptr;
  }
  const armir_Reg count = armopt_RegOfQirArg(r, c->qir_, q->op3_);
  const armir_Reg width = c->freshV(), x = c->freshV(), y = c->freshV(), z = c->freshV(), w = c->freshV(),
                  w2 = c->freshV();
  Mov(c, q, Literal(r, n), width, row.is64_, before);
  Op2(c, q, ARMIR_OP_SUB, width, count, x, row.is64_, before);
  Op2(c, q, ARMIR_OP_LSL, a, x, y, row.is64_, before);
  Op2(c, q, ARMIR_OP_LSR, b, count, z, row.is64_, before);
  Op2(c, q, ARMIR_OP_OR, y, z, w, row.is64_, before);
  CompareToFlags(c, q, ARMIR_OP_CMP, count, Literal(r, 0), row.is64_, before);
  Csel(c, q, ARMIR_EQ, b, w, w2, row.is64_, before);
  CompareToFlags(c, q, ARMIR_OP_CMP, count, Literal(r, n), row.is64_, before);
  Csel(c, q, ARMIR_EQ, a, w2, res, row.is64_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirTzcnt(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  const armir_Reg t = c->freshV();
  const armir_Reg src = c->srcOperand(q, q->op1_, ARMIR_OP_RBIT);
  c->region_->createOperN(ARMIR_OP_RBIT, T32If(row.is64_), &src, 1, &t, 1, before)->guestAddr_ = q->guestAddr_;
  const armir_Reg res = Result(c, q);
  c->region_->createOperN(ARMIR_OP_CLZ, T32If(row.is64_), &t, 1, &res, 1, before)->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* armopt_ConvertQirInsf(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint64_t spec = ValueOf(c->qir_, q->op1_);
  armir_Reg v = c->srcOperand(q, q->op2_, ARMIR_OP_BFI);
  if (const uint64_t shift = spec & 0xFF) {
    const armir_Reg t = c->freshV();
    Op2(c, q, ARMIR_OP_LSR, v, Literal(r, shift), t, true, before);
    v = t;
  }
  const armir_Reg s[3] = {v, Literal(r, (spec >> 8) & 0xFFFF), c->srcOperandAt(q, q->op3_, ARMIR_OP_BFI, 3)};
  const armir_Reg res = Result(c, q);
  r->createOperN(ARMIR_OP_BFI, gArmirDefaultAttrs, s, 3, &res, 1, before)->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* Getf(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  bool isSigned = false;
  uint64_t lsb, width = 0;
  if (qir_ArgKindOf(q->op1_) == QIR_ARG_L) {
    const uint64_t v = ValueOf(c->qir_, q->op1_);
    isSigned = (v >> 24) & 1;
    lsb = v & 0xFF;
    width = (v >> 16) & 0xFF;
  } else {
    lsb = ValueOf(c->qir_, q->op1_) & 0xFF;
  }
  const uint32_t op = isSigned ? ARMIR_OP_SBFX : ARMIR_OP_UBFX;
  Op2(c, q, op, c->srcOperand(q, q->op2_, op), Literal(c->region_, lsb | width << 8), Result(c, q), true, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirBcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  struct BcmpRow {
    uint32_t compare;
    bool zeroSecond;
    uint32_t cond;
  };
  static constexpr BcmpRow kBcmp[10] = {
      {ARMIR_OP_CMP, true, ARMIR_EQ},  {ARMIR_OP_CMP, true, ARMIR_NE},  {ARMIR_OP_CMP, false, ARMIR_EQ},
      {ARMIR_OP_CMP, false, ARMIR_NE}, {ARMIR_OP_CMP, false, ARMIR_LT}, {ARMIR_OP_CMP, false, ARMIR_GE},
      {ARMIR_OP_CMP, false, ARMIR_CC}, {ARMIR_OP_CMP, false, ARMIR_CS}, {ARMIR_OP_CMN, false, ARMIR_CS},
      {ARMIR_OP_CMN, false, ARMIR_VS}};
  armir_Region* r = c->region_;
  const uint64_t k = ValueOf(c->qir_, q->op1_);
  uint32_t cond = ARMIR_EQ;
  if (k < 10) {
    const BcmpRow& b = kBcmp[k];
    const armir_Reg second = b.zeroSecond ? Literal(r, 0) : c->srcOperandAt(q, q->op3_, b.compare, 2);
    CompareToFlags(c, q, b.compare, c->srcOperand(q, q->op2_, b.compare), second, row.is64_, before);
    cond = b.cond;
  } else if (k >= 20) {
    CompareToFlags(c, q, ARMIR_OP_CMP, c->srcOperand(q, q->op2_, ARMIR_OP_CMP),
                   c->srcOperandAt(q, q->op3_, ARMIR_OP_CMP, 2), row.is64_, before);
  }
  Csel(c, q, cond, Literal(r, 1), Literal(r, 0), Result(c, q), true, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirMergez(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  CompareToFlags(c, q, ARMIR_OP_CMP, c->srcOperand(q, q->op3_, ARMIR_OP_CMP), Literal(c->region_, 0), row.is64_, before);
  Csel(c, q, ARMIR_NE, armopt_RegOfQirArg(c->region_, c->qir_, q->op1_), armopt_RegOfQirArg(c->region_, c->qir_, q->op2_),
       Result(c, q), row.is64_, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirMergecc(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armopt_MakeGuestCondToFlags(c, ValueOf(c->qir_, q->op3_), q->guestAddr_, before);
  Csel(c, q, ARMIR_EQ, armopt_RegOfQirArg(c->region_, c->qir_, q->op1_), armopt_RegOfQirArg(c->region_, c->qir_, q->op2_),
       Result(c, q), row.is64_, before);
  return nullptr;
}

const qir_Oper* Ocpoffset(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  Op2(c, q, ARMIR_OP_ADD, Host(c->region_, 31), c->srcOperandAt(q, q->op1_, ARMIR_OP_ADD, 2), Result(c, q), true, before);
  return nullptr;
}

// ---- Memory accesses --------------------------------------------------------------------

uint32_t Log2(uint32_t bytes) { return uint32_t(__builtin_ctz(bytes)); }

armir_OperAttrs MemAttrs(uint32_t bytes, bool host) {
  armir_OperAttrs a = ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(Log2(bytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
  return host ? a | ARMIR_ATTR_HOST : a;
}

// A guest access may fault: the guest then resumes at the faulting instruction.
void GuestAccess(armopt_Converter* c, armir_Oper* o, uint64_t guestAddr, bool host) {
  o->guestAddr_ = guestAddr;
  if (host) return;
  armir_CompCode* cc = c->region_->createCompCode(o, 1);
  cc->guestAddrKind_ = kCcOneAddress;
  cc->guestAddr1_ = guestAddr;
  cc->qgWritten_ |= kEipBit;
}

uint32_t AccessBytes(uint16_t op) {
  switch (op) {
    case QIR_LOAD8: case QIR_STORE8: case QIR_STOREZ8: return 1;
    case QIR_LOAD16: case QIR_LOAD16H: case QIR_STORE16: case QIR_STORE16H: case QIR_STOREZ16: return 2;
    case QIR_LOAD32: case QIR_LOAD32H: case QIR_STORE32: case QIR_STORE32H: case QIR_STOREZ32: case QIR_LOADIA32:
    case QIR_STOREDB32: return 4;
    default: return 8;
  }
}
bool IsHostForm(uint16_t op) {
  return op == QIR_LOAD16H || op == QIR_LOAD32H || op == QIR_LOAD64H || op == QIR_STORE16H || op == QIR_STORE32H ||
         op == QIR_STORE64H;
}
bool IsLoad(uint16_t op) { return (op >= QIR_LOAD8 && op <= QIR_LOAD64) || (op >= QIR_LOAD16H && op <= QIR_LOAD64H); }

armir_Oper* MakeLoad(armopt_Converter* c, const qir_Oper* access, armir_Reg base, armir_Reg offset, bool scaled,
                     armir_Oper* before) {
  const uint32_t bytes = AccessBytes(access->opcode_);
  const bool host = IsHostForm(access->opcode_);
  armir_OperAttrs attrs = MemAttrs(bytes, host) | (scaled ? armir_OperAttrs(ARMIR_ATTR_SCALED) : armir_OperAttrs(0));
  const armir_Reg s[2] = {base, offset};
  const armir_Reg dst = Result(c, access);
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_LDR, attrs, s, 2, &dst, 1, before);
  GuestAccess(c, o, access->guestAddr_, host);
  return o;
}

armir_Oper* MakeStore(armopt_Converter* c, const qir_Oper* access, armir_Reg base, armir_Reg offset, bool scaled,
                      armir_Oper* before) {
  const uint32_t bytes = AccessBytes(access->opcode_);
  const bool host = IsHostForm(access->opcode_);
  armir_OperAttrs attrs = MemAttrs(bytes, host) | (scaled ? armir_OperAttrs(ARMIR_ATTR_SCALED) : armir_OperAttrs(0));
  const armir_Reg s[3] = {base, offset, c->srcOperandAt(access, access->op2_, ARMIR_OP_STR, 3)};
  armir_Oper* o = c->region_->createOperN(ARMIR_OP_STR, attrs, s, 3, nullptr, 0, before);
  GuestAccess(c, o, access->guestAddr_, host);
  return o;
}

const qir_Oper* armopt_ConvertQirLoad(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  MakeLoad(c, q, c->srcOperand(q, q->op1_, ARMIR_OP_LDR), Literal(c->region_, 0), false, before);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirStore(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  MakeStore(c, q, c->srcOperand(q, q->op1_, ARMIR_OP_STR), Literal(c->region_, 0), false, before);
  return nullptr;
}

// A store that happens only when the test value is zero. Guest memory is written only then:
// otherwise the store goes to a scratch slot of the host frame, so that bytes the guest did
// not select are never written back (another thread may be writing them, or the page may be
// read-only).
const qir_Oper* armopt_ConvertQirStorez(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint32_t bytes = AccessBytes(q->opcode_);
  const armir_Reg target = c->srcOperand(q, q->op1_, ARMIR_OP_STR);
  CompareToFlags(c, q, ARMIR_OP_CMP, c->srcOperand(q, q->op3_, ARMIR_OP_CMP), Literal(r, 0), true, before);
  const armir_Reg scratch = c->freshV(), address = c->freshV();
  Op2(c, q, ARMIR_OP_ADD, Host(r, 31), Literal(r, kArmirFrameFpSlots), scratch, true, before);
  Csel(c, q, ARMIR_EQ, target, scratch, address, true, before);
  const armir_Reg s[3] = {address, Literal(r, 0), c->srcOperandAt(q, q->op2_, ARMIR_OP_STR, 3)};
  armir_Oper* o = r->createOperN(ARMIR_OP_STR, MemAttrs(bytes, false), s, 3, nullptr, 0, before);
  GuestAccess(c, o, q->guestAddr_, false);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirLoadia(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint32_t bytes = AccessBytes(q->opcode_);
  const armir_Reg base = armopt_RegOfQirArg(r, c->qir_, q->op1_);
  const armir_Reg s[2] = {base, Literal(r, bytes)};
  const armir_Reg d[2] = {Result(c, q), base};
  armir_Oper* o = r->createOperN(ARMIR_OP_LDRIA, MemAttrs(bytes, false), s, 2, d, 2, before);
  GuestAccess(c, o, q->guestAddr_, false);
  return nullptr;
}

const qir_Oper* armopt_ConvertQirStoredb(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint32_t bytes = AccessBytes(q->opcode_);
  const armir_Reg base = armopt_RegOfQirArg(r, c->qir_, q->op1_);
  const armir_Reg s[3] = {base, Literal(r, bytes), c->srcOperandAt(q, q->op2_, ARMIR_OP_STRDB, 3)};
  armir_Oper* o = r->createOperN(ARMIR_OP_STRDB, MemAttrs(bytes, false), s, 3, &base, 1, before);
  GuestAccess(c, o, q->guestAddr_, false);
  return nullptr;
}

armir_Reg LeaBase(armopt_Converter* c, const qir_Oper* lea, bool is64, uint32_t opcode, armir_Oper* before) {
  if (qir_ArgKindOf(lea->op3_) == QIR_ARG_NONE) return c->srcOperand(lea, lea->op1_, opcode);
  const armir_Reg v = c->freshV();
  Op2(c, lea, ARMIR_OP_ADD, c->srcOperand(lea, lea->op1_, ARMIR_OP_ADD), c->srcOperandAt(lea, lea->op3_, ARMIR_OP_ADD, 2),
      v, is64, before);
  return v;
}

// An address feeding a single load or store of its own size is folded into the access.
const qir_Oper* armopt_ConvertQirLea(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const uint32_t shift = q->extra_ & 0xFF;
  const bool hasIndex = qir_ArgKindOf(q->op2_) != QIR_ARG_NONE;
  const qir_Oper* n = NextLive(c->qir_, q);
  bool fold = false;
  if (n && row.is64_ && qir_ArgKindOf(q->res_) == QIR_ARG_V && n->op1_ == q->res_ &&
      c->qir_->vUseCounts_[qir_ArgNumber(q->res_) % kQirMaxVregs] == 1) {
    const bool access = (n->opcode_ >= QIR_LOAD8 && n->opcode_ <= QIR_LOAD64) ||
                        (n->opcode_ >= QIR_STORE8 && n->opcode_ <= QIR_STORE64);
    const uint32_t idxKind = qir_ArgKindOf(q->op2_);
    const bool regIndex = idxKind == QIR_ARG_QG || idxKind == QIR_ARG_V || idxKind == QIR_ARG_SIMDG;
    fold = access && (shift == 0 || (regIndex && shift == Log2(AccessBytes(n->opcode_))));
  }
  if (fold) {
    const bool load = IsLoad(n->opcode_);
    const uint32_t op = load ? ARMIR_OP_LDR : ARMIR_OP_STR;
    const armir_Reg base = LeaBase(c, q, true, op, before);
    const armir_Reg index = hasIndex ? c->srcOperandAt(q, q->op2_, op, 2) : Literal(r, 0);
    if (load) MakeLoad(c, n, base, index, shift != 0, before);
    else MakeStore(c, n, base, index, shift != 0, before);
    return NextLive(c->qir_, n);
  }
  const armir_Reg base = LeaBase(c, q, row.is64_, ARMIR_OP_ADD, before);
  const armir_Reg index = hasIndex ? c->srcOperandAt(q, q->op2_, ARMIR_OP_ADD, 2) : Literal(r, 0);
  armir_Oper* o = Op2(c, q, ARMIR_OP_ADD, base, index, Result(c, q), row.is64_, before);
  if (shift != 0) {
    r->appendSrc(o, Literal(r, shift));
    o->setAttrs(o->attrs() | ARMIR_ATTR_SHIFTED);
  }
  return nullptr;
}


// ---- Runtime context, fallbacks and string operations ------------------------------------

// Scratch registers the code generator needs for the oper, at the front of its results.
void AddScratchDefs(armopt_Converter* c, armir_Oper* o, uint32_t n) {
  armir_Reg regs[3];
  for (uint32_t i = 0; i < n; ++i) regs[i] = c->freshV();
  for (uint32_t i = n; i-- > 0;) c->region_->prependDef(o, regs[i]);
}

const qir_Oper* armopt_ConvertQirGetRc(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  // A poll point goes after the previous instruction's last oper, when the node has one.
  for (armir_Oper* o = c->end()->prev_; o && o != c->node_->first_; o = o->prev_) {
    if (o->guestAddr_ == q->guestAddr_) continue;
    armopt_MakeVpi(c, q->guestAddr_, q->guestAddr_, o->next_);
    break;
  }
  armir_Oper* o = armopt_ConvertQirSimpleOper(c, q, row.opcode_, true, before);
  AddScratchDefs(c, o, 3);
  Attach(c->region_, o, kCcNoAddress);
  return nullptr;
}

const qir_Oper* GdccAddr(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  AddScratchDefs(c, armopt_ConvertQirSimpleOper(c, q, ARMIR_OP_GDCC_ADDR, true, before), 2);
  return nullptr;
}

bool SameWord(const qir_Block* b, qir_Arg x, qir_Arg y) {
  if (IsImmediate(x) && IsImmediate(y)) return qir_GetArgValue(b, x) == qir_GetArgValue(b, y);
  return x == y;
}

// A return address kept for the return, fused with the push of the same value that follows.
const qir_Oper* Putrc(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  armir_Oper* o = armopt_ConvertQirSimpleOper(c, q, ARMIR_OP_PUTRC, true, before);
  AddScratchDefs(c, o, 3);
  Attach(r, o, kCcOneAddress, q->guestAddr_);
  c->lastPutrc_ = o;
  const qir_Oper* n = NextLive(c->qir_, q);
  if (n && n->opcode_ == QIR_STOREDB64 && SameWord(c->qir_, n->op2_, q->op1_)) {
    const armir_Reg base = armopt_RegOfQirArg(r, c->qir_, n->op1_);
    r->appendSrc(o, base);
    r->appendDef(o, base);
    o->opcode_ = ARMIR_OP_PUTRC2;
    return NextLive(c->qir_, n);
  }
  return nullptr;
}

const qir_Oper* Mfallback(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const uint64_t number = ValueOf(c->qir_, q->op1_);
  if (number >= uint64_t(kMsemMacrocallCount)) Refuse("%s of an unknown macrocall", q);
  CompareToFlags(c, q, ARMIR_OP_CMP, c->srcOperand(q, q->op2_, ARMIR_OP_CMP), Literal(r, 0), true, before);
  const armir_Reg s[3] = {Flags(), Literal(r, ValueOf(c->qir_, q->op3_)), Literal(r, number)};
  armir_Oper* o = r->createOperSrcs(ARMIR_OP_MFALLBACK, gArmirDefaultAttrs, s, 3, before);
  SetCond(o, q->opcode_ == QIR_MFALLBACKZ ? ARMIR_EQ : ARMIR_NE);
  o->guestAddr_ = q->guestAddr_;
  Attach(r, o, kCcNoAddress);
  const uint32_t args = kMacrocallDescs[number].argCount_ < 3 ? kMacrocallDescs[number].argCount_ : 3;
  for (uint32_t i = 0; i < args; ++i) r->appendSrc(o, Host(r, i));
  return nullptr;
}

const qir_Oper* RepString(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  const qir_Arg words[3] = {q->op1_, q->op2_, q->op3_};
  for (qir_Arg w : words) armopt_RegOfQirArg(r, c->qir_, w);
  const armir_Reg eip = armir_MakeReg(ARMIR_REG_QG, QIR_QG_EIP);
  const armir_Reg direction = armir_MakeReg(ARMIR_REG_QG, QIR_QG_EFLAGS_D);
  r->regs_.makePresent(eip);
  r->regs_.makePresent(direction);
  Mov(c, q, Literal(r, q->guestAddr_), eip, true, before);
  const uint32_t element = q->extra_ & 0xFF;
  Mov(c, q, Literal(r, element ? Log2(element) : 0), Host(r, 0), true, before);
  Mov(c, q, direction, Host(r, 1), true, before);
  const bool wide = ((q->extra_ >> 8) & 0xFF) == 8;
  const uint32_t number = q->opcode_ == QIR_X86REP_MOVS ? (wide ? 56 : 55) : (wide ? 58 : 57);
  armir_Oper* o = r->createMcall(number, before);
  o->guestAddr_ = q->guestAddr_;
  if (kMacrocallDescs[number].category_ & kMcallExits) Attach(r, o, kCcNoAddress);
  armopt_AddMcallGuestRegs(r, o, number);
  return nullptr;
}


// Floating-point and vector macrocall arguments and results go through 16-byte slots of the
// host frame; the row's number is the value's size in bytes.
armir_OperAttrs FpSlotAttrs(uint32_t bytes) {
  return MemAttrs(bytes, true) | (armir_OperAttrs(Log2(bytes)) << ARMIR_ATTR_OPSIZE_SHIFT);
}

const qir_Oper* armopt_ConvertQirFputarg(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const uint64_t slot = ValueOf(c->qir_, q->op2_);
  const armir_Reg s[3] = {Host(r, 31), Literal(r, kArmirFrameFpSlots + 16 * slot), armopt_VecRegOfQirArg(r, q->op1_)};
  r->createOperN(ARMIR_OP_VSTR, FpSlotAttrs(row.opcode_), s, 3, nullptr, 0, before)->guestAddr_ = q->guestAddr_;
  return nullptr;
}

const qir_Oper* armopt_ConvertQirFgetres(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row& row) {
  armir_Region* r = c->region_;
  const uint64_t slot = ValueOf(c->qir_, q->op1_);
  const armir_Reg s[2] = {Host(r, 31), Literal(r, kArmirFrameFpSlots + 16 * slot)};
  const armir_Reg dst = armopt_VecRegOfQirArg(r, q->res_);
  r->createOperN(ARMIR_OP_VLDR, FpSlotAttrs(row.opcode_), s, 2, &dst, 1, before)->guestAddr_ = q->guestAddr_;
  return nullptr;
}

// The host's floating-point status as the guest reads it: bit 0 of the status word in bit
// 0, bit 7 in bit 1 and bits 1-4 in bits 2-5. A masked x86 underflow is always inexact too,
// where the host's flush to zero raises UFC alone: an underflow (bit 4) sets precision
// (bit 5).
const qir_Oper* armopt_ConvertQirHostCtxElem(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  armir_Region* r = c->region_;
  if (ValueOf(c->qir_, q->op2_) != 0) armir_GiveUpRegion("HOSTCTXELEM format unsupported.");
  if (ValueOf(c->qir_, q->op1_) != 0) armir_GiveUpRegion("HOSTCTXELEM element unsupported.");
  const armir_Reg x = Result(c, q), low = c->freshV(), high = c->freshV(), under = c->freshV();
  r->createOperDsts(ARMIR_OP_VMRS, gArmirDefaultAttrs, &x, 1, before)->guestAddr_ = q->guestAddr_;
  Op2(c, q, ARMIR_OP_AND, x, Literal(r, 1), low, true, before);
  Op2(c, q, ARMIR_OP_LSR, x, Literal(r, 6), high, false, before);
  Op2(c, q, ARMIR_OP_AND, high, Literal(r, 2), high, true, before);
  Op2(c, q, ARMIR_OP_AND, x, Literal(r, 30), x, true, before);
  Op2(c, q, ARMIR_OP_LSL, x, Literal(r, 1), x, false, before);
  Op2(c, q, ARMIR_OP_OR, x, low, x, false, before);
  Op2(c, q, ARMIR_OP_OR, x, high, x, false, before);
  Op2(c, q, ARMIR_OP_AND, x, Literal(r, 0x10), under, true, before);
  Op2(c, q, ARMIR_OP_LSL, under, Literal(r, 1), under, false, before);
  Op2(c, q, ARMIR_OP_OR, x, under, x, false, before);
  return nullptr;
}

const qir_Oper* Packed(armopt_Converter* c, const qir_Oper* q, armir_Oper* before, const Row&) {
  return armopt_ConvertQirPacked(c, q, before);
}

// The floating-point family's routines, by row (armopt_convfp.cpp).
const qir_Oper* Fp64(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row& row) {
  return armopt_ConvertQirFp64Oper(c, q, row.opcode_, b);
}
const qir_Oper* Fcvt(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row& row) {
  return armopt_ConvertQirFcvt(c, q, row.opcode_, b);
}
const qir_Oper* Fmov64(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirFmov64(c, q, b);
}
const qir_Oper* SetFpControl(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirSetFpControl(c, q, b);
}
const qir_Oper* Fmergecc64(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirFmergecc64(c, q, b);
}
const qir_Oper* Fcmp64(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirFcmp64(c, q, b);
}
const qir_Oper* Pfcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirPfcmp(c, q, b);
}
const qir_Oper* Loadflags(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirLoadflagsAfterPfcmp(c, q, b);
}
const qir_Oper* Pcvt(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirPcvt(c, q, b);
}
const qir_Oper* FloadFstore(armopt_Converter* c, const qir_Oper* q, armir_Oper* b, const Row&) {
  return armopt_ConvertQirFloadFstore(c, q, b);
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
  constexpr uint16_t kNothing[] = {QIR_ENTER, QIR_IPBASE};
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
  const struct {
    uint16_t q32, q64;
    uint32_t op;
  } kAlu[] = {{QIR_ADD32, QIR_ADD64, ARMIR_OP_ADD}, {QIR_SUB32, QIR_SUB64, ARMIR_OP_SUB}, {QIR_OR32, QIR_OR64, ARMIR_OP_OR},
              {QIR_XOR32, QIR_XOR64, ARMIR_OP_XOR}, {QIR_AND32, QIR_AND64, ARMIR_OP_AND}};
  for (const auto& a : kAlu) {
    t.rows_[a.q32] = {armopt_ConvertQirAluOper, a.op, false};
    t.rows_[a.q64] = {armopt_ConvertQirAluOper, a.op, true};
  }
  t.rows_[QIR_MUL32] = {armopt_ConvertQirMul, 0, false};
  t.rows_[QIR_MUL64] = {armopt_ConvertQirMul, 0, true};
  t.rows_[QIR_SMOD32] = t.rows_[QIR_UMOD32] = {armopt_ConvertQirModOper, 0, false};
  t.rows_[QIR_SMOD64] = t.rows_[QIR_UMOD64] = {armopt_ConvertQirModOper, 0, true};
  t.rows_[QIR_ROL32] = {armopt_ConvertQirRol, 0, false};
  t.rows_[QIR_ROL64] = {armopt_ConvertQirRol, 0, true};
  t.rows_[QIR_EXTR32] = {armopt_ConvertQirExtr, 0, false};
  t.rows_[QIR_EXTR64] = {armopt_ConvertQirExtr, 0, true};
  t.rows_[QIR_TZCNT32] = {armopt_ConvertQirTzcnt, 0, false};
  t.rows_[QIR_TZCNT64] = {armopt_ConvertQirTzcnt, 0, true};
  t.rows_[QIR_INSF] = {armopt_ConvertQirInsf, 0, true};
  t.rows_[QIR_GETF32] = {Getf, 0, true};
  t.rows_[QIR_BCMP32] = {armopt_ConvertQirBcmp, 0, false};
  t.rows_[QIR_BCMP64] = {armopt_ConvertQirBcmp, 0, true};
  t.rows_[QIR_MERGEZ32] = {armopt_ConvertQirMergez, 0, false};
  t.rows_[QIR_MERGEZ64] = {armopt_ConvertQirMergez, 0, true};
  t.rows_[QIR_MERGECC32] = {armopt_ConvertQirMergecc, 0, false};
  t.rows_[QIR_MERGECC64] = {armopt_ConvertQirMergecc, 0, true};
  t.rows_[QIR_CALCFLAGS] = {Calcflags, 0, true};
  t.rows_[QIR_GETFLAG] = {Getflag, 0, true};
  t.rows_[QIR_OCPOFFSET] = {Ocpoffset, 0, true};
  t.rows_[QIR_LEA32] = {armopt_ConvertQirLea, 0, false};
  t.rows_[QIR_LEA64] = {armopt_ConvertQirLea, 0, true};
  for (uint16_t q = QIR_LOAD8; q <= QIR_LOAD64; ++q) t.rows_[q] = {armopt_ConvertQirLoad, 0, true};
  for (uint16_t q = QIR_LOAD16H; q <= QIR_LOAD64H; ++q) t.rows_[q] = {armopt_ConvertQirLoad, 0, true};
  for (uint16_t q = QIR_STORE8; q <= QIR_STORE64; ++q) t.rows_[q] = {armopt_ConvertQirStore, 0, true};
  for (uint16_t q = QIR_STORE16H; q <= QIR_STORE64H; ++q) t.rows_[q] = {armopt_ConvertQirStore, 0, true};
  for (uint16_t q = QIR_STOREZ8; q <= QIR_STOREZ64; ++q) t.rows_[q] = {armopt_ConvertQirStorez, 0, true};
  t.rows_[QIR_LOADIA32] = {armopt_ConvertQirLoadia, 0, false};
  t.rows_[QIR_LOADIA64] = {armopt_ConvertQirLoadia, 0, true};
  t.rows_[QIR_STOREDB32] = {armopt_ConvertQirStoredb, 0, false};
  t.rows_[QIR_STOREDB64] = {armopt_ConvertQirStoredb, 0, true};
  t.rows_[QIR_GETRC] = {armopt_ConvertQirGetRc, ARMIR_OP_GETRC, true};
  t.rows_[QIR_GETRC_RET] = {armopt_ConvertQirGetRc, ARMIR_OP_GETRC_RET, true};
  t.rows_[QIR_GETDJHE] = {armopt_ConvertQirGetRc, ARMIR_OP_GETDJC, true};
  t.rows_[QIR_GETDCHE] = {armopt_ConvertQirGetRc, ARMIR_OP_GETDCC, true};
  t.rows_[QIR_GETDCHE_ADDR] = {GdccAddr, 0, true};
  t.rows_[QIR_PUTRC] = {Putrc, 0, true};
  t.rows_[QIR_MFALLBACKZ] = t.rows_[QIR_MFALLBACKNZ] = {Mfallback, 0, true};
  t.rows_[QIR_X86REP_MOVS] = t.rows_[QIR_X86REP_STOS] = {RepString, 0, true};
  t.rows_[QIR_FPUTARG32] = {armopt_ConvertQirFputarg, 4, true};
  t.rows_[QIR_FPUTARG64] = {armopt_ConvertQirFputarg, 8, true};
  t.rows_[QIR_SPUTARG] = {armopt_ConvertQirFputarg, 16, true};
  t.rows_[QIR_FGETRES32] = {armopt_ConvertQirFgetres, 4, true};
  t.rows_[QIR_FGETRES64] = {armopt_ConvertQirFgetres, 8, true};
  t.rows_[QIR_SGETRES] = {armopt_ConvertQirFgetres, 16, true};
  t.rows_[QIR_HOSTCTXELEM] = {armopt_ConvertQirHostCtxElem, 0, true};
  t.rows_[QIR_FABS64] = {Fp64, ARMIR_OP_FABS, true};
  t.rows_[QIR_FNEG64] = {Fp64, ARMIR_OP_FNEG, true};
  t.rows_[QIR_FSQRT64] = {Fp64, ARMIR_OP_FSQRT, true};
  t.rows_[QIR_FADD64] = {Fp64, ARMIR_OP_FADD, true};
  t.rows_[QIR_FSUB64] = {Fp64, ARMIR_OP_FSUB, true};
  t.rows_[QIR_FMUL64] = {Fp64, ARMIR_OP_FMUL, true};
  t.rows_[QIR_FDIV64] = {Fp64, ARMIR_OP_FDIV, true};
  t.rows_[QIR_F32TOF64] = {Fcvt, ARMIR_OP_F32TOF64, true};
  t.rows_[QIR_F64TOF32] = {Fcvt, ARMIR_OP_F64TOF32, true};
  t.rows_[QIR_SI32TOF64] = {Fcvt, ARMIR_OP_ITOF, true};
  t.rows_[QIR_FMOV64] = {Fmov64, 0, true};
  t.rows_[QIR_SETFPCONTROLREG] = {SetFpControl, 0, true};
  t.rows_[QIR_FMERGECC64] = {Fmergecc64, 0, true};
  t.rows_[QIR_FCMP64] = {Fcmp64, 0, true};
  t.rows_[QIR_PFCMP] = {Pfcmp, 0, true};
  t.rows_[QIR_LOADFLAGS] = {Loadflags, 0, true};
  t.rows_[QIR_PCVT] = {Pcvt, 0, true};
  t.rows_[QIR_FLOAD32] = t.rows_[QIR_FLOAD64] = t.rows_[QIR_FLOAD64H] = {FloadFstore, 0, true};
  t.rows_[QIR_FSTORE32] = t.rows_[QIR_FSTORE64] = t.rows_[QIR_FSTORE64H] = {FloadFstore, 0, true};
  t.rows_[QIR_FLOAD80] = t.rows_[QIR_FSTORE80] = {FloadFstore, 0, true};
  t.rows_[QIR_JMP] = {Jmp, 0, true};
  t.rows_[QIR_JMPZ] = t.rows_[QIR_JMPNZ] = t.rows_[QIR_JMPCC] = {armopt_ConvertQirCondJump, 0, true};
  t.rows_[QIR_CALL] = t.rows_[QIR_DCALL] = {armopt_ConvertQirCall, 0, true};
  t.rows_[QIR_MJMP] = {Mjmp, 0, true};
  t.rows_[QIR_MCALL] = {Mcall, 0, true};
  t.rows_[QIR_PUTARG] = {Putarg, 0, true};
  t.rows_[QIR_GETRES] = {Getres, 0, true};
  constexpr uint16_t kPacked[] = {QIR_PMOV, QIR_SMOV, QIR_IMOV, QIR_PADD, QIR_PSUB, QIR_PAND, QIR_PANDN, QIR_POR,
                                  QIR_PXOR, QIR_PSHIFT, QIR_PMUL, QIR_PDIV, QIR_PHADD, QIR_PHSUB, QIR_PHADDL,
                                  QIR_PADDHALF, QIR_PSUBHALF, QIR_PADDSUB, QIR_PABSDIFF, QIR_PSQRT, QIR_PRSQRTEST,
                                  QIR_PRCPEST, QIR_PMIN, QIR_PMAX, QIR_PABS, QIR_PNEG, QIR_PLOAD, QIR_PLOADH,
                                  QIR_PSTORE, QIR_PSTOREH, QIR_PACK, QIR_UNPACK, QIR_PCMP, QIR_PBCMP, QIR_PROUND,
                                  QIR_PEXTR, QIR_PEXTEND, QIR_PBITSELECT, QIR_PSHUFB, QIR_PSIGNMASK};
  for (uint16_t q : kPacked) t.rows_[q] = {Packed, 0, true};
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
        armopt_MakeVpi(c, q->guestAddr_, q->guestAddr_, c->end());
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

// ---- Indirect jumps into the region ---------------------------------------------------------

namespace {

constexpr uint32_t kMaxJumpTargets = 64;

struct JumpTarget {
  armir_Edge* edge;  // the intake's edge from the jump's node, until the decision takes it
  uint64_t offset;   // of the target from the lowest one
};

struct JumpDecision {
  armir_Region* region;
  armir_Cfg* graph;
  armir_Reg offset;        // eip less the lowest target
  uint64_t guestAddr;      // the jump's
  armir_Node* lookup;      // the jump cache's probe and the dispatcher's exit
  JumpTarget* targets;
};

armir_Node* NewDecisionNode(JumpDecision* d) {
  armir_Node* x = d->graph->createNode();
  MakeBeginEnd(d->region, x, d->guestAddr);
  x->guestAddr_ = d->guestAddr;
  return x;
}

// x ends with: the offset less `value`, to `taken` when that is zero, else to `other`. No
// oper of the test writes the host flags, which may still carry the guest's lazily kept
// flags to the exits. A stop at a branch runs the jump again, as one in the probe they stand
// in for does.
void Decide(JumpDecision* d, armir_Node* x, uint64_t value, armir_Node* taken, armir_Node* other) {
  armir_Region* r = d->region;
  armir_Reg left = d->offset;
  if (value != 0) {
    const armir_Reg s[2] = {d->offset, Literal(r, value)};
    left = r->newVReg();
    armir_Oper* sub = r->createOperN(ARMIR_OP_SUB, gArmirDefaultAttrs, s, 2, &left, 1, x->last_);
    sub->guestAddr_ = d->guestAddr;
  }
  armir_Edge* te = d->graph->createEdge(x, taken, ARMIR_EDGE_FLOW);
  armir_Edge* oe = d->graph->createEdge(x, other, ARMIR_EDGE_FLOW);
  armir_Oper* b = r->createOperN(ARMIR_OP_CBRANCH, gArmirDefaultAttrs, &left, 1, nullptr, 0, x->last_);
  SetCond(b, ARMIR_EQ);
  b->guestAddr_ = d->guestAddr;
  b->target_ = te;
  te->oper_ = b;
  // eip is written on the way to the lookup only: a stop runs the jump again.
  Attach(r, b, kCcOneAddress, d->guestAddr);
  armir_Oper* f = r->createOperN(ARMIR_OP_BRANCH, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, x->last_);
  f->guestAddr_ = d->guestAddr;
  f->target_ = oe;
  oe->oper_ = f;
}

// The targets in address order from x, one test each, the lookup behind the last.
void DecideAll(JumpDecision* d, armir_Node* x, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    armir_Node* next = i + 1 < count ? NewDecisionNode(d) : d->lookup;
    Decide(d, x, d->targets[i].offset, d->targets[i].edge->to_, next);
    x = next;
  }
}

void MoveOperBefore(armir_Oper* o, armir_Oper* before) {
  o->prev_->next_ = o->next_;
  o->next_->prev_ = o->prev_;
  o->prev_ = before->prev_;
  o->next_ = before;
  before->prev_->next_ = o;
  before->prev_ = o;
  o->node_ = before->node_;
}

// The load in n that makes the jump's target from a table of 8-byte entries indexed by the
// target's own register (the last write of target in n, ldr target, [base, target, lsl #3]),
// or null.
armir_Oper* IndexOverwritingLoad(armir_Region* region, armir_Node* n, armir_Reg target) {
  if (armir_RegKindOf(target) != ARMIR_REG_QG) return nullptr;
  armir_Oper* o = n->last_->prev_;
  while (o && o != n->first_ && !armir_DefinesReg(region, o, target)) o = o->prev_;
  if (!o || o == n->first_ || o->opcode_ != ARMIR_OP_LDR || !o->dsts_ || o->dsts_->next_) return nullptr;
  const armir_OperAttrs a = o->attrs();
  if ((a & ARMIR_ATTR_HOST) || !(a & ARMIR_ATTR_SCALED) || (a & ARMIR_ATTR_SXTW_INDEX) || !(a & ARMIR_ATTR_HAS_MEMSIZE) ||
      ((a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7) != 3)
    return nullptr;
  const armir_Opnd* base = o->src1();
  const armir_Opnd* index = base ? base->next_ : nullptr;
  if (!index || index->reg_ != target || base->reg_ == target || armir_IsLiteral(base->reg_)) return nullptr;
  return o;
}

// A node the intake gave edges to its indirect jump's possible targets in the region (edges no
// exit took): eip is compared with them there, and only another address takes the jump
// cache's probe, moved with the dispatcher's exit into a node of its own.
void LinkIndirectJump(armir_Region* region, armir_Node* n) {
  armir_Cfg* g = &region->cfg_;
  JumpTarget targets[kMaxJumpTargets];
  uint32_t count = 0;
  for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (!e->oper_ && e->to_ != g->stop_ && count < kMaxJumpTargets) targets[count++] = {e, e->to_->guestAddr_};
  if (count == 0) return;
  armir_Oper* exit = n->last_->prev_;
  armir_Oper* get = exit ? exit->prev_ : nullptr;
  armir_Edge* out = exit ? exit->target_ : nullptr;
  if (!out || exit->opcode_ != ARMIR_OP_MEXIT || !get || get->opcode_ != ARMIR_OP_GETDJC || !get->src1() ||
      get->src1()->next_) {
    for (uint32_t i = 0; i < count; ++i) g->removeEdge(targets[i].edge);
    return;
  }
  // By address: the offsets from the lowest stay small.
  for (uint32_t i = 1; i < count; ++i)
    for (uint32_t j = i; j > 0 && targets[j - 1].offset > targets[j].offset; --j) {
      const JumpTarget t = targets[j];
      targets[j] = targets[j - 1];
      targets[j - 1] = t;
    }
  const uint64_t base = targets[0].offset;
  for (uint32_t i = 0; i < count; ++i) targets[i].offset -= base;

  JumpDecision d{region, g, region->newVReg(), get->guestAddr_, nullptr, targets};
  d.lookup = NewDecisionNode(&d);
  // The target's move into eip goes with the probe: no target in the region reads eip.
  armir_Oper* eipMove = nullptr;
  const armir_Reg eip = armir_MakeReg(ARMIR_REG_QG, QIR_QG_EIP);
  for (armir_Oper* o = get->prev_; o && o != n->first_ && o->guestAddr_ == get->guestAddr_ && !eipMove; o = o->prev_) {
    if (o->compCode_) break;
    if (o->opcode_ == ARMIR_OP_MOV && o->dsts_ && !o->dsts_->next_ && o->dsts_->reg_ == eip && o->src1() &&
        !o->src1()->next_ && (o->src1()->reg_ == get->src1()->reg_ || get->src1()->reg_ == eip))
      eipMove = o;
  }
  // The tests read the target where the move takes it from.
  const armir_Reg target = eipMove ? eipMove->src1()->reg_ : get->src1()->reg_;
  MoveOperBefore(get, d.lookup->last_);
  MoveOperBefore(exit, d.lookup->last_);
  if (eipMove) MoveOperBefore(eipMove, get);
  armir_Edge* moved = g->createEdge(d.lookup, g->stop_, ARMIR_EDGE_FLOW);
  moved->oper_ = exit;
  exit->target_ = moved;
  g->removeEdge(out);
  // The offset from the lowest target comes from a jtable: to every stage before the code
  // generator it is that subtraction (its other two results are scratch registers), and the
  // code generator turns the search behind it into a table of the targets (armopt_GenJumpTable).
  const armir_Reg s[2] = {target, Literal(region, base)};
  const armir_Reg dsts[3] = {d.offset, region->newVReg(), region->newVReg()};
  // A target loaded through a table by the index in its own register (mov table(,%rax,8),%rax)
  // leaves no index at the jump: a copy of it, read by the jtable, keeps it there.
  armir_Oper* load = IndexOverwritingLoad(region, n, target);
  armir_Reg index = 0;
  if (load && !option_IsInTrueList("hashed_abs_jtable")) {
    index = region->newVReg();
    armir_Oper* copy = region->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &target, 1, &index, 1, load);
    copy->guestAddr_ = load->guestAddr_;
  }
  const armir_Reg srcs[3] = {s[0], s[1], index};
  armir_Oper* sub = region->createOperN(ARMIR_OP_JTABLE, gArmirDefaultAttrs | (index ? armir_OperAttrs(ARMIR_ATTR_JUMP_INDEX) : 0), srcs,
                                        index ? 3 : 2, dsts, 3, n->last_);
  sub->guestAddr_ = d.guestAddr;
  // The search's own edges replace the intake's.
  JumpTarget* kept = targets;
  DecideAll(&d, n, count);
  for (uint32_t i = 0; i < count; ++i) g->removeEdge(kept[i].edge);
}

}  // namespace

void armopt_LinkIndirectJumps(armir_Region* region) {
  armir_Cfg* g = &region->cfg_;
  // The nodes the decisions add come behind the last one and hold no jump of their own.
  armir_Node* last = g->nodesHead_;
  while (last && last->next_) last = last->next_;
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (n != g->start_ && n != g->stop_ && n->last_) LinkIndirectJump(region, n);
    if (n == last) break;
  }
}

namespace {

// The guest register that a switch's jump adds to its table's entry (movslq (b,i,4),t;
// add b,t; jmp *t) where nothing in the region writes it: its value at the jump is the one
// it had on the way in. kNoBase when there is no such register.
constexpr armir_Reg kNoBase = ~armir_Reg(0);
armir_Reg InvariantTableBase(const armir_Region* region, const armir_Oper* jump) {
  const armir_Opnd* target = jump->src1();
  if (!target || armir_RegKindOf(target->reg_) != ARMIR_REG_QG) return kNoBase;
  const armir_Oper* add = jump->prev_;
  while (add && add != jump->node_->first_ && !armir_DefinesReg(region, add, target->reg_)) add = add->prev_;
  if (!add || add == jump->node_->first_ || add->opcode_ != ARMIR_OP_ADD || !add->src1() || !add->src2() ||
      add->src3())
    return kNoBase;
  armir_Reg base = kNoBase;
  for (const armir_Oper* l = add->prev_; l && l != jump->node_->first_ && base == kNoBase; l = l->prev_) {
    if (l->opcode_ != ARMIR_OP_LDR || !l->src1() || !l->src2()) continue;
    const armir_Reg b = l->src1()->reg_;
    if (armir_RegKindOf(b) == ARMIR_REG_QG && armir_RegIndex(b) < 16 && (add->src1()->reg_ == b || add->src2()->reg_ == b)) base = b;
  }
  if (base == kNoBase) return kNoBase;
  for (const armir_Node* m = region->cfg_.nodesHead_; m; m = m->next_) {
    if (!m->first_) continue;
    for (const armir_Oper* q = m->first_->next_; q && q != m->last_; q = q->next_)
      if (armir_DefinesReg(region, q, base)) return kNoBase;
  }
  return base;
}

// A jtable whose table's address can be made on the ways into the region: with a known
// lowest target, and the only jump of its guest address (the table is named by it).
bool HoistableJumpTable(const armir_Region* region, const armir_Oper* o) {
  if (o->opcode_ != ARMIR_OP_JTABLE || (o->attrs() & ARMIR_ATTR_JUMP_INDEX) || o->src3() || !o->src2() ||
      !armir_IsLiteral(o->src2()->reg_))
    return false;
  for (const armir_Node* m = region->cfg_.nodesHead_; m; m = m->next_) {
    if (!m->first_) continue;
    for (const armir_Oper* q = m->first_->next_; q && q != m->last_; q = q->next_)
      if (q != o && q->opcode_ == ARMIR_OP_JTABLE && q->guestAddr_ == o->guestAddr_) return false;
  }
  return true;
}

// Whether a way in at addr is the return point of one of the region's calls whose guest
// code needs none of its callee's flags. Such a return point goes on without calling the
// callee's continuation only while nothing before its first instruction's work can stop
// there: a hoisted table address is such a stop (its ADR enters again), so it would cost
// the continuation's call, some six words, at every return.
bool FlagsFreeReturnPoint(const armir_Region* region, uint64_t addr) {
  bool isReturn = false;
  for (const armir_Node* m = region->cfg_.nodesHead_; m && !isReturn; m = m->next_) {
    if (!m->first_) continue;
    for (const armir_Oper* q = m->first_->next_; q && q != m->last_ && !isReturn; q = q->next_) {
      if (q->opcode_ != ARMIR_OP_CALL && q->opcode_ != ARMIR_OP_DCALL) continue;
      const armir_Opnd* ret = q->src3();
      isReturn = ret && armir_IsLiteral(ret->reg_) && region->literalOf(ret->reg_) == addr;
    }
  }
  return isReturn && !armir_GuestFlagsLive(region->source_, addr) && armir_GuestWritesFlagsFirst(region->source_, addr);
}

}  // namespace

void armopt_HoistJumpTableAddresses(armir_Region* region) {
  armir_Cfg* g = &region->cfg_;
  if (!g->loopsValid_) return;
  // Every way into the region runs one of START's successors, none of them in a loop (an
  // entry reached from inside the region has an entry node of its own in front of it).
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (!e->to_->first_ || e->to_->loop_ || e->to_ == g->stop_) return;
  // A call's return point that needs no flags is a way in that each return passes: an
  // address made there costs more than the one ADR a pass through its jump saves, so only a
  // table the jump may trust is hoisted then (--true=jtable_hoist_at_returns hoists every
  // one all the same).
  bool flagsFreeReturns = false;
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e && !flagsFreeReturns; e = e->succNext_)
    flagsFreeReturns = FlagsFreeReturnPoint(region, e->to_->guestAddr_);
  if (option_IsInTrueList("jtable_hoist_at_returns")) flagsFreeReturns = false;
  // A hoisted address costs its words at every way in and a register across the loop, and
  // saves one ADR a pass through its jump (more where it lets the jump trust its table). A
  // loop dispatching through many copies of one jump (each case of a threaded interpreter
  // ending in its own) is entered again at its cases: there every entry would make all of
  // the tables' addresses for the one jump it reaches, so none is hoisted and each jump
  // makes its own by one ADR.
  constexpr uint32_t kMaxHoistedTables = 2;
  uint32_t candidates = 0;
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (!n->loop_ || !n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
      if (HoistableJumpTable(region, o)) ++candidates;
  }
  if (candidates > kMaxHoistedTables && !option_IsInTrueList("every_jtable_hoist")) return;
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (!n->loop_ || !n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (!HoistableJumpTable(region, o)) continue;
      // With the table's base unchanged in the region, each way in reads it once: where it is
      // the address of a table the region trusts, the jump needs no check of its target.
      const armir_Reg base = InvariantTableBase(region, o);
      if (base == kNoBase && flagsFreeReturns) continue;
      const armir_Reg table = region->newVReg();
      for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        armir_Node* entry = e->to_;
        const armir_Reg keyAndBase[2] = {Literal(region, o->guestAddr_), base};
        armir_Oper* a = region->createOperN(ARMIR_OP_JTADDR, gArmirDefaultAttrs, keyAndBase, base != kNoBase ? 2 : 1, &table,
                                            1, entry->first_->next_);
        a->guestAddr_ = entry->first_->guestAddr_;
        // Nothing of the entry has run yet: a stop at the ADR enters again.
        Attach(region, a, kCcOneAddress, entry->guestAddr_);
      }
      // The base as the jump's fourth source: the code generator sees where it lies there.
      const armir_Reg srcs[4] = {o->src1()->reg_, o->src2()->reg_, table, base};
      armir_Reg dsts[3];
      uint32_t k = 0;
      for (const armir_Def* d = o->dsts_; d && k < 3; d = d->next_) dsts[k++] = d->reg_;
      armir_Oper* t = region->createOperN(ARMIR_OP_JTABLE, o->attrs(), srcs, base != kNoBase ? 4 : 3, dsts, k, o);
      t->guestAddr_ = o->guestAddr_;
      armir_Oper::moveUsesTo(o, t);
      region->deleteOper(o);
      o = t;
    }
  }
}

namespace {

// A frame address: a 64-bit add of a guest register with a host register of its own and a
// literal, into a V register defined there only.
bool FrameAddress(const armir_Region* r, const armir_Oper* o) {
  if (o->opcode_ != ARMIR_OP_ADD || o->compCode_ || o->attrs() != gArmirDefaultAttrs || !o->dsts_ || o->dsts_->next_)
    return false;
  const armir_Opnd* a = o->src1();
  const armir_Opnd* b = o->src2();
  if (!a || !b || b->next_ || !armir_IsLiteral(b->reg_) || armir_RegKindOf(a->reg_) != ARMIR_REG_QG) return false;
  const uint32_t g = armir_RegIndex(a->reg_);
  if (g >= kQirGuestRegCount || gZorOptGuestHostRegs[g] < 0) return false;
  const armir_Reg d = o->dsts_->reg_;
  return armir_RegKindOf(d) == ARMIR_REG_V && r->regs_.use(d).defs_ == 1;
}

bool HasCopyOf(const armir_Region* r, const armir_Node* n, armir_Reg base) {
  for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
    if (FrameAddress(r, o) && o->src1()->reg_ == base) return true;
  return false;
}

// Whether the base holds the value it had on the way in at every frame address made from
// it: no node that writes it (a return's pop of rsp) has such an address or leads to one.
bool OneValueAtCopies(armir_Region* r, armir_Reg base) {
  armir_Cfg* g = &r->cfg_;
  const uint32_t reaches = armir_Cfg::allocMarker(&g->nodeMarkers_);
  for (armir_Node* n = g->nodesHead_; n; n = n->next_)
    if (n->first_ && HasCopyOf(r, n, base)) armir_Cfg::mark(n->markers_, reaches);
  for (bool changed = true; changed;) {
    changed = false;
    for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
      if (armir_Cfg::isMarked(n->markers_, reaches)) continue;
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        if (!armir_Cfg::isMarked(e->to_->markers_, reaches)) continue;
        armir_Cfg::mark(n->markers_, reaches);
        changed = true;
        break;
      }
    }
  }
  bool ok = true;
  for (armir_Node* n = g->nodesHead_; n && ok; n = n->next_) {
    if (!n->first_ || !armir_Cfg::isMarked(n->markers_, reaches)) continue;
    for (armir_Oper* q = n->first_->next_; q && q != n->last_ && ok; q = q->next_) ok = !armir_DefinesReg(r, q, base);
  }
  g->releaseNodeMarker(reaches);
  return ok;
}

}  // namespace

void armopt_HoistFrameAddresses(armir_Region* region) {
  constexpr uint32_t kMaxHoisted = 4;
  armir_Cfg* g = &region->cfg_;
  if (!g->loopsValid_) return;
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (!e->to_->first_ || e->to_->loop_ || e->to_ == g->stop_) return;
  struct Address {
    armir_Reg base, lit, reg;
  };
  Address hoisted[kMaxHoisted];
  uint32_t count = 0;
  for (armir_Node* n = g->nodesHead_; n && count < kMaxHoisted; n = n->next_) {
    if (!n->loop_ || !n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_ && count < kMaxHoisted; o = o->next_) {
      if (!FrameAddress(region, o)) continue;
      const armir_Reg base = o->src1()->reg_, lit = o->src2()->reg_;
      bool seen = false;
      for (uint32_t i = 0; i < count && !seen; ++i)
        seen = hoisted[i].base == base && region->literalOf(hoisted[i].lit) == region->literalOf(lit);
      if (seen) continue;
      if (OneValueAtCopies(region, base)) hoisted[count++] = {base, lit, region->newVReg()};
    }
  }
  if (count == 0) return;
  // Every reader of a copy reads the region's one value; a copy whose value an exit's
  // compensation code takes stays. The copies are V registers defined once: one walk over
  // the operands finds those compensation code takes, one more renames the readers of the
  // others, and then their definitions go.
  const uint32_t vregs = region->regs_.count(ARMIR_REG_V);
  const uint32_t words = (vregs + 63) / 64 + 1;
  auto* bound = static_cast<uint64_t*>(mem_Alloc(words * 8));
  qlibc_memset(bound, 0, words * 8);
  auto* into = static_cast<uint8_t*>(mem_Alloc(vregs + 1));  // hoisted index + 1, 0: no copy
  qlibc_memset(into, 0, vregs + 1);
  auto vIndex = [&](armir_Reg reg) -> uint32_t {
    return armir_RegKindOf(reg) == ARMIR_REG_V && armir_RegIndex(reg) < vregs ? armir_RegIndex(reg) : vregs;
  };
  bool any = false;
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* q = n->first_->next_; q && q != n->last_; q = q->next_) {
      for (const armir_Opnd* s = q->srcs_; s; s = s->next_)
        if (s->ccUsage_ != 0) {
          const uint32_t v = vIndex(s->reg_);
          bound[v >> 6] |= uint64_t(1) << (v & 63);
        }
      if (!FrameAddress(region, q)) continue;
      uint32_t i = 0;
      while (i < count && !(hoisted[i].base == q->src1()->reg_ &&
                            region->literalOf(hoisted[i].lit) == region->literalOf(q->src2()->reg_)))
        ++i;
      const uint32_t v = vIndex(q->dsts_->reg_);
      if (i < count && v < vregs) {
        into[v] = uint8_t(i + 1);
        any = true;
      }
    }
  }
  for (uint32_t v = 0; v < vregs; ++v)
    if ((bound[v >> 6] >> (v & 63)) & 1) into[v] = 0;
  for (armir_Node* n = g->nodesHead_; n && any; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* q = n->first_->next_; q && q != n->last_; q = q->next_)
      for (armir_Opnd* s = q->srcs_; s; s = s->next_)
        if (const uint32_t h = into[vIndex(s->reg_)]; h != 0) region->replaceSrcReg(s, hoisted[h - 1].reg);
  }
  for (armir_Node* n = g->nodesHead_; n && any; n = n->next_) {
    if (!n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_;) {
      armir_Oper* next = o->next_;
      if (FrameAddress(region, o) && into[vIndex(o->dsts_->reg_)] != 0) region->deleteOper(o);
      o = next;
    }
  }
  mem_Free(into);
  mem_Free(bound);
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    armir_Node* entry = e->to_;
    for (uint32_t i = 0; i < count; ++i) {
      const armir_Reg s[2] = {hoisted[i].base, hoisted[i].lit};
      armir_Oper* a = region->createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, s, 2, &hoisted[i].reg, 1,
                                          entry->first_->next_);
      a->guestAddr_ = entry->first_->guestAddr_;
    }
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
  armopt_LinkIndirectJumps(region);
  region->flags_ |= ARMIR_REGION_CONVERTED;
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
