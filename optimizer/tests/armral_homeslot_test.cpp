// Home-slot store clean-up: which stores to a guest register's home slot survive, and which
// exits between a deleted store and the store that overwrites it carry a copy that reads the
// right register.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "msem/msem_macrocall_desc.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/regalloc/armral_homeslot.h"
#include "optimizer/tests/zt_armir.h"

namespace {

constexpr armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// The first macrocall whose category has any of `any` and none of `none`.
uint32_t McallWith(uint8_t any, uint8_t none) {
  for (uint32_t n = 0; n < kMsemMacrocallCount; ++n) {
    const uint8_t c = kMacrocallDescs[n].category_;
    if (kMacrocallDescs[n].name_ && (!any || (c & any)) && !(c & none)) return n;
  }
  ADD_FAILURE() << "no macrocall with category bits " << int(any) << " and without " << int(none);
  return 0;
}

class HomeSlotTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg Lit(uint64_t v) { return region_.makeLiteral(v); }

  // Builds the nodes from a program of words, separated by spaces, "|" starting a new node:
  //   S<g>:<r>  store x<r> to the home slot of guest g     L<g>:<r>  load it into x<r>
  //   X[<r>]    a guest load (into x<r>, else x7) that may fault: an exit with compensation code
  //   W<g>      an exit whose compensation code writes guest g back itself
  //   P<r>      putrc into x<r>, with compensation code     D<r>   x<r> = a literal
  //   C         call                                        Mg / Mn  a macrocall that sees the
  //                                                                  guest state / does not
  void Build(const std::string& program) {
    std::istringstream in(program);
    std::string w;
    armir_Node* n = NewNode();
    Edge(g().start_, n);
    while (in >> w) {
      const char k = w[0];
      const uint32_t a = w.size() > 1 && isdigit(w[1]) ? uint32_t(std::stoul(w.substr(1))) : 0;
      const uint32_t b = w.find(':') != std::string::npos ? uint32_t(std::stoul(w.substr(w.find(':') + 1))) : 0;
      armir_Oper* o = nullptr;
      switch (k) {
        case '|': {
          armir_Node* next = NewNode();
          Edge(n, next);
          n = next;
          break;
        }
        case 'S':
          stores_.push_back(region_.createHostStore(32 + 8 * a, R(b), n->last_));
          break;
        case 'L':
          region_.createHostLoad(32 + 8 * a, R(b), 8, n->last_);
          break;
        case 'X':
          o = Op(n, ARMIR_OP_LDR, {R(5), Lit(0)}, {R(w.size() > 1 ? a : 7)});
          region_.attachCompCode(o);
          exits_.push_back(o);
          break;
        case 'W':
          o = Op(n, ARMIR_OP_LDR, {R(5), Lit(0)}, {R(7)});
          region_.attachCompCode(o)->addLiveOut(R(6), QG(a));
          exits_.push_back(o);
          break;
        case 'P':
          o = Op(n, ARMIR_OP_PUTRC, {R(5), Lit(0)}, {R(a)});
          region_.attachCompCode(o);
          exits_.push_back(o);
          break;
        case 'D':
          Op(n, ARMIR_OP_MOV, {Lit(1)}, {R(a)});
          break;
        case 'C':
          Op(n, ARMIR_OP_CALL, {}, {});
          break;
        case 'M':
          Op(n, ARMIR_OP_MCALL, {Lit(w[1] == 'g' ? McallWith(kMcallReadsState, 0) : McallWith(0, 0x17))}, {});
          break;
        default:
          FAIL() << "bad word " << w;
      }
    }
    Edge(n, g().stop_);
  }

  // "kept": for each S word in order, 1 when its store is still in a node, else 0.
  std::string Kept() {
    std::string s;
    for (armir_Oper* st : stores_) {
      bool found = false;
      for (armir_Node* n = g().nodesHead_; n && !found; n = n->next_)
        for (armir_Oper* o = n->first_; o && !found; o = o->next_) found = o == st;
      s += found ? '1' : '0';
    }
    return s;
  }

  // The copies of stores in each exit's compensation code, "g:r" (guest slot, host register
  // the live-out binding reads), exits separated by "/".
  std::string Copies() {
    std::string s;
    for (size_t i = 0; i < exits_.size(); ++i) {
      if (i) s += '/';
      armir_CompCode* cc = exits_[i]->compCode_;
      bool first = true;
      for (armir_Oper* c = cc->code_; c; c = c->next_) {
        if (c->opcode_ != ARMIR_OP_STR) continue;
        const armir_Opnd* base = c->srcs_;
        const armir_Opnd* off = base->next_;
        const armir_Opnd* value = off->next_;
        EXPECT_EQ(base->reg_, kArmirR31);
        EXPECT_EQ(armir_RegKindOf(value->reg_), uint32_t(ARMIR_REG_N));
        const uint32_t slot = uint32_t((region_.literalOf(off->reg_) - 32) / 8);
        EXPECT_TRUE((cc->qgWritten_ >> slot) & 1) << "the exit writes guest " << slot << " back";
        // The live-out operand of the exit that binds the N register.
        std::string reg = "?";
        for (const armir_Opnd* lo = exits_[i]->srcs_; lo; lo = lo->next_)
          if (lo->ccUsage_ == armir_CcUsage(ARMIR_CC_N, armir_RegIndex(value->reg_)))
            reg = std::to_string(armir_RegIndex(lo->reg_));
        s += (first ? "" : ",") + std::to_string(slot) + ":" + reg;
        first = false;
      }
    }
    return s;
  }

