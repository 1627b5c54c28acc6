// The trace driver's services and the address routines: effective addresses of every
// addressing form against the host CPU's lea, the inline-atomics decision, the x87 cache
// bookkeeping, runtime calls and the handler table.
#include <stdio.h>

#include <string>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "frontend/tests/zt_qfx86.h"
#include "frontend/tests/zt_qir_eval.h"
#include "ir/msem_macrocall_desc.h"
#include "option/option.h"

namespace {

// ---- Effective addresses against the CPU --------------------------------------------------

struct LeaCase {
  int addrSize_;
  uint64_t at_;
  zt_Bytes bytes_;
  uint64_t regs_[16];
  uint64_t offset_;
  std::string line_;
};

std::vector<LeaCase> ReadLeaCases() {
  std::vector<LeaCase> cases;
  FILE* f = fopen(ZT_LEA_TABLE, "r");
  if (f == nullptr) return cases;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    LeaCase c{};
    char hex[64];
    unsigned long long at, v[17];
    int n = sscanf(line,
                   "%d %llx %63s %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx "
                   "%llx %llx",
                   &c.addrSize_, &at, hex, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                   &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16]);
    if (n != 20) continue;
    c.at_ = at;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
      unsigned byte;
      sscanf(hex + i, "%2x", &byte);
      c.bytes_.push_back(uint8_t(byte));
    }
    for (int i = 0; i < 16; ++i) c.regs_[i] = v[i];
    c.offset_ = v[16];
    c.line_ = line;
    cases.push_back(c);
  }
  fclose(f);
  return cases;
}

// Segment bases chosen so that a base that is added wrongly, or not at all, shows.
constexpr uint64_t kSegBases[6] = {0x10000000, 0x2000, 0x30000, 0xfffffffffffff000ull, 0x7f0011223344ull,
                                   0xffff800000000000ull};

// The linear address the translated code computes for the decoded lea in the given segment.
uint64_t Translate(const LeaCase& c, uint32_t mode, const zt_Bytes& bytes, bool flat, int segment,
                   std::string* error) {
  static std::unique_ptr<qir_Block> block = zt_NewQfx86Block(0);
  qir_ResetBlock(block.get());
  qfx86_DecodedInsn insn{};
  qfx86_PrepareInsn(&insn, mode, 0);
  qfx86_DecodeInstruction(&insn, bytes.data(), uint32_t(bytes.size()));
  if (segment >= 0) insn.segment = uint32_t(segment);
  qfx86_Context ctx{};
  ctx.insnAddr_ = c.at_;
  ctx.block_ = block.get();
  ctx.modeFlags_ = flat ? uint32_t(QFX86_MODE_FLAT) : 0u;
  qir_Arg addr = qfx86_GetMemAddr(qfx86_HandlerArgs{block.get(), &insn, &ctx}, 8);
  // The address is read back through a move into rax, after every register has been read.
  qir_Emit1(block.get(), QIR_MOV64, addr, qir_ArgQG(QIR_QG_RAX));
  static zt_Machine m;
  m = zt_Machine{};
  for (int i = 0; i < 16; ++i) m.qg[i] = c.regs_[i];
  for (int s = 0; s < 6; ++s) m.qg[kQfx86SegBaseRegs[s]] = kSegBases[s];
  *error = zt_Run(block.get(), m) == zt_RunEnd::kDone && m.accesses.empty() ? "" : "not run: " + m.error;
  if (qir_BlockFailures(block.get()) != 0) *error = "block failure";
  if (insn.form != QFX86_LEA_GVM) *error = "not decoded as lea";
  return m.qg[QIR_QG_RAX];
}

