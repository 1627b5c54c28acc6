// The allocation oracle (zt_ralverify.h) on small regions allocated by hand: each correct
// allocation passes, and each planted fault of the kinds an allocator makes fails with a
// line naming the oper and the place.
#include "tests/support/zt_test.h"

#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/passes/armopt_rename.h"
#include "optimizer/regalloc/armral_allocate.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_ralverify.h"

namespace {

constexpr armir_Reg kKeep = 0xFFFFFFFF;
constexpr uint32_t kPopcnt = 43;  // a macrocall that neither leaves nor touches guest state
constexpr uint32_t kFpsrTop = 16;  // a guest register without a fixed host register
constexpr uint32_t kRdi = 7;       // fixed in x24

armir_Reg X(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// Which fault a scenario plants; kNone allocates correctly.
enum Fault {
  kNone,
  kWrongRead,       // an oper reads the register of another value
  kValueInX19,      // a value left in x19 across an exit where the flags are live
  kNoSaveAcrossMcall,
  kNoHomeStore,     // a guest register written but neither stored nor written back
  kStoreInCompCode, // correct: the exit's compensation code writes it back instead
  kSlotReused,      // a second value spilled into a slot that still holds the first
  kWrongFillSlot,
  kOverflowShared,  // two live values spilled into the overflow word
  kLoopWrongReg,    // the loop body leaves the next value in another register
  kDiamondSplit,    // the two sides leave the joined value in different registers
  kWrongConstant,   // a constant recomputed with another literal
  kStillVirtual,    // a result left in its virtual register
};

class RalVerifyTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg Lit(uint64_t v) { return region_.makeLiteral(v); }
  // Gives an oper its allocated registers, position by position (kKeep keeps one).
  void Set(armir_Oper* o, std::initializer_list<armir_Reg> srcs, std::initializer_list<armir_Reg> dsts) {
    armir_Opnd* s = o->srcs_;
    for (armir_Reg r : srcs) {
      if (r != kKeep) {
        region_.regs_.makePresent(r);
        region_.replaceSrcReg(s, r);
      }
      s = s->next_;
    }
    armir_Def* d = o->dsts_;
    for (armir_Reg r : dsts) {
      if (r != kKeep) {
        region_.regs_.makePresent(r);
        region_.replaceDefReg(d, r);
      }
      d = d->next_;
    }
  }
  armir_Oper* Fill(armir_Oper* before, uint32_t offset, armir_Reg dst) {
    region_.regs_.makePresent(dst);
    return region_.createHostLoad(offset, dst, 8, before);
  }
  armir_Oper* Spill(armir_Oper* before, uint32_t offset, armir_Reg value) {
    return region_.createHostStore(offset, value, before);
  }
  armir_Oper* Load(armir_Node* n, armir_Reg dst, uint64_t offset) { return Op(n, ARMIR_OP_LDR, {QG(kRdi), Lit(offset)}, {dst}); }
  armir_Oper* Mcall(armir_Node* n) { return Op(n, ARMIR_OP_MCALL, {Lit(kPopcnt)}, {}); }
  armir_Node* EntryNode() {
    armir_Node* n = NewNode();
    Edge(g().start_, n);
    return n;
  }
  // An exit to STOP at the end of the node (every guest flag is live there), on the node's
  // edge to STOP when it has one.
  armir_Oper* Exit(armir_Node* n) {
    armir_Oper* o = Op(n, ARMIR_OP_MEXIT, {Lit(1)}, {});
    BindEdge(o, n, g().stop_);
    if (!o->target_) {
      o->target_ = g().createEdge(n, g().stop_, ARMIR_EDGE_FLOW);
      o->target_->oper_ = o;
    }
    return o;
  }
  void BindEdge(armir_Oper* o, armir_Node* from, armir_Node* to) {
    for (armir_Edge* e = from->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (e->to_ == to) {
        o->target_ = e;
        e->oper_ = o;
      }
  }
  armir_Oper* Phi(armir_Node* n, armir_Reg r) {
    armir_Oper* p = region_.createPhi(n, r, 0);
    region_.addDsts(p, &r, 1);
    for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) region_.appendSrc(p, r)->inEdge_ = e;
    return p;
  }

 public:



// ldr V1, ldr V2, add V3 = V1 + V2, str V3, exit.
void Straight(zt_RalVerifier* v, Fault f) {
  armir_Node* a = EntryNode();
  armir_Oper* l1 = Load(a, V(1), 0);
  armir_Oper* l2 = Load(a, V(2), 8);
  armir_Oper* add = Op(a, ARMIR_OP_ADD, {V(1), V(2)}, {V(3)});
  armir_Oper* st = Op(a, ARMIR_OP_STR, {QG(kRdi), Lit(16), V(3)}, {});
  Exit(a);
  v->Record(&region_);
  const armir_Reg v3 = f == kValueInX19 ? X(19) : X(2);
  Set(l1, {X(24), kKeep}, {X(0)});
  Set(l2, {X(24), kKeep}, {X(1)});
  Set(add, {X(0), f == kWrongRead ? X(0) : X(1)}, {f == kStillVirtual ? kKeep : v3});
  Set(st, {X(24), kKeep, v3}, {});
}

// ldr V1, mcall, add V2 = V1 + 1, str V2, exit: V1 lives in x3 across the macrocall.
void AcrossMcall(zt_RalVerifier* v, Fault f) {
  armir_Node* a = EntryNode();
  armir_Oper* l1 = Load(a, V(1), 0);
  armir_Oper* call = Mcall(a);
  armir_Oper* add = Op(a, ARMIR_OP_ADD, {V(1), Lit(1)}, {V(2)});
  armir_Oper* st = Op(a, ARMIR_OP_STR, {QG(kRdi), Lit(0), V(2)}, {});
  Exit(a);
  v->Record(&region_);
  Set(l1, {X(24), kKeep}, {X(3)});
  if (f != kNoSaveAcrossMcall) {
    Spill(call, 1088, X(3));
    Fill(add, 1088, X(3));
  }
  Set(add, {X(3), kKeep}, {X(4)});
  Set(st, {X(24), kKeep, X(4)}, {});
}

// ldr V1, mov V1 -> QG16, exit: the guest register without a fixed host register must
// reach its home slot (x31 + 160) before the exit, or the exit's compensation code.
void HomeSlot(zt_RalVerifier* v, Fault f) {
  armir_Node* a = EntryNode();
  armir_Oper* l1 = Load(a, V(1), 0);
  armir_Oper* mov = Op(a, ARMIR_OP_MOV, {V(1)}, {QG(kFpsrTop)});
  armir_Oper* exit = Exit(a);
  region_.attachCompCode(exit);
  v->Record(&region_);
  Set(l1, {X(24), kKeep}, {X(0)});
  Set(mov, {X(0)}, {X(5)});
  if (f == kNone) Spill(exit, 32 + 8 * kFpsrTop, X(5));
  if (f == kStoreInCompCode) {
    // What the home-slot clean-up leaves: the store sunk into the exit, reading x5 as N0.
    armir_Reg s[3] = {kArmirR31, Lit(32 + 8 * kFpsrTop), X(5)};
    armir_Oper* st = region_.createOperN(ARMIR_OP_STR, gArmirDefaultAttrs | ARMIR_ATTR_HAS_MEMSIZE |
                                                                (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT) |
                                                                ARMIR_ATTR_HOST,
                                              s, 3, nullptr, 0, nullptr);
    exit->compCode_->sinkOper(st);
    region_.deleteOper(st);
  }
}

// ldr V1, ldr V2, mcall, add V3 = V1 + V2, str V3, exit: both spilled around the call.
void TwoSpills(zt_RalVerifier* v, Fault f) {
  armir_Node* a = EntryNode();
  armir_Oper* l1 = Load(a, V(1), 0);
  armir_Oper* l2 = Load(a, V(2), 8);
  armir_Oper* call = Mcall(a);
  armir_Oper* add = Op(a, ARMIR_OP_ADD, {V(1), V(2)}, {V(3)});
  armir_Oper* st = Op(a, ARMIR_OP_STR, {QG(kRdi), Lit(0), V(3)}, {});
  Exit(a);
  v->Record(&region_);
  Set(l1, {X(24), kKeep}, {X(0)});
  Set(l2, {X(24), kKeep}, {X(1)});
  const uint32_t slot1 = f == kOverflowShared ? 1080 : 1088;
  const uint32_t slot2 = f == kOverflowShared ? 1080 : f == kSlotReused ? 1088 : 1096;
  Spill(call, slot1, X(0));
  Spill(call, slot2, X(1));
  Fill(add, f == kWrongFillSlot ? slot2 : slot1, X(0));
  Fill(add, slot2, X(1));
  Set(add, {X(0), X(1)}, {X(2)});
  Set(st, {X(24), kKeep, X(2)}, {});
}

// START -> e -> h <-> b, h -> STOP; V1 = ldr in e, phi V1 in h, V1 = V1 + 1 in b: the value
// crosses the back edge in x4.
void LoopPhi(zt_RalVerifier* v, Fault f) {
  auto l = Loop();
  armir_Oper* init = Load(l.e, V(1), 0);
  Phi(l.h, V(1));
  armir_Oper* test = Op(l.h, ARMIR_OP_CBRANCH, {V(1)}, {});
  BindEdge(test, l.h, l.b);
  Exit(l.h);
  armir_Oper* inc = Op(l.b, ARMIR_OP_ADD, {V(1), Lit(1)}, {V(1)});
  v->Record(&region_);
  Set(init, {X(24), kKeep}, {X(4)});
  Set(test, {X(4)}, {});
  Set(inc, {X(4), kKeep}, {f == kLoopWrongReg ? X(5) : X(4)});
}

// Diamond: V1 loaded on each side, joined by a phi, stored in j.
void DiamondJoin(zt_RalVerifier* v, Fault f) {
  auto d = Diamond();
  armir_Oper* c = Load(d.e, V(2), 0);
  armir_Oper* br = Op(d.e, ARMIR_OP_CBRANCH, {V(2)}, {});
  BindEdge(br, d.e, d.l);
  armir_Oper* left = Load(d.l, V(1), 8);
  armir_Oper* right = Load(d.r, V(1), 16);
  Phi(d.j, V(1));
  armir_Oper* st = Op(d.j, ARMIR_OP_STR, {QG(kRdi), Lit(0), V(1)}, {});
  Exit(d.j);
  v->Record(&region_);
  Set(c, {X(24), kKeep}, {X(0)});
  Set(br, {X(0)}, {});
  Set(left, {X(24), kKeep}, {X(2)});
  Set(right, {X(24), kKeep}, {f == kDiamondSplit ? X(3) : X(2)});
  Set(st, {X(24), kKeep, X(2)}, {});
}

// Diamond with V1 loaded on the left only: on the right the phi reads no value, so only
// the left side decides where V1 is after the join.
void OneSidedJoin(zt_RalVerifier* v, Fault f) {
  auto d = Diamond();
  armir_Oper* c = Load(d.e, V(2), 0);
  armir_Oper* br = Op(d.e, ARMIR_OP_CBRANCH, {V(2)}, {});
  BindEdge(br, d.e, d.l);
  armir_Oper* left = Load(d.l, V(1), 8);
  Phi(d.j, V(1));
  armir_Oper* st = Op(d.j, ARMIR_OP_STR, {QG(kRdi), Lit(0), V(1)}, {});
  Exit(d.j);
  v->Record(&region_);
  Set(c, {X(24), kKeep}, {X(0)});
  Set(br, {X(0)}, {});
  Set(left, {X(24), kKeep}, {f == kDiamondSplit ? X(3) : X(2)});
  Set(st, {X(24), kKeep, X(2)}, {});
}

// mov #0x1234 -> V1 (its only definition), mcall, str V1: the constant is recomputed after
// the call, never stored; and a fill of guest register 23 is x31 + 0x590.
void Constant(zt_RalVerifier* v, Fault f) {
  armir_Node* a = EntryNode();
  armir_Oper* k = Op(a, ARMIR_OP_MOV, {Lit(0x1234)}, {V(1)});
  armir_Oper* call = Mcall(a);
  armir_Oper* st = Op(a, ARMIR_OP_STR, {QG(kRdi), Lit(0), V(1)}, {});
  armir_Oper* fp = Op(a, ARMIR_OP_STR, {QG(kRdi), Lit(8), QG(23)}, {});
  Exit(a);
  v->Record(&region_);
  (void)call;
  Set(k, {kKeep}, {X(0)});
  const armir_Reg lit = Lit(f == kWrongConstant ? 0x1235 : 0x1234), x1 = X(1), x2 = X(2);
  region_.regs_.makePresent(x1);
  region_.regs_.makePresent(x2);
  region_.createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, &x1, 1, st);
  Set(st, {X(24), kKeep, X(1)}, {});
  const armir_Reg s[2] = {kArmirR31, Lit(0x590)};
  region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, s, 2, &x2, 1, fp);
  Set(fp, {X(24), kKeep, X(2)}, {});
}

};

