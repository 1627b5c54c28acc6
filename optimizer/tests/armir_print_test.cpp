// The IR printer: oper lines in both forms, mnemonic suffixes including the unknown-value
// texts and the cut of an over-long field, node headers, and whole listings and VCG graphs of
// a small region against the golden file (BLESS=1 refreshes it).
#include "tests/support/zt_test.h"

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/qir.h"
#include "ir/qir_print.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_golden.h"

namespace {

armir_Reg V(uint32_t i) { return armir_MakeReg(ARMIR_REG_V, i); }

// Both helpers go through zt_Capture, which hands the printer a stream and returns what was
// written to it, so a test compares exact text, with padding and the final newline included.
class PrintTest : public zt_ArmirRegionTest {
 protected:
  std::string Line(const armir_Oper* o) {
    return zt_Capture([&](qlibc_FILE* f) { armir_PrintOper(f, o); });
  }
  // The mnemonic field: what stands between "NNNN. " and the first blank of the padding.
  std::string Mnemonic(uint32_t opcode, armir_OperAttrs attrs) {
    // With one destination and no sources, only padding stands between the mnemonic and the arrow,
    // so nothing else can be mistaken for a suffix.
    armir_Reg d = V(3);
    armir_Oper* o = region_.createOperN(opcode, attrs, nullptr, 0, &d, 1, nullptr);
    std::string line = Line(o);
    // Six characters are the oper number, right-aligned in four, plus its dot and blank, as in "
    // 7. ". The fixed offset therefore holds for numbers of up to four digits.
    std::string field = line.substr(6);
    // Two blanks in a row end the field. If none are found, the whole rest of the line is
    // returned, so a wrong layout shows up in the comparison.
    size_t end = field.find("  ");
    return field.substr(0, end == std::string::npos ? field.size() : end);
  }
};

TEST_F(PrintTest, ColumnFormLineOfAnUnlinkedAdd) {
  armir_Reg dst = V(3);
  // The null last argument gives the oper no position in a node. Nothing is linked to its sources
  // or its result either, which is why the P: and S: lists come out empty.
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, V(1), V(2), dst, nullptr);
  add->ident_ = 7;
  // The widths are spelled out: 3 + 14 = 17 characters for the mnemonic, 2 + 10 = 12 for each
  // source, and 24 blanks for two absent sources. The address is all ones because the test sets no
  // guest address on this oper.
  std::string want = std::string("   7. ") + "add" + std::string(14, ' ') + "V1" +
                     std::string(10, ' ') + "V2" + std::string(10, ' ') + std::string(24, ' ') +
                     "->  " + "V3    " + "      " + "(0xffffffffffffffff)  " + "P: " + " S: " + "\n";
  EXPECT_EQ(Line(add), want);
}

TEST_F(PrintTest, FreeFormForPhisManySourcesAndEdefs) {
  armir_Node* n = NewNode();
  // All three sources start as the destination's own register, so V4 appears on both sides of the
  // arrow.
  armir_Oper* phi = region_.createPhi(n, V(4), 3);
  phi->ident_ = 2;
  std::string line = Line(phi);
  // A phi line carries no guest address. This check is implied by the next one but names the
  // reason when it fails.
  EXPECT_EQ(line.find("(0x"), std::string::npos) << line;
  EXPECT_EQ(line, "   2. phi              V4  V4  V4  ->  V4  P:  S: \n");

  // Six sources do not fit the four source columns of the add line above, so they follow each
  // other with two blanks between. Without a destination the arrow is left out as well, but the
  // address stays.
  armir_Reg six[6] = {V(1), V(2), V(3), V(4), V(5), V(6)};
  armir_Oper* mcall = region_.createOperN(ARMIR_OP_MCALL, gArmirDefaultAttrs, six, 6, nullptr, 0, nullptr);
  mcall->ident_ = 9;
  EXPECT_EQ(Line(mcall), "   9. mcall            V1  V2  V3  V4  V5  V6      (0xffffffffffffffff)  P:  S: \n");

  // The three destinations are consecutive registers of one kind, which the printer shortens to
  // the range "QG0 - QG2".
  armir_Reg dsts[3] = {armir_MakeReg(ARMIR_REG_QG, 0), armir_MakeReg(ARMIR_REG_QG, 1),
                       armir_MakeReg(ARMIR_REG_QG, 2)};
  armir_Oper* edef = region_.createOperN(ARMIR_OP_EDEF, gArmirDefaultAttrs, nullptr, 0, dsts, 3, nullptr);
  edef->ident_ = 1;
  armir_Oper* use = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, dsts[1], V(2), V(3), nullptr);
  use->ident_ = 12;
  // One link shows on both lines: the definition lists its user by number under S:, here 12, while
  // the user names an edef under P: by the word and not by its number 1.
  armir_Region::linkUse(use->src1(), edef);
  EXPECT_EQ(Line(edef), "   1. edef             ->  QG0 - QG2  (0xffffffffffffffff)  P:  S: 12. \n");
  EXPECT_NE(Line(use).find("P: edef  S: \n"), std::string::npos) << Line(use);
}