TEST(Qfx86EffAddr, EveryFormAndAddressSizeAgreesWithTheCpu) {
  std::vector<LeaCase> cases = ReadLeaCases();
  ASSERT_GT(cases.size(), 10000u) << "no expected values in " << ZT_LEA_TABLE;
  int sizes[9] = {};
  int failures = 0;
  for (const LeaCase& c : cases) {
    ++sizes[c.addrSize_];
    // The same bytes in every guest mode that gives them this address size.
    std::vector<std::pair<uint32_t, zt_Bytes>> decodings;
    if (c.addrSize_ == 2) {
      decodings.push_back({kQfx86Mode16, c.bytes_});
      zt_Bytes with67 = c.bytes_;
      with67.insert(with67.begin(), 0x67);
      decodings.push_back({kQfx86Mode32, with67});
    } else {
      decodings.push_back({kQfx86Mode64, c.bytes_});
    }
    for (const auto& [mode, bytes] : decodings) {
      // Flat code with the instruction's own segment: the offset itself.
      struct Variant {
        bool flat_;
        int segment_;
      };
      const Variant variants[] = {{true, -1}, {true, 4}, {true, 5}, {false, 0},
                                  {false, 1}, {false, 2}, {false, 3}, {false, 5}};
      for (const Variant& v : variants) {
        std::string error;
        uint64_t got = Translate(c, mode, bytes, v.flat_, v.segment_, &error);
        bool addsBase = !v.flat_ || v.segment_ >= 4;
        uint64_t want = addsBase ? kSegBases[v.segment_ >= 0 ? v.segment_ : 3] + c.offset_ : c.offset_;
        if ((got != want || !error.empty()) && ++failures <= 10) {
          ADD_FAILURE() << "case " << c.line_ << "mode " << std::hex << mode << " flat " << v.flat_
                        << " segment " << v.segment_ << ": got 0x" << got << ", want 0x" << want << " "
                        << error;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(sizes[2], 0);
  EXPECT_GT(sizes[4], 0);
  EXPECT_GT(sizes[8], 0);
}

// ---- Inline atomics -------------------------------------------------------------------------

// Only accesses based on RSP are taken as thread-private stack accesses; r12 shares RSP's
// low base bits and r13 RBP's, so they must keep the ordering mark like any other base.
TEST(Qfx86Driver, AccessMarkLeavesOnlyRspBasedAccessesUnordered) {
  const struct {
    const char* text;
    zt_Bytes bytes;
    uint16_t mark;
  } cases[] = {
      {"mov (%rsp),%rax", {0x48, 0x8b, 0x04, 0x24}, 0},
      {"mov 0x8(%rsp),%rax", {0x48, 0x8b, 0x44, 0x24, 0x08}, 0},
      {"mov (%rsp,%r12,1),%rax", {0x4a, 0x8b, 0x04, 0x24}, 0},
      {"mov (%esp),%eax", {0x67, 0x8b, 0x04, 0x24}, 0},
      {"mov %r12,(%rsp)", {0x4c, 0x89, 0x24, 0x24}, 0},
      {"mov (%r12),%rax", {0x49, 0x8b, 0x04, 0x24}, 1},
      {"mov 0x8(%r12),%rax", {0x49, 0x8b, 0x44, 0x24, 0x08}, 1},
      {"mov 0x0(%rbp),%rax", {0x48, 0x8b, 0x45, 0x00}, 1},
      {"mov 0x0(%r13),%rax", {0x49, 0x8b, 0x45, 0x00}, 1},
      {"mov 0x10(%rip),%rax", {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, 1},
      {"mov (%rbx),%rax", {0x48, 0x8b, 0x03}, 1},
  };
  for (const auto& c : cases) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, c.bytes.data(), uint32_t(c.bytes.size())), QFX86_DECODE_OK) << c.text;
    ASSERT_EQ(insn.length, c.bytes.size()) << c.text;
    EXPECT_EQ(qfx86_AccessMark(&insn), c.mark) << c.text;
  }
}

TEST(Qfx86Driver, CanInlineAtomicNeedsLseAndNoInterpretationOrTrapFlag) {
  HostStack_t* hs = HostStack_t::current();
  const uint32_t savedFeatures = gTrapHostFeatures;
  for (int mask = 0; mask < 16; ++mask) {
    hs->interpret_next_ = (mask & 1) ? 1 : 0;
    hs->trap_flag_ = (mask & 2) ? 1 : 0;
    gOptionBools[OPTION_ID_interp].value = (mask & 4) != 0;
    gTrapHostFeatures = (mask & 8) ? uint32_t(kTrapHostFeatureLse) : 0u;
    EXPECT_EQ(qfx86_CanInlineAtomic(), mask == 8) << "inputs " << mask;
  }
  // Only bit 0 of the feature word counts, and any non-zero byte blocks.
  gOptionBools[OPTION_ID_interp].value = false;
  hs->interpret_next_ = 0;
  hs->trap_flag_ = 0x80;
  gTrapHostFeatures = ~0u;
  EXPECT_FALSE(qfx86_CanInlineAtomic());
  hs->trap_flag_ = 0;
  gTrapHostFeatures = ~kTrapHostFeatureLse;
  EXPECT_FALSE(qfx86_CanInlineAtomic());
  gTrapHostFeatures = savedFeatures;
}

TEST(Qfx86Driver, HostFeaturesFromHwcap) {
  EXPECT_EQ(trap_HostFeaturesFromHwcap(0), 0u);
  EXPECT_EQ(trap_HostFeaturesFromHwcap(1u << 8), uint32_t(kTrapHostFeatureLse));
  EXPECT_EQ(trap_HostFeaturesFromHwcap(~(1ull << 8)), 0u);
}

// ---- x87 cache bookkeeping ------------------------------------------------------------------

TEST(Qfx86Driver, X87CacheStartsEmptyAndPointsIntoItsContext) {
  auto block = zt_NewQfx86Block(0x401000);
  qfx86_Context ctx{};
  ctx.block_ = block.get();
  memset(&ctx.x87Cache_, 0x5a, sizeof ctx.x87Cache_);
  memset(&ctx.x87Top_, 0x5a, sizeof ctx.x87Top_);
  memset(&ctx.x87Slots_, 0x5a, sizeof ctx.x87Slots_);
  qfx86_X87InitCache(&ctx);
  qfx86_X87Cache& c = ctx.x87Cache_;
  EXPECT_EQ(c.block_, block.get());
  EXPECT_EQ(c.top_, &ctx.x87Top_);
  EXPECT_EQ(c.slots_, &ctx.x87Slots_);
  EXPECT_EQ(ctx.x87Slots_.top_, &ctx.x87Top_);
  EXPECT_EQ(c.popped_mask_, 0u);
  EXPECT_EQ(c.zero_value_, 0u);
  EXPECT_FALSE(c.mmx_mode_);
  EXPECT_FALSE(c.base_pinned_);
  EXPECT_EQ(ctx.x87Top_.top_reg_, qir_ArgQG(QIR_QG_FPSR_TOP));
  EXPECT_EQ(ctx.x87Top_.delta_, 0);
  EXPECT_EQ(ctx.x87Top_.one_, qir_ArgS(1));
  EXPECT_EQ(ctx.x87Top_.seven_, qir_ArgS(7));
  EXPECT_EQ(ctx.x87Slots_.valid_, 0u);
  EXPECT_EQ(ctx.x87Slots_.lru_count_, 0u);
  EXPECT_FALSE(ctx.x87Active_);
  EXPECT_FALSE(ctx.mmxActive_);
}

// Handlers that look at the cache when they run.
uint32_t gSeenValid;
qir_Arg gSeenZero;
void RecordSlots(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  gSeenValid = ctx->x87Slots_.valid_;
  gSeenZero = ctx->x87Cache_.zero_value_;
}
void EmitCall(qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  ctx->x87Slots_.valid_ = ~0u;
  ctx->x87Cache_.zero_value_ = 5;
  qfx86_EmitMcall(b, ctx->insnAddr_, kMsemSahf, 0);
}

TEST(Qfx86Driver, CallsInAnInstructionMakeTheCacheForgetRecordedValues) {
  zt_SetThreadFlat(true);
  for (qfx86_Handler& h : gQfx86Handlers) h = qfx86_HandleUnimplemented;
  gQfx86Handlers[QFX86_NOP] = EmitCall;
  gQfx86Handlers[QFX86_ADD_EVGV] = RecordSlots;
  zt_Trace t(kQfx86Mode64, {{0x401000, 0, {{0x90}, {0x48, 0x01, 0xd8}, {0xc3}}}});
  auto block = zt_NewQfx86Block(0x401000);
  qir_Oper* end = qfx86_TraceToQir(block.get(), t.get());
  EXPECT_EQ(end->opcode_, QIR_END);
  EXPECT_EQ(end, &block->opers_[block->operCount_ - 1]);
  // Base and address bits stay, every value bit goes, and the +0.0 constant with them.
  EXPECT_EQ(gSeenValid, ~kQfx86X87HostRegSlots);
  EXPECT_EQ(gSeenZero, 0u);
  EXPECT_EQ(block->liveOutFlags_, kQirX86Flags);
}

// ---- Runtime calls, handler table, breakpoint list -------------------------------------------

TEST(Qfx86Driver, EmitMcallStoresEipOnlyForRoutinesThatNeedIt) {
  for (uint32_t id = 12; id <= 296; ++id) {
    auto block = zt_NewQfx86Block(0x401000);
    qfx86_EmitMcall(block.get(), 0x401234, id, 0x7d, qir_ArgQG(QIR_QG_RAX), kQirNoArg, qir_ArgS(5));
    bool needsEip = (kMacrocallDescs[id].category_ & 0x11) != 0;
    const qir_Oper* o = block->opers_;
    uint32_t n = block->operCount_;
    ASSERT_EQ(n, needsEip ? 4u : 3u) << id;
    if (needsEip) {
      EXPECT_EQ(o->opcode_, QIR_MOV64);
      EXPECT_EQ(o->res_, qir_ArgQG(QIR_QG_EIP));
      EXPECT_TRUE(qir_IsCodeLiteral(o->op1_));
      EXPECT_EQ(qir_GetArgValue(block.get(), o->op1_), 0x401234u);
      ++o;
    }
    // Arguments of kind 0 are skipped; the others keep their slot numbers.
    EXPECT_EQ(o[0].opcode_, QIR_PUTARG);
    EXPECT_EQ(o[0].op1_, qir_ArgQG(QIR_QG_RAX));
    EXPECT_EQ(o[0].op2_, qir_ArgS(0));
    EXPECT_EQ(o[1].opcode_, QIR_PUTARG);
    EXPECT_EQ(o[1].op2_, qir_ArgS(2));
    EXPECT_EQ(o[2].opcode_, QIR_MCALL);
    EXPECT_EQ(o[2].op1_, qir_ArgS(id));
    EXPECT_EQ(o[2].flagsMask_, 0x7d);
  }
  // Without a guest address no eip is stored, whatever the routine.
  auto block = zt_NewQfx86Block(0x401000);
  qfx86_EmitMcall(block.get(), 0, 13, 0);
  ASSERT_EQ(block->operCount_, 1u);
  EXPECT_EQ(block->opers_[0].opcode_, QIR_MCALL);
}

TEST(Qfx86Driver, HandlerTableLeavesNoSlotEmptyAndKeepsTheDefaultForUnhandledForms) {
  for (qfx86_Handler& h : gQfx86Handlers) h = nullptr;
  qfx86_InitHandlerTable();
  for (uint32_t i = 0; i < QFX86_FORM_COUNT; ++i) EXPECT_NE(gQfx86Handlers[i], nullptr) << i;
  // Pseudo, group, undefined and the other forms past the real ones never get a handler,
  // nor do these real forms.
  for (uint32_t i = QFX86_UNDEFINED + 1; i < QFX86_FORM_COUNT; ++i)
    EXPECT_EQ(gQfx86Handlers[i], qfx86_HandleUnimplemented) << kQfx86Forms[i].name;
  const uint32_t kUnhandled[] = {
      QFX86_CLFLUSHOPT, QFX86_CLWB, QFX86_WRFSBASE_RY, QFX86_WRGSBASE_RY, QFX86_MONITOR, QFX86_MWAIT,
      QFX86_RDPID_RD, QFX86_ADCX_GYEY, QFX86_ADOX_GYEY, QFX86_VBROADCASTSD_VPDWQ, QFX86_VBROADCASTF128_VQQMDQ,
      QFX86_VPERMILPS_VPSHPSWPS, QFX86_VPERMILPD_VPDHPDWPD, QFX86_VPERMILPS_VPSWPSIB, QFX86_VPERMILPD_VPDWPDIB,
      QFX86_VPERM2F128_VQQHQQWQQIB, QFX86_VINSERTF128_VQQHQQWQQIB, QFX86_VEXTRACTF128_WDQVQQIB,
      QFX86_VZEROUPPER, QFX86_VZEROALL};
  for (uint32_t f : kUnhandled) EXPECT_EQ(gQfx86Handlers[f], qfx86_HandleUnimplemented) << kQfx86Forms[f].name;
}

// A closing conditional branch one of whose sides overwrites the flags: only the jump to
// the other side provides them (extra_ bit 0), whichever side is the jmpcc's exit, so that
// the commit runs on that side's path alone; without the prov_flags mark neither does.
TEST(Qfx86Driver, OnlyTheSideThatMayReadTheFlagsProvidesThem) {
  qfx86_InitHandlerTable();
  const uint32_t kProv = RGNACQ_BLOCK_PROV_FLAGS, kToTarget = RGNACQ_BLOCK_EXIT_TO_TARGET;
  const uint32_t kTargetDead = RGNACQ_BLOCK_TARGET_FLAGS_DEAD, kNextDead = RGNACQ_BLOCK_NEXT_FLAGS_DEAD;
  const struct {
    uint32_t flags;
    uint64_t exit;  // the jmpcc's exit: the target 0x40100e or the fall-through 0x401005
    uint16_t jmpccProv, jmpProv;
  } cases[] = {
      {kProv, 0x401005, 1, 1},
      {kProv | kNextDead, 0x401005, 0, 1},
      {kProv | kTargetDead, 0x401005, 1, 0},
      {kProv | kToTarget | kTargetDead, 0x40100e, 0, 1},
      {kProv | kToTarget | kNextDead, 0x40100e, 1, 0},
      {kProv | kTargetDead | kNextDead, 0x401005, 0, 0},
      {kTargetDead, 0x401005, 0, 0},
  };
  for (const auto& c : cases) {
    // cmp rdi, rsi; jne +9
    zt_Trace t(kQfx86Mode64, {{0x401000, c.flags, {{0x48, 0x39, 0xf7}, {0x75, 0x09}}}});
    auto block = zt_NewQfx86Block(0x401000);
    qfx86_TraceToQir(block.get(), t.get());
    const qir_Oper* jmpcc = nullptr;
    const qir_Oper* jmp = nullptr;
    for (uint32_t i = 0; i < block->operCount_; ++i) {
      const qir_Oper& o = block->opers_[i];
      if (o.opcode_ == QIR_JMPCC) jmpcc = &o;
      if (o.opcode_ == QIR_JMP) jmp = &o;
    }
    ASSERT_NE(jmpcc, nullptr) << c.flags;
    ASSERT_NE(jmp, nullptr) << c.flags;
    EXPECT_EQ(qir_GetArgValue(block.get(), jmpcc->op1_), c.exit) << c.flags;
    EXPECT_EQ(qir_GetArgValue(block.get(), jmp->op1_), c.exit == 0x40100e ? 0x401005u : 0x40100eu) << c.flags;
    EXPECT_EQ(jmpcc->extra_ & 1, c.jmpccProv) << c.flags;
    EXPECT_EQ(jmp->extra_ & 1, c.jmpProv) << c.flags;
  }
}

TEST(Qfx86Driver, BreakListTakesHexAddressesSkipsZeroAndKeepsSixteen) {
  option_ListEntry& l = gOptionLists[OPTION_ID_breakpoints];
  l.count = 0;
  for (int i = 0; i < 20; ++i) snprintf(l.element[l.count++], kOptionMaxListElemLen, "%x", 0x401000 + i);
  strcpy(l.element[1], "0");
  strcpy(l.element[2], "0x7fff0000");
  qfx86_BuildBreakList();
  ASSERT_EQ(gQfx86Breakpoints.count_, 16u);
  EXPECT_EQ(gQfx86Breakpoints.addrs_[0], 0x401000u);
  EXPECT_EQ(gQfx86Breakpoints.addrs_[1], 0x7fff0000u);
  EXPECT_EQ(gQfx86Breakpoints.addrs_[15], 0x401010u);
  l.count = 0;
  qfx86_BuildBreakList();
  EXPECT_EQ(gQfx86Breakpoints.count_, 0u);
}

}  // namespace

// ---- The same against the semantic corpus -------------------------------------------------

#include "tests/corpus/zt_corpus.h"

namespace {

// Every lea case the corpus ran natively: the translated address, cut to the destination
// width the way lea writes it, equals the destination register afterwards.
TEST(Qfx86EffAddr, CorpusLeaCasesAgreeWithTheCpu) {
  zt_Corpus corpus;
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  zt_CorpusCursor cur;
  zt_CorpusCaseView c;
  int checked = 0, failures = 0;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &c);) {
    if (!zt_CorpusFormMatches("lea_*", c.instance->form) || c.rec->fault != 0 || c.instance->mode != 64)
      continue;
    LeaCase lc{};
    lc.at_ = c.rec->in.rip;
    for (int i = 0; i < 16; ++i) lc.regs_[i] = c.rec->in.gpr[i];
    zt_Bytes bytes(c.instance->bytes, c.instance->bytes + c.instance->length);
    std::string error;
    uint64_t got = Translate(lc, kQfx86Mode64, bytes, true, -1, &error);
    const uint32_t bits = c.instance->destBits;
    const uint32_t reg = c.instance->destReg;
    uint64_t want = c.rec->out.gpr[reg];
    if (bits == 16) got = (c.rec->in.gpr[reg] & ~0xffffull) | (got & 0xffff);
    else if (bits == 32) got = uint32_t(got);
    ++checked;
    if ((got != want || !error.empty()) && ++failures <= 10) {
      char text[2048];
      zt_CorpusDescribe(&c, text, sizeof text);
      ADD_FAILURE() << text << "\ngot 0x" << std::hex << got << ", want 0x" << want << " " << error;
    }
  }
  zt_CorpusFree(&corpus);
  EXPECT_GT(checked, 100);
  EXPECT_EQ(failures, 0);
}

}  // namespace

