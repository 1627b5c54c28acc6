// The region QIR stage over hand-made graphs of small QIR blocks: the SIMD layouts where
// paths into a loop head agree or not, around calls, in a block only a call returns to, and
// on random graphs against a plain iteration to a fixed point written out here; the dead
// flags per node as the runtime's pass leaves them.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "ir/qir.h"
#include "ir/qir_passes.h"
#include "ir/tests/zt_qir_emit.h"
#include "optimizer/driver/armopt_qiropt.h"
#include "optimizer/tests/zt_armir.h"
#include "regions/rgnacq_simdrules.h"

namespace {

constexpr uint8_t kU = 0x20;

qir_Arg X(uint32_t n) { return qir_ArgSimdG(n); }

uint16_t Fmt(uint32_t e, uint32_t second = 0, uint32_t selector = 0, uint32_t mode = 0, uint32_t scalar = 0) {
  return qir_MakeSimdFormatArg(e, 0, second, selector, mode, scalar);
}
uint16_t Scalar(uint32_t e) { return Fmt(e, 0, 0, 0, 1); }

qir_Oper* Op(qir_Block* b, uint16_t opcode, uint16_t fmt, qir_Arg op1, qir_Arg op2, qir_Arg res,
             qir_Arg op3 = kQirNoArg) {
  qir_Oper* o = qir_Emit3(b, opcode, op1, op2, op3, res);
  o->extra_ = fmt;
  o->used_ = o->nonzero_ = kQirSimdBytesNotComputed;
  return o;
}

class QirOptTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    cfg().start_ = cfg().createNode();
    cfg().stop_ = cfg().createNode();
  }
  armir_Cfg& cfg() { return region_.cfg_; }

  // A node with a QIR buffer of its own, filled by the caller.
  armir_Node* Node(qir_Block** code) {
    if (used_ == blocks_.size()) blocks_.emplace_back(new qir_Block);
    qir_Block* b = blocks_[used_++].get();
    qir_ResetBlock(b);
    armir_Node* n = cfg().createNode();
    n->qirCode_ = b;
    *code = b;
    return n;
  }
  void Edge(armir_Node* from, armir_Node* to, uint32_t slot = ARMIR_EDGE_FLOW) { cfg().createEdge(from, to, slot); }

  // Buffers are large: they are kept for the whole test and handed out again.
  std::vector<std::unique_ptr<qir_Block>> blocks_;
  size_t used_ = 0;
};

// A loop whose body and whose one way in both keep xmm1 in 4-byte elements: the head sees
// layout 4. A second way in from outside the region makes it unknown.
TEST_F(QirOptTest, LoopHeadLayoutIsTheMaximumOverItsWaysIn) {
  for (bool secondEntry : {false, true}) {
    SCOPED_TRACE(secondEntry ? "entered at the head too" : "one way in");
    TearDown();
    SetUp();
    qir_Block *a, *h, *body;
    armir_Node* A = Node(&a);
    armir_Node* H = Node(&h);
    armir_Node* B = Node(&body);
    Op(a, QIR_PXOR, Fmt(2), X(1), X(1), X(1));
    Op(a, QIR_PADD, Scalar(2), X(1), X(2), X(1));
    qir_Oper* atHead = Op(h, QIR_PADD, Scalar(2), X(1), X(3), X(1));
    Op(body, QIR_PMUL, Scalar(2), X(1), X(4), X(1));
    Edge(cfg().start_, A);
    Edge(A, H);
    Edge(H, B);
    Edge(B, H);
    Edge(H, cfg().stop_);
    if (secondEntry) Edge(cfg().start_, H);
    armopt_OptimizeRegionQir(&region_);
    EXPECT_EQ(atHead->nonzero_, secondEntry ? kU : 4);
    EXPECT_EQ(cfg().nodeAttrFree_, 0xFu);
  }
}

