// The property tables are constant data in armir_tables.h; this file holds the checks that
// run when they are compiled, so that a row that slips out of place, or out of step with
// what the stages assume of its group, stops the build.
#include "optimizer/armir_tables.h"

namespace {

using armir_detail::SameText;

static_assert(sizeof(kArmirOpInfo) / sizeof(kArmirOpInfo[0]) == kArmirOpcodeCount);
static_assert(kArmirOpcodeCount == 198);
static_assert(kArmirFormatCount == 90);

// Opcode numbers that other modules write as numbers (dumps, the converter's tables).
static_assert(ARMIR_OP_ADD == 0 && ARMIR_OP_LSL == 6 && ARMIR_OP_CMP == 13 &&
              ARMIR_OP_TST == 15 && ARMIR_OP_MOV == 26 && ARMIR_OP_SXT == 27 &&
              ARMIR_OP_UXT == 28 && ARMIR_OP_LDR == 36 && ARMIR_OP_STR == 38 &&
              ARMIR_OP_MCALL == 45 && ARMIR_OP_FMOV32_TOFP == 76 &&
              ARMIR_OP_FMOV32_TOGP == 77 && ARMIR_OP_VLDR == 86 && ARMIR_OP_VSTR == 87 &&
              ARMIR_OP_PHI == 186 && ARMIR_OP_BEGIN == 189 && ARMIR_OP_END == 190 &&
              ARMIR_OP_REP_STOS == 192);

template <size_t N>
constexpr bool IsOneOf(const char* name, const char* const (&set)[N]) {
  for (const char* s : set)
    if (SameText(name, s)) return true;
  return false;
}

// The rows whose property holds are exactly the named ones.
template <size_t N, class Pred>
constexpr bool ExactlyNamed(const char* const (&names)[N], Pred pred) {
  for (uint32_t op = 0; op < kArmirOpcodeCount; ++op)
    if (pred(kArmirOpInfo[op]) != IsOneOf(kArmirOpInfo[op].name_, names)) return false;
  for (const char* n : names)
    if (armir_FindOpcode(n) == kArmirOpcodeCount) return false;
  return true;
}

constexpr bool RowsInRange() {
  for (const armir_OpInfo& r : kArmirOpInfo) {
    if (r.group_ >= kArmirGroupCount || r.format_ >= kArmirFormatCount || r.cost_ > 9 ||
        r.writeback_ > 1 || (r.printMask_ & ~kArmirPrintMaskBits))
      return false;
    for (const char* c = r.name_; *c; ++c)
      if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_')) return false;
  }
  return true;
}
static_assert(RowsInRange());

// Names are unique but for the two fmov32 rows.
constexpr bool NamesUnique() {
  for (uint32_t a = 0; a < kArmirOpcodeCount; ++a)
    for (uint32_t b = a + 1; b < kArmirOpcodeCount; ++b)
      if (SameText(kArmirOpInfo[a].name_, kArmirOpInfo[b].name_) &&
          !(a == ARMIR_OP_FMOV32_TOFP && b == ARMIR_OP_FMOV32_TOGP))
        return false;
  return true;
}
static_assert(NamesUnique());
static_assert(armir_FindOpcode("fmov32") == ARMIR_OP_FMOV32_TOFP &&
              armir_FindOpcode("fmov32", ARMIR_OP_FMOV32_TOFP + 1) == ARMIR_OP_FMOV32_TOGP);

// The groups that are defined by their members.
constexpr bool GroupIs(uint32_t g, const armir_OpInfo& r) { return r.group_ == g; }
constexpr const char* kAluOps[] = {"add", "sub", "or", "xor", "and", "bic"};
constexpr const char* kCompareOps[] = {"cmp", "cmn", "tst", "ccmp", "ccmn"};
constexpr const char* kGuestFlagOps[] = {"calcgf", "gf2zf"};
constexpr const char* kControlOps[] = {"mcall", "mexit", "mfallback", "branch", "cbranch",
                                       "leave", "cleave", "call", "dcall"};
constexpr const char* kRtContextOps[] = {"putrc", "putrc2", "getrc", "getrc_ret",
                                         "getdjc", "getdcc", "gdcc_addr", "jtable", "jtaddr"};
constexpr const char* kMiscOps[] = {"prefetch", "barrier", "vpi"};
constexpr const char* kPseudoOps[] = {"phi", "edef", "euse", "begin", "end"};
constexpr const char* kStringOps[] = {"rep_movs", "rep_stos"};
constexpr const char* kMctpOps[] = {"mctp"};
static_assert(ExactlyNamed(kAluOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_ALU, r); }));
static_assert(ExactlyNamed(kCompareOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_COMPARE, r); }));
static_assert(ExactlyNamed(kGuestFlagOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_GUESTFLAGS, r); }));
static_assert(ExactlyNamed(kControlOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_CONTROL, r); }));
static_assert(ExactlyNamed(kRtContextOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_RTCONTEXT, r); }));
static_assert(ExactlyNamed(kMiscOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_MISC, r); }));
static_assert(ExactlyNamed(kPseudoOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_PSEUDO, r); }));
static_assert(ExactlyNamed(kStringOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_STRING, r); }));
static_assert(ExactlyNamed(kMctpOps, [](const armir_OpInfo& r) { return GroupIs(ARMIR_GROUP_MCTP, r); }));

