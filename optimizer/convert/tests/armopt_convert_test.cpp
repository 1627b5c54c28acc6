// QIR to armir over hand-made graphs of small QIR blocks: begin and end opers, guest
// instruction counting, exits along the node's edges or into STOP with their compensation
// code, narrowed literals of 32-bit opers, the binding of edges into STOP, and entry nodes
// for region entries also reached from inside the region; every converted oper fits its
// operand format. The edge cases of the families are kept as full listings in
// golden/listings.txt (BLESS=1 refreshes it).
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/msem_macrocall_desc.h"
#include "ir/qir.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_convert.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_golden.h"

namespace {

class ConvertTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    cfg().start_ = cfg().createNode();
    cfg().stop_ = cfg().createNode();
  }
  armir_Cfg& cfg() { return region_.cfg_; }

  armir_Node* Node(uint64_t addr, qir_Block** code) {
    blocks_.emplace_back(new qir_Block);
    qir_Block* b = blocks_.back().get();
    qir_ResetBlock(b);
    b->guestStart_ = addr;
    armir_Node* n = cfg().createNode();
    n->qirCode_ = b;
    n->guestAddr_ = addr;
    *code = b;
    return n;
  }
  armir_Edge* Edge(armir_Node* from, armir_Node* to, uint32_t slot = ARMIR_EDGE_FLOW) {
    return cfg().createEdge(from, to, slot);
  }
  static qir_Oper* At(qir_Oper* o, uint64_t addr) {
    o->guestAddr_ = addr;
    return o;
  }
  static qir_Oper* Jmp(qir_Block* b, uint64_t addr, uint64_t target) {
    return At(qir_Emit1(b, QIR_JMP, qir_MakeCodeLiteral(b, target), 0), addr);
  }
  static void End(qir_Block* b) { qir_Emit1(b, QIR_END, 0, 0); }

  // Three guest entries: H, a loop head that C's call returns to; C, reached only by the
  // call-return edge; L, reached only from START.
  struct EntryNodes {
    armir_Node *H, *C, *L;
  };
  EntryNodes BuildLoopHeadEntries() {
    qir_Block *h, *c, *lone;
    armir_Node* H = Node(0x1000, &h);
    armir_Node* C = Node(0x3000, &c);
    armir_Node* L = Node(0x4000, &lone);
    At(qir_Emit3(h, QIR_JMPNZ, qir_MakeCodeLiteral(h, 0x1000), qir_MakeCodeLiteral(h, 0x1005),
                 qir_ArgQG(QIR_QG_RCX), 0),
       0x1003);
    Jmp(h, 0x1003, 0x1005);
    End(h);
    Jmp(c, 0x3000, 0x9000);
    End(c);
    Jmp(lone, 0x4000, 0x9000);
    End(lone);
    Edge(cfg().start_, H);
    Edge(H, H);
    Edge(H, cfg().stop_);
    Edge(C, cfg().stop_);
    Edge(C, H, ARMIR_EDGE_CALLRET);
    Edge(cfg().start_, L);
    Edge(L, cfg().stop_);
    H->guestEntry_ = L->guestEntry_ = 1;
    return {H, C, L};
  }

  // The node's opers between begin and end, as opcode names.
  static std::string Listing(const armir_Node* n) {
    std::string s;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) s += std::string(kArmirOpInfo[o->opcode_].name_) + " ";
    return s;
  }

  std::vector<std::unique_ptr<qir_Block>> blocks_;
};

TEST_F(ConvertTest, NodesGetBeginAndEndAndCountGuestInstructions) {
  qir_Block *a, *empty;
  armir_Node* A = Node(0x1000, &a);
  armir_Node* D = Node(0x2000, &empty);
  // Two opers of one instruction, then one of the next, then the exit.
  At(qir_Emit1(a, QIR_MOV64, qir_ArgQG(QIR_QG_RBX), qir_ArgQG(QIR_QG_RAX)), 0x1000);
  At(qir_Emit1(a, QIR_MOV64, qir_ArgQG(QIR_QG_RCX), qir_ArgQG(QIR_QG_RDX)), 0x1000);
  At(qir_Emit2(a, QIR_SHL32, qir_ArgQG(QIR_QG_RAX), qir_ArgS(3), qir_ArgQG(QIR_QG_RAX)), 0x1003);
  Jmp(a, 0x1006, 0x9000);
  End(a);
  qir_Emit1(empty, QIR_MOV64, qir_ArgQG(QIR_QG_RBX), qir_ArgQG(QIR_QG_RAX))->opcode_ = QIR_DELETED;
  End(empty);
  Edge(cfg().start_, A);
  Edge(A, cfg().stop_);
  Edge(cfg().start_, D);
  gZorOptStats.guest_opers_num = 0;
  armopt_ConvertRegion(&region_);
  EXPECT_EQ(gZorOptStats.guest_opers_num, 3u);
  for (armir_Node* n : {cfg().start_, cfg().stop_, D}) {
    ASSERT_NE(n->first_, nullptr);
    EXPECT_EQ(n->first_->opcode_, uint32_t(ARMIR_OP_BEGIN));
    EXPECT_EQ(n->last_->opcode_, uint32_t(ARMIR_OP_END));
    EXPECT_EQ(n->first_->next_, n->last_);
  }
  EXPECT_EQ(D->first_->guestAddr_, 0x2000u);
  EXPECT_EQ(cfg().start_->first_->guestAddr_, ~uint64_t(0));
  EXPECT_EQ(Listing(A), "mov mov lsl vpi leave ");
  EXPECT_EQ(region_.flags_ & 1, 1u);
}

