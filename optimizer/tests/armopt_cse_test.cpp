// Common-subexpression elimination and literal sharing on small hand-built regions, each
// case a listing after the stage: literal moves shared per node (and not across nodes), a
// 32-bit mvn meeting a mov of the same value, repeated computations removed under a
// dominating equal one or turned into moves into guest registers, the distance limit, the
// kept register written in between, anchors for out-of-range offsets and literal bases in
// one page, and the page split of "cse_lits". Then random straight-line regions run through
// an interpreter before and after the stage, with every link re-checked for a write of its
// register in between.
#include "optimizer/armir_defuse.h"
#include "optimizer/armir_query.h"
#include "optimizer/passes/armopt_cse.h"
#include "optimizer/tests/zt_armir.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zt_armopt_cse_test {
namespace {

using Lines = std::vector<std::string>;

// Registers from this index on are fillers that the listings leave out.
constexpr uint32_t kFiller = 1000;

// Cases build a region by hand out of the fixture's nodes and opers, pass it to Run, and compare
// Listing text. The region belongs to the fixture, so node pointers a case returns hold only until
// the next TearDown.
class CseTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  // Hands back the oper it was given, so that it can wrap an Op call; M8 does the same.
  static armir_Oper* T32(armir_Oper* o) {
    o->setAttrs(o->attrs() | ARMIR_ATTR_T32);
    return o;
  }
  // An 8-byte access.
  static armir_Oper* M8(armir_Oper* o) {
    // The size field takes 3 for 8 bytes, which OperLine prints as ".m8". Both fields are ORed in,
    // so an oper that already carried another size would end up with a mix of the two.
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT));
    return o;
  }
  // One text line per oper strictly between first_ and last_, in node order, without entry
  // definitions and fillers.
  Lines Listing(const armir_Node* n) const {
    Lines out;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
      if (o->opcode_ == ARMIR_OP_EDEF) continue;
      // Only the index of the first destination counts, whatever its kind. An oper with no
      // destination, such as a store, is listed in any case.
      if (o->dsts_ && armir_RegIndex(o->dsts_->reg_) >= kFiller) continue;
      out.push_back(OperLine(o));
    }
    return out;
  }
  // The links have to be built before the stage, which works on them, and Check looks at the
  // region it leaves behind. Mode 0 takes in the removal of repeated computations; mode 1 is
  // "cse_lits", which leaves them alone and splits offsets by page.
  void Run(uint32_t mode) {
    region_.flags_ |= ARMIR_REGION_CONVERTED;
    armir_DefUse::build(&region_);
    armopt_Cse(&region_, mode);
    Check();
  }
  armir_Node* Straight() {
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    return a;
  }
};

// One row of EdgeCases. The builder captures the fixture by reference and is called only after a
// fresh SetUp, so the table can be written out before any of its regions exist.
struct Case {
  const char* what;
  uint32_t mode;
  // Builds the region; returns the nodes whose listings are compared, in order.
  std::function<std::vector<armir_Node*>()> build;
  // One listing per node that build returns, in the same order; the two counts must match.
  std::vector<Lines> want;
  // Shared literal moves show up in neither counter: the first case loses a mov and still expects
  // 0 and 0.
  int32_t deleted, changedToMove;  // growth of the counters; -1: not checked
};

