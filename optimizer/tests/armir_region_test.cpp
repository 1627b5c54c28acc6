// The region container: oper construction, operand and destination edits, deletion, and
// the use and definition counts every one of them must keep exact.
#include "tests/support/zt_test.h"

#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zt_armir_region_test {
namespace {

using ArmirRegionTest = zt_ArmirRegionTest;

// Shorthand for building register words in this test. The index defaults to 0, which is what the
// Flags kind uses.
constexpr armir_Reg Reg(uint32_t kind, uint32_t index = 0) { return armir_MakeReg(kind, index); }

// Reading a record after it went back to its pool: the sanitizer build poisons it.
template <class T>
const T* PeekFreed(const T* rec) {
#if defined(__SANITIZE_ADDRESS__)
  // The poison has to come off before the caller reads the record, or the sanitizer stops the test
  // at that read. The whole record is opened, so a caller may look at any field.
  ASAN_UNPOISON_MEMORY_REGION(rec, sizeof(T));
#endif
  // Without the sanitizer the pointer passes through unchanged, so callers need no conditional
  // code of their own.
  return rec;
}

// ---------------------------------------------------------------------------------------
// A random sequence of edits, checked against a recount after every few steps.

class RandomEdits {
 public:
  // The caller keeps ownership of the region and the node, and both must outlive this object. The
  // node's own begin and end opers have to be registered through adopt before the first check.
  RandomEdits(armir_Region& region, armir_Node* node, uint64_t seed)
      : r_(region), node_(node), rng_(seed) {}