TEST_F(PrintTest, MnemonicSuffixes) {
  // The size is stored as a power of two beside a separate presence bit. The bit is needed because
  // a byte has exponent 0, which would otherwise look like no size at all.
  auto memsize = [](uint32_t log2) { return ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(log2) << ARMIR_ATTR_MEMSIZE_SHIFT); };
  // Each field is tried with a known value and, for several, the first or a later value without a
  // name. Size exponent 3 gives ".d" and 4 gives ".q", but 5 is unknown; condition 13 is "le" and
  // 14 is unknown. A field left at zero can still print: fround without an element size shows
  // ".8", and ftoi without the signed bit shows ".U". The unknown operand size has no dot before
  // it.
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
  // Several fields get values without a name at once, because their replacement texts are long
  // enough to overflow the field.
  armir_OperAttrs all = (uint64_t(5) << ARMIR_ATTR_OPSIZE_SHIFT) | (uint64_t(6) << ARMIR_ATTR_ELSIZE_SHIFT) |
                        ARMIR_ATTR_TZ | ARMIR_ATTR_HAS_ROUND | (uint64_t(7) << ARMIR_ATTR_ROUND_SHIFT) |
                        ARMIR_ATTR_CS | ARMIR_ATTR_HAS_COND | (15u << ARMIR_ATTR_COND_SHIFT);
  std::string m = Mnemonic(ARMIR_OP_FCSEL, all);
  // The expected text is written in full to show the order of the suffixes. "fcsel" takes 5
  // characters, ".UnkCond!" 9 and "UnkOpndSize!" 12, which makes 26, so the cut leaves only "UnkE"
  // of the next one.
  EXPECT_EQ(m, std::string("fcsel.UnkCond!UnkOpndSize!UnkElemSize!.TZ.UnkRm!.CS").substr(0, 30));
}

