// Overwritten guest SIMD writes on small hand-built nodes: a 16-byte copy overwritten after
// a read goes and the read takes its source; across a guest load the load's compensation
// code receives the copy; a narrower write read wider, a control transfer or the node's end
// before the overwrite, and a redefined source keep the write.
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_ussi.h"
#include "optimizer/tests/zt_armir.h"

#include <string>

namespace {

constexpr armir_OperAttrs Sz(uint32_t op, uint32_t el) {
  return armir_OperAttrs(__builtin_ctz(op)) << ARMIR_ATTR_OPSIZE_SHIFT |
         armir_OperAttrs(__builtin_ctz(el)) << ARMIR_ATTR_ELSIZE_SHIFT;
}

class UssiTest : public zt_ArmirGraphTest {
 public:
  using zt_ArmirGraphTest::Op;
  using zt_ArmirRegionTest::region_;
  static armir_Reg G(uint32_t n) { return armir_MakeReg(ARMIR_REG_SIMDG, n); }
  static armir_Reg CV(uint32_t n) { return armir_MakeReg(ARMIR_REG_CV, n); }
  armir_Node* Single() {
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    return a;
  }
  armir_Oper* VOp(armir_Node* n, uint32_t opcode, std::initializer_list<armir_Reg> srcs, armir_Reg dst,
                  armir_OperAttrs sizes) {
    armir_Oper* o = Op(n, opcode, srcs, {dst});
    o->setAttrs(o->attrs() | sizes);
    return o;
  }
  // A guest load that may fault: an ldr with a compensation code.
  armir_Oper* GuestLoad(armir_Node* n) {
    armir_Oper* o = Op(n, ARMIR_OP_LDR, {QG(3), region_.makeLiteral(0)}, {V(9)});
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT);
    region_.createCompCode(o, 1);
    return o;
  }
  // The node's opers but its entry definitions, one line each; an exit's compensation code
  // indented under it.
  std::string Listing(const armir_Node* n) const {
    std::string s;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
      if (o->opcode_ == ARMIR_OP_EDEF) continue;
      s += OperLine(o) + "\n";
      if (o->compCode_)
        for (const armir_Oper* c = o->compCode_->code_; c; c = c->next_) s += "  cc: " + OperLine(c) + "\n";
    }
    return s;
  }
  std::string Run(armir_Node* n) {
    armir_DefUse::build(&region_);
    armopt_Ussi(&region_);
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    return Listing(n);
  }
};

TEST_F(UssiTest, OverwrittenCopyGoesAndItsReaderTakesTheSource) {
  armir_Node* a = Single();
  VOp(a, ARMIR_OP_VMOV, {G(1)}, G(3), Sz(16, 16));
  VOp(a, ARMIR_OP_VADD, {G(3), G(2)}, G(4), Sz(16, 4));
  VOp(a, ARMIR_OP_VMOV, {G(5)}, G(3), Sz(16, 16));
  EXPECT_EQ(Run(a),
            "vadd SimdG4 <- SimdG1 SimdG2\n"
            "vmov SimdG3 <- SimdG5\n");
}

TEST_F(UssiTest, FaultingLoadBetweenGetsACopyInItsCompensationCode) {
  armir_Node* a = Single();
  VOp(a, ARMIR_OP_VMOV, {G(1)}, G(3), Sz(16, 16));
  GuestLoad(a);
  VOp(a, ARMIR_OP_VEOR, {G(3), G(2)}, G(3), Sz(16, 16));
  const std::string out = Run(a);
  EXPECT_EQ(out.find("vmov SimdG3 <- SimdG1\nldr"), std::string::npos) << out;
  EXPECT_NE(out.find("  cc: vmov SimdG3 <-"), std::string::npos) << out;
  EXPECT_NE(out.find("veor SimdG3 <- SimdG1 SimdG2"), std::string::npos) << out;
}

// Each of these keeps the first write: what stands between it and the overwrite.
TEST_F(UssiTest, WritesThatMustStayStay) {
  struct Case {
    const char* what;
    void (*between)(UssiTest* t, armir_Node* a);
    bool setel;  // the first write is a 4-byte lane-0 vsetel
  };
  const Case cases[] = {
      {"a 4-byte vsetel read 8 bytes wide",
       [](UssiTest* t, armir_Node* a) { t->VOp(a, ARMIR_OP_VADD, {G(3), G(2)}, G(4), Sz(8, 8)); }, true},
      {"a branch", [](UssiTest* t, armir_Node* a) { t->Op(a, ARMIR_OP_BRANCH, {}, {}); }, false},
      {"an mcall", [](UssiTest* t, armir_Node* a) { t->Op(a, ARMIR_OP_MCALL, {t->region_.makeLiteral(1)}, {}); },
       false},
      {"a redefined source",
       [](UssiTest* t, armir_Node* a) {
         t->VOp(a, ARMIR_OP_VADD, {G(3), G(2)}, G(4), Sz(16, 4));
         t->VOp(a, ARMIR_OP_VADD, {G(2), G(2)}, G(1), Sz(16, 4));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    armir_Node* a = Single();
    armir_Oper* w = c.setel ? VOp(a, ARMIR_OP_VSETEL, {CV(1), G(3)}, G(3), Sz(16, 4))
                            : VOp(a, ARMIR_OP_VMOV, {G(1)}, G(3), Sz(16, 16));
    c.between(this, a);
    VOp(a, ARMIR_OP_VMOV, {G(5)}, G(3), Sz(16, 16));
    const std::string out = Run(a);
    EXPECT_EQ(out.rfind(OperLine(w), 0), 0u) << out;
  }
  // The end of the node before any overwrite.
  TearDown();
  SetUp();
  armir_Node* a = Single();
  armir_Node* b = NewNode();
  Edge(a, b);
  VOp(a, ARMIR_OP_VMOV, {G(1)}, G(3), Sz(16, 16));
  VOp(b, ARMIR_OP_VMOV, {G(5)}, G(3), Sz(16, 16));
  EXPECT_EQ(Run(a), "vmov SimdG3 <- SimdG1\n");
}

}  // namespace