// A 32-bit oper never keeps a literal above 32 bits; -1 becomes 0xFFFFFFFF.
TEST_F(ConvertTest, LiteralsOf32BitOpersAreNarrowed) {
  qir_Block* a;
  armir_Node* A = Node(0x1000, &a);
  At(qir_Emit2(a, QIR_SHL32, qir_ArgQG(QIR_QG_RAX), qir_MakeLiteral(a, ~uint64_t(0)), qir_ArgQG(QIR_QG_RAX)), 0x1000);
  At(qir_Emit2(a, QIR_SHL64, qir_ArgQG(QIR_QG_RAX), qir_MakeLiteral(a, ~uint64_t(0)), qir_ArgQG(QIR_QG_RAX)), 0x1003);
  Jmp(a, 0x1006, 0x9000);
  End(a);
  Edge(cfg().start_, A);
  Edge(A, cfg().stop_);
  armopt_ConvertRegion(&region_);
  armir_Oper* shl32 = A->first_->next_;
  armir_Oper* shl64 = shl32->next_;
  EXPECT_EQ(region_.literalOf(shl32->src2()->reg_), 0xFFFFFFFFu);
  EXPECT_EQ(region_.literalOf(shl64->src2()->reg_), ~uint64_t(0));
}

// A conditional jump leaves along the node's own edge when its target is a node of the
// region, and into STOP otherwise; its exit carries both addresses.
TEST_F(ConvertTest, ConditionalJumpTakesTheEdgeToItsTarget) {
  qir_Block *a, *b;
  armir_Node* A = Node(0x1000, &a);
  armir_Node* B = Node(0x2000, &b);
  At(qir_Emit3(a, QIR_JMPNZ, qir_MakeCodeLiteral(a, 0x2000), qir_MakeCodeLiteral(a, 0x1005), qir_ArgQG(QIR_QG_RCX), 0), 0x1003);
  Jmp(a, 0x1003, 0x1005);
  End(a);
  Jmp(b, 0x2000, 0x3000);
  End(b);
  Edge(cfg().start_, A);
  armir_Edge* toB = Edge(A, B);
  armir_Edge* aOut = Edge(A, cfg().stop_);
  armir_Edge* bOut = Edge(B, cfg().stop_);
  armopt_ConvertRegion(&region_);
  EXPECT_EQ(Listing(A), "cmp vpi branch leave ");
  armir_Oper* br = toB->oper_;
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->opcode_, uint32_t(ARMIR_OP_BRANCH));
  EXPECT_EQ(br->target_, toB);
  ASSERT_NE(br->compCode_, nullptr);
  EXPECT_EQ(br->compCode_->guestAddrKind_, 2u);
  EXPECT_EQ(br->compCode_->guestAddr1_, 0x2000u);
  EXPECT_EQ(br->compCode_->guestAddr2_, 0x1005u);
  ASSERT_NE(aOut->oper_, nullptr);
  EXPECT_EQ(aOut->oper_->opcode_, uint32_t(ARMIR_OP_LEAVE));
  ASSERT_NE(bOut->oper_, nullptr);
  EXPECT_EQ(bOut->oper_->opcode_, uint32_t(ARMIR_OP_LEAVE));
}

// A call leaves twice (the call and the leave to its return address): two edges into STOP
// bind the two nearest exits, the first edge of STOP's list (the newest) the last exit.
TEST_F(ConvertTest, EdgesIntoStopBindTheNearestFreeExits) {
  qir_Block* a;
  armir_Node* A = Node(0x1000, &a);
  At(qir_Emit2(a, QIR_CALL, qir_MakeCodeLiteral(a, 0x5000), qir_ArgS(0), 0), 0x1000);
  Jmp(a, 0x1000, 0x1005);
  End(a);
  Edge(cfg().start_, A);
  armir_Edge* first = Edge(A, cfg().stop_);
  armir_Edge* second = Edge(A, cfg().stop_);
  armopt_ConvertRegion(&region_);
  EXPECT_EQ(Listing(A), "vpi call leave ");
  // STOP's predecessor list holds the newest edge first: it takes the last exit.
  ASSERT_NE(second->oper_, nullptr);
  ASSERT_NE(first->oper_, nullptr);
  EXPECT_EQ(second->oper_->opcode_, uint32_t(ARMIR_OP_LEAVE));
  EXPECT_EQ(first->oper_->opcode_, uint32_t(ARMIR_OP_CALL));
  EXPECT_EQ(first->oper_->target_, first);
}