TEST_F(CseTest, EdgeCases) {
  const std::vector<Case> cases = {
      {"equal literal moves in one node: the second goes, its readers read the first", 0,
       [&] {
         // The store used V2 and must now use V1. The move into QG1 stays, as it writes a guest
         // register.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(0x1234)}, {V(1)});
         Op(a, ARMIR_OP_MOV, {V(1)}, {QG(1)});
         Op(a, ARMIR_OP_MOV, {L(0x1234)}, {V(2)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(2)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"mov V1 <- #0x1234", "mov QG1 <- V1", "str <- QG5 #0x0 V1"}}, 0, 0},
      {"equal literal moves in two nodes both stay", 0,
       [&] {
         // Node a dominates b, so this shows that literal moves are shared within a node only,
         // even where the earlier one reaches the later.
         armir_Node* a = NewNode();
         armir_Node* b = NewNode();
         Edge(g().start_, a);
         Edge(a, b);
         Edge(b, g().stop_);
         Op(a, ARMIR_OP_MOV, {L(0x1234)}, {V(1)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(1)}, {});
         Op(b, ARMIR_OP_MOV, {L(0x1234)}, {V(2)});
         Op(b, ARMIR_OP_STR, {QG(5), L(8), V(2)}, {});
         return std::vector<armir_Node*>{a, b};
       },
       {{"mov V1 <- #0x1234", "str <- QG5 #0x0 V1"}, {"mov V2 <- #0x1234", "str <- QG5 #0x8 V2"}}, 0, 0},
      {"a 32-bit mvn of 0 is 0xffffffff and meets the mov of it; a 64-bit one does not", 0,
       [&] {
         // The 32-bit mvn of 0 gives 0xffffffff with the upper half clear, the same value as the
         // mov into V3, so the store at 0x10 reads V1. The 64-bit mvn gives sixteen f digits and
         // has to keep its own register.
         armir_Node* a = Straight();
         T32(Op(a, ARMIR_OP_MVN, {L(0)}, {V(1)}));
         Op(a, ARMIR_OP_MVN, {L(0)}, {V(2)});
         Op(a, ARMIR_OP_MOV, {L(0xFFFFFFFF)}, {V(3)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(1)}, {});
         Op(a, ARMIR_OP_STR, {QG(5), L(8), V(2)}, {});
         Op(a, ARMIR_OP_STR, {QG(5), L(16), V(3)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"mvn.t V1 <- #0x0", "mvn V2 <- #0x0", "str <- QG5 #0x0 V1", "str <- QG5 #0x8 V2", "str <- QG5 #0x10 V1"}}, 0, 0},
      {"a literal move that a phi reads is not shared", 0,
       [&] {
         // V2 is written in e and again in the loop body, so the head reads it through a phi, one
         // input of which is the second mov in e. Dropping that mov would leave the phi without
         // its value on entry, although V1 holds the same 7.
         LoopNodes n = Loop();
         Op(n.e, ARMIR_OP_MOV, {L(7)}, {V(1)});
         Op(n.e, ARMIR_OP_MOV, {L(7)}, {V(2)});
         Op(n.e, ARMIR_OP_STR, {QG(5), L(0), V(1)}, {});
         Op(n.b, ARMIR_OP_ADD, {V(2), L(1)}, {V(2)});
         Op(n.h, ARMIR_OP_STR, {QG(5), L(8), V(2)}, {});
         return std::vector<armir_Node*>{n.e};
       },
       {{"mov V1 <- #0x7", "mov V2 <- #0x7", "str <- QG5 #0x0 V1"}}, 0, 0},
      {"a repeated add in a dominated node goes, its readers read the first", 0,
       [&] {
         // The entry node of the diamond is on every path to its left arm, so V3 is computed by
         // the time V4 would be. The second add disappears and its store reads V3.
         DiamondNodes d = Diamond();
         Op(d.e, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(3)});
         Op(d.e, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         Op(d.l, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(4)});
         Op(d.l, ARMIR_OP_STR, {QG(5), L(8), V(4)}, {});
         return std::vector<armir_Node*>{d.e, d.l};
       },
       {{"add V3 <- QG1 QG2", "str <- QG5 #0x0 V3"}, {"str <- QG5 #0x8 V3"}}, 1, 0},
      {"the same add in two sibling nodes stays: neither dominates the other", 0,
       [&] {
         // On any run only one of the two arms executes, so V3 may not exist when the right arm
         // needs the sum.
         DiamondNodes d = Diamond();
         Op(d.l, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(3)});
         Op(d.l, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         Op(d.r, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(4)});
         Op(d.r, ARMIR_OP_STR, {QG(5), L(8), V(4)}, {});
         return std::vector<armir_Node*>{d.l, d.r};
       },
       {{"add V3 <- QG1 QG2", "str <- QG5 #0x0 V3"}, {"add V4 <- QG1 QG2", "str <- QG5 #0x8 V4"}}, 0, 0},
      {"300 positions apart: merged", 0,
       [&] {
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(3)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         // With the first add at position 0 and its store at 1, 298 fillers take 2 to 299 and the
         // second add lands at 300, the largest distance still merged. Each filler has its own
         // literal, so none of them is shared with another.
         for (uint32_t i = 0; i < 298; ++i) Op(a, ARMIR_OP_MOV, {L(0x100 + i)}, {V(kFiller + i)});
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(4)});
         Op(a, ARMIR_OP_STR, {QG(5), L(8), V(4)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"add V3 <- QG1 QG2", "str <- QG5 #0x0 V3", "str <- QG5 #0x8 V3"}}, 1, 0},
      {"301 positions apart: both stay", 0,
       [&] {
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(3)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         // One filler more than in the case above puts the second add at 301, just past the limit.
         for (uint32_t i = 0; i < 299; ++i) Op(a, ARMIR_OP_MOV, {L(0x100 + i)}, {V(kFiller + i)});
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(4)});
         Op(a, ARMIR_OP_STR, {QG(5), L(8), V(4)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"add V3 <- QG1 QG2", "str <- QG5 #0x0 V3", "add V4 <- QG1 QG2", "str <- QG5 #0x8 V4"}}, 0, 0},
      {"a later oper writing a guest register becomes a mov of the earlier result", 0,
       [&] {
         // QG4 is guest state and has to receive the value, so the second sub cannot simply go. It
         // counts as changed to a move, not as deleted.
         DiamondNodes d = Diamond();
         Op(d.e, ARMIR_OP_SUB, {QG(1), L(3)}, {V(3)});
         Op(d.e, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         Op(d.j, ARMIR_OP_SUB, {QG(1), L(3)}, {QG(4)});
         return std::vector<armir_Node*>{d.e, d.j};
       },
       {{"sub V3 <- QG1 #0x3", "str <- QG5 #0x0 V3"}, {"mov QG4 <- V3"}}, 0, 1},
      {"the kept register written in between: the later oper stays", 0,
       [&] {
         // By the second add QG4 holds 5 instead of the sum, so linking V5's reader to QG4 would
         // store 5.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {QG(4)});
         Op(a, ARMIR_OP_MOV, {L(5)}, {QG(4)});
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(5)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(5)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"add QG4 <- QG1 QG2", "mov QG4 <- #0x5", "add V5 <- QG1 QG2", "str <- QG5 #0x0 V5"}}, 0, 0},
      {"the kept register written in a node on one path between: the later oper stays", 0,
       [&] {
         // Dominance alone is not enough here: e dominates j, but the path through r overwrites
         // QG4 with 5 while the path through l keeps the sum. The check has to cover every node on
         // a path between the two adds.
         DiamondNodes d = Diamond();
         Op(d.e, ARMIR_OP_ADD, {QG(1), QG(2)}, {QG(4)});
         Op(d.r, ARMIR_OP_MOV, {L(5)}, {QG(4)});
         Op(d.j, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(5)});
         Op(d.j, ARMIR_OP_STR, {QG(5), L(0), V(5)}, {});
         return std::vector<armir_Node*>{d.j};
       },
       {{"add V5 <- QG1 QG2", "str <- QG5 #0x0 V5"}}, 0, 0},
      // The readers would read the kept guest register after it is written again: the later
      // oper becomes a move of it at its own place instead.
      {"the kept register written after the later oper, before its reader", 0,
       [&] {
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {QG(4)});
         Op(a, ARMIR_OP_ADD, {QG(1), QG(2)}, {V(5)});
         Op(a, ARMIR_OP_MOV, {L(7)}, {QG(4)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(5)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"add QG4 <- QG1 QG2", "mov V5 <- QG4", "mov QG4 <- #0x7", "str <- QG5 #0x0 V5"}}, 0, 1},
      {"a compare whose flags the next oper reads stays", 0,
       [&] {
         // Nothing writes Flags0 between the two equal compares, so only the rule on flag readers
         // keeps the second. The selects take their sources in opposite order, which keeps them
         // from being equal to each other.
         armir_Node* a = Straight();
         const armir_Reg fl = armir_MakeReg(ARMIR_REG_FLAGS, 0);
         Op(a, ARMIR_OP_CMP, {QG(1), QG(2)}, {fl});
         Op(a, ARMIR_OP_CSEL, {QG(1), QG(2), fl}, {V(3)});
         Op(a, ARMIR_OP_CMP, {QG(1), QG(2)}, {fl});
         Op(a, ARMIR_OP_CSEL, {QG(2), QG(1), fl}, {V(4)});
         Op(a, ARMIR_OP_STR, {QG(5), L(0), V(3)}, {});
         Op(a, ARMIR_OP_STR, {QG(5), L(8), V(4)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"cmp Flags0 <- QG1 QG2", "csel V3 <- QG1 QG2 Flags0", "cmp Flags0 <- QG1 QG2", "csel V4 <- QG2 QG1 Flags0",
         "str <- QG5 #0x0 V3", "str <- QG5 #0x8 V4"}},
       0, 0},
      {"three 8-byte loads at 0x10010, 0x10020, 0x10030 share an anchor at 0x10000", 0,
       [&] {
         // The three offsets lie beyond what an 8-byte load can encode. One add of 0x10000 brings
         // them down to 0x10, 0x20 and 0x30. The anchor gets a new register, here V4.
         armir_Node* a = Straight();
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x10010)}, {V(1)}));
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x10020)}, {V(2)}));
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x10030)}, {V(3)}));
         return std::vector<armir_Node*>{a};
       },
       {{"add V4 <- QG1 #0x10000", "ldr.m8 V1 <- V4 #0x10", "ldr.m8 V2 <- V4 #0x20", "ldr.m8 V3 <- V4 #0x30"}}, 0,
       0},
      {"an offset held by a literal move joins the group, the move goes", 0,
       [&] {
         // The store's offset comes from V2, whose literal 0x20010 falls in the same group as
         // 0x20008. Once the store addresses through the anchor nothing reads V2, and its mov goes
         // without touching the deleted counter.
         armir_Node* a = Straight();
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x20008)}, {V(1)}));
         Op(a, ARMIR_OP_MOV, {L(0x20010)}, {V(2)});
         M8(Op(a, ARMIR_OP_STR, {QG(1), V(2), QG(3)}, {}));
         return std::vector<armir_Node*>{a};
       },
       {{"add V3 <- QG1 #0x20000", "ldr.m8 V1 <- V3 #0x8", "str.m8 <- V3 #0x10 QG3"}}, 0, 0},
      {"one out-of-range load alone keeps its offset", 0,
       [&] {
         // The offset 0x10 fits the load as it is and does not count towards a group, which leaves
         // 0x10010 with no partner to share an anchor with.
         armir_Node* a = Straight();
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x10010)}, {V(1)}));
         M8(Op(a, ARMIR_OP_LDR, {QG(1), L(0x10)}, {V(2)}));
         return std::vector<armir_Node*>{a};
       },
       {{"ldr.m8 V1 <- QG1 #0x10010", "ldr.m8 V2 <- QG1 #0x10"}}, 0, 0},
      {"literal bases in one page share one move of the smallest", 0,
       [&] {
         // The second load reads 0x20010 + 8 = 0x20018, which is 0x10 past the shared base
         // 0x20008. Taking the smallest base keeps the new offsets from going negative. The old
         // moves into V1 and V2 are still listed, now without readers.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(0x20008)}, {V(1)});
         M8(Op(a, ARMIR_OP_LDR, {V(1), L(0)}, {V(3)}));
         Op(a, ARMIR_OP_MOV, {L(0x20010)}, {V(2)});
         M8(Op(a, ARMIR_OP_LDR, {V(2), L(8)}, {V(4)}));
         return std::vector<armir_Node*>{a};
       },
       {{"mov V5 <- #0x20008", "mov V1 <- #0x20008", "ldr.m8 V3 <- V5 #0x0", "mov V2 <- #0x20010",
         "ldr.m8 V4 <- V5 #0x10"}},
       0, 0},
      {"cse_lits: 0x12340 becomes 0x12000 on the base and 0x340 in the access", 1,
       [&] {
         // Unlike the anchors of mode 0, a single access is enough for the split here. The mov of
         // the whole offset goes once the load no longer reads V2.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(0x12340)}, {V(2)});
         M8(Op(a, ARMIR_OP_LDR, {QG(1), V(2)}, {V(3)}));
         return std::vector<armir_Node*>{a};
       },
       {{"add V1 <- QG1 #0x12000", "ldr.m8 V3 <- V1 #0x340"}}, 0, 0},
      {"cse_lits: a negative offset takes a sub of the page above it", 1,
       [&] {
         // Rounding down to a page gives -0x13000, and 0x13000 - 0x12340 = 0xcc0 is left for the
         // access. The part in the load thus stays positive, and the negative page becomes a sub.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(uint64_t(-0x12340))}, {V(2)});
         M8(Op(a, ARMIR_OP_LDR, {QG(1), V(2)}, {V(3)}));
         return std::vector<armir_Node*>{a};
       },
       {{"sub V1 <- QG1 #0x13000", "ldr.m8 V3 <- V1 #0xcc0"}}, 0, 0},
      {"cse_lits: an offset one mov builds stays", 1,
       [&] {
         // 0x2340 fits in 16 bits, so a single mov makes it and a split would save nothing.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(0x2340)}, {V(2)});
         M8(Op(a, ARMIR_OP_LDR, {QG(1), V(2)}, {V(3)}));
         return std::vector<armir_Node*>{a};
       },
       {{"mov V2 <- #0x2340", "ldr.m8 V3 <- QG1 V2"}}, 0, 0},
      {"cse_lits: shares literal moves and removes no repeated computation", 1,
       [&] {
         // Sharing the literal makes both adds read QG1 and V1, so they are now plainly equal, and
         // in this mode both still stay. The store reads both results.
         armir_Node* a = Straight();
         Op(a, ARMIR_OP_MOV, {L(0x1234)}, {V(1)});
         Op(a, ARMIR_OP_MOV, {L(0x1234)}, {V(2)});
         Op(a, ARMIR_OP_ADD, {QG(1), V(1)}, {V(3)});
         Op(a, ARMIR_OP_ADD, {QG(1), V(2)}, {V(4)});
         Op(a, ARMIR_OP_STR, {QG(5), V(3), V(4)}, {});
         return std::vector<armir_Node*>{a};
       },
       {{"mov V1 <- #0x1234", "add V3 <- QG1 V1", "add V4 <- QG1 V1", "str <- QG5 V3 V4"}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework has set up the fixture once for the whole test; tearing down and setting
    // up by hand gives each row an empty region, with register numbers starting afresh.
    TearDown();
    SetUp();
    const std::vector<armir_Node*> nodes = c.build();
    // The counters are global and keep growing across rows and tests, so a row is judged by the
    // difference.
    const zor_OptStats before = gZorOptStats;
    Run(c.mode);
    // This has to stop the test on a mismatch, since the next loop indexes want by node number.
    ASSERT_EQ(nodes.size(), c.want.size());
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(Listing(nodes[i]), c.want[i]) << "node " << i;
    if (c.deleted >= 0) {
      EXPECT_EQ(gZorOptStats.cse_deleted_opers_num - before.cse_deleted_opers_num, uint32_t(c.deleted));
    }
    if (c.changedToMove >= 0) {
      EXPECT_EQ(gZorOptStats.cse_changed_to_move_num - before.cse_changed_to_move_num, uint32_t(c.changedToMove));
    }
  }
}