struct Case {
  const char* what;
  void (RalVerifyTest::*run)(zt_RalVerifier* v, Fault f);  // builds, records, allocates
  Fault fault;
  const char* expect;  // text the first failure line holds; empty: no failure
};

const Case kCases[] = {
    {"straight line", &RalVerifyTest::Straight, kNone, ""},
    {"a wrong register read", &RalVerifyTest::Straight, kWrongRead, "add (node 2): source 2 expects V2"},
    {"a value in x19 at an exit with live flags", &RalVerifyTest::Straight, kValueInX19, "mexit (node 2), exit: QG20 (flags arg1) must hold QG20 in x19"},
    {"a result left virtual", &RalVerifyTest::Straight, kStillVirtual, "add (node 2): result 1 is still V3"},
    {"saved and reloaded around a macrocall", &RalVerifyTest::AcrossMcall, kNone, ""},
    {"a clobber across a macrocall", &RalVerifyTest::AcrossMcall, kNoSaveAcrossMcall, "source 1 expects V1 (defined by 7. ldr) in x3, which holds {R3} (clobbered by 8. mcall)"},
    {"a guest register stored to its home slot", &RalVerifyTest::HomeSlot, kNone, ""},
    {"a guest register written back by the exit", &RalVerifyTest::HomeSlot, kStoreInCompCode, ""},
    {"a missing home-slot store before an exit", &RalVerifyTest::HomeSlot, kNoHomeStore, "QG16 (fpsr.top) must hold QG16 in home slot of QG16"},
    {"two values in two spill slots", &RalVerifyTest::TwoSpills, kNone, ""},
    {"a spill slot reused while live", &RalVerifyTest::TwoSpills, kSlotReused, "source 1 expects V1 (defined by 7. ldr) in x0"},
    {"a wrong fill slot", &RalVerifyTest::TwoSpills, kWrongFillSlot, "source 1 expects V1 (defined by 7. ldr) in x0"},
    {"two values in the overflow word", &RalVerifyTest::TwoSpills, kOverflowShared, "source 1 expects V1 (defined by 7. ldr) in x0"},
    {"a loop value across the back edge", &RalVerifyTest::LoopPhi, kNone, ""},
    {"a loop value moved to another register", &RalVerifyTest::LoopPhi, kLoopWrongReg, "cbranch (node 3): source 1 expects V1 (defined by 12. phi) in x4, which holds {}"},
    {"a joined value in one register", &RalVerifyTest::DiamondJoin, kNone, ""},
    {"a joined value in two registers", &RalVerifyTest::DiamondJoin, kDiamondSplit, "str (node 5): source 3 expects V1"},
    {"a value defined on one side of a join", &RalVerifyTest::OneSidedJoin, kNone, ""},
    {"a one-sided value read from another register", &RalVerifyTest::OneSidedJoin, kDiamondSplit, "str (node 5): source 3 expects V1"},
    {"a constant and fp_stack recomputed", &RalVerifyTest::Constant, kNone, ""},
    {"a constant recomputed wrongly", &RalVerifyTest::Constant, kWrongConstant, "source 3 expects V1"},
};

}  // namespace