  // Checks after steps 0, 16, 32 and so on, and once more at the end, so a broken count is noticed
  // at most sixteen steps after the edit that caused it.
  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      step();
      if (i % 16 == 0) check();
      // A failed ASSERT inside check only returns from check. Without this test the loop would go
      // on editing a region already known to be inconsistent.
      if (zt::Test::HasFatalFailure()) return;
    }
    check();
  }

  // Deletes everything: the node's code through the node-removal routine, then the opers
  // that were never linked into the node.
  void drain() {
    // The node goes first, while the unlinked opers are still alive. Operands on either side may
    // be linked to definitions on the other, so this also exercises deletion across that border.
    r_.freeNodeCode(node_);
    for (armir_Oper* o : unlinked_) r_.deleteOper(o);
    // The sets now hold pointers to deleted opers. They must be emptied before check runs, because
    // check dereferences everything it finds in them.
    unlinked_.clear();
    inNode_.clear();
    phis_.clear();
    check();
  }

 private:
  // Gives a value from 0 to n - 1. n must not be 0, so callers that choose from a container test
  // it for emptiness first.
  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

  // Draws over counted and uncounted kinds, literals and R31. It is not a pure function: some
  // cases hand out a new register and others may add a literal table entry, so even a drawn word
  // that is never used changes the region.
  armir_Reg randomReg() {
    switch (pick(12)) {
      case 0: case 1: return Reg(ARMIR_REG_QG, pick(62));
      case 2: return Reg(ARMIR_REG_R, pick(32));
      case 3: return Reg(ARMIR_REG_FLAGS);
      case 4: return Reg(ARMIR_REG_SIMDG, pick(16));
      // Makes a new V when none has been recorded yet, and otherwise one time in three. The
      // remaining draws reuse a recorded register, which lets a single register collect many uses
      // and definitions.
      case 5: return vregs_.empty() || pick(3) == 0 ? fresh(r_.newVReg()) : vregs_[pick(uint32_t(vregs_.size()))];
      // The start index goes up to 299 while the CV table begins with 256 registers, so some of
      // these requests force it to grow.
      case 6: return pick(2) ? fresh(r_.newCVRegAfter(pick(300))) : Reg(ARMIR_REG_CV, pick(8));
      case 7: return Reg(ARMIR_REG_VQG, pick(600));  // beyond the first 512: grows the kind
      // Two draws in three give a sign-extended 16-bit value, which fits in a short literal word.
      // The third gives a full 64-bit value, which nearly always needs a literal table entry.
      case 8: return r_.makeLiteral(rng_() % 3 ? uint64_t(int16_t(rng_())) : rng_());
      case 9: return Reg(ARMIR_REG_N, pick(64));
      case 10: return Reg(ARMIR_REG_CR, pick(32));
      default: return pick(2) ? fresh(r_.newVRegAfter(pick(1200))) : kArmirR31;
    }
  }
  // Records each register handed out, CV as well as V. check needs the list to accept a register
  // that is present with zero counts. Entries stay after the register is released, so randomReg
  // may bring a released one back into use.
  armir_Reg fresh(armir_Reg v) {
    vregs_.push_back(v);
    return v;
  }

  // Leaves the phis out, because the edits drawn from this list, deletion above all, are meant for
  // ordinary opers. The sets are ordered by address, so which oper a draw selects depends on the
  // memory layout as well as on the seed.
  std::vector<armir_Oper*> all() const {
    std::vector<armir_Oper*> v(unlinked_.begin(), unlinked_.end());
    v.insert(v.end(), inNode_.begin(), inNode_.end());
    return v;
  }
  armir_Oper* randomOper() {
    std::vector<armir_Oper*> v = all();
    return v.empty() ? nullptr : v[pick(uint32_t(v.size()))];
  }
  // Any oper may serve as a definition here, phis included, whether or not it has a destination
  // that matches the operand.
  armir_Oper* randomDefiner() {
    std::vector<armir_Oper*> v = all();
    v.insert(v.end(), phis_.begin(), phis_.end());
    return v.empty() ? nullptr : v[pick(uint32_t(v.size()))];
  }
  // Returns null for an oper without sources. The list is copied to a vector first so that each
  // operand is equally likely to be chosen.
  armir_Opnd* randomSrc(armir_Oper* o) {
    std::vector<armir_Opnd*> s;
    for (armir_Opnd* x = o->srcs_; x; x = x->next_) s.push_back(x);
    return s.empty() ? nullptr : s[pick(uint32_t(s.size()))];
  }
  // The same choice over the destinations, with null when there are none.
  armir_Def* randomDef(armir_Oper* o) {
    std::vector<armir_Def*> d;
    for (armir_Def* x = o->dsts_; x; x = x->next_) d.push_back(x);
    return d.empty() ? nullptr : d[pick(uint32_t(d.size()))];
  }

  void create() {
    armir_Reg srcs[5], dsts[4];
    // Gives 0 to 4 sources and 0 to 3 destinations, so empty lists are covered and the counts stay
    // within the arrays.
    uint32_t ns = pick(5), nd = pick(4);
    for (armir_Reg& r : srcs) r = randomReg();
    for (armir_Reg& r : dsts) r = randomReg();
    // Before any oper of the node but the begin oper, or nowhere.
    std::vector<armir_Oper*> pos;
    // Starting after the begin oper keeps anything from being inserted in front of it. The end
    // oper is in the list and is never deleted by step, so there is at least one position to pick.
    for (armir_Oper* o = node_->first_->next_; o; o = o->next_) pos.push_back(o);
    // Three opers in four are linked into the node. A null position leaves the oper outside any
    // node.
    armir_Oper* before = pick(4) ? pos[pick(uint32_t(pos.size()))] : nullptr;
    uint32_t op = pick(kArmirOpcodeCount);
    // check expects phis on the node's phi list and tracks them in their own set. An ordinary
    // creator would put this one in the code list or nowhere, so the opcode is replaced.
    if (op == ARMIR_OP_PHI) op = ARMIR_OP_ADD;
    // An attribute word has 48 bits. Masking the random value to that width lets the comparison
    // with attrs() below hold exactly.
    armir_OperAttrs attrs = rng_() & 0xFFFFFFFFFFFF;
    armir_Oper* o;
    // The creators differ in how they take their operands: some as separate words, some as arrays
    // with counts, some with a single destination. All of them must leave the same exact counts
    // behind.
    switch (pick(8)) {
      case 0: o = r_.createOper1(op, attrs, randomReg(), dsts, nd, before); break;
      case 1: o = r_.createOper2(op, attrs, srcs[0], randomReg(), dsts, nd, before); break;
      case 2: o = r_.createOper3(op, attrs, srcs[0], srcs[1], randomReg(), dsts, nd, before); break;
      case 3: o = r_.createOperSrcsDst(op, attrs, srcs, ns, randomReg(), before); break;
      case 4: o = r_.createOperSrcs(op, attrs, srcs, ns, before); break;
      case 5: o = r_.createOperDsts(op, attrs, dsts, nd, before); break;
      case 6: o = armir_CreateOper2Dst1(op, attrs, srcs[0], randomReg(), randomReg(), before); break;
      default: o = r_.createOperN(op, attrs, srcs, ns, dsts, nd, before); break;
    }
    EXPECT_EQ(o->attrs(), attrs);
    // Creation takes the next ident and advances the counter once, so the new oper holds the value
    // just below it.
    EXPECT_EQ(o->ident_, r_.nextIdent_ - 1);
    // The node is taken from the insertion point. An oper created without one belongs to no node.
    EXPECT_EQ(o->node_, before ? node_ : nullptr);
    place(o, before != nullptr);
  }
  // Keeps the model in step with the region: each ordinary oper is in exactly one of the two sets.
  void place(armir_Oper* o, bool linked) {
    if (linked) inNode_.insert(o);
    else unlinked_.insert(o);
  }
  void createSpecial() {
    armir_Oper* before = node_->last_;
    // Remembers the oper in front of the insertion point. A creator may insert several opers, such
    // as the two moves to R0 and R1, and this marks where the new ones start.
    armir_Oper* prev = before->prev_;
    switch (pick(9)) {
      case 0: r_.createHostStore(8 * pick(200), randomReg(), before); break;
      // The access sizes drawn are 1, 2, 4 and 8. The destination goes through fresh so that the
      // new register is known to the model.
      case 1: r_.createHostLoad(8 * pick(200), fresh(r_.newVReg()), 1u << pick(4), before); break;
      case 2: r_.createHostFlagStore(pick(16), randomReg(), before); break;
      case 3: r_.createFpSlotLoad(pick(16), fresh(r_.newCVRegAfter(0)), 16, 0x401000, before); break;
      case 4: r_.createFpSlotStore(pick(16), randomReg(), 8, 0x401000, before); break;
      case 5: r_.createMcall(pick(kMsemMacrocallCount), before); break;
      case 6: {
        armir_Reg v[2] = {randomReg(), randomReg()};
        r_.createMovesToR0R1(v, 0x401000, before);
        break;
      }
      case 7: r_.createMoveToR0(randomReg(), 0x401000, before); break;
      default:
        // Draws CMP or one of the two opcodes after it, so this depends on the order of the opcode
        // enumeration. The operand size is 1 or 2 and the condition one of the first fourteen. The
        // register returned is new and has to be recorded.
        fresh(r_.createExtendOrShiftUp(ARMIR_OP_CMP + pick(3), 1 + pick(2), randomReg(), pick(14), before));
        break;
    }
    // Everything between the remembered neighbour and the end oper was inserted by this call. Each
    // such oper must enter the model, or the next comparison of the code list with inNode_ fails.
    for (armir_Oper* o = prev->next_; o != before; o = o->next_) place(o, true);
  }

  // Performs one random edit. Some draws do nothing, for example when the chosen oper has no
  // operand to change, so the number of steps is an upper bound on the number of edits.
  void step() {
    // The begin and end opers count towards the four, so a fresh node first receives at least two
    // more opers before other edits start.
    if (all().size() < 4) return create();
    armir_Oper* o = randomOper();
    switch (pick(24)) {
      case 0: case 1: case 2: return create();
      case 3: return createSpecial();
      // A clone starts outside any node even when its original is linked into one.
      case 4: return place(r_.cloneOper(o), false);
      case 5: case 6: case 7: {  // link a source to a definition, as def-use does
        armir_Opnd* s = randomSrc(o);
        // The operand may already be linked to another definition. In that case linkUse has to
        // take it off the old use list first, or check finds it on a list whose oper is not its
        // def_.
        if (armir_Oper* d = randomDefiner(); s && d) armir_Region::linkUse(s, d);
        return;
      }
      case 8: r_.appendSrc(o, randomReg()); return;
      case 9: r_.prependSrc(o, randomReg()); return;
      // For an oper without sources the position passed is null, so insertion into an empty list
      // is exercised too.
      case 10: r_.insertSrcBefore(o, randomReg(), randomSrc(o)); return;
      case 11: {
        armir_Reg regs[4] = {randomReg(), randomReg(), randomReg(), randomReg()};
        // setSrcs4 takes all four registers, while addSrcs takes a count from 0 to 3, so adding
        // nothing is one of the cases.
        if (pick(2)) r_.setSrcs4(o, regs);
        else r_.addSrcs(o, regs, pick(4));
        return;
      }
      case 12: {
        armir_Reg regs[3] = {randomReg(), randomReg(), randomReg()};
        // The count may be 0 and is at most 3, the size of the array.
        if (pick(3) == 0) r_.addDsts(o, regs, pick(4));
        else if (pick(2)) r_.prependDef(o, regs[0]);
        else r_.appendDef(o, regs[0]);
        return;
      }
      // Replacing the register moves one use from the old register to the new one. That can
      // release the old register and can make the new one present.
      case 13: if (armir_Opnd* s = randomSrc(o)) r_.replaceSrcReg(s, randomReg()); return;
      case 14: if (armir_Def* d = randomDef(o)) r_.replaceDefReg(d, randomReg()); return;
      case 15: case 16: if (armir_Opnd* s = randomSrc(o)) r_.removeSrc(o, s); return;
      // Drops a whole operand list at once. The sources must also leave the use lists of their
      // definitions, which check would otherwise notice as extra entries.
      case 17: if (pick(2)) r_.freeSrcs(o); else r_.freeDsts(o); return;
      case 18: {
        // The receiver may be the same oper as the giver, so moving uses onto themselves has to
        // leave the list intact.
        armir_Oper* to = randomDefiner();
        if (pick(2)) armir_Oper::moveUsesTo(o, to);
        else if (armir_Opnd* u = o->firstUse()) armir_Oper::moveRegUsesTo(o, to, u->reg_);
        return;
      }
      case 19: case 20: {
        // The begin and end opers stay for the whole run: create needs an insertion point after
        // the first, and createSpecial inserts before the last.
        if (o == node_->first_ || o == node_->last_) return;
        // The oper is in one of the two sets and erasing it from the other has no effect, so there
        // is no need to find out which one holds it.
        inNode_.erase(o);
        unlinked_.erase(o);
        r_.deleteOper(o);
        return;
      }
      case 21: {
        armir_Reg reg = randomReg();
        // A literal cannot be the destination of a phi, so such a draw is dropped and the step
        // does nothing.
        if (armir_IsLiteral(reg)) return;
        phis_.insert(r_.createPhi(node_, reg, pick(4)));
        return;
      }
      case 22: {
        if (phis_.empty()) return;
        // The set has no random access, so the iterator is advanced by a random distance. The
        // distance is below the size, which keeps the result dereferenceable.
        armir_Oper* p = *std::next(phis_.begin(), pick(uint32_t(phis_.size())));
        phis_.erase(p);
        r_.removeOper(p);
        return;
      }
      default: {
        if (phis_.empty()) return;
        armir_Oper* p = *std::next(phis_.begin(), pick(uint32_t(phis_.size())));
        // The definition may be another phi or this very phi, which gives the cyclic links that
        // loops produce.
        if (armir_Opnd* s = randomSrc(p); s && !all().empty()) armir_Region::linkUse(s, randomDefiner());
        return;
      }
    }
  }

  // Rebuilds the expected state from the live opers alone and compares the region with it. The use
  // lists are walked first, then the operand lists, then the node's lists, then the counters. It
  // uses ASSERT throughout, so it returns at the first mismatch and callers must test for a fatal
  // failure.
  void check() {
    std::vector<armir_Oper*> opers = all();
    opers.insert(opers.end(), phis_.begin(), phis_.end());
    std::set<armir_Oper*> live(opers.begin(), opers.end());
    // For each register word, the first number counts uses and the second counts definitions.
    std::map<armir_Reg, std::pair<int, int>> counts;
    std::set<const armir_Opnd*> inUseLists;
    std::set<uint32_t> idents;
    for (armir_Oper* o : opers) {
      ASSERT_TRUE(idents.insert(o->ident_).second) << "ident " << o->ident_ << " twice";
      for (armir_Opnd* u = o->firstUse(); u; u = o->nextUse(u)) {
        ASSERT_EQ(u->def_, o);
        // The use list is circular, with its head inside the defining oper. Neighbours therefore
        // exist at both ends, and these two lines need no null test.
        ASSERT_EQ(u->nextUse_->prevUse_, u);
        ASSERT_EQ(u->prevUse_->nextUse_, u);
        ASSERT_TRUE(live.count(u->user_)) << "use by a deleted oper";
        inUseLists.insert(u);
      }
    }
    size_t linked = 0;
    for (armir_Oper* o : opers) {
      for (const armir_Opnd* s = o->srcs_; s; s = s->next_) {
        ASSERT_EQ(s->user_, o);
        // Literals and the uncounted kinds have no counters in the table, so they are kept out of
        // the model as well.
        if (armir_IsCounted(s->reg_)) ++counts[s->reg_].first;
        if (s->def_) {
          ++linked;
          ASSERT_TRUE(live.count(s->def_)) << "operand reads a deleted oper";
          ASSERT_TRUE(inUseLists.count(s)) << "operand missing from its definition's use list";
        } else {
          // An operand without a definition must have null links. Left-over pointers would let a
          // later unlink write into some other list.
          ASSERT_EQ(s->prevUse_, nullptr);
          ASSERT_EQ(s->nextUse_, nullptr);
        }
      }
      for (const armir_Def* d = o->dsts_; d; d = d->next_)
        if (armir_IsCounted(d->reg_)) ++counts[d->reg_].second;
    }
    // The loop above showed that each linked operand is on a use list. Equal sizes add the
    // reverse: no use list still holds an operand that has already been removed from its oper.
    ASSERT_EQ(linked, inUseLists.size());

    // The node's code list and phi list.
    std::set<armir_Oper*> seen;
    // After drain the node has no code at all. The list walk is then empty and must match an empty
    // inNode_.
    if (node_->first_) {
      ASSERT_EQ(node_->first_->prev_, nullptr);
    }
    for (armir_Oper* o = node_->first_; o; o = o->next_) {
      ASSERT_EQ(o->node_, node_);
      // Checks the back link of every successor and, for the final oper, that the node's last_
      // points at it.
      ASSERT_EQ(o->next_ ? o->next_->prev_ : node_->last_, o);
      seen.insert(o);
    }
    // Equal sets mean that no oper was lost from the list and that no deleted one is still linked.
    ASSERT_EQ(seen, inNode_);
    seen.clear();
    for (armir_Oper* p = node_->phis_; p; p = p->next_) {
      ASSERT_EQ(p->opcode_, uint32_t(ARMIR_OP_PHI));
      if (p->next_) {
        ASSERT_EQ(p->next_->prev_, p);
      }
      seen.insert(p);
    }
    ASSERT_EQ(seen, phis_);

    // Counts: the region's table, a recount through countOper, and the model agree.
    armir_RegTable recount;
    // A second table is filled through countOper, so the full recount is tested against the same
    // model as the incremental updates.
    recount.init();
    for (armir_Oper* o : opers) recount.countOper(o);
    const armir_RegTable& t = r_.regs_;
    for (uint32_t k = 0; k < kArmirCountedKindSlots; ++k) {
      // The mask has one bit per kind. Kinds without counters are skipped.
      if (!((kArmirCountedKinds >> k) & 1)) continue;
      for (uint32_t i = 0; i < t.count(k); ++i) {
        armir_Reg reg = Reg(k, i);
        auto it = counts.find(reg);
        int uses = it == counts.end() ? 0 : it->second.first;
        int defs = it == counts.end() ? 0 : it->second.second;
        ASSERT_EQ(t.use(reg).uses_, uses) << kArmirRegKindNames[k] << i;
        ASSERT_EQ(t.use(reg).defs_, defs) << kArmirRegKindNames[k] << i;
        // The fresh table has only seen the live opers and may be shorter than the region's, so
        // indexes past its end are not read.
        if (i < recount.count(k)) {
          ASSERT_EQ(recount.use(reg).uses_, uses);
          ASSERT_EQ(recount.use(reg).defs_, defs);
        }
        // A register with a nonzero count must be present, or the allocator could hand it out a
        // second time. Kinds that do not release their registers may stay present at zero counts,
        // so nothing is asserted for them.
        if (uses || defs) {
          ASSERT_TRUE(t.isPresent(reg)) << kArmirRegKindNames[k] << i;
        } else if (r_.releaseWhenUnused_[k] && t.isPresent(reg)) {
          // Only a register handed out and not yet used may be present without counts.
          ASSERT_TRUE(std::count(vregs_.begin(), vregs_.end(), reg)) << "present but unused";
        }
      }
    }
    // The loops above stop at the table's size and would miss a register beyond it. This makes
    // sure that the table has grown to cover every register in use.
    for (auto& [reg, c] : counts) ASSERT_LT(armir_RegIndex(reg), t.count(armir_RegKindOf(reg)));
  }

  armir_Region& r_;
  armir_Node* node_;
  std::mt19937_64 rng_;
  // The three sets are disjoint and together hold every live oper. An edit that creates or deletes
  // one must update them in the same step.
  std::set<armir_Oper*> unlinked_;
  std::set<armir_Oper*> inNode_;
  std::set<armir_Oper*> phis_;
  std::vector<armir_Reg> vregs_;

 public:
  // Registers an oper that the node came with. Without its begin and end opers in the model, the
  // first check would find the code list different from inNode_.
  void adopt(armir_Oper* o) { inNode_.insert(o); }
};

