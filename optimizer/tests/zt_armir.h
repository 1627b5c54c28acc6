#pragma once
// A fresh region on a fresh arena for each test, installed as the region being compiled.
#include <gtest/gtest.h>

#include <initializer_list>

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"

class zt_ArmirRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ResetArena();
    region_.init(nullptr);
    gArmirCurrentRegion = &region_;
  }
  void TearDown() override {
    gArmirCurrentRegion = nullptr;
    region_.releasePools();
    mem_ResetArena();
  }

  // A node whose code is just its begin and end opers.
  armir_Node* NewNode() {
    armir_Node* n = region_.cfg_.createNode();
    armir_Oper* begin = region_.createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0,
                                            nullptr, 0, nullptr);
    armir_Oper* end = region_.createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0,
                                          nullptr, 0, nullptr);
    begin->next_ = end;
    end->prev_ = begin;
    begin->node_ = end->node_ = n;
    n->first_ = begin;
    n->last_ = end;
    return n;
  }

  armir_Region region_;
};

// A region with START and STOP, to which tests add nodes, edges and opers.
class zt_ArmirGraphTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    g().start_ = NewNode();
    g().stop_ = NewNode();
  }
  armir_Cfg& g() { return region_.cfg_; }
  // An oper before the node's end; its registers are made present.
  armir_Oper* Op(armir_Node* n, uint32_t opcode, std::initializer_list<armir_Reg> srcs,
                 std::initializer_list<armir_Reg> dsts) {
    for (armir_Reg r : srcs)
      if (!armir_RegIn(r, kArmirLiteralKinds)) region_.regs_.makePresent(r);
    for (armir_Reg r : dsts) region_.regs_.makePresent(r);
    return region_.createOperN(opcode, gArmirDefaultAttrs, srcs.begin(), uint32_t(srcs.size()), dsts.begin(),
                               uint32_t(dsts.size()), n->last_);
  }
  void Edge(armir_Node* a, armir_Node* b) { g().createEdge(a, b, ARMIR_EDGE_FLOW); }
  static armir_Reg QG(uint32_t n) { return armir_MakeReg(ARMIR_REG_QG, n); }
  static armir_Reg V(uint32_t n) { return armir_MakeReg(ARMIR_REG_V, n); }
};