TEST_F(PrintTest, NodeHeaders) {
  armir_Cfg& g = region_.cfg_;
  g.start_ = NewNode();
  g.stop_ = NewNode();
  armir_Node* n = NewNode();
  // The loop is filled in by hand instead of being built from edges, so each word of the header
  // can be switched separately. It must outlive the header calls below, since the node only points
  // to it.
  armir_Loop loop{};
  loop.number_ = 3;
  loop.head_ = n;
  loop.reducible_ = 0;
  n->number_ = 5;
  n->loop_ = &loop;
  auto header = [](const armir_Node* node) {
    return zt_Capture([&](qlibc_FILE* f) { armir_PrintNode(f, node); });
  };
  EXPECT_EQ(header(n), "[NODE 5] LOOP 3 IRREDUCIBLE HEAD\n");
  loop.reducible_ = 1;
  n->guestEntry_ = 1;
  EXPECT_EQ(header(n), "[NODE 5 GE] LOOP 3 HEAD\n");
  // The node stays in loop 3 but is no longer its head, so just the word HEAD disappears.
  loop.head_ = g.start_;
  EXPECT_EQ(header(n), "[NODE 5 GE] LOOP 3\n");
  // Start and stop nodes are recognised by the graph's start_ and stop_ and print their own label;
  // their numbers are read back, not assumed.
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
  // The edge is kept because the last oper of B gets it as its target further down.
  armir_Edge* back = g.createEdge(b, a, ARMIR_EDGE_FLOW);
  g.createEdge(b, stop, ARMIR_EDGE_FLOW);
  // This edge joins the same two nodes as the flow edge above, so the graphs must show two
  // parallel edges of different kinds.
  g.createEdge(a, b, ARMIR_EDGE_CALLRET);
  armir_Reg v = region_.newVReg(), w = region_.newVReg();
  // The source count is 0, so w is passed but not read; the oper only defines v.
  armir_Oper* def = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &w, 0, v, a->last_);
  // Gives the listing an oper with a guest address set by the test, beside others that keep the
  // default.
  def->guestAddr_ = 0x401000;
  armir_Oper* phi = region_.createPhi(a, v, 2);
  // Only the first of the phi's two sources is linked to a definition, so the golden text also
  // covers an operand without one.
  armir_Region::linkUse(phi->src1(), def);
  // The literal needs 33 bits, so a printer that handled only the low half would change the
  // listing.
  armir_Oper* add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, v, region_.makeLiteral(0x123456789), w, b->last_);
  armir_Region::linkUse(add->src1(), phi);
  armir_Oper* exit = region_.createMcall(1, b->last_);
  armir_CompCode* cc = region_.attachCompCode(exit);
  // The move has no position in a node and is reached through cc->code_ instead. Its source is
  // linked to the add, so the add has a user inside compensation code.
  armir_Oper* ccMove = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &w, 1,
                                                 armir_MakeReg(ARMIR_REG_QG, 3), nullptr);
  armir_Region::linkUse(ccMove->src1(), add);
  cc->code_ = ccMove;
  b->last_->target_ = back;
  // The analyses run after the last edge has been created, so numbers, dominators and loops
  // describe the finished graph. The edge from B back to A makes a loop with A as its head.
  g.numberNodes();
  g.computeDominators();
  g.numberPreorder(true);
  g.buildLoopTree();

  // The first graph below is given this hook to fill in the node's code; the second is given no
  // hook and the last argument set to true.
  auto hook = [](qlibc_FILE* f, const armir_Node* n, void*) { armir_PrintNodeCode(f, n); };
  // The "==" headings keep the outputs apart, so a difference from the golden file shows which
  // printer it comes from.
  std::string text = zt_Capture([&](qlibc_FILE* f) {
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
  // An empty result means a match. Comparing with "" makes the test print the difference itself
  // when it fails.
  std::string diff = zt_CheckGolden(ZT_ARMIR_GOLDEN, text);
  EXPECT_EQ(diff, "");
}

// The operand printers: literal values in full 64-bit hexadecimal (a negative short literal
// included), unknown kinds, names for the literals of macrocall, flag-computation, condition,
// bit-field and guest-flag positions, compensation-code bindings, and the cut at 30
// characters with the full length returned.
TEST_F(PrintTest, OperandPrinterTexts) {
  auto lit = [&](armir_Reg r) {
    char buf[kArmirTextSize];
    armir_PrintLiteral(&region_, buf, r);
    return std::string(buf);
  };
  const armir_Reg slit = armir_MakeReg(ARMIR_REG_SLIT, 0);
  // A short literal holds 16 bits and is sign-extended to 64 before printing: 0x8000 becomes
  // 0xFFFFFFFFFFFF8000, while 0x7FFF has its top bit clear and stays as it is.
  EXPECT_EQ(lit(slit | 0xFFFF), "S0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(lit(slit | 0x8000), "S0xFFFFFFFFFFFF8000");
  EXPECT_EQ(lit(slit | 0x7FFF), "S0x7FFF");
  EXPECT_EQ(lit(slit), "S0x0");
  EXPECT_EQ(lit(region_.makeLiteral(uint64_t(1) << 32)), "L0x100000000");
  // A long literal is not sign-extended: bit 31 is set here and the upper half still prints as
  // absent.
  EXPECT_EQ(lit(region_.makeLiteral(0xFFFFFFFFu)), "L0xFFFFFFFF");
  EXPECT_EQ(lit(region_.makeLiteral(0xFEDCBA9800000001ull)), "L0xFEDCBA9800000001");
  EXPECT_EQ(lit(armir_MakeReg(ARMIR_REG_LLIT, 999)), "UnkLit!");  // past the table's end
  EXPECT_EQ(lit(armir_MakeReg(25, 1)), "UnkLit!");
  EXPECT_EQ(lit(armir_MakeReg(10, 5)), "UnkType!5");
  // Cutting 0x83 to its low five bits would give kind 3, and the value would print as some valid
  // register or literal kind or as another text.
  EXPECT_EQ(lit((uint32_t(0x83) << 16) | 5), "UnkLit!");  // kind bits above bit 20 are not dropped
  EXPECT_EQ(lit(armir_MakeReg(ARMIR_REG_CN, 3)), "CN3");
  EXPECT_EQ(lit(armir_MakeReg(ARMIR_REG_VQG, 2)), "VQG2");

  // Builds a fresh oper for each call, so a usage value set for one case cannot reach another. The
  // position counts from 1 and must not exceed the number of sources, because the walk along next_
  // has no check for the end.
  auto opnd = [&](uint32_t opcode, std::initializer_list<armir_Reg> srcs, uint32_t pos, uint32_t usage = 0) {
    std::vector<armir_Reg> v(srcs);
    armir_Oper* o = region_.createOperN(opcode, gArmirDefaultAttrs, v.data(), uint32_t(v.size()), nullptr, 0, nullptr);
    armir_Opnd* p = o->srcs_;
    for (uint32_t i = 1; i < pos; ++i) p = p->next_;
    // The low bits of the usage select the kind of binding and the bits from 16 up hold its index:
    // 2 | (17 << 16) prints "(QG17)".
    p->ccUsage_ = usage;
    char buf[kArmirTextSize];
    armir_PrintOperand(&region_, buf, o, p);
    return std::string(buf);
  };
  auto s = [](uint32_t v) { return armir_MakeReg(ARMIR_REG_SLIT, v); };
  const armir_Reg r0 = armir_MakeReg(ARMIR_REG_R, 0);
  // The texts are produced while the table is initialised. A literal's name depends on opcode and
  // position: 5 is "Syscall" as the first source of mcall but "S0x5" as the second. For bit fields
  // the low byte is the offset and the next the length, so 0x0810 reads as offset 16, length 8. In
  // the flag mask, 0x14 sets bits 2 and 4, printed as Z and O. A named literal drops its binding,
  // as the last case shows.
  struct Case {
    std::string got, want;
  } cases[] = {
      {opnd(ARMIR_OP_MCALL, {s(5), r0}, 1), "Syscall"},
      {opnd(ARMIR_OP_MCALL, {s(5), s(5)}, 2), "S0x5"},
      {opnd(ARMIR_OP_MEXIT, {s(1)}, 1), "Dispatch"},
      {opnd(ARMIR_OP_MCTP, {s(13)}, 1), "Unimplemented"},
      {opnd(ARMIR_OP_GDCC_ADDR, {r0, s(3)}, 2), "CDynDispatch"},
      {opnd(ARMIR_OP_MFALLBACK, {r0, r0, s(4)}, 3), "Macro Fallback"},
      {opnd(ARMIR_OP_MCALL, {s(6)}, 1), "S0x6"},  // a reserved id has no name
      {opnd(ARMIR_OP_CALCGF, {s(2), r0, r0, s(0x7F)}, 1), kQirOcpDescs[2].name_},
      {opnd(ARMIR_OP_CALCGF, {s(2), r0, r0, s(0x7F)}, 4), "gf:xCaCZSOPA"},
      {opnd(ARMIR_OP_CALCGF, {s(2), r0, r0, s(0x14)}, 4), "gf:ZO"},
      {opnd(ARMIR_OP_CALCGF, {s(999), r0}, 1), "S0x3E7"},
      {opnd(ARMIR_OP_GF2ZF, {s(4), s(3)}, 1), kQirConds[4].name_},
      {opnd(ARMIR_OP_GF2ZF, {s(4), s(3)}, 2), kQirOcpDescs[3].name_},
      {opnd(ARMIR_OP_UBFX, {r0, s(0x0810)}, 2), "o:16,l:8"},
      {opnd(ARMIR_OP_SBFX, {r0, s(0x2003)}, 2), "o:3,l:32"},
      {opnd(ARMIR_OP_BFI, {r0, s(0x0108)}, 2), "o:8,l:1"},
      {opnd(ARMIR_OP_ADD, {r0, s(0x0810)}, 2), "S0x810"},
      {opnd(ARMIR_OP_ADD, {armir_MakeReg(ARMIR_REG_FLAGS, 0)}, 1, 1), "Flags0(.)"},
      {opnd(ARMIR_OP_ADD, {V(4)}, 1, 2 | (17u << 16)), "V4(QG17)"},
      {opnd(ARMIR_OP_ADD, {V(4)}, 1, 3 | (2u << 16)), "V4(N2)"},
      {opnd(ARMIR_OP_ADD, {V(4)}, 1, 4 | (1u << 16)), "V4(CN1)"},
      {opnd(ARMIR_OP_ADD, {V(4)}, 1, 5 | (15u << 16)), "V4(SimdG15)"},
      {opnd(ARMIR_OP_ADD, {V(4)}, 1, 6 | (15u << 16)), "V4(UnkCcUsage!)"},
      {opnd(ARMIR_OP_ADD, {s(0xFFFF)}, 1, 2 | (3u << 16)), "S0xFFFFFFFFFFFFFFFF(QG3)"},
      {opnd(ARMIR_OP_MCALL, {s(5)}, 1, 2), "Syscall"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // A phi prints its operands as plain registers, whatever they carry.
  armir_Node* n = NewNode();
  armir_Oper* phi = region_.createPhi(n, V(9), 1);
  // On an add this usage would append "(QG0)".
  phi->srcs_->ccUsage_ = 2;
  char buf[kArmirTextSize];
  armir_PrintOperand(&region_, buf, phi, phi->srcs_);
  EXPECT_STREQ(buf, "V9");

  // Cut at 30 characters; the result is the length the whole text has.
  armir_Oper* o = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
  armir_Opnd* big = region_.appendSrc(o, region_.makeLiteral(0xFEDCBA9876543210ull));
  big->ccUsage_ = 5 | (15u << 16);
  // Filling the buffer first proves that the terminator is written by the printer and was not
  // there already.
  memset(buf, 'x', sizeof buf);
  // The text has 19 + 9 = 28 characters and fits whole.
  EXPECT_EQ(armir_PrintOperand(&region_, buf, o, big), int(strlen("L0xFEDCBA9876543210(SimdG15)")));
  EXPECT_STREQ(buf, "L0xFEDCBA9876543210(SimdG15)");
  big->ccUsage_ = 6;
  memset(buf, 'x', sizeof buf);
  // The longer binding makes 19 + 13 = 32 characters, so the last two, "!)", are lost while the
  // result still says 32.
  EXPECT_EQ(armir_PrintOperand(&region_, buf, o, big), int(strlen("L0xFEDCBA9876543210(UnkCcUsage!)")));
  EXPECT_EQ(std::string(buf), std::string("L0xFEDCBA9876543210(UnkCcUsage!)").substr(0, 30));
  EXPECT_EQ(buf[kArmirTextSize - 1], 0);
  EXPECT_EQ(armir_PrintTextOut(&region_, buf, "%s", std::string(40, 'a').c_str()), 40);
  EXPECT_EQ(std::string(buf), std::string(30, 'a'));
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
  // The node only borrows the block, which stays owned by the unique_ptr.
  a->qirCode_ = qir.get();
  // The closing bar makes the end of the text visible: missing or extra newlines change the
  // string, and empty output becomes "|".
  auto Text = [&](const std::function<void(qlibc_FILE*)>& body) { return zt_Capture(body) + "|"; };
  const std::string add = "0x0000000000000000    add64                              QG0     "
                          "                           QG1                                -    "
                          "                              QG0   \n";
  const std::string sub = "0x0000000000000000    sub64                              QG6     "
                          "                           QG0                                -    "
                          "                              QG6   \n";
  // The columns up to OP3 are each 35 characters wide, for example 10 + 25 for the first and 3 +
  // 32 for an operand.
  const std::string heading = std::string("GUEST ADDR") + std::string(25, ' ') + "OPERNAME" + std::string(27, ' ') +
                              "OP1" + std::string(32, ' ') + "OP2" + std::string(32, ' ') + "OP3" +
                              std::string(32, ' ') + "RES   FLAGS\n";
  std::string qirText = Text([&](qlibc_FILE* f) { armir_PrintNodeQir(f, a); });
  std::string none = Text([&](qlibc_FILE* f) { armir_PrintNodeQir(f, b); });
  std::string dump = Text([&](qlibc_FILE* f) { region_.dumpNodes(f); });
  EXPECT_EQ(none, "|");
  EXPECT_EQ(qirText, heading + add + sub + "|");
  // Each node ends with a blank line, so the second node, without code, is just its header and
  // that line.
  EXPECT_EQ(dump, "[NODE 0]\n" + heading + add + sub + "\n[NODE 1]\n\n|");
  // The node outlives this test body's block, so the pointer is cleared before the unique_ptr
  // frees it.
  a->qirCode_ = nullptr;
}

}  // namespace