TEST_F(ArmirRegionTest, RandomEditsKeepCountsAndUseListsExact) {
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    // The framework has already set the fixture up once. Tearing down before setting up again
    // gives each seed a new region and leaves one setup for the framework's own teardown.
    TearDown();
    SetUp();
    armir_Node* node = NewNode();
    RandomEdits edits(region_, node, seed);
    edits.adopt(node->first_);
    edits.adopt(node->last_);
    edits.run(2500);
    if (HasFatalFailure()) return;
    // drain ends with a check of the empty model. The loop after it then looks at the counters of
    // the releasing kinds directly; OR-ing the two counts gives 0 only when both are 0.
    edits.drain();
    if (HasFatalFailure()) return;
    // Everything is gone: no register of a releasing kind is left present but the ones
    // handed out and never used.
    for (uint32_t k : {ARMIR_REG_VQG, ARMIR_REG_V, ARMIR_REG_CV})
      for (uint32_t i = 0; i < region_.regs_.count(k); ++i)
        ASSERT_EQ(region_.regs_.use(Reg(k, i)).uses_ | region_.regs_.use(Reg(k, i)).defs_, 0);
  }
}

// ---------------------------------------------------------------------------------------

TEST_F(ArmirRegionTest, TheThousandAndFirstLiteralGrowsTheTable) {
  std::vector<armir_Reg> words;
  // These values are too large for a short literal word, so each takes a table entry. They all
  // differ, so an entry that was lost or moved would show.
  for (uint64_t i = 0; i < 1000; ++i) words.push_back(region_.makeLiteral(0x100000000 + i * 0x10001));
  EXPECT_EQ(region_.literalCap_, 1000);
  EXPECT_EQ(region_.literalCount_, 1000);
  // Kept to show that growth moves the storage. Literal words hold an index and not a pointer,
  // which is why the words made earlier stay valid.
  uint64_t* before = region_.literals_;
  words.push_back(region_.makeLiteral(0xDEADBEEFCAFE));
  // One literal past the capacity doubles it from 1000 to 2000, while the count goes up by just
  // one.
  EXPECT_EQ(region_.literalCap_, 2000);
  EXPECT_EQ(region_.literalCount_, 1001);
  EXPECT_NE(region_.literals_, before);
  // All the old entries must have been carried over into the new storage.
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(region_.literalOf(words[i]), 0x100000000 + i * 0x10001);
  EXPECT_EQ(words[1000], Reg(ARMIR_REG_LLIT, 1000));
  EXPECT_EQ(region_.literalOf(words[1000]), 0xDEADBEEFCAFEu);
}

