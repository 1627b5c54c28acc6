// Stage "bit_prop" on small regions, as listings before and after: extensions and masks that
// change no known bit, copies whose readers demand none of the bits they change, and a test
// of a shifted value; and what must stay. What its readers no longer read is left for the
// dead-code stage.
#include "optimizer/passes/armopt_bitprop.h"
#include "optimizer/tests/zt_armir.h"

namespace {

class BitPropTest : public zt_ArmirGraphTest {
 public:
  // The table's builders are lambdas outside the class.
  using zt_ArmirGraphTest::Op;
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_Reg Fl() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  static armir_OperAttrs Size(uint32_t bytes) {
    return ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(__builtin_ctz(bytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
  }
  armir_Oper* With(armir_Oper* o, armir_OperAttrs extra) {
    o->setAttrs(o->attrs() | extra);
    return o;
  }
  std::string Listing(const armir_Node* n) const {
    std::string s;
    for (const armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) s += OperLine(o) + "\n";
    return s;
  }
  std::string Run(armir_Node* n) {
    region_.flags_ |= ARMIR_REGION_CONVERTED | ARMIR_REGION_DEFUSE;
    armopt_BitProp(&region_);
    Check();
    return Listing(n);
  }
  // START -> n -> STOP; the node starts with an edef of V1 (an unknown value).
  armir_Node* Straight() {
    armir_Node* n = NewNode();
    Edge(g().start_, n);
    Edge(n, g().stop_);
    Op(n, ARMIR_OP_MOV, {QG(1)}, {V(1)});
    return n;
  }
  armir_Oper* Store(armir_Node* n, armir_Reg v) { return With(Op(n, ARMIR_OP_STR, {QG(2), L(0), v}, {}), Size(8)); }
};

TEST_F(BitPropTest, ExtendOfAMaskedByteReadsTheMask) {
  armir_Node* n = Straight();
  Op(n, ARMIR_OP_AND, {V(1), L(0xFF)}, {V(2)});
  With(Op(n, ARMIR_OP_UXT, {V(2)}, {V(3)}), Size(1));
  Store(n, V(3));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "and V2 <- V1 #0xff\n"
            "str.m8 <- QG2 #0x0 V2\n");
}

TEST_F(BitPropTest, ExtendOfNineBitsStays) {
  // 0x1FF leaves bit 8 unknown: the byte extend changes it and stays; it only needs the low
  // byte of the mask, which is the source's own.
  armir_Node* n = Straight();
  Op(n, ARMIR_OP_AND, {V(1), L(0x1FF)}, {V(2)});
  With(Op(n, ARMIR_OP_UXT, {V(2)}, {V(3)}), Size(1));
  Store(n, V(3));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "and V2 <- V1 #0x1ff\n"
            "uxt.m1 V3 <- V1\n"
            "str.m8 <- QG2 #0x0 V3\n");
}

TEST_F(BitPropTest, SignExtendNeedsCopiesFromTheFieldTopUp) {
  // sxt of a byte from a value sign-extended from 8 bits is a copy; from 9 bits it is not, but
  // it reads only the field's low byte, so it reads the sbfx's source.
  armir_Node* n = Straight();
  With(Op(n, ARMIR_OP_SXT, {V(1)}, {V(2)}), Size(1));
  With(Op(n, ARMIR_OP_SXT, {V(2)}, {V(3)}), Size(1));
  Op(n, ARMIR_OP_SBFX, {V(1), L(0 | (9 << 8))}, {V(4)});
  With(Op(n, ARMIR_OP_SXT, {V(4)}, {V(5)}), Size(1));
  Store(n, V(3));
  Store(n, V(5));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "sxt.m1 V2 <- V1\n"
            "sbfx V4 <- V1 #0x900\n"
            "sxt.m1 V5 <- V1\n"
            "str.m8 <- QG2 #0x0 V2\n"
            "str.m8 <- QG2 #0x0 V5\n");
}

TEST_F(BitPropTest, MaskOfAKnownByteGoes) {
  armir_Node* n = Straight();
  With(Op(n, ARMIR_OP_UXT, {V(1)}, {V(2)}), Size(1));
  Op(n, ARMIR_OP_AND, {V(2), L(0xFF)}, {V(3)});
  Store(n, V(3));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "uxt.m1 V2 <- V1\n"
            "str.m8 <- QG2 #0x0 V2\n");
}