// Write-back: the opers that also write a register they read.
constexpr const char* kWritebackOps[] = {"ldria", "strdb", "ldpia", "stpdb",
                                         "putrc2", "rep_movs", "rep_stos"};
static_assert(ExactlyNamed(kWritebackOps, [](const armir_OpInfo& r) { return r.writeback_ == 1; }));

// Cost class 9: divisions, square roots and reciprocal estimates.
constexpr const char* kCost9Ops[] = {"udiv", "sdiv", "fdiv", "fsqrt",
                                     "frecpe", "frsqrte", "vrecpe", "vrsqrte"};
static_assert(ExactlyNamed(kCost9Ops, [](const armir_OpInfo& r) { return r.cost_ == 9; }));

// The print-mask bits the printer does not read sit on fixed rows.
constexpr const char* kScaledMarkOps[] = {"ldr", "str"};
constexpr const char* kTzMarkOps[] = {"f64tos32", "ftoi"};
constexpr const char* kRoundMarkOps[] = {"fround"};
static_assert(ExactlyNamed(kScaledMarkOps, [](const armir_OpInfo& r) { return (r.printMask_ & ARMIR_PM_SCALED_MARK) != 0; }));
static_assert(ExactlyNamed(kTzMarkOps, [](const armir_OpInfo& r) { return (r.printMask_ & ARMIR_PM_TZ_MARK) != 0; }));
static_assert(ExactlyNamed(kRoundMarkOps, [](const armir_OpInfo& r) { return (r.printMask_ & ARMIR_PM_ROUND_MARK) != 0; }));

// Every memory access has an access size to print.
constexpr bool MemoryOpsHaveSize() {
  for (const armir_OpInfo& r : kArmirOpInfo)
    if (r.group_ == ARMIR_GROUP_MEMORY && !(r.printMask_ & ARMIR_PM_MEMSIZE)) return false;
  return true;
}
static_assert(MemoryOpsHaveSize());

// Formats: counts ordered, a mask at every position a format has and none beyond, masks
// made of register kinds 0-9, immediate classes and the two literal kinds only, and
// immediate classes only where literals are admitted.
constexpr bool MaskSound(uint32_t m) {
  constexpr uint32_t kKnown = 0x3FF | kArmirImmClasses | kArmirLiteralKinds;
  if (m & ~kKnown) return false;
  return !(m & kArmirImmClasses) || (m & kArmirLiteralKinds);
}
constexpr bool FormatsSound() {
  for (const armir_OpndFormat& f : kArmirOpndFormats) {
    if (f.minSrcs_ > f.maxSrcs_ || f.minDsts_ > f.maxDsts_) return false;
    for (uint32_t i = 0; i < 4; ++i)
      if ((f.srcMasks_[i] != 0) != (i < f.maxSrcs_) || !MaskSound(f.srcMasks_[i])) return false;
    for (uint32_t i = 0; i < 2; ++i)
      if ((f.dstMasks_[i] != 0) != (i < f.maxDsts_) || (f.dstMasks_[i] & ~0x3FFu)) return false;
  }
  return true;
}
static_assert(FormatsSound());

// Any number of operands: the call-like and def-use pseudo opers only.
constexpr const char* kOpenCountOps[] = {"mcall", "phi", "edef", "euse"};
static_assert(ExactlyNamed(kOpenCountOps, [](const armir_OpInfo& r) {
  const armir_OpndFormat& f = kArmirOpndFormats[r.format_];
  return f.maxSrcs_ == kArmirAnyCount || f.maxDsts_ == kArmirAnyCount;
}));

// Every format is used by some opcode.
constexpr bool FormatsUsed() {
  for (uint32_t f = 0; f < kArmirFormatCount; ++f) {
    bool used = false;
    for (const armir_OpInfo& r : kArmirOpInfo) used |= r.format_ == f;
    if (!used) return false;
  }
  return true;
}
static_assert(FormatsUsed());

}  // namespace