// An entry that is also a loop head gets an entry node of its own with a branch to it, and
// the call-return edge moves with the entry; an entry reached only from START stays.
TEST_F(ConvertTest, EntriesReachedFromInsideGetEntryNodes) {
  const auto [H, C, L] = BuildLoopHeadEntries();
  armopt_ConvertRegion(&region_);
  armopt_InsertGuestEntryNodes(&region_);
  armir_Node* P = nullptr;
  uint32_t fromStart = 0;
  for (armir_Edge* e = cfg().start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    ++fromStart;
    EXPECT_NE(e->to_, H);
    if (e->to_ != L) P = e->to_;
  }
  EXPECT_EQ(fromStart, 2u);
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(Listing(P), "branch ");
  EXPECT_EQ(P->first_->guestAddr_, 0x1000u);
  armir_Oper* br = P->first_->next_;
  ASSERT_NE(br->target_, nullptr);
  EXPECT_EQ(br->target_->to_, H);
  EXPECT_EQ(br->compCode_->guestAddr1_, 0x1000u);
  EXPECT_EQ(P->guestEntry_, 1);
  EXPECT_EQ(H->guestEntry_, 0);
  EXPECT_EQ(L->guestEntry_, 1);
  EXPECT_EQ(H->preds_[ARMIR_EDGE_CALLRET].head_, nullptr);
  ASSERT_NE(P->preds_[ARMIR_EDGE_CALLRET].head_, nullptr);
  EXPECT_EQ(P->preds_[ARMIR_EDGE_CALLRET].head_->from_, C);
}

// The families on one-node regions: each case's QIR (then a jump out) and the armir it
// becomes, by opcode names, with a check of what the names do not show.
struct FamilyCase {
  const char* what;
  std::function<void(qir_Block*)> build;
  const char* listing;  // before the closing vpi and leave
  std::function<void(armir_Region*, armir_Node*)> check;
};

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX), kRcx = qir_ArgQG(QIR_QG_RCX), kRdx = qir_ArgQG(QIR_QG_RDX),
              kRbx = qir_ArgQG(QIR_QG_RBX), kRsp = qir_ArgQG(QIR_QG_RSP);

armir_Oper* Nth(armir_Node* n, int i) {
  armir_Oper* o = n->first_->next_;
  while (i-- > 0) o = o->next_;
  return o;
}

