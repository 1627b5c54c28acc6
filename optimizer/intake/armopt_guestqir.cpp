// Guest code to QIR for a region. Each guest block is translated exactly as the runtime
// translates a trace of that one block (the same prologue, self-modifying-code checks, x87
// and MMX mode closing and closing jump), so that a region's code behaves as the runtime's
// translations of its blocks do; the graph is then read off the opers each block ends with.
#include "optimizer/intake/armopt_guestqir.h"

#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_printer.h"
#include "frontend/qfx86_x87.h"
#include "frontend/rgnacq_trace.h"
#include "ir/qir_print.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/armopt_sort.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t kMaxInsnBytes = 15;

// Form attributes the stage decides on.
constexpr uint32_t kControlTransfer = QFX86_ATTR_FAR_OR_SYSTEM | QFX86_ATTR_RELATIVE_BRANCH |
                                      QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_DIRECT_CALL |
                                      QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;
constexpr uint32_t kCall = QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL;
constexpr uint32_t kLeavesForGood = kControlTransfer & ~QFX86_ATTR_DIRECT_CALL;
constexpr uint32_t kEndsBlock = kControlTransfer | QFX86_ATTR_SERIALIZING;
static_assert(kControlTransfer == 0x3e8 && kLeavesForGood == 0x368 && kEndsBlock == 0x3ec);
constexpr uint32_t kSimdForms = QFX86_ATTR_MMX | QFX86_ATTR_SSE_INT | QFX86_ATTR_SSE_FP;

constexpr uint64_t kCountAndInvLimit = 0x1000000;
constexpr uint64_t kPageMask = ~uint64_t(0xFFF);

// Self-modifying-code checks of a node.
enum class ScmMode { kNone, kPerInstruction, kPerBlock };

// "strong_scm" only sharpens "always_scm"; alone it asks for nothing.
ScmMode ChooseScmMode() {
  if (!option_IsInTrueList("always_scm")) return ScmMode::kNone;
  return option_IsInTrueList("strong_scm") ? ScmMode::kPerInstruction : ScmMode::kPerBlock;
}

uint32_t Attrs(const qfx86_DecodedInsn& insn) { return kQfx86FormAttrs[insn.form]; }

uint32_t OperCount(const qir_Block* b) { return b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers; }

void Stamp(qir_Block* b, uint32_t from, uint64_t guestAddr) {
  for (uint32_t i = from, n = OperCount(b); i < n; ++i) b->opers_[i].guestAddr_ = guestAddr;
}

uint32_t KindOf(uint32_t attrs) {
  if (attrs & QFX86_ATTR_RETURN) return RGNACQ_RANGE_RETURN;
  if (attrs & kCall) return RGNACQ_RANGE_CALL;
  if (attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP | QFX86_ATTR_FAR_OR_SYSTEM))
    return RGNACQ_RANGE_JUMP;
  return RGNACQ_RANGE_PLAIN;
}

void AddPage(armopt_GuestBlock* b, uint64_t addr) {
  const uint64_t page = addr & kPageMask;
  for (uint32_t i = 0; i < b->pageCount_; ++i)
    if (b->pages_[i] == page) return;
  if (b->pageCount_ < kArmoptMaxBlockPages) b->pages_[b->pageCount_++] = page;
}

// Closes the x87 and MMX modes at the block's end, with the switch back to the SSE
// floating-point control after x87 code.
void CloseModes(qir_Block* b, qfx86_Context* ctx, uint64_t guestAddr) {
  const uint32_t from = OperCount(b);
  qfx86_X87CloseModes(ctx);
  if (ctx->blockFlags_ & ARMOPT_BLOCK_X87)
    qir_Emit1(b, QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_SSE), kQirNoArg);
  Stamp(b, from, guestAddr);
}

