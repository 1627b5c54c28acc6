// Packed arithmetic opers mapped and run on the AArch64 CPU, against the results the host
// x86 CPU's SSE instructions give for the same inputs (ZT_PACKED_TABLE, written by
// qbarm_packed_oracle.c).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_packed_cases.h"
#include "mapper/tests/zt_simd_run.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

using namespace zt_packed;

zt_SimdRunner& Runner() {
  static zt_SimdRunner r;
  return r;
}

// Builds the oper of a row; returns the register the result is read from (16 + MMX number
// for MMX results).
uint32_t BuildRow(zt_SimdRunner& r, const Row& row) {
  r.Begin();
  const qir_Arg x0 = r.Xmm(0), x1 = r.Xmm(1), x2 = r.Xmm(2), x3 = r.Xmm(3);
  switch (row.shape) {
    case kDest: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x1); return 1;
    case kNew: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x0); return 0;
    case kSwap: r.Emit(row.opcode, row.format, x2, x1, kQirNoArg, x1); return 1;
    case kSrcDest: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x2); return 2;
    case kVreg: {
      const qir_Arg v = r.NewV();
      r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, v);
      r.Emit(QIR_POR, Fmt(4, 0), v, v, kQirNoArg, x0);
      return 0;
    }
    case kUnary: r.Emit(row.opcode, row.format, x1, kQirNoArg, kQirNoArg, x1); return 1;
    case kFma: r.Emit(row.opcode, row.format, x1, x2, x3, x3); return 3;
    case kFmaNew: r.Emit(row.opcode, row.format, x1, x2, x3, x0); return 0;
    case kSelNew: r.Emit(row.opcode, row.format, x1, x2, x3, x0); return 0;
    case kSelA: r.Emit(row.opcode, row.format, x1, x2, x3, x1); return 1;
    case kSelB: r.Emit(row.opcode, row.format, x1, x2, x3, x2); return 2;
    case kSelC: r.Emit(row.opcode, row.format, x1, x2, x3, x3); return 3;
    case kMm: {
      const qir_Arg a = r.Mm(1), b = r.Mm(2), d = r.NewV();
      r.Emit(row.opcode, row.format, a, b, kQirNoArg, d);
      r.StoreMm(0, d);
      return 16;
    }
  }
  return 0;
}

void RunRow(const Row& row, uint64_t fpcr = 0, const char* tableName = nullptr) {
  const auto& table = Table();
  const auto it = table.find(tableName ? tableName : row.name);
  ASSERT_TRUE(it != table.end()) << "no oracle cases for " << row.name;
  zt_SimdRunner& r = Runner();
  const uint32_t resultReg = BuildRow(r, row);
  ASSERT_EQ(r.Map(), kQbarmMapOk) << row.name;
  int failures = 0;
  for (const Case& k : it->second) {
    zt_SimdState in{};
    for (uint32_t i = 0; i < 16; ++i) in.xmm[0][i] = uint8_t(0xA5 + i);
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    memcpy(in.xmm[3], k.c, 16);
    memcpy(&in.mm[1], k.a, 8);
    memcpy(&in.mm[2], k.b, 8);
    in.mm[0] = 0x5A5A5A5A5A5A5A5Aull;
    const zt_SimdState out = r.Run(in, fpcr);
    uint8_t got[16];
    uint32_t bytes = 16;
    if (resultReg == 16) {
      memcpy(got, &out.mm[0], 8);
      bytes = 8;
    } else {
      memcpy(got, out.xmm[resultReg], 16);
    }
    if (row.check & kLow8) bytes = 8;
    bool ok = true;
    if (row.check & (kF32 | kF64)) {
      const uint32_t lane = (row.check & kF32) ? 4 : 8;
      for (uint32_t i = 0; i < bytes / lane; ++i) ok = FloatLaneMatches(k, got, i, lane, row.check) && ok;
    } else {
      ok = memcmp(got, k.r, bytes) == 0;
    }
    // The inputs the oper does not write stay as they were.
    for (uint32_t x = 1; x <= 3; ++x)
      if (x != resultReg) ok = ok && memcmp(out.xmm[x], in.xmm[x], 16) == 0;
    if (!ok && ++failures <= 5)
      ADD_FAILURE() << row.name << " (shape " << int(row.shape) << ") a=" << Hex(k.a)
                    << " b=" << Hex(k.b) << " c=" << Hex(k.c) << "\n  x86 " << Hex(k.r, bytes)
                    << "\n  got " << Hex(got, bytes);
  }
  EXPECT_EQ(failures, 0) << row.name << " over " << it->second.size() << " cases";
}

