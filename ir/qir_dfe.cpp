// Dead-flags elimination. x86 instructions define flags almost everywhere and few are ever
// read, so the front end emits flag computations lazily and this pass, walking backwards,
// keeps only what a later reader or an exit needs.
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_foldscan.h"
#include "ir/qir_passes.h"

namespace {

bool IsLiteral(qir_Arg a) {
  uint32_t k = qir_ArgKindOf(a);
  return k == QIR_ARG_S || k == QIR_ARG_L;
}

bool ResultDead(const qir_Block* b, const qir_Oper& o) {
  if (qir_ArgKindOf(o.res_) != QIR_ARG_V) return false;
  uint32_t n = qir_ArgNumber(o.res_);
  return n < kQirMaxVregs && b->vUseCounts_[n] == 0;
}

uint32_t CondReads(const qir_Block* b, qir_Arg cond) {
  uint64_t c = qir_GetArgValue(b, cond);
  return c < kQirCondCount ? kQirConds[c].reads_ : kQirX86Flags;
}

// Flags a macrocall reads; an id outside the table is taken as reading every flag.
uint32_t McallReads(const qir_Block* b, qir_Arg id, bool* exits) {
  const msem_MacrocallDesc* d = msem_FindMacrocallDesc(qir_GetArgValue(b, id));
  if (d == nullptr) {
    *exits = true;
    return kQirX86Flags;
  }
  *exits = (d->category_ & kMcallExits) != 0;
  return d->flagsRead_;
}

// What the walk keeps besides the live flags: the nearest access it has met (for the
// conditional opers before it) and the last oper it deleted that carried another guest
// address than the access then nearest. A deleted oper still separated two instructions
// when the walk passed it, unlike a slot deleted before the walk, which a later look at
// the opers cannot tell apart.
struct WalkState {
  const qir_Oper* access_ = nullptr;
  const qir_Oper* break_ = nullptr;
};

void Delete(qir_Block* b, qir_Oper& o, WalkState& w) {
  uint32_t n = o.opcode_ == QIR_CALCFLAGS ? 3 : kQirArgFormats[kQirOperDescs[o.opcode_].format_].sources_;
  const qir_Arg ops[3] = {o.op1_, o.op2_, o.op3_};
  for (uint32_t i = 0; i < n && i < 3; ++i) qir_DecArgUse(b, ops[i]);
  o.opcode_ = QIR_DELETED;
  if (w.access_ != nullptr && o.guestAddr_ != w.access_->guestAddr_) w.break_ = &o;
}

// Whether the nearest access after the conditional oper c that the walk has met belongs to
// c's instruction: every oper the walk met from c up to it carries c's guest address. The
// opers it met are those live now (an opcode past the table it passed over) and those it
// deleted since it met that access, which break_ answers for: a break noted against an
// earlier access lies past the nearest one.
__attribute__((noinline)) bool AccessFollowsInInsn(const qir_Oper& c, const WalkState& w) {
  const qir_Oper* const access = w.access_;
  if (access == nullptr || (w.break_ != nullptr && w.break_ < access)) return false;
  const uint64_t addr = c.guestAddr_;
  for (const qir_Oper* o = &c + 1; o <= access; ++o)
    if (uint32_t(o->opcode_) - 1u < kQirOperCount - 1u && o->guestAddr_ != addr) return false;
  return true;
}

void ReplaceWithZero(qir_Block* b, qir_Arg* slot) {
  qir_DecArgUse(b, *slot);
  *slot = qir_ArgS(0);
}

bool HasProvFlags(const qir_Oper& o) { return (o.extra_ & 1) != 0; }

constexpr bool InRange(uint16_t op, uint16_t first, uint16_t last) { return op >= first && op <= last; }

constexpr bool IsConditional(uint16_t op) {
  return InRange(op, QIR_LOADCC8, QIR_LOADCC64) || InRange(op, QIR_STORECC8, QIR_STORECC64) ||
         op == QIR_MERGECC32 || op == QIR_MERGECC64 || op == QIR_FMERGECC32 ||
         op == QIR_FMERGECC64 || op == QIR_JMPCC;
}

// Pure opers whose only effect is their result (and the flags they define).
constexpr bool IsPureValue(uint16_t op) {
  uint32_t cls = kQirOperDescs[op].operClass_;
  if (cls == QIR_CLASS_ALU || cls == QIR_CLASS_SHIFT) return true;
  switch (op) {
    case QIR_LEA32: case QIR_LEA64: case QIR_BCMP32: case QIR_BCMP64: case QIR_INSF:
    case QIR_EXTR32: case QIR_EXTR64: case QIR_MOV32: case QIR_MOV64: case QIR_REV32:
    case QIR_REV64: case QIR_LZCNT32: case QIR_LZCNT64: case QIR_TZCNT32: case QIR_TZCNT64:
    case QIR_MERGEZ32: case QIR_MERGEZ64: case QIR_SXT8_32: case QIR_SXT8_64:
    case QIR_SXT16_32: case QIR_SXT16_64: case QIR_SXT32_64: case QIR_ZXT8: case QIR_ZXT16:
    case QIR_LOADUG: case QIR_PBCMP:
      return true;
    default:
      return false;
  }
}

// Accesses that mark the rest of their instruction for the conditional opers before them.
constexpr bool IsPlainAccess(uint16_t op) {
  return InRange(op, QIR_LOAD8, QIR_LOAD64) || InRange(op, QIR_STORE8, QIR_STORE64) ||
         InRange(op, QIR_STOREZ8, QIR_STOREZ64) || InRange(op, QIR_LOADIA32, QIR_STOREDB64) ||
         op == QIR_PLOAD || op == QIR_PSTORE;
}

// The opers the walk treats one by one (the cases of its switch, the entry and flag
// computations); every other oper is a plain value, access or effect.
constexpr bool IsSpecial(uint16_t op) {
  switch (op) {
    case QIR_ENTER: case QIR_CALCFLAGS: case QIR_JMP: case QIR_CALL: case QIR_DCALL:
    case QIR_MJMP: case QIR_COUNTANDINV: case QIR_CHECKCODE: case QIR_JMPCC: case QIR_JMPZ:
    case QIR_JMPNZ: case QIR_MFALLBACKZ: case QIR_MFALLBACKNZ: case QIR_GETFLAG: case QIR_MCALL:
      return true;
    default:
      return IsConditional(op);
  }
}

// The questions above for every opcode, one byte each: the backward walk visits every oper
// of the block and reads one table entry instead of range tests and a switch.
enum DfeKind : uint8_t {
  kDfeConditional = 1,
  kDfePureValue = 2,
  kDfePlainAccess = 4,
  kDfeSpecial = 8,
};
struct DfeKinds {
  uint8_t kind_[kQirOperCount];
};
constexpr DfeKinds MakeDfeKinds() {
  DfeKinds k{};
  for (uint32_t op = 0; op < kQirOperCount; ++op)
    k.kind_[op] = uint8_t((IsConditional(uint16_t(op)) ? kDfeConditional : 0) |
                          (IsPureValue(uint16_t(op)) ? kDfePureValue : 0) |
                          (IsPlainAccess(uint16_t(op)) ? kDfePlainAccess : 0) |
                          (IsSpecial(uint16_t(op)) ? kDfeSpecial : 0));
  return k;
}
constexpr DfeKinds kDfeKinds = MakeDfeKinds();
// The plain path below relies on this: a special oper is neither a pure value nor a plain
// access.
constexpr bool SpecialsArePlainNeither() {
  for (uint32_t op = 0; op < kQirOperCount; ++op)
    if ((kDfeKinds.kind_[op] & kDfeSpecial) != 0 && (kDfeKinds.kind_[op] & (kDfePureValue | kDfePlainAccess)) != 0)
      return false;
  return true;
}
static_assert(SpecialsArePlainNeither());
// Address folding relies on the regions the builders recorded (qir_Block::foldRegions_):
// nothing this pass may delete ends one.
constexpr bool DeletesNoRegionEnd() {
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    const bool deletable = IsPureValue(uint16_t(op)) || op == QIR_CALCFLAGS || op == QIR_GETFLAG ||
                           op == QIR_MERGECC32 || op == QIR_MERGECC64 || op == QIR_FMERGECC32 ||
                           op == QIR_FMERGECC64;
    if (deletable && qir_EndsFoldRegion(uint16_t(op))) return false;
  }
  return true;
}
static_assert(DeletesNoRegionEnd());