// Fills the node's buffer with the QIR of one block.
void TranslateBlock(qir_Block* b, const armopt_GuestBlock& g, ScmMode scm) {
  qir_ResetBlock(b);
  b->guestStart_ = g.first_;
  b->liveOutFlags_ = kQirX86Flags;
  b->flat_ = 1;

  qfx86_Context ctx{};
  ctx.insnAddr_ = g.first_;
  ctx.block_ = b;
  ctx.modeFlags_ = QFX86_MODE_FLAT;
  ctx.callCounter_ = 1;
  qfx86_X87InitCache(&ctx);
  ctx.blockInsns_ = g.insns_;
  ctx.blockFlags_ = g.flags_;

  uint32_t from = OperCount(b);
  qir_Emit1(b, QIR_ENTER, qir_MakeLiteral(b, g.first_), kQirNoArg);
  if (scm == ScmMode::kPerInstruction) {
    qir_Emit1(b, QIR_MOV64, qir_MakeCodeLiteral(b, g.first_), qir_ArgQG(QIR_QG_EIP));
    qir_Emit1(b, QIR_COUNTANDINV, qir_MakeLiteral(b, kCountAndInvLimit), kQirNoArg);
  }
  Stamp(b, from, g.first_);

  if (scm == ScmMode::kPerBlock)
    qfx86_EmitCheckCode(b, g.first_, uint32_t(g.last_ - g.first_ + 1) & 0xFFFF, g.first_);
  if (g.flags_ & ARMOPT_BLOCK_X87) {
    from = OperCount(b);
    qir_Emit1(b, QIR_SETFPCONTROLREG, qir_ArgQG(QIR_QG_FPCTR_FPU), kQirNoArg);
    Stamp(b, from, g.first_);
  }
  for (uint32_t i = 0; i + 1 < g.insnCount_; ++i) {
    const qfx86_DecodedInsn* insn = &g.insns_[i];
    if (scm == ScmMode::kPerInstruction) qfx86_EmitCheckCode(b, ctx.insnAddr_, insn->length, g.first_);
    qfx86_TranslateInstruction(b, &ctx, insn, false, nullptr);
    ctx.insnAddr_ += insn->length;
    // As in the runtime's checked traces: a store may rewrite the rest of its own block.
    if (scm == ScmMode::kPerBlock && qfx86_MayRewriteCode(insn) && !ctx.x87Active_ && !ctx.mmxActive_)
      qfx86_EmitCheckCode(b, ctx.insnAddr_, uint32_t(g.last_ - ctx.insnAddr_ + 1), g.first_);
  }
  const qfx86_DecodedInsn* last = &g.insns_[g.insnCount_ - 1];
  const uint64_t lastAddr = ctx.insnAddr_;
  if (scm == ScmMode::kPerInstruction) qfx86_EmitCheckCode(b, lastAddr, last->length, g.first_);
  // A control transfer leaves the block, so the modes close before it.
  if (Attrs(*last) & kControlTransfer) {
    CloseModes(b, &ctx, lastAddr);
    qfx86_TranslateInstruction(b, &ctx, last, false, nullptr);
  } else {
    qfx86_TranslateInstruction(b, &ctx, last, false, nullptr);
    CloseModes(b, &ctx, lastAddr);
  }
  const uint64_t next = lastAddr + last->length;
  if ((Attrs(*last) & kLeavesForGood) == 0 || (Attrs(*last) & kCall) != 0) {
    from = OperCount(b);
    qir_Oper* j = qir_Emit1(b, QIR_JMP, qir_MakeCodeLiteral(b, next), kQirNoArg);
    j->extra_ = (g.flags_ & ARMOPT_BLOCK_NONEMPTY) ? 1 : 0;
    Stamp(b, from, lastAddr);
  }
  qir_Emit1(b, QIR_END, kQirNoArg, kQirNoArg);
}

// ---- Node records ---------------------------------------------------------------------

struct NodeRecords {
  armopt_NodeRecord* recs_ = nullptr;
  uint32_t count_ = 0;
  uint32_t cap_ = 0;

  void reserve(uint32_t n) {
    uint32_t granted = 0;
    const uint32_t want = (n + 31) / 32 * 32;
    auto* grown = static_cast<armopt_NodeRecord*>(
        mem_AllocWithSize((want ? want : 32) * uint32_t(sizeof(armopt_NodeRecord)), &granted));
    if (count_) qlibc_memcpy(grown, recs_, count_ * sizeof(armopt_NodeRecord));
    if (recs_) mem_Free(recs_);
    recs_ = grown;
    cap_ = granted / uint32_t(sizeof(armopt_NodeRecord));
  }
  void append(const armopt_NodeRecord& r) {
    if (count_ == cap_) reserve(count_ + 32);
    recs_[count_++] = r;
  }
  // The node whose block starts at addr; STOP for any other address.
  armir_Node* lookup(uint64_t addr, armir_Node* stop) const {
    uint32_t lo = 0, hi = count_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (recs_[mid].first_ < addr)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < count_ && recs_[lo].first_ == addr ? recs_[lo].node_ : stop;
  }
};

// The last live oper before `end`, and the live oper before that one.
const qir_Oper* LiveBefore(const qir_Block* b, int32_t i) {
  for (--i; i >= 0; --i)
    if (b->opers_[i].opcode_ != QIR_DELETED) return &b->opers_[i];
  return nullptr;
}
const qir_Oper* LastLive(const qir_Block* b) {
  int32_t n = int32_t(OperCount(b));
  for (int32_t i = 0; i < n; ++i)
    if (b->opers_[i].opcode_ == QIR_END) return LiveBefore(b, i);
  return LiveBefore(b, n);
}

