// What the operand formats admit: counts and register kinds at each position. The rows
// themselves are checked when the tables are compiled; these cases pin the edge rows that
// stages rely on, through the accessors every stage uses.
#include "tests/support/zt_test.h"

#include "optimizer/armir_tables.h"

namespace {

// Checks the operand-format tables through their accessors from two sides: which register kinds a
// position takes, and which source and destination counts a format takes. For kinds, one sample
// register of each kind is offered to a position and the accepted ones are gathered into a bit
// mask that is compared with the expected one. The opcode test then checks that looking a name up
// in the opcode table leads back to the right row. The cases keep no shared state, so their order
// does not matter.
constexpr armir_Reg Reg(uint32_t kind, uint32_t index = 0) { return armir_MakeReg(kind, index); }

// A kind left out here can never show up in a mask, so a new register kind needs a sample here
// before the expected masks can cover it.
const armir_Reg kOneOfEachKind[] = {
    Reg(ARMIR_REG_QG, 3), Reg(ARMIR_REG_VQG, 3), Reg(ARMIR_REG_V, 3),  Reg(ARMIR_REG_R, 3),
    Reg(ARMIR_REG_SIMDG, 3), Reg(ARMIR_REG_CV, 3), Reg(ARMIR_REG_CR, 3), Reg(ARMIR_REG_FLAGS),
    Reg(ARMIR_REG_N, 3),  Reg(ARMIR_REG_CN, 3), Reg(ARMIR_REG_SLIT, 3), Reg(ARMIR_REG_LLIT, 3),
};

// The set of kinds (as a mask over kinds 0-24) a position admits, read through the
// accessors one register at a time.
uint32_t AdmittedKinds(uint32_t format, bool dst, uint32_t pos) {
  // Bit k stands for kind k. A position the format does not have refuses each sample, so the mask
  // stays 0.
  uint32_t m = 0;
  for (armir_Reg r : kOneOfEachKind)
    if (dst ? armir_FormatAcceptsDst(format, pos, r) : armir_FormatAcceptsSrc(format, pos, r))
      m |= 1u << armir_RegKindOf(r);
  return m;
}

// Bits are kind numbers: 0x9 is kinds 0 and 3, and 0x1800000 is the two literal kinds, 23 and 24.
// kAny is kGeneral | kFp | kFlags (0x10F | 0x270 | 0x80 = 0x3FF), so it covers the register kinds
// but not literals.
constexpr uint32_t kGeneral = 0x10F, kFp = 0x270, kFlags = 0x80, kLit = 0x1800000,
                   kQgR = 0x9, kAny = 0x3FF;

TEST(ArmirFormats, EdgeRowsAdmitTheirKindsAndCounts) {
  struct Case {
    const char* what;
    uint32_t format;
    bool dst;
    uint32_t pos;
    // Compared for equality, so a kind admitted by mistake fails the case just as a missing one
    // does; 0 means nothing may stand there.
    uint32_t kinds;  // admitted kinds at that position
  };
  // Large positions such as 40 or 50 probe operand lists that go on past the fixed positions.
  const Case cases[] = {
      {"branch: optional Flags", 33, false, 0, kFlags},
      {"branch: no second source", 33, false, 1, 0},
      {"branch: no destination", 33, true, 0, 0},
      {"cbranch: one general register", 34, false, 0, kGeneral},
      {"cbranch: nothing more", 34, false, 1, 0},
      {"begin/end: no source", 35, false, 0, 0},
      {"begin/end: no destination", 35, true, 0, 0},
      {"rep: QG or R source 0", 85, false, 0, kQgR},
      {"rep: QG or R source 3", 85, false, 3, kQgR},
      {"rep: no fifth source", 85, false, 4, 0},
      {"rep: QG or R destination 0", 85, true, 0, kQgR},
      {"rep: any kind destination 1", 85, true, 1, kAny},
      {"rep: any kind destination 5", 85, true, 5, kAny},
      {"rep: no seventh destination", 85, true, 6, 0},
      {"fmov32 to FP: general source", 56, false, 0, kGeneral},
      {"fmov32 to FP: FP destination", 56, true, 0, kFp},
      {"fmov32 to general: FP source", 57, false, 0, kFp},
      {"fmov32 to general: general destination", 57, true, 0, kGeneral},
      {"add: general or literal second source", 0, false, 1, kGeneral | kLit},
      {"add: optional Flags destination", 0, true, 1, kFlags},
      {"mcall: number or general first", 24, false, 0, kGeneral | kLit},
      {"mcall: QG or R arguments beyond 4", 24, false, 40, kQgR},
      {"mcall: QG or R results", 24, true, 30, kQgR},
      {"phi: any kind", 40, false, 50, kAny},
      {"edef: QG VQG SimdG CV CR CN", 41, true, 7, 0x273},
      {"euse: QG or VQG", 42, false, 9, 0x3},
      {"vmovimm: literal only", 81, false, 0, kLit},
      {"str: general, literal offset", 19, false, 1, kGeneral | kLit},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdmittedKinds(c.format, c.dst, c.pos), c.kinds) << c.what;

  struct Counts {
    const char* what;
    uint32_t format, srcs, dsts;
    bool ok;
  };
  // These limits have to agree with the positions above: rep takes exactly 4 sources and 4 to 6
  // results, matching the empty masks at source 4 and destination 6.
  const Counts counts[] = {
      {"branch without source", 33, 0, 0, true},   {"branch with Flags", 33, 1, 0, true},
      {"branch with two sources", 33, 2, 0, false}, {"branch with a result", 33, 1, 1, false},
      {"cbranch without source", 34, 0, 0, false}, {"cbranch", 34, 1, 0, true},
      {"cbranch with two", 34, 2, 0, false},       {"end", 35, 0, 0, true},
      {"end with a source", 35, 1, 0, false},      {"rep with 3 results", 85, 4, 3, false},
      {"rep with 4 results", 85, 4, 4, true},      {"rep with 6 results", 85, 4, 6, true},
      {"rep with 7 results", 85, 4, 7, false},     {"rep with 3 sources", 85, 3, 4, false},
      {"rep with 5 sources", 85, 5, 4, false},     {"mcall bare", 24, 1, 0, true},
      {"mcall without number", 24, 0, 0, false},   {"mcall wide", 24, 99, 99, true},
      {"phi of nothing", 40, 0, 1, true},          {"phi without result", 40, 2, 0, false},
      {"add", 0, 2, 1, true},                      {"add with shift and flags", 0, 3, 2, true},
      {"add with one source", 0, 1, 1, false},     {"fmov32", 56, 1, 1, true},
      {"fmov32 twice", 57, 2, 1, false},
  };
  for (const Counts& c : counts)
    EXPECT_EQ(armir_FormatAcceptsCounts(c.format, c.srcs, c.dsts), c.ok) << c.what;
}

TEST(ArmirOpcodes, NameLookupsFindBothFmov32Rows) {
  uint32_t first = armir_FindOpcode("fmov32");
  // Starting one past the first hit is what reaches the second row; starting at the hit itself
  // would return it again.
  uint32_t second = armir_FindOpcode("fmov32", first + 1);
  EXPECT_EQ(first, uint32_t(ARMIR_OP_FMOV32_TOFP));
  EXPECT_EQ(second, uint32_t(ARMIR_OP_FMOV32_TOGP));
  // The opcode count doubles as the "not found" result, so callers must compare with it before
  // indexing the table.
  EXPECT_EQ(armir_FindOpcode("fmov32", second + 1), uint32_t(kArmirOpcodeCount));
  EXPECT_NE(kArmirOpInfo[first].format_, kArmirOpInfo[second].format_);
  EXPECT_EQ(armir_FindOpcode("no_such_op"), uint32_t(kArmirOpcodeCount));
  // Two rows with the same name would both resolve to one index, so this also proves the names
  // unique apart from fmov32, whose second row is skipped because its name finds the first.
  for (uint32_t op = 0; op < kArmirOpcodeCount; ++op)
    if (op != ARMIR_OP_FMOV32_TOGP) {
      EXPECT_EQ(armir_FindOpcode(kArmirOpInfo[op].name_), op);
    }
}

}  // namespace
