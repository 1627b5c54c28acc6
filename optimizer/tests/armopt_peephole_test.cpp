// The local rewrites on small nodes: each case builds one node, links every source to the
// nearest earlier definition in it, runs the node walk and compares the listing after it.
#include <functional>

#include "optimizer/convert/armopt_convfp.h"
#include "optimizer/passes/armopt_peephole.h"
#include "optimizer/tests/zt_armir.h"

namespace zt_armopt_peephole_test {
namespace {

// Fixture holding a single node between start and stop. A test puts opers into n_, and Run() then
// links them, walks the node, runs Check() and returns the text to compare. Everything hangs off
// region_, so the node and its opers are valid only until the next TearDown().
class PeepholeTest : public zt_ArmirGraphTest {
 public:
  // The table's builders are lambdas outside the class.
  using zt_ArmirGraphTest::Op;
  using zt_ArmirRegionTest::region_;
  // Also called by hand from the table test, once per case, so it has to leave a complete graph
  // each time: a fresh n_ with one way in and one way out.
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    n_ = NewNode();
    Edge(g().start_, n_);
    Edge(n_, g().stop_);
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  // Every compare and test in these cases writes this one register, so a branch reads whichever
  // flag write precedes it most closely. Removing a tst therefore exposes the flags of the cmp
  // above it.
  static armir_Reg Fl() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  // Adds to the attributes already present instead of replacing them, so whatever the oper was
  // created with survives.
  static void Attr(armir_Oper* o, armir_OperAttrs a) { o->setAttrs(o->attrs() | a); }
  static armir_Reg CV(uint32_t n) { return armir_MakeReg(ARMIR_REG_CV, n); }
  // The cast comes before the shift so that the shift is done in the attribute type and not in 32
  // bits. Listings show the condition as a number after the opcode: eq is .0, ne .1, vs .6, ge
  // .10, lt .11 and gt .12.
  static armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | (armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT); }
  // Takes the base-2 logarithm of the size in bytes: Mem(0) is one byte and prints as .m1, Mem(3)
  // is eight bytes and prints as .m8.
  static armir_OperAttrs Mem(uint32_t log2) {
    return ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT);
  }
  void LinkNode() { zt_ArmirGraphTest::LinkNode(n_); }
  // The node's first_ and last_ opers are left out, so a node with nothing between them gives an
  // empty string. Each oper adds one line ending in a newline, with destinations left of the arrow
  // and sources right of it.
  std::string Listing() {
    std::string s;
    for (armir_Oper* o = n_->first_->next_; o != n_->last_; o = o->next_) s += OperLine(o) + "\n";
    return s;
  }
  // Linking has to come before the walk, because the rewrites reach the oper that computed a
  // source through its link. An oper added after LinkNode() would have unlinked sources, so build
  // the node completely first.
  std::string Run() {
    LinkNode();
    armopt_PeepholeNode(&region_, n_);
    Check();
    return Listing();
  }
  armir_Node* n_;
};

struct Case {
  const char* name;
  std::function<void(PeepholeTest*, armir_Node*)> build;
  // The exact text Listing() must return, including the newline after the last oper.
  const char* after;
};