bool LiteralOf(const qir_Block* b, qir_Arg a, uint64_t* value) {
  if (qir_ArgKindOf(a) != QIR_ARG_L || qir_ArgNumber(a) >= b->literalCount_) return false;
  *value = b->literals_[qir_ArgNumber(a)];
  return true;
}

// The edges of one node from the jump its QIR ends with.
void ConnectNode(armir_Cfg& cfg, const NodeRecords& recs, armir_Node* n) {
  const qir_Block* b = n->qirCode_;
  const qir_Oper* j = LastLive(b);
  uint64_t t;
  if (!j || j->opcode_ != QIR_JMP || !LiteralOf(b, j->op1_, &t)) {
    cfg.createEdge(n, cfg.stop_, ARMIR_EDGE_FLOW);
    return;
  }
  const qir_Oper* p = LiveBefore(b, int32_t(j - b->opers_));
  if (p && (p->opcode_ == QIR_CALL || p->opcode_ == QIR_DCALL)) {
    cfg.createEdge(n, cfg.stop_, ARMIR_EDGE_FLOW);
    cfg.createEdge(n, recs.lookup(t, cfg.stop_), ARMIR_EDGE_CALLRET);
    return;
  }
  if (p && (p->opcode_ == QIR_JMPZ || p->opcode_ == QIR_JMPNZ || p->opcode_ == QIR_JMPCC)) {
    uint64_t k;
    cfg.createEdge(n, LiteralOf(b, p->op1_, &k) ? recs.lookup(k, cfg.stop_) : cfg.stop_, ARMIR_EDGE_FLOW);
  }
  cfg.createEdge(n, recs.lookup(t, cfg.stop_), ARMIR_EDGE_FLOW);
}

// An indirect jump through a register or a table: the node's QIR ends with the jump cache's
// lookup of eip and the dispatcher's mjmp behind it, with no expected target and no return
// before them (a return's lookup follows its return-address-stack probe).
bool EndsWithIndirectJump(const qir_Block* b) {
  const qir_Oper* j = LastLive(b);
  if (!j || j->opcode_ != QIR_MJMP) return false;
  const qir_Oper* get = LiveBefore(b, int32_t(j - b->opers_));
  if (!get || get->opcode_ != QIR_GETDJHE || qir_ArgKindOf(get->op2_) != QIR_ARG_NONE ||
      qir_ArgKindOf(get->op3_) != QIR_ARG_NONE)
    return false;
  const qir_Oper* before = LiveBefore(b, int32_t(get - b->opers_));
  return !before || (before->opcode_ != QIR_GETRC && before->opcode_ != QIR_GETRC_RET);
}

// What an indirect jump at addr goes through. A switch's: a register (jmp *%rdx, the target
// made from a table of offsets) or a table with no base register (jmp *table(,%rax,8)). A
// slot's: one pointer at a fixed place (jmp *disp(%rip)), as a linker's call stub jumps to
// the function it binds; the stub's target, when the region holds it, is a function's head
// that nothing in the region jumps to or calls. A jump through a pointer anywhere else (a
// method's through an object) goes to code outside, where a search of the region's blocks
// would cost a miss every time.
enum class IndirectJump { kOther, kSwitch, kSlot };

IndirectJump KindOfIndirectJump(const rdescr_Region* src, uint64_t addr) {
  for (uint32_t k = 0; k < src->decodedRangeCount_ && k < kRdescrMaxRanges; ++k) {
    const rgnacq_GuestRange& r = src->ranges_[k];
    if (addr < r.first_ || addr > r.last_) continue;
    const uint64_t at = r.offset_ + (addr - r.first_);
    const uint64_t end = r.offset_ + (r.last_ - r.first_) + 1;
    if (end > src->copiedLength_) return IndirectJump::kOther;
    const uint8_t* p = src->code_ + at;
    const uint8_t* limit = src->code_ + end;
    if (p < limit && *p == 0x3E) ++p;                        // notrack
    if (p < limit && (*p & 0xF0) == 0x40) ++p;               // REX
    if (limit - p < 2 || p[0] != 0xFF || ((p[1] >> 3) & 7) != 4) return IndirectJump::kOther;
    const uint8_t mod = p[1] >> 6, rm = p[1] & 7;
    if (mod == 3) return IndirectJump::kSwitch;
    if (mod == 0 && rm == 5) return IndirectJump::kSlot;
    return mod == 0 && rm == 4 && limit - p >= 3 && (p[2] & 7) == 5 ? IndirectJump::kSwitch : IndirectJump::kOther;
  }
  return IndirectJump::kOther;
}

