// The further encoders (scalar FP, element moves, permutes, sized and scalar SIMD rows,
// bitfield, variable shift, conditional select) against aarch64-linux-gnu-as, word for
// word, over edge registers, every index and every size the instruction allows; and the
// sequences of the operand routines, the branch-cache probe and a compensation stub as
// aarch64-linux-gnu-objdump reads them.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_asm_cases.h"
#include "mapper/tests/zt_binutils.h"

namespace {

using Case = zt_AsmCase;

// These are edge numbers for a five-bit register field: all bits clear, only the lowest set, only
// the two outer ones set (17), and all set (31). For general registers, 31 is spelled as the zero
// register or SP, so tests that print x or w names have to avoid it or write zr.
const uint32_t kRegs[] = {0, 1, 17, 31};
// Indexed by the base-2 logarithm of the element size in bytes, so 4-byte elements, index 2, give
// 's'.
const char kScalarLetter[] = {'b', 'h', 's', 'd', 'q'};
// Takes the logarithm of the element size in bytes and a flag for the 128-bit form: Arr(2, 1) is
// "4s", sixteen bytes split into four lanes. The masks keep both indexes inside the table.
const char* Arr(uint32_t lg, uint32_t q) {
  static const char* names[4][2] = {{"8b", "16b"}, {"4h", "8h"}, {"2s", "4s"}, {"1d", "2d"}};
  return names[lg & 3][q & 1];
}
// Finds a row by its exact mnemonic, so the tests do not depend on table order; the first match
// wins. A missing name records a failure without stopping the test and returns the row count,
// which is no valid index.
uint32_t Row(const dcdarm_SimdRow* table, int rows, const char* mnemonic) {
  for (int i = 0; i < rows; ++i)
    if (std::string(table[i].mnemonic) == mnemonic) return uint32_t(i);
  ADD_FAILURE() << "no row " << mnemonic;
  return uint32_t(rows);
}

TEST(QbarmAsmExt, FpOneSource) {
  std::vector<Case> cases;
  // Opcodes 4 and 5 are left out here because they convert between precisions and need different
  // letters for source and destination.
  const struct {
    uint32_t opcode;
    const char* m;
  } ops[] = {{0, "fmov"},    {1, "fabs"},    {2, "fneg"},    {3, "fsqrt"},
             {8, "frintn"},  {9, "frintp"},  {10, "frintm"}, {11, "frintz"},
             {12, "frinta"}, {14, "frintx"}, {15, "frinti"}};
  for (const auto& o : ops)
    for (uint32_t type = 0; type < 2; ++type)
      for (uint32_t rn : kRegs)
        for (uint32_t rd : {0u, 31u}) {
          const char l = type ? 'd' : 's';
          cases.push_back(
              {zt_Fmt("%s %c%u, %c%u", o.m, l, rd, l, rn), qbarm_FpOneSourceWord(o.opcode, type, rn, rd)});
        }
  // For fcvt the type argument gives the source precision and the opcode the destination: opcode 5
  // with type 0 goes from single to double. The encoders take the destination register last, while
  // the assembly text names it first.
  cases.push_back({"fcvt d3, s4", qbarm_FpOneSourceWord(5, 0, 4, 3)});
  cases.push_back({"fcvt s3, d4", qbarm_FpOneSourceWord(4, 1, 4, 3)});
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsmExt, ElementInsertDupAndExt) {
  std::vector<Case> cases;
  for (uint32_t lg = 0; lg < 4; ++lg) {
    const uint32_t e = 1u << lg, lanes = 16 / e;
    // The source index doubles as the source register number, and the destination is 31 minus it,
    // so the two registers always differ. With bytes, src 3 and dst 5 give "ins v28.b[5],
    // v3.b[3]".
    for (uint32_t src = 0; src < lanes; ++src)
      for (uint32_t dst = 0; dst < lanes; ++dst)
        cases.push_back({zt_Fmt("ins v%u.%c[%u], v%u.%c[%u]", 31 - src, kScalarLetter[lg], dst, src,
                             kScalarLetter[lg], src),
                         qbarm_InsElementWord(e, src, dst, src, 31 - src)});
    for (uint32_t vb : {8u, 16u}) {
      if (e == 8 && vb == 8) continue;  // no 1D form
      // Stops at 30 because the assembler has no w31 or x31; 31 still reaches the destination
      // field, as 31 - 0.
      for (uint32_t rn : {0u, 30u})
        cases.push_back({zt_Fmt("dup v%u.%s, %c%u", 31 - rn, Arr(lg, vb == 16), e == 8 ? 'x' : 'w', rn),
                         qbarm_DupGeneralWord(vb, e, rn, 31 - rn)});
    }
  }
  // The index counts bytes and must stay below the vector length, so the 8-byte form ends at 7 and
  // the 16-byte form at 15.
  for (uint32_t vb : {8u, 16u})
    for (uint32_t index = 0; index < vb; ++index)
      cases.push_back({zt_Fmt("ext v1.%s, v2.%s, v31.%s, #%u", Arr(0, vb == 16), Arr(0, vb == 16),
                           Arr(0, vb == 16), index),
                       qbarm_ExtWord(vb, index, 2, 31, 1)});
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsmExt, Permutes) {
  std::vector<Case> cases;
  // The position is the op value handed to the encoder. Zero names no permute, so the loop starts
  // at 1.
  const char* names[] = {nullptr, "uzp", "trn", "zip"};
  for (uint32_t op = 1; op <= 3; ++op)
    for (uint32_t second = 0; second < 2; ++second)
      for (uint32_t q = 0; q < 2; ++q)
        for (uint32_t lg = 0; lg < 4; ++lg) {
          if (lg == 3 && q == 0) continue;
          const char* a = Arr(lg, q);
          cases.push_back({zt_Fmt("%s%u v0.%s, v31.%s, v7.%s", names[op], second + 1, a, a, a),
                           qbarm_PermuteWord(op, q ? 16 : 8, 1u << lg, second, 31, 7, 0)});
        }
  zt_ExpectAssemblesTo(cases);
}

// The vector forms equal the plain table encoders (checked against objdump elsewhere);
// the scalar forms are assembled.
TEST(QbarmAsmExt, SizedAndScalarMiscRows) {
  for (uint32_t row = 0; row < uint32_t(kDcdSimdTwoRegMiscRows); ++row)
    for (uint32_t q = 0; q < 2; ++q)
      for (uint32_t lg = 0; lg < 4; ++lg) {
        // Rows that carry size bits of their own (urecpe, the FP rows) get them replaced.
        if (!(kDcdSimdTwoRegMisc[row].value & 0x00C00000u)) {
          // The mask covers bits 22 and 23, the size field. The sized encoder takes Q as 0 or 1
          // where the plain one takes a length of 8 or 16 bytes, and its zero after the element
          // size asks for the vector form.
          ASSERT_EQ(qbarm_SimdTwoRegMiscSizedWord(row, q, 1u << lg, 0, 5, 6),
                    qbarm_SimdTwoRegMiscWord(row, q ? 16 : 8, 1u << lg, 5, 6))
              << kDcdSimdTwoRegMisc[row].mnemonic;
        }
        // The range test relies on the FP printer classes being consecutive constants. For these
        // rows the precision is bit 22 alone, so the double form must equal the plain word with
        // 0x400000 added.
        if (kDcdSimdTwoRegMisc[row].printerClass >= kDcdSimdMiscFp &&
            kDcdSimdTwoRegMisc[row].printerClass <= kDcdSimdMiscFp32) {
          ASSERT_EQ(qbarm_SimdFpTwoRegMiscWord(row, q ? 16 : 8, lg & 1, 0, 5, 6),
                    qbarm_SimdTwoRegMiscWord(row, q ? 16 : 8, 1, 5, 6) | (lg & 1) << 22)
              << kDcdSimdTwoRegMisc[row].mnemonic;
        }
      }
  std::vector<Case> cases;
  auto misc = [](const char* m) { return Row(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, m); };
  // Scalar abs and neg exist only for 64-bit elements. Q is passed as 0 here and as 1 for the
  // compares below, yet both must give the scalar form, where bit 30 is fixed at one.
  for (const char* m : {"abs", "neg"})
    cases.push_back({zt_Fmt("%s d1, d30", m), qbarm_SimdTwoRegMiscSizedWord(misc(m), 0, 8, 1, 30, 1)});
  for (const char* m : {"cmgt", "cmeq", "cmlt", "cmge", "cmle"})
    cases.push_back(
        {zt_Fmt("%s d1, d30, #0", m), qbarm_SimdTwoRegMiscSizedWord(misc(m), 1, 8, 1, 30, 1)});
  for (const char* m : {"sqabs", "sqneg"})
    for (uint32_t lg = 0; lg < 4; ++lg)
      cases.push_back({zt_Fmt("%s %c2, %c3", m, kScalarLetter[lg], kScalarLetter[lg]),
                       qbarm_SimdTwoRegMiscSizedWord(misc(m), 0, 1u << lg, 1, 3, 2)});
  // The size passed is that of the narrowed result, and the source is one step wider: lg 0 is
  // "sqxtn b2, h3". The loop ends at 2, where the source is already d.
  for (const char* m : {"sqxtn", "uqxtn", "sqxtun"})
    for (uint32_t lg = 0; lg < 3; ++lg)
      cases.push_back({zt_Fmt("%s %c2, %c3", m, kScalarLetter[lg], kScalarLetter[lg + 1]),
                       qbarm_SimdTwoRegMiscSizedWord(misc(m), 0, 1u << lg, 1, 3, 2)});
  for (const char* m : {"frecpe", "frsqrte", "scvtf", "ucvtf", "fcvtzs", "fcvtzu"})
    for (uint32_t d = 0; d < 2; ++d)
      cases.push_back({zt_Fmt("%s %c31, %c0", m, d ? 'd' : 's', d ? 'd' : 's'),
                       qbarm_SimdFpTwoRegMiscWord(misc(m), 16, d, 1, 0, 31)});
  for (const char* m : {"fcmgt", "fcmeq", "fcmlt", "fcmge", "fcmle"})
    for (uint32_t d = 0; d < 2; ++d)
      cases.push_back({zt_Fmt("%s %c4, %c5, #0.0", m, d ? 'd' : 's', d ? 'd' : 's'),
                       qbarm_SimdFpTwoRegMiscWord(misc(m), 8, d, 1, 5, 4)});
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsmExt, FpThreeSameVectorAndScalar) {
  std::vector<Case> cases;
  for (uint32_t row = 0; row < uint32_t(kDcdSimdThreeSameRows); ++row) {
    const dcdarm_SimdRow& r = kDcdSimdThreeSame[row];
    if (r.printerClass != kDcdSimdSameFp) continue;
    for (uint32_t q = 0; q < 2; ++q)
      for (uint32_t d = 0; d < 2; ++d) {
        if (d && !q) continue;  // no 1D form
        // FP elements start at four bytes, hence the 2: d = 0 gives the s arrangements and d = 1
        // gives 2d.
        const char* a = Arr(2 + d, q);
        cases.push_back({zt_Fmt("%s v0.%s, v31.%s, v9.%s", r.mnemonic, a, a, a),
                         qbarm_SimdFpThreeSameWord(row, q ? 16 : 8, d, 0, 31, 9, 0)});
      }
  }
  for (const char* m : {"fabd", "frecps", "frsqrts", "fcmeq", "fcmge", "fcmgt", "facge", "facgt"})
    for (uint32_t d = 0; d < 2; ++d) {
      const char l = d ? 'd' : 's';
      cases.push_back({zt_Fmt("%s %c1, %c2, %c31", m, l, l, l),
                       qbarm_SimdFpThreeSameWord(Row(kDcdSimdThreeSame, kDcdSimdThreeSameRows, m),
                                                 8, d, 1, 2, 31, 1)});
    }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsmExt, BitfieldShiftAndSelect) {
  std::vector<Case> cases;
  const char* bf[] = {"sbfm", "bfm", "ubfm"};
  for (uint32_t sf = 0; sf < 2; ++sf) {
    const char x = sf ? 'x' : 'w';
    const uint32_t width = sf ? 64 : 32;
    for (uint32_t opc = 0; opc < 3; ++opc)
      for (uint32_t immr : {0u, 1u, 31u, 32u, 63u, 64u}) {
        // A rotation equal to the width is let through on purpose. The text prints it modulo the
        // width, so the encoder must wrap 64 (or 32 for w registers) to 0, the value that width
        // minus shift gives for a shift of zero.
        if (immr > width) continue;
        for (uint32_t imms : {0u, 5u, 31u, 63u}) {
          if (imms >= width) continue;
          cases.push_back({zt_Fmt("%s %c3, %c30, #%u, #%u", bf[opc], x, x, immr % width, imms),
                           qbarm_BitfieldWord(sf, opc, immr, imms, 30, 3)});
        }
      }
    const char* shifts[] = {"lslv", "lsrv", "asrv", "rorv"};
    // Register 31 is swapped for 0 as destination and 1 as shift count, because x31 cannot be
    // written. The shifted register is 30 - r % 30, so r = 17 shifts register 13.
    for (uint32_t kind = 0; kind < 4; ++kind)
      for (uint32_t r : kRegs)
        cases.push_back({zt_Fmt("%s %c%u, %c%u, %c%u", shifts[kind], x, r == 31 ? 0 : r, x, 30 - r % 30, x,
                             r == 31 ? 1 : r),
                         qbarm_ShiftVariableWord(sf, kind, 30 - r % 30, r == 31 ? 1 : r,
                                                 r == 31 ? 0 : r)});
    // Listed in encoding order, where each condition below al sits beside its inverse and flipping
    // the lowest bit negates it.
    const char* conds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                           "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
    for (uint32_t c = 0; c < 16; ++c) {
      cases.push_back({zt_Fmt("csel %c1, %c2, %czr, %s", x, x, x, conds[c]),
                       qbarm_CondSelectWord(sf, c, 0, 2, 31, 1)});
      cases.push_back({zt_Fmt("csinc %c1, %czr, %c3, %s", x, x, x, conds[c]),
                       qbarm_CondSelectWord(sf, c, 2, 31, 3, 1)});
      // cset is csinc of two zero registers under the inverted condition, so cset eq (0) is
      // encoded with ne (1). The assembler refuses al and nv here, hence the limit of 14.
      if (c < 14)
        cases.push_back({zt_Fmt("cset %c7, %s", x, conds[c]),
                         qbarm_CondSelectWord(sf, c ^ 1, 2, 31, 31, 7)});
    }
  }
  // The aliases the lowerings rely on.
  cases.push_back({"lsl x5, x6, #3", qbarm_BitfieldWord(1, 2, 61, 60, 6, 5)});
  // A left shift by n is ubfm with immr = width - n and imms = width - 1 - n: here 32 - 24 = 8 and
  // 31 - 24 = 7.
  cases.push_back({"lsl w5, w6, #24", qbarm_BitfieldWord(0, 2, 8, 7, 6, 5)});
  zt_ExpectAssemblesTo(cases);
}

// ---- Sequences of the operand routines, as objdump reads them ----------------------------

using StateBox = zt_ListingBox;

using Lines = std::vector<std::string>;

TEST(QbarmAsmExt, WidthComparesAndTests) {
  {
    auto b = std::make_unique<StateBox>();
    // Narrow operands are shifted to the top of a 32-bit register so that the flags come out as
    // for the narrow width. For bytes 0x80 and 0x01, 0x80000000 - 0x01000000 overflows just as the
    // 8-bit subtraction does.
    qbarm_EmitWidthCompare(1, kQbarmWidthCmp, 3, 4, &b->s);
    qbarm_EmitWidthCompare(2, kQbarmWidthCmn, 3, 4, &b->s);
    qbarm_EmitWidthCompare(4, kQbarmWidthTst, 3, 4, &b->s);
    qbarm_EmitWidthCompare(8, kQbarmWidthCmp, 3, 4, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"lsl w0, w3, #24", "cmp w0, w4, lsl #24", "lsl w1, w3, #16",
                                "cmn w1, w4, lsl #16", "tst w3, w4", "cmp x3, x4"}));
  }
  {
    auto b = std::make_unique<StateBox>();
    // Parity is folded down by exclusive-ors until bit 0 holds that of the low byte; higher bits
    // never reach it. An even count leaves Z set: 0x03 stays 3 after the first two folds, then
    // becomes 2, whose bit 0 is clear.
    qbarm_EmitWidthTest(QIR_COND_P_X86, 4, 5, &b->s);
    qbarm_EmitWidthTest(QIR_COND_Z_X86, 2, 5, &b->s);
    qbarm_EmitWidthTest(QIR_COND_S_X86, 1, 5, &b->s);
    qbarm_EmitWidthTest(QIR_COND_S_X86, 8, 5, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"orr w1, wzr, #0x1", "eor w0, w5, w5, lsr #4",
                                "eor w0, w0, w0, lsr #2", "eor w0, w0, w0, lsr #1", "tst w0, w1",
                                "tst w5, #0xffff", "lsl w2, w5, #24", "cmp w2, #0x0",
                                "cmp x5, #0x0"}));
  }
}