TEST_F(ArmirRegionTest, NewVRegOnAFreshRegionIsV1) {
  EXPECT_EQ(region_.newVReg(), Reg(ARMIR_REG_V, 1));
  EXPECT_TRUE(region_.regs_.isPresent(Reg(ARMIR_REG_V, 1)));
  // V0 is absent, yet it is not handed out: the search for a new register starts above index 0.
  EXPECT_FALSE(region_.regs_.isPresent(Reg(ARMIR_REG_V, 0)));
}

TEST_F(ArmirRegionTest, DeletingAnOperWithUsesLeavesItsReadersUnlinked) {
  armir_Reg v = region_.newVReg();
  armir_Reg one = region_.makeLiteral(1);
  armir_Oper* def = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &one, 1, v, nullptr);
  armir_Reg out1 = region_.newVReg(), out2 = region_.newVReg();
  armir_Oper* u1 = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, v, v, out1, nullptr);
  armir_Oper* u2 = region_.createOperSrcsDst(ARMIR_OP_NEG, gArmirDefaultAttrs, &v, 1, out2, nullptr);
  armir_Region::linkUse(u1->src1(), def);
  armir_Region::linkUse(u1->src2(), def);
  armir_Region::linkUse(u2->src1(), def);
  // The first reader uses v twice and the second once. Each operand counts, not each oper.
  EXPECT_EQ(region_.regs_.use(v).uses_, 3);
  // Deleting the definition must detach its readers but not delete them or change their registers.
  region_.deleteOper(def);
  for (armir_Opnd* s : {u1->src1(), u1->src2(), u2->src1()}) {
    EXPECT_EQ(s->def_, nullptr);
    EXPECT_EQ(s->prevUse_, nullptr);
    EXPECT_EQ(s->nextUse_, nullptr);
    EXPECT_EQ(s->reg_, v);
  }
  const armir_Oper* gone = PeekFreed(def);
  // A list head that points to itself is the empty state. Reading it here shows that the list was
  // emptied before the record went back to its pool.
  EXPECT_EQ(gone->uses_.nextUse_, &gone->uses_);
  EXPECT_EQ(gone->uses_.prevUse_, &gone->uses_);
  // Uses are counted per operand, whether or not the operand is linked to a definition, so they
  // stay at 3 while the definition count falls to 0.
  EXPECT_EQ(region_.regs_.use(v).uses_, 3);
  EXPECT_EQ(region_.regs_.use(v).defs_, 0);
  EXPECT_TRUE(region_.regs_.isPresent(v));  // still read
}

