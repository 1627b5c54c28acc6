// Stage "memp" on small regions, as listings before and after: neighbouring accesses of one
// base paired, and what keeps them apart (an access in between, a store before the loads that
// a pair would read only partly, a span the known bits do not prove within a 16-byte line);
// chains of pushes and pops turned into plain accesses with one base update, the pending
// change of the base in the compensation code of every oper in between that may leave.
#include "optimizer/passes/armopt_memp.h"
#include "optimizer/tests/zt_armir.h"

namespace {

class MempTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_OperAttrs Size(uint32_t bytes) {
    return ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(__builtin_ctz(bytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
  }
  armir_Oper* With(armir_Oper* o, armir_OperAttrs extra) {
    o->setAttrs(o->attrs() | extra);
    return o;
  }
  // A guest access: its guest address and a compensation code of its own, as the converter
  // makes them.
  armir_Oper* Guest(armir_Oper* o) {
    o->guestAddr_ = 0x401000 + 4 * nextAddr_++;
    region_.attachCompCode(o);
    return o;
  }
  armir_Oper* Ldr(armir_Node* n, armir_Reg dst, armir_Reg base, int64_t off, uint32_t bytes = 8) {
    return Guest(With(Op(n, ARMIR_OP_LDR, {base, L(uint64_t(off))}, {dst}), Size(bytes)));
  }
  armir_Oper* Str(armir_Node* n, armir_Reg base, int64_t off, armir_Reg value, uint32_t bytes = 8) {
    return Guest(With(Op(n, ARMIR_OP_STR, {base, L(uint64_t(off)), value}, {}), Size(bytes)));
  }
  armir_Oper* Push(armir_Node* n, armir_Reg value) {
    return Guest(With(Op(n, ARMIR_OP_STRDB, {QG(4), L(8), value}, {QG(4)}), Size(8)));
  }
  armir_Oper* Pop(armir_Node* n, armir_Reg dst) {
    return Guest(With(Op(n, ARMIR_OP_LDRIA, {QG(4), L(8)}, {dst, QG(4)}), Size(8)));
  }
  // Each oper's line; under one with compensation code, its opers, indented.
  std::string Listing(const armir_Node* n) const {
    std::string s;
    for (const armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
      s += OperLine(o) + "\n";
      if (!o->compCode_) continue;
      for (const armir_Oper* c = o->compCode_->code_; c; c = c->next_) s += "  | " + OperLine(c) + "\n";
    }
    return s;
  }
  std::string Run(armir_Node* n) {
    LinkNode(n);
    region_.flags_ |= ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
    armopt_Memp(&region_);
    Check();
    return Listing(n);
  }
  // START -> n -> STOP; the node starts with the definitions of V1 (a base) and of rsp.
  armir_Node* Straight() {
    armir_Node* n = NewNode();
    Edge(g().start_, n);
    Edge(n, g().stop_);
    Op(n, ARMIR_OP_MOV, {QG(1)}, {V(1)});
    Op(n, ARMIR_OP_EDEF, {}, {QG(4)});
    return n;
  }
  uint32_t nextAddr_ = 0;
};

TEST_F(MempTest, AdjacentStoresPairAndALoadBetweenKeepsThemApart) {
  armir_Node* n = Straight();
  Str(n, V(1), 16, QG(2));
  Str(n, V(1), 24, QG(3));
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "stp.m8 <- V1 #0x10 QG2 QG3\n");

  TearDown();
  SetUp();
  n = Straight();
  Str(n, V(1), 16, QG(2));
  Ldr(n, V(2), V(1), 20);
  Str(n, V(1), 24, QG(3));
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "str.m8 <- V1 #0x10 QG2\n"
            "ldr.m8 V2 <- V1 #0x14\n"
            "str.m8 <- V1 #0x18 QG3\n");
}

TEST_F(MempTest, AStoreBetweenTwoLoadsEndsTheSearch) {
  // Loads of 4 bytes: their pairs need no proof of alignment.
  armir_Node* n = Straight();
  Ldr(n, V(2), V(1), 0, 4);
  Str(n, V(1), 64, QG(2), 4);
  Ldr(n, V(3), V(1), 4, 4);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "ldr.m4 V2 <- V1 #0x0\n"
            "str.m4 <- V1 #0x40 QG2\n"
            "ldr.m4 V3 <- V1 #0x4\n");

  TearDown();
  SetUp();
  n = Straight();
  Ldr(n, V(3), V(1), 4, 4);
  Ldr(n, V(2), V(1), 0, 4);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "ldp.m4 V2 V3 <- V1 #0x0\n");
}

