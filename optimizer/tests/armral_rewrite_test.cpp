// Register allocation as a whole stage on small regions: what the main code names after it,
// the loads and stores it adds, and the allocation oracle's walk of the allocated code along
// every path of the graph: each read finds the value of the definition it read before
// allocation (registers, the host frame's slots, macrocalls destroying x0-x18 and x30).
#include "tests/support/zt_test.h"
#include <setjmp.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "optimizer/armir_defuse.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/regalloc/armral_allocate.h"
#include "optimizer/regalloc/armral_ranges.h"
#include "optimizer/regalloc/armral_rewrite.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_ralverify.h"

namespace zt_armral_rewrite_test {
namespace {

constexpr armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
constexpr armir_Reg CR(uint32_t n) { return armir_MakeReg(ARMIR_REG_CR, n); }
constexpr armir_Reg CV(uint32_t n) { return armir_MakeReg(ARMIR_REG_CV, n); }
constexpr armir_Reg SimdG(uint32_t n) { return armir_MakeReg(ARMIR_REG_SIMDG, n); }
bool HostAccess(const armir_Region& r, const armir_Oper* o, int64_t* offset) {
  bool isLoad;
  return (o->attrs_ & ARMIR_ATTR_HOST) && (o->opcode_ == ARMIR_OP_LDR || o->opcode_ == ARMIR_OP_STR) &&
         armir_IsHostFrameAccess(&r, o, &isLoad, offset);
}

jmp_buf gGiveUpTarget;
const char* gGiveUpReason = nullptr;
// A macrocall that destroys x0-x18 and x30 but never leaves the region.
constexpr uint64_t kStayingMacrocall = 6;

class RewriteTest : public zt_ArmirGraphTest {
 protected:
  static armir_Reg VQG(uint32_t n) { return armir_MakeReg(ARMIR_REG_VQG, n); }
  armir_Reg Lit(uint64_t v) { return region_.makeLiteral(v); }

  // The region as the pipeline hands it over, allocated; `atRal` sees it before the home
  // slots are cleaned up. The oracle's first failure, or "".
  std::string Allocate(std::function<void()> atRal = nullptr) {
    armir_DefUse::build(&region_);
    region_.rebuildEntryDefs();
    zt_RalVerifier verifier;
    verifier.Record(&region_);
    spillfillBefore_ = gZorOptStats.armral_spillfill;
    static std::function<void()>* hook;
    hook = &atRal;
    armral_Allocate(&region_, [](armir_Region*, const char* phase) {
      if (std::string(phase) == "ral" && *hook) (*hook)();
    });
    spillfill_ = gZorOptStats.armral_spillfill - spillfillBefore_;
    EXPECT_EQ(zt_UnallocatedOperand(region_), "");
    EXPECT_TRUE(region_.flags_ & ARMIR_REGION_ALLOCATED);
    Check();
    const std::vector<std::string> failures = verifier.Verify(&region_);
    return failures.empty() ? "" : failures.front();
  }

  // Allocation that must give the region up; its reason.
  std::string Refused() {
    armir_DefUse::build(&region_);
    region_.rebuildEntryDefs();
    armir_SetGiveUpHandler([](const char* reason) {
      gGiveUpReason = reason;
      longjmp(gGiveUpTarget, 1);
    });
    gGiveUpReason = nullptr;
    if (setjmp(gGiveUpTarget) == 0) armral_Allocate(&region_);
    armir_SetGiveUpHandler(nullptr);
    return gGiveUpReason ? gGiveUpReason : "(allocated)";
  }

  // The allocator's loads and stores in a node, in order, as "ldr N" / "str N" (N the
  // frame offset).
  std::vector<std::string> FrameTraffic(armir_Node* n, uint32_t firstIdent) {
    std::vector<std::string> t;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
      int64_t off;
      if (o->ident_ >= firstIdent && HostAccess(region_, o, &off))
        t.push_back(std::string(o->opcode_ == ARMIR_OP_LDR ? "ldr " : "str ") + std::to_string(off));
    }
    return t;
  }

  armir_Node* OneNode() {
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    return a;
  }
  uint32_t NextIdent() const { return region_.nextIdent_; }