TEST_F(ArmirRegionTest, OpersAreLinkedBeforeTheirInsertionPointOrNowhere) {
  armir_Node* node = NewNode();
  armir_Oper* loose = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(loose->prev_, nullptr);
  EXPECT_EQ(loose->next_, nullptr);
  EXPECT_EQ(loose->node_, nullptr);
  // All bits set is the value of an oper that was given no guest address.
  EXPECT_EQ(loose->guestAddr_, ~uint64_t(0));
  EXPECT_EQ(loose->target_, nullptr);
  EXPECT_EQ(loose->compCode_, nullptr);
  EXPECT_FALSE(loose->hasUses());
  armir_Oper* a = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, node->last_);
  // Inserting before a gives the order begin, b, a, end, although b was created later.
  armir_Oper* b = region_.createOperN(ARMIR_OP_SUB, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, a);
  EXPECT_EQ(node->first_->next_, b);
  EXPECT_EQ(b->next_, a);
  EXPECT_EQ(a->next_, node->last_);
  EXPECT_EQ(node->last_->prev_, a);
  EXPECT_EQ(a->node_, node);
  EXPECT_EQ(b->node_, node);
  // Idents follow the order of creation and not the position in the list: b stands before a but
  // has the higher ident.
  EXPECT_EQ(b->ident_, a->ident_ + 1);
}

TEST_F(ArmirRegionTest, OperandEditsKeepTheirOrder) {
  armir_Reg q[6];
  for (uint32_t i = 0; i < 6; ++i) q[i] = Reg(ARMIR_REG_QG, i);
  // Starts with q2 as both the only source and the only destination, so the later edits have
  // something to go before and after.
  armir_Oper* o = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, &q[2], 1, &q[2], 1, nullptr);
  region_.appendSrc(o, q[3]);
  region_.prependSrc(o, q[1]);
  // At this point the sources are q1, q2, q3. The third is q3, so q4 lands between q2 and q3.
  region_.insertSrcBefore(o, q[4], o->src3());
  // addSrcs puts its registers in front of the existing ones, which gives q0, q1, q2, q4, q3.
  region_.addSrcs(o, q, 1);
  // addDsts also works at the front and keeps the order of its array: q0, q1, q2. The next two
  // edits add q5 at the back and q4 at the front.
  region_.addDsts(o, &q[0], 2);
  region_.appendDef(o, q[5]);
  region_.prependDef(o, q[4]);
  std::vector<armir_Reg> srcs, dsts;
  for (armir_Opnd* s = o->srcs_; s; s = s->next_) srcs.push_back(s->reg_);
  for (armir_Def* d = o->dsts_; d; d = d->next_) dsts.push_back(d->reg_);
  EXPECT_EQ(srcs, (std::vector<armir_Reg>{q[0], q[1], q[2], q[4], q[3]}));
  EXPECT_EQ(dsts, (std::vector<armir_Reg>{q[4], q[0], q[1], q[2], q[5]}));
  armir_Oper* c = region_.cloneOper(o);
  std::vector<armir_Reg> csrcs;
  for (armir_Opnd* s = c->srcs_; s; s = s->next_) csrcs.push_back(s->reg_);
  EXPECT_EQ(csrcs, srcs);
  EXPECT_EQ(c->opcode_, o->opcode_);
  EXPECT_NE(c->ident_, o->ident_);
  // The original and its clone each read and define q2 once, so a clone has to count its operands
  // like any newly created oper.
  EXPECT_EQ(region_.regs_.use(q[2]).uses_, 2);
  EXPECT_EQ(region_.regs_.use(q[2]).defs_, 2);
}

