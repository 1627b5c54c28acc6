// Dead-flags elimination on hand-built blocks: flags dead at exits, live across exits with
// the prov_flags mark, read by conditions, getflag, macrocalls and calcflags carry-ins,
// partially redefined, and the operand trimming of arm_logic32 and x86_ptest. Each case
// states the block after the pass (live opers with their flags masks) as worked out by hand.
#include <string.h>

#include <stdio.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "ir/qir_passes.h"
#include "ir/tests/zt_qir.h"
#include "ir/tests/zt_qir_emit.h"
#include "tests/support/zt_golden.h"

namespace zt_qir_dfe_test {
namespace {

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX), kRcx = qir_ArgQG(QIR_QG_RCX);
const qir_Arg kRdx = qir_ArgQG(QIR_QG_RDX), kRbx = qir_ArgQG(QIR_QG_RBX);

struct DfeCase {
  const char* what;
  std::function<void(zt_Ir&)> build;
  const char* after;
  std::function<void(const qir_Block*)> check = nullptr;
};

// add rax, rcx as the front end emits it with a lazy calcflags.
void AddInsn(zt_Ir& ir, uint64_t at, uint32_t ocp = QIR_OCP_ADD64) {
  ir.insn(at);
  ir.e2(QIR_ADD64, kRax, kRcx, kRax);
  ir.calc(ocp, kRax, kRcx);
}

const DfeCase kCases[] = {
    {"two adds, nothing reads their flags, plain exit",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       AddInsn(ir, 0x401003);
       ir.jmp(false);
     },
     "enter add64 add64 jmp"},
    {"two adds, exit with prov_flags: the last keeps all six flags",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       AddInsn(ir, 0x401003);
       ir.jmp(true);
     },
     "enter add64 add64 calcflags/0x7d jmp"},
    {"shift by literal 0 is deleted even with flags live",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e2(QIR_SHL64, kRax, ir.lit(0), kRax);
       ir.calc(QIR_OCP_X86_SHL64, kRax, ir.lit(0));
       ir.jmp(true);
     },
     "enter add64 calcflags/0x7d shl64 jmp"},
    {"shift by a register count may keep the old flags, so the add before it stays",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e2(QIR_SHL64, kRax, kRcx, kRax);
       ir.calc(QIR_OCP_X86_SHL64, kRax, kRcx);
       ir.jmp(true);
     },
     "enter add64 calcflags/0x7d shl64 calcflags/0x7d jmp"},
    {"cmp then jg at the end of a trace without prov_flags",
     [](zt_Ir& ir) {
       ir.enter();
       ir.insn(0x401000);
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       ir.jmpcc(QIR_COND_G_X86, false);
       ir.jmp(false);
     },
     "enter calcflags/0x1c jmpcc jmp"},
    // add; jrcxz; sub; jmp: the taken jrcxz leaves with the add's flags, so with prov_flags they
    // stay live across it although the sub redefines them on the other path.
    {"add, jmpz with prov_flags, sub: the add keeps its flags for the taken exit",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.jmpz(false, kRcx, true);
       ir.insn(0x401005);
       ir.e2(QIR_SUB64, kRax, kRcx, kRax);
       ir.calc(QIR_OCP_SUB64, kRax, kRcx);
       ir.jmp(true);
     },
     "enter add64 calcflags/0x7d jmpz sub64 calcflags/0x7d jmp"},
    {"add, jmpnz with prov_flags, sub: likewise for loop-style exits",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.jmpz(true, kRcx, true);
       ir.insn(0x401005);
       ir.e2(QIR_SUB64, kRax, kRcx, kRax);
       ir.calc(QIR_OCP_SUB64, kRax, kRcx);
       ir.jmp(true);
     },
     "enter add64 calcflags/0x7d jmpnz sub64 calcflags/0x7d jmp"},
    {"add, jmpz without prov_flags, sub: the add's flags are dead",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.jmpz(false, kRcx, false);
       ir.insn(0x401005);
       ir.e2(QIR_SUB64, kRax, kRcx, kRax);
       ir.calc(QIR_OCP_SUB64, kRax, kRcx);
       ir.jmp(true);
     },
     "enter add64 jmpz sub64 calcflags/0x7d jmp"},
    {"flags nobody defines in the trace are live at its entry",
     [](zt_Ir& ir) {
       ir.enter();
       ir.jmpcc(QIR_COND_Z_X86, false);
       ir.jmp(false);
     },
     "enter/0x4 jmpcc jmp"},
    {"inc after add: the add keeps only the carry that inc leaves alone",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e2(QIR_ADD64, kRax, ir.lit(1), kRax);
       ir.calc(QIR_OCP_X86_INC64, kRax, 0);
       ir.jmp(true);
     },
     "enter add64 calcflags/0x1 add64 calcflags/0x7d jmp"},
    {"adc reads the carry-in of the add before it",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e2(QIR_ADD64, kRdx, kRbx, kRdx);
       ir.calc(QIR_OCP_X86_ADC64, kRdx, kRbx);
       ir.jmp(true);
     },
     "enter add64 calcflags/0x1 add64 calcflags/0x7d jmp"},
    {"a getflag whose result is unused goes, and its calcflags with it",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       ir.e1(QIR_GETFLAG, qir_ArgS(2), ir.v());
       ir.jmp(false);
     },
     "enter jmp"},
    {"a used getflag of Z keeps only Z of the compare",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       qir_Arg f = ir.v();
       ir.e1(QIR_GETFLAG, qir_ArgS(2), f);
       ir.e1(QIR_MOV64, f, kRdx);
       ir.jmp(false);
     },
     "enter calcflags/0x4 getflag mov64 jmp"},
    {"flag-defining add32 with unused V result is deleted, its sources' definers follow",
     [](zt_Ir& ir) {
       ir.enter();
       qir_Arg a = ir.v(), s = ir.v();
       ir.e1(QIR_MOV64, kRcx, a);
       ir.alu(QIR_ADD32, a, kRdx, s);
       ir.insn(0x401004);
       ir.alu(QIR_ADD32, kRax, kRdx, kRax);
       ir.jmp(false);
     },
     "enter add32 jmp",
     [](const qir_Block* b) {
       EXPECT_EQ(b->vUseCounts_[0], 0);
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RCX], 0);
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RDX], 1);
     }},
    {"flag-defining add with a QG result is kept even with dead flags",
     [](zt_Ir& ir) {
       ir.enter();
       ir.alu(QIR_ADD64, kRax, kRcx, kRax);
       ir.jmp(false);
     },
     "enter add64 jmp"},
    {"flag-defining ALU oper whose flags are read keeps them, trimmed to the reader",
     [](zt_Ir& ir) {
       ir.enter();
       ir.alu(QIR_SUB64, kRax, kRcx, ir.v());
       ir.insn(0x401003);
       ir.jmpcc(QIR_COND_C_X86, false);
       ir.jmp(false);
     },
     "enter sub64/0x1 jmpcc jmp"},
    {"conditional store inside an instruction that also loads records all live-out flags",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       ir.e3(QIR_STORECC64, kRbx, kRdx, qir_ArgS(QIR_COND_Z_X86), 0);
       ir.e1(QIR_LOAD64, kRbx, kRdx);
       ir.insn(0x401006);
       ir.jmp(false);
     },
     "enter calcflags/0x4 storecc64/0x7d load64 jmp"},
    {"conditional store alone records only what is live after it",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       ir.e3(QIR_STORECC64, kRbx, kRdx, qir_ArgS(QIR_COND_Z_X86), 0);
       ir.insn(0x401006);
       ir.jmp(false);
     },
     "enter calcflags/0x4 storecc64 jmp"},
    {"a dead mergecc goes; a used one reads its condition",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_CMP64, kRax, kRcx);
       ir.insn(0x401003);
       ir.e3(QIR_MERGECC64, kRbx, kRdx, qir_ArgS(QIR_COND_S_X86), ir.v());
       ir.e3(QIR_MERGECC64, kRbx, kRdx, qir_ArgS(QIR_COND_O_X86), kRax);
       ir.jmp(false);
     },
     "enter calcflags/0x10 mergecc64 jmp"},
    {"a macrocall that leaves translated code keeps every flag",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.mcall(15);  // Fault (#GP)
     },
     "enter add64 calcflags/0x7d mcall"},
    {"a macrocall that reads nothing: the flags before it are dead",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.mcall(22);  // Cpuid
       ir.jmp(false);
     },
     "enter add64 mcall jmp"},
    {"a macrocall reading CF and OF (Rcl) keeps those two",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.mcall(181);
       ir.jmp(false);
     },
     "enter add64 calcflags/0x11 mcall jmp"},
    {"a fallback reads the flags its macrocall reads",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e3(QIR_MFALLBACKZ, qir_ArgS(179), kRcx, qir_MakeCodeLiteral(ir.b_, 0x401003), 0);
       ir.jmp(false);
     },
     "enter add64 calcflags/0x7d mfallbackz jmp"},
    {"dcall, mjmp and checkcode keep the live-out flags",
     [](zt_Ir& ir) {
       ir.enter();
       AddInsn(ir, 0x401000);
       ir.insn(0x401003);
       ir.e1(QIR_MJMP, qir_ArgS(1), 0);
     },
     "enter add64 calcflags/0x7d mjmp"},
    {"arm_logic32 without the host carry needed drops its third operand",
     [](zt_Ir& ir) {
       ir.enter();
       qir_Arg x = ir.v(), y = ir.v();
       ir.e1(QIR_MOV32, kRcx, x);
       ir.e1(QIR_MOV32, kRdx, y);
       ir.calc(QIR_OCP_ARM_LOGIC32, x, y);
       ir.insn(0x401003);
       ir.jmpcc(QIR_COND_EQ_ARM, false);
       ir.jmp(false);
     },
     "enter mov32 calcflags/0x4 jmpcc jmp",
     [](const qir_Block* b) {
       EXPECT_EQ(b->vUseCounts_[1], 0);
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RDX], 0);
     }},
    {"x86_ptest when only Z is read drops the carry operand",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_X86_PTEST, kRcx, kRdx);
       ir.insn(0x401003);
       ir.jmpcc(QIR_COND_Z_X86, false);
       ir.jmp(false);
     },
     "enter calcflags/0x4 jmpcc jmp",
     [](const qir_Block* b) {
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RCX], 1);
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RDX], 0);
     }},
    {"x86_ptest when only CF is read drops the zero operand",
     [](zt_Ir& ir) {
       ir.enter();
       ir.calc(QIR_OCP_X86_PTEST, kRcx, kRdx);
       ir.insn(0x401003);
       ir.jmpcc(QIR_COND_C_X86, false);
       ir.jmp(false);
     },
     "enter calcflags/0x1 jmpcc jmp",
     [](const qir_Block* b) {
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RCX], 0);
       EXPECT_EQ(b->qgUseCounts_[QIR_QG_RDX], 1);
     }},
};