// Backward, a call makes every layout needed before it unknown; forward, a call that returns
// a value makes the node's out layouts unknown in both directions, so what follows the call
// in the node is needed whole as well.
TEST_F(QirOptTest, CallsMakeLayoutsUnknown) {
  for (bool withResult : {false, true}) {
    SCOPED_TRACE(withResult ? "call with a result" : "call without a result");
    TearDown();
    SetUp();
    qir_Block *n, *next;
    armir_Node* N = Node(&n);
    armir_Node* C = Node(&next);
    qir_Oper* before = Op(n, QIR_PADD, Scalar(2), X(1), X(2), X(1));
    qir_Emit1(n, QIR_MCALL, qir_ArgS(12), withResult ? qir_ArgQG(QIR_QG_RAX) : kQirNoArg);
    qir_Oper* after = Op(n, QIR_PADD, Scalar(2), X(5), X(6), X(5));
    // The successor overwrites xmm5 whole without reading it: on its own nothing after the
    // call needs xmm5's old layout.
    Op(next, QIR_PLOAD, Fmt(2, 2, 0, 1), qir_ArgS(0), kQirNoArg, X(5));
    Edge(cfg().start_, N);
    Edge(N, C);
    Edge(C, cfg().stop_);
    armopt_OptimizeRegionQir(&region_);
    EXPECT_EQ(before->used_, kU);
    EXPECT_EQ(after->used_, withResult ? kU : 0);
  }
}

// A block reached only by a call's return edge is still walked: its forward layouts start
// from nothing known to be set.
TEST_F(QirOptTest, BlockOnlyACallReturnsToIsStillAnnotated) {
  qir_Block *c, *r;
  armir_Node* C = Node(&c);
  armir_Node* R = Node(&r);
  qir_Emit1(c, QIR_MCALL, qir_ArgS(3), kQirNoArg);
  qir_Oper* o = Op(r, QIR_PADD, Scalar(3), X(3), X(4), X(3));
  Edge(cfg().start_, C);
  Edge(C, cfg().stop_);
  Edge(C, R, ARMIR_EDGE_CALLRET);
  Edge(R, cfg().stop_);
  armopt_OptimizeRegionQir(&region_);
  EXPECT_EQ(o->nonzero_, 0);
  EXPECT_EQ(o->used_, kU);
}

// Dead flag computations go per node exactly as the runtime's pass removes them from the
// same buffer.
TEST_F(QirOptTest, DeadFlagsPerNodeAreTheRuntimePass) {
  qir_Block *a, *b;
  armir_Node* A = Node(&a);
  armir_Node* B = Node(&b);
  for (qir_Block* q : {a, b}) {
    // Two flag computations, the first overwritten by the second before anything reads it;
    // the node's exit reads the flags as a trace's end does.
    zt_Ir ir{q};
    const qir_Arg rcx = qir_ArgQG(QIR_QG_RCX), rdx = qir_ArgQG(QIR_QG_RDX);
    ir.enter();
    ir.calc(QIR_OCP_X86_PTEST, rcx, rdx);
    ir.insn(0x401003);
    ir.calc(QIR_OCP_X86_PTEST, rdx, rcx);
    ir.insn(0x401006);
    ir.jmpcc(QIR_COND_Z_X86, false);
    ir.jmp(true);
    ir.end();
  }
  Edge(cfg().start_, A);
  Edge(A, B);
  Edge(B, cfg().stop_);
  std::unique_ptr<qir_Block> expectA(new qir_Block(*a)), expectB(new qir_Block(*b));
  qir_DFE(expectA.get());
  qir_DFE(expectB.get());
  armopt_OptimizeRegionQir(&region_);
  for (auto [got, want] : {std::pair{a, expectA.get()}, std::pair{b, expectB.get()}}) {
    ASSERT_EQ(got->operCount_, want->operCount_);
    for (uint32_t i = 0; i < got->operCount_; ++i) {
      EXPECT_EQ(got->opers_[i].opcode_, want->opers_[i].opcode_) << i;
      EXPECT_EQ(got->opers_[i].flagsMask_, want->opers_[i].flagsMask_) << i;
    }
  }
}