// The table of 8-byte absolute targets a switch's jump at addr reads, where the region
// carries it as a table: jmp *table(,%r,8), or mov table(,%r,8),%r right in front of jmp *%r
// (a computed goto's dispatch). Its carried bytes and entry count, or false.
bool AbsoluteTableOfJump(const rdescr_Region* src, uint64_t addr, const uint8_t** entries, uint32_t* count) {
  uint64_t table = 0;
  for (uint32_t k = 0; k < src->decodedRangeCount_ && k < kRdescrMaxRanges && table == 0; ++k) {
    const rgnacq_GuestRange& r = src->ranges_[k];
    if (addr < r.first_ || addr > r.last_) continue;
    const uint64_t at = r.offset_ + (addr - r.first_);
    const uint64_t end = r.offset_ + (r.last_ - r.first_) + 1;
    if (end > src->copiedLength_) return false;
    const uint8_t* p = src->code_ + at;
    const uint8_t* limit = src->code_ + end;
    if (p < limit && *p == 0x3E) ++p;  // notrack
    uint8_t rex = 0;
    if (p < limit && (*p & 0xF0) == 0x40) rex = *p++;
    if (limit - p < 2 || p[0] != 0xFF || ((p[1] >> 3) & 7) != 4) return false;
    const uint8_t mod = p[1] >> 6, rm = p[1] & 7;
    int32_t disp;
    if (mod == 0 && rm == 4 && limit - p >= 7 && (p[2] & 7) == 5 && (p[2] >> 6) == 3) {
      qlibc_memcpy(&disp, p + 3, 4);
      table = uint64_t(int64_t(disp));
    } else if (mod == 3) {
      // The load right in front: REX.W 8B /r, its register the jump's, through SIB (no base).
      const uint32_t reg = rm | ((rex & 1) << 3);
      const uint8_t* m = src->code_ + at - 8;
      if (at < r.offset_ + 8 || addr - 8 < r.first_) return false;
      if ((m[0] & 0xF8) != 0x48 || m[1] != 0x8B || (m[2] & 0xC7) != 0x04 || (m[3] & 0xC7) != 0xC5) return false;
      const uint32_t dst = ((m[2] >> 3) & 7) | ((m[0] & 4) << 1);
      const uint32_t index = ((m[3] >> 3) & 7) | ((m[0] & 2) << 2);
      if (dst != reg || index != reg) return false;
      qlibc_memcpy(&disp, m + 4, 4);
      table = uint64_t(int64_t(disp));
    } else {
      return false;
    }
  }
  if (table == 0) return false;
  for (uint32_t k = src->decodedRangeCount_; k < src->rangeCount_ && k < kRdescrMaxRanges; ++k) {
    const rgnacq_GuestRange& r = src->ranges_[k];
    if (!(src->rangeFlags_[k] & RDESCR_BLOCK_TABLE) || r.first_ != table) continue;
    const uint64_t bytes = r.last_ - r.first_ + 1;
    if (r.offset_ > src->copiedLength_ || bytes > src->copiedLength_ - r.offset_ || bytes < 8) return false;
    *entries = src->code_ + r.offset_;
    *count = uint32_t(bytes / 8 < 256 ? bytes / 8 : 256);
    return true;
  }
  return false;
}

// Whether the descriptor names the block at addr as where the region is entered.
bool IsDescribedEntry(const rdescr_Region* src, uint64_t addr) {
  for (uint32_t k = 0; k < src->decodedRangeCount_ && k < kRdescrMaxRanges; ++k)
    if (src->ranges_[k].first_ == addr && (src->rangeFlags_[k] & RDESCR_BLOCK_ENTRY)) return true;
  return false;
}

// Where an indirect jump of the region may go inside it: the blocks nothing else in the
// region jumps to and no call returns to (a switch's cases, reached through its table), near
// enough to the jump to belong to its function. The jump's code compares eip with each of
// them (armopt_LinkIndirectJumps) and takes the lookup for any other target, so a block that
// the jump never reaches costs a compare, never a wrong turn.
constexpr uint64_t kIndirectTargetReach = 0x8000;
constexpr uint32_t kMaxIndirectTargets = 64;
constexpr uint32_t kMaxSlotTargets = 2;

