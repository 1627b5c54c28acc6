// Creation, editing and deletion of opers. Records come from the region's pools and go back
// to them; nothing is given to the allocator before the region ends.
#include "optimizer/armir_region.h"

#include <stddef.h>

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_tables.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

// Null while no region is being compiled. armir_CreateMove and armir_CreateOper2Dst1 dereference
// it without a test, so they may run only while it is set.
armir_Region* gArmirCurrentRegion = nullptr;

namespace {

constexpr armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// Position of the highest set bit, so Log2(8) is 3 and Log2(1) is 0. n must not be 0, for which
// __builtin_clz has no defined result, and a value that is no power of two rounds down.
constexpr uint32_t Log2(uint32_t n) { return uint32_t(31 - __builtin_clz(n)); }

// The size is stored as its log2: MemSize(1) puts 0 in the field and MemSize(16) puts 4. The
// separate HAS_MEMSIZE bit is what tells a one-byte access from an oper without a memory size.
constexpr armir_OperAttrs MemSize(uint32_t bytes) {
  return ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(Log2(bytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Region life

void armir_Region::init(const rdescr_Region* source) {
  // Has to come first. Fields with no line of their own below rely on the zeroes, such as image_
  // and lazyFlagRegs_, where null and 0 mean not there yet. It also overwrites the literal and
  // pool pointers, so a region used before goes through releasePools first.
  __builtin_memset(this, 0, sizeof *this);
  cfg_.init(this);
  source_ = source;
  operPool_.init(sizeof(armir_Oper), kArmirFirstPoolRecords);
  phiPool_.init(kArmirPhiRecordSize, kArmirFirstPoolRecords);
  opndPool_.init(sizeof(armir_Opnd), kArmirFirstPoolRecords);
  defPool_.init(sizeof(armir_Def), kArmirFirstPoolRecords);
  compCodePool_.init(sizeof(armir_CompCode), kArmirFirstPoolRecords);
  scratchPool_.init(sizeof(armir_Opnd), kArmirFirstPoolRecords);
  literalCap_ = kArmirLiteralStep;
  literalCount_ = 0;
  literals_ = static_cast<uint64_t*>(mem_Alloc(uint32_t(literalCap_) * 8));
  // Opers and phis draw from this one counter, so a lower ident means created earlier, whichever
  // pool the record came from.
  nextIdent_ = 1;
  regs_.init();
  // One byte per counted register kind, taken from bit k of the mask. Where it is 0, registers of
  // that kind stay present even after their last use and definition are gone.
  for (uint32_t k = 0; k < kArmirCountedKindSlots; ++k)
    releaseWhenUnused_[k] = (kArmirReleasableKinds >> k) & 1;
  operMarkers_.init();
  // One set bit for each free temporary-attribute slot, with slot 0 in the lowest bit.
  operAttrFree_ = (1u << kArmirAttrNum) - 1;
  flags_ = 0;
  spare_ = -1;
}

void armir_Region::releasePools() {
  // The pointer and both counts are cleared after the free, so a second call does not free the
  // table again.
  if (literals_) mem_Free(literals_);
  literals_ = nullptr;
  literalCap_ = literalCount_ = 0;
  armir_Pool* pools[] = {&operPool_, &phiPool_, &opndPool_, &defPool_, &compCodePool_,
                         &scratchPool_};
  for (armir_Pool* p : pools) p->release();
  cfg_.releasePools();
}

// ---------------------------------------------------------------------------------------
// Registers and literals

armir_Reg armir_Region::makeLiteral(uint64_t value) {
  // A short literal lives in the register word itself and takes no table entry. literalOf
  // sign-extends its low 16 bits, so an index of 0xFFF8 reads back as -8 in 64 bits.
  if (armir_FitsShortLiteral(value)) return armir_MakeReg(ARMIR_REG_SLIT, uint32_t(value));
  // The table grows by a fixed step: the 1001st long literal moves it to 2000 entries. Registers
  // hold an index and survive the move, but a pointer into literals_ does not.
  if (literalCount_ == literalCap_) {
    int32_t cap = literalCap_ + kArmirLiteralStep;
    auto* table = static_cast<uint64_t*>(mem_Alloc(uint32_t(cap) * 8));
    qlibc_memcpy(table, literals_, size_t(literalCount_) * 8);
    mem_Free(literals_);
    literals_ = table;
    literalCap_ = cap;
  }
  // Equal values are not looked up first, so two long literals may have different registers and
  // the same value. Compare them through literalOf, not by register.
  literals_[literalCount_] = value;
  return armir_MakeReg(ARMIR_REG_LLIT, uint32_t(literalCount_++));
}

uint64_t armir_Region::literalOf(armir_Reg r) const {
  // A register of any other kind is taken for a long literal and its index goes straight into the
  // table, so callers check armir_IsLiteral first.
  if (armir_RegKindOf(r) == ARMIR_REG_SLIT) return uint64_t(int64_t(int16_t(armir_RegIndex(r))));
  return literals_[armir_RegIndex(r)];
}

uint64_t armir_Region::opndLiteralOrMovSource(const armir_Oper*, const armir_Opnd* o) const {
  if (armir_IsLiteral(o->reg_)) return literalOf(o->reg_);
  // A non-literal operand must already be linked to its definition, and that definition's first
  // source must be a literal; neither is tested here.
  return literalOf(o->def_->src1()->reg_);
}

armir_Reg armir_Region::newVReg() { return newVRegAfter(0); }

armir_Reg armir_Region::newVRegAfter(uint32_t index) {
  return armir_MakeReg(ARMIR_REG_V, regs_.newVRegAfter(index));
}

armir_Reg armir_Region::newCVRegAfter(uint32_t index) {
  return armir_MakeReg(ARMIR_REG_CV, regs_.newCVRegAfter(index));
}

// ---------------------------------------------------------------------------------------
// Counting. A register that gains a use or a definition is present, so that the
// new-register routines never hand it out again while it is in use.

void armir_Region::addUse(armir_Reg r) {
  // Literals and other uncounted kinds have no entry in the register table, so the four counting
  // routines pass over them.
  if (!armir_IsCounted(r)) return;
  regs_.makePresent(r);
  ++regs_.use(r).uses_;
}

void armir_Region::addDef(armir_Reg r) {
  if (!armir_IsCounted(r)) return;
  regs_.makePresent(r);
  ++regs_.use(r).defs_;
}

// Must pair with an earlier addUse of the same register. When this was the last use and no
// definition is left, the register may be handed out again as new.
void armir_Region::dropUse(armir_Reg r) {
  if (!armir_IsCounted(r)) return;
  --regs_.use(r).uses_;
  releaseIfUnused(r);
}

void armir_Region::dropDef(armir_Reg r) {
  if (!armir_IsCounted(r)) return;
  --regs_.use(r).defs_;
  releaseIfUnused(r);
}

// Both counts must be zero: a register that is written but not read yet stays present. The kind
// indexes releaseWhenUnused_ directly, so r must be of a counted kind.
void armir_Region::releaseIfUnused(armir_Reg r) {
  uint32_t k = armir_RegKindOf(r);
  const armir_RegUse& u = regs_.use(r);
  if (u.uses_ == 0 && u.defs_ == 0 && releaseWhenUnused_[k])
    regs_.present_[k].clear(int32_t(armir_RegIndex(r)));
}

// ---------------------------------------------------------------------------------------
// Records

armir_Oper* armir_Region::newOper(uint32_t opcode, armir_OperAttrs attrs, armir_Oper* before) {
  // The record is not taken to be zeroed, so the fields are set one by one; a field added to
  // armir_Oper needs its own line here. A marker left from an earlier life would make a walk take
  // the new oper for visited.
  auto* o = static_cast<armir_Oper*>(operPool_.alloc());
  // Temporary-attribute words are left as they are: a stage that takes a slot sets them.
  __builtin_memset(o->markers_, 0, sizeof o->markers_);
  o->ident_ = nextIdent_++;
  // The new oper joins the list and node of before, but node->first_ is not moved. Inserting
  // before a node's first oper would therefore leave the new one outside the range that first_ and
  // last_ span.
  if (before) {
    o->prev_ = before->prev_;
    o->next_ = before;
    if (before->prev_) before->prev_->next_ = o;
    before->prev_ = o;
    o->node_ = before->node_;
  } else {
    o->prev_ = o->next_ = nullptr;
    o->node_ = nullptr;
  }
  // uses_ is the head of a circular list and points at itself when empty, which lets linkUse and
  // unlinkUse work without null tests or end cases.
  o->uses_.prevUse_ = o->uses_.nextUse_ = &o->uses_;
  o->srcs_ = nullptr;
  o->dsts_ = nullptr;
  o->opcode_ = opcode;
  o->guestAddr_ = ~uint64_t(0);
  o->setAttrs(attrs);
  o->target_ = nullptr;
  o->compCode_ = nullptr;
  return o;
}

// The use is counted as soon as the operand exists, before it hangs on any oper, so an operand has
// to be given back through removeSrc or freeSrcs to keep the count exact. It starts without a
// definition, and with usage 0, which is none of the compensation-code kinds.
armir_Opnd* armir_Region::newOpnd(armir_Oper* user, armir_Reg reg) {
  auto* s = static_cast<armir_Opnd*>(opndPool_.alloc());
  s->prevUse_ = s->nextUse_ = nullptr;
  s->def_ = nullptr;
  s->user_ = user;
  s->next_ = nullptr;
  s->reg_ = reg;
  s->ccUsage_ = 0;
  s->inEdge_ = nullptr;
  addUse(reg);
  return s;
}

armir_Def* armir_Region::newDef(armir_Reg reg) {
  auto* d = static_cast<armir_Def*>(defPool_.alloc());
  d->next_ = nullptr;
  d->reg_ = reg;
  addDef(reg);
  return d;
}

// Unlinking first lets an operand move from one definition to another in a single call. It goes in
// at the tail, so the list keeps the order of linking. Register counts do not change, as they
// follow reg_ and not def_.
void armir_Region::linkUse(armir_Opnd* o, armir_Oper* def) {
  unlinkUse(o);
  o->def_ = def;
  o->prevUse_ = def->uses_.prevUse_;
  o->nextUse_ = &def->uses_;
  def->uses_.prevUse_->nextUse_ = o;
  def->uses_.prevUse_ = o;
}

void armir_Region::unlinkUse(armir_Opnd* o) {
  // An operand without a definition has null neighbours, so this test is what makes the call
  // harmless for operands that were never linked.
  if (!o->def_) return;
  o->prevUse_->nextUse_ = o->nextUse_;
  o->nextUse_->prevUse_ = o->prevUse_;
  o->prevUse_ = o->nextUse_ = nullptr;
  o->def_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Creators

armir_Oper* armir_Region::createOperN(uint32_t opcode, armir_OperAttrs attrs,
                                      const armir_Reg* srcs, uint32_t nSrcs,
                                      const armir_Reg* dsts, uint32_t nDsts,
                                      armir_Oper* before) {
  // The other creators end here. The registers are copied into new records, so the arrays may be
  // locals of the caller, and null is fine where the count is 0. Operands start without links to
  // their definitions; a stage that keeps use lists must call linkUse itself.
  armir_Oper* o = newOper(opcode, attrs, before);
  addSrcs(o, srcs, nSrcs);
  addDsts(o, dsts, nDsts);
  return o;
}

armir_Oper* armir_Region::createOperSrcsDst(uint32_t opcode, armir_OperAttrs attrs,
                                            const armir_Reg* srcs, uint32_t n, armir_Reg dst,
                                            armir_Oper* before) {
  return createOperN(opcode, attrs, srcs, n, &dst, 1, before);
}

armir_Oper* armir_Region::createOperSrcs(uint32_t opcode, armir_OperAttrs attrs,
                                         const armir_Reg* srcs, uint32_t n, armir_Oper* before) {
  return createOperN(opcode, attrs, srcs, n, nullptr, 0, before);
}

armir_Oper* armir_Region::createOperSrcsNoHook(uint32_t opcode, armir_OperAttrs attrs,
                                               const armir_Reg* srcs, uint32_t n,
                                               armir_Oper* before) {
  // Does the same as createOperSrcs.
  return createOperN(opcode, attrs, srcs, n, nullptr, 0, before);
}

armir_Oper* armir_Region::createOper1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                                      const armir_Reg* dsts, uint32_t n, armir_Oper* before) {
  return createOperN(opcode, attrs, &s1, 1, dsts, n, before);
}

armir_Oper* armir_Region::createOper2(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                                      armir_Reg s2, const armir_Reg* dsts, uint32_t n,
                                      armir_Oper* before) {
  armir_Reg s[2] = {s1, s2};
  return createOperN(opcode, attrs, s, 2, dsts, n, before);
}

armir_Oper* armir_Region::createOper3(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                                      armir_Reg s2, armir_Reg s3, const armir_Reg* dsts,
                                      uint32_t n, armir_Oper* before) {
  armir_Reg s[3] = {s1, s2, s3};
  return createOperN(opcode, attrs, s, 3, dsts, n, before);
}

armir_Oper* armir_Region::createOperDsts(uint32_t opcode, armir_OperAttrs attrs,
                                         const armir_Reg* dsts, uint32_t n, armir_Oper* before) {
  return createOperN(opcode, attrs, nullptr, 0, dsts, n, before);
}

armir_Oper* armir_Region::createHostStore(uint32_t offset, armir_Reg value, armir_Oper* before) {
  // Source order for host stores is base, offset, value; loads have the same first two. Code that
  // picks out an operand by position depends on it.
  armir_Reg s[3] = {kArmirR31, makeLiteral(offset), value};
  return createOperN(ARMIR_OP_STR, gArmirDefaultAttrs | MemSize(8) | ARMIR_ATTR_HOST, s, 3,
                     nullptr, 0, before);
}

armir_Oper* armir_Region::createHostLoad(uint32_t offset, armir_Reg dst, uint32_t size,
                                         armir_Oper* before) {
  armir_Reg s[2] = {kArmirR31, makeLiteral(offset)};
  return createOperN(ARMIR_OP_LDR, gArmirDefaultAttrs | MemSize(size) | ARMIR_ATTR_HOST, s, 2,
                     &dst, 1, before);
}

armir_Oper* armir_Region::createHostFlagStore(uint32_t n, armir_Reg value, armir_Oper* before) {
  // One byte per flag: n = 3 is stored at 1056 + 3 = 1059.
  armir_Reg s[3] = {kArmirR31, makeLiteral(kArmirFrameFlagBytes + n), value};
  return createOperN(ARMIR_OP_STR, gArmirDefaultAttrs | MemSize(1) | ARMIR_ATTR_HOST, s, 3,
                     nullptr, 0, before);
}

namespace {

// The size goes into both the memory-size and the operand-size field, so a 16-byte slot access has
// 4 in each.
armir_OperAttrs FpSlotAttrs(uint32_t size) {
  return gArmirDefaultAttrs | MemSize(size) | ARMIR_ATTR_HOST |
         (armir_OperAttrs(Log2(size)) << ARMIR_ATTR_OPSIZE_SHIFT);
}

}  // namespace

armir_Oper* armir_Region::createFpSlotLoad(uint32_t n, armir_Reg dst, uint32_t size,
                                           uint64_t guestAddr, armir_Oper* before) {
  // A register with no use or definition loses its presence bit here, and the definition counted
  // by createOperN sets it again.
  if (armir_IsCounted(dst) && dst != kArmirR31) releaseIfUnused(dst);
  // Slots are 16 bytes apart whatever the access size: slot 2 is at 528 + 32 = 560, for an 8-byte
  // load as well as for a 16-byte one.
  armir_Reg s[2] = {kArmirR31, makeLiteral(kArmirFrameFpSlots + n * 16)};
  armir_Oper* o = createOperN(ARMIR_OP_VLDR, FpSlotAttrs(size), s, 2, &dst, 1, before);
  o->guestAddr_ = guestAddr;
  return o;
}

armir_Oper* armir_Region::createFpSlotStore(uint32_t n, armir_Reg value, uint32_t size,
                                            uint64_t guestAddr, armir_Oper* before) {
  if (armir_IsCounted(value) && value != kArmirR31) releaseIfUnused(value);
  armir_Reg s[3] = {kArmirR31, makeLiteral(kArmirFrameFpSlots + n * 16), value};
  armir_Oper* o = createOperN(ARMIR_OP_VSTR, FpSlotAttrs(size), s, 3, nullptr, 0, before);
  o->guestAddr_ = guestAddr;
  return o;
}

armir_Oper* armir_Region::createMcall(uint32_t number, armir_Oper* before) {
  ZOR_ASSERT(number < uint32_t(kMsemMacrocallCount), "createMcall: macrocall %u", number);
  const msem_MacrocallDesc& d = kMacrocallDescs[number];
  // At most three arguments become sources; a descriptor with more still names just R0 to R2. The
  // caller must have moved the values there already, as createMoveToR0 and createMovesToR0R1 do
  // for the first two.
  uint32_t args = d.argCount_ < 3 ? d.argCount_ : 3;
  // The macrocall number is the first source and the arguments follow. With two arguments and a
  // result, the oper reads the number, R0 and R1 and writes R0. However many results the
  // descriptor has, R0 is the one destination.
  armir_Reg s[4] = {makeLiteral(number), R(0), R(1), R(2)};
  armir_Reg r0 = R(0);
  return createOperN(ARMIR_OP_MCALL, gArmirDefaultAttrs, s, 1 + args, &r0,
                     d.resCount_ ? 1 : 0, before);
}

// Picks the cheapest form that keeps the condition's answer the same at 32 bits. For the byte
// 0x80, zero extension gives 0x80, sign extension 0xFFFFFF80 and the shift 0x80000000. Both sides
// of one compare need the same opcode, size and condition here, or they would be widened
// differently. n may not exceed 4, since 4 - n is unsigned.
armir_Reg armir_Region::createExtendOrShiftUp(uint32_t cmpOpcode, uint32_t n, armir_Reg value,
                                              uint32_t cond, armir_Oper* before) {
  enum { kShift, kZero, kSign } how = kShift;
  if (cmpOpcode == ARMIR_OP_CMP) {
    switch (cond) {
      // Equality and unsigned order survive zero extension: the byte 0xFF stays 255, above 1.
      case ARMIR_EQ: case ARMIR_NE: case ARMIR_CS: case ARMIR_CC: case ARMIR_HI: case ARMIR_LS:
        how = kZero;
        break;
      // Signed order needs the sign copied up: the byte 0xFF has to compare as -1, below 1.
      case ARMIR_GE: case ARMIR_LT: case ARMIR_GT: case ARMIR_LE:
        how = kSign;
        break;
      // Conditions on N or V alone, such as MI or VS, keep the shift, because these flags must
      // come from the narrow value's own top bit.
      default:
        break;
    }
  } else if (cmpOpcode == ARMIR_OP_TST) {
    // EQ and NE ask only whether any bit is set. MI and PL read bit 31, to which sign extension
    // copies the narrow value's top bit.
    if (cond == ARMIR_EQ || cond == ARMIR_NE) how = kZero;
    else if (cond == ARMIR_MI || cond == ARMIR_PL) how = kSign;
  }
  armir_Reg v = newVReg();
  if (how == kShift) {
    // The narrow value's top bit becomes bit 31 of a 32-bit compare.
    armir_Reg s[2] = {value, makeLiteral((4 - n) * 8)};
    createOperN(ARMIR_OP_LSL, gArmirDefaultAttrs | ARMIR_ATTR_T32, s, 2, &v, 1, before);
  } else {
    createOperN(how == kSign ? ARMIR_OP_SXT : ARMIR_OP_UXT,
                gArmirDefaultAttrs | MemSize(n) | ARMIR_ATTR_T32, &value, 1, &v, 1, before);
  }
  return v;
}

armir_Oper* armir_Region::createMoveToR0(armir_Reg value, uint64_t guestAddr,
                                         armir_Oper* before) {
  armir_Reg r0 = R(0);
  armir_Oper* o = createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &value, 1, &r0, 1, before);
  o->guestAddr_ = guestAddr;
  return o;
}

void armir_Region::createMovesToR0R1(const armir_Reg values[2], uint64_t guestAddr,
                                     armir_Oper* before) {
  // The moves run in this order, so values[1] must not be R0: the first move would already have
  // overwritten it. before must not be null either, as the opers are not returned and would be
  // lost.
  for (uint32_t i = 0; i < 2; ++i) {
    armir_Reg r = R(i);
    armir_Oper* o = createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &values[i], 1, &r, 1, before);
    o->guestAddr_ = guestAddr;
  }
}

// Guest address, target, compensation code, use links and live-out usage words are not copied; a
// caller that needs them sets them on the clone. The registers gain the clone's uses and
// definitions in their counts.
armir_Oper* armir_Region::cloneOper(const armir_Oper* oper) {
  armir_Oper* o = newOper(oper->opcode_, oper->attrs(), nullptr);
  armir_Opnd** sp = &o->srcs_;
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_, sp = &(*sp)->next_)
    *sp = newOpnd(o, s->reg_);
  armir_Def** dp = &o->dsts_;
  for (const armir_Def* d = oper->dsts_; d; d = d->next_, dp = &(*dp)->next_)
    *dp = newDef(d->reg_);
  return o;
}

armir_Oper* armir_Region::createPhi(armir_Node* node, armir_Reg reg, uint32_t n) {
  // A phi is a short record: it has no fields past the temporary attributes.
  auto* o = static_cast<armir_Oper*>(phiPool_.alloc());
  __builtin_memset(o->markers_, 0, sizeof o->markers_);
  o->ident_ = nextIdent_++;
  o->opcode_ = ARMIR_OP_PHI;
  o->node_ = node;
  o->uses_.prevUse_ = o->uses_.nextUse_ = &o->uses_;
  o->srcs_ = nullptr;
  o->dsts_ = nullptr;
  o->prev_ = nullptr;
  // Phis are pushed at the head of the node's own list, apart from first_ and last_, so the newest
  // phi comes first.
  o->next_ = node->phis_;
  if (node->phis_) node->phis_->prev_ = o;
  node->phis_ = o;
  // All sources start with the phi's own register and without a definition or incoming edge; the
  // caller fills those in for each predecessor.
  for (uint32_t i = 0; i < n; ++i) prependSrc(o, reg);
  prependDef(o, reg);
  return o;
}

armir_Oper* armir_CreateMove(armir_Reg src, armir_Reg dst, armir_Oper* before) {
  return gArmirCurrentRegion->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1,
                                          before);
}