// The rewrites one by one, and the cases each must leave alone.
TEST_F(PeepholeTest, RewritesTable) {
  using T = PeepholeTest;
  // Most cases end in a store so that the result has a reader and the rewritten value stays
  // visible. An oper left without readers is not dropped in every case: the mov of 0 under neg and
  // the bypassed ubfx and flags2fr remain in the expected text.
  const Case cases[] = {
      {"add of 0 becomes a mov, and the walk goes on with it: the copy is propagated",
       [](T* t, armir_Node* n) {
         // The add first turns into mov V2 <- V1, then the store's V2 becomes V1, and the mov, now
         // unread, goes.
         t->Op(n, ARMIR_OP_ADD, {V(1), t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(2)}, {});
       },
       "str <- QG3 #0x0 V1\n"},
      {"a 32-bit add of 0 to its own source stays a mov",
       [](T* t, armir_Node* n) {
         // A 32-bit write clears bits 32 to 63, so this is not a no-op: 0xffffffff00000001 becomes
         // 1. Deleting it would leave the old upper half in place.
         Attr(t->Op(n, ARMIR_OP_ADD, {QG(1), t->L(0)}, {QG(1)}), ARMIR_ATTR_T32);
       },
       "mov.t QG1 <- QG1\n"},
      {"add x, x, #0 goes, its reader reads x's definition",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(5)}, {QG(1)});
         t->Op(n, ARMIR_OP_ADD, {QG(1), t->L(0)}, {QG(1)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), QG(1)}, {});
       },
       "mov QG1 <- #0x5\nstr <- QG3 #0x0 QG1\n"},
      {"lsl into the add's shifted operand",
       [](T* t, armir_Node* n) {
         // The shifted operand has to be the last register, followed by the amount; sh0 is lsl.
         // With V1 = 2 and V2 = 1 the result is 1 + (2 << 3) = 17.
         t->Op(n, ARMIR_OP_LSL, {V(1), t->L(3)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(2), V(3)}, {V(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(4)}, {});
       },
       "add.sh0 V4 <- V2 V1 #0x3\nstr <- QG3 #0x0 V4\n"},
      {"an add never takes a ror",
       [](T* t, armir_Node* n) {
         // The AArch64 shifted-register add accepts lsl, lsr and asr only; ror exists just for the
         // logical operations.
         t->Op(n, ARMIR_OP_ROR, {V(1), t->L(3)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(2), V(3)}, {V(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(4)}, {});
       },
       "ror V3 <- V1 #0x3\nadd V4 <- V2 V3\nstr <- QG3 #0x0 V4\n"},
      {"an xor does",
       [](T* t, armir_Node* n) {
         // The rotated value is the first source here. As xor commutes, the sources are swapped to
         // bring it into the second place, the one that can be shifted.
         t->Op(n, ARMIR_OP_ROR, {V(1), t->L(3)}, {V(3)});
         t->Op(n, ARMIR_OP_XOR, {V(3), V(2)}, {V(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(4)}, {});
       },
       "xor.sh3 V4 <- V2 V1 #0x3\nstr <- QG3 #0x0 V4\n"},
      {"no shift folds when its source is written in between",
       [](T* t, armir_Node* n) {
         // Folding would move the read of QG1 below the mov. With QG1 = 1 the add must see 8, but
         // the folded form would shift the new 0.
         t->Op(n, ARMIR_OP_LSL, {QG(1), t->L(3)}, {V(3)});
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {QG(1)});
         t->Op(n, ARMIR_OP_ADD, {V(2), V(3)}, {V(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(4)}, {});
       },
       "lsl V3 <- QG1 #0x3\nmov QG1 <- #0x0\nadd V4 <- V2 V3\nstr <- QG3 #0x0 V4\n"},
      {"mul then add is madd",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MUL, {V(1), V(2)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(3), V(4)}, {V(5)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(5)}, {});
       },
       "madd V5 <- V1 V2 V4\nstr <- QG3 #0x0 V5\n"},
      {"0 - y is neg",
       [](T* t, armir_Node* n) {
         // The zero arrives through a register, so the rewrite has to follow V1's link to the mov
         // to see it.
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(1)});
         t->Op(n, ARMIR_OP_SUB, {V(1), V(2)}, {V(3)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "mov V1 <- #0x0\nneg V3 <- V2\nstr <- QG3 #0x0 V3\n"},
      {"and with an mvn is bic",
       [](T* t, armir_Node* n) {
         // bic inverts its second source, so the plain operand moves to the front: V1 = 0xf and V2
         // = 0x5 give 0xa.
         t->Op(n, ARMIR_OP_MVN, {V(2)}, {V(3)});
         t->Op(n, ARMIR_OP_AND, {V(3), V(1)}, {V(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(4)}, {});
       },
       "bic V4 <- V1 V2\nstr <- QG3 #0x0 V4\n"},
      {"sub, cmp with 0 and b.eq compare the sub's sources",
       [](T* t, armir_Node* n) {
         // A wrapped difference is zero exactly when both operands are equal, so eq gives the same
         // answer on the operands themselves, and the sub loses its only reader.
         t->Op(n, ARMIR_OP_SUB, {V(1), V(2)}, {V(3)});
         t->Op(n, ARMIR_OP_CMP, {V(3), t->L(0)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_EQ));
       },
       "cmp Flags0 <- V1 V2\nbranch.0 <- Flags0\n"},
      {"and not with a b.lt",
       [](T* t, armir_Node* n) {
         // Overflow makes the two compares differ: with V1 the smallest signed 64-bit value and V2
         // = 1, the difference wraps to a positive number, so it is not below 0 although V1 is
         // less than V2.
         t->Op(n, ARMIR_OP_SUB, {V(1), V(2)}, {V(3)});
         t->Op(n, ARMIR_OP_CMP, {V(3), t->L(0)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_LT));
       },
       "sub V3 <- V1 V2\ncmp Flags0 <- V3 #0x0\nbranch.11 <- Flags0\n"},
      {"cmp with 0 and b.ne is a compare-and-branch",
       [](T* t, armir_Node* n) {
         // The 32-bit attribute must carry over from the cmp. For V1 = 0x100000000 the low half is
         // zero and the branch is not taken, while a 64-bit test would take it.
         Attr(t->Op(n, ARMIR_OP_CMP, {V(1), t->L(0)}, {Fl()}), ARMIR_ATTR_T32);
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_NE));
       },
       "cbranch.t.1 <- V1\n"},
      {"not when the tested register is written in between",
       [](T* t, armir_Node* n) {
         // The combined oper would stand at the branch, where QG1 already holds 7 and no longer
         // the value that was compared.
         t->Op(n, ARMIR_OP_CMP, {QG(1), t->L(0)}, {Fl()});
         t->Op(n, ARMIR_OP_MOV, {t->L(7)}, {QG(1)});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_EQ));
       },
       "cmp Flags0 <- QG1 #0x0\nmov QG1 <- #0x7\nbranch.0 <- Flags0\n"},
      {"cmp of a one-byte uxt with 0 is a tst",
       [](T* t, armir_Node* n) {
         Attr(t->Op(n, ARMIR_OP_UXT, {V(1)}, {V(2)}), Mem(0));
         t->Op(n, ARMIR_OP_CMP, {V(2), t->L(0)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_EQ));
       },
       "tst Flags0 <- V1 #0xff\nbranch.0 <- Flags0\n"},
      {"a loaded byte then uxt of one byte is the load",
       [](T* t, armir_Node* n) {
         Attr(t->Op(n, ARMIR_OP_LDR, {QG(1), t->L(0)}, {V(2)}), Mem(0));
         Attr(t->Op(n, ARMIR_OP_UXT, {V(2)}, {V(3)}), Mem(0));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "ldr.m1 V3 <- QG1 #0x0\nstr <- QG3 #0x0 V3\n"},
      {"a 64-bit sxt of a loaded half-word is a sign-extending load",
       [](T* t, armir_Node* n) {
         Attr(t->Op(n, ARMIR_OP_LDR, {QG(1), t->L(0)}, {V(2)}), Mem(1));
         Attr(t->Op(n, ARMIR_OP_SXT, {V(2)}, {V(3)}), Mem(1));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "ldr.m2 V3 <- QG1 #0x0\nstr <- QG3 #0x0 V3\n"},
      {"a uxt of a wider zero-extended load is redundant",
       [](T* t, armir_Node* n) {
         // The other store also reads V2, so the load keeps its destination and the uxt's reader
         // is redirected instead. A zero-extended byte is at most 0xff, which a 16-bit extension
         // leaves unchanged.
         Attr(t->Op(n, ARMIR_OP_LDR, {QG(1), t->L(0)}, {V(2)}), Mem(0));
         t->Op(n, ARMIR_OP_STR, {QG(4), t->L(0), V(2)}, {});
         Attr(t->Op(n, ARMIR_OP_UXT, {V(2)}, {V(3)}), Mem(1));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "ldr.m1 V2 <- QG1 #0x0\nstr <- QG4 #0x0 V2\nstr <- QG3 #0x0 V2\n"},
      {"an address add goes into the load",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_ADD, {QG(1), t->L(16)}, {V(2)});
         Attr(t->Op(n, ARMIR_OP_LDR, {V(2), t->L(0)}, {V(3)}), Mem(3));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "ldr.m8 V3 <- QG1 #0x10\nstr <- QG3 #0x0 V3\n"},
      {"a scaled index too",
       [](T* t, armir_Node* n) {
         // A register-offset load can scale its index only by the access size: shift 2 multiplies
         // by 4, matching the 4-byte access. The amount follows from the size and is absent from
         // the listing.
         Attr(t->Op(n, ARMIR_OP_ADD, {QG(1), QG(2), t->L(2)}, {V(2)}), ARMIR_ATTR_SHIFTED);
         Attr(t->Op(n, ARMIR_OP_LDR, {V(2), t->L(0)}, {V(3)}), Mem(2));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "ldr.m4 V3 <- QG1 QG2\nstr <- QG3 #0x0 V3\n"},
      {"but not with a shift other than the access size",
       [](T* t, armir_Node* n) {
         // Shift 3 multiplies by 8 while the access is 4 bytes wide, and the load has no such
         // form, so the add stays.
         Attr(t->Op(n, ARMIR_OP_ADD, {QG(1), QG(2), t->L(3)}, {V(2)}), ARMIR_ATTR_SHIFTED);
         Attr(t->Op(n, ARMIR_OP_LDR, {V(2), t->L(0)}, {V(3)}), Mem(2));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "add.sh0 V2 <- QG1 QG2 #0x3\nldr.m4 V3 <- V2 #0x0\nstr <- QG3 #0x0 V3\n"},
      {"a copy's readers read its source",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {QG(1)}, {V(2)});
         t->Op(n, ARMIR_OP_ADD, {V(2), t->L(1)}, {V(3)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "add V3 <- QG1 #0x1\nstr <- QG3 #0x0 V3\n"},
      {"not across an mcall",
       [](T* t, armir_Node* n) {
         // The mcall lists no destination, so looking for writes of QG1 alone would not stop the
         // propagation; the call itself has to act as a barrier.
         t->Op(n, ARMIR_OP_MOV, {QG(1)}, {V(2)});
         t->Op(n, ARMIR_OP_MCALL, {t->L(1)}, {});
         t->Op(n, ARMIR_OP_ADD, {V(2), t->L(1)}, {V(3)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "mov V2 <- QG1\nmcall <- #0x1\nadd V3 <- V2 #0x1\nstr <- QG3 #0x0 V3\n"},
      {"nor past a write of the source",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {QG(1)}, {V(2)});
         t->Op(n, ARMIR_OP_MOV, {t->L(9)}, {QG(1)});
         t->Op(n, ARMIR_OP_ADD, {V(2), t->L(1)}, {V(3)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "mov V2 <- QG1\nmov QG1 <- #0x9\nadd V3 <- V2 #0x1\nstr <- QG3 #0x0 V3\n"},
      {"a 32-bit copy only into 32-bit arithmetic",
       [](T* t, armir_Node* n) {
         // The copy clears the upper half, which a 64-bit reader would notice: for QG1 =
         // 0x100000005 the sum is 6, but reading QG1 directly would give 0x100000006.
         Attr(t->Op(n, ARMIR_OP_MOV, {QG(1)}, {V(2)}), ARMIR_ATTR_T32);
         t->Op(n, ARMIR_OP_ADD, {V(2), t->L(1)}, {V(3)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(3)}, {});
       },
       "mov.t V2 <- QG1\nadd V3 <- V2 #0x1\nstr <- QG3 #0x0 V3\n"},
      {"a value moved into a guest register is computed there",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_ADD, {QG(1), t->L(1)}, {V(2)});
         t->Op(n, ARMIR_OP_MOV, {V(2)}, {QG(4)});
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), QG(4)}, {});
       },
       "add QG4 <- QG1 #0x1\nstr <- QG3 #0x0 QG4\n"},
      {"flags2fr bit 4 tested ne reads the flags as gt",
       [](T* t, armir_Node* n) {
         // With the tst gone, the branch reads the cmp's flags again. That holds because flags2fr
         // only reads them and nothing else writes them in between.
         t->Op(n, ARMIR_OP_CMP, {V(1), V(2)}, {Fl()});
         t->Op(n, ARMIR_OP_FLAGS2FR, {Fl()}, {V(3)});
         t->Op(n, ARMIR_OP_TST, {V(3), t->L(0x10)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_NE));
       },
       "cmp Flags0 <- V1 V2\nflags2fr V3 <- Flags0\nbranch.12 <- Flags0\n"},
      {"and bit 3 tested eq as the negation of lt",
       [](T* t, armir_Node* n) {
         // Bit 3 stands for lt, and eq after the tst means the bit is clear. AArch64 conditions
         // pair up with their negations by the lowest bit, so 11 (lt) becomes 10 (ge).
         t->Op(n, ARMIR_OP_CMP, {V(1), V(2)}, {Fl()});
         t->Op(n, ARMIR_OP_FLAGS2FR, {Fl()}, {V(3)});
         t->Op(n, ARMIR_OP_TST, {V(3), t->L(0x8)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_EQ));
       },
       "cmp Flags0 <- V1 V2\nflags2fr V3 <- Flags0\nbranch.10 <- Flags0\n"},
      {"flags2fr with the scratch destination the converter gives it: bit 7 tested ne is vs",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_CMP, {V(1), V(2)}, {Fl()});
         t->Op(n, ARMIR_OP_FLAGS2FR, {Fl()}, {V(3), V(9)});
         t->Op(n, ARMIR_OP_TST, {V(3), t->L(0x80)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_NE));
       },
       "cmp Flags0 <- V1 V2\nflags2fr V3 V9 <- Flags0\nbranch.6 <- Flags0\n"},
      {"but a tst of another bit stays",
       [](T* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_CMP, {V(1), V(2)}, {Fl()});
         t->Op(n, ARMIR_OP_FLAGS2FR, {Fl()}, {V(3), V(9)});
         t->Op(n, ARMIR_OP_TST, {V(3), t->L(0x40)}, {Fl()});
         Attr(t->Op(n, ARMIR_OP_BRANCH, {Fl()}, {}), Cond(ARMIR_NE));
       },
       "cmp Flags0 <- V1 V2\nflags2fr V3 V9 <- Flags0\ntst Flags0 <- V3 #0x40\nbranch.1 <- Flags0\n"},
      {"ubfx #0, #8 of an and with 0x1f: its readers read the and",
       [](T* t, armir_Node* n) {
         // The literal packs the field's first bit in the low byte and its width in the next: 0 |
         // 8 << 8 is 0x800. The mask 0x1f fits in 8 bits, so the extraction returns its input
         // unchanged.
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0x1F)}, {V(2)});
         t->Op(n, ARMIR_OP_UBFX, {V(2), t->L(0 | 8 << 8)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(3), t->L(1)}, {V(4)});
       },
       "and V2 <- V1 #0x1f\nubfx V3 <- V2 #0x800\nadd V4 <- V2 #0x1\n"},
      {"not when the mask reaches past the field",
       [](T* t, armir_Node* n) {
         // The mask keeps nine bits, so bit 8 can be set: V1 = 0x100 gives 0x100 after the and,
         // but 0 after the ubfx.
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0x1FF)}, {V(2)});
         t->Op(n, ARMIR_OP_UBFX, {V(2), t->L(0 | 8 << 8)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(3), t->L(1)}, {V(4)});
       },
       "and V2 <- V1 #0x1ff\nubfx V3 <- V2 #0x800\nadd V4 <- V3 #0x1\n"},
      {"nor when the field does not start at bit 0",
       [](T* t, armir_Node* n) {
         // Starting at bit 1 shifts the value down, so 0x1f becomes 0xf even though no set bit
         // lies above the field.
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0x1F)}, {V(2)});
         t->Op(n, ARMIR_OP_UBFX, {V(2), t->L(1 | 7 << 8)}, {V(3)});
         t->Op(n, ARMIR_OP_ADD, {V(3), t->L(1)}, {V(4)});
       },
       "and V2 <- V1 #0x1f\nubfx V3 <- V2 #0x701\nadd V4 <- V3 #0x1\n"},
      {"mfallback.ne after cmp x, x goes with its exit code",
       [](T* t, armir_Node* n) {
         // A value equals itself, so ne cannot hold and the exit is unreachable. The move put into
         // its code checks that attached code does not keep the exit alive; the cmp then has no
         // reader and goes too.
         t->Op(n, ARMIR_OP_CMP, {V(1), V(1)}, {Fl()});
         armir_Oper* f = t->Op(n, ARMIR_OP_MFALLBACK, {Fl(), t->L(0x400000), t->L(3)}, {});
         Attr(f, Cond(ARMIR_NE));
         t->region_.attachCompCode(f)->prependMove(armir_MakeReg(ARMIR_REG_N, 0), QG(1));
         t->Op(n, ARMIR_OP_STR, {QG(3), t->L(0), V(1)}, {});
       },
       "str <- QG3 #0x0 V1\n"},
      {"vr2m of 8 bytes then fcvti2f of that lane: one itof from the general register",
       [](T* t, armir_Node* n) {
         Attr(t->Op(n, ARMIR_OP_VR2M, {V(1)}, {CV(2)}), armopt_VecAttrs(3, 3));
         Attr(t->Op(n, ARMIR_OP_FCVTI2F, {CV(2)}, {CV(3)}), armopt_VecAttrs(3, 3) | ARMOPT_ATTR_HAS_SIGN | ARMOPT_ATTR_IS_SIGNED);
         t->Op(n, ARMIR_OP_VSTR, {QG(3), t->L(0), CV(3)}, {});
       },
       "itof CV3 <- V1\nvstr <- QG3 #0x0 CV3\n"},
      {"vr2m of a 2-byte element stays: the conversion would read the register's upper bits",
       [](T* t, armir_Node* n) {
         // The lane holds only the low 16 bits, whereas itof reads at least 32: V1 = 0x10001 must
         // convert as 1, not as 65537.
         Attr(t->Op(n, ARMIR_OP_VR2M, {V(1)}, {CV(2)}), armopt_VecAttrs(1, 1));
         Attr(t->Op(n, ARMIR_OP_FCVTI2F, {CV(2)}, {CV(3)}), armopt_VecAttrs(1, 1) | ARMOPT_ATTR_HAS_SIGN | ARMOPT_ATTR_IS_SIGNED);
         t->Op(n, ARMIR_OP_VSTR, {QG(3), t->L(0), CV(3)}, {});
       },
       "vr2m CV2 <- V1\nfcvti2f CV3 <- CV2\nvstr <- QG3 #0x0 CV3\n"},
      {"vr2m of 4 bytes, vm2r of the same lane, then a 32-bit itof: the itof reads the general register",
       [](T* t, armir_Node* n) {
         // The round trip returns the low 32 bits of V1. The itof is 32-bit as well, so it ignores
         // the upper half and can read V1 directly.
         Attr(t->Op(n, ARMIR_OP_VR2M, {V(1)}, {CV(2)}), armopt_VecAttrs(2, 2));
         Attr(t->Op(n, ARMIR_OP_VM2R, {CV(2)}, {V(3)}), armopt_VecAttrs(2, 2) | ARMIR_ATTR_T32);
         Attr(t->Op(n, ARMIR_OP_ITOF, {V(3)}, {CV(4)}), armopt_VecAttrs(2, 2) | ARMIR_ATTR_T32);
         t->Op(n, ARMIR_OP_VSTR, {QG(3), t->L(0), CV(4)}, {});
       },
       "itof.t CV4 <- V1\nvstr <- QG3 #0x0 CV4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp() once for the whole test, so each case first tears
    // down the previous region and then builds a new one. This replaces n_, which is why the
    // builder runs only afterwards.
    TearDown();
    SetUp();
    c.build(this, n_);
    EXPECT_EQ(Run(), c.after);
  }
}