TEST(PackedExec, EveryFamilyMatchesTheHostCpu) {
  ASSERT_FALSE(Table().empty()) << ZT_PACKED_TABLE;
  gTally = {};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    RunRow(row);
  }
  printf("float lanes compared: %llu; by design: %llu generated-NaN sign, %llu NaN operand "
         "priority, %llu step constants\n",
         (unsigned long long)gTally.lanes, (unsigned long long)gTally.generatedSign,
         (unsigned long long)gTally.priority, (unsigned long long)gTally.stepConstant);
}

// Rounding selector 5 rounds in the current mode: FPCR's mode plays MXCSR's.
TEST(PackedExec, RoundingInTheCurrentModeFollowsFpcr) {
  static const char* const kModes[4] = {"rn", "rd", "ru", "rz"};
  static const uint64_t kFpcr[4] = {0, 2ull << 22, 1ull << 22, 3ull << 22};
  for (uint32_t m = 0; m < 4; ++m) {
    const std::string ps = std::string("roundps_cur_") + kModes[m];
    const std::string pd = std::string("roundpd_cur_") + kModes[m];
    RunRow({"roundps_cur", QIR_PROUND, Fmt(4, 2, 1, Sel(5)), kUnary, kF32}, kFpcr[m], ps.c_str());
    RunRow({"roundpd_cur", QIR_PROUND, Fmt(4, 3, 1, Sel(5)), kUnary, kF64}, kFpcr[m], pd.c_str());
  }
}

// Constants: the value of every lane, whichever form loads it.
TEST(PackedExec, ConstantsFillEveryLane) {
  const struct {
    uint16_t format;
    uint64_t value;
  } cases[] = {
      {Fmt(4, 2), 0},           {Fmt(4, 1), 0x1234},          {Fmt(4, 0), 0xFF},
      {Fmt(4, 2), 0x4500},      {Fmt(4, 2, 1), 0x3F800000},   {Fmt(4, 3), 0x1234567890ABCDEFull},
      {Fmt(4, 1), 0x12345},     // wider than the element: the element's bits
      {Fmt(3, 3), 0x1234567890ABCDEFull}, {Fmt(3, 3, 1), 0x3FF0000000000000ull},
      {Fmt(3, 1), 0xFF01},
  };
  zt_SimdRunner& r = Runner();
  for (const auto& k : cases) {
    const bool mmx = (k.format & 7) == 3;
    r.Begin();
    if (mmx) {
      const qir_Arg v = r.NewV();
      r.Emit(QIR_IMOV, k.format, qir_MakeLiteral(r.block(), k.value), kQirNoArg, kQirNoArg, v);
      r.StoreMm(0, v);
    } else {
      r.Emit(QIR_IMOV, k.format, qir_MakeLiteral(r.block(), k.value), kQirNoArg, kQirNoArg, r.Xmm(5));
    }
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    zt_SimdState in{};
    memset(in.xmm[5], 0x77, 16);
    const zt_SimdState out = r.Run(in);
    const uint32_t e = 1u << ((k.format >> 3) & 7);
    const uint64_t lane = e == 8 ? k.value : k.value & ((uint64_t(1) << (8 * e)) - 1);
    const uint8_t* got = mmx ? reinterpret_cast<const uint8_t*>(&out.mm[0]) : out.xmm[5];
    for (uint32_t i = 0; i < (mmx ? 8u : 16u) / e; ++i) {
      uint64_t v = 0;
      memcpy(&v, got + i * e, e);
      EXPECT_EQ(v, lane) << std::hex << k.format << " " << k.value << " lane " << i;
    }
  }
}

// An 8-byte add of one 64-bit lane over an XMM register leaves its upper half alone.
TEST(PackedExec, OneLaneAddKeepsTheUpperHalf) {
  const auto& cases = Table().at("paddq");
  zt_SimdRunner& r = Runner();
  r.Begin();
  r.Emit(QIR_PADD, Fmt(3, 3), r.Xmm(1), r.Xmm(2), kQirNoArg, r.Xmm(1));
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  for (const Case& k : cases) {
    zt_SimdState in{};
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    const zt_SimdState out = r.Run(in);
    EXPECT_EQ(Hex(out.xmm[1], 8), Hex(k.r, 8));
    EXPECT_EQ(Hex(out.xmm[1] + 8, 8), Hex(k.a + 8, 8));
  }
}

