// Address folding on hand-built blocks: every folding type, the displacement-fit
// boundaries, the candidate rules, region boundaries, register writes between accesses
// (results and post-increment writebacks) and the limit on open groups. Each case states
// the address opers after the pass; every case also checks that the block computes the
// same addresses as before and that the use counts match a recount.
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir_passes.h"
#include "ir/tests/zt_qir.h"
#include "ir/tests/zt_qir_emit.h"
#include "ir/tests/zt_qir_eval.h"

namespace zt_qir_addrfold_test {
namespace {

// In the expected strings these print by register number: RAX is QG0, RCX QG1, RDX QG2, RBX QG3,
// RSI QG6 and RDI QG7.
const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX), kRcx = qir_ArgQG(QIR_QG_RCX);
const qir_Arg kRdx = qir_ArgQG(QIR_QG_RDX), kRbx = qir_ArgQG(QIR_QG_RBX);
const qir_Arg kRsi = qir_ArgQG(QIR_QG_RSI), kRdi = qir_ArgQG(QIR_QG_RDI);

// The kind picks the prefix, and the default branch reads the value through qir_GetArgValue, so an
// L literal prints what its pool entry holds and not its index. The expected strings therefore do
// not depend on the order in which pool entries were taken.
std::string ArgStr(const qir_Block* b, qir_Arg a) {
  char buf[32];
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_NONE: return "-";
    case QIR_ARG_QG: snprintf(buf, sizeof buf, "QG%u", qir_ArgNumber(a)); break;
    case QIR_ARG_V: snprintf(buf, sizeof buf, "V%u", qir_ArgNumber(a)); break;
    case QIR_ARG_S: snprintf(buf, sizeof buf, "S0x%X", qir_ArgNumber(a)); break;
    default: snprintf(buf, sizeof buf, "L0x%llX", (unsigned long long)qir_GetArgValue(b, a)); break;
  }
  return buf;
}

// The live leas: "res=op1+op2<<shift+op3" each, separated by "; ".
std::string Leas(const qir_Block* b) {
  // The text follows block order, not V numbers. A value the pass adds ahead of a leader is
  // printed ahead of it, as in "V2=...; V0=V2+...".
  std::string s;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    if (o.opcode_ != QIR_LEA32 && o.opcode_ != QIR_LEA64) continue;
    if (!s.empty()) s += "; ";
    s += ArgStr(b, o.res_) + "=" + ArgStr(b, o.op1_) + "+" + ArgStr(b, o.op2_);
    if (o.extra_ != 0) s += "<<" + std::to_string(o.extra_);
    s += "+" + ArgStr(b, o.op3_);
  }
  return s;
}

// An address the way the front end materialises it: the lea, then a spare deleted slot.
qir_Arg Addr(zt_Ir& ir, qir_Arg op1, qir_Arg op2, qir_Arg op3, uint16_t shift = 0,
             uint16_t lea = QIR_LEA64) {
  // The result register is taken before the lea is emitted, so addresses are numbered V0, V1 and
  // so on in the order a case builds them. Each call fills two oper slots, which matters to code
  // that indexes opers_ directly.
  qir_Arg r = ir.v();
  ir.e3(lea, op1, op2, op3, r)->extra_ = shift;
  ir.stamp(qir_Emit1(ir.b_, QIR_DELETED, 0, 0));
  return r;
}

// The default destination is RAX, which no case uses as a base or index. A plain load between two
// leas therefore does not count as a write of one of their registers.
void Load(zt_Ir& ir, qir_Arg addr, uint16_t op = QIR_LOAD64, qir_Arg dst = kRax) {
  ir.e1(op, addr, dst)->extra_ = 1;
}

// A case emits only the body of its block; the test adds the closing jmp and end. leasAfter must
// match the output of Leas exactly, including the "-" for an absent oper.
struct FoldCase {
  const char* what;
  std::function<void(zt_Ir&)> build;
  const char* leasAfter;
};