// A value only an exit's code reads moves into that code, and then so does what computed its
// source when nothing else reads that.
TEST_F(PeepholeTest, SinkIntoCompCodeTakesTheTree) {
  armir_Oper* a = Op(n_, ARMIR_OP_ADD, {QG(1), L(1)}, {V(2)});
  armir_Oper* b = Op(n_, ARMIR_OP_LSL, {V(2), L(2)}, {V(3)});
  armir_Oper* exit = Op(n_, ARMIR_OP_MEXIT, {L(0x400000)}, {});
  armir_CompCode* cc = region_.attachCompCode(exit);
  LinkNode();
  // The exit needs V3 in QG5, and b is passed as the oper that defines V3. This is V3's only use,
  // which is what allows b to leave the node.
  cc->addLiveOut(V(3), QG(5), b);
  // The order of the two calls matters: a is refused while b still stands in the node and reads
  // V2. Once b has moved, V2's only reader is inside the exit's code, so the second call takes a
  // along by itself.
  EXPECT_FALSE(armopt_SinkIntoCompCode(&region_, a));  // a's result has an ordinary reader
  EXPECT_TRUE(armopt_SinkIntoCompCode(&region_, b));
  Check();
  // The moved add still needs QG1 from outside, so the exit now lists it as a source.
  EXPECT_EQ(Listing(), "mexit <- #0x400000 QG1\n");
  std::string code;
  for (armir_Oper* o = cc->code_; o; o = o->next_) code += OperLine(o) + "\n";
  // The add must come before the lsl that reads it, and the lsl writes QG5 directly, with no
  // separate move. With QG1 = 4, N0 is 5 and QG5 is 20.
  EXPECT_EQ(code, "add N0 <- N1 #0x1\nlsl QG5 <- N0 #0x2\n");
}

}  // namespace
}  // namespace zt_armopt_peephole_test
