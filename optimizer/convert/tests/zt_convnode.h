#pragma once
// The conversion tests' region: a START and a STOP node and one node at 0x1000 whose QIR a
// test writes, converted to armir and printed. The host counts as one that propagates NaNs
// x86's way (FEAT_AFP) unless a test says otherwise.
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "ir/qir.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/convert/armopt_convert.h"
#include "optimizer/convert/armopt_hostfeat.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"

class zt_ConvNodeTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    armopt_ForceHostAfp(1);
    g().start_ = g().createNode();
    g().stop_ = g().createNode();
  }
  void TearDown() override {
    armopt_ForceHostAfp(-1);
    zt_ArmirRegionTest::TearDown();
  }
  armir_Cfg& g() { return region_.cfg_; }

  // One node at 0x1000 with the QIR `body` makes, then a jump out; converted.
  armir_Node* Convert(const std::function<void(qir_Block*)>& body) {
    block_ = std::make_unique<qir_Block>();
    qir_Block* b = block_.get();
    qir_ResetBlock(b);
    b->guestStart_ = 0x1000;
    b->vregCount_ = 16;
    armir_Node* n = g().createNode();
    n->qirCode_ = b;
    n->guestAddr_ = 0x1000;
    body(b);
    qir_Emit1(b, QIR_JMP, qir_MakeCodeLiteral(b, 0x9000), 0);
    for (uint32_t i = 0; i < b->operCount_; ++i) b->opers_[i].guestAddr_ = 0x1000;
    qir_Emit1(b, QIR_END, 0, 0);
    g().createEdge(g().start_, n, ARMIR_EDGE_FLOW);
    g().createEdge(n, g().stop_, ARMIR_EDGE_FLOW);
    armopt_ConvertRegion(&region_);
    return n;
  }
  std::string Listing(const armir_Node* n) {
    zt_CaptureStream s;
    armir_PrintNodeCode(s.file(), n);
    return s.take();
  }

  std::unique_ptr<qir_Block> block_;
};
