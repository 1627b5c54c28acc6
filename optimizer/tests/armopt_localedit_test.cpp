// The shared questions of the local rewriting stages on small nodes: which opers may go into
// exit code, when a source is written again (the oper itself included), and which readers
// of an extract may read the masked register instead.
#include "optimizer/armir_worklist.h"
#include "optimizer/passes/armopt_localedit.h"
#include "optimizer/tests/zt_armir.h"

namespace {

class LocalEditTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    n_ = NewNode();
    Edge(g().start_, n_);
    Edge(n_, g().stop_);
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_Reg Fl() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  // Links the oper's first source to def.
  static void Link(armir_Oper* o, armir_Oper* def) { armir_Region::linkUse(o->src1(), def); }
  armir_Node* n_;
};

TEST_F(LocalEditTest, SinkableKinds) {
  armir_Oper* add = Op(n_, ARMIR_OP_ADD, {V(1), L(1)}, {V(2)});
  armir_Oper* store = Op(n_, ARMIR_OP_STR, {V(2), QG(1), L(0)}, {});
  armir_Oper* guestLoad = Op(n_, ARMIR_OP_LDR, {QG(1), L(0)}, {V(3)});
  armir_Oper* frameLoad = Op(n_, ARMIR_OP_LDR, {kArmirR31, L(64)}, {V(4)});
  frameLoad->setAttrs(frameLoad->attrs() | ARMIR_ATTR_HOST);
  armir_Oper* toFr = Op(n_, ARMIR_OP_FLAGS2FR, {Fl()}, {V(5)});
  armir_Oper* call = Op(n_, ARMIR_OP_MCALL, {L(1)}, {V(6)});
  EXPECT_TRUE(armopt_IsSinkable(&region_, add));
  EXPECT_FALSE(armopt_IsSinkable(&region_, store));
  EXPECT_FALSE(armopt_IsSinkable(&region_, guestLoad));
  EXPECT_TRUE(armopt_IsSinkable(&region_, frameLoad));
  EXPECT_TRUE(armopt_IsSinkable(&region_, toFr));
  EXPECT_FALSE(armopt_IsSinkable(&region_, call));
  // An oper that already has exit code of its own is never copied into another's.
  region_.attachCompCode(add);
  EXPECT_FALSE(armopt_IsSinkable(&region_, add));
}

TEST_F(LocalEditTest, WritesSourceOfCountsTheOperItself) {
  armir_Oper* a = Op(n_, ARMIR_OP_ADD, {QG(1), L(1)}, {V(2)});
  armir_Oper* b = Op(n_, ARMIR_OP_MOV, {L(0)}, {QG(1)});
  armir_Oper* c = Op(n_, ARMIR_OP_ADD, {V(2), L(2)}, {V(3)});
  EXPECT_FALSE(armopt_WritesSourceOf(&region_, a, b));  // b itself is not in between
  EXPECT_TRUE(armopt_WritesSourceOf(&region_, a, c));
  // add qg3, qg3, #1: what it read is gone right after it.
  armir_Oper* self = Op(n_, ARMIR_OP_ADD, {QG(3), L(1)}, {QG(3)});
  armir_Oper* after = Op(n_, ARMIR_OP_ADD, {QG(3), L(1)}, {V(4)});
  EXPECT_TRUE(armopt_WritesSourceOf(&region_, self, after));
  // Literal sources are never written.
  armir_Oper* lit = Op(n_, ARMIR_OP_MOV, {L(7)}, {V(5)});
  EXPECT_FALSE(armopt_WritesSourceOf(&region_, lit, n_->last_));
}

TEST_F(LocalEditTest, RegsRedefinedBeforeAnyExitOfTheList) {
  armir_Oper* o = Op(n_, ARMIR_OP_ADD, {QG(1), L(1)}, {V(2)});
  armir_Oper* e1 = Op(n_, ARMIR_OP_VPI, {}, {V(10)});
  armir_Oper* w = Op(n_, ARMIR_OP_MOV, {L(0)}, {QG(1)});
  armir_Oper* e2 = Op(n_, ARMIR_OP_VPI, {}, {V(11)});
  (void)w;
  armir_WorkNode* first = armir_WorkListInsert(e1, nullptr);
  EXPECT_FALSE(armir_RegsRedefinedIn(&region_, o, first));
  armir_WorkListInsert(e2, first);
  EXPECT_TRUE(armir_RegsRedefinedIn(&region_, o, first));
  // A flags source counts as redefined when the exit itself sets the flags.
  armir_Oper* reader = Op(n_, ARMIR_OP_FLAGS2FR, {Fl()}, {V(6)});
  armir_Oper* setter = Op(n_, ARMIR_OP_CMP, {V(6), L(0)}, {Fl()});
  EXPECT_TRUE(armir_RegsRedefinedIn(&region_, reader, armir_WorkListInsert(setter, nullptr)));
  EXPECT_FALSE(armir_RegsRedefinedIn(&region_, reader, nullptr));
}

TEST_F(LocalEditTest, ForwardMaskedExtractStopsAtAWriteOfItsSource) {
  armir_Oper* a = Op(n_, ARMIR_OP_AND, {QG(1), L(0xFF)}, {QG(2)});
  armir_Oper* u = Op(n_, ARMIR_OP_UBFX, {QG(2), L(0), L(8)}, {V(3)});
  armir_Oper* before = Op(n_, ARMIR_OP_ADD, {V(3), L(1)}, {V(4)});
  armir_Oper* call = Op(n_, ARMIR_OP_MCALL, {L(1), V(3)}, {});
  armir_Oper* kill = Op(n_, ARMIR_OP_MOV, {L(0)}, {QG(2)});
  armir_Oper* after = Op(n_, ARMIR_OP_ADD, {V(3), L(2)}, {V(5)});
  (void)kill;
  armir_Region::linkUse(u->src1(), a);
  Link(before, u);
  armir_Region::linkUse(call->src2(), u);
  Link(after, u);
  EXPECT_TRUE(armopt_ForwardMaskedExtract(&region_, u, a, QG(2)));
  EXPECT_EQ(before->src1()->reg_, QG(2));
  EXPECT_EQ(before->src1()->def_, a);
  EXPECT_EQ(call->src2()->reg_, V(3));  // an mcall keeps its argument
  EXPECT_EQ(after->src1()->reg_, V(3));  // past the write of the source
  EXPECT_EQ(after->src1()->def_, u);
  EXPECT_EQ(0u, region_.checkConsistency());
}

TEST_F(LocalEditTest, ForwardMaskedExtractLeavesPhiReadersAlone) {
  armir_Node* join = NewNode();
  armir_Oper* a = Op(n_, ARMIR_OP_AND, {QG(1), L(0xFF)}, {V(2)});
  armir_Oper* u = Op(n_, ARMIR_OP_UBFX, {V(2), L(0), L(8)}, {V(3)});
  armir_Oper* user = Op(n_, ARMIR_OP_ADD, {V(3), L(1)}, {V(4)});
  armir_Oper* phi = region_.createPhi(join, V(3), 1);
  Link(u, a);
  Link(user, u);
  armir_Region::linkUse(phi->src1(), u);
  EXPECT_FALSE(armopt_ForwardMaskedExtract(&region_, u, a, V(2)));
  EXPECT_EQ(user->src1()->reg_, V(3));
}

}  // namespace
