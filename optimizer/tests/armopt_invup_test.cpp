// Loop-invariant constant hoisting, as listings of the preheader and the loop head before and
// after the stage, over small loops: which loops qualify, which head opers move, where they go.
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_invup.h"
#include "optimizer/tests/zt_armir.h"

#include <functional>
#include <string>
#include <vector>

namespace zt_armopt_invup_test {
namespace {

class InvUpTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  std::string Listing(const armir_Node* n) const {
    std::string s;
    for (const armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) s += (s.empty() ? "" : "; ") + OperLine(o);
    return s;
  }
  // Def-use links and the loop tree, as the stages before "invup" leave them; then the stage.
  void Run() {
    region_.flags_ |= ARMIR_REGION_CONVERTED;
    armir_DefUse::build(&region_);
    g().releaseNumbering();
    g().numberPreorder(true);
    g().buildLoopTree();
    g().releaseNumbering();
    armopt_InvUpStage(&region_);
    Check();
  }
  // A branch closing n, taking the edge to `to`.
  void Branch(armir_Node* n, armir_Node* to) {
    armir_Oper* b = Op(n, ARMIR_OP_BRANCH, {}, {});
    for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (e->to_ == to) b->target_ = e, e->oper_ = b;
  }
};

struct Case {
  const char* what;
  // Builds the graph; returns the preheader and the head whose listings are compared.
  std::function<void(armir_Node** pre, armir_Node** head)> build;
  const char* preAfter;   // null: as before
  const char* headAfter;  // null: as before
};

TEST_F(InvUpTest, HoistsHeadConstantsOfInnermostLoopsWithOneEntry) {
  const std::vector<Case> cases = {
      {"a mov of 4096 goes before the preheader's closing branch",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         Op(l.e, ARMIR_OP_LDR, {QG(0), L(0)}, {V(9)});
         Branch(l.e, l.h);
         Op(l.h, ARMIR_OP_MOV, {L(4096)}, {V(1)});
         Op(l.h, ARMIR_OP_ADD, {QG(1), V(1)}, {QG(1)});
         Op(l.b, ARMIR_OP_ADD, {QG(2), V(1)}, {QG(2)});
         *pre = l.e, *head = l.h;
       },
       "ldr V9 <- QG0 #0x0; mov V1 <- #0x1000; branch <-", "add QG1 <- QG1 V1"},
      {"five constants: four move",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         for (uint32_t i = 1; i <= 5; ++i) Op(l.h, ARMIR_OP_MOV, {L(i)}, {V(i)});
         for (uint32_t i = 1; i <= 5; ++i) Op(l.b, ARMIR_OP_ADD, {QG(1), V(i)}, {QG(1)});
         *pre = l.e, *head = l.h;
       },
       "mov V1 <- #0x1; mov V2 <- #0x2; mov V3 <- #0x3; mov V4 <- #0x4", "mov V5 <- #0x5"},
      {"every move-group oper of literals: mvn, neg",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         Op(l.h, ARMIR_OP_MVN, {L(0)}, {V(1)});
         Op(l.h, ARMIR_OP_ADD, {L(1), L(2)}, {V(2)});  // not of the move group
         Op(l.b, ARMIR_OP_ADD, {V(1), V(2)}, {QG(1)});
         *pre = l.e, *head = l.h;
       },
       "mvn V1 <- #0x0", "add V2 <- #0x1 #0x2"},
      {"two entering edges: left alone",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         armir_Node* x = NewNode();
         Edge(g().start_, x);
         Edge(x, l.h);
         Op(l.h, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(l.b, ARMIR_OP_ADD, {QG(1), V(1)}, {QG(1)});
         *pre = l.e, *head = l.h;
       },
       nullptr, nullptr},
      {"an irreducible loop: left alone",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         Edge(l.e, l.b);  // the cycle h <-> b is entered at both
         Op(l.h, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(l.b, ARMIR_OP_ADD, {QG(1), V(1)}, {QG(1)});
         *pre = l.e, *head = l.h;
       },
       nullptr, nullptr},
      {"a loop holding another loop: left alone, the inner one hoisted from",
       [&](armir_Node** pre, armir_Node** head) {
         // START -> e -> h -> i <-> j, i -> t -> h, h -> STOP.
         armir_Node *e = NewNode(), *h = NewNode(), *i = NewNode(), *j = NewNode(), *t = NewNode();
         Edge(g().start_, e);
         Edge(e, h);
         Edge(h, i);
         Edge(i, j);
         Edge(j, i);
         Edge(i, t);
         Edge(t, h);
         Edge(h, g().stop_);
         Op(h, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(i, ARMIR_OP_MOV, {L(8)}, {V(2)});
         Op(j, ARMIR_OP_ADD, {V(1), V(2)}, {QG(1)});
         *pre = e, *head = h;
       },
       nullptr, "mov V1 <- #0x7; mov V2 <- #0x8"},
      // A phi of V1 is a second definition of V1: a constant feeding a phi stays for that.
      {"a constant whose register is defined twice stays",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         Op(l.h, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(l.h, ARMIR_OP_ADD, {QG(1), V(1)}, {QG(1)});
         Op(l.b, ARMIR_OP_MOV, {L(8)}, {V(1)});
         Op(l.b, ARMIR_OP_ADD, {QG(2), V(1)}, {QG(2)});
         *pre = l.e, *head = l.h;
       },
       nullptr, nullptr},
      {"constants in the loop's other nodes stay",
       [&](armir_Node** pre, armir_Node** head) {
         LoopNodes l = Loop();
         Op(l.b, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(l.b, ARMIR_OP_ADD, {QG(1), V(1)}, {QG(1)});
         *pre = l.e, *head = l.b;
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    armir_Node *pre = nullptr, *head = nullptr;
    c.build(&pre, &head);
    const std::string preBefore = Listing(pre), headBefore = Listing(head);
    Run();
    EXPECT_EQ(Listing(pre), c.preAfter ? c.preAfter : preBefore);
    EXPECT_EQ(Listing(head), c.headAfter ? c.headAfter : headBefore);
  }
}

}  // namespace
}  // namespace zt_armopt_invup_test