TEST_F(RalVerifyTest, HandAllocatedRegionsPassAndPlantedFaultsFail) {
  ASSERT_EQ(kMacrocallDescs[kPopcnt].category_ & (kMcallExits | kMcallWritesState), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    zt_RalVerifier v;
    (this->*c.run)(&v, c.fault);
    const std::vector<std::string> failures = v.Verify(&region_);
    EXPECT_GT(v.usesChecked_, 0u);
    EXPECT_GT(v.exitsChecked_, 0u);
    std::string all;
    for (const std::string& f : failures) all += f + "\n";
    if (*c.expect == 0) {
      EXPECT_EQ(all, "");
    } else {
      ASSERT_FALSE(failures.empty());
      EXPECT_NE(failures[0].find(c.expect), std::string::npos) << all;
    }
  }
}

namespace {

// Stress regions for the allocator: a chain of nodes with random extra edges (loops whose
// phis cross the back edge, joins), twenty values loaded in the entry node and read late
// (more live values than allocatable registers), macrocalls in mid-node, and guest
// registers without a fixed host register written twice in a node, all ending in an exit.
class RalStressTest : public RalVerifyTest {
 protected:
  static constexpr uint32_t kValues = 20;
  // The first macrocall that may leave translated code and writes no guest state.
  static uint32_t ExitingMacrocall() {
    for (uint32_t id = 12; id < kMsemMacrocallCount; ++id)
      if ((kMacrocallDescs[id].category_ & (kMcallExits | kMcallWritesState)) == kMcallExits) return id;
    return 0;
  }
  void Generate(int round, std::mt19937& rng) {
    std::vector<armir_Node*> nodes = RandomChain(round, 20, rng, 6);
    for (size_t i = 1; i < nodes.size(); ++i)
      for (uint32_t k = rng() % 3; k-- > 0;) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
    const uint32_t guests[] = {16, 18, 19, 22};  // without a fixed host register
    const uint32_t fixed[] = {0, 1, 7};
    armir_Node* e = nodes[0];
    for (uint32_t g : guests) region_.createHostLoad(32 + 8 * g, QG(g), 8, e->last_);
    for (uint32_t v = 1; v <= kValues; ++v) Load(e, V(v), 8 * v);
    for (size_t i = 1; i < nodes.size(); ++i) {
      armir_Node* n = nodes[i];
      for (uint32_t k = 2 + rng() % 8; k-- > 0;) {
        // A value is only ever replaced by one computed from it, so that each of the twenty
        // stays one web.
        const armir_Reg a = V(1 + rng() % kValues), b = V(1 + rng() % kValues);
        switch (rng() % 6) {
          case 0: Op(n, ARMIR_OP_ADD, {a, b}, {a}); break;
          case 1:
            if (rng() % 2) {
              Mcall(n);
            } else {
              // A macrocall that may leave the region: an exit in mid-node.
              armir_Oper* o = Op(n, ARMIR_OP_MCALL, {Lit(ExitingMacrocall())}, {});
              o->target_ = g().createEdge(n, g().stop_, ARMIR_EDGE_FLOW);
              o->target_->oper_ = o;
            }
            break;
          case 2: {
            // Written twice; a poll point between the two writes must see the first.
            const armir_Reg q = QG(guests[rng() % 4]);
            Op(n, ARMIR_OP_ADD, {a, b}, {q});
            if (rng() % 2) region_.attachCompCode(Op(n, ARMIR_OP_VPI, {}, {V(kValues + 1)}));
            Op(n, ARMIR_OP_SUB, {q, a}, {q});
            break;
          }
          case 3: {
            const armir_Reg q = QG(fixed[rng() % 3]);
            Op(n, ARMIR_OP_ADD, {q, a}, {q});
            break;
          }
          case 4:
            if (rng() % 2) {
              Op(n, ARMIR_OP_STR, {QG(7), Lit(8 * (rng() % 16)), a}, {});
            } else {
              // A poll point: it leaves through its compensation code, so a guest register
              // whose store the clean-up removes around it must be written back there.
              region_.attachCompCode(Op(n, ARMIR_OP_VPI, {}, {V(kValues + 1)}));
            }
            break;
          default: Op(n, ARMIR_OP_ADD, {QG(guests[rng() % 4]), a}, {a}); break;
        }
      }
    }
    // Every value read once more at the end, so that all twenty stay live throughout.
    armir_Node* last = nodes.back();
    for (uint32_t v = 1; v <= kValues; ++v) Op(last, ARMIR_OP_STR, {QG(7), Lit(8 * v), V(v)}, {});
    Exit(last);
    armir_DefUse::build(&region_);
    armopt_RenameAllWebs(&region_);
    region_.rebuildEntryDefs();
  }
};

}  // namespace