// ---- x87 register-stack cache: what it records and forgets ---------------------------------

#include "frontend/qfx86_x87.h"

namespace {

struct X87Fixture {
  std::unique_ptr<qir_Block> block = zt_NewQfx86Block(0x401000);
  qfx86_Context ctx{};
  X87Fixture() {
    ctx.block_ = block.get();
    qfx86_X87InitCache(&ctx);
    qfx86_X87EnterModeFor(block.get(), &ctx, QFX86_ATTR_X87);
  }
  qfx86_X87Cache* cache() { return &ctx.x87Cache_; }
  uint32_t opers() const { return block->operCount_; }
  uint32_t Count(uint16_t opcode, uint32_t from) const {
    uint32_t n = 0;
    for (uint32_t i = from; i < block->operCount_; ++i) n += block->opers_[i].opcode_ == opcode ? 1 : 0;
    return n;
  }
  // What the translator does after an instruction that called a macrocall.
  void AfterMcall() {
    const uint32_t from = opers();
    qir_Emit1(block.get(), QIR_MCALL, qir_ArgS(kMsemSahf), kQirNoArg);
    qfx86_X87AfterInstruction(block.get(), &ctx, from);
  }
  std::vector<uint32_t> Lru() const {
    return {ctx.x87Slots_.lru_, ctx.x87Slots_.lru_ + ctx.x87Slots_.lru_count_};
  }
};

TEST(Qfx86X87Cache, AnAddressOutlivesAMacrocallAndAValueDoesNot) {
  X87Fixture f;
  const qir_Arg v = qfx86_X87ReadSt(f.cache(), 2);
  uint32_t from = f.opers();
  EXPECT_EQ(qfx86_X87ReadSt(f.cache(), 2), v);
  EXPECT_EQ(f.opers(), from) << "a recorded value is read with no oper";
  f.AfterMcall();
  from = f.opers();
  EXPECT_NE(qfx86_X87ReadSt(f.cache(), 2), v);
  EXPECT_EQ(f.Count(QIR_FLOAD64H, from), 1u);
  EXPECT_EQ(f.opers() - from, 1u) << "the slot address is reused";
  // Setting the V the register holds stores nothing; another V is stored.
  from = f.opers();
  qfx86_X87SetSt(f.cache(), 2, qfx86_X87ReadSt(f.cache(), 2));
  EXPECT_EQ(f.opers(), from);
  qfx86_X87SetSt(f.cache(), 2, qir_NewVreg(f.block.get()));
  EXPECT_EQ(f.Count(QIR_FSTORE64H, from), 1u);
}

// After a macrocall the list keeps stale entries; a full list then drops its first entry,
// which may be a slot recorded again since (it then forgets that slot's value too).
TEST(Qfx86X87Cache, AFullListOfStaleEntriesDropsTheOldest) {
  X87Fixture f;
  for (uint32_t i = 0; i < 8; ++i) qfx86_X87ReadSt(f.cache(), i);
  EXPECT_EQ(f.Lru(), (std::vector<uint32_t>{9, 10, 11, 12, 13, 14, 15, 16}));
  f.AfterMcall();
  EXPECT_EQ(f.ctx.x87Slots_.valid_ & kQfx86X87ValueValid, 0u);
  EXPECT_EQ(f.Lru().size(), 8u) << "stale entries stay";
  qfx86_X87SetSt(f.cache(), 1, qir_NewVreg(f.block.get()));  // drops 9, records 10 again
  EXPECT_EQ(f.Lru(), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 10}));
  qfx86_X87ReadSt(f.cache(), 3);  // drops the first 10: ST(1)'s value is forgotten
  EXPECT_EQ(f.Lru(), (std::vector<uint32_t>{11, 12, 13, 14, 15, 16, 10, 12}));
  EXPECT_EQ(f.ctx.x87Slots_.valid_ & kQfx86X87ValueValid, 1u << 12);
  const uint32_t from = f.opers();
  qfx86_X87ReadSt(f.cache(), 1);
  EXPECT_EQ(f.Count(QIR_FLOAD64H, from), 1u);
  // Touch and forget act on the first occurrence.
  qfx86_X87ForgetSt(f.cache(), 3);
  EXPECT_EQ(f.Lru().size(), 7u);
}

