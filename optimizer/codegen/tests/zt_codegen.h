#pragma once
// Hand-built opers on host registers, generated into a fresh zoropt image.
#include <setjmp.h>

#include <memory>
#include <vector>

#include "optimizer/codegen/armopt_gencode.h"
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

  std::unique_ptr<zor_OptImageBuffer> buffer_;
  armopt_GenState state_;
  armir_Node* node_ = nullptr;
};