armir_Oper* armir_CreateOper2Dst1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                                  armir_Reg s2, armir_Reg dst, armir_Oper* before) {
  return gArmirCurrentRegion->createOper2(opcode, attrs, s1, s2, &dst, 1, before);
}

// ---------------------------------------------------------------------------------------
// Operands and destinations

armir_Opnd* armir_Region::appendSrc(armir_Oper* oper, armir_Reg reg, armir_Opnd* last) {
  // last only shortens the walk. The loop still runs on to the end from there, so any operand of
  // this oper gives the right place, but one of another oper would put the source on that one.
  armir_Opnd** p = last ? &last->next_ : &oper->srcs_;
  while (*p) p = &(*p)->next_;
  return *p = newOpnd(oper, reg);
}

armir_Opnd* armir_Region::prependSrc(armir_Oper* oper, armir_Reg reg) {
  armir_Opnd* s = newOpnd(oper, reg);
  s->next_ = oper->srcs_;
  oper->srcs_ = s;
  return s;
}

armir_Opnd* armir_Region::insertSrcBefore(armir_Oper* oper, armir_Reg reg, armir_Opnd* pos) {
  // A null pos, or one that is not among the oper's sources, puts the new operand at the end.
  armir_Opnd** p = &oper->srcs_;
  while (*p && *p != pos) p = &(*p)->next_;
  armir_Opnd* s = newOpnd(oper, reg);
  s->next_ = *p;
  *p = s;
  return s;
}