// With --fast-math a float min or max is one FMIN/FMAX: ordered operands give the x86
// result, a NaN operand propagates as AArch64 defines.
TEST(PackedExec, FastMathMinIsOneInstruction) {
  gOptionBools[OPTION_ID_fast_math].value = true;
  zt_SimdRunner& r = Runner();
  r.Begin();
  const qir_Oper* o = r.Emit(QIR_PMIN, Fmt(4, 2, 1, kMode), r.Xmm(1), r.Xmm(2), kQirNoArg, r.Xmm(1));
  const qbarm_MapResult mapped = r.Map();
  gOptionBools[OPTION_ID_fast_math].value = false;
  ASSERT_EQ(mapped, kQbarmMapOk);
  const uint32_t first = o->hostOffset_ / 4, next = (o + 1)->hostOffset_ / 4;
  ASSERT_EQ(next - first, 1u);
  EXPECT_EQ(r.code()[first], 0x4EB2F631u);  // fmin v17.4s, v17.4s, v18.4s
  uint32_t ordered = 0;
  for (const Case& k : Table().at("minps")) {
    zt_SimdState in{};
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    const zt_SimdState out = r.Run(in);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t a = Lane(k.a, i, 4), b = Lane(k.b, i, 4);
      // Both zeros of different sign: x86 returns the second, FMIN the negative one.
      const bool zeros = ((a | b) & 0x7FFFFFFF) == 0 && a != b;
      if (IsNan(a, 4) || IsNan(b, 4) || zeros) continue;
      ++ordered;
      EXPECT_EQ(Lane(out.xmm[1], i, 4), Lane(k.r, i, 4)) << std::hex << a << " " << b;
    }
  }
  EXPECT_GT(ordered, 500u);
}