// ---- Random straight-line regions ---------------------------------------------------------

// The opers the generator uses, run on registers by name: the meaning the code generator
// gives them.
uint64_t Eval(const armir_Region& r, const armir_Oper* o, std::map<armir_Reg, uint64_t>& regs) {
  // Literals are looked up in the region, other sources in the register map. A register without an
  // entry reads as 0 and gets added to the map. Widths are ignored, so only 64-bit opers may be
  // run here.
  auto val = [&](const armir_Opnd* s) { return armir_IsLiteral(s->reg_) ? r.literalOf(s->reg_) : regs[s->reg_]; };
  const armir_Opnd* a = o->src1();
  const armir_Opnd* b = o->src2();
  switch (o->opcode_) {
    case ARMIR_OP_MOV: return val(a);
    case ARMIR_OP_MVN: return ~val(a);
    case ARMIR_OP_ADD: return val(a) + val(b);
    case ARMIR_OP_SUB: return val(a) - val(b);
    case ARMIR_OP_XOR: return val(a) ^ val(b);
    case ARMIR_OP_AND: return val(a) & val(b);
    // The mask keeps the C++ shift defined and matches how a register count is taken modulo 64.
    case ARMIR_OP_LSL: return val(a) << (val(b) & 63);
    // An opcode added to the generator's list needs a case here; otherwise the test fails and the
    // result counts as 0.
    default: ADD_FAILURE() << "opcode " << o->opcode_; return 0;
  }
}

