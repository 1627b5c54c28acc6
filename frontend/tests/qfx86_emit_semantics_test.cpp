// The emitters' QIR against the x86-64 CPU: qfx86_emit_oracle ran every native case on the
// build machine and wrote what each round left in the registers, the flags and the sandbox
// memory; here the same rounds run through a small evaluator of the opers the emitters
// append (integer opers, loads and stores, inline atomics, the atomic routines, and the
// lazy flags through the runtime's own flag routines), under both atomic routes. The
// registers, the memory and every flag the instruction defines must agree.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "tests/support/zt_test.h"

#include "frontend/tests/qfx86_emit_cases.h"
#include "frontend/tests/zt_emit_route.h"
#include "frontend/tests/zt_qir_eval.h"
#include "ir/msem_calcflags.h"
#include "msem/msem_context.h"
#include "tests/corpus/zt_corpus.h"

namespace {

using namespace zt_emit;

// EFLAGS bit of each QIR flag number (CF, -, ZF, SF, OF, PF, AF) and the decoder's mask bit.
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};
constexpr uint8_t kDecoderBit[7] = {0x01, 0, 0x02, 0x04, 0x08, 0x10, 0x20};
constexpr int kFlagNumbers[6] = {0, 2, 3, 4, 5, 6};

// The sandbox memory as the guest sees it at kSandboxAddr.
uint8_t gMem[kSandboxSize];

// Runs the block over `regs` and the test's memory with the flags the test left in the
// context; "" on success, else what stopped it.
std::string Eval(const qir_Block* block, uint64_t (&regs)[16], zt_MemoryHook memory, void* user) {
  static zt_Machine m;
  m = zt_Machine{};
  m.memory = memory;
  m.memoryUser = user;
  m.loadFlags = false;
  m.modelRoutines = true;
  memcpy(m.qg, regs, sizeof regs);
  const zt_RunEnd end = zt_Run(block, m);
  memcpy(regs, m.qg, sizeof regs);
  if (end != zt_RunEnd::kDone) return m.error.empty() ? "the run stopped" : m.error;
  if (m.flagsUnknown) return "flags the evaluator cannot compute";
  return "";
}