TEST(QirDfe, Cases) {
  for (const DfeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto b = zt_NewBlock();
    zt_Ir ir{b.get()};
    c.build(ir);
    ir.end();
    qir_DFE(b.get());
    EXPECT_EQ(zt_Render(b.get()), c.after);
    EXPECT_EQ(zt_CheckCounts(b.get()), "");
    if (c.check) c.check(b.get());
  }
}

// The pass walks back from the block's first end, wherever it lies among the opers (the
// search for it looks at four opers a step): opers after it are left as they are, and a
// block without one is walked from its last oper.
TEST(QirDfe, WalkStartsAtTheFirstEnd) {
  for (uint32_t pad = 0; pad < 9; ++pad) {
    for (bool withEnd : {true, false}) {
      SCOPED_TRACE("pad " + std::to_string(pad) + (withEnd ? ", end" : ", no end"));
      auto b = zt_NewBlock();
      zt_Ir ir{b.get()};
      ir.enter();
      for (uint32_t i = 0; i < pad; ++i) ir.e1(QIR_MOV64, kRdx, kRbx);
      AddInsn(ir, 0x401000);
      if (withEnd) ir.end();
      // After the end: an exit that would keep the add's flags, and an add of its own.
      ir.jmp(true);
      AddInsn(ir, 0x401010);
      const uint32_t count = b->operCount_;
      std::vector<qir_Oper> tail(b->opers_ + count - 4, b->opers_ + count);
      qir_DFE(b.get());
      const std::string movs = [pad] {
        std::string m;
        for (uint32_t i = 0; i < pad; ++i) m += " mov64";
        return m;
      }();
      if (withEnd) {
        EXPECT_EQ(zt_Render(b.get()), "enter" + movs + " add64");
        EXPECT_EQ(memcmp(b->opers_ + count - 4, tail.data(), 4 * sizeof(qir_Oper)), 0);
      } else {
        EXPECT_EQ(zt_Render(b.get()), "enter" + movs + " add64 calcflags/0x7d jmp add64");
      }
    }
  }
}