void ConnectIndirectJumps(armir_Cfg& cfg, const NodeRecords& recs, const rdescr_Region* source) {
  // The code generator makes a table of the cases out of the search (the jump's words then
  // cost less than the jump cache's probe however many cases there are); --true=no_region_ijump
  // leaves every indirect jump to the probe.
  if (option_IsInTrueList("no_region_ijump")) return;
  bool any = false;
  for (uint32_t i = 0; i < recs.count_ && !any; ++i) any = EndsWithIndirectJump(recs.recs_[i].node_->qirCode_);
  if (!any) return;
  // The candidates are chosen on the graph without the jumps' edges. A block that nothing
  // jumps to and that only runs on into the next one (alignment padding before a case, or a
  // case that falls through into the next) leaves that one a candidate as well.
  auto* candidate = static_cast<uint8_t*>(mem_Alloc(recs.count_ ? recs.count_ : 1));
  // A slot's target: a block neither reached by a jump of the region nor called by one.
  auto* head = static_cast<uint8_t*>(mem_Alloc(recs.count_ ? recs.count_ : 1));
  for (uint32_t k = 0; k < recs.count_; ++k) head[k] = 1;
  for (uint32_t k = 0; k < recs.count_; ++k) {
    const qir_Block* b = recs.recs_[k].node_->qirCode_;
    const qir_Oper* j = LastLive(b);
    const qir_Oper* p = j ? LiveBefore(b, int32_t(j - b->opers_)) : nullptr;
    // Padding (nothing but its way on to the next block) is no function's head.
    if (j && j->opcode_ == QIR_JMP && (!p || p->opcode_ == QIR_ENTER)) head[k] = 0;
    uint64_t t;
    if (!j || j->opcode_ != QIR_JMP || !p || (p->opcode_ != QIR_CALL && p->opcode_ != QIR_DCALL) ||
        !LiteralOf(b, p->op1_, &t))
      continue;
    for (uint32_t m = 0; m < recs.count_; ++m)
      if (recs.recs_[m].first_ == t) head[m] = 0;
  }
  for (uint32_t k = 0; k < recs.count_; ++k) {
    const armir_Node* t = recs.recs_[k].node_;
    bool reached = t->preds_[ARMIR_EDGE_CALLRET].head_ != nullptr;
    bool jumpedTo = reached;
    for (armir_Edge* e = t->preds_[ARMIR_EDGE_FLOW].head_; e && !reached; e = e->predNext_) {
      const armir_Node* p = e->from_;
      if (p == cfg.start_) continue;
      jumpedTo = true;
      bool unreached = k > 0 && recs.recs_[k - 1].node_ == p && recs.recs_[k - 1].last_ + 1 == recs.recs_[k].first_;
      for (armir_Edge* q = p->preds_[ARMIR_EDGE_FLOW].head_; q && unreached; q = q->predNext_)
        unreached = q->from_ == cfg.start_;
      reached = !unreached;
    }
    // The block the region is entered at (a function's first block) is reached from outside,
    // not through a table: as a target it would make a loop of the jump and the entry, with
    // no way in before it for the code a loop keeps out of its body.
    candidate[k] = !reached && !IsDescribedEntry(source, recs.recs_[k].first_);
    head[k] = head[k] && !jumpedTo;
  }
  for (uint32_t i = 0; i < recs.count_; ++i) {
    armir_Node* n = recs.recs_[i].node_;
    if (!EndsWithIndirectJump(n->qirCode_)) continue;
    const qir_Oper* jump = LastLive(n->qirCode_);
    const IndirectJump kind = KindOfIndirectJump(source, jump->guestAddr_);
    if (kind == IndirectJump::kSlot) {
      // Few heads besides the stub's own: a region of a stub and the function it binds (the
      // stub's trace went on into it). Among many, a guess would mostly miss. A head the
      // region is entered at is no stub's target: it is the function that calls the stub
      // where the stub's target lies outside (a shared library's), and a compare with it
      // would miss on every call.
      uint32_t heads = 0;
      for (uint32_t k = 0; k < recs.count_; ++k) {
        if (head[k] && IsDescribedEntry(source, recs.recs_[k].first_)) head[k] = 0;
        heads += head[k] && k != i;
      }
      if (heads == 0 || heads > kMaxSlotTargets) continue;
      for (uint32_t k = 0; k < recs.count_; ++k)
        if (head[k] && k != i) cfg.createEdge(n, recs.recs_[k].node_, ARMIR_EDGE_FLOW);
      continue;
    }
    if (kind != IndirectJump::kSwitch) continue;
    const uint64_t at = recs.recs_[i].last_;
    uint32_t targets = 0;
    // A jump through a carried table of absolute targets goes to the blocks its entries name,
    // wherever they lie, and to no other (a case of a threaded interpreter's far end of the
    // function, or one the region enters at, all the same).
    const uint8_t* entries = nullptr;
    uint32_t slots = 0;
    if (!option_IsInTrueList("hashed_abs_jtable") && AbsoluteTableOfJump(source, jump->guestAddr_, &entries, &slots)) {
      for (uint32_t k = 0; k < recs.count_ && targets < kMaxIndirectTargets; ++k) {
        const uint64_t addr = recs.recs_[k].first_;
        bool named = false;
        for (uint32_t e = 0; e < slots && !named; ++e) {
          uint64_t t;
          qlibc_memcpy(&t, entries + 8 * e, 8);
          named = t == addr;
        }
        if (!named || k == i) continue;
        cfg.createEdge(n, recs.recs_[k].node_, ARMIR_EDGE_FLOW);
        ++targets;
      }
      continue;
    }
    for (uint32_t k = 0; k < recs.count_ && targets < kMaxIndirectTargets; ++k) {
      const uint64_t addr = recs.recs_[k].first_;
      if (!candidate[k] || addr + kIndirectTargetReach < at || addr > at + kIndirectTargetReach) continue;
      cfg.createEdge(n, recs.recs_[k].node_, ARMIR_EDGE_FLOW);
      ++targets;
    }
  }
  mem_Free(head);
  mem_Free(candidate);
}