const FamilyCase kFamilies[] = {
    {"an ALU oper that defines flags and overwrites its second operand copies it first",
     [](qir_Block* b) { qir_Emit2Flags(b, QIR_ADD32, kRcx, kRax, kRax, 0x7D); }, "mov add calcgf ",
     [](armir_Region* r, armir_Node* n) {
       armir_Oper* calcgf = Nth(n, 2);
       EXPECT_EQ(r->literalOf(calcgf->src1()->reg_), 3u);  // add32's flag kind
       EXPECT_EQ(calcgf->src3()->reg_, Nth(n, 0)->firstDef()->reg_);
       EXPECT_TRUE(Nth(n, 1)->attrs_ & ARMIR_ATTR_T32);
     }},
    {"an ALU oper whose flags nobody defines has no calcgf",
     [](qir_Block* b) { qir_Emit2Flags(b, QIR_ADD64, kRcx, kRdx, kRax, 0); }, "add ", nullptr},
    {"a remainder followed by its quotient divides once",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_SMOD32, kRax, kRcx, kRdx);
       qir_Emit2(b, QIR_SDIV32, kRax, kRcx, kRbx);
     },
     "sdiv mul sub mov ", nullptr},
    {"a remainder overwriting its dividend leaves the division on its own",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_UMOD64, kRax, kRcx, kRax);
       qir_Emit2(b, QIR_UDIV64, kRax, kRcx, kRbx);
     },
     "udiv mul sub udiv ", nullptr},
    {"a 32-bit multiply with its high half of the same operands is one umull",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRbx);
       qir_Emit2(b, QIR_UMMUL32, kRax, kRcx, kRdx);
     },
     "umull ", [](armir_Region*, armir_Node* n) { EXPECT_NE(Nth(n, 0)->firstDef()->next_, nullptr); }},
    // The high half then reads the product, not the operand the multiply overwrote.
    {"a multiply whose product overwrites an operand leaves the high half on its own",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRax);
       qir_Emit2(b, QIR_UMMUL32, kRax, kRcx, kRdx);
     },
     "mul umulh ", nullptr},
    {"rotate left by 8 is rotate right by 24; by 64, a move",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_ROL32, kRax, qir_ArgS(8), kRax);
       qir_Emit2(b, QIR_ROL64, kRcx, qir_ArgS(64), kRcx);
     },
     "ror mov ", [](armir_Region* r, armir_Node* n) { EXPECT_EQ(r->literalOf(Nth(n, 0)->src2()->reg_), 24u); }},
    {"bcmp of INT_NZ compares with 0 and selects on ne; ADD_CARRY uses cmn and cs",
     [](qir_Block* b) {
       qir_Emit3(b, QIR_BCMP64, qir_ArgS(1), kRax, kRcx, kRdx);
       qir_Emit3(b, QIR_BCMP64, qir_ArgS(8), kRax, kRcx, kRdx);
     },
     "cmp csel cmn csel ",
     [](armir_Region* r, armir_Node* n) {
       EXPECT_EQ(r->literalOf(Nth(n, 0)->src2()->reg_), 0u);
       EXPECT_EQ((Nth(n, 1)->attrs_ >> ARMIR_ATTR_COND_SHIFT) & 0xF, uint32_t(ARMIR_NE));
       EXPECT_EQ((Nth(n, 3)->attrs_ >> ARMIR_ATTR_COND_SHIFT) & 0xF, uint32_t(ARMIR_CS));
     }},
    {"getflag of Z selects on gf2zf; of A reads the host-frame byte at 1062",
     [](qir_Block* b) {
       qir_Emit1(b, QIR_GETFLAG, qir_ArgS(2), kRax);
       qir_Emit1(b, QIR_GETFLAG, qir_ArgS(6), kRcx);
     },
     "gf2zf csel ldr ",
     [](armir_Region* r, armir_Node* n) {
       armir_Oper* ldr = Nth(n, 2);
       EXPECT_TRUE(ldr->attrs_ & ARMIR_ATTR_HOST);
       EXPECT_EQ(r->literalOf(ldr->src2()->reg_), 1062u);
     }},
    {"a 64-bit lea feeding only a load of its scale is folded into it",
     [](qir_Block* b) {
       const qir_Arg v = qir_NewVreg(b);
       qir_Emit3(b, QIR_LEA64, kRax, kRcx, kQirNoArg, v)->extra_ = 3;
       qir_Emit1(b, QIR_LOAD64, v, kRdx);
     },
     "ldr ",
     [](armir_Region*, armir_Node* n) {
       armir_Oper* ldr = Nth(n, 0);
       EXPECT_TRUE(ldr->attrs_ & ARMIR_ATTR_SCALED);
       EXPECT_NE(ldr->compCode_, nullptr);
     }},
    {"a lea whose scale is not the access's stays an add with a shifted index",
     [](qir_Block* b) {
       const qir_Arg v = qir_NewVreg(b);
       qir_Emit3(b, QIR_LEA64, kRax, kRcx, kQirNoArg, v)->extra_ = 2;
       qir_Emit1(b, QIR_LOAD64, v, kRdx);
     },
     "add ldr ", [](armir_Region*, armir_Node* n) { EXPECT_TRUE(Nth(n, 0)->attrs_ & ARMIR_ATTR_SHIFTED); }},
    {"a host load has no compensation code; a guest load names its own address",
     [](qir_Block* b) {
       qir_Emit1(b, QIR_LOAD32H, kRax, kRcx);
       qir_Emit1(b, QIR_LOAD32, kRax, kRcx);
     },
     "ldr ldr ",
     [](armir_Region*, armir_Node* n) {
       EXPECT_TRUE(Nth(n, 0)->attrs_ & ARMIR_ATTR_HOST);
       EXPECT_EQ(Nth(n, 0)->compCode_, nullptr);
       ASSERT_NE(Nth(n, 1)->compCode_, nullptr);
       EXPECT_EQ(Nth(n, 1)->compCode_->guestAddr1_, 0x1000u);
     }},
    {"a store under a test writes guest memory only when the test is zero: no load back",
     [](qir_Block* b) { qir_Emit3(b, QIR_STOREZ8, kRdx, kRax, kRcx, 0); }, "cmp add csel str ", nullptr},
    {"a push of the return address fuses with the putrc of it",
     [](qir_Block* b) {
       qir_Emit1(b, QIR_PUTRC, qir_MakeLiteral(b, 0x401234), 0);
       qir_Emit2(b, QIR_STOREDB64, kRsp, qir_MakeLiteral(b, 0x401234), 0);
     },
     // The return address reaches the putrc through a register.
     "mov putrc2 ",
     [](armir_Region*, armir_Node* n) {
       armir_Oper* o = Nth(n, 1);
       armir_Opnd* last = o->srcs_;
       while (last->next_) last = last->next_;
       EXPECT_EQ(last->reg_, armir_MakeReg(ARMIR_REG_QG, QIR_QG_RSP));
     }},
    {"vector macrocall arguments and results use the 16-byte slots at 528",
     [](qir_Block* b) {
       qir_Emit2(b, QIR_SPUTARG, qir_ArgSimdG(3), qir_ArgS(1), 0);
       qir_Emit1(b, QIR_FGETRES64, qir_ArgS(0), qir_ArgSimdG(4));
     },
     "vstr vldr ",
     [](armir_Region* r, armir_Node* n) {
       EXPECT_EQ(r->literalOf(Nth(n, 0)->src2()->reg_), 544u);
       EXPECT_EQ((Nth(n, 0)->attrs_ >> ARMIR_ATTR_OPSIZE_SHIFT) & 7, 4u);
       EXPECT_EQ(r->literalOf(Nth(n, 1)->src2()->reg_), 528u);
       EXPECT_TRUE(Nth(n, 1)->attrs_ & ARMIR_ATTR_HOST);
     }},
    {"the host's status word is rearranged into the guest's bits",
     [](qir_Block* b) { qir_Emit2(b, QIR_HOSTCTXELEM, qir_ArgS(0), qir_ArgS(0), kRax); }, "vmrs and lsr and and lsl or or and lsl or ",
     nullptr},
    {"a fourth macrocall argument goes to the host frame at 1048",
     [](qir_Block* b) { qir_Emit2(b, QIR_PUTARG, kRax, qir_ArgS(4), 0); }, "str ",
     [](armir_Region* r, armir_Node* n) { EXPECT_EQ(r->literalOf(Nth(n, 0)->src2()->reg_), 1048u); }},
};