TEST(QbarmAsmExt, PackedThreeSameAndCacheProbe) {
  auto b = std::make_unique<StateBox>();
  qbarm_MapperState* s = &b->s;
  // V1 and V2 hold vectors in V1 and V2; the result V3 takes the lowest free register.
  s->regs_.vregs_[1] = {kQbarmVregVec16, 1};
  s->regs_.vregs_[2] = {kQbarmVregVec16, 2};
  // The mask 6 is bits 1 and 2. Both vectors must leave the free set as well as enter the map, or
  // the allocator could hand their registers to the result.
  s->regs_.vec_.free_ &= ~uint64_t(6);
  s->regs_.vec_.virtual_ |= 6;
  qir_Oper o{};
  o.opcode_ = QIR_PADD;
  o.extra_ = 4 | 2 << 3 | 0x40;
  o.op1_ = qir_MakeArg(QIR_ARG_V, 1);
  o.op2_ = qir_MakeArg(QIR_ARG_V, 2);
  o.res_ = qir_MakeArg(QIR_ARG_V, 3);
  qbarm_EmitPThreeSameOper(&o, Row(kDcdSimdThreeSame, kDcdSimdThreeSameRows, "fadd"), s);
  int32_t value = -1;
  // The guest address in X21 is masked to a multiple of 16 below 0x2000, which picks one 16-byte
  // entry: 0x401234 gives offset 0x1230. The entry's second word is compared with the address, and
  // the first is the value reported back.
  qbarm_EmitCacheProbe(4, MSEM_BLK_CDYN_CACHE - MSEM_BLOCK_CONTEXT, 21, &value, s);
  Lines got = b->Main();
  // Only the first seven instructions are compared. A shorter listing would be padded with empty
  // strings and still fail.
  got.resize(7);
  EXPECT_EQ(got, (Lines{"fadd v0.4s, v1.4s, v2.4s", "add x0, sp, #0x3, lsl #12",
                        "and x1, x21, #0x1ff0", "add x1, x0, x1", "ldp x2, x3, [x1]",
                        "cmp x21, x3", "udf #0"}));
  EXPECT_EQ(value, 2);
  // The probe's point: a stub that only returns (nothing is held in registers).
  EXPECT_EQ(b->Comp(), (Lines{"ret"}));
}

