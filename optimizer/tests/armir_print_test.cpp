// The IR printer: oper lines in both forms, mnemonic suffixes including the unknown-value
// texts and the cut of an over-long field, node headers, and whole listings and VCG graphs of
// a small region against the golden file (BLESS=1 refreshes it).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ir/qir.h"
#include "ir/qir_print.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_golden.h"
#ifdef ZT_HOSTED_PRINTER
#include "tests/support/zt_hosted_printer.h"
#endif

namespace {

// Runs body with an unbuffered stream whose writes land in a string, and returns the text.
std::string Capture(const std::function<void(qlibc_FILE*)>& body) {
  std::string text;
  qlibc_StreamExt ext{};
  qlibc_FILE f{};
  f.flags_ = kQlibcStreamWriting | kQlibcStreamUnbuffered;
  f.fd_ = -1;
  f.cookie_ = &text;
  f.write_ = [](void* cookie, const char* buf, int n) {
    static_cast<std::string*>(cookie)->append(buf, size_t(n));
    return n;
  };
  f.ext_ = &ext;
  body(&f);
  qlibc_fflush(&f);
  return text;
}

armir_Reg V(uint32_t i) { return armir_MakeReg(ARMIR_REG_V, i); }

class PrintTest : public zt_ArmirRegionTest {
 protected:
  std::string Line(const armir_Oper* o) {
    return Capture([&](qlibc_FILE* f) { armir_PrintOper(f, o); });
  }
  // The mnemonic field: what stands between "NNNN. " and the first blank of the padding.
  std::string Mnemonic(uint32_t opcode, armir_OperAttrs attrs) {
    armir_Reg d = V(3);
    armir_Oper* o = region_.createOperN(opcode, attrs, nullptr, 0, &d, 1, nullptr);
    std::string line = Line(o);
    std::string field = line.substr(6);
    size_t end = field.find("  ");
    return field.substr(0, end == std::string::npos ? field.size() : end);
  }
};

TEST_F(PrintTest, ColumnFormLineOfAnUnlinkedAdd) {
  armir_Reg dst = V(3);
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, V(1), V(2), dst, nullptr);
  add->ident_ = 7;
  std::string want = std::string("   7. ") + "add" + std::string(14, ' ') + "V1" +
                     std::string(10, ' ') + "V2" + std::string(10, ' ') + std::string(24, ' ') +
                     "->  " + "V3    " + "      " + "(0xffffffffffffffff)  " + "P: " + " S: " + "\n";
  EXPECT_EQ(Line(add), want);
}

TEST_F(PrintTest, FreeFormForPhisManySourcesAndEdefs) {
  armir_Node* n = NewNode();
  armir_Oper* phi = region_.createPhi(n, V(4), 3);
  phi->ident_ = 2;
  std::string line = Line(phi);
  EXPECT_EQ(line.find("(0x"), std::string::npos) << line;
  EXPECT_EQ(line, "   2. phi              V4  V4  V4  ->  V4  P:  S: \n");

  armir_Reg six[6] = {V(1), V(2), V(3), V(4), V(5), V(6)};
  armir_Oper* mcall = region_.createOperN(ARMIR_OP_MCALL, gArmirDefaultAttrs, six, 6, nullptr, 0, nullptr);
  mcall->ident_ = 9;
  EXPECT_EQ(Line(mcall), "   9. mcall            V1  V2  V3  V4  V5  V6      (0xffffffffffffffff)  P:  S: \n");

  armir_Reg dsts[3] = {armir_MakeReg(ARMIR_REG_QG, 0), armir_MakeReg(ARMIR_REG_QG, 1),
                       armir_MakeReg(ARMIR_REG_QG, 2)};
  armir_Oper* edef = region_.createOperN(ARMIR_OP_EDEF, gArmirDefaultAttrs, nullptr, 0, dsts, 3, nullptr);
  edef->ident_ = 1;
  armir_Oper* use = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, dsts[1], V(2), V(3), nullptr);
  use->ident_ = 12;
  armir_Region::linkUse(use->src1(), edef);
  EXPECT_EQ(Line(edef), "   1. edef             ->  QG0 - QG2  (0xffffffffffffffff)  P:  S: 12. \n");
  EXPECT_NE(Line(use).find("P: edef  S: \n"), std::string::npos) << Line(use);
}