// ---- Random graphs against a plain fixed point -----------------------------------------

// The region rules over one node: a call with a result forgets every layout of the node's
// out record, a call forgets every backward layout, and nothing else resets.
void NaiveForward(qir_Block* b, uint8_t* out) {
  for (uint32_t i = 0; i < b->operCount_; ++i) {
    qir_Oper* o = &b->opers_[i];
    if (o->opcode_ == QIR_DELETED) continue;
    if (o->opcode_ == QIR_MCALL && qir_ArgKindOf(o->res_) != QIR_ARG_NONE) memset(out, kU, 32);
    else rgnacq_simd::ForwardStep(b, o, out + 16);
  }
}
void NaiveBackward(qir_Block* b, uint8_t* in) {
  for (uint32_t i = b->operCount_; i-- > 0;) {
    qir_Oper* o = &b->opers_[i];
    if (o->opcode_ == QIR_DELETED) continue;
    if (o->opcode_ == QIR_MCALL) memset(in, kU, 32);
    else rgnacq_simd::BackwardStep(b, o, in);
  }
}

void AddRandomOper(std::mt19937& rng, qir_Block* b) {
  auto reg = [&] { return X(rng() % 6); };
  const uint32_t e = rng() % 4;
  switch (rng() % 10) {
    case 0: { qir_Arg r = reg(); Op(b, QIR_PXOR, Fmt(e), r, r, r); break; }
    case 1: Op(b, QIR_PADD, Scalar(e), reg(), reg(), reg()); break;
    case 2: Op(b, QIR_PADD, Fmt(e), reg(), reg(), reg()); break;
    case 3: Op(b, QIR_PLOAD, Fmt(e, e, 0, rng() % 2), qir_ArgS(0), kQirNoArg, reg()); break;
    case 4: Op(b, QIR_PSTORE, Fmt(e, e, rng() % 2), reg(), qir_ArgS(0), kQirNoArg); break;
    case 5: Op(b, QIR_PCVT, Fmt(e, rng() % 4, 0, 0, 1), reg(), reg(), reg()); break;
    case 6: Op(b, QIR_SMOV, Fmt(2, 0, rng() % 2), qir_ArgS(5), kQirNoArg, reg()); break;
    case 7: {
      const uint64_t map = rng() % 2 ? 0x6420 : 0x6402;
      Op(b, QIR_PMOV, Fmt(2), reg(), kQirNoArg, reg(), qir_MakeLiteral(b, uint64_t(Fmt(2)) | map << 32));
      break;
    }
    case 8: qir_Emit1(b, QIR_MCALL, qir_ArgS(7), rng() % 2 ? qir_ArgQG(QIR_QG_RAX) : kQirNoArg); break;
    default: Op(b, QIR_IMOV, Fmt(3), qir_ArgS(rng() % 2), kQirNoArg, reg()); break;
  }
}