void MakeEntry(armir_Cfg& cfg, armir_Node* n) {
  if (n->guestEntry_) return;
  n->guestEntry_ = 1;
  cfg.createEdge(cfg.start_, n, ARMIR_EDGE_FLOW);
}

void RemoveUnreachable(armir_Cfg& cfg) {
  const uint32_t slot = armir_Cfg::allocMarker(&cfg.nodeMarkers_);
  armir_Cfg::mark(cfg.start_->markers_, slot);
  for (armir_Edge* e = cfg.start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    armir_MarkNodeTree(e->to_, slot);
  armir_Cfg::mark(cfg.stop_->markers_, slot);
  for (armir_Node* n = cfg.nodesHead_; n;) {
    armir_Node* next = n->next_;
    if (!armir_Cfg::isMarked(n->markers_, slot)) cfg.removeNode(n);
    n = next;
  }
  cfg.releaseNodeMarker(slot);
}

// Every loop head becomes an entry. The loop tree is built for this question only and
// dropped again; the pipeline builds its own later.
void MakeLoopHeadsEntries(armir_Cfg& cfg) {
  cfg.numberPreorder(true);
  cfg.buildLoopTree();
  for (armir_Node* n = cfg.nodesHead_; n; n = n->next_)
    if (n != cfg.start_ && (n->loopKind_ == ARMIR_LOOP_REDUCIBLE || n->loopKind_ == ARMIR_LOOP_IRREDUCIBLE))
      MakeEntry(cfg, n);
  for (armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    while (n->succs_[ARMIR_EDGE_LOOP].head_) cfg.removeEdge(n->succs_[ARMIR_EDGE_LOOP].head_);
    n->loop_ = nullptr;
    n->loopKind_ = ARMIR_LOOP_NONE;
  }
  while (armir_Loop* l = cfg.loops_) {
    cfg.loops_ = l->next_;
    armir_Pool::freeToTail(l);
  }
  cfg.loopsValid_ = 0;
  cfg.edgeKindsValid_ = 0;
}

// ---- Block decoder --------------------------------------------------------------------

// The "source" dump file of a block, opened with its heading when "phase_print" lists the
// block; null otherwise, and when the file cannot be created (reported once, then skipped).
qlibc_FILE* OpenBlockDump(uint64_t addr) {
  if (!option_GetBoolValue(OPTION_ID_phase_print)) return nullptr;
  if (gZorOptDumpHeads.count_ != 0) {
    bool listed = false;
    for (uint32_t i = 0; i < gZorOptDumpHeads.count_ && !listed; ++i) listed = gZorOptDumpHeads.addrs_[i] == addr;
    if (!listed) return nullptr;
  }
  char path[256];
  qlibc_FILE* f = qir_TryOpenDumpFile(addr, 0, "source", "_______", path, sizeof path);
  if (f == nullptr) {
    zor_OptReportUncreatableDump(path);
    return nullptr;
  }
  qlibc_fprintf(f, "Source disassembler\nBlock addr: 0x%llx\n", (unsigned long long)addr);
  return f;
}

void DecodeBlock(armopt_GuestBlock* block, uint64_t guestAddr, const rgnacq_DecodeMode* mode,
                 const uint8_t* first, const uint8_t* last);

}  // namespace