// Selectors 1, 6 and 7 of pround name no rounding: the mapping stops.
TEST(PackedExec, InvalidRoundingModeIsFatal) {
  const struct {
    uint16_t format;
    const char* where;
  } cases[] = {{Fmt(4, 2, 1, Sel(1)), "qbarm_mapper_armv8:4258"},
               {Fmt(4, 3, 1, Sel(6) | kScalar), "qbarm_mapper_armv8:4232"},
               {Fmt(4, 2, 1, Sel(7)), "qbarm_mapper_armv8:4258"}};
  for (const auto& k : cases) {
    const zt_ChildResult c = zt_RunChild([&] {
      zt_SimdRunner& r = Runner();
      r.Begin();
      r.Emit(QIR_PROUND, k.format, r.Xmm(1), kQirNoArg, kQirNoArg, r.Xmm(1));
      r.Map();
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(zt_FatalHead(c.out),
              std::string("\nqbarm_MapQirPRound: invalid mode\n\n[Pid N] zor_Error at ") + k.where + "\n");
  }
}

// The estimates are the AArch64 ones (FRECPE/FRSQRTE, 8 bits), not x86's 12-bit rcpps and
// rsqrtps: their bound is checked against the exact values, and the front end's own
// reciprocal (1.0 / x through pdiv) against x86's documented bound of 1.5 * 2^-12.
TEST(PackedExec, ReciprocalEstimatesStayWithinTheirBounds) {
  zt_SimdRunner& r = Runner();
  for (const bool rsqrt : {false, true}) {
    r.Begin();
    r.Emit(rsqrt ? QIR_PRSQRTEST : QIR_PRCPEST, Fmt(4, 2, 1), r.Xmm(1), kQirNoArg, kQirNoArg, r.Xmm(2));
    const qir_Arg one = r.NewV(), root = r.NewV();
    r.Emit(QIR_IMOV, Fmt(4, 2, 1), qir_MakeLiteral(r.block(), 0x3F800000), kQirNoArg, kQirNoArg, one);
    if (rsqrt) {
      r.Emit(QIR_PSQRT, Fmt(4, 2, 1), r.Xmm(1), kQirNoArg, kQirNoArg, root);
      r.Emit(QIR_PDIV, Fmt(4, 2, 1), one, root, kQirNoArg, r.Xmm(3));
    } else {
      r.Emit(QIR_PDIV, Fmt(4, 2, 1), one, r.Xmm(1), kQirNoArg, r.Xmm(3));
    }
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    double worstEstimate = 0, worstX86 = 0, worstDivide = 0;
    uint32_t lanes = 0;
    for (const Case& k : Table().at(rsqrt ? "rsqrtps" : "rcpps")) {
      zt_SimdState in{};
      memcpy(in.xmm[1], k.a, 16);
      const zt_SimdState out = r.Run(in);
      for (uint32_t i = 0; i < 4; ++i) {
        float x, est, x86, div;
        memcpy(&x, k.a + 4 * i, 4);
        memcpy(&est, out.xmm[2] + 4 * i, 4);
        memcpy(&x86, k.r + 4 * i, 4);
        memcpy(&div, out.xmm[3] + 4 * i, 4);
        // Normal inputs whose result is normal too (x86 flushes tiny results to zero).
        if (!isnormal(x) || fabsf(x) > 1e37f || (rsqrt && x < 0)) continue;
        const double exact = rsqrt ? 1.0 / sqrt(double(x)) : 1.0 / double(x);
        ++lanes;
        worstEstimate = fmax(worstEstimate, fabs(est - exact) / fabs(exact));
        worstX86 = fmax(worstX86, fabs(x86 - exact) / fabs(exact));
        worstDivide = fmax(worstDivide, fabs(div - exact) / fabs(exact));
      }
    }
    printf("%s over %u lanes: estimate %.3g (bound 2^-8 = %.3g), x86 %.3g, front-end divide %.3g\n",
           rsqrt ? "rsqrt" : "rcp", lanes, worstEstimate, 1.0 / 256, worstX86, worstDivide);
    EXPECT_GT(lanes, 300u);
    EXPECT_LE(worstEstimate, 1.0 / 256);
    EXPECT_LE(worstX86, 1.5 / 4096);
    // Correctly rounded (one rounding) or, for the root, two roundings.
    EXPECT_LE(worstDivide, rsqrt ? 2 * 0x1p-24 : 0x1p-24);
  }
}

// Loads and stores of guest memory at the address in rsi, each access size and lane.
TEST(PackedExec, LoadsAndStoresMoveTheBytesTheyName) {
  zt_SimdRunner& r = Runner();
  uint8_t* mem = r.data();
  const struct {
    uint16_t opcode, format;
    uint32_t offset, bytes, lane;  // lane: byte offset in the register
    bool zeroing;
  } cases[] = {
      {QIR_PLOAD, Fmt(4, 4, 0, 0x4000), 3, 16, 0, true},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x4000), 16, 16, 0, true},
      {QIR_PLOAD, Fmt(4, 2, 0, 0xA000), 5, 4, 0, true},
      {QIR_PLOAD, Fmt(4, 3, 0, 0xB000), 8, 8, 0, true},
      {QIR_PLOAD, Fmt(4, 0, 0, 0x8000), 7, 1, 0, true},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x9000), 2, 2, 0, true},
      {QIR_PLOAD, Fmt(4, 0, 0, 0x0D00), 9, 1, 13, false},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x1600), 1, 2, 12, false},
      {QIR_PLOADH, Fmt(4, 2, 0, 0x2100), 4, 4, 4, false},
      {QIR_PLOAD, Fmt(4, 3, 0, 0x3100), 0, 8, 8, false},
      {QIR_PSTORE, Fmt(4, 4, 0, 0x4000), 1, 16, 0, false},
      {QIR_PSTORE, Fmt(4, 3, 0, 0x4000), 32, 16, 0, false},
      {QIR_PSTORE, Fmt(4, 2, 0, 0x2300), 6, 4, 12, false},
      {QIR_PSTOREH, Fmt(4, 0, 0, 0x0F00), 2, 1, 15, false},
      {QIR_PSTORE, Fmt(4, 3, 0, 0x3000), 24, 8, 0, false},
  };
  for (const auto& k : cases) {
    const bool store = k.opcode == QIR_PSTORE || k.opcode == QIR_PSTOREH;
    r.Begin();
    r.Emit(k.opcode, k.format, qir_ArgQG(QIR_QG_RSI), store ? r.Xmm(4) : kQirNoArg, kQirNoArg,
           store ? kQirNoArg : r.Xmm(4));
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    for (uint32_t i = 0; i < 64; ++i) mem[i] = uint8_t(0x30 + 7 * i);
    uint8_t before[64];
    memcpy(before, mem, 64);
    zt_SimdState in{};
    for (uint32_t i = 0; i < 16; ++i) in.xmm[4][i] = uint8_t(0xC0 + i);
    in.gpr[QIR_QG_RSI] = uintptr_t(mem + k.offset);
    const zt_SimdState out = r.Run(in);
    uint8_t wantReg[16], wantMem[64];
    memcpy(wantReg, in.xmm[4], 16);
    memcpy(wantMem, before, 64);
    if (store) {
      memcpy(wantMem + k.offset, in.xmm[4] + k.lane, k.bytes);
    } else {
      if (k.zeroing) memset(wantReg, 0, 16);
      memcpy(wantReg + k.lane, before + k.offset, k.bytes);
    }
    EXPECT_EQ(Hex(out.xmm[4]), Hex(wantReg)) << std::hex << k.format;
    EXPECT_EQ(memcmp(mem, wantMem, 64), 0) << std::hex << k.format;
  }
}

}  // namespace