// The naive allocation (zt_NaiveAllocate) of random stress regions passes the oracle: it
// reports nothing where every value is right. Then one fill of each is pointed at another
// value's slot, and the oracle finds it. ZT_RALVERIFY_ROUNDS sets the number of regions.
TEST_F(RalStressTest, NaiveAllocationOfStressRegionsPassesAndWrongFillsFail) {
  const char* env = getenv("ZT_RALVERIFY_ROUNDS");
  const int rounds = env ? atoi(env) : 100;
  std::mt19937 rng(6101);
  ASSERT_NE(ExitingMacrocall(), 0u);
  uint32_t allocated = 0, uses = 0, exits = 0, planted = 0, caught = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Generate(round, rng);
    Check();
    zt_RalVerifier v;
    v.Record(&region_);
    if (!zt_NaiveAllocate(&region_)) continue;
    ++allocated;
    std::string all;
    for (const std::string& f : v.Verify(&region_)) all += f + "\n";
    ASSERT_EQ(all, "");
    uses += v.usesChecked_;
    exits += v.exitsChecked_;
    // A fill from the spill slot of another value.
    std::vector<armir_Oper*> fills;
    for (armir_Node* n = g().nodesHead_; n; n = n->next_)
      for (armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_)
        if (o->opcode_ == ARMIR_OP_LDR && (o->attrs_ & ARMIR_ATTR_HOST) && region_.literalOf(o->src2()->reg_) >= 1088)
          fills.push_back(o);
    if (fills.size() < 2) continue;
    armir_Oper* f = fills[rng() % fills.size()];
    armir_Oper* other = fills[rng() % fills.size()];
    if (other->src2()->reg_ == f->src2()->reg_) continue;
    region_.replaceSrcReg(f->src2(), other->src2()->reg_);
    ++planted;
    caught += !v.Verify(&region_).empty();
  }
  EXPECT_GT(allocated, uint32_t(rounds) / 2);
  EXPECT_GT(uses, allocated * 20);
  EXPECT_GT(exits, allocated * 2);
  EXPECT_GT(planted, allocated / 2);
  EXPECT_EQ(caught, planted);
}