void CalcFlags(qir_Block* b, qir_Oper& o, uint32_t def, uint32_t& live, WalkState& w) {
  uint32_t liveOut = b->liveOutFlags_;
  uint64_t code = qir_GetArgValue(b, o.op1_);
  bool shiftFamily = code >= QIR_OCP_X86_SAR8 && code <= QIR_OCP_X86_SHD64;
  // A shift or rotate by a literal 0 leaves every flag as it was.
  if (shiftFamily && IsLiteral(o.op3_) && qir_GetArgValue(b, o.op3_) == 0) {
    Delete(b, o, w);
    return;
  }
  live &= ~def;
  uint32_t need = o.flagsMask_;
  if ((def & need) == 0) {
    Delete(b, o, w);
    return;
  }
  uint32_t taken = code < kQirOcpCount ? kQirOcpDescs[code].taken_ : 0;
  if (code >= QIR_OCP_X86_SAR8 && code <= QIR_OCP_ARM_ROR32) {
    // A count only known at run time may be zero, which keeps the old flags.
    if (!IsLiteral(o.op3_)) live |= need & liveOut & taken;
  } else {
    live |= liveOut & taken;
  }
  if (code == QIR_OCP_ARM_LOGIC32 && (need & QIR_FLAG_AC) == 0) ReplaceWithZero(b, &o.op3_);
  if (code == QIR_OCP_X86_PTEST) {
    if ((need & QIR_FLAG_Z) == 0) ReplaceWithZero(b, &o.op2_);
    if ((need & QIR_FLAG_XC) == 0) ReplaceWithZero(b, &o.op3_);
  }
}