// Random blocks whose instructions' opers interleave (an instruction's address comes back
// after another's), with spare slots of other addresses among them, flag producers, pure
// values used or not, getflag and mergecc (deleted mid-instruction when unused), plain and
// conditional accesses, conditional exits and macrocalls: the flags masks and deletions the
// pass leaves, a digest per block, against a golden file per tree
// (ir/tests/golden/dfe_random_*.txt, BLESS=1). Whether a conditional oper shares its
// instruction with a later access decides its mask; a change of the pass that changes any
// block shows as a changed line.
TEST(QirDfe, RandomInterleavedBlocksAreTheGoldenOnes) {
  std::mt19937_64 rng(20261218);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::string text;
  int conditionalKeepsAll = 0;
  for (int iter = 0; iter < 300; ++iter) {
    auto b = zt_NewBlock();
    zt_Ir ir{b.get()};
    ir.enter();
    std::vector<uint64_t> addrs{0x401000};
    std::vector<qir_Arg> vals;
    auto src = [&]() { return !vals.empty() && pick(3) == 0 ? vals[pick(uint32_t(vals.size()))] : kRcx; };
    const int n = 5 + int(pick(60));
    for (int i = 0; i < n; ++i) {
      // Mostly the same instruction, sometimes a new one, sometimes one seen before.
      const uint32_t a = pick(10);
      if (a < 2) addrs.push_back(addrs.back() + 1 + pick(5));
      ir.insn(a == 2 ? addrs[pick(uint32_t(addrs.size()))] : addrs.back());
      switch (pick(14)) {
        case 0: ir.calc(pick(kQirOcpCount), kRax, pick(3) ? kRcx : ir.lit(pick(2))); break;
        case 1: ir.alu(uint16_t(QIR_ADD32 + pick(10)), kRax, src(), pick(2) ? kRax : ir.v()); break;
        case 2: {
          qir_Arg v = ir.v();
          ir.e1(QIR_MOV64, src(), v);
          if (pick(2)) vals.push_back(v);
          break;
        }
        case 3: {
          qir_Arg v = ir.v();
          ir.e1(QIR_GETFLAG, qir_ArgS(pick(7)), v);
          if (pick(2)) vals.push_back(v);
          break;
        }
        case 4: {
          qir_Arg v = ir.v();
          ir.e3(pick(2) ? QIR_MERGECC64 : QIR_MERGECC32, kRbx, src(), qir_ArgS(pick(kQirCondCount)), v);
          if (pick(2)) vals.push_back(v);
          break;
        }
        case 5: ir.e3(QIR_STORECC64, kRbx, src(), qir_ArgS(pick(kQirCondCount)), 0); break;
        case 6: ir.e3(QIR_LOADCC32, kRbx, kRdx, qir_ArgS(pick(kQirCondCount)), kRdx); break;
        case 7: ir.e1(QIR_LOAD64, kRbx, kRdx)->extra_ = 1; break;
        case 8: ir.e2(QIR_STORE32, kRbx, src(), 0)->extra_ = 1; break;
        case 9: {
          // A spare slot, of this instruction or another.
          qir_Oper* o = qir_Emit1(b.get(), QIR_DELETED, 0, 0);
          o->guestAddr_ = pick(2) ? addrs.back() : addrs.back() + 0x100;
          break;
        }
        case 10: if (pick(3) == 0) ir.jmpcc(pick(kQirCondCount), pick(2)); break;
        case 11: if (pick(4) == 0) ir.mcall(pick(kMsemMacrocallCount)); break;
        case 12: ir.e2(QIR_ADD64, src(), kRdx, kRbx); break;
        default: ir.e2(QIR_STORE8, kRbx, kRdx, 0)->extra_ = 1; break;
      }
    }
    ir.jmp(pick(2));
    ir.end();
    qir_DFE(b.get());
    uint64_t h = 0xcbf29ce484222325ull;
    uint32_t deleted = 0;
    for (uint32_t i = 0; i < b->operCount_; ++i) {
      const qir_Oper& o = b->opers_[i];
      deleted += o.opcode_ == QIR_DELETED;
      const uint64_t word = uint64_t(o.opcode_) | uint64_t(o.flagsMask_) << 16 | uint64_t(o.op2_) << 24;
      h = (h ^ word) * 0x100000001b3ull;
      h = (h ^ o.op3_) * 0x100000001b3ull;
      const bool conditional = o.opcode_ == QIR_STORECC64 || o.opcode_ == QIR_LOADCC32 ||
                               o.opcode_ == QIR_MERGECC64 || o.opcode_ == QIR_MERGECC32;
      conditionalKeepsAll += conditional && o.flagsMask_ == kQirX86Flags;
    }
    EXPECT_EQ(zt_CheckCounts(b.get()), "");
    char line[80];
    snprintf(line, sizeof line, "%3d %016llx opers %u deleted %u\n", iter, (unsigned long long)h, b->operCount_,
             deleted);
    text += line;
  }
  // Conditional opers that an access of their instruction made keep every flag: the case
  // the interleaving is about occurs.
  EXPECT_GT(conditionalKeepsAll, 50);
  EXPECT_EQ(zt_CheckGolden(ZT_DFE_GOLDEN, text), "");
}

}  // namespace
}  // namespace zt_qir_dfe_test