uint8_t* SandboxAt(void*, uint64_t addr, uint32_t size) {
  if (addr < kSandboxAddr || addr + size > kSandboxAddr + kSandboxSize) return nullptr;
  return gMem + (addr - kSandboxAddr);
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

struct Native {
  uint64_t regs[16];
  uint64_t rflags;
  uint64_t memHash;
};

// (case, round) -> what the CPU left.
std::map<std::pair<uint32_t, uint32_t>, Native> ReadOracle() {
  std::map<std::pair<uint32_t, uint32_t>, Native> rounds;
  FILE* f = fopen(ZT_EMIT_NATIVE, "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << ZT_EMIT_NATIVE;
    return rounds;
  }
  unsigned c, r;
  while (fscanf(f, "%u %u", &c, &r) == 2) {
    Native n;
    unsigned long long v;
    for (uint64_t& x : n.regs) x = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.rflags = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.memHash = fscanf(f, "%llx", &v) == 1 ? v : 0;
    rounds[{c, r}] = n;
  }
  fclose(f);
  return rounds;
}

TEST(EmitSemantics, AluCasesMatchTheHostCpu) {
  const auto oracle = ReadOracle();
  int checked = 0;
  static Inputs in;
  for (uint32_t i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    if (!c.native) continue;
    const qfx86_DecodedInsn insn = Decode(c);
    const uint8_t defined = insn.flagsWritten & ~insn.flagsUndefined;
    for (bool inlineAtomics : {true, false}) {
      zt_InlineAtomicsScope route(inlineAtomics);
      auto block = Emit(c);
      const std::string what =
          std::string(c.what) + (inlineAtomics ? " (inline atomics)" : " (runtime call)");
      for (uint32_t round = 0; round < kRounds; ++round) {
        auto it = oracle.find({i, round});
        ASSERT_NE(it, oracle.end()) << what << ": no native round " << round;
        const Native& cpu = it->second;
        MakeInputs(i, round, &in);
        memcpy(gMem, in.mem, kSandboxSize);
        uint64_t regs[16];
        memcpy(regs, in.regs, sizeof regs);
        msem_GuestContext* ctx = msem_CurrentContext();
        for (int n : kFlagNumbers) ctx->flagByte(n) = (in.rflags >> kEflagsBit[n]) & 1;

        ASSERT_EQ(Eval(block.get(), regs, SandboxAt, nullptr), "") << what;

        for (int r = 0; r < 16; ++r)
          ASSERT_EQ(Hex(regs[r]), Hex(cpu.regs[r]))
              << what << ": register " << r << ", round " << round;
        ASSERT_EQ(Hex(MemHash(gMem)), Hex(cpu.memHash)) << what << ": memory, round " << round;
        for (int n : kFlagNumbers) {
          if ((defined & kDecoderBit[n]) == 0) continue;
          ASSERT_EQ(ctx->flagByte(n), (cpu.rflags >> kEflagsBit[n]) & 1)
              << what << ": flag " << kQirFlagNames[n] << ", round " << round;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

// The handler pattern that stands for a corpus form of the seven ALU operations, or false
// for any other form.
bool DriverOfForm(const char* form, Driver* driver, uint32_t* op32) {
  struct Op {
    const char* prefix;
    uint32_t op32;
  };
  const Op kOps[] = {{"add_", QIR_ADD32}, {"or_", QIR_OR32},   {"adc_", QIR_ADD32},
                     {"sbb_", QIR_SUB32}, {"and_", QIR_AND32}, {"sub_", QIR_SUB32},
                     {"xor_", QIR_XOR32}};
  for (const Op& o : kOps) {
    const size_t n = strlen(o.prefix);
    if (strncmp(form, o.prefix, n) != 0) continue;
    const std::string shape = form + n;
    const bool carry = o.prefix[0] == 'a' && o.prefix[1] == 'd' && o.prefix[2] == 'c';
    const bool borrow = strcmp(o.prefix, "sbb_") == 0;
    const bool logicDirect = o.op32 == QIR_XOR32 || o.op32 == QIR_OR32;
    *op32 = o.op32;
    if (shape == "EbGb" || shape == "EvGv" || shape == "EbIb" || shape == "EvIz" ||
        shape == "EvIb") {
      *driver = carry ? kAdcRmw : borrow ? kSbbRmw : kRmw;
    } else if (shape == "GbEb" || shape == "GvEv") {
      *driver = carry || borrow ? kAdcSbbReg
                : logicDirect   ? kXorOrReg
                : o.op32 == QIR_ADD32 ? kAddReg
                                      : kAluReg;
    } else if (shape == "ALIb" || shape == "eAXIz") {
      *driver = carry || borrow ? kAdcSbbAcc
                : logicDirect   ? kXorOrAccDirect
                : o.op32 == QIR_ADD32 ? kAddAcc
                                      : kAluAcc;
    } else {
      return false;
    }
    return true;
  }
  return false;
}

// The memory of one corpus case: its windows' bytes before execution, written in place.
struct CaseMemory {
  const zt_CorpusCaseView* view;
  uint8_t bytes[ZT_CORPUS_MAX_WINDOWS][256];
};

uint8_t* CorpusAt(void* user, uint64_t addr, uint32_t size) {
  CaseMemory* m = static_cast<CaseMemory*>(user);
  for (int w = 0; w < m->view->rec->windowCount; ++w) {
    const zt_CorpusWindow& win = m->view->windows[w];
    if (addr >= win.addr && addr + size <= win.addr + win.size) return m->bytes[w] + (addr - win.addr);
  }
  return nullptr;
}

// Every case of the ALU forms the corpus ran natively (AH..BH and REX registers, rsp and
// rip-relative memory shapes, edge values), through the handler pattern of its form.
TEST(EmitSemantics, CorpusAluCasesMatchTheCpu) {
  zt_Corpus corpus;
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  zt_CorpusCursor cur;
  zt_CorpusCaseView view;
  int checked = 0, failures = 0;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &view);) {
    Case c{};
    // A pair's second instruction reads the flags: these cases check one emitter alone.
    if (view.rec->fault != 0 || view.instance->mode != 64 || view.instance->insns == 2 ||
        !DriverOfForm(view.instance->form, &c.driver, &c.op))
      continue;
    c.what = view.instance->text;
    c.mode = k64;
    c.flat = true;
    memcpy(c.bytes, view.instance->bytes, sizeof c.bytes);
    c.len = view.instance->length;
    bool ok = view.rec->windowCount <= ZT_CORPUS_MAX_WINDOWS;
    CaseMemory mem{&view, {}};
    for (int w = 0; ok && w < view.rec->windowCount; ++w) {
      ok = view.windows[w].size <= sizeof mem.bytes[w];
      if (ok) memcpy(mem.bytes[w], view.Before(w), view.windows[w].size);
    }
    ASSERT_TRUE(ok) << c.what << ": window too large for the test";

    // At the address the corpus ran it, for the rip-relative operands.
    auto block = Emit(c, view.rec->in.rip);
    uint64_t regs[16];
    memcpy(regs, view.rec->in.gpr, sizeof regs);
    msem_GuestContext* ctx = msem_CurrentContext();
    for (int n : kFlagNumbers) ctx->flagByte(n) = (view.rec->in.rflags >> kEflagsBit[n]) & 1;
    std::string error = Eval(block.get(), regs, CorpusAt, &mem);

    std::string diff = error;
    for (int r = 0; r < 16 && diff.empty(); ++r)
      if (regs[r] != view.rec->out.gpr[r]) diff = "register " + std::to_string(r) + " = " + Hex(regs[r]);
    for (int w = 0; w < view.rec->windowCount && diff.empty(); ++w)
      if (memcmp(mem.bytes[w], view.After(w), view.windows[w].size) != 0)
        diff = "memory window " + std::to_string(w);
    const uint32_t compared = zt_CorpusComparedFlags(&view);
    for (int n : kFlagNumbers) {
      const uint64_t bit = 1ull << kEflagsBit[n];
      if (diff.empty() && (compared & bit) != 0 &&
          ctx->flagByte(n) != ((view.rec->out.rflags & bit) != 0))
        diff = std::string("flag ") + kQirFlagNames[n];
    }
    ++checked;
    if (!diff.empty() && ++failures <= 10) {
      char text[2048];
      zt_CorpusDescribe(&view, text, sizeof text);
      ADD_FAILURE() << text << "\n" << diff;
    }
  }
  zt_CorpusFree(&corpus);
  printf("%d corpus cases checked\n", checked);
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
