// Home-slot store clean-up: which stores to a guest register's home slot survive, and which
// exits between a deleted store and the store that overwrites it carry a copy that reads the
// right register.
#include "tests/support/zt_test.h"
#include <stdlib.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/regalloc/armral_homeslot.h"
#include "optimizer/tests/zt_armir.h"

namespace zt_armral_homeslot_test {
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

  // Runs the region's nodes in list order over symbolic values (registers and slots start
  // as distinct values; an oper's results are values named after it) and returns what code
  // outside the main path could see: the slot every load reads, the slots at every barrier
  // and node end, and as every exit leaves (after its compensation code's stores). After an exit that writes a
  // guest register back itself, its slot means nothing until the next store to it.
  std::vector<std::string> Observe() {
    constexpr uint64_t kUnknown = ~uint64_t(0);
    std::map<uint32_t, uint64_t> reg, slot;
    auto regOf = [&](uint32_t r) { return reg.count(r) ? reg[r] : 2000 + r; };
    auto slotOf = [&](uint32_t g) { return slot.count(g) ? slot[g] : 1000 + g; };
    std::vector<std::string> seen;
    auto snapshot = [&](const char* what, const armir_Oper* o, std::map<uint32_t, uint64_t> over) {
      std::string line = std::string(what) + " " + std::to_string(o->ident_) + ":";
      for (uint32_t g = 40; g <= 42; ++g) {
        const uint64_t v = over.count(g) ? over[g] : slotOf(g);
        line += " " + (v == kUnknown ? std::string("?") : std::to_string(v));
      }
      seen.push_back(line);
    };
    for (armir_Node* n = g().nodesHead_; n; n = n->next_) {
      if (!n->first_) continue;
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
        auto fresh = [&](const armir_Def* d, uint32_t i) {
          reg[armir_RegIndex(d->reg_)] = uint64_t(o->ident_) * 64 + i;
        };
        auto exitState = [&] {
          std::map<uint32_t, uint64_t> over;
          armir_CompCode* cc = o->compCode_;
          for (armir_Oper* c = cc->code_; c; c = c->next_) {
            if (c->opcode_ != ARMIR_OP_STR) continue;
            const uint32_t g = uint32_t((region_.literalOf(c->srcs_->next_->reg_) - 32) / 8);
            const armir_Reg value = c->srcs_->next_->next_->reg_;
            for (const armir_Opnd* lo = o->srcs_; lo; lo = lo->next_)
              if (lo->ccUsage_ == armir_CcUsage(ARMIR_CC_N, armir_RegIndex(value)))
                over[g] = regOf(armir_RegIndex(lo->reg_));
          }
          for (const armir_Opnd* lo = o->srcs_; lo; lo = lo->next_)
            if (armir_CcUsageKind(lo->ccUsage_) == ARMIR_CC_QG) over[armir_CcUsageNumber(lo->ccUsage_)] = 3000;
          snapshot("exit", o, over);
          for (const auto& [g, v] : over)
            if (v == 3000) slot[g] = kUnknown;
        };
        const uint32_t op = o->opcode_;
        if ((op == ARMIR_OP_STR || op == ARMIR_OP_LDR) && (o->attrs_ & ARMIR_ATTR_HOST)) {
          const uint32_t g = uint32_t((region_.literalOf(o->srcs_->next_->reg_) - 32) / 8);
          if (op == ARMIR_OP_STR) {
            slot[g] = regOf(armir_RegIndex(o->srcs_->next_->next_->reg_));
          } else {
            // A load sees its own slot only.
            seen.push_back("load " + std::to_string(o->ident_) + ": " + std::to_string(slotOf(g)));
            reg[armir_RegIndex(o->dsts_->reg_)] = slotOf(g);
          }
        } else if (op == ARMIR_OP_PUTRC) {
          fresh(o->dsts_, 0);
          exitState();
        } else if (o->compCode_) {
          exitState();
          fresh(o->dsts_, 0);
        } else if (op == ARMIR_OP_MOV) {
          fresh(o->dsts_, 0);
        } else if (op == ARMIR_OP_CALL) {
          snapshot("call", o, {});
        } else if (op == ARMIR_OP_MCALL) {
          if (kMacrocallDescs[region_.literalOf(o->srcs_->reg_)].category_ & 0x17) snapshot("mcall", o, {});
          for (uint32_t r = 0; r < 31; ++r)
            if (r <= 18 || r == 30) reg[r] = uint64_t(o->ident_) * 64 + r;
        } else {
          ADD_FAILURE() << "unexpected oper " << kArmirOpInfo[op].name_;
        }
      }
      snapshot("end", n->last_, {});
    }
    return seen;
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

// Random programs over three home slots and four registers: everything that code outside the
// main path can see of the slots (loads, calls, macrocalls that see the guest state, exits
// with their compensation code, the state at each node's end) is the same after the
// clean-up as before, and stores do go.
TEST_F(HomeSlotTest, RandomProgramsShowTheSameSlotsEverywhere) {
  std::mt19937 rng(1304);
  const uint32_t rounds = getenv("ZT_RAL_FULL") ? 50000 : 2000;
  const char* regs[] = {"1", "2", "3", "19"};
  uint32_t removed = 0, copied = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    std::string program;
    for (uint32_t i = 0, len = 2 + rng() % 14; i < len; ++i) {
      const std::string g = std::to_string(40 + rng() % 3), r = regs[rng() % 4];
      const uint32_t pick = rng() % 20;
      std::string w;
      if (pick < 8) w = "S" + g + ":" + r;
      else if (pick < 9) w = "L" + g + ":" + r;
      else if (pick < 12) w = rng() % 2 ? "X" : "X" + r;
      else if (pick < 13) w = "W" + g;
      else if (pick < 14) w = "P" + r;
      else if (pick < 16) w = "D" + r;
      else if (pick < 17) w = "Mn";
      else if (pick < 18) w = "Mg";
      else if (pick < 19) w = "C";
      else w = "|";
      program += (program.empty() ? "" : " ") + w;
    }
    SCOPED_TRACE(program);
    TearDown();
    SetUp();
    stores_.clear();
    exits_.clear();
    Build(program);
    const std::vector<std::string> before = Observe();
    armral_CleanHomeSlots(&region_);
    EXPECT_EQ(Observe(), before);
    const std::string kept = Kept(), copies = Copies();
    for (char c : kept) removed += c == '0';
    for (char c : copies) copied += c == ':';
    if (HasFailure()) return;
  }
  EXPECT_GT(removed, rounds / 2);
  EXPECT_GT(copied, rounds / 8);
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
}  // namespace zt_armral_homeslot_test