// What each special creator builds: opcode, sources, destinations, attributes.
TEST_F(ArmirRegionTest, SpecialCreatorsBuildTheirOpers) {
  armir_Node* node = NewNode();
  armir_Oper* end = node->last_;
  armir_Reg v = region_.newVReg(), cv = region_.newCVRegAfter(0);
  armir_Reg r0 = Reg(ARMIR_REG_R, 0), r1 = Reg(ARMIR_REG_R, 1);
  struct Case {
    const char* what;
    armir_Oper* oper;
    uint32_t opcode;
    std::vector<uint64_t> srcs;  // registers, or literal values for literal words
    std::vector<armir_Reg> dsts;
    armir_OperAttrs attrs;
    uint64_t guestAddr;
  };
  constexpr uint64_t kNone = ~uint64_t(0);
  armir_Reg pair[2] = {v, Reg(ARMIR_REG_QG, 3)};
  // This creator returns no oper, so the two moves are found by walking back from the end oper.
  // That must happen before the table below inserts anything else there.
  region_.createMovesToR0R1(pair, 0x4010, end);
  armir_Oper* mov1 = end->prev_;
  armir_Oper* mov0 = mov1->prev_;
  // The rows fix the derived offsets. FP slot 0 is at 528 and slot 2 at 560, so slots are 16
  // apart, and flag 6 is at 1062, so the flags start at 1056. The FP rows also carry the base-2
  // logarithm of the size at bit 18: 4 for 16 and 3 for 8.
  const Case cases[] = {
      {"host store", region_.createHostStore(0x108, v, end), ARMIR_OP_STR,
       {kArmirR31, 0x108, v}, {}, 0x4700, kNone},
      {"host load", region_.createHostLoad(0x20, v, 4, end), ARMIR_OP_LDR,
       {kArmirR31, 0x20}, {v}, 0x4500, kNone},
      {"flag store", region_.createHostFlagStore(6, v, end), ARMIR_OP_STR,
       {kArmirR31, 1062, v}, {}, 0x4100, kNone},
      {"fp slot load", region_.createFpSlotLoad(2, cv, 16, 0x4000, end), ARMIR_OP_VLDR,
       {kArmirR31, 560}, {cv}, 0x4900 | (4u << 18), 0x4000},
      {"fp slot store", region_.createFpSlotStore(0, cv, 8, 0x4004, end), ARMIR_OP_VSTR,
       {kArmirR31, 528, cv}, {}, 0x4700 | (3u << 18), 0x4004},
      {"move", armir_CreateMove(v, r1, end), ARMIR_OP_MOV, {v}, {r1}, 0, kNone},
      {"move to R0", region_.createMoveToR0(v, 0x4008, end), ARMIR_OP_MOV, {v}, {r0}, 0, 0x4008},
      {"first of two moves", mov0, ARMIR_OP_MOV, {v}, {r0}, 0, 0x4010},
      {"second of two moves", mov1, ARMIR_OP_MOV, {Reg(ARMIR_REG_QG, 3)}, {r1}, 0, 0x4010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.oper->opcode_, c.opcode);
    EXPECT_EQ(c.oper->attrs(), c.attrs);
    EXPECT_EQ(c.oper->guestAddr_, c.guestAddr);
    EXPECT_EQ(c.oper->node_, node);
    std::vector<uint64_t> srcs;
    // Literals are compared by value, because the word of a large literal holds only its table
    // index.
    for (armir_Opnd* s = c.oper->srcs_; s; s = s->next_)
      srcs.push_back(armir_IsLiteral(s->reg_) ? region_.literalOf(s->reg_) : s->reg_);
    EXPECT_EQ(srcs, c.srcs);
    std::vector<armir_Reg> dsts;
    for (armir_Def* d = c.oper->dsts_; d; d = d->next_) dsts.push_back(d->reg_);
    EXPECT_EQ(dsts, c.dsts);
    // Each oper must also have operand counts that the format of its opcode accepts.
    uint32_t format = kArmirOpInfo[c.opcode].format_;
    EXPECT_TRUE(armir_FormatAcceptsCounts(format, uint32_t(srcs.size()), uint32_t(dsts.size())));
  }
  // Of all the opers built here only the FP slot load defines cv.
  EXPECT_EQ(region_.regs_.use(cv).defs_, 1);
  EXPECT_TRUE(region_.regs_.isPresent(cv));
}

TEST_F(ArmirRegionTest, McallsTakeTheirArgumentsAndResultFromTheDescriptor) {
  int withResult = 0, withArgs = 0;
  // Covers every descriptor in the table, so a new macrocall is tested without any change here.
  for (uint32_t n = 0; n < uint32_t(kMsemMacrocallCount); ++n) {
    const msem_MacrocallDesc& d = kMacrocallDescs[n];
    armir_Oper* o = region_.createMcall(n, nullptr);
    ASSERT_EQ(o->opcode_, uint32_t(ARMIR_OP_MCALL));
    // The first source is the macrocall number as a literal. The arguments follow from the second
    // source on.
    ASSERT_EQ(region_.opndLiteral(o->src1()), n);
    // At most three arguments become operands, in R0, R1 and R2. A descriptor with five arguments
    // still gives three.
    uint32_t expectArgs = d.argCount_ < 3 ? d.argCount_ : 3;
    uint32_t i = 0;
    for (armir_Opnd* s = o->src2(); s; s = s->next_, ++i) ASSERT_EQ(s->reg_, Reg(ARMIR_REG_R, i)) << n;
    ASSERT_EQ(i, expectArgs) << n;
    // The fallback value 0 is the word of QG0 and differs from that of R0, so a missing result
    // fails the comparison instead of dereferencing null.
    if (d.resCount_) ASSERT_EQ(o->firstDef() ? o->firstDef()->reg_ : 0, Reg(ARMIR_REG_R, 0)) << n;
    else ASSERT_EQ(o->firstDef(), nullptr) << n;
    withResult += d.resCount_ != 0;
    withArgs += expectArgs != 0;
    region_.deleteOper(o);
  }
  // Without these two lines the test would pass even if no descriptor had a result or an argument.
  EXPECT_GT(withResult, 0);
  EXPECT_GT(withArgs, 0);
}

