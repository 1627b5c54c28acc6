// Packed opers through the interpreter against the results the host x86 CPU's SSE
// instructions give for the same inputs: the rows and the oracle table the mapper's packed
// test uses (mapper/tests/zt_packed_cases.h), each row run as a one-oper block on guest XMM
// registers (or V registers for the MMX and V-result shapes). Rows whose oper or form the
// interpreter refuses are counted apart by name.
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_packed_cases.h"
#include "mapper/tests/zt_perm_cases.h"
#include "mapper/tests/zt_simdcvt_cases.h"
#include "msem/msem_context.h"
#include "msem/msem_interp.h"

namespace {

using namespace zt_packed;

// Forms without an interpretation (the process would stop): the opers the interpreter
// refuses, the fused multiply-add form of pmul, the long absolute difference, saturating
// abs and neg, and pmul types past 5.
bool Refused(const Row& row) {
  const qir_SimdFormatArg f{row.format};
  switch (row.opcode) {
    case QIR_PORN: case QIR_PSUBHALF: case QIR_PADDHN: case QIR_PSUBHN: case QIR_PRSQRTEST: case QIR_PRCPEST:
    case QIR_PRSQRTSTEP: case QIR_PRCPSTEP: case QIR_PHMIN: case QIR_PHMAX: case QIR_PNOT: case QIR_PTRN:
    case QIR_PNARROW: case QIR_PBITCNT:
      return true;
    case QIR_PMUL: return f.getPackType() == qir_SimdFormatArg::kPackTypeFloat ? f.selector() != 0 : (f.selector() & 7) >= 6;
    case QIR_PABSDIFF: return f.modeBit() != 0;
    case QIR_PABS: case QIR_PNEG: return f.getPackType() != qir_SimdFormatArg::kPackTypeFloat && f.getSaturate() != 0;
    default: return false;
  }
}

// The signed halving add: the interpreter rounds its halved sum toward zero, the translated
// code (SHADD, SRHADD) toward minus infinity, which is what the oracle rows hold. No x86
// instruction has a signed halving add, so the front end never emits it.
bool DefinedApart(const Row& row) {
  return row.opcode == QIR_PADDHALF && qir_SimdFormatArg{row.format}.isSigned();
}

struct Runner {
  qir_Block block;
  msem_InterpState state;
};
Runner& R() {
  static Runner r;
  return r;
}

void SetFpcr(uint64_t v) { asm volatile("msr fpcr, %0" ::"r"(v)); }

// Builds and runs the row's oper on one case; the result bytes go to got (16, or 8 for the
// MMX shape), and false when an input it does not write changed.
bool RunCase(const Row& row, const Case& k, uint8_t* got, uint32_t* bytes) {
  Runner& r = R();
  qir_ResetBlock(&r.block);
  r.state.block_ = &r.block;
  r.state.trace_ = nullptr;
  msem_GuestContext* ctx = msem_CurrentContext();
  for (uint32_t i = 0; i < 16; ++i) ctx->xmm_[0][i] = uint8_t(0xA5 + i);
  memcpy(ctx->xmm_[1], k.a, 16);
  memcpy(ctx->xmm_[2], k.b, 16);
  memcpy(ctx->xmm_[3], k.c, 16);
  const qir_Arg x0 = qir_ArgSimdG(0), x1 = qir_ArgSimdG(1), x2 = qir_ArgSimdG(2), x3 = qir_ArgSimdG(3);
  qir_Arg a = x1, b = x2, c = kQirNoArg, res = x1;
  uint32_t from = 1;  // where the result is read: xmm n, or 16 for a V
  switch (row.shape) {
    case kDest: break;
    case kNew: res = x0, from = 0; break;
    case kSwap: a = x2, b = x1; break;
    case kSrcDest: res = x2, from = 2; break;
    case kUnary: b = kQirNoArg; break;
    case kFma: c = x3, res = x3, from = 3; break;
    case kFmaNew: case kSelNew: c = x3, res = x0, from = 0; break;
    case kSelA: c = x3; break;
    case kSelB: c = x3, res = x2, from = 2; break;
    case kSelC: c = x3, res = x3, from = 3; break;
    case kVreg: case kMm: {
      // The operands come into V registers from xmm4 and xmm5 (8 bytes for the MMX shape).
      const uint32_t n = row.shape == kMm ? 8 : 16;
      memset(ctx->xmm_[4], 0, 16);
      memset(ctx->xmm_[5], 0, 16);
      memcpy(ctx->xmm_[4], k.a, n);
      memcpy(ctx->xmm_[5], k.b, n);
      const qir_Arg va = qir_NewVreg(&r.block), vb = qir_NewVreg(&r.block);
      res = qir_NewVreg(&r.block);
      qir_Emit2(&r.block, QIR_POR, qir_ArgSimdG(4), qir_ArgSimdG(4), va)->extra_ = Fmt(4, 0);
      qir_Emit2(&r.block, QIR_POR, qir_ArgSimdG(5), qir_ArgSimdG(5), vb)->extra_ = Fmt(4, 0);
      a = va, b = vb, from = 16;
      break;
    }
  }
  qir_Oper* o = qir_Emit3(&r.block, row.opcode, a, b, c, res);
  o->extra_ = row.format;
  o->guestAddr_ = 0x1000;
  qir_Emit1(&r.block, QIR_END, kQirNoArg, kQirNoArg);
  msem_InterpRunBlock(&r.state);
  *bytes = row.shape == kMm ? 8 : 16;
  if (row.check & kLow8) *bytes = 8;
  memcpy(got, from == 16 ? static_cast<const void*>(&r.state.v_[qir_ArgNumber(res)]) : ctx->xmm_[from], 16);
  bool inputsKept = true;
  for (uint32_t x = 1; x <= 3; ++x) {
    const uint8_t* in = x == 1 ? k.a : x == 2 ? k.b : k.c;
    if (x != from) inputsKept = inputsKept && memcmp(ctx->xmm_[x], in, 16) == 0;
  }
  return inputsKept;
}

int RunRow(const Row& row, const char* tableName = nullptr) {
  const auto it = Table().find(tableName ? tableName : row.name);
  if (it == Table().end()) {
    ADD_FAILURE() << "no oracle cases for " << row.name;
    return 1;
  }
  int failures = 0;
  for (const Case& k : it->second) {
    uint8_t got[16];
    uint32_t bytes = 16;
    bool ok = RunCase(row, k, got, &bytes);
    if (row.check & (kF32 | kF64)) {
      const uint32_t lane = (row.check & kF32) ? 4 : 8;
      for (uint32_t i = 0; i < bytes / lane; ++i) ok = FloatLaneMatches(k, got, i, lane, row.check) && ok;
    } else {
      ok = ok && memcmp(got, k.r, bytes) == 0;
    }
    if (!ok && ++failures <= 3)
      ADD_FAILURE() << row.name << " (shape " << int(row.shape) << ") a=" << Hex(k.a) << " b=" << Hex(k.b)
                    << " c=" << Hex(k.c) << "\n  x86 " << Hex(k.r, bytes) << "\n  got " << Hex(got, bytes);
  }
  return failures;
}

TEST(InterpPacked, EveryInterpretedFamilyMatchesTheHostCpu) {
  ASSERT_FALSE(Table().empty()) << ZT_PACKED_TABLE;
  gTally = {};
  std::set<std::string> refused;
  uint32_t rows = 0;
  for (const Row& row : kRows) {
    if (Refused(row) || DefinedApart(row)) {
      refused.insert(row.name);
      continue;
    }
    SCOPED_TRACE(row.name);
    ++rows;
    EXPECT_EQ(RunRow(row), 0) << row.name;
  }
  printf("%u rows interpreted; float lanes compared: %llu (%llu generated-NaN sign, %llu NaN operand priority)\n",
         rows, (unsigned long long)gTally.lanes, (unsigned long long)gTally.generatedSign,
         (unsigned long long)gTally.priority);
  printf("rows refused by the interpreter or defined apart:");
  for (const std::string& n : refused) printf(" %s", n.c_str());
  printf("\n");
  EXPECT_GT(rows, 150u);
}

// Rounding selector 5 rounds in the current mode, which the interpreter reads from FPCR.
TEST(InterpPacked, RoundingInTheCurrentModeFollowsFpcr) {
  static const char* const kModes[4] = {"rn", "rd", "ru", "rz"};
  static const uint64_t kFpcr[4] = {0, 2ull << 22, 1ull << 22, 3ull << 22};
  for (uint32_t m = 0; m < 4; ++m) {
    const std::string ps = std::string("roundps_cur_") + kModes[m];
    const std::string pd = std::string("roundpd_cur_") + kModes[m];
    SetFpcr(kFpcr[m]);
    const int f = RunRow({"roundps_cur", QIR_PROUND, Fmt(4, 2, 1, Sel(5)), kUnary, kF32}, ps.c_str()) +
                  RunRow({"roundpd_cur", QIR_PROUND, Fmt(4, 3, 1, Sel(5)), kUnary, kF64}, pd.c_str());
    SetFpcr(0);
    EXPECT_EQ(f, 0) << kModes[m];
  }
}

// pcvt over every conversion form the front end emits, under each rounding mode, from xmm1
// into xmm0 holding the case's previous contents: bit-identical to the CPU, indefinite
// values, quietened NaNs and kept lanes included.
TEST(InterpPacked, ConversionsMatchTheCpu) {
  const std::vector<zt_simdcvt::Case> cases = zt_simdcvt::ReadTable();
  ASSERT_GT(cases.size(), 5000u) << ZT_SIMDCVT_TABLE;
  Runner& r = R();
  msem_GuestContext* ctx = msem_CurrentContext();
  int bad = 0;
  for (const zt_simdcvt::Case& c : cases) {
    qir_ResetBlock(&r.block);
    r.state.block_ = &r.block;
    qir_Oper* o = qir_Emit2(&r.block, QIR_PCVT, qir_ArgSimdG(1), qir_ArgS(c.dstFormat), qir_ArgSimdG(0));
    o->extra_ = uint16_t(c.format);
    o->guestAddr_ = 0x1000;
    qir_Emit1(&r.block, QIR_END, kQirNoArg, kQirNoArg);
    memcpy(ctx->xmm_[0], c.dst, 16);
    memcpy(ctx->xmm_[1], c.src, 16);
    SetFpcr(zt_simdcvt::FpcrFor(c.rc));
    msem_InterpRunBlock(&r.state);
    SetFpcr(0);
    if (memcmp(ctx->xmm_[0], c.res, c.compareBytes) != 0 && ++bad <= 10) {
      uint64_t got[2];
      memcpy(got, ctx->xmm_[0], 16);
      ADD_FAILURE() << c.form << " rc " << c.rc << std::hex << " src " << c.src[1] << ":" << c.src[0] << " dst "
                    << c.dst[1] << ":" << c.dst[0] << " cpu " << c.res[1] << ":" << c.res[0] << " got " << got[1]
                    << ":" << got[0];
    }
  }
  EXPECT_EQ(bad, 0);
}

// The builder the perm cases emit through: opers into the runner's block.
struct PermBuilder {
  qir_Block* block() { return &R().block; }
  qir_Arg NewV() { return qir_NewVreg(&R().block); }
  qir_Oper* Emit(uint16_t opcode, uint16_t format, qir_Arg a, qir_Arg b, qir_Arg c, qir_Arg res) {
    qir_Oper* o = qir_Emit3(&R().block, opcode, a, b, c, res);
    o->extra_ = format;
    o->guestAddr_ = 0x1000;
    return o;
  }
};

// Every perm entry in all its operand arrangements: the result register (or rbx) as the
// CPU computed it, every other XMM register unchanged. Returns the runs.
uint32_t RunPermEntries(std::initializer_list<const char*> names) {
  msem_GuestContext* ctx = msem_CurrentContext();
  PermBuilder b;
  uint32_t runs = 0, failures = 0;
  for (const auto& [key, cases] : zt_perm::Table()) {
    bool wanted = false;
    for (const char* n : names) wanted = wanted || std::get<0>(key) == n;
    // Compare kinds the interpreter defines: with zero only equality, integer lanes not 5,
    // 9 or past 9 (the mapper's extra kinds), float lanes up to 9.
    const std::string& name = std::get<0>(key);
    const int kind = std::get<2>(key);
    const bool undefinedKind = ((name == "pcmpz" || name == "cmpz") && kind != 0) ||
                               (name == "pcmpx" && (kind == 5 || kind >= 9)) ||
                               ((name == "cmpp" || name == "cmps") && kind > 9);
    if (!wanted || undefinedKind) continue;
    for (int arr = 0;; ++arr) {
      qir_ResetBlock(&R().block);
      R().state.block_ = &R().block;
      const zt_perm::Form f = zt_perm::Build(b, key, arr);
      if (!f.ok) break;
      qir_Emit1(&R().block, QIR_END, kQirNoArg, kQirNoArg);
      const std::string where = std::get<0>(key) + " " + std::to_string(std::get<1>(key)) + " " +
                                std::to_string(std::get<2>(key)) + " arrangement " + std::to_string(arr);
      for (const zt_perm::Case& c : cases) {
        uint8_t before[16][16];
        for (uint32_t k = 0; k < 16; ++k) memset(ctx->xmm_[k], int(0x30 + k), 16);
        memcpy(ctx->xmm_[1], f.bIntoA ? c.b : c.a, 16);
        memcpy(ctx->xmm_[2], c.b, 16);
        memcpy(before, ctx->xmm_, sizeof before);
        ctx->gpr_[QIR_QG_RAX] = c.b[0];
        ctx->gpr_[QIR_QG_RBX] = 0x5555555555555555ull;
        msem_InterpRunBlock(&R().state);
        ++runs;
        uint64_t got[2];
        memcpy(got, ctx->xmm_[f.reg], 16);
        bool same;
        switch (f.out) {
          case zt_perm::Out::kXmm: same = got[0] == c.r[0] && got[1] == c.r[1]; break;
          case zt_perm::Out::kXmmLow: same = got[0] == c.r[0]; break;
          default:
            got[0] = ctx->gpr_[QIR_QG_RBX];
            got[1] = 0;
            // pbcmp answers 1 where the translated code sets all the low 32 bits.
            same = name == "pbcmp" ? got[0] == (c.r[0] != 0 ? 1u : 0u) : got[0] == c.r[0];
            break;
        }
        for (uint32_t k = 0; k < 16; ++k)
          if (!(f.out != zt_perm::Out::kGpr && k == f.reg) && memcmp(ctx->xmm_[k], before[k], 16) != 0) {
            same = false;
            ADD_FAILURE() << where << ": XMM" << k << " changed";
          }
        if (!same && failures++ < 20) {
          char text[192];
          snprintf(text, sizeof text, "a %016lx:%016lx b %016lx:%016lx want %016lx:%016lx got %016lx:%016lx", c.a[1],
                   c.a[0], c.b[1], c.b[0], c.r[1], c.r[0], got[1], got[0]);
          ADD_FAILURE() << where << ": " << text;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  return runs;
}

TEST(InterpPacked, ComparesShiftsLaneMovesShufflesAndLaneTestsMatchTheCpu) {
  ASSERT_FALSE(zt_perm::Table().empty()) << ZT_PERM_TABLE;
  EXPECT_GT(RunPermEntries({"pcmpeq", "pcmpgt", "pcmpx", "pcmpz", "cmpp", "cmps", "cmpz"}), 2000u);
  EXPECT_GT(RunPermEntries({"pshifti", "pshiftr", "pshiftw"}), 1500u);
  EXPECT_GT(RunPermEntries({"ins", "bcast", "ext", "l2", "l2v", "l3"}), 900u);
  EXPECT_GT(RunPermEntries({"pshufd", "shufps", "pshuflw", "pshufhw", "shufpd", "blendps", "blendpd", "palignr",
                            "unpcklps", "unpckhps", "unpcklpd", "unpckhpd", "movlhps", "movhlps", "movss", "movsd",
                            "movsldup", "movshdup"}),
            3000u);
  EXPECT_GT(RunPermEntries({"pshufb", "signmask", "pbcmp"}), 600u);
}

}  // namespace