TEST_F(PrintTest, MnemonicSuffixes) {
  auto memsize = [](uint32_t log2) { return ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(log2) << ARMIR_ATTR_MEMSIZE_SHIFT); };
  struct Case {
    uint32_t opcode;
    armir_OperAttrs attrs;
    const char* want;
  } cases[] = {
      {ARMIR_OP_STR, memsize(3) | ARMIR_ATTR_HOST, "str.d.host"},
      {ARMIR_OP_LDR, memsize(0) | ARMIR_ATTR_S, "ldr.sb"},
      {ARMIR_OP_LDR, memsize(4) | ARMIR_ATTR_SCALED, "ldr.q.s"},
      {ARMIR_OP_LDR, memsize(5), "ldr.UnkMemSize!"},
      {ARMIR_OP_ADD, ARMIR_ATTR_SHIFTED | (2u << ARMIR_ATTR_SHIFT_SHIFT) | ARMIR_ATTR_T32, "add.ASR.t"},
      {ARMIR_OP_CSEL, ARMIR_ATTR_HAS_COND | (13u << ARMIR_ATTR_COND_SHIFT), "csel.le"},
      {ARMIR_OP_CSEL, ARMIR_ATTR_HAS_COND | (14u << ARMIR_ATTR_COND_SHIFT), "csel.UnkCond!"},
      {ARMIR_OP_CALCGF, uint64_t(1) << ARMIR_ATTR_GFSTATE_SHIFT, "calcgf.l"},
      {ARMIR_OP_CALCGF, uint64_t(3) << ARMIR_ATTR_GFSTATE_SHIFT, "calcgf.UnkGfState!"},
      {ARMIR_OP_FTOI, (uint64_t(2) << ARMIR_ATTR_OPSIZE_SHIFT) | ARMIR_ATTR_SIGNED | ARMIR_ATTR_TZ, "ftoi.32.S.TZ"},
      {ARMIR_OP_FTOI, uint64_t(5) << ARMIR_ATTR_OPSIZE_SHIFT, "ftoiUnkOpndSize!.U"},
      {ARMIR_OP_FROUND, (uint64_t(3) << ARMIR_ATTR_OPSIZE_SHIFT) | ARMIR_ATTR_HAS_ROUND | (uint64_t(4) << ARMIR_ATTR_ROUND_SHIFT), "fround.64.8.TZ"},
      {ARMIR_OP_FROUND, (uint64_t(3) << ARMIR_ATTR_OPSIZE_SHIFT) | ARMIR_ATTR_HAS_ROUND | (uint64_t(7) << ARMIR_ATTR_ROUND_SHIFT), "fround.64.8.UnkRm!"},
      {ARMIR_OP_VINS, (uint64_t(3) << ARMIR_ATTR_OPSIZE_SHIFT) | (uint64_t(7) << ARMIR_ATTR_LANE_SHIFT) | (uint64_t(31) << ARMIR_ATTR_LANE2_SHIFT), "vins.64.8.7.31"},
      {ARMIR_OP_CMP, ARMIR_ATTR_CS, "cmp.CS"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mnemonic(c.opcode, c.attrs), c.want) << c.want;
}

TEST_F(PrintTest, OverLongMnemonicIsCutAtThirtyCharacters) {
  armir_OperAttrs all = (uint64_t(5) << ARMIR_ATTR_OPSIZE_SHIFT) | (uint64_t(6) << ARMIR_ATTR_ELSIZE_SHIFT) |
                        ARMIR_ATTR_TZ | ARMIR_ATTR_HAS_ROUND | (uint64_t(7) << ARMIR_ATTR_ROUND_SHIFT) |
                        ARMIR_ATTR_CS | ARMIR_ATTR_HAS_COND | (15u << ARMIR_ATTR_COND_SHIFT);
  std::string m = Mnemonic(ARMIR_OP_FCSEL, all);
  EXPECT_EQ(m, std::string("fcsel.UnkCond!UnkOpndSize!UnkElemSize!.TZ.UnkRm!.CS").substr(0, 30));
}

TEST_F(PrintTest, NodeHeaders) {
  armir_Cfg& g = region_.cfg_;
  g.start_ = NewNode();
  g.stop_ = NewNode();
  armir_Node* n = NewNode();
  armir_Loop loop{};
  loop.number_ = 3;
  loop.head_ = n;
  loop.reducible_ = 0;
  n->number_ = 5;
  n->loop_ = &loop;
  auto header = [](const armir_Node* node) {
    return Capture([&](qlibc_FILE* f) { armir_PrintNode(f, node); });
  };
  EXPECT_EQ(header(n), "[NODE 5] LOOP 3 IRREDUCIBLE HEAD\n");
  loop.reducible_ = 1;
  n->guestEntry_ = 1;
  EXPECT_EQ(header(n), "[NODE 5 GE] LOOP 3 HEAD\n");
  loop.head_ = g.start_;
  EXPECT_EQ(header(n), "[NODE 5 GE] LOOP 3\n");
  EXPECT_EQ(header(g.start_), "[START NODE " + std::to_string(g.start_->number_) + "]\n");
  EXPECT_EQ(header(g.stop_), "[STOP NODE " + std::to_string(g.stop_->number_) + "]\n");
}