TEST_F(ConvertTest, FamiliesConvertAsListed) {
  for (const FamilyCase& fc : kFamilies) {
    SCOPED_TRACE(fc.what);
    TearDown();
    SetUp();
    qir_Block* a;
    armir_Node* A = Node(0x1000, &a);
    fc.build(a);
    for (uint32_t i = 0; i < a->operCount_; ++i) a->opers_[i].guestAddr_ = 0x1000;
    Jmp(a, 0x1000, 0x9000);
    End(a);
    Edge(cfg().start_, A);
    Edge(A, cfg().stop_);
    armopt_ConvertRegion(&region_);
    EXPECT_EQ(Listing(A), std::string(fc.listing) + "vpi leave ");
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    EXPECT_EQ(zt_OperFormatProblem(region_), "");
    if (fc.check) fc.check(&region_, A);
  }
}

}  // namespace

// ---- Listings --------------------------------------------------------------------------
// The edge cases of the conversion as full listings: each case's QIR, then the armir the
// stages "armir_init" (and "ige" where the case says so) leave, node by node with the edges
// and the opers bound to them, then every compensation-code record. The listings are kept in
// golden/listings.txt (BLESS=1 refreshes it); a change of the conversion shows there.

const char* NodeName(const armir_Cfg& cfg, const armir_Node* n) {
  return n == cfg.start_ ? "START NODE" : n == cfg.stop_ ? "STOP NODE" : "NODE";
}

std::string PrintQir(const armir_Cfg& cfg) {
  zt_CaptureStream s;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (!n->qirCode_) continue;
    qlibc_fprintf(s.file(), "[NODE %d%s] at 0x%llx\n", int(n->number_), n->guestEntry_ ? " GE" : "",
                  (unsigned long long)n->qirCode_->guestStart_);
    armir_PrintNodeQir(s.file(), n);
  }
  return s.take();
}

std::string PrintArmir(const armir_Cfg& cfg) {
  zt_CaptureStream s;
  qlibc_FILE* out = s.file();
  std::vector<const armir_Oper*> withCc;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    armir_PrintNode(out, n);
    armir_PrintNodeCode(out, n);
    for (const armir_Oper* o = n->first_; o; o = o->next_) {
      if (o->compCode_) withCc.push_back(o);
      if (o == n->last_) break;
    }
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      qlibc_fprintf(out, "  edge %d to [%s %d]:", int(e->number_), NodeName(cfg, e->to_), int(e->to_->number_));
      if (e->oper_) qlibc_fprintf(out, " %d. %s", int(e->oper_->ident_), kArmirOpInfo[e->oper_->opcode_].name_);
      else qlibc_fprintf(out, " unbound");
      qlibc_fprintf(out, "\n");
    }
    for (const armir_Edge* e = n->preds_[ARMIR_EDGE_CALLRET].head_; e; e = e->predNext_)
      qlibc_fprintf(out, "  call-return edge from [%s %d]\n", NodeName(cfg, e->from_), int(e->from_->number_));
  }
  if (!withCc.empty()) qlibc_fprintf(out, "compensation code:\n");
  for (const armir_Oper* o : withCc) {
    const armir_CompCode* cc = o->compCode_;
    qlibc_fprintf(out, "  %d. %s: guest addresses", int(o->ident_), kArmirOpInfo[o->opcode_].name_);
    if (cc->guestAddrKind_ == 0) qlibc_fprintf(out, " none");
    if (cc->guestAddrKind_ >= 1) qlibc_fprintf(out, " 0x%llx", (unsigned long long)cc->guestAddr1_);
    if (cc->guestAddrKind_ == 2) qlibc_fprintf(out, " (held) 0x%llx (not)", (unsigned long long)cc->guestAddr2_);
    if (cc->guestAddrKind_ > 2) qlibc_fprintf(out, " kind %u", cc->guestAddrKind_);
    qlibc_fprintf(out, ", written");
    for (uint32_t g = 0; g < kQirGuestRegCount; ++g)
      if (cc->qgWritten_ >> g & 1) qlibc_fprintf(out, " QG%u", g);
    qlibc_fprintf(out, "\n");
  }
  return s.take();
}

struct ListingCase {
  const char* what;
  // Builds the region's nodes, their QIR and their edges.
  std::function<void()> build;
  bool ige;  // run "ige" after "armir_init"
};