  uint32_t spillfill_ = 0, spillfillBefore_ = 0;
};

// Guest registers with host registers of their own, a few virtual values: nothing is loaded
// or stored, no VQG appears, and the counter stays where it was.
TEST_F(RewriteTest, RoomyNodesNeedNoFillOrSpill) {
  armir_Node* a = OneNode();
  Op(a, ARMIR_OP_ADD, {QG(0), QG(1)}, {V(1)});
  Op(a, ARMIR_OP_MOV, {Lit(7)}, {V(2)});
  Op(a, ARMIR_OP_SUB, {V(1), V(2)}, {V(3)});
  Op(a, ARMIR_OP_ADD, {V(3), V(1)}, {QG(2)});
  Op(a, ARMIR_OP_STR, {QG(4), Lit(8), V(3)}, {});
  const uint32_t first = NextIdent();
  EXPECT_EQ(Allocate(), "");
  EXPECT_EQ(spillfill_, 0u);
  EXPECT_TRUE(FrameTraffic(a, first).empty());
  for (uint32_t i = 0; i < region_.regs_.count(ARMIR_REG_VQG); ++i)
    EXPECT_FALSE(region_.regs_.present_[ARMIR_REG_VQG].test(int32_t(i))) << "VQG" << i;
}

// More live values than registers, macrocalls between definitions and uses, constants among
// them, values crossing forward and back edges: every read finds its value on every path.
// 120 random regions; ZT_RAL_ROUNDS=n runs n.
TEST_F(RewriteTest, RandomPressureKeepsEveryValue) {
  std::mt19937 rng(13103);
  uint32_t spills = 0, rounds = 0;
  const char* env = getenv("ZT_RAL_ROUNDS");
  const int roundCount = env ? atoi(env) : 120;
  for (int round = 0; round < roundCount; ++round) {
    SCOPED_TRACE(round);
    std::vector<armir_Node*> nodes = RandomChain(round, 40, rng, 3);
    std::vector<armir_Reg> live;
    uint32_t next = 1;
    for (armir_Node* n : nodes) {
      const uint32_t values = 4 + rng() % 16;
      for (uint32_t i = 0; i < values; ++i) {
        const armir_Reg v = V(next++);
        switch (rng() % 4) {
          case 0: Op(n, ARMIR_OP_MOV, {Lit(0x1000 + next)}, {v}); break;
          case 1:
            if (!live.empty()) {
              Op(n, ARMIR_OP_ADD, {live[rng() % live.size()], Lit(next)}, {v});
              break;
            }
            [[fallthrough]];
          default: Op(n, ARMIR_OP_ADD, {QG(rng() % 4), Lit(next)}, {v}); break;
        }
        live.push_back(v);
        // A macrocall that cannot leave the region: one that may would need the exit's
        // uses of the flag registers, which the hand-built regions do not have.
        if (rng() % 10 == 0) Op(n, ARMIR_OP_MCALL, {Lit(kStayingMacrocall)}, {});
      }
      // Reads of earlier values, from this node and the ones before.
      for (uint32_t i = 0, k = rng() % 16; i < k; ++i) {
        const armir_Reg a = live[rng() % live.size()], b = live[rng() % live.size()];
        Op(n, ARMIR_OP_STR, {QG(4), Lit(8 * i), a}, {});
        if (rng() % 3 == 0) Op(n, ARMIR_OP_ADD, {a, b}, {QG(rng() % 3)});
      }
    }
    // A third of the values is read once more at the end, so values cross the nodes.
    for (armir_Reg v : live)
      if (rng() % 3 == 0) Op(nodes.back(), ARMIR_OP_STR, {QG(4), Lit(0), v}, {});
    // Edges that skip nodes or go back to earlier ones; each node ends in a branch.
    for (size_t i = 1; i < nodes.size(); ++i)
      if (rng() % 3 == 0) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
    for (armir_Node* n : nodes) {
      armir_Oper* br = Op(n, rng() % 2 ? ARMIR_OP_BRANCH : ARMIR_OP_CBRANCH, {}, {});
      br->target_ = n->succs_[ARMIR_EDGE_FLOW].head_;
    }
    EXPECT_EQ(Allocate(), "");
    spills += spillfill_;
    ++rounds;
    if (HasFailure()) return;
  }
  EXPECT_GT(spills, rounds * 4) << "the sweep must make the allocator spill";
}

// A macrocall in the middle of a node: the virtual values held in registers it destroys are
// stored before it and loaded again before their next use; a constant is not stored but its
// mov is repeated.
TEST_F(RewriteTest, ValuesAcrossAMacrocallAreStoredAndReloaded) {
  armir_Node* a = OneNode();
  Op(a, ARMIR_OP_ADD, {QG(0), Lit(1)}, {V(1)});
  Op(a, ARMIR_OP_ADD, {QG(1), Lit(2)}, {V(2)});
  Op(a, ARMIR_OP_MOV, {Lit(0x4321)}, {V(3)});
  armir_Oper* call = Op(a, ARMIR_OP_MCALL, {Lit(1)}, {});
  Op(a, ARMIR_OP_ADD, {V(1), V(2)}, {QG(0)});
  Op(a, ARMIR_OP_ADD, {V(3), V(2)}, {QG(1)});
  const uint32_t first = NextIdent();
  EXPECT_EQ(Allocate(), "");
  std::vector<std::string> before, after;
  bool seen = false;
  uint32_t movs = 0;
  for (armir_Oper* o = a->first_->next_; o != a->last_; o = o->next_) {
    int64_t off;
    if (o == call) seen = true;
    if (o->ident_ >= first && HostAccess(region_, o, &off))
      (seen ? after : before).push_back(std::string(o->opcode_ == ARMIR_OP_LDR ? "ldr " : "str ") + std::to_string(off));
    if (seen && o->ident_ >= first && o->opcode_ == ARMIR_OP_MOV) ++movs;
  }
  EXPECT_EQ(before, (std::vector<std::string>{"str 1088", "str 1096"}));
  EXPECT_EQ(after.size(), 2u);
  for (const std::string& s : after) EXPECT_EQ(s.rfind("ldr 10", 0), 0u) << s;
  EXPECT_EQ(movs, 1u) << "the constant is made again after the call";
  EXPECT_EQ(spillfill_, 5u);
}

// A guest register without a host register: every definition is followed by the store to
// its home slot, except a load from that very slot; guest register 23 is never stored and is
// made again as x31 + 0x590.
TEST_F(RewriteTest, GuestValuesGoToTheirHomeSlots) {
  armir_Node* a = OneNode();
  armir_Oper* d1 = Op(a, ARMIR_OP_ADD, {QG(0), Lit(1)}, {QG(40)});
  Op(a, ARMIR_OP_ADD, {QG(40), Lit(3)}, {QG(1)});
  armir_Oper* d2 = Op(a, ARMIR_OP_ADD, {QG(2), Lit(2)}, {QG(40)});
  Op(a, ARMIR_OP_ADD, {QG(40), Lit(4)}, {QG(1)});
  region_.regs_.makePresent(QG(41));
  region_.regs_.makePresent(QG(23));
  armir_Oper* load = region_.createHostLoad(32 + 8 * 41, QG(41), 8, a->last_);
  Op(a, ARMIR_OP_ADD, {QG(41), Lit(5)}, {QG(2)});
  armir_Oper* fp = region_.createHostLoad(32 + 8 * 23, QG(23), 8, a->last_);
  // Enough values live across the reads of QG23 to push it out of its register.
  std::vector<armir_Reg> vs;
  for (uint32_t i = 1; i <= 16; ++i) {
    vs.push_back(V(i));
    Op(a, ARMIR_OP_ADD, {QG(0), Lit(i)}, {V(i)});
  }
  Op(a, ARMIR_OP_ADD, {QG(23), Lit(8)}, {QG(3)});
  for (armir_Reg v : vs) Op(a, ARMIR_OP_STR, {QG(4), Lit(0), v}, {});
  Op(a, ARMIR_OP_ADD, {QG(23), Lit(8)}, {QG(3)});
  std::vector<std::string> atRal;
  EXPECT_EQ(Allocate([&] {
              auto next = [&](armir_Oper* o) {
                int64_t off;
                armir_Oper* n = o->next_;
                return HostAccess(region_, n, &off) && n->opcode_ == ARMIR_OP_STR &&
                               n->src3()->reg_ == o->dsts_->reg_
                           ? off
                           : int64_t(-1);
              };
              EXPECT_EQ(next(d1), 32 + 8 * 40);
              EXPECT_EQ(next(d2), 32 + 8 * 40);
              EXPECT_EQ(next(load), -1);
              EXPECT_EQ(next(fp), -1);
              uint32_t remade = 0;
              for (armir_Oper* o = a->first_->next_; o != a->last_; o = o->next_) {
                int64_t off;
                if (HostAccess(region_, o, &off) && o->opcode_ == ARMIR_OP_STR) {
                  EXPECT_NE(off, 32 + 8 * 23);
                }
                remade += o->opcode_ == ARMIR_OP_ADD && o->srcs_->reg_ == kArmirR31;
              }
              EXPECT_GE(remade, 1u);
            }),
            "");
  // Two webs, both of guest register 40.
  EXPECT_EQ(armir_RegKindOf(d1->dsts_->reg_), ARMIR_REG_R);
}

// A global value pushed out of its register in the middle of its node comes back into that
// register before the node is left, where its successor reads it.
TEST_F(RewriteTest, GlobalPushedOutIsReloadedBeforeTheNodeIsLeft) {
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  Edge(g().start_, a);
  Edge(a, b);
  Edge(b, g().stop_);
  Op(a, ARMIR_OP_ADD, {QG(0), Lit(1)}, {V(1)});
  for (uint32_t i = 0; i < 14; ++i) Op(a, ARMIR_OP_ADD, {QG(1), Lit(i)}, {V(10 + i)});
  for (uint32_t i = 0; i < 14; ++i) Op(a, ARMIR_OP_STR, {QG(4), Lit(8 * i), V(10 + i)}, {});
  armir_Oper* br = Op(a, ARMIR_OP_BRANCH, {}, {});
  br->target_ = a->succs_[ARMIR_EDGE_FLOW].head_;
  Op(b, ARMIR_OP_STR, {QG(4), Lit(0), V(1)}, {});
  EXPECT_EQ(Allocate([&] {
              // The load right before the branch puts V1's value into the register b reads.
              armir_Oper* reload = br->prev_;
              int64_t off;
              ASSERT_TRUE(HostAccess(region_, reload, &off) && reload->opcode_ == ARMIR_OP_LDR);
              EXPECT_EQ(reload->dsts_->reg_, b->first_->next_->src3()->reg_);
            }),
            "");
}

// A value carried round a loop through a phi, with more values in the body than registers and
// a macrocall in the head: the head reads, on every trip, what the last trip left.
TEST_F(RewriteTest, LoopCarriedValueSurvivesPressureInTheBody) {
  LoopNodes l = Loop();
  Op(l.e, ARMIR_OP_ADD, {QG(0), Lit(1)}, {V(1)});
  Op(l.h, ARMIR_OP_STR, {QG(4), Lit(0), V(1)}, {});
  Op(l.h, ARMIR_OP_MCALL, {Lit(kStayingMacrocall)}, {});
  Op(l.b, ARMIR_OP_ADD, {V(1), Lit(1)}, {V(1)});
  for (uint32_t i = 0; i < 14; ++i) Op(l.b, ARMIR_OP_ADD, {QG(1), Lit(i)}, {V(10 + i)});
  for (uint32_t i = 0; i < 14; ++i) Op(l.b, ARMIR_OP_STR, {QG(4), Lit(8 * i), V(10 + i)}, {});
  const uint32_t before = gZorOptStats.armral_spillfill;
  EXPECT_EQ(Allocate(), "");
  EXPECT_GT(gZorOptStats.armral_spillfill, before);
  EXPECT_GT(l.h->phis_ ? 1 : 0, 0) << "the loop's value meets at a phi";
}

// A node's vector values: guest vector register 5 is host vector register 21; the two
// sources fmla reads besides its accumulator never get its destination's register.
TEST_F(RewriteTest, VectorRegistersOfANode) {
  armir_Node* a = OneNode();
  Op(a, ARMIR_OP_VADD, {SimdG(0), SimdG(1)}, {CV(1)});
  Op(a, ARMIR_OP_VADD, {SimdG(2), SimdG(3)}, {CV(2)});
  armir_Oper* fmla = Op(a, ARMIR_OP_FMLA, {CV(1), CV(2), SimdG(4)}, {CV(3)});
  armir_Oper* use = Op(a, ARMIR_OP_VADD, {CV(3), SimdG(5)}, {SimdG(5)});
  EXPECT_EQ(Allocate(), "");
  const armir_Reg dst = fmla->dsts_->reg_;
  EXPECT_EQ(armir_RegKindOf(dst), ARMIR_REG_CR);
  EXPECT_LT(armir_RegIndex(dst), 16u);
  EXPECT_NE(fmla->src1()->reg_, dst);
  EXPECT_NE(fmla->src2()->reg_, dst);
  EXPECT_EQ(fmla->src3()->reg_, CR(20));
  EXPECT_EQ(use->src2()->reg_, CR(21));
  EXPECT_EQ(use->dsts_->reg_, CR(21));
}

// An insert between two values writes the result's register before it reads the lane it
// inserts: that value never gets the result's register, even where it dies there (an insert
// between lanes of one value is done in place and may share it).
TEST_F(RewriteTest, InsertedLaneNeverSharesTheResultRegister) {
  armir_Node* a = OneNode();
  Op(a, ARMIR_OP_VADD, {SimdG(0), SimdG(1)}, {CV(1)});
  Op(a, ARMIR_OP_VADD, {SimdG(2), SimdG(3)}, {CV(2)});
  armir_Oper* ins = Op(a, ARMIR_OP_VINS, {CV(1), CV(2)}, {CV(3)});
  Op(a, ARMIR_OP_VINS, {CV(3), CV(3)}, {CV(4)});
  Op(a, ARMIR_OP_VADD, {CV(4), SimdG(5)}, {SimdG(5)});
  EXPECT_EQ(Allocate(), "");
  EXPECT_NE(ins->src1()->reg_, ins->dsts_->reg_);
}

// What the allocator cannot do gives the region up: a second value for the overflow word, a
// virtual vector value with no host vector register left, an integer value with no register
// to take.
TEST_F(RewriteTest, LimitsGiveTheRegionUp) {
  struct Case {
    const char* what;
    std::function<void(armir_Node*)> build;
    const char* reason;
  };
  const Case cases[] = {
      {"47 values live at once: 32 slots, the overflow word, then none",
       [this](armir_Node* a) {
         for (uint32_t i = 1; i <= 47; ++i) Op(a, ARMIR_OP_ADD, {QG(0), Lit(i)}, {V(i)});
         for (uint32_t i = 1; i <= 47; ++i) Op(a, ARMIR_OP_STR, {QG(4), Lit(0), V(i)}, {});
       },
       "ral: spill slots exhausted in a node"},
      {"17 vector values live at once",
       [this](armir_Node* a) {
         for (uint32_t i = 1; i <= 17; ++i) Op(a, ARMIR_OP_VADD, {SimdG(0), SimdG(i % 16)}, {CV(i)});
         for (uint32_t i = 1; i <= 17; ++i) Op(a, ARMIR_OP_VADD, {CV(i), SimdG(1)}, {SimdG(2)});
       },
       "ral: no free host vector register"},
      {"every register held by a host register's own value",
       [this](armir_Node* a) {
         const uint32_t hosts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 20, 30};
         for (uint32_t h : hosts) Op(a, ARMIR_OP_MOV, {Lit(h)}, {R(h)});
         Op(a, ARMIR_OP_ADD, {QG(0), Lit(1)}, {V(1)});
         for (uint32_t h : hosts) Op(a, ARMIR_OP_STR, {QG(4), Lit(0), R(h)}, {});
         Op(a, ARMIR_OP_STR, {QG(4), Lit(0), V(1)}, {});
       },
       "ral: no register to give a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 unused;
    std::vector<armir_Node*> nodes = RandomChain(0, 1, unused, 1);
    c.build(nodes[0]);
    EXPECT_STREQ(Refused().c_str(), c.reason);
  }
}

// Just below the limit: 45 values live at once leave 32 in the slots, and the first reload
// pushes one more out before its own slot is free, into the overflow word; every value is
// still read right.
TEST_F(RewriteTest, OverflowWordHoldsOneValue) {
  armir_Node* a = OneNode();
  for (uint32_t i = 1; i <= 45; ++i) Op(a, ARMIR_OP_ADD, {QG(0), Lit(i)}, {V(i)});
  for (uint32_t i = 1; i <= 45; ++i) Op(a, ARMIR_OP_STR, {QG(4), Lit(0), V(i)}, {});
  const uint32_t first = NextIdent();
  EXPECT_EQ(Allocate(), "");
  const std::vector<std::string> t = FrameTraffic(a, first);
  EXPECT_EQ(std::count(t.begin(), t.end(), "str 1080"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "ldr 1080"), 1);
}

}  // namespace
}  // namespace zt_armral_rewrite_test