TEST(QbarmAsmExt, CompensationStubOfAConditionalExit) {
  auto b = std::make_unique<StateBox>();
  qbarm_MapperState* s = &b->s;
  const int32_t r = qbarm_AllocGuestReg(16, s);
  s->regs_.dirty_ |= 1u << r;
  qir_Oper add{};
  add.opcode_ = QIR_ADD64;
  // Picks the first descriptor with two operands other than SETFLAG. The search has no bound, so
  // the table must hold one. The index is also expected below as an orr immediate, which works
  // only for values that are valid bitmask immediates.
  uint32_t ocp = 0;
  while (kQirOcpDescs[ocp].operands_ != 2 || ocp == QIR_OCP_SETFLAG) ++ocp;
  // Operand 2 is a live V in X30: it stays there, and the stub reads it from the save slot.
  s->regs_.vregs_[5] = {kQbarmVregGpr, 30};
  // The map entry, the virtual and free masks and the reverse map must agree that X30 holds V5.
  s->regs_.virtual_ |= 1u << 30;
  s->regs_.free_ &= ~(1u << 30);
  s->regs_.reverseMap_[30] = 5;
  qbarm_SetLazyFlags(ocp, &add, 21, 30, s);
  const uint32_t v = qbarm_AllocVectorTemp(&s->regs_.vec_);
  // The old low eight bytes of XMM6 are dropped before the temporary is named as their holder; the
  // stub then has to copy it home, to v22.
  qbarm_DiscardXmmLanes(&s->regs_.vec_, 6, 8);
  qbarm_SetXmmLaneSlot(&s->regs_.vec_, 6, v, 8);
  // The stub writes the pending state back with instructions that leave the flags alone, so its
  // branch still sees the exit's condition. It tests the inverse, ge, and skips to the ret at
  // 0x28, so X18 receives 0x401234, built from 0x1234 and 0x40 shifted by 16, only when lt holds.
  qbarm_AddExitCompCodeEntry(s, 0x401000, 0x401234, 11 /* lt */);
  EXPECT_EQ(b->Comp(), (Lines{zt_Fmt("str x%d, [sp, #160]", r), zt_Fmt("mov v22.d[0], v%u.d[0]", v),
                              "mov x19, x21", "ldr x0, [sp, #1368]", "mov x20, x0",
                              zt_Fmt("orr w0, wzr, #0x%x", ocp), "str x0, [sp, #208]", "b.ge 0x28",
                              "mov x18, #0x1234", "movk x18, #0x40, lsl #16", "ret"}));
}

}  // namespace