void armir_Region::addSrcs(armir_Oper* oper, const armir_Reg* regs, uint32_t n) {
  // New operands go in front of the ones already there: adding A and B to an oper that reads C
  // gives A, B, C. With n = 0 the list stays as it was.
  armir_Opnd* rest = oper->srcs_;
  armir_Opnd** p = &oper->srcs_;
  for (uint32_t i = 0; i < n; ++i, p = &(*p)->next_) *p = newOpnd(oper, regs[i]);
  *p = rest;
}

void armir_Region::addDsts(armir_Oper* oper, const armir_Reg* regs, uint32_t n) {
  armir_Def* rest = oper->dsts_;
  armir_Def** p = &oper->dsts_;
  for (uint32_t i = 0; i < n; ++i, p = &(*p)->next_) *p = newDef(regs[i]);
  *p = rest;
}

armir_Def* armir_Region::prependDef(armir_Oper* oper, armir_Reg reg) {
  armir_Def* d = newDef(reg);
  d->next_ = oper->dsts_;
  oper->dsts_ = d;
  return d;
}

armir_Def* armir_Region::appendDef(armir_Oper* oper, armir_Reg reg) {
  armir_Def** p = &oper->dsts_;
  while (*p) p = &(*p)->next_;
  return *p = newDef(reg);
}

