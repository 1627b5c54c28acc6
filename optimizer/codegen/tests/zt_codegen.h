#pragma once
// Hand-built opers on host registers, generated into a fresh zoropt image.
#include <setjmp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/codegen/armopt_gencode.h"
#include "optimizer/codegen/tests/zt_assemble.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/tests/zt_armir.h"

// The header zoropt starts every region from.
inline void zt_InitZorOptImage(rgnacq_CompiledRegion* image) { zor_OptInitImage(image, 0); }

// Catches a refusal of the region: the test's handler unwinds to Refused().
inline jmp_buf gZtCodegenGiveUp;
inline const char* gZtCodegenReason = nullptr;

class zt_CodegenTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    buffer_ = std::make_unique<zor_OptImageBuffer>();
    zt_InitZorOptImage(image());
    state_.init(image(), &region_);
    node_ = NewNode();
    armir_SetGiveUpHandler([](const char* reason) {
      gZtCodegenReason = reason;
      longjmp(gZtCodegenGiveUp, 1);
    });
  }
  void TearDown() override {
    armir_SetGiveUpHandler(nullptr);
    state_.release();
    zt_ArmirGraphTest::TearDown();
  }
  rgnacq_CompiledRegion* image() { return buffer_->image(); }
  static armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
  static armir_Reg CR(uint32_t n) { return armir_MakeReg(ARMIR_REG_CR, n); }
  static constexpr armir_Reg kFlags = armir_MakeReg(ARMIR_REG_FLAGS, 0);
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  armir_Oper* Make(uint32_t opcode, std::initializer_list<armir_Reg> srcs, std::initializer_list<armir_Reg> dsts,
                   armir_OperAttrs attrs = 0) {
    // Host vector registers have no slot to make present; the others do.
    for (armir_Reg r : srcs)
      if (armir_RegKindOf(r) == ARMIR_REG_R) region_.regs_.makePresent(r);
    for (armir_Reg r : dsts)
      if (armir_RegKindOf(r) != ARMIR_REG_CR) region_.regs_.makePresent(r);
    armir_Oper* o = region_.createOperN(opcode, gArmirDefaultAttrs, srcs.begin(), uint32_t(srcs.size()),
                                        dsts.begin(), uint32_t(dsts.size()), node_->last_);
    o->setAttrs(attrs);
    return o;
  }
  // The words the oper generator writes for o, appended to the main code.
  std::vector<uint32_t> Gen(armir_Oper* o) {
    const uint32_t start = image()->mainLength_;
    armopt_GenOper(&state_, &region_, o);
    return Words(start, image()->mainLength_);
  }
  std::vector<uint32_t> Words(uint32_t from, uint32_t to) {
    std::vector<uint32_t> w;
    for (uint32_t off = from; off < to; off += 4) w.push_back(state_.wordAt(off));
    return w;
  }
  // The refusal reason of f, or null when it ran through.
  template <typename F>
  const char* Refusal(F f) {
    gZtCodegenReason = nullptr;
    if (setjmp(gZtCodegenGiveUp) == 0) f();
    return gZtCodegenReason;
  }

#ifdef ZT_AARCH64_AS
  // Each case's oper generated on its own against the assembler's words for its listing;
  // cases are aligned apart so that a wrong word count shows in that case alone.
  template <typename Case>
  void ExpectWordsAsAssembled(const std::vector<Case>& cases) {
    std::vector<std::string> lines;
    std::vector<std::vector<uint32_t>> ours;
    for (const Case& c : cases) {
      armir_Oper* o = c.make(this);
      // Every case starts a fresh main code, so that PC-relative words match the listing.
      image()->mainLength_ = 0;
      state_.adrPending_ = false;
      ours.push_back(Gen(o));
      for (const std::string& l : c.listing) lines.push_back(l);
      lines.push_back(".p2align 8");
    }
    const std::vector<uint32_t> words = zt_Assemble(ZT_AARCH64_AS, ZT_AARCH64_OBJCOPY, lines);
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      std::vector<uint32_t> want(words.begin() + long(std::min(at, words.size())),
                                 words.begin() + long(std::min(at + c.listing.size(), words.size())));
      EXPECT_EQ(ours[i], want) << c.name;
      at += c.listing.size();
      at = (at + 63) / 64 * 64;
    }
  }
#endif

  std::unique_ptr<zor_OptImageBuffer> buffer_;
  armopt_GenState state_;
  armir_Node* node_ = nullptr;
};

// One word-form case: how to build the oper, and the assembler lines it must equal.
struct zt_CodegenCase {
  const char* name;
  std::function<armir_Oper*(zt_CodegenTest*)> make;
  std::vector<std::string> listing;
};