// One oper of the backward walk: its flags mask and, when nothing needs it, its deletion.
__attribute__((always_inline)) inline void Visit(qir_Block* b, qir_Oper& o, uint8_t kind, uint32_t liveOut,
                                                 uint32_t& live, WalkState& w) {
  const uint16_t op = o.opcode_;
  uint32_t def = o.flagsMask_;
  if ((kind & kDfeSpecial) == 0) {
    // A plain oper: the flags it defines are needed only where they are live; a pure value
    // that delivers neither a needed flag nor a used result goes.
    if (def != 0) o.flagsMask_ = uint8_t(live);
    if (kind & kDfePureValue) {
      if ((def & live) == 0 && ResultDead(b, o)) Delete(b, o, w);
    } else if (kind & kDfePlainAccess) {
      w.access_ = &o;
    }
    live &= ~def;
    return;
  }

  if (op == QIR_ENTER) {
    o.flagsMask_ = uint8_t(live);
    return;
  }
  if (def != 0) o.flagsMask_ = uint8_t(live);
  // A conditional oper that an access of its own instruction follows keeps every live-out
  // flag.
  if (kind & kDfeConditional) o.flagsMask_ = uint8_t(AccessFollowsInInsn(o, w) ? liveOut : live);

  if (op == QIR_CALCFLAGS) {
    CalcFlags(b, o, def, live, w);
    return;
  }
  live &= ~def;
  bool exits = false;
  // Only special opers come here: a case added to this switch must be listed in
  // IsSpecial too, or its opers take the plain path above and never reach it.
  switch (op) {
    case QIR_JMP:
    case QIR_CALL:
      live = HasProvFlags(o) ? live | liveOut : 0;
      break;
    case QIR_DCALL:
    case QIR_MJMP:
    case QIR_COUNTANDINV:
    case QIR_CHECKCODE:
      live |= liveOut;
      break;
    case QIR_JMPCC:
      live |= CondReads(b, o.op3_);
      if (HasProvFlags(o)) live |= liveOut;
      break;
    case QIR_JMPZ:
    case QIR_JMPNZ:
      if (HasProvFlags(o)) live |= liveOut;
      break;
    case QIR_LOADCC8: case QIR_LOADCC16: case QIR_LOADCC32: case QIR_LOADCC64:
    case QIR_STORECC8: case QIR_STORECC16: case QIR_STORECC32: case QIR_STORECC64:
      w.access_ = &o;
      live |= liveOut & CondReads(b, o.op3_);
      break;
    case QIR_MERGECC32: case QIR_MERGECC64: case QIR_FMERGECC32: case QIR_FMERGECC64:
      if (ResultDead(b, o)) Delete(b, o, w);
      else live |= liveOut & CondReads(b, o.op3_);
      break;
    case QIR_MFALLBACKZ:
    case QIR_MFALLBACKNZ:
      live |= McallReads(b, o.op1_, &exits);
      break;
    case QIR_GETFLAG:
      if (ResultDead(b, o)) Delete(b, o, w);
      else live |= liveOut & (1u << (qir_GetArgValue(b, o.op1_) & 31));
      break;
    case QIR_MCALL:
      live |= liveOut & McallReads(b, o.op1_, &exits);
      if (exits) live |= liveOut;
      break;
    default:
      if (kind & kDfePureValue) {
        if ((def & o.flagsMask_) == 0 && ResultDead(b, o)) Delete(b, o, w);
      } else if (kind & kDfePlainAccess) {
        w.access_ = &o;
      }
      break;
  }
}

}  // namespace

void qir_DFE(qir_Block* b) {
  uint32_t count = b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers;
  // The walk starts before the first end, which the builders note; a block without one
  // noted is searched, four opers a step without a branch each.
  uint32_t end = b->firstEnd_;
  if (end >= count || b->opers_[end].opcode_ != QIR_END) {
    const qir_Oper* o = b->opers_;
    const qir_Oper* const stop = o + count;
    for (; stop - o >= 4; o += 4)
      if (((o[0].opcode_ == QIR_END) | (o[1].opcode_ == QIR_END) | (o[2].opcode_ == QIR_END) |
           (o[3].opcode_ == QIR_END)) != 0)
        break;
    while (o < stop && o->opcode_ != QIR_END) ++o;
    end = uint32_t(o - b->opers_);
  }

  const uint32_t liveOut = b->liveOutFlags_;
  uint32_t live = 0;
  WalkState w;
  for (qir_Oper* o = b->opers_ + end; o != b->opers_;) {
    --o;
    const uint16_t op = o->opcode_;
    // Deleted opers (0) and opcodes past the table with one compare.
    static_assert(QIR_DELETED == 0);
    if (uint32_t(op) - 1u >= kQirOperCount - 1u) continue;
    Visit(b, *o, kDfeKinds.kind_[op], liveOut, live, w);
  }
}