// The first macrocall whose category byte is exactly `category`.
uint32_t MacrocallOfCategory(uint8_t category) {
  for (uint32_t i = 0; i < kMsemMacrocallCount; ++i)
    if (kMacrocallDescs[i].name_ && kMacrocallDescs[i].category_ == category) return i;
  return ~0u;
}

TEST_F(ConvertTest, ListingsMatchTheGolden) {
  // One node at 0x1000 holding the opers `body` makes (each at 0x1000 unless it says
  // otherwise), then a jump out to 0x9000.
  auto oneNode = [this](std::function<void(qir_Block*)> body) {
    return [this, body] {
      qir_Block* a;
      armir_Node* A = Node(0x1000, &a);
      body(a);
      for (uint32_t i = 0; i < a->operCount_; ++i)
        if (a->opers_[i].guestAddr_ == 0) a->opers_[i].guestAddr_ = 0x1000;
      Jmp(a, a->operCount_ ? a->opers_[a->operCount_ - 1].guestAddr_ : 0x1000, 0x9000);
      End(a);
      Edge(cfg().start_, A);
      Edge(A, cfg().stop_);
    };
  };
  const uint32_t mcall16 = MacrocallOfCategory(0x16);
  ASSERT_NE(mcall16, ~0u);
  const std::vector<ListingCase> cases = {
      {"guest instructions: two opers at one address count once, a change of address once more; a node of "
       "deleted opers gets only begin and end",
       [this] {
         qir_Block *a, *d;
         armir_Node* A = Node(0x1000, &a);
         armir_Node* D = Node(0x2000, &d);
         At(qir_Emit1(a, QIR_MOV64, kRax, kRbx), 0x1000);
         At(qir_Emit1(a, QIR_MOV64, kRdx, kRcx), 0x1000);
         At(qir_Emit2(a, QIR_SHL32, kRax, qir_ArgS(3), kRax), 0x1003);
         Jmp(a, 0x1006, 0x9000);
         End(a);
         qir_Emit1(d, QIR_MOV64, kRax, kRbx)->opcode_ = QIR_DELETED;
         End(d);
         Edge(cfg().start_, A);
         Edge(A, cfg().stop_);
         Edge(cfg().start_, D);
       },
       false},
      {"store32 to an immediate address: the address through a fresh V, the value stays a literal",
       oneNode([](qir_Block* b) { qir_Emit2(b, QIR_STORE32, qir_MakeLiteral(b, 0x601000), qir_MakeLiteral(b, 0x12345678), kQirNoArg); }),
       false},
      {"add32 of -1 carries 0xFFFFFFFF after armir_init; add64 keeps -1",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_ADD32, kRax, qir_MakeLiteral(b, ~uint64_t(0)), kRax);
         qir_Emit2(b, QIR_ADD64, kRcx, qir_MakeLiteral(b, ~uint64_t(0)), kRcx);
       }),
       false},
      {"calcgf after flag-setting ALU opers: the second operand copied first when the result overwrites it; "
       "none when no flag is defined",
       oneNode([](qir_Block* b) {
         qir_Emit2Flags(b, QIR_ADD32, kRcx, kRax, kRax, 0x7D);
         qir_Emit2Flags(b, QIR_SUB64, kRax, kRcx, kRdx, 0x7D);
         qir_Emit2Flags(b, QIR_AND32, kRbx, qir_ArgS(0xFF), kRbx, 0x3D);
         qir_Emit2Flags(b, QIR_XOR64, kRdx, kRbx, kRdx, 0);
       }),
       false},
      {"smod32 then sdiv32 of the same operands: one sdiv, the quotient moved",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_SMOD32, kRax, kRcx, kRdx);
         qir_Emit2(b, QIR_SDIV32, kRax, kRcx, kRbx);
       }),
       false},
      {"umod64 overwriting its dividend: the udiv64 after it divides again",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_UMOD64, kRax, kRcx, kRax);
         qir_Emit2(b, QIR_UDIV64, kRax, kRcx, kRbx);
       }),
       false},
      {"mul32 then ummul32 or smmul32 of the same operands: one umull or smull with two results; of other "
       "operands, or over an operand, apart",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRbx);
         qir_Emit2(b, QIR_UMMUL32, kRax, kRcx, kRdx);
         qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRbx);
         qir_Emit2(b, QIR_SMMUL32, kRax, kRcx, kRdx);
         qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRbx);
         qir_Emit2(b, QIR_UMMUL32, kRax, kRdx, kRdx);
         qir_Emit2(b, QIR_MUL32, kRax, kRcx, kRax);
         qir_Emit2(b, QIR_UMMUL32, kRax, kRcx, kRdx);
       }),
       false},
      {"rol by immediates 8 (ror 24), 0 and 64 (moves), and by a register (ror by the width less it)",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_ROL32, kRax, qir_ArgS(8), kRax);
         qir_Emit2(b, QIR_ROL32, kRax, qir_ArgS(0), kRcx);
         qir_Emit2(b, QIR_ROL64, kRcx, qir_ArgS(64), kRcx);
         qir_Emit2(b, QIR_ROL64, kRdx, kRcx, kRdx);
       }),
       false},
      {"extr by immediates 0 (the second operand), 64 (the first), 12 (extr), and by a register (the "
       "shift sequence with selects for 0 and 64)",
       oneNode([](qir_Block* b) {
         qir_Emit3(b, QIR_EXTR64, kRax, kRcx, qir_ArgS(0), kRdx);
         qir_Emit3(b, QIR_EXTR64, kRax, kRcx, qir_ArgS(64), kRdx);
         qir_Emit3(b, QIR_EXTR32, kRax, kRcx, qir_ArgS(12), kRdx);
         qir_Emit3(b, QIR_EXTR64, kRax, kRcx, kRbx, kRdx);
       }),
       false},
      {"bcmp conditions 0-9 (cmp or cmn, with 0 or the third operand, and the select's condition), an FP "
       "condition (no compare) and one above 19",
       oneNode([](qir_Block* b) {
         for (uint32_t k = 0; k < 10; ++k) qir_Emit3(b, QIR_BCMP64, qir_ArgS(k), kRax, kRcx, kRdx);
         qir_Emit3(b, QIR_BCMP32, qir_ArgS(QIR_BCMP_COND_FP_L), kRax, kRcx, kRdx);
         qir_Emit3(b, QIR_BCMP32, qir_ArgS(20), kRax, kRcx, kRdx);
       }),
       false},
      {"getflag of each flag: conditions through gf2zf, aC and A from the host-frame bytes 1057 and 1062",
       oneNode([](qir_Block* b) {
         for (uint32_t i = 0; i < 7; ++i) qir_Emit1(b, QIR_GETFLAG, qir_ArgS(i), kRax);
       }),
       false},
      {"lea64 whose V feeds only a load of its scale: one scaled ldr",
       oneNode([](qir_Block* b) {
         const qir_Arg v = qir_NewVreg(b);
         qir_Emit3(b, QIR_LEA64, kRax, kRcx, kQirNoArg, v)->extra_ = 3;
         qir_Emit1(b, QIR_LOAD64, v, kRdx);
       }),
       false},
      {"lea64 with a displacement feeding only a store: the base added first, then one str",
       oneNode([](qir_Block* b) {
         const qir_Arg v = qir_NewVreg(b);
         qir_Emit3(b, QIR_LEA64, kRax, kRcx, qir_ArgS(0x40), v);
         qir_Emit2(b, QIR_STORE32, v, kRdx, kQirNoArg);
       }),
       false},
      {"lea not folded: lea32, a second reader of the V, a scale other than the access's",
       oneNode([](qir_Block* b) {
         const qir_Arg v1 = qir_NewVreg(b), v2 = qir_NewVreg(b), v3 = qir_NewVreg(b);
         qir_Emit3(b, QIR_LEA32, kRax, kRcx, kQirNoArg, v1)->extra_ = 2;
         qir_Emit1(b, QIR_LOAD32, v1, kRdx);
         qir_Emit3(b, QIR_LEA64, kRax, kRcx, kQirNoArg, v2)->extra_ = 3;
         qir_Emit1(b, QIR_LOAD64, v2, kRdx);
         qir_Emit2(b, QIR_ADD64, v2, kRbx, kRbx);
         qir_Emit3(b, QIR_LEA64, kRax, kRcx, kQirNoArg, v3)->extra_ = 2;
         qir_Emit1(b, QIR_LOAD64, v3, kRdx);
       }),
       false},
      {"storez32: guest memory is written only when the test is zero, the store otherwise going to a scratch "
       "slot of the host frame (no read back of the guest's bytes)",
       oneNode([](qir_Block* b) { qir_Emit3(b, QIR_STOREZ32, kRdx, kRax, kRcx, kQirNoArg); }), false},
      {"jmp to another node of the region: vpi and branch; to an address outside: vpi and leave",
       [this] {
         qir_Block *a, *b;
         armir_Node* A = Node(0x1000, &a);
         armir_Node* B = Node(0x2000, &b);
         Jmp(a, 0x1000, 0x2000);
         End(a);
         Jmp(b, 0x2000, 0x9000);
         End(b);
         Edge(cfg().start_, A);
         Edge(A, B);
         Edge(B, cfg().stop_);
       },
       false},
      {"jmpnz with its fall-through jmp: cmp, conditional vpi, conditional branch into the region and "
       "unconditional leave; jmpcc: vpi resuming at itself, gf2zf, exits on eq",
       [this] {
         qir_Block *a, *b;
         armir_Node* A = Node(0x1000, &a);
         armir_Node* B = Node(0x2000, &b);
         At(qir_Emit3(a, QIR_JMPNZ, qir_MakeCodeLiteral(a, 0x2000), qir_MakeCodeLiteral(a, 0x1005), kRcx, kQirNoArg),
            0x1003);
         Jmp(a, 0x1003, 0x1005);
         End(a);
         At(qir_Emit3(b, QIR_JMPCC, qir_MakeCodeLiteral(b, 0x3000), qir_MakeCodeLiteral(b, 0x2002), qir_ArgS(5),
                      kQirNoArg),
            0x2000);
         Jmp(b, 0x2000, 0x2002);
         End(b);
         Edge(cfg().start_, A);
         Edge(A, B);
         Edge(A, cfg().stop_);
         Edge(B, cfg().stop_);
         Edge(B, cfg().stop_);
       },
       false},
      {"call to an immediate target and dcall through a register: vpi, call (two exits with the leave to the "
       "return address, both bound to edges into STOP)",
       [this] {
         qir_Block *a, *b;
         armir_Node* A = Node(0x1000, &a);
         armir_Node* B = Node(0x2000, &b);
         At(qir_Emit2(a, QIR_CALL, qir_MakeCodeLiteral(a, 0x5000), qir_ArgS(0), kQirNoArg), 0x1000);
         Jmp(a, 0x1000, 0x1005);
         End(a);
         At(qir_Emit2(b, QIR_DCALL, kRax, qir_ArgS(1), kQirNoArg), 0x2000);
         Jmp(b, 0x2000, 0x2002);
         End(b);
         Edge(cfg().start_, A);
         Edge(A, cfg().stop_);
         Edge(A, cfg().stop_);
         Edge(cfg().start_, B);
         Edge(B, cfg().stop_);
         Edge(B, cfg().stop_);
       },
       false},
      {"mcall of a category 0x16 macrocall: every guest register read and written, no compensation code, "
       "never bound, and a vpi before the next instruction's first oper",
       [this, mcall16] {
         qir_Block* a;
         armir_Node* A = Node(0x1000, &a);
         At(qir_Emit1(a, QIR_MCALL, qir_ArgS(mcall16), kQirNoArg), 0x1000);
         At(qir_Emit1(a, QIR_MOV64, kRax, kRbx), 0x1002);
         Jmp(a, 0x1002, 0x9000);
         End(a);
         Edge(cfg().start_, A);
         Edge(A, cfg().stop_);
         Edge(A, cfg().stop_);
       },
       false},
      {"putarg 1 moves into R1, putarg 4 stores to the host frame at 1048; getres reads R0",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_PUTARG, kRax, qir_ArgS(1), kQirNoArg);
         qir_Emit2(b, QIR_PUTARG, kRcx, qir_ArgS(4), kQirNoArg);
         qir_Emit1(b, QIR_GETRES, kQirNoArg, kRdx);
       }),
       false},
      {"putrc followed by the push of the same return address: one putrc2 with the stack pointer as last "
       "source and result; a push of another value stays apart",
       oneNode([](qir_Block* b) {
         qir_Emit2(b, QIR_PUTRC, qir_MakeLiteral(b, 0x401234), qir_ArgS(0), kQirNoArg);
         qir_Emit2(b, QIR_STOREDB64, kRsp, qir_MakeLiteral(b, 0x401234), kQirNoArg);
         qir_Emit2(b, QIR_PUTRC, qir_MakeLiteral(b, 0x401234), qir_ArgS(1), kQirNoArg);
         qir_Emit2(b, QIR_STOREDB64, kRsp, qir_MakeLiteral(b, 0x405678), kQirNoArg);
       }),
       false},
      {"getrc: none at the start of a node; after another instruction's opers a vpi resuming at the getrc",
       [this] {
         qir_Block *a, *b;
         armir_Node* A = Node(0x1000, &a);
         armir_Node* B = Node(0x2000, &b);
         At(qir_Emit1(a, QIR_GETRC_RET, kRax, kQirNoArg), 0x1000);
         End(a);
         At(qir_Emit1(b, QIR_MOV64, kRax, kRbx), 0x2000);
         At(qir_Emit1(b, QIR_LOADIA64, kRsp, kRcx), 0x2003);
         At(qir_Emit1(b, QIR_GETRC, kRcx, kQirNoArg), 0x2003);
         End(b);
         Edge(cfg().start_, A);
         Edge(A, cfg().stop_);
         Edge(cfg().start_, B);
         Edge(B, cfg().stop_);
       },
       false},
      {"ige: an entry that is also a loop head gets an entry node with a branch to it, the call-return "
       "edge moved with it; an entry reached only from START stays",
       [this] { BuildLoopHeadEntries(); },
       true},
  };
  std::string listing;
  for (const ListingCase& lc : cases) {
    SCOPED_TRACE(lc.what);
    TearDown();
    SetUp();
    lc.build();
    listing += std::string("== ") + lc.what + "\n-- qir\n" + PrintQir(cfg());
    gZorOptStats.guest_opers_num = 0;
    armopt_ConvertRegion(&region_);
    if (lc.ige) armopt_InsertGuestEntryNodes(&region_);
    listing += std::string("-- ") + (lc.ige ? "armir_init, ige" : "armir_init") + ", guest instructions " +
               std::to_string(gZorOptStats.guest_opers_num) + "\n" + PrintArmir(cfg()) + "\n";
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    EXPECT_EQ(zt_OperFormatProblem(region_), "");
  }
  EXPECT_EQ(zt_CheckGolden(ZT_CONVERT_GOLDEN, listing), "");
}