// The guest registers after running the chain from the given entry values.
std::map<armir_Reg, uint64_t> RunChain(const armir_Region& r, const std::vector<armir_Node*>& chain,
                                       const std::map<armir_Reg, uint64_t>& entry) {
  std::map<armir_Reg, uint64_t> regs = entry;
  // Nodes run in chain order with no branching. Each oper must have a destination, because its
  // first one is used without a test.
  for (armir_Node* n : chain)
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) regs[o->dsts_->reg_] = Eval(r, o, regs);
  std::map<armir_Reg, uint64_t> out;
  // Only guest registers are compared. The stage may drop a V register whose readers moved to an
  // equal one, so the V values can rightly differ.
  for (auto& [reg, v] : regs)
    if (armir_RegKindOf(reg) == ARMIR_REG_QG) out[reg] = v;
  return out;
}

// Each round interprets a random chain before and after the stage on the same entry values. It
// then checks the links one by one, which can show a wrong merge even when the final values happen
// to agree.
TEST_F(CseTest, RandomRegionsNeverMergeAcrossARedefinition) {
  // The variable changes how many rounds run. Text that atoi reads as 0 runs none and fails the
  // closing checks, as 0 > 0 does not hold.
  const char* env = getenv("ZT_CSE_ROUNDS");
  const int rounds = env ? atoi(env) : 1000;
  // The fixed seed makes a failing round come back on the next run with the same round count.
  std::mt19937 rng(20261216);
  const uint32_t kOps[] = {ARMIR_OP_ADD, ARMIR_OP_SUB, ARMIR_OP_XOR, ARMIR_OP_AND, ARMIR_OP_LSL, ARMIR_OP_MOV,
                           ARMIR_OP_MVN};
  const uint32_t changedBefore = gZorOptStats.cse_changed_to_move_num;
  uint32_t merged = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<armir_Node*> chain = RandomChain(round, 16, rng, 4);
    // Few guest registers, so that the kept one is often written again; V registers mostly
    // written once (as after "rename"), sometimes again.
    std::vector<armir_Reg> readable = {QG(1), QG(2), QG(3), QG(4)};
    // The number of the next V register not yet written; those from 1 to nextV - 1 have a
    // definition earlier in the chain.
    uint32_t nextV = 1;
    // Ordinary sources draw from the first three values only, to make repeats likely; mov and mvn
    // draw from all six.
    const uint64_t kLits[] = {0, 1, 3, 0x1234, 0xFFFFFFFF, 0x10010};
    for (armir_Node* n : chain) {
      for (uint32_t i = 0, count = 2 + rng() % 10; i < count; ++i) {
        // Three times in seven the choice is limited to the first two entries of kOps, so add and
        // sub come up far more often than the rest, about 30% each. Reordering kOps would change
        // which opers are favoured.
        const uint32_t op = kOps[rng() % 7 < 3 ? rng() % 2 : rng() % 7];
        auto src = [&]() -> armir_Reg {
          if (rng() % 4 == 0) return L(kLits[rng() % 3]);
          // Mostly the entry values, so that equal computations come up often.
          if (rng() % 4 != 0) return readable[rng() % 2];
          // The list holds the guest registers and what earlier opers wrote, so no source is a V
          // register without a definition before it.
          return readable[rng() % readable.size()];
        };
        armir_Reg dst;
        const uint32_t pick = rng() % 8;
        // Of eight picks, three write a guest register, one rewrites an existing V register and
        // four take a new one. While no V register exists, the rewriting pick also takes a new
        // one, which avoids a modulo by 0.
        if (pick < 3) {
          dst = QG(1 + rng() % 4);
        } else if (pick == 3 && nextV > 1) {
          dst = V(1 + rng() % (nextV - 1));
        } else {
          dst = V(nextV++);
        }
        // Sources inside the braces are drawn left to right, so the same seed gives the same
        // region whatever the compiler.
        if (op == ARMIR_OP_MOV || op == ARMIR_OP_MVN)
          Op(n, op, {rng() % 2 ? L(kLits[rng() % 6]) : src()}, {dst});
        else if (op == ARMIR_OP_LSL)
          Op(n, op, {src(), L(rng() % 8)}, {dst});
        else
          Op(n, op, {src(), src()}, {dst});
        // Each register is listed once, so being written often does not make it a likelier source.
        bool known = false;
        for (armir_Reg r : readable) known |= r == dst;
        if (!known) readable.push_back(dst);
      }
    }
    std::map<armir_Reg, uint64_t> entry;
    for (uint32_t q = 1; q <= 4; ++q) entry[QG(q)] = (uint64_t(rng()) << 32) | rng();
    // This must run before the stage, which edits the same opers in place.
    const std::map<armir_Reg, uint64_t> want = RunChain(region_, chain, entry);
    uint32_t opersBefore = 0;
    for (armir_Node* n : chain)
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) opersBefore += o->opcode_ != ARMIR_OP_EDEF;
    Run(0);
    EXPECT_EQ(RunChain(region_, chain, entry), want);
    // Every link: nothing between the definition and its reader writes the register, by a
    // plain scan of the chain, and the library's walk says the same.
    std::vector<armir_Oper*> order;
    // The first and last oper of each node are included here, unlike in the counts, so that any
    // sources they carry are checked too.
    for (armir_Node* n : chain)
      for (armir_Oper* o = n->first_; o; o = o->next_) {
        order.push_back(o);
        if (o == n->last_) break;
      }
    for (size_t i = 0; i < order.size(); ++i) {
      for (armir_Opnd* s = order[i]->srcs_; s; s = s->next_) {
        // Skips sources with no linked definition and those whose value comes from an entry
        // definition.
        if (!s->def_ || s->def_->opcode_ == ARMIR_OP_EDEF) continue;
        // In a straight chain, list position is execution order. The scan stops at the reader, so
        // a definition at or after it ends with d == i and fails the assertion.
        size_t d = 0;
        while (d < i && order[d] != s->def_) ++d;
        ASSERT_LT(d, i) << "a reader before its definition";
        bool written = false;
        // Both ends are left out: the definition itself writes the register, and a reader such as
        // an add of QG1 into QG1 reads before it writes.
        for (size_t k = d + 1; k < i; ++k) written |= armir_DefinesReg(&region_, order[k], s->reg_);
        EXPECT_FALSE(written) << OperLine(order[i]) << " reads " << RegText(s->reg_) << " written again after "
                              << OperLine(s->def_);
        // The walk needs a marker of its own, taken from a limited set of slots, so it is given
        // back after each link.
        const uint32_t marker = armir_Cfg::allocMarker(&region_.operMarkers_);
        EXPECT_EQ(armir_RedefinedBetween(&region_, s->def_, order[i], s->reg_, marker), written);
        armir_Cfg::releaseMarker(&region_, marker);
      }
    }
    uint32_t opersAfter = 0;
    for (armir_Node* n : chain)
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) opersAfter += o->opcode_ != ARMIR_OP_EDEF;
    // Counts only opers that are gone. One turned into a move leaves the total as it was, which is
    // why that counter is checked separately.
    merged += opersBefore - opersAfter;
    if (HasFailure()) break;
  }
  // The generator must give the stage something to do: opers gone, and opers that became
  // moves into guest registers.
  const uint32_t changed = gZorOptStats.cse_changed_to_move_num - changedBefore;
  // For 1000 rounds this asks for more than 250 opers gone and more than 125 changed to moves.
  // Each check prints the other's figure when it fails.
  EXPECT_GT(merged, uint32_t(rounds / 4)) << changed;
  EXPECT_GT(changed, uint32_t(rounds / 8)) << merged;
}

}  // namespace
}  // namespace zt_armopt_cse_test