// Whether an n-byte compare's condition survives the widening chosen for it: the narrow
// compare's flags and those of the 32-bit compare of both widened operands must agree for
// every condition the widening is chosen for.
struct Nzcv {
  bool n, z, c, v;
};
// Computes the flags of a compare at the given width. The arithmetic is done in 64 bits so that a
// carry out of a 32-bit sum stays visible, and bits must be below 64 for the mask shift to be
// defined.
Nzcv Flags(uint32_t opcode, uint64_t a, uint64_t b, uint32_t bits) {
  uint64_t mask = (uint64_t(1) << bits) - 1, top = uint64_t(1) << (bits - 1);
  a &= mask;
  b &= mask;
  uint64_t r;
  Nzcv f{};
  if (opcode == ARMIR_OP_TST) {
    // TST leaves carry and overflow at 0 for both widths, so conditions that read them compare
    // equal inputs.
    r = a & b;
  } else if (opcode == ARMIR_OP_CMN) {
    r = (a + b) & mask;
    // In 8 bits, 0xFF + 0x01 is 0x100, which exceeds the mask: carry is set and the result is 0.
    f.c = a + b > mask;
    // Signed overflow needs both operands to differ in sign from the result, as in 0x7F + 0x01 =
    // 0x80.
    f.v = ((a ^ r) & (b ^ r) & top) != 0;
  } else {
    r = (a - b) & mask;
    // After a subtraction, carry means that there was no borrow, as on Arm.
    f.c = a >= b;
    // Overflow needs operands of different sign and a result whose sign differs from a. In 8 bits,
    // 0x80 - 0x01 = 0x7F sets it.
    f.v = ((a ^ b) & (a ^ r) & top) != 0;
  }
  f.n = (r & top) != 0;
  f.z = r == 0;
  return f;
}
// Evaluates a condition code on the flags. The default case stands for LE, the last condition the
// test passes in, so codes beyond it must not be given.
bool Holds(uint32_t cond, Nzcv f) {
  switch (cond) {
    case ARMIR_EQ: return f.z;
    case ARMIR_NE: return !f.z;
    case ARMIR_CS: return f.c;
    case ARMIR_CC: return !f.c;
    case ARMIR_MI: return f.n;
    case ARMIR_PL: return !f.n;
    case ARMIR_VS: return f.v;
    case ARMIR_VC: return !f.v;
    case ARMIR_HI: return f.c && !f.z;
    case ARMIR_LS: return !f.c || f.z;
    case ARMIR_GE: return f.n == f.v;
    case ARMIR_LT: return f.n != f.v;
    case ARMIR_GT: return !f.z && f.n == f.v;
    default: return f.z || f.n != f.v;
  }
}
// Runs the widening oper on a 32-bit register value.
uint32_t Widen(const armir_Region& region, const armir_Oper* o, uint32_t x) {
  // The shift form moves the narrow value to the top of the register, so whatever was above it
  // falls out.
  if (o->opcode_ == ARMIR_OP_LSL) return x << region.opndLiteral(o->src2());
  // The size field is a base-2 logarithm of bytes: 0 gives 8 bits and 1 gives 16.
  uint32_t bits = 8u << ((o->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
  uint32_t low = x & ((1u << bits) - 1);
  if (o->opcode_ == ARMIR_OP_UXT) return low;
  // Moves the narrow sign bit up to bit 31 and shifts back arithmetically. For 8 bits, 0x80
  // becomes 0x80000000 and then 0xFFFFFF80.
  return uint32_t(int32_t(low << (32 - bits)) >> (32 - bits));
}

TEST_F(ArmirRegionTest, WideningForACompareKeepsItsCondition) {
  armir_Node* node = NewNode();
  std::mt19937 rng(7);
  for (uint32_t opcode : {ARMIR_OP_CMP, ARMIR_OP_CMN, ARMIR_OP_TST})
    for (uint32_t n : {1u, 2u})
      for (uint32_t cond = ARMIR_EQ; cond <= ARMIR_LE; ++cond) {
        SCOPED_TRACE(zt::Message() << kArmirOpInfo[opcode].name_ << " " << n << " " << cond);
        armir_Reg value = Reg(ARMIR_REG_QG, 4);
        armir_Reg v = region_.createExtendOrShiftUp(opcode, n, value, cond, node->last_);
        // The widening oper is inserted directly before the end oper, which is where it is picked
        // up.
        const armir_Oper* w = node->last_->prev_;
        ASSERT_EQ(w->firstDef()->reg_, v);
        ASSERT_EQ(armir_RegKindOf(v), uint32_t(ARMIR_REG_V));
        ASSERT_EQ(w->src1()->reg_, value);
        ASSERT_TRUE(w->attrs_ & ARMIR_ATTR_T32);
        ASSERT_TRUE(w->opcode_ == ARMIR_OP_LSL || w->opcode_ == ARMIR_OP_SXT || w->opcode_ == ARMIR_OP_UXT);
        // All 65536 pairs of byte values are tried for n = 1. Two-byte pairs are too many for
        // that, so 20000 random ones are used.
        uint32_t pairs = n == 1 ? 65536 : 20000;
        for (uint32_t i = 0; i < pairs; ++i) {
          // Whatever the register holds above the narrow value must not matter.
          uint32_t a = n == 1 ? (i & 0xFF) | (rng() << 8) : rng();
          uint32_t b = n == 1 ? (i >> 8) | (rng() << 8) : rng();
          // The single oper built above is applied to both operands. For a byte CMP with LT, a =
          // 0x80 and b = 0x01 hold as -128 < 1, while zero extension would compare 128 with 1 and
          // fail, so the choice must depend on the condition.
          bool narrow = Holds(cond, Flags(opcode, a, b, 8 * n));
          bool wide = Holds(cond, Flags(opcode, Widen(region_, w, a), Widen(region_, w, b), 32));
          ASSERT_EQ(narrow, wide) << std::hex << a << " " << b;
        }
      }
}

TEST_F(ArmirRegionTest, FreeingANodeDropsItsPhisOpersAndCompensationCode) {
  armir_Node* node = NewNode();
  armir_Reg v = region_.newVReg(), w = region_.newVReg(), c = region_.newCVRegAfter(0);
  armir_Oper* phi = region_.createPhi(node, v, 2);
  region_.createPhi(node, Reg(ARMIR_REG_QG, 1), 3);
  // A new phi goes to the front of the node's list, so the one created first is now second.
  EXPECT_EQ(node->phis_->next_, phi);
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, v, region_.makeLiteral(1), w, node->last_);
  // Links an oper in the code list to a phi, so freeing the node has to undo a link between its
  // two lists.
  armir_Region::linkUse(add->src1(), phi);
  armir_Oper* exit = region_.createMcall(1, node->last_);
  armir_CompCode* cc = region_.attachCompCode(exit);
  EXPECT_EQ(cc->guestAddrKind_, 3u);
  EXPECT_EQ(cc->codeOffset_, -1);
  armir_Oper* ccOp = region_.createOperSrcsDst(ARMIR_OP_VMOV, gArmirDefaultAttrs, &c, 1, c, nullptr);
  // From here on this oper is reachable only through the compensation code. The counts of c can
  // return to 0 only if freeing the node follows that pointer too.
  cc->code_ = ccOp;
  EXPECT_EQ(region_.regs_.use(c).uses_, 1);
  EXPECT_EQ(region_.regs_.use(v).defs_, 1);

  // A node that still holds its QIR code is left alone.
  struct qir_Block* fake = reinterpret_cast<struct qir_Block*>(node);
  // Only a non-null pointer is needed here. It does not point to a real block and must not be
  // followed.
  node->qirCode_ = fake;
  region_.freeNodeCode(node);
  EXPECT_EQ(node->phis_->next_, phi);
  // Clears the pointer so that the second call really frees the code.
  node->qirCode_ = nullptr;

  region_.freeNodeCode(node);
  EXPECT_EQ(node->phis_, nullptr);
  EXPECT_EQ(node->first_, nullptr);
  // Covers a register from each source of counts: the phis, the add, the compensation code and the
  // macrocall.
  for (armir_Reg r : {v, w, c, Reg(ARMIR_REG_R, 0), Reg(ARMIR_REG_QG, 1)}) {
    EXPECT_EQ(region_.regs_.use(r).uses_, 0) << std::hex << r;
    EXPECT_EQ(region_.regs_.use(r).defs_, 0) << std::hex << r;
  }
  // V and CV registers are released when their last use and definition go.
  EXPECT_FALSE(region_.regs_.isPresent(v));
  EXPECT_FALSE(region_.regs_.isPresent(c));
}

// Records come from chunks that double; freed records are reused oldest first.
TEST_F(ArmirRegionTest, PoolsCarveDoublingChunksAndReuseFreedRecordsInOrder) {
  armir_Pool& pool = region_.operPool_;
  uint32_t slot = pool.slotSize();
  // Works out how many records the first chunk holds. 16 bytes of the granted size are not
  // available for records.
  uint32_t first = (pool.lastGranted_ - 16) / slot;
  EXPECT_GE(first, kArmirFirstPoolRecords);
  std::vector<armir_Oper*> opers;
  // Takes exactly the records of the first chunk, which must be adjacent in memory. This needs a
  // region in which no oper has been created yet.
  for (uint32_t i = 0; i < first; ++i)
    opers.push_back(region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr));
  for (uint32_t i = 1; i < first; ++i)
    EXPECT_EQ(reinterpret_cast<uint8_t*>(opers[i]) - reinterpret_cast<uint8_t*>(opers[i - 1]), slot);
  uint32_t granted = pool.lastGranted_;
  opers.push_back(region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr));
  // Doubling applies to the granted size plus 16. If the first grant were 1008 bytes, the next
  // would be 2 * 1024 - 16 = 2032.
  EXPECT_EQ(pool.lastGranted_ + 16, 2 * (granted + 16));
  // Record 5 is freed before record 3, so reuse in order of freeing can be told apart from reuse
  // by address or last in, first out.
  region_.deleteOper(opers[5]);
  region_.deleteOper(opers[3]);
  // The rest of the second chunk comes first, then the freed records in the order freed.
  uint32_t rest = (pool.lastGranted_ - 16) / slot - 1;
  // Uses up the second chunk, less the one record already taken from it, so that the next request
  // has to fall back on the freed records.
  for (uint32_t i = 0; i < rest; ++i)
    region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr), opers[5]);
  EXPECT_EQ(region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr), opers[3]);
}