void armopt_PrintGuestBlock(qlibc_FILE* out, const armopt_GuestBlock* block) {
  // One line at a time: a hundred instructions would overflow the printer's buffer.
  qlog_Printer p(out);
  uint64_t at = block->first_;
  const uint8_t* bytes = block->bytes_;
  for (uint32_t i = 0; i < block->insnCount_; ++i) {
    qfx86_PrintInstruction(&block->insns_[i], &p, at, bytes);
    p.flush();
    at += block->insns_[i].length;
    bytes += block->insns_[i].length;
  }
}

void armopt_DecodeGuestBlock(armopt_GuestBlock* block, uint64_t guestAddr, const rgnacq_DecodeMode* mode,
                             const uint8_t* first, const uint8_t* last) {
  qlibc_FILE* dump = OpenBlockDump(guestAddr);
  DecodeBlock(block, guestAddr, mode, first, last);
  if (dump == nullptr) return;
  armopt_PrintGuestBlock(dump, block);
  qlibc_fclose(dump);
}

namespace {

void DecodeBlock(armopt_GuestBlock* block, uint64_t guestAddr, const rgnacq_DecodeMode* mode,
                 const uint8_t* first, const uint8_t* last) {
  armopt_GuestBlock& g = *block;
  g.first_ = guestAddr;
  g.bytes_ = first;
  g.insnCount_ = 0;
  g.flags_ = 0;
  g.kind_ = RGNACQ_RANGE_PLAIN;
  g.flagsLiveIn_ = g.flagsWritten_ = g.flagsUndefined_ = 0;
  g.pageCount_ = 0;
  g.descrCount_ = 1;
  const uint64_t size = last >= first ? uint64_t(last - first) + 1 : 0;
  uint64_t offset = 0;
  uint32_t flags = 0;
  while (offset < size && g.insnCount_ < kArmoptMaxBlockInsns) {
    const uint32_t window = size - offset < kMaxInsnBytes ? uint32_t(size - offset) : kMaxInsnBytes;
    qfx86_DecodedInsn* insn = &g.insns_[g.insnCount_];
    qfx86_PrepareInsn(insn, mode->mode, mode->codeBase);
    const int rc = qfx86_DecodeInstruction(insn, first + offset, window);
    // An instruction that runs past the bytes is not part of the block.
    if (insn->length == 0 || insn->length > window ||
        (rc != QFX86_DECODE_OK && insn->length >= window && window < kMaxInsnBytes))
      break;
    const uint32_t attrs = Attrs(*insn);
    if (attrs & QFX86_ATTR_X87) {
      if (flags & ARMOPT_BLOCK_SSE_FP) break;
      flags |= ARMOPT_BLOCK_X87;
    }
    if (attrs & QFX86_ATTR_SSE_FP) {
      if (flags & ARMOPT_BLOCK_X87) break;
      flags |= ARMOPT_BLOCK_SSE_FP;
    }
    if (attrs & kSimdForms) flags |= ARMOPT_BLOCK_SIMD;
    g.flagsLiveIn_ |= insn->flagsRead & ~g.flagsWritten_;
    g.flagsWritten_ |= insn->flagsWritten;
    g.flagsUndefined_ = (g.flagsUndefined_ | insn->flagsUndefined) & ~g.flagsWritten_;
    offset += insn->length;
    ++g.insnCount_;
    // A rejected instruction is the block's last: its translation raises the fault.
    if (rc != QFX86_DECODE_OK || (attrs & kEndsBlock)) break;
  }
  g.last_ = guestAddr + offset - 1;
  if (g.insnCount_ == 0) return;
  g.flags_ = flags | ARMOPT_BLOCK_NONEMPTY;
  g.kind_ = KindOf(Attrs(g.insns_[g.insnCount_ - 1]));
  AddPage(&g, g.first_);
  AddPage(&g, g.last_);
}

}  // namespace

// ---- QIR buffer pool ------------------------------------------------------------------

constexpr uint32_t kQirPoolChunkBuffers = 32;
struct armopt_QirPoolChunk {
  armopt_QirPoolChunk* next_;
  qir_Block buffers_[kQirPoolChunkBuffers];
};
static_assert(sizeof(armopt_QirPoolChunk) <= kMemMaxRequest);

namespace {

// The first chunk a pool takes is this one, the same memory for every region: a region
// touches a few pages of each buffer (the counts, the opers and literals it appends) of a
// chunk of 5 MB, and a chunk cut from the arena lands wherever the region's earlier requests
// leave the arena's top, so that a region would touch pages the one before did not, each a
// page fault. A second pool alive at once, and the chunks after the first, take arena memory.
armopt_QirPoolChunk gFirstChunk;
bool gFirstChunkHeld = false;

}  // namespace