TEST_F(QirOptTest, RandomGraphsReachThePlainFixedPoint) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // A fresh region each round; the arena itself is reset now and then only, as resetting
    // it is costly under the sanitizers.
    gArmirCurrentRegion = nullptr;
    region_.releasePools();
    if (round % 200 == 0) mem_ResetArena();
    region_.init(nullptr);
    gArmirCurrentRegion = &region_;
    cfg().start_ = cfg().createNode();
    cfg().stop_ = cfg().createNode();
    used_ = 0;
    const uint32_t count = 1 + rng() % 10;
    std::vector<armir_Node*> nodes;
    std::vector<qir_Block*> code;
    for (uint32_t i = 0; i < count; ++i) {
      qir_Block* b;
      nodes.push_back(Node(&b));
      code.push_back(b);
      for (uint32_t k = rng() % 7; k-- > 0;) AddRandomOper(rng, b);
    }
    Edge(cfg().start_, nodes[0]);
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t k = rng() % 3; k-- > 0;) Edge(nodes[i], nodes[rng() % count]);
      if (rng() % 3 == 0) Edge(nodes[i], cfg().stop_);
      if (rng() % 5 == 0) Edge(cfg().start_, nodes[i]);
      if (rng() % 8 == 0) Edge(nodes[i], nodes[rng() % count], ARMIR_EDGE_CALLRET);
    }
    // The plain version works on copies of the blocks, dead flags removed as the stage does.
    static std::vector<std::unique_ptr<qir_Block>> copies;
    for (uint32_t i = 0; i < count; ++i) {
      if (i == copies.size()) copies.emplace_back(new qir_Block);
      *copies[i] = *code[i];
      qir_DFE(copies[i].get());
    }
    armopt_OptimizeRegionQir(&region_);

    auto index = [&](const armir_Node* n) -> int {
      for (uint32_t i = 0; i < count; ++i)
        if (nodes[i] == n) return int(i);
      return -1;  // START or STOP: unknown everywhere
    };
    std::vector<std::vector<uint8_t>> in(count, std::vector<uint8_t>(32, 0)), out = in, start = in;
    // Forward: every node, again and again, until nothing changes.
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> merged(16, 0);
        for (armir_Edge* e = nodes[i]->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
          const int p = index(e->from_);
          for (int r = 0; r < 16; ++r) merged[r] = std::max<uint8_t>(merged[r], p < 0 ? kU : out[p][16 + r]);
        }
        std::vector<uint8_t> o(32, 0);
        memcpy(&o[16], merged.data(), 16);
        start[i] = o;
        // The walks annotate as they go; the last walk, from the final layouts, is what
        // stays.
        NaiveForward(copies[i].get(), o.data());
        if (o != out[i]) out[i] = o, changed = true;
      }
    }
    for (uint32_t i = 0; i < count; ++i) NaiveForward(copies[i].get(), start[i].data());
    // The forward walk's out bytes 0-15 (unknown after a call with a result) seed the
    // backward merge.
    std::vector<std::vector<uint8_t>> seed = out;
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> merged(seed[i].begin(), seed[i].begin() + 16);
        for (armir_Edge* e = nodes[i]->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
          const int s = index(e->to_);
          for (int r = 0; r < 16; ++r) merged[r] = std::max<uint8_t>(merged[r], s < 0 ? kU : in[s][r]);
        }
        std::vector<uint8_t> t(32, 0);
        memcpy(t.data(), merged.data(), 16);
        NaiveBackward(copies[i].get(), t.data());
        t.resize(16);
        t.resize(32, 0);
        if (t != in[i]) in[i] = t, changed = true;
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> merged(seed[i].begin(), seed[i].begin() + 16);
      for (armir_Edge* e = nodes[i]->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
        const int s = index(e->to_);
        for (int r = 0; r < 16; ++r) merged[r] = std::max<uint8_t>(merged[r], s < 0 ? kU : in[s][r]);
      }
      merged.resize(32, 0);
      NaiveBackward(copies[i].get(), merged.data());
    }
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(code[i]->operCount_, copies[i]->operCount_);
      for (uint32_t k = 0; k < code[i]->operCount_; ++k) {
        const qir_Oper& got = code[i]->opers_[k];
        const qir_Oper& want = copies[i]->opers_[k];
        ASSERT_EQ(got.opcode_, want.opcode_) << "node " << i << " oper " << k;
        ASSERT_EQ(got.used_, want.used_) << "node " << i << " oper " << k;
        ASSERT_EQ(got.nonzero_, want.nonzero_) << "node " << i << " oper " << k;
      }
    }
    ASSERT_EQ(cfg().nodeAttrFree_, 0xFu);
  }
}

}  // namespace