// The allocator itself (armral_Allocate) on the stress regions: the oracle finds nothing
// wrong, and with twenty values live it must spill. A region the allocator gives up (its
// spill slots exhausted) is counted, not checked. ZT_RALVERIFY_ROUNDS sets the number.
TEST_F(RalStressTest, AllocatedStressRegionsKeepEveryValue) {
  const char* env = getenv("ZT_RALVERIFY_ROUNDS");
  const int rounds = env ? atoi(env) : 100;
  std::mt19937 rng(7103);
  uint32_t allocated = 0, givenUp = 0, fills = 0, spills = 0, uses = 0, exits = 0, planted = 0, caught = 0;
  static jmp_buf target;
  static const char* reason;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Generate(round, rng);
    Check();
    zt_RalVerifier v;
    v.Record(&region_);
    reason = nullptr;
    armir_SetGiveUpHandler([](const char* why) {
      reason = why;
      longjmp(target, 1);
    });
    if (setjmp(target) == 0) armral_Allocate(&region_);
    armir_SetGiveUpHandler(nullptr);
    if (reason) {
      printf("round %d given up: %s\n", round, reason);
      ++givenUp;
      continue;
    }
    ++allocated;
    std::string all;
    for (const std::string& f : v.Verify(&region_)) all += f + "\n";
    ASSERT_EQ(all, "");
    fills += v.fills_;
    spills += v.spills_;
    uses += v.usesChecked_;
    exits += v.exitsChecked_;
    // The oracle sees this allocation's faults too: one load of a slot made to load another
    // slot the allocation stores to.
    std::vector<armir_Oper*> loads;
    std::set<armir_Reg> stored;
    for (armir_Node* n = g().nodesHead_; n; n = n->next_)
      for (armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_) {
        if (!(o->attrs_ & ARMIR_ATTR_HOST) || !o->src2() || !armir_IsLiteral(o->src2()->reg_)) continue;
        if (region_.literalOf(o->src2()->reg_) < 1088) continue;
        if (o->opcode_ == ARMIR_OP_LDR) loads.push_back(o);
        if (o->opcode_ == ARMIR_OP_STR) stored.insert(o->src2()->reg_);
      }
    if (loads.empty() || stored.size() < 2) continue;
    armir_Oper* f = loads[rng() % loads.size()];
    for (armir_Reg slot : stored)
      if (slot != f->src2()->reg_) {
        region_.replaceSrcReg(f->src2(), slot);
        break;
      }
    ++planted;
    caught += !v.Verify(&region_).empty();
  }
  printf("%u stress regions allocated (%u given up): %u fills, %u spills, %u uses, %u exits checked; %u of %u wrong fills found\n",
         allocated, givenUp, fills, spills, uses, exits, caught, planted);
  EXPECT_GT(allocated, uint32_t(rounds) / 2);
  EXPECT_GT(spills, 0u);
  EXPECT_GT(planted, allocated / 4);
  EXPECT_EQ(caught, planted);
}