  std::vector<armir_Oper*> stores_, exits_;
};

TEST_F(HomeSlotTest, OnlyOverwrittenStoresGoAndExitsBetweenCarryThem) {
  struct Case {
    const char* what;
    const char* program;
    const char* kept;
    const char* copies;
  } cases[] = {
      {"two stores: only the second stays", "S40:1 S40:2", "01", ""},
      {"other slots and other nodes keep theirs", "S40:1 S41:2 | S40:3 S41:4", "1111", ""},
      {"the exit between carries the first", "S40:1 X S40:2", "01", "40:1"},
      {"every exit between, none after", "S40:1 X X S40:2 X", "01", "40:1/40:1/"},
      {"three stores: the first two go", "S40:1 X S40:2 X S40:3", "001", "40:1/40:2"},
      {"a load between keeps both", "S40:1 L40:3 S40:2", "11", ""},
      {"a load of another slot does not", "S40:1 L41:3 S40:2", "01", ""},
      {"a call between keeps both", "S40:1 C S40:2", "11", ""},
      {"a macrocall that sees the guest state keeps both", "S40:1 Mg S40:2", "11", ""},
      {"a macrocall that does not, only the second", "S40:1 Mn S40:2", "01", ""},
      // The exit writes guest 40 itself: the store before it is overwritten there.
      {"an exit writing the guest register back", "S40:1 X W40", "0", "40:1/"},
      {"an exit writing another one", "S40:1 W41 S40:2", "01", "40:1"},
      // Once x1 is overwritten, an exit could no longer copy the first store.
      {"register clobbered, then an exit", "S40:1 D1 X S40:2", "11", ""},
      {"register clobbered, no exit", "S40:1 D1 S40:2", "01", ""},
      {"an exit, then the register clobbered", "S40:1 X D1 S40:2", "01", "40:1"},
      {"an exit's own result is written after it leaves", "S40:1 X1 S40:2", "01", "40:1"},
      // putrc writes its result before its compensation code can run.
      {"putrc's result clobbers before its exit", "S40:1 P1 S40:2", "11", ""},
      {"putrc of another register", "S40:1 P3 S40:2", "01", "40:1"},
      {"a macrocall clobbers x0-x18 and x30", "S40:1 Mn X S40:2", "11", ""},
      {"but not x19", "S40:19 Mn X S40:2", "01", "40:19"},
      // Both slots were stored from x1: each entry sees the clobber.
      {"one register in two slots", "S40:1 S41:1 D1 X S41:2 S40:3", "1111", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.program);
    TearDown();
    SetUp();
    stores_.clear();
    exits_.clear();
    Build(c.program);
    armral_CleanHomeSlots(&region_);
    EXPECT_EQ(Kept(), c.kept);
    EXPECT_EQ(Copies(), c.copies);
    Check();
  }
}

// The clobber step on its own: every entry naming a register the oper writes, and for a
// macrocall every register it destroys.
TEST_F(HomeSlotTest, ClobberStepMarksEveryEntryOfTheRegister) {
  armir_Node* n = NewNode();
  armir_Oper* store = region_.createHostStore(32, R(1), n->last_);
  armral_HomeSlotEntry entries[kArmralHomeSlots];
  auto reset = [&] {
    for (armral_HomeSlotEntry& e : entries) e = {nullptr, -1, 0};
    entries[3] = {store, 1, 0};
    entries[7] = {store, 1, 0};
    entries[9] = {store, 19, 0};
    entries[12] = {store, 30, 0};
  };
  struct Case {
    const char* what;
    armir_Oper* oper;
    std::vector<uint32_t> clobbered;
  } cases[] = {
      {"a write of x1", Op(n, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {R(1)}), {3, 7}},
      {"a write of x2", Op(n, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {R(2)}), {}},
      {"a macrocall", Op(n, ARMIR_OP_MCALL, {region_.makeLiteral(McallWith(0, 0x17))}, {}), {3, 7, 12}},
      {"a virtual register 1", Op(n, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {V(1)}), {}},
  };
  for (const Case& c : cases) {
    reset();
    armral_TrackRegClobber(entries, c.oper);
    std::vector<uint32_t> got;
    for (uint32_t g = 0; g < kArmralHomeSlots; ++g)
      if (entries[g].clobbered_) got.push_back(g);
    EXPECT_EQ(got, c.clobbered) << c.what;
  }
}

}  // namespace