// Random takes and returns to either end against the free list as one queue: a chunk, when
// the list runs dry, joins it whole in address order; returns go to its front or back. The
// pool cuts a chunk's records only as they are asked for, which must not change the order.
TEST_F(ArmirRegionTest, PoolHandsOutRecordsInTheOrderOfOneFreeList) {
  std::mt19937 rng(7);
  armir_Pool pool;
  pool.init(40, 4);
  const uint32_t slot = pool.slotSize();
  std::deque<uint8_t*> model;  // record bodies, the next to be handed out first
  std::vector<uint8_t*> held;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t what = rng() % 8;
    // Half of the draws take a record. When none is held there is nothing to return, so a take is
    // forced.
    if (what < 4 || held.empty()) {
      auto* got = static_cast<uint8_t*>(pool.alloc());
      // The model is tested after the call: if it was empty, the pool had nothing free and must
      // have obtained a chunk to serve this request.
      if (model.empty()) {
        // A new chunk: its records from this one on, one slot apart.
        const uint32_t n = (pool.lastGranted_ - 16) / slot;
        // The record just handed out is pushed as well. The comparison and pop below then treat it
        // like any other.
        for (uint32_t i = 0; i < n; ++i) model.push_back(got + uint64_t(i) * slot);
      }
      ASSERT_EQ(got, model.front()) << "step " << step;
      model.pop_front();
      held.push_back(got);
    } else {
      const size_t i = rng() % held.size();
      uint8_t* rec = held[i];
      held.erase(held.begin() + long(i));
      // Returns are split evenly between the two ends, so both orders mix in one free list.
      if (what < 6) {
        armir_Pool::freeToTail(rec);
        model.push_back(rec);
      } else {
        armir_Pool::freeToHead(rec);
        model.push_front(rec);
      }
    }
    // The free count includes records of a chunk that have not been cut yet, since the model holds
    // the whole chunk from the start.
    ASSERT_EQ(pool.freeCount(), model.size()) << "step " << step;
  }
  pool.release();
}

}  // namespace
}  // namespace zt_armir_region_test