// In a case with two addresses V0 and V1 are the addresses themselves, so a V2 in the expected
// text is a value created by the pass when it splits the leader.
const FoldCase kCases[] = {
    {"same base and index, 8 apart (type 3)",
     [](zt_Ir& ir) {
       // Base and index cancel out, leaving 16 - 8 = 8. The second lea becomes leader plus
       // difference and no longer reads RBX or RCX.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8)));
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=V0+S0x8+-"},
    {"base plus displacement alone is not a candidate shape; the mapper folds it",
     [](zt_Ir& ir) {
       Load(ir, Addr(ir, kRbx, ir.lit(8), 0));
       Load(ir, Addr(ir, kRbx, ir.lit(16), 0));
     },
     "V0=QG3+S0x8+-; V1=QG3+S0x10+-"},
    {"literal addresses (type 0), a negative difference takes a pool entry",
     [](zt_Ir& ir) {
       // 0x600ff0 - 0x601000 is -0x10, which as a 64-bit value is 0xFFFFFFFFFFFFFFF0. That is
       // above 0xFFFF, so it cannot be a short literal and prints with L.
       Load(ir, Addr(ir, ir.lit(0x601000), 0, 0));
       Load(ir, Addr(ir, ir.lit(0x600ff0), 0, 0));
     },
     "V0=L0x601000+-+-; V1=V0+L0xFFFFFFFFFFFFFFF0+-"},
    {"literal plus the same scaled index (type 1)",
     [](zt_Ir& ir) {
       Load(ir, Addr(ir, ir.lit(0x1000), kRcx, 0, 2));
       Load(ir, Addr(ir, ir.lit(0x1010), kRcx, 0, 2));
     },
     "V0=S0x1000+QG1<<2+-; V1=V0+S0x10+-"},
    {"literal plus index, a different shift is not folded",
     [](zt_Ir& ir) {
       // The index terms are rcx * 4 and rcx * 8, so the distance between the two addresses
       // depends on RCX and is no constant.
       Load(ir, Addr(ir, ir.lit(0x1000), kRcx, 0, 2));
       Load(ir, Addr(ir, ir.lit(0x1010), kRcx, 0, 3));
     },
     "V0=S0x1000+QG1<<2+-; V1=S0x1010+QG1<<3+-"},
    {"literal plus index, index written between",
     [](zt_Ir& ir) {
       // Both leas read the same register name but different values of it: the second address is
       // 0x10 + 4 above the first, not 0x10.
       Load(ir, Addr(ir, ir.lit(0x1000), kRcx, 0, 2));
       ir.e2(QIR_ADD64, kRcx, ir.lit(1), kRcx);
       Load(ir, Addr(ir, ir.lit(0x1010), kRcx, 0, 2));
     },
     "V0=S0x1000+QG1<<2+-; V1=S0x1010+QG1<<2+-"},
    {"different bases, same scaled index and displacement (type 4): the leader is split",
     [](zt_Ir& ir) {
       // The shared part is the scaled index plus displacement, which goes into a new value that
       // both addresses add their base to. With RCX 0x100, RBX 0x10000 and RDX 0x7000, V2 is 0x20
       // + 0x800 = 0x820, V0 is 0x10820 and V1 is 0x7820.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0x20), 3));
       Load(ir, Addr(ir, kRdx, kRcx, ir.lit(0x20), 3));
     },
     "V2=S0x20+QG1<<3+-; V0=V2+QG3+-; V1=QG2+V2+-"},
    {"different bases with shift 0 are never folded",
     [](zt_Ir& ir) {
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0x20)));
       Load(ir, Addr(ir, kRdx, kRcx, ir.lit(0x20)));
     },
     "V0=QG3+QG1+S0x20; V1=QG2+QG1+S0x20"},
    {"different bases, index written between: no type 4",
     [](zt_Ir& ir) {
       // The part a type 4 fold would share contains RCX, so the write in between makes it stale
       // for the second address.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0x20), 3));
       ir.e2(QIR_ADD64, kRcx, ir.lit(1), kRcx);
       Load(ir, Addr(ir, kRdx, kRcx, ir.lit(0x20), 3));
     },
     "V0=QG3+QG1<<3+S0x20; V1=QG2+QG1<<3+S0x20"},
    {"same base and displacement, another index (type 5): the leader is split",
     [](zt_Ir& ir) {
       // Here the shared part is base plus displacement, rbx + 0x40. Each address then adds its
       // own index with its own shift, so the shifts may differ, as 0 and 1 do here.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0x40)));
       Load(ir, Addr(ir, kRbx, kRdx, ir.lit(0x40), 1));
     },
     "V2=QG3+S0x40+-; V0=V2+QG1+-; V1=V2+QG2<<1+-"},
    {"same base, index and displacement with the index written between: type 5",
     [](zt_Ir& ir) {
       // The shared value rbx + 8 does not contain RCX, so the write does no harm to it. V0 still
       // reads RCX before the add and V1 after it, which is why this cannot become a type 3 fold
       // with difference 0.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8), 2));
       ir.e2(QIR_ADD64, kRcx, ir.lit(1), kRcx);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8), 2));
     },
     "V2=QG3+S0x8+-; V0=V2+QG1<<2+-; V1=V2+QG1<<2+-"},
    {"same base and index, base written by a result between: nothing",
     [](zt_Ir& ir) {
       // After the add the addresses are 9 apart, not 8, so a fold by the difference of the
       // displacements would compute a wrong address.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8)));
       ir.e2(QIR_ADD64, kRbx, ir.lit(1), kRbx);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"same base and index, base written back by a post-increment load between: nothing",
     [](zt_Ir& ir) {
       // The load's result is RSI; RBX appears only as its op1 and is changed by the writeback.
       // Looking at result opers alone would miss this write.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8)));
       ir.e1(QIR_LOADIA64, kRbx, kRsi);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"type 5 needs the base unwritten: a writeback of the base stops it",
     [](zt_Ir& ir) {
       // This store has no result oper at all, yet it changes RBX. The displacements are equal
       // here, so without the write the pair would have the shape of the type 5 case above.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0x40)));
       ir.e2(QIR_STOREDB64, kRbx, kRsi, 0);
       Load(ir, Addr(ir, kRbx, kRdx, ir.lit(0x40)));
     },
     "V0=QG3+QG1+S0x40; V1=QG3+QG2+S0x40"},
    {"an mcall between the accesses starts a new region",
     [](zt_Ir& ir) {
       // The register names and displacements match those of the first case, which folds; only the
       // call between the two accesses keeps them apart.
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8)));
       ir.mcall(22);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"a lea with three uses is never a candidate",
     [](zt_Ir& ir) {
       // The second lea has a single use and would qualify, but with the first one excluded it has
       // no partner and stays as built.
       qir_Arg a = Addr(ir, kRbx, kRcx, ir.lit(8));
       Load(ir, a);
       Load(ir, a);
       Load(ir, a);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"two users of one address are both kept when they agree",
     [](zt_Ir& ir) {
       // The store uses the address as op1, like the load, and has the same access size. Both keep
       // reading V0, which is unchanged as the leader.
       qir_Arg a = Addr(ir, kRbx, kRcx, ir.lit(8));
       Load(ir, a);
       ir.e2(QIR_STORE64, a, kRdi, 0)->extra_ = 1;
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=V0+S0x8+-"},
    {"users of different sizes drop the candidate",
     [](zt_Ir& ir) {
       // Whether a displacement fits depends on the access size, so one address used by a 4-byte
       // and an 8-byte load has no single size to check against.
       qir_Arg a = Addr(ir, kRbx, kRcx, ir.lit(8));
       Load(ir, a);
       Load(ir, a, QIR_LOAD32);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"a use outside op1 drops the candidate",
     [](zt_Ir& ir) {
       // The address is the value being stored here, in op2, while RDI is the address of the
       // store.
       qir_Arg a = Addr(ir, kRbx, kRcx, ir.lit(8));
       ir.e2(QIR_STORE64, kRdi, a, 0);
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(16)));
     },
     "V0=QG3+QG1+S0x8; V1=QG3+QG1+S0x10"},
    {"address moves: mov64 of lea64 results fold as 8-byte users",
     [](zt_Ir& ir) {
       ir.e1(QIR_MOV64, Addr(ir, kRbx, kRcx, ir.lit(8)), kRax);
       ir.e1(QIR_MOV64, Addr(ir, kRbx, kRcx, ir.lit(24)), kRdx);
     },
     "V0=QG3+QG1+S0x8; V1=V0+S0x10+-"},
    {"lea32 addresses with mov32 users",
     [](zt_Ir& ir) {
       // The shift of 1 is the same in both, so the difference is 0x8004 - 0x8000 = 4, and the
       // rewritten lea stays a lea32.
       ir.e1(QIR_MOV32, Addr(ir, ir.lit(0x8000), kRcx, 0, 1, QIR_LEA32), kRax);
       ir.e1(QIR_MOV32, Addr(ir, ir.lit(0x8004), kRcx, 0, 1, QIR_LEA32), kRdx);
     },
     "V0=S0x8000+QG1<<1+-; V1=V0+S0x4+-"},
    {"two leas of one opcode and shape pair with a lea of another shape between them",
     [](zt_Ir& ir) {
       // The third address folds onto the first although an unlike lea stands between them, so
       // groups of different shapes can be open at the same time. V2 is the third address here,
       // not a value added by the pass.
       Load(ir, Addr(ir, ir.lit(0x8000), 0, 0));
       Load(ir, Addr(ir, kRbx, kRcx, ir.lit(8)));
       Load(ir, Addr(ir, ir.lit(0x8008), 0, 0));
     },
     "V0=S0x8000+-+-; V1=QG3+QG1+S0x8; V2=V0+S0x8+-"},
    {"a lea32 and a lea64 are never paired",
     [](zt_Ir& ir) {
       // The literals are 8 apart and would otherwise qualify, as the previous case shows for two
       // lea64.
       Load(ir, Addr(ir, ir.lit(0x8000), 0, 0, 0, QIR_LEA32));
       Load(ir, Addr(ir, ir.lit(0x8008), 0, 0));
     },
     "V0=S0x8000+-+-; V1=S0x8008+-+-"},
    {"floating-point and packed users, a 16-byte access scales by 16",
     [](zt_Ir& ir) {
       // The displacements are the largest that still fit: 0x7ff8 is 4095 * 8 and 0xfff0 is 4095 *
       // 16. The packed loads carry 4 in the bits from 12 up, which gives 1 << 4 = 16 bytes.
       ir.e1(QIR_FLOAD64, Addr(ir, kRbx, kRcx, ir.lit(0)), qir_ArgQG(QIR_QG_RAX));
       ir.e1(QIR_FLOAD64, Addr(ir, kRbx, kRcx, ir.lit(0x7ff8)), qir_ArgQG(QIR_QG_RDX));
       qir_Oper* p = ir.e1(QIR_PLOAD, Addr(ir, kRsi, kRdi, ir.lit(0)), qir_ArgSimdG(0));
       p->extra_ = uint16_t(4 | 4 << 12);
       p = ir.e1(QIR_PLOAD, Addr(ir, kRsi, kRdi, ir.lit(0xfff0)), qir_ArgSimdG(1));
       p->extra_ = uint16_t(4 | 4 << 12);
     },
     "V0=QG3+QG1+S0x0; V1=V0+S0x7FF8+-; V2=QG6+QG7+S0x0; V3=V2+S0xFFF0+-"},
};

TEST(QirAddrFold, Cases) {
  // The first eight values are distinct and nonzero, so an address rebuilt from the wrong register
  // shows up as a different trace.
  const uint64_t regs[16] = {1, 0x100, 0x7000, 0x10000, 5, 6, 0x30000, 0x123, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const FoldCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto b = zt_NewBlock();
    zt_Ir ir{b.get()};
    c.build(ir);
    ir.jmp(false);
    ir.end();
    // The trace has to be taken before the pass, because qir_AddrFold rewrites the block in place.
    zt_AddrTrace before = zt_EvalAddrs(b.get(), regs);
    qir_AddrFold(b.get());
    EXPECT_EQ(Leas(b.get()), c.leasAfter);
    // A fold drops uses of base and index registers and adds a use of the shared value, so the
    // kept counts have to move along with the opers.
    EXPECT_EQ(zt_CheckCounts(b.get()), "");
    EXPECT_TRUE(zt_EvalAddrs(b.get(), regs) == before);
  }
}

// Whether the second of two literal addresses d bytes apart is folded, by access size
// (a packed load's size is in its format: 16 and 128 bytes below, the widest reach).
TEST(QirAddrFold, DisplacementFit) {
  struct Fit {
    uint16_t load;
    int64_t d;
    bool folds;
    uint16_t extra = 1;
  };
  // The rows follow two ranges: -256 to 255 at any alignment, or a multiple of the access size up
  // to 4095 times that size. For LOAD32, 16380 = 4095 * 4 fits, 16384 is one step too far, 4098 is
  // no multiple of 4, and 255 fits only through the first range. For the 128-byte packed load
  // 524160 = 4095 * 128 fits, while 524224 lies half a step above it.
  const Fit kFits[] = {
      {QIR_LOAD32, 4098, false}, {QIR_LOAD32, 4096, true},  {QIR_LOAD32, 16384, false},
      {QIR_LOAD32, 16380, true}, {QIR_LOAD32, -256, true},  {QIR_LOAD32, -260, false},
      {QIR_LOAD32, 255, true},   {QIR_LOAD32, 257, false},  {QIR_LOAD32, 256, true},
      {QIR_LOAD8, 4095, true},   {QIR_LOAD8, 4096, false},  {QIR_LOAD16, 8190, true},
      {QIR_LOAD16, 8192, false}, {QIR_LOAD64, 32760, true}, {QIR_LOAD64, 32768, false},
      {QIR_LOAD64, 260, false},  {QIR_LOAD64, 264, true},   {QIR_LOAD64, -257, false},
      {QIR_LOAD64, 0, true},
      {QIR_PLOAD, 65520, true, 4 << 12},        {QIR_PLOAD, 65536, false, 4 << 12},
      {QIR_PLOAD, 524160, true, 7 << 12},       {QIR_PLOAD, 524288, false, 7 << 12},
      {QIR_PLOAD, 524224, false, 7 << 12},
  };
  for (const Fit& f : kFits) {
    SCOPED_TRACE(std::string(kQirOperDescs[f.load].name_) + " d=" + std::to_string(f.d));
    auto b = zt_NewBlock();
    zt_Ir ir{b.get()};
    const uint64_t base = 0x700000;
    Load(ir, Addr(ir, ir.lit(base), 0, 0), f.load);
    // A negative d wraps in the unsigned sum, so -256 gives base - 256. The base is large enough
    // that the address itself stays positive.
    Load(ir, Addr(ir, ir.lit(base + uint64_t(f.d)), 0, 0), f.load);
    // Load has set extra_ to 1, so the row's value must go in before the pass runs. Each address
    // and load take three slots (lea, deleted, load), which puts the loads at 2 and 5 and the
    // second lea at 3.
    b->opers_[2].extra_ = b->opers_[5].extra_ = f.extra;  // the two loads
    ir.jmp(false);
    ir.end();
    qir_AddrFold(b.get());
    const qir_Oper& m = b->opers_[3];
    // An unfolded lea still has its literal in op1, so op1 being V0 is enough to tell the two
    // outcomes apart.
    EXPECT_EQ(m.op1_ == qir_MakeArg(QIR_ARG_V, 0), f.folds);
    if (f.folds) {
      // The difference is read back as a 64-bit value, so -256 is expected as 0xFFFFFFFFFFFFFF00.
      // A difference of 0 is also written out as an oper.
      EXPECT_EQ(qir_GetArgValue(b.get(), m.op2_), uint64_t(f.d));
    }
    EXPECT_EQ(zt_CheckCounts(b.get()), "");
  }
}

// Groups of two literal addresses each, interleaved so that all are open at once; every
// address is used right away, so each candidate sees a pressure of 1.
std::string FoldedGroups(const std::vector<int>& membersPerGroup, int extraLive) {
  auto b = zt_NewBlock();
  zt_Ir ir{b.get()};
  std::vector<qir_Arg> held;
  // These values are written before the first address and stored after the last one, so each is
  // live across all candidates and raises their pressure by one.
  for (int i = 0; i < extraLive; ++i) {
    held.push_back(ir.v());
    ir.e1(QIR_MOV64, qir_ArgQG(QIR_QG_R8), held.back());
  }
  int rounds = 0;
  for (int m : membersPerGroup) rounds = m > rounds ? m : rounds;
  // Going round by round opens all groups before any gets its second member. Group g starts at
  // 0x100000 * (g + 1), far beyond the reach of an 8-byte load from its neighbours, so members
  // cannot fold across groups.
  for (int r = 0; r < rounds; ++r)
    for (size_t g = 0; g < membersPerGroup.size(); ++g)
      if (r < membersPerGroup[g]) Load(ir, Addr(ir, ir.lit(0x100000 * (g + 1) + 8 * r), 0, 0));
  for (qir_Arg h : held) ir.e2(QIR_STORE64, qir_ArgQG(QIR_QG_R9), h, 0);
  ir.jmp(false);
  ir.end();
  qir_AddrFold(b.get());
  EXPECT_EQ(zt_CheckCounts(b.get()), "");
  // Per group: how many members were rewritten against a shared value.
  std::string s;
  for (size_t g = 0; g < membersPerGroup.size(); ++g) {
    int folded = 0;
    for (const qir_Oper& o : qir_LiveOpers(b.get()))
      if (o.opcode_ == QIR_LEA64 && qir_ArgKindOf(o.op1_) == QIR_ARG_V) {
        // The member's group is the one whose leader it now adds to.
        uint64_t leaderAddr = 0;
        // The leader keeps its literal in op1, and dividing that by 0x100000 gives the group
        // number plus one: a leader at 0x300000 belongs to g = 2.
        for (const qir_Oper& l : qir_LiveOpers(b.get()))
          if (l.res_ == o.op1_) leaderAddr = qir_GetArgValue(b.get(), l.op1_);
        if (leaderAddr / 0x100000 == g + 1) ++folded;
      }
    // One digit per group, leaders not counted: a fully folded group of three members gives 2.
    s += std::to_string(folded);
  }
  return s;
}

// The expected limits all satisfy open groups + pressure <= 6: five groups at pressure 1, two at
// pressure 4 (three extra values), one at 5 and none at 6.
TEST(QirAddrFold, GroupPressureLimit) {
  // Pressure 1: at most five groups open besides the candidate's own value.
  EXPECT_EQ(FoldedGroups({2, 2, 2, 2, 2}, 0), "11111");
  // The sixth group is no bigger than those already open, so it displaces none of them and its
  // second member stays unfolded.
  EXPECT_EQ(FoldedGroups({2, 2, 2, 2, 2, 2}, 0), "111110");
  // A bigger group takes the place of the earliest of the smallest open ones.
  EXPECT_EQ(FoldedGroups({2, 2, 2, 2, 2, 3}, 0), "011112");
  // More values live around the candidates leave room for fewer groups.
  EXPECT_EQ(FoldedGroups({2, 2, 2}, 3), "110");
  // Pressure 5 allows one group; pressure 6 none.
  EXPECT_EQ(FoldedGroups({2}, 4), "1");
  EXPECT_EQ(FoldedGroups({2}, 5), "0");
}

TEST(QirAddrFoldDeathTest, UnknownMemoryUser) {
  // A region with a single lea has nothing to fold and is not collected: the unknown user
  // is met beside a second lea.
  auto b = zt_NewBlock();
  zt_Ir ir{b.get()};
  Load(ir, Addr(ir, kRbx, kRcx, ir.lit(0)));
  // The address is in op1, where a memory user has it, but the pass has no handling for this
  // opcode and ends the process with the oper's name instead of skipping the lea.
  ir.e1(QIR_FLOAD80, Addr(ir, kRbx, kRcx, ir.lit(8)), kRax);
  ir.jmp(false);
  ir.end();
  EXPECT_EXIT(qir_AddrFold(b.get()), zt::ExitedWithCode(1),
              "\nAddrFold: Unknown lea user memory oper: fload80\\.\n");
}

}  // namespace
}  // namespace zt_qir_addrfold_test