// START -> A -> B -> A, B -> STOP, and a call-return edge A -> B: A holds a phi, B an add
// reading it, a cbranch and an exit with compensation code.
TEST_F(PrintTest, RegionListingsAndGraphsMatchGolden) {
  armir_Cfg& g = region_.cfg_;
  armir_Node* start = g.start_ = NewNode();
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  armir_Node* stop = g.stop_ = NewNode();
  a->guestEntry_ = 1;
  g.createEdge(start, a, ARMIR_EDGE_FLOW);
  g.createEdge(a, b, ARMIR_EDGE_FLOW);
  armir_Edge* back = g.createEdge(b, a, ARMIR_EDGE_FLOW);
  g.createEdge(b, stop, ARMIR_EDGE_FLOW);
  g.createEdge(a, b, ARMIR_EDGE_CALLRET);
  armir_Reg v = region_.newVReg(), w = region_.newVReg();
  armir_Oper* def = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &w, 0, v, a->last_);
  def->guestAddr_ = 0x401000;
  armir_Oper* phi = region_.createPhi(a, v, 2);
  armir_Region::linkUse(phi->src1(), def);
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, v, region_.makeLiteral(0x123456789), w, b->last_);
  armir_Region::linkUse(add->src1(), phi);
  armir_Oper* exit = region_.createMcall(1, b->last_);
  armir_CompCode* cc = region_.attachCompCode(exit);
  armir_Oper* ccMove = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &w, 1,
                                                 armir_MakeReg(ARMIR_REG_QG, 3), nullptr);
  armir_Region::linkUse(ccMove->src1(), add);
  cc->code_ = ccMove;
  b->last_->target_ = back;
  g.numberNodes();
  g.computeDominators();
  g.numberPreorder(true);
  g.buildLoopTree();

  auto hook = [](qlibc_FILE* f, const armir_Node* n, void*) { armir_PrintNodeCode(f, n); };
  std::string text = Capture([&](qlibc_FILE* f) {
    qlibc_fprintf(f, "== dumpNodes\n");
    region_.dumpNodes(f);
    qlibc_fprintf(f, "== node code\n");
    for (const armir_Node* n = g.nodesHead_; n; n = n->next_) armir_PrintNodeCode(f, n);
    qlibc_fprintf(f, "== vcg\n");
    armir_DumpCfgVcg(f, &g, hook, nullptr, false);
    qlibc_fprintf(f, "\n== vcg full\n");
    armir_DumpCfgVcg(f, &g, nullptr, nullptr, true);
    qlibc_fprintf(f, "\n");
  });
  std::string diff = zt_CheckGolden(ZT_ARMIR_GOLDEN, text);
  EXPECT_EQ(diff, "");
}

// A node cut from a guest block lists its QIR code under its header, and the QIR text hook
// prints the same lines; a node without QIR code prints none. The QIR printer writes each
// line as it is complete, which the host tree's printer collects apart from the stream.
TEST_F(PrintTest, NodeDumpsListTheirQirCode) {
  armir_Node* a = NewNode();
  armir_Node* b = NewNode();
  std::unique_ptr<qir_Block> qir(new qir_Block);
  qir_ResetBlock(qir.get());
  qir_Emit2(qir.get(), QIR_ADD64, qir_ArgQG(QIR_QG_RAX), qir_ArgQG(QIR_QG_RCX), qir_ArgQG(QIR_QG_RAX));
  qir_Emit2(qir.get(), QIR_SUB64, qir_ArgQG(QIR_QG_RSI), qir_ArgQG(QIR_QG_RAX), qir_ArgQG(QIR_QG_RSI));
  a->qirCode_ = qir.get();
  auto Text = [&](const std::function<void(qlibc_FILE*)>& body) {
#ifdef ZT_HOSTED_PRINTER
    zt_TakePrinterText();
    std::string stream = Capture(body);
    return stream + "|" + zt_TakePrinterText();
#else
    return Capture(body) + "|";
#endif
  };
  const std::string add = "0x0000000000000000    add64                              QG0     "
                          "                           QG1                                -    "
                          "                              QG0   \n";
  const std::string sub = "0x0000000000000000    sub64                              QG6     "
                          "                           QG0                                -    "
                          "                              QG6   \n";
  std::string qirText = Text([&](qlibc_FILE* f) { armir_PrintNodeQir(f, a); });
  std::string none = Text([&](qlibc_FILE* f) { armir_PrintNodeQir(f, b); });
  std::string dump = Text([&](qlibc_FILE* f) { region_.dumpNodes(f); });
  EXPECT_EQ(none, "|");
#ifdef ZT_HOSTED_PRINTER
  EXPECT_EQ(qirText, "|" + add + sub);
  EXPECT_EQ(dump, "[NODE 0]\n\n[NODE 1]\n\n|" + add + sub);
#else
  EXPECT_EQ(qirText, add + sub + "|");
  EXPECT_EQ(dump, "[NODE 0]\n" + add + sub + "\n[NODE 1]\n\n|");
#endif
  a->qirCode_ = nullptr;
}

}  // namespace