namespace {

// Shapes the allocator's liveness and register sharing must get right, allocated by the
// allocator itself and checked by the oracle: a value that only a branch leaving a node in
// its middle needs, and values live across two and three macrocalls in one node next to a
// host register's range that begins or ends there. A register shared wrongly across a
// macrocall shows as a lost value or as the rewrite giving the region up; either fails.
class RalShapeTest : public RalVerifyTest {
 protected:
  static constexpr uint64_t kTarget = 0x4000;  // the final exit's target: its flags are dead
  void SetUp() override {
    RalVerifyTest::SetUp();
    // The guest code at the target writes every flag before it reads one, so that the only
    // exit that needs the guest flags (in x19 and x20) is the one in mid-node.
    static rdescr_Region source;
    source = {};
    source.rangeCount_ = source.decodedRangeCount_ = 1;
    source.ranges_[0] = {kTarget, kTarget + 15, 0, 0};
    source.rangeWords_[0] = RDESCR_FLAGS_WRITTEN;
    region_.source_ = &source;
  }
  // The region's last exit, at the node's end, to kTarget.
  void Leave(armir_Node* n) {
    armir_Oper* o = Op(n, ARMIR_OP_LEAVE, {Lit(kTarget)}, {});
    o->target_ = g().createEdge(n, g().stop_, ARMIR_EDGE_FLOW);
    o->target_->oper_ = o;
  }
  // A macrocall that may leave the region: an exit in mid-node, every guest flag live.
  void ExitingMcall(armir_Node* n) {
    uint32_t id = 12;
    while ((kMacrocallDescs[id].category_ & (kMcallExits | kMcallWritesState)) != kMcallExits) ++id;
    armir_Oper* o = Op(n, ARMIR_OP_MCALL, {Lit(id)}, {});
    o->target_ = g().createEdge(n, g().stop_, ARMIR_EDGE_FLOW);
    o->target_->oper_ = o;
  }