TEST_F(BitPropTest, ThirtyTwoBitCopyBypassedForThirtyTwoBitReaders) {
  armir_Node* n = Straight();
  With(Op(n, ARMIR_OP_MOV, {V(1)}, {V(2)}), ARMIR_ATTR_T32);
  With(Op(n, ARMIR_OP_ADD, {V(2), L(1)}, {V(3)}), ARMIR_ATTR_T32);
  // A 64-bit reader of the same copy keeps it: it sees the cleared upper half.
  With(Op(n, ARMIR_OP_MOV, {V(1)}, {V(4)}), ARMIR_ATTR_T32);
  Op(n, ARMIR_OP_ADD, {V(4), L(1)}, {V(5)});
  Store(n, V(3));
  Store(n, V(5));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "mov.t V2 <- V1\n"
            "add.t V3 <- V1 #0x1\n"
            "mov.t V4 <- V1\n"
            "add V5 <- V4 #0x1\n"
            "str.m8 <- QG2 #0x0 V3\n"
            "str.m8 <- QG2 #0x0 V5\n");
}

TEST_F(BitPropTest, ShiftThenTestOfOneBitTestsTheSource) {
  armir_Node* n = Straight();
  Op(n, ARMIR_OP_LSL, {V(1), L(4)}, {V(2)});
  Op(n, ARMIR_OP_TST, {V(2), L(0x10)}, {Fl()});
  With(Op(n, ARMIR_OP_CSEL, {L(1), L(0), Fl()}, {V(3)}), ARMIR_ATTR_HAS_COND | (uint64_t(ARMIR_NE) << ARMIR_ATTR_COND_SHIFT));
  Store(n, V(3));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "lsl V2 <- V1 #0x4\n"
            "tst Flags0 <- V1 #0x1\n"
            "csel.1 V3 <- #0x1 #0x0 Flags0\n"
            "str.m8 <- QG2 #0x0 V3\n");
}

TEST_F(BitPropTest, ShiftThenTestWithASignedReaderStays) {
  armir_Node* n = Straight();
  Op(n, ARMIR_OP_LSL, {V(1), L(4)}, {V(2)});
  Op(n, ARMIR_OP_TST, {V(2), L(0x10)}, {Fl()});
  With(Op(n, ARMIR_OP_CSEL, {L(1), L(0), Fl()}, {V(3)}), ARMIR_ATTR_HAS_COND | (uint64_t(ARMIR_LT) << ARMIR_ATTR_COND_SHIFT));
  Store(n, V(3));
  LinkNode(n);
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "lsl V2 <- V1 #0x4\n"
            "tst Flags0 <- V2 #0x10\n"
            "csel.11 V3 <- #0x1 #0x0 Flags0\n"
            "str.m8 <- QG2 #0x0 V3\n");
}

TEST_F(BitPropTest, ByteReadersOfAnExtendReadItsSource) {
  // Only the low byte of the extend is demanded (a byte store): the store reads the source.
  armir_Node* n = Straight();
  With(Op(n, ARMIR_OP_SXT, {V(1)}, {V(2)}), Size(2));
  With(Op(n, ARMIR_OP_STR, {QG(2), L(0), V(2)}, {}), Size(1));
  LinkNode(n);
  // The store's demand is all bits (a memory oper has no backward rule): the extend stays.
  EXPECT_EQ(Run(n),
            "mov V1 <- QG1\n"
            "sxt.m2 V2 <- V1\n"
            "str.m1 <- QG2 #0x0 V2\n");
}

TEST_F(BitPropTest, ValueReadOverABackEdgeStaysDemanded) {
  // e: V4 = QG1; h: V4' = phi(V4, V4''); ubfx of its low byte; b: V4'' = uxt(V4' + 1) back.
  LoopNodes l = Loop();
  Op(l.e, ARMIR_OP_MOV, {QG(1)}, {V(4)});
  armir_Oper* phi = region_.createPhi(l.h, V(4), 2);
  region_.regs_.makePresent(V(4));
  Op(l.h, ARMIR_OP_AND, {V(4), L(0xFF)}, {V(6)});
  Op(l.h, ARMIR_OP_STR, {QG(2), L(0), V(6)}, {});
  armir_Oper* inc = Op(l.b, ARMIR_OP_ADD, {V(4), L(1)}, {V(5)});
  armir_Oper* ext = With(Op(l.b, ARMIR_OP_UXT, {V(5)}, {V(4)}), Size(1));
  armir_Region::linkUse(phi->srcs_, l.e->last_->prev_);
  armir_Region::linkUse(phi->srcs_->next_, ext);
  phi->srcs_->inEdge_ = l.h->preds_[ARMIR_EDGE_FLOW].head_;
  armir_Region::linkUse(l.h->first_->next_->srcs_, phi);
  armir_Region::linkUse(inc->srcs_, phi);
  LinkNode(l.h);
  LinkNode(l.b);
  EXPECT_EQ(Run(l.b),
            "add V5 <- V4 #0x1\n"
            "uxt.m1 V4 <- V5\n");
}