void armopt_QirPool::init() {
  chunks_ = nullptr;
  usedInHead_ = kQirPoolChunkBuffers;
  taken_ = 0;
}

qir_Block* armopt_QirPool::take() {
  if (usedInHead_ == kQirPoolChunkBuffers) {
    armopt_QirPoolChunk* c = &gFirstChunk;
    if (gFirstChunkHeld) c = static_cast<armopt_QirPoolChunk*>(mem_Alloc(uint32_t(sizeof(armopt_QirPoolChunk))));
    else gFirstChunkHeld = true;
    c->next_ = chunks_;
    chunks_ = c;
    usedInHead_ = 0;
  }
  ++taken_;
  return &chunks_->buffers_[usedInHead_++];
}

void armopt_QirPool::release() {
  while (armopt_QirPoolChunk* c = chunks_) {
    chunks_ = c->next_;
    if (c == &gFirstChunk) gFirstChunkHeld = false;
    else mem_Free(c);
  }
  init();
}

// ---- The stage ------------------------------------------------------------------------

void armopt_TranslateGuestToQir(armir_Region* region, [[maybe_unused]] uint32_t requestFlags,
                                armopt_QirPool* pool) {
  armir_Cfg& cfg = region->cfg_;
  const rdescr_Region* src = region->source_;
  const ScmMode scm = ChooseScmMode();
  const rgnacq_DecodeMode mode{kQfx86Mode64, 0};
  const uint32_t ranges = src->decodedRangeCount_ < kRdescrMaxRanges ? src->decodedRangeCount_ : kRdescrMaxRanges;
  NodeRecords recs;
  recs.reserve(ranges);
  bool loopHeadsAreEntries = false;
  auto* g = static_cast<armopt_GuestBlock*>(mem_Alloc(sizeof(armopt_GuestBlock)));

  for (uint32_t k = 0; k < ranges; ++k) {
    const rgnacq_GuestRange& range = src->ranges_[k];
    if (uint32_t(range.last_ + 1) == uint32_t(range.first_)) continue;
    const uint32_t length = uint32_t(range.last_ + 1 - range.first_);
    // The cut keeps every range inside the copy; a context that does not is not read past.
    if (range.offset_ > src->copiedLength_ || length > src->copiedLength_ - range.offset_) continue;
    const uint8_t* bytes = src->code_ + range.offset_;
    for (uint32_t offset = 0; offset < length;) {
      armopt_DecodeGuestBlock(g, range.first_ + offset, &mode, bytes + offset, bytes + length - 1);
      // Bytes that hold no whole instruction make no node: a jump to them leaves the region.
      if (g->insnCount_ == 0) break;
      qir_Block* buffer = pool->take();
      armir_Node* n = cfg.createNode();
      TranslateBlock(buffer, *g, scm);
      n->qirCode_ = buffer;
      n->guestAddr_ = g->first_;
      if (offset == 0) {
        if (src->rangeFlags_[k] & RDESCR_BLOCK_ENTRY) n->guestEntry_ = 1;
        if (src->rangeFlags_[k] & RDESCR_BLOCK_LOOP_ENTRIES) loopHeadsAreEntries = true;
      }
      const uint32_t consumed = uint32_t(g->last_ + 1 - g->first_);
      recs.append({g->first_, n, g->first_ + consumed - 1});
      offset += consumed;
    }
  }
  mem_Free(g);

  armopt_SortByAddr(recs.recs_, recs.count_);
  cfg.start_ = cfg.createNode();
  cfg.stop_ = cfg.createNode();
  for (uint32_t i = 0; i < recs.count_; ++i) {
    armir_Node* n = recs.recs_[i].node_;
    ConnectNode(cfg, recs, n);
    if (n->guestEntry_) cfg.createEdge(cfg.start_, n, ARMIR_EDGE_FLOW);
  }
  // A block nothing in the region jumps to, and a block a call returns to, is entered from
  // outside.
  for (uint32_t i = 0; i < recs.count_; ++i) {
    armir_Node* n = recs.recs_[i].node_;
    if (!n->preds_[ARMIR_EDGE_FLOW].head_ || n->preds_[ARMIR_EDGE_CALLRET].head_) MakeEntry(cfg, n);
  }
  // The targets stay entries: the blocks outside the region that reach them go on entering
  // there, and a loop through the jump stays reachable when the region holds no block before it.
  ConnectIndirectJumps(cfg, recs, src);
  RemoveUnreachable(cfg);
  if (loopHeadsAreEntries) MakeLoopHeadsEntries(cfg);
  mem_Free(recs.recs_);
}