  // START -> a -> b: b's macrocall leaves the region with the guest flags live, which x19
  // (guest register 20, the flags operand) holds from START on; after it b writes x19
  // afresh (as a compare after a conditional exit would) for its own exit. Only the exit's
  // edge keeps START's x19 live into b: without it x19 would look free in a and at b's
  // start, a register V1 (from a into b, across the macrocall) could take.
  void FlagsOnlyAtAMidNodeExit() {
    armir_Node* a = EntryNode();
    armir_Node* b = NewNode();
    Load(a, V(1), 0);
    Jump(a, b);
    ExitingMcall(b);
    Op(b, ARMIR_OP_STR, {QG(kRdi), Lit(8), V(1)}, {});
    Op(b, ARMIR_OP_MOV, {Lit(1)}, {QG(20)});
    Exit(b);
  }
  // START -> a -> b -> c: V1 comes into b and is last read after `before` of b's `mcalls`
  // macrocalls; x0 is written after the last of them and read in c. x0 could hold V1 before
  // b's write of it were V1 read before every macrocall.
  void EndsAmongMacrocalls(uint32_t mcalls, uint32_t before) {
    armir_Node* a = EntryNode();
    armir_Node* b = NewNode();
    armir_Node* c = NewNode();
    Load(a, V(1), 0);
    Jump(a, b);
    for (uint32_t k = 0; k < mcalls; ++k) {
      if (k == before) Op(b, ARMIR_OP_STR, {QG(kRdi), Lit(8), V(1)}, {});
      Mcall(b);
    }
    Op(b, ARMIR_OP_MOV, {Lit(7)}, {X(0)});
    Jump(b, c);
    Op(c, ARMIR_OP_STR, {QG(kRdi), Lit(16), X(0)}, {});
    Leave(c);
  }
  // The mirror: x0 comes into b from a and is last read before b's first macrocall; V1 is
  // written after `after` of b's macrocalls and read in c. V1 could take x0 after b's read
  // of it were V1 written after every macrocall.
  void BeginsAmongMacrocalls(uint32_t mcalls, uint32_t after) {
    armir_Node* a = EntryNode();
    armir_Node* b = NewNode();
    armir_Node* c = NewNode();
    Op(a, ARMIR_OP_MOV, {Lit(7)}, {X(0)});
    Jump(a, b);
    Op(b, ARMIR_OP_STR, {QG(kRdi), Lit(16), X(0)}, {});
    for (uint32_t k = 0; k < mcalls; ++k) {
      if (k == after) Load(b, V(1), 0);
      Mcall(b);
    }
    Jump(b, c);
    Op(c, ARMIR_OP_STR, {QG(kRdi), Lit(8), V(1)}, {});
    Leave(c);
  }
};

}  // namespace