// bfi d, v, #(0, w), base where v and base are zero above the field is a copy of v: the oper
// that computes v for the bfi alone writes d, and the bfi goes; each variation that breaks
// one condition keeps it (and the backward pass then lets it read the and's source, as it
// demands only the field).
TEST_F(BitPropTest, InsertIntoZerosTable) {
  struct Case {
    const char* name;
    void (*build)(BitPropTest*, armir_Node*);
    const char* after;
  };
  const Case cases[] = {
      {"a loaded byte into a cleared register: the load writes it",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->With(t->Op(n, ARMIR_OP_LDR, {QG(2), t->L(0)}, {V(3)}), Size(1));
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {QG(4)});
         t->Store(n, QG(4));
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nldr.m1 QG4 <- QG2 #0x0\nstr.m8 <- QG2 #0x0 QG4\n"},
      {"a base unknown above the field keeps it",
       [](BitPropTest* t, armir_Node* n) {
         t->With(t->Op(n, ARMIR_OP_LDR, {QG(2), t->L(0)}, {V(3)}), Size(1));
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(1)}, {QG(4)});
         t->Store(n, QG(4));
       },
       "mov V1 <- QG1\nldr.m1 V3 <- QG2 #0x0\nbfi QG4 <- V3 #0x800 V1\nstr.m8 <- QG2 #0x0 QG4\n"},
      {"so does a value one bit wider than the field",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0x1FF)}, {V(3)});
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {QG(4)});
         t->Store(n, QG(4));
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V3 <- V1 #0x1ff\nbfi QG4 <- V1 #0x800 V2\n"
       "str.m8 <- QG2 #0x0 QG4\n"},
      {"and a field that does not start at bit 0",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x808), V(2)}, {QG(4)});
         t->Store(n, QG(4));
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V3 <- V1 #0xff\nbfi QG4 <- V1 #0x808 V2\nstr.m8 <- QG2 #0x0 QG4\n"},
      {"a 32-bit bfi needs the base clear up to bit 31 only",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0xFFFFFFFF00000000ull)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->With(t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {V(4)}), ARMIR_ATTR_T32);
         t->Store(n, V(4));
       },
       "mov V1 <- QG1\nmov V2 <- #0xffffffff00000000\nand V4 <- V1 #0xff\nstr.m8 <- QG2 #0x0 V4\n"},
      {"a value with a second reader stays",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {QG(4)});
         t->Store(n, V(3));
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V3 <- V1 #0xff\nbfi QG4 <- V3 #0x800 V2\nstr.m8 <- QG2 #0x0 V3\n"},
      {"a reader of the old destination in between keeps it",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->Store(n, QG(4));
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {QG(4)});
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V3 <- V1 #0xff\nstr.m8 <- QG2 #0x0 QG4\nbfi QG4 <- V1 #0x800 V2\n"},
      {"and an exit in between keeps a guest register's old value for the exit",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->Op(n, ARMIR_OP_MEXIT, {t->L(0x400000)}, {});
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {QG(4)});
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V3 <- V1 #0xff\nmexit <- #0x400000\nbfi QG4 <- V1 #0x800 V2\n"},
      {"but not a virtual register's",
       [](BitPropTest* t, armir_Node* n) {
         t->Op(n, ARMIR_OP_MOV, {t->L(0)}, {V(2)});
         t->Op(n, ARMIR_OP_AND, {V(1), t->L(0xFF)}, {V(3)});
         t->Op(n, ARMIR_OP_MEXIT, {t->L(0x400000)}, {});
         t->Op(n, ARMIR_OP_BFI, {V(3), t->L(0x800), V(2)}, {V(4)});
         t->Store(n, V(4));
       },
       "mov V1 <- QG1\nmov V2 <- #0x0\nand V4 <- V1 #0xff\nmexit <- #0x400000\nstr.m8 <- QG2 #0x0 V4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    armir_Node* n = Straight();
    c.build(this, n);
    LinkNode(n);
    EXPECT_EQ(Run(n), c.after);
  }
}

}  // namespace