// Loads of the guest stack from a base whose low four bits are known: 8-byte halves pair
// only when the span never starts at 8 modulo 16, 4-byte halves unless it always starts at 12.
TEST_F(MempTest, LoadPairsNeedTheirSpanProvenWithinALine) {
  struct Case {
    uint32_t bytes;
    int64_t baseOff;  // the base is rsp rounded down to 16, plus this
    int64_t off;
    bool known;  // the base's low bits known at all
    bool paired;
  };
  const Case cases[] = {
      {8, 0, 0, true, true},   {8, 8, 0, true, false}, {8, 0, 8, true, false}, {8, 0, 16, true, true},
      {8, 0, 0, false, false}, {4, 0, 12, true, false}, {4, 8, 4, true, false}, {4, 0, 4, true, true},
      {4, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    nextAddr_ = 0;
    armir_Node* n = Straight();
    if (c.known) {
      Op(n, ARMIR_OP_AND, {QG(4), L(~uint64_t(15))}, {V(4)});
      Op(n, ARMIR_OP_ADD, {V(4), L(uint64_t(c.baseOff))}, {V(5)});
    } else {
      Op(n, ARMIR_OP_ADD, {QG(4), L(uint64_t(c.baseOff))}, {V(5)});
    }
    Ldr(n, V(2), V(5), c.off, c.bytes);
    Ldr(n, V(3), V(5), c.off + c.bytes, c.bytes);
    const std::string out = Run(n);
    EXPECT_EQ(out.find("ldp") != std::string::npos, c.paired)
        << c.bytes << " bytes at base+" << c.baseOff << " #" << c.off << (c.known ? "" : " unknown") << "\n"
        << out;
  }
}

TEST_F(MempTest, AStoreTheLoadsWouldReadOnlyPartlyStopsThePair) {
  // 4-byte loads at #0 and #4; the store among the ten opers before them.
  struct Case {
    uint32_t storeBytes;
    int64_t storeOff;
    bool paired;
  };
  const Case cases[] = {
      {4, 0, false},   // the same bytes as the first load
      {4, 4, false},   // the same bytes as the second
      {8, 0, true},    // covers both
      {8, -4, false},  // covers the first, misses the second
      {4, 32, true},   // elsewhere
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    nextAddr_ = 0;
    armir_Node* n = Straight();
    Str(n, V(1), c.storeOff, QG(2), c.storeBytes);
    for (int i = 0; i < 3; ++i) Op(n, ARMIR_OP_ADD, {QG(3), L(1)}, {QG(3)});
    Ldr(n, V(2), V(1), 0, 4);
    Ldr(n, V(3), V(1), 4, 4);
    const std::string out = Run(n);
    EXPECT_EQ(out.find("ldp") != std::string::npos, c.paired) << c.storeBytes << " at #" << c.storeOff << "\n" << out;
  }
}

TEST_F(MempTest, FourPushesBecomeTwoStoresOfPairsAndOneSub) {
  armir_Node* n = Straight();
  for (uint32_t r = 0; r < 4; ++r) Push(n, QG(8 + r));
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "stp.m8 <- QG4 #0xfffffffffffffff0 QG9 QG8\n"
            "stp.m8 <- QG4 #0xffffffffffffffe0 QG11 QG10 QG4\n"
            "  | sub QG4 <- N0 #0x10\n"
            "sub QG4 <- QG4 #0x20\n");
}

TEST_F(MempTest, ThreePushesFoldIntoAFollowingSubOfRsp) {
  armir_Node* n = Straight();
  for (uint32_t r = 0; r < 3; ++r) Push(n, QG(8 + r));
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "stp.m8 <- QG4 #0xfffffffffffffff0 QG9 QG8\n"
            "str.m8 <- QG4 #0xffffffffffffffe8 QG10 QG4\n"
            "  | sub QG4 <- N0 #0x10\n"
            "sub QG4 <- QG4 #0x18\n");

  TearDown();
  SetUp();
  n = Straight();
  for (uint32_t r = 0; r < 3; ++r) Push(n, QG(8 + r));
  Op(n, ARMIR_OP_SUB, {QG(4), L(0x40)}, {QG(4)});
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "stp.m8 <- QG4 #0xfffffffffffffff0 QG9 QG8\n"
            "str.m8 <- QG4 #0xffffffffffffffe8 QG10 QG4\n"
            "  | sub QG4 <- N0 #0x10\n"
            "sub QG4 <- QG4 #0x58\n");
}

TEST_F(MempTest, PushThenPopOfOneRegisterNeedsNoBaseUpdate) {
  armir_Node* n = Straight();
  Push(n, QG(3));
  Pop(n, QG(3));
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "str.m8 <- QG4 #0xfffffffffffffff8 QG3\n"
            "ldr.m8 QG3 <- QG4 #0xfffffffffffffff8 QG4\n"
            "  | sub QG4 <- N0 #0x8\n");
}

TEST_F(MempTest, AnExitBetweenTwoPopsCarriesTheChange) {
  armir_Node* n = Straight();
  Pop(n, QG(3));
  armir_Oper* exit = Op(n, ARMIR_OP_CLEAVE, {}, {});
  exit->guestAddr_ = 0x401100;
  region_.attachCompCode(exit);
  Pop(n, QG(5));
  const std::string out = Run(n);
  EXPECT_EQ(out,
            "mov V1 <- QG1\n"
            "edef QG4 <-\n"
            "ldr.m8 QG3 <- QG4 #0x0\n"
            "cleave <- QG4\n"
            "  | add QG4 <- N0 #0x8\n"
            "ldr.m8 QG5 <- QG4 #0x8 QG4\n"
            "  | add QG4 <- N0 #0x8\n"
            "add QG4 <- QG4 #0x10\n");
}

TEST_F(MempTest, AChainStopsWhereItsOffsetsLeaveTheUnscaledRange) {
  armir_Node* n = Straight();
  for (uint32_t i = 0; i < 33; ++i) Pop(n, QG(8 + i % 2));
  const std::string out = Run(n);
  // 32 pops reach 248, the 33rd would start at 256: a chain of its own (of one, left alone).
  EXPECT_NE(out.find("ldr.m8 QG9 <- QG4 #0xf8 QG4\n  | add QG4 <- N0 #0xf8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("add QG4 <- QG4 #0x100\nldria.m8 QG8 QG4 <- QG4 #0x8\n"), std::string::npos) << out;
}

}  // namespace
