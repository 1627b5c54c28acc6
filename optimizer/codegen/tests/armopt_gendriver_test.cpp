// The generation driver on hand-built regions whose registers are already physical: entry
// alignment and GE entries, branch patching (a 32-bit cbranch becomes CBZ/CBNZ with bit 31
// clear), the undefined-instruction marker, shared neighbouring compensation code, and the
// refusal of compensation code that still has unassigned registers.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "option/option.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_codegen.h"

namespace {

constexpr armir_Reg F = armir_MakeReg(ARMIR_REG_FLAGS, 0);
constexpr armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT; }

class GenDriverTest : public zt_CodegenTest {
 protected:
  void TearDown() override {
    gOptionInts[OPTION_ID_opt_udf_ident_num].set = false;
    zt_CodegenTest::TearDown();
  }
  armir_Oper* In(armir_Node* n, uint32_t opcode, std::initializer_list<armir_Reg> srcs,
                 std::initializer_list<armir_Reg> dsts, armir_OperAttrs attrs = 0) {
    armir_Node* keep = node_;
    node_ = n;
    armir_Oper* o = Make(opcode, srcs, dsts, attrs);
    node_ = keep;
    return o;
  }
  // A compensation code of one mov of a literal into x0.
  armir_CompCode* MovCc(uint64_t value, armir_Reg dst = armir_MakeReg(ARMIR_REG_R, 0)) {
    ccs_.push_back(std::make_unique<armir_CompCode>());
    armir_CompCode* cc = ccs_.back().get();
    memset(static_cast<void*>(cc), 0, sizeof *cc);
    cc->codeOffset_ = -1;
    const armir_Reg src = L(value);
    cc->code_ = region_.createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, nullptr);
    cc->code_->next_ = nullptr;
    return cc;
  }
  uint32_t MainWord(uint32_t offset) {
    uint32_t w;
    memcpy(&w, reinterpret_cast<const uint8_t*>(image()) + image()->mainOffset_ + offset, 4);
    return w;
  }
  std::vector<std::unique_ptr<armir_CompCode>> ccs_;
};

TEST_F(GenDriverTest, EntriesBranchesAndTheUdfMarker) {
  // node_ (not an entry) has one word, so the entry node after it needs a NOP to reach 8.
  armir_Node* entry = NewNode();
  armir_Node* exit = NewNode();
  entry->guestEntry_ = 1;
  In(node_, ARMIR_OP_ADD, {R(1), R(2)}, {R(3)});
  armir_Oper* add = In(entry, ARMIR_OP_ADD, {R(1), L(1)}, {R(1)});
  add->guestAddr_ = 0x401000;
  armir_Oper* cb = In(entry, ARMIR_OP_CBRANCH, {R(1)}, {}, Cond(1) | ARMIR_ATTR_T32);
  cb->target_ = g().createEdge(entry, exit, ARMIR_EDGE_FLOW);
  armir_Oper* back = In(entry, ARMIR_OP_BRANCH, {}, {});
  back->target_ = g().createEdge(entry, entry, ARMIR_EDGE_FLOW);
  armir_Oper* mexit = In(exit, ARMIR_OP_MEXIT, {R(7)}, {});
  gOptionInts[OPTION_ID_opt_udf_ident_num].set = true;
  gOptionInts[OPTION_ID_opt_udf_ident_num].value = int32_t(mexit->ident_);
  armopt_GenCode(&region_, image());

  // 0: add (node_), 4: NOP, 8: entry's add, 12: CBNZ w1, 16: B back to 8, 20: UDF, 24: BR x7.
  EXPECT_EQ(MainWord(4), kArmoptNop);
  ASSERT_EQ(image()->geCount_, 1u);
  uint64_t ge[2];
  memcpy(ge, reinterpret_cast<const uint8_t*>(image()) + image()->geOffset_, 16);
  EXPECT_EQ(ge[0], 0x401000u);
  EXPECT_EQ(ge[1], 8u);
  EXPECT_EQ(MainWord(12), armopt_EncodeCb(0, 1, 1, 2));
  EXPECT_EQ(MainWord(12) >> 31, 0u);
  EXPECT_EQ(MainWord(16), armopt_EncodeB(-2));
  EXPECT_EQ(MainWord(20), kArmoptUdfMarker);
  EXPECT_EQ(MainWord(24), armopt_EncodeBr(7));
  EXPECT_EQ(image()->mainLength_, 28u);
  uint32_t udfs = 0;
  for (uint32_t off = 0; off < image()->mainLength_; off += 4) udfs += MainWord(off) == kArmoptUdfMarker;
  EXPECT_EQ(udfs, 1u);
  EXPECT_EQ(image()->compCodeCount_, 0u);
}

// Neighbouring identical compensation sequences are laid out once; the same sequence after
// a different one is laid out again.
TEST_F(GenDriverTest, IdenticalNeighbouringCompensationCodeIsSharedOnce) {
  node_->guestEntry_ = 1;
  const uint64_t values[] = {5, 5, 6, 5};
  for (uint64_t v : values) {
    armir_Oper* ld = Make(ARMIR_OP_LDR, {R(1), L(0)}, {R(2)}, ARMIR_ATTR_HAS_MEMSIZE | 3u << ARMIR_ATTR_MEMSIZE_SHIFT);
    ld->compCode_ = MovCc(v);
    ld->compCode_->id_ = 1;
  }
  Make(ARMIR_OP_MEXIT, {R(7)}, {});
  armopt_GenCode(&region_, image());
  EXPECT_EQ(image()->compCodeCount_, 4u);
  EXPECT_EQ(image()->compLength_, 3u * 8);  // mov + ret, three copies
  EXPECT_EQ(ccs_[0]->codeOffset_, 0);
  EXPECT_EQ(ccs_[1]->codeOffset_, 0);
  EXPECT_EQ(ccs_[2]->codeOffset_, 8);
  EXPECT_EQ(ccs_[3]->codeOffset_, 16);
  uint32_t comp[6];
  memcpy(comp, reinterpret_cast<const uint8_t*>(image()) + image()->compOffset_, sizeof comp);
  EXPECT_EQ(comp[0], armopt_EncodeMoveWide(0, 2, 0, 5, 0));
  EXPECT_EQ(comp[1], kArmoptRet);
  EXPECT_EQ(comp[2], armopt_EncodeMoveWide(0, 2, 0, 6, 0));
}

TEST_F(GenDriverTest, UnassignedCompensationRegistersRefuseTheRegion) {
  node_->guestEntry_ = 1;
  armir_Oper* ld = Make(ARMIR_OP_LDR, {R(1), L(0)}, {R(2)}, ARMIR_ATTR_HAS_MEMSIZE | 3u << ARMIR_ATTR_MEMSIZE_SHIFT);
  ld->compCode_ = MovCc(5, armir_MakeReg(ARMIR_REG_N, 0));
  Make(ARMIR_OP_MEXIT, {R(7)}, {});
  EXPECT_STREQ(Refusal([&] { armopt_GenCode(&region_, image()); }),
               "gen_code: compensation code without host registers");
}

}  // namespace