TEST_F(RalShapeTest, AllocatorKeepsMidNodeExitFlagsAndValuesAroundMacrocalls) {
  struct Case {
    const char* what;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"guest flags live only on a mid-node exit's edge", [this] { FlagsOnlyAtAMidNodeExit(); }},
      {"ends between the first and second of two macrocalls", [this] { EndsAmongMacrocalls(2, 1); }},
      {"ends between the second and third of three macrocalls",
       [this] { EndsAmongMacrocalls(3, 2); }},
      {"ends between the first and second of three macrocalls",
       [this] { EndsAmongMacrocalls(3, 1); }},
      {"begins between the first and second of two macrocalls",
       [this] { BeginsAmongMacrocalls(2, 1); }},
      {"begins between the second and third of three macrocalls",
       [this] { BeginsAmongMacrocalls(3, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.build();
    armir_DefUse::build(&region_);
    armopt_RenameAllWebs(&region_);
    region_.rebuildEntryDefs();
    Check();
    zt_RalVerifier v;
    v.Record(&region_);
    const char* refused = zt_GiveUpReason([&] { armral_Allocate(&region_); });
    EXPECT_EQ(refused, nullptr) << refused;
    if (refused) continue;
    std::string all;
    for (const std::string& f : v.Verify(&region_)) all += f + "\n";
    EXPECT_EQ(all, "");
    EXPECT_GT(v.usesChecked_, 2u);
    EXPECT_GE(v.exitsChecked_, 1u);
  }
}