void armir_Region::replaceSrcReg(armir_Opnd* o, armir_Reg reg) {
  armir_Reg old = o->reg_;
  // The new register is counted before the old one is dropped, so replacing a register by itself
  // does not pass through zero and release it. The link to the old definition stays; the caller
  // relinks the operand if the value now comes from elsewhere.
  addUse(reg);
  o->reg_ = reg;
  dropUse(old);
}

// Changes the destination alone. Operands linked to this oper keep naming the old register until
// the caller rewrites them too.
void armir_Region::replaceDefReg(armir_Def* d, armir_Reg reg) {
  armir_Reg old = d->reg_;
  addDef(reg);
  d->reg_ = reg;
  dropDef(old);
}

void armir_Region::removeSrc(armir_Oper* oper, armir_Opnd* o, armir_Opnd** link) {
  // link is used only if it still points at o; otherwise the search starts at the head, so a stale
  // but readable link costs time and not correctness.
  armir_Opnd** p = link && *link == o ? link : &oper->srcs_;
  while (*p && *p != o) p = &(*p)->next_;
  if (*p) *p = o->next_;
  unlinkUse(o);
  dropUse(o->reg_);
  armir_Pool::freeToTail(o);
}

void armir_Region::freeSrcs(armir_Oper* oper) {
  for (armir_Opnd* s = oper->srcs_; s;) {
    // Read before the record goes back to its pool, after which its fields may no longer be used.
    armir_Opnd* next = s->next_;
    unlinkUse(s);
    dropUse(s->reg_);
    armir_Pool::freeToTail(s);
    s = next;
  }
  oper->srcs_ = nullptr;
}

