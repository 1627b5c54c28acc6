// The sequences of the packed lowering in the cases where the choice of instructions is the
// point (constant forms, single 64-bit lanes, register aliasing, fault sites), as the cross
// objdump reads them. Guest XMMk lives in V(16 + k); results in V registers take V0 up.
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_mapinsn.h"
#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_binutils.h"

namespace {

constexpr uint16_t Fmt(uint32_t v, uint32_t e, uint32_t flt = 0, uint32_t extra = 0) {
  return uint16_t(v | e << 3 | flt << 6 | extra);
}
qir_Arg X(uint32_t k) { return qir_ArgSimdG(k); }

class PackedListing : public zt::Test {
 protected:
  void SetUp() override { rig.Clear(); }
  qir_Oper* Emit(uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                 qir_Arg res) {
    qir_Oper* o = qir_Emit3(&rig.block, opcode, op1, op2, op3, res);
    o->extra_ = format;
    o->used_ = o->nonzero_ = kQirSimdBytesNotComputed;
    return o;
  }
  // Maps the block's opers one by one; the listing of everything emitted.
  std::vector<std::string> Map() {
    rig.Start();
    for (uint32_t i = 0; i < rig.block.operCount_; ++i) {
      qir_Oper* o = &rig.block.opers_[i];
      o->hostOffset_ = rig.Mark();
      qbarm_MapInstruction(o, &rig.st);
      qbarm_EndInstructionUses(o, &rig.st);
    }
    return zt_Disassemble(rig.WordsSince(0));
  }
  zt_MapperRig& rig = zt_Rig();
};

using Lines = std::vector<std::string>;

TEST_F(PackedListing, ConstantsTakeTheShortestForm) {
  const struct {
    const char* what;
    uint16_t format;
    uint64_t value;
    bool toV;
    Lines want;
  } cases[] = {
      {"zero", Fmt(4, 2), 0, false, {"eor v16.16b, v16.16b, v16.16b"}},
      // Two different non-zero bytes: no modified immediate, so a general register and DUP.
      {"halfword 0x1234", Fmt(4, 1), 0x1234, false, {"mov x0, #0x1234", "dup v16.8h, w0"}},
      {"byte 0xff", Fmt(4, 0), 0xFF, false, {"movi v16.2d, #0xffffffffffffffff"}},
      {"word 0x4500", Fmt(4, 2), 0x4500, false, {"movi v16.4s, #0x45, lsl #8"}},
      {"single 1.0", Fmt(4, 2, 1), 0x3F800000, false, {"fmov v16.4s, #1.000000000000000000e+00"}},
      // A single 64-bit lane: INS keeps the upper half that an 8-byte value does not own.
      {"one 64-bit lane", Fmt(3, 3), 0x1234567890ABCDEFull, true,
       {"mov x0, #0xcdef", "movk x0, #0x90ab, lsl #16", "movk x0, #0x5678, lsl #32",
        "movk x0, #0x1234, lsl #48", "mov v0.d[0], x0"}},
      // The double-precision FMOV immediate exists only over 16 bytes.
      {"double 1.0 in 8 bytes", Fmt(3, 3, 1), 0x3FF0000000000000ull, true,
       {"fmov v0.2d, #1.000000000000000000e+00"}},
  };
  for (const auto& k : cases) {
    rig.Clear();
    const qir_Arg res = k.toV ? qir_NewVreg(&rig.block) : X(0);
    Emit(QIR_IMOV, k.format, qir_MakeLiteral(&rig.block, k.value), kQirNoArg, kQirNoArg, res);
    EXPECT_EQ(Map(), k.want) << k.what;
  }
}

TEST_F(PackedListing, AddOfOneMmxLaneKeepsTheUpperHalf) {
  Emit(QIR_PADD, Fmt(3, 3), X(1), X(2), kQirNoArg, X(1));
  EXPECT_EQ(Map(), (Lines{"add v0.2d, v17.2d, v18.2d", "mov v17.d[0], v0.d[0]"}));
}

TEST_F(PackedListing, BitSelectCostsDependOnWhichSourceIsTheResult) {
  const struct {
    uint32_t res;
    Lines want;
  } cases[] = {
      {0, {"mov v0.16b, v19.16b", "bsl v0.16b, v18.16b, v17.16b", "mov v16.16b, v0.16b"}},
      {1, {"bit v17.16b, v18.16b, v19.16b"}},
      {2, {"bif v18.16b, v17.16b, v19.16b"}},
      {3, {"bsl v19.16b, v18.16b, v17.16b"}},
  };
  for (const auto& k : cases) {
    rig.Clear();
    Emit(QIR_PBITSELECT, Fmt(4, 2), X(1), X(2), X(3), X(k.res));
    EXPECT_EQ(Map(), k.want) << "result xmm" << k.res;
  }
}

TEST_F(PackedListing, SaturatingPackProtectsASourceThatIsTheResult) {
  Emit(QIR_PACK, Fmt(4, 1, 0, 1u << 12), X(1), X(2), kQirNoArg, X(2));
  EXPECT_EQ(Map(), (Lines{"mov v0.16b, v18.16b", "sqxtn v18.8b, v17.8h", "sqxtn2 v18.16b, v0.8h"}));
  rig.Clear();
  Emit(QIR_PACK, Fmt(4, 1, 0, 3u << 12), X(1), X(2), kQirNoArg, X(1));
  EXPECT_EQ(Map(), (Lines{"sqxtun v17.8b, v17.8h", "sqxtun2 v17.16b, v18.8h"}));
}

TEST_F(PackedListing, MmxPackAssemblesBothSourcesFirst) {
  const qir_Arg a = qir_NewVreg(&rig.block), b = qir_NewVreg(&rig.block);
  const qir_Arg d = qir_NewVreg(&rig.block);
  // Two 8-byte values in V0 and V1 (the loads stand for the MMX registers).
  Emit(QIR_PLOADH, Fmt(3, 3, 0, 0xB000), qir_ArgQG(QIR_QG_RSI), kQirNoArg, kQirNoArg, a);
  Emit(QIR_PLOADH, Fmt(3, 3, 0, 0xB000), qir_ArgQG(QIR_QG_RDI), kQirNoArg, kQirNoArg, b);
  Emit(QIR_PACK, Fmt(3, 1, 0, 1u << 12), a, b, kQirNoArg, d);
  Emit(QIR_PSTOREH, Fmt(3, 3, 0, 0x3000), qir_ArgQG(QIR_QG_RBX), d, kQirNoArg, kQirNoArg);
  EXPECT_EQ(Map(), (Lines{"ldr d0, [x25]", "ldr d1, [x24]", "mov v3.d[0], v0.d[0]",
                          "mov v3.d[1], v1.d[0]", "sqxtn v2.8b, v3.8h", "st1 {v2.d}[0], [x27]"}));
}

TEST_F(PackedListing, X86MinMaxRuleAndItsCopy) {
  Emit(QIR_PMIN, Fmt(4, 2, 1, 0x8000), X(1), X(2), kQirNoArg, X(1));
  // A lane equal to zero keeps only its sign bit: under DAZ a denormal result is a zero.
  EXPECT_EQ(Map(), (Lines{"fcmgt v0.4s, v18.4s, v17.4s", "bsl v0.16b, v17.16b, v18.16b",
                          "fcmeq v1.4s, v0.4s, #0.0", "ushr v1.4s, v1.4s, #1",
                          "bic v17.16b, v0.16b, v1.16b"}));
  // The scalar form copies with FMOV, which moves a signalling NaN unchanged.
  rig.Clear();
  Emit(QIR_PMAX, Fmt(4, 3, 1, 0x8080), X(1), X(2), kQirNoArg, X(1))->used_ = 8;
  EXPECT_EQ(Map(), (Lines{"fcmgt d0, d17, d18", "bsl v0.16b, v17.16b, v18.16b", "fcmeq d1, d0, #0.0",
                          "ushr v1.2d, v1.2d, #1", "bic v0.16b, v0.16b, v1.16b", "fmov d17, d0"}));
}

TEST_F(PackedListing, EvenLaneWideningMultiply) {
  // x86 pmuludq: 32-bit lanes 0 and 2 of each source into two 64-bit products.
  Emit(QIR_PMUL, Fmt(4, 3, 0, 2u << 8), X(1), X(2), kQirNoArg, X(1));
  EXPECT_EQ(Map(), (Lines{"umull v0.2d, v17.2s, v18.2s", "umull2 v1.2d, v17.4s, v18.4s",
                          "uzp1 v17.2d, v0.2d, v1.2d"}));
}

TEST_F(PackedListing, LoadsAndStoresOfGuestMemoryRecordAFaultSite) {
  const struct {
    const char* what;
    uint16_t opcode;
    uint16_t format;
    const char* want;
    bool faultSite;
  } cases[] = {
      {"16 bytes", QIR_PLOAD, Fmt(4, 4, 0, 0x4000), "ldr q16, [x25]", true},
      {"16 bytes of words", QIR_PLOAD, Fmt(4, 2, 0, 0x4000), "ld1 {v16.4s}, [x25]", true},
      {"zeroing 4 bytes", QIR_PLOAD, Fmt(4, 2, 0, 0xA000), "ldr s16, [x25]", true},
      {"byte lane 13", QIR_PLOAD, Fmt(4, 0, 0, 0x0D00), "ld1 {v16.b}[13], [x25]", true},
      {"halfword lane 5", QIR_PLOAD, Fmt(4, 1, 0, 0x1500), "ld1 {v16.h}[5], [x25]", true},
      {"word lane 3", QIR_PLOAD, Fmt(4, 2, 0, 0x2300), "ld1 {v16.s}[3], [x25]", true},
      {"host doubleword lane 1", QIR_PLOADH, Fmt(4, 3, 0, 0x3100), "ld1 {v16.d}[1], [x25]", false},
      {"store 16 bytes", QIR_PSTORE, Fmt(4, 4, 0, 0x4000), "str q16, [x25]", true},
      {"store word lane 2", QIR_PSTORE, Fmt(4, 2, 0, 0x2200), "st1 {v16.s}[2], [x25]", true},
      {"host store 8 bytes", QIR_PSTOREH, Fmt(4, 3, 0, 0x3000), "st1 {v16.d}[0], [x25]", false},
  };
  for (const auto& k : cases) {
    rig.Clear();
    const bool store = k.opcode == QIR_PSTORE || k.opcode == QIR_PSTOREH;
    qir_Oper* o = Emit(k.opcode, k.format, qir_ArgQG(QIR_QG_RSI), store ? X(0) : kQirNoArg,
                       kQirNoArg, store ? kQirNoArg : X(0));
    o->guestAddr_ = 0x401234;
    EXPECT_EQ(Map(), Lines{k.want}) << k.what;
    ASSERT_EQ(rig.st.compCodeCount_, k.faultSite ? 1u : 0u) << k.what;
    if (k.faultSite) {
      EXPECT_EQ(rig.st.compCode_[0].mainOffset_, 0u) << k.what;
      EXPECT_EQ(rig.st.compCode_[0].guestAddr_, 0x401234u) << k.what;
    }
  }
}

TEST_F(PackedListing, FieldCombinationsOutsideTheTablesEmitNothing) {
  Emit(QIR_PDIV, Fmt(4, 2), X(1), X(2), kQirNoArg, X(1));                 // integer divide
  Emit(QIR_PMUL, Fmt(4, 1, 0, 7u << 8), X(1), X(2), kQirNoArg, X(1));     // selector 7
  Emit(QIR_PLOAD, Fmt(4, 2, 0, 0x5000), qir_ArgQG(QIR_QG_RSI), kQirNoArg, kQirNoArg, X(1));
  Emit(QIR_PRCPSTEP, Fmt(4, 2), X(1), X(2), kQirNoArg, X(1));             // integer step
  EXPECT_EQ(Map(), Lines{});
}

}  // namespace