// A pop marks the register that is ST(0) before it; the flush writes +0.0 there once, with
// one shared zero, and a second flush has nothing left to write.
TEST(Qfx86X87Cache, PoppedRegistersReadAsZeroUntilTheFlush) {
  X87Fixture f;
  qfx86_X87EmitPop(f.cache());
  qfx86_X87EmitPop(f.cache());
  EXPECT_EQ(f.cache()->popped_mask_, 0x3u);
  EXPECT_EQ(f.ctx.x87Top_.delta_, 2);
  const qir_Arg zero = qfx86_X87ReadSt(f.cache(), 7);  // the register popped last
  EXPECT_EQ(qfx86_X87ReadSt(f.cache(), 6), zero);
  EXPECT_EQ(f.Count(QIR_FLOAD64H, 0), 0u);
  uint32_t from = f.opers();
  qfx86_X87FlushCache(f.cache());
  EXPECT_EQ(f.cache()->popped_mask_, 0u);
  EXPECT_EQ(f.Count(QIR_FSTORE64H, from), 2u);
  EXPECT_EQ(f.Count(QIR_FMOV64, from), 0u) << "the zero made by the read is shared";
  from = f.opers();
  qfx86_X87FlushCache(f.cache());
  EXPECT_EQ(f.opers(), from);
  EXPECT_FALSE(f.cache()->base_pinned_);
}

}  // namespace