void armir_Region::freeDsts(armir_Oper* oper) {
  for (armir_Def* d = oper->dsts_; d;) {
    armir_Def* next = d->next_;
    dropDef(d->reg_);
    armir_Pool::freeToTail(d);
    d = next;
  }
  oper->dsts_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Deleting opers

void armir_Region::unlinkAndFree(armir_Oper* oper, bool isPhi) {
  armir_Node* node = oper->node_;
  // Phis and ordinary opers hang on different heads of the node, and phis have no tail pointer.
  // Both blocks are skipped for an oper that belongs to no node.
  if (isPhi && node && node->phis_ == oper) node->phis_ = oper->next_;
  if (!isPhi && node) {
    if (node->first_ == oper) node->first_ = oper->next_;
    if (node->last_ == oper) node->last_ = oper->prev_;
  }
  if (oper->prev_) oper->prev_->next_ = oper->next_;
  if (oper->next_) oper->next_->prev_ = oper->prev_;
  oper->prev_ = oper->next_ = nullptr;
  // The oper's own reads are unlinked from their definitions here. The loop after it then detaches
  // whatever still reads its results, so no operand keeps a def_ into a freed record; those
  // operands keep their registers and counts.
  freeSrcs(oper);
  while (armir_Opnd* u = oper->firstUse()) unlinkUse(u);
  freeDsts(oper);
  // The record returns to the pool it came from: the oper pool, or the phi pool.
  armir_Pool::freeToTail(oper);
}

// Leaves a compensation code attached to the oper alone, so the caller deletes that first, as
// freeNodeCode does.
void armir_Region::deleteOper(armir_Oper* oper) { unlinkAndFree(oper, false); }

// For phis only, as deleteOper would leave node->phis_ pointing at the freed record.
void armir_Region::removeOper(armir_Oper* phi) { unlinkAndFree(phi, true); }

void armir_Region::freeNodeCode(armir_Node* node) {
  if (node->qirCode_) return;
  while (node->phis_) removeOper(node->phis_);
  // Taken before anything is freed, because deleting opers changes last_. The chain may run on
  // past the node's last oper, and the loop must not follow it there.
  armir_Oper* stop = node->last_ ? node->last_->next_ : nullptr;
  for (armir_Oper* o = node->first_; o && o != stop;) {
    armir_Oper* next = o->next_;
    // Has to precede deleteOper, since the compensation code is reached through the exit.
    if (o->compCode_) deleteCompCode(o);
    deleteOper(o);
    o = next;
  }
  node->first_ = node->last_ = nullptr;
}

armir_CompCode* armir_Region::createCompCode(armir_Oper* exit, uint8_t id) {
  auto* cc = static_cast<armir_CompCode*>(compCodePool_.alloc());
  // A stopFlagsKind_ of 0 means no pending flags, so the operand arrays beside it need no values
  // of their own.
  __builtin_memset(cc, 0, sizeof *cc);
  cc->region_ = this;
  cc->exit_ = exit;
  cc->id_ = id;
  cc->codeOffset_ = -1;
  cc->guestAddrKind_ = 3;
  cc->guestAddr1_ = cc->guestAddr2_ = ~uint64_t(0);
  // Replaces the pointer without freeing an earlier record, so an exit that already has a
  // compensation code must go through deleteCompCode first.
  exit->compCode_ = cc;
  return cc;
}
