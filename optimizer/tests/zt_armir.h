#pragma once
// A fresh region on a fresh arena for each test, installed as the region being compiled.
#include <gtest/gtest.h>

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
