/*
 * Reduces a memory access to a byte range computed from its opcode, size attribute and literal
 * offset, so that two accesses off one base value can be compared as intervals. Ranges count from
 * the base as it stands before the access, which gives pre-decrement stores a start of minus their
 * literal and post-increment loads a start of 0. A write-back access can also be split into a
 * plain access and a base change, and the editing functions put such a change into an add or sub,
 * or into an exit's compensation code.
 */
#include "optimizer/passes/armopt_memaccess.h"

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"

namespace {

// The attribute field is three bits wide and holds the log2 of the size: 3 means 8 bytes.
int64_t MemSize(const armir_Oper* o) { return int64_t(1) << ((o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7); }

// Returns false for a register offset and leaves *v unset, so callers must test the result first.
bool OffsetLiteral(const armir_Region* region, const armir_Oper* o, int64_t* v) {
  const armir_Opnd* off = o->src2();
  if (!off || !armir_IsLiteral(off->reg_)) return false;
  *v = int64_t(region->literalOf(off->reg_));
  return true;
}

void Log(const armir_Region* region, const char* text, const armir_Oper* o) {
  if (!option_IsInTrueList("noidx_v")) return;
  qlibc_fprintf(gZorOptDumpStream, "%s", text);
  region->printOper(gZorOptDumpStream, o, false);
}

}  // namespace

bool armopt_MempAccessRange(const armir_Region* region, const armir_Oper* oper, int64_t* start, int64_t* end) {
  int64_t lit;
  if (!OffsetLiteral(region, oper, &lit)) return false;
  const int64_t size = MemSize(oper);
  switch (oper->opcode_) {
    case ARMIR_OP_LDR:
    case ARMIR_OP_STR: *start = lit, *end = lit + size; return true;
    case ARMIR_OP_LDP:
    case ARMIR_OP_STP: *start = lit, *end = lit + 2 * size; return true;
    // The literal moves the base only after the load, so it does not enter the range, though it
    // must still be a literal to get this far.
    case ARMIR_OP_LDRIA: *start = 0, *end = size; return true;
    case ARMIR_OP_LDPIA: *start = 0, *end = 2 * size; return true;
    // The base drops before the store: stpdb by 16 with 8-byte registers covers [-16, 0).
    case ARMIR_OP_STRDB: *start = -lit, *end = -lit + size; return true;
    case ARMIR_OP_STPDB: *start = -lit, *end = -lit + 2 * size; return true;
    default: return false;
  }
}

int armopt_MempCompareAccesses(const armir_Region* region, const armir_Oper* a, const armir_Oper* b) {
  const armir_Opnd* ba = a->src1();
  const armir_Opnd* bb = b->src1();
  if (!ba || !bb || armir_IsLiteral(ba->reg_) || ba->reg_ == kArmirR31) return ARMOPT_ACCESS_UNRELATED;
  if (armir_IsLiteral(bb->reg_) || !armir_IsTrackedReg(bb->reg_)) return ARMOPT_ACCESS_UNRELATED;
  // The same register with another defining oper may hold another value, so both must match before
  // offsets mean anything.
  if (ba->reg_ != bb->reg_ || ba->def_ != bb->def_) return ARMOPT_ACCESS_UNRELATED;
  int64_t s1, e1, s2, e2;
  if (!armopt_MempAccessRange(region, a, &s1, &e1) || !armopt_MempAccessRange(region, b, &s2, &e2))
    return ARMOPT_ACCESS_UNRELATED;
  // Equal ranges are taken out first, so the containment results mean a strictly larger range.
  // Ends are exclusive: [0, 8) and [8, 16) are disjoint, [0, 16) contains [8, 16), and [0, 8) with
  // [4, 12) falls through to overlap.
  if (s1 == s2 && e1 == e2) return ARMOPT_ACCESS_SAME;
  if (e1 <= s2 || e2 <= s1) return ARMOPT_ACCESS_DISJOINT;
  if (s1 <= s2 && e2 <= e1) return ARMOPT_ACCESS_A_CONTAINS_B;
  if (s2 <= s1 && e1 <= e2) return ARMOPT_ACCESS_B_CONTAINS_A;
  return ARMOPT_ACCESS_OVERLAP;
}

bool armopt_MempClassifyAccess(const armir_Region* region, const armir_Oper* oper, armopt_AccessClass* out) {
  int64_t lit;
  switch (oper->opcode_) {
    case ARMIR_OP_LDRIA:
    case ARMIR_OP_LDPIA:
      if (!OffsetLiteral(region, oper, &lit)) return false;
      *out = {oper->opcode_ == ARMIR_OP_LDRIA ? 2u : 3u, 0, lit,
              oper->opcode_ == ARMIR_OP_LDRIA ? uint32_t(ARMIR_OP_LDR) : uint32_t(ARMIR_OP_LDP)};
      return true;
    case ARMIR_OP_STRDB:
    case ARMIR_OP_STPDB:
      // Offset and change are the same number here: strdb by 16 becomes a str at -16 with a base
      // change of -16. For the loads above, the offset is 0 and only the change carries the
      // literal.
      if (!OffsetLiteral(region, oper, &lit)) return false;
      *out = {1u, -lit, -lit, oper->opcode_ == ARMIR_OP_STRDB ? uint32_t(ARMIR_OP_STR) : uint32_t(ARMIR_OP_STP)};
      return true;
    default: return false;
  }
}

void armopt_MempAdjustOffset(armir_Region* region, armir_Oper* oper, int64_t delta) {
  armir_Opnd* lit = oper->src2();
  if ((oper->opcode_ != ARMIR_OP_ADD && oper->opcode_ != ARMIR_OP_SUB) || !lit || !armir_IsLiteral(lit->reg_))
    return;
  Log(region, "Change oper: ", oper);
  const int64_t k = int64_t(region->literalOf(lit->reg_));
  // Works on the signed amount, then puts the sign back into the opcode: sub 8 with delta 24 gives
  // add 16, add 8 with delta -24 gives sub 16, and a sum of zero stays as add 0.
  int64_t added = oper->opcode_ == ARMIR_OP_ADD ? k + delta : -k + delta;
  if (added >= 0) {
    oper->opcode_ = ARMIR_OP_ADD;
  } else {
    oper->opcode_ = ARMIR_OP_SUB;
    added = -added;
  }
  region->replaceSrcReg(lit, region->makeLiteral(uint64_t(added)));
  Log(region, "To oper    : ", oper);
}

armir_Oper* armopt_MempCreateAdd(armir_Region* region, armir_Oper* srcDef, armir_Reg src, armir_Reg dst,
                                 int64_t amount, armir_Oper* before) {
  const uint32_t opcode = amount >= 0 ? ARMIR_OP_ADD : ARMIR_OP_SUB;
  const uint64_t k = uint64_t(amount >= 0 ? amount : -amount);
  armir_Oper* add = region->createOper2(opcode, gArmirDefaultAttrs, src, region->makeLiteral(k), &dst, 1, before);
  if (srcDef) armir_Region::linkUse(add->src1(), srcDef);
  return add;
}

void armopt_MempAppendToCc(armir_Region* region, armir_Oper* exit, armir_Reg r, armir_Oper* def, int64_t amount) {
  armir_Oper* add = armopt_MempCreateAdd(region, def, r, r, amount, exit);
  Log(region, "Append in cc:\n", exit);
  // Compensation code already on the exit is extended, not replaced.
  armir_CompCode* cc = exit->compCode_ ? exit->compCode_ : region->attachCompCode(exit);
  cc->sinkOper(add);
  Log(region, "", exit);
  // The add stood in front of the exit only to be sunk; deleting it afterwards leaves r unchanged
  // on the main path.
  region->deleteOper(add);
}
