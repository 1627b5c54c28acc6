// The stack, control-transfer and string handlers against the x86-64 CPU: every corpus case
// of their forms (run natively at build time) is translated by the trace driver and the
// QIR is run by a small evaluator over the case's registers, flags and memory windows.
// Registers, the next rip, the memory windows and every flag the case defines must come
// out as the CPU left them. Conditional exits are checked with both block-flag layouts
// (exit to the fall-through address and exit to the target).
//
// Cases the translation hands to a runtime routine that does not exist yet (the REP
// routines, enter with nesting level 2 or more) and faulting cases are skipped; their QIR
// is covered by the golden listings.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/tests/zt_x86_listing.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "tests/corpus/zt_corpus.h"

namespace {

constexpr uint32_t kMcallGetFullFlags = 179;

// The evaluator's view of one case: registers, the guest-state registers the opers touch,
// virtual registers and the memory windows.
class Evaluator {
 public:
  Evaluator(const qir_Block* b, const zt_CorpusCaseView& c) : b_(b) {
    memcpy(regs_, c.rec->in.gpr, sizeof regs_);
    for (int w = 0; w < c.rec->windowCount; ++w) {
      Window win{c.windows[w].addr, std::vector<uint8_t>(c.Before(w), c.Before(w) + c.windows[w].size)};
      windows_.push_back(win);
    }
    // Flags through the runtime's own image routines: IF and bit 1 as a user process has them.
    msemx86_SetFullFlags(c.rec->in.rflags | kMsemEflagsIf | kMsemEflagsFixed);
  }

  // Runs the block; false (with a failure recorded) when it does something the evaluator
  // cannot follow.
  bool Run() {
    for (const qir_Oper& o : qir_LiveOpers(b_)) {
      if (exited_) break;
      if (!Step(o)) return false;
    }
    if (!exited_) return Fail("the block ends without an exit");
    return error_.empty();
  }

  uint64_t regs_[16];
  uint64_t rip_ = 0;
  std::string error_;

  struct Window {
    uint64_t addr_;
    std::vector<uint8_t> bytes_;
  };
  std::vector<Window> windows_;

 private:
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  uint8_t* At(uint64_t addr, uint32_t size) {
    for (Window& w : windows_)
      if (addr >= w.addr_ && addr + size <= w.addr_ + w.bytes_.size()) return &w.bytes_[addr - w.addr_];
    char buf[96];
    snprintf(buf, sizeof buf, "access of %u bytes at 0x%llx outside the case's windows", size,
             (unsigned long long)addr);
    Fail(buf);
    return nullptr;
  }

  uint64_t Val(qir_Arg a) const {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: {
        const uint32_t n = qir_ArgNumber(a);
        if (n < 16) return regs_[n];
        if (n == QIR_QG_EFLAGS_D) return msem_CurrentContext()->eflags_d_;
        return qg_[n];
      }
      case QIR_ARG_V: return v_[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b_, a);
      default: return 0;
    }
  }

  void Set(qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_V) v_[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_QG) {
      const uint32_t n = qir_ArgNumber(r);
      if (n < 16)
        regs_[n] = x;
      else
        qg_[n] = x;
    }
  }

  // An x86 condition of kQirConds over the context's flag bytes.
  static bool CondHolds(uint32_t cond) {
    msem_GuestContext* ctx = msem_CurrentContext();
    const bool cf = ctx->flagByte(0), zf = ctx->flagByte(2), sf = ctx->flagByte(3),
               of = ctx->flagByte(4), pf = ctx->flagByte(5);
    bool r = false;
    switch (cond >> 1) {
      case 0: r = zf; break;
      case 1: r = of; break;
      case 2: r = sf; break;
      case 3: r = cf; break;
      case 4: r = !cf && !zf; break;
      case 5: r = sf != of; break;
      case 6: r = !zf && sf == of; break;
      case 7: r = pf; break;
    }
    return (cond & 1) ? !r : r;
  }

  void Exit(uint64_t target) {
    rip_ = target;
    exited_ = true;
  }

  bool Step(const qir_Oper& o) {
    const uint64_t a = Val(o.op1_), c = Val(o.op2_), d = Val(o.op3_);
    uint64_t r = 0;
    switch (o.opcode_) {
      case QIR_ENTER:
      case QIR_PUTRC:
      case QIR_GETDJHE:
      case QIR_GETRC_RET:
        return true;
      case QIR_ADD32: case QIR_ADD64: r = a + c; break;
      case QIR_SUB32: case QIR_SUB64: r = a - c; break;
      case QIR_AND32: case QIR_AND64: r = a & c; break;
      case QIR_OR32: case QIR_OR64: r = a | c; break;
      case QIR_XOR32: case QIR_XOR64: r = a ^ c; break;
      case QIR_SHL32: r = a << (c & 31); break;
      case QIR_SHL64: r = a << (c & 63); break;
      case QIR_LEA32: case QIR_LEA64: r = a + (c << o.extra_) + d; break;
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64: {
        const uint32_t size = 1u << (o.opcode_ - QIR_LOAD8);
        uint64_t x = 0;
        if (const uint8_t* p = At(a, size)) memcpy(&x, p, size);
        Set(o.res_, x);
        return error_.empty();
      }
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64: {
        const uint32_t size = 1u << (o.opcode_ - QIR_STORE8);
        if (uint8_t* p = At(a, size)) memcpy(p, &c, size);
        return error_.empty();
      }
      case QIR_LOADIA32: case QIR_LOADIA64: {
        const uint32_t size = o.opcode_ == QIR_LOADIA64 ? 8 : 4;
        uint64_t x = 0;
        if (const uint8_t* p = At(a, size)) memcpy(&x, p, size);
        // The stack pointer moves first, so `pop rsp` keeps the popped value.
        Set(o.op1_, size == 8 ? a + 8 : uint32_t(a + 4));
        Set(o.res_, x);
        return error_.empty();
      }
      case QIR_STOREDB32: case QIR_STOREDB64: {
        const uint32_t size = o.opcode_ == QIR_STOREDB64 ? 8 : 4;
        const uint64_t slot = size == 8 ? a - 8 : uint32_t(a - 4);
        if (uint8_t* p = At(slot, size)) memcpy(p, &c, size);
        Set(o.op1_, slot);
        return error_.empty();
      }
      case QIR_INSF: {
        const uint32_t src = a & 0xFF, dst = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        const uint64_t m = len >= 64 ? ~0ull : (1ull << len) - 1;
        Set(o.res_, (d & ~(m << dst)) | (((c >> src) & m) << dst));
        return true;
      }
      case QIR_GETF32: {
        const uint32_t start = a & 0xFF, len = (a >> 16) & 0xFF;
        Set(o.res_, (c >> start) & ((1ull << len) - 1));
        return true;
      }
      case QIR_ZXT16: Set(o.res_, a & 0xFFFF); return true;
      case QIR_MOV32: Set(o.res_, uint32_t(a)); return true;
      case QIR_MOV64: Set(o.res_, a); return true;
      case QIR_GETFLAG: Set(o.res_, msem_CurrentContext()->flagByte(int(a))); return true;
      case QIR_CALCFLAGS: kCalcFlagsTable.materialise_[a](c, d, o.flagsMask_); return true;
      case QIR_PUTARG: args_[c & 7] = a; return true;
      case QIR_MCALL:
        if (a != kMcallGetFullFlags) return Fail("a runtime routine the evaluator does not have");
        result_ = msemx86_GetFullFlags();
        return true;
      case QIR_GETRES: Set(o.res_, result_); return true;
      case QIR_JMP:
      case QIR_CALL:
        Exit(a);
        return true;
      case QIR_JMPCC:
        if (CondHolds(uint32_t(d))) Exit(a);
        return true;
      case QIR_JMPZ:
        if (d == 0) Exit(a);
        return true;
      case QIR_JMPNZ:
        if (d != 0) Exit(a);
        return true;
      case QIR_GETDCHE_ADDR: Set(o.res_, a); return true;
      case QIR_DCALL:
        Exit(a);
        return true;
      case QIR_MJMP:
        Exit(qg_[QIR_QG_EIP]);
        return true;
      default:
        return Fail(std::string("no evaluation of ") + kQirOperDescs[o.opcode_].name_);
    }
    // 32-bit ALU results clear the upper half.
    const bool w32 = o.opcode_ % 2 == 0 && o.opcode_ != QIR_LEA64;
    Set(o.res_, w32 ? uint32_t(r) : r);
    return true;
  }

  const qir_Block* b_;
  uint64_t qg_[kQirGuestRegCount] = {};
  uint64_t v_[kQirMaxVregs] = {};
  uint64_t args_[8] = {};
  uint64_t result_ = 0;
  bool exited_ = false;
};

const char* const kFamilyPatterns[] = {"push_*", "pop_*", "enter_*", "leave", "pusha", "popa",
                                       "pushf_*", "popf_*", "j*", "loop*", "call_*", "ret*",
                                       "stos_*", "lods_*", "movs_*", "cmps_*", "scas_*"};

bool InFamilies(const char* form) {
  for (const char* p : kFamilyPatterns)
    if (zt_CorpusFormMatches(p, form)) return true;
  return false;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

// Compares one run with the CPU; an empty string when they agree.
std::string Compare(const Evaluator& e, const zt_CorpusCaseView& c) {
  std::string diff;
  const zt_CorpusRegs& out = c.rec->out;
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  for (int r = 0; r < 16; ++r)
    if (e.regs_[r] != out.gpr[r]) diff += std::string(" ") + kNames[r] + "=" + Hex(e.regs_[r]) + " cpu " + Hex(out.gpr[r]);
  if (e.rip_ != out.rip) diff += " rip=" + Hex(e.rip_) + " cpu " + Hex(out.rip);
  const uint64_t mask = zt_CorpusComparedFlags(&c);
  const uint64_t flags = msemx86_GetFullFlags();
  if ((flags & mask) != (out.rflags & mask)) diff += " flags=" + Hex(flags & mask) + " cpu " + Hex(out.rflags & mask);
  for (int w = 0; w < c.rec->windowCount; ++w)
    if (memcmp(e.windows_[w].bytes_.data(), c.After(w), c.windows[w].size) != 0)
      diff += " memory at " + Hex(c.windows[w].addr) + " differs";
  return diff;
}

std::string Describe(const zt_CorpusCaseView& c, const qir_Block* block, uint32_t blockFlags) {
  char buf[4096];
  zt_CorpusDescribe(&c, buf, sizeof buf);
  std::string s = buf;
  s += "block flags " + Hex(blockFlags) + ", QIR:\n";
  for (const qir_Oper& o : qir_LiveOpers(block)) {
    s += std::string("  ") + kQirOperDescs[o.opcode_].name_ + " " + Hex(o.op1_) + " " + Hex(o.op2_) + " " +
         Hex(o.op3_) + " -> " + Hex(o.res_) + "\n";
  }
  return s;
}

TEST(QfxStackBranchStringCorpus, TranslationsAgreeWithTheCpu) {
  zt_Corpus corpus{};
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  std::map<std::string, int> checkedPerForm;
  int checked = 0, skipped = 0, failures = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView c;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &c);) {
    const zt_CorpusInstance& inst = *c.instance;
    if (!InFamilies(inst.form)) continue;
    if (c.rec->fault != ZT_CORPUS_FAULT_NONE) {
      ++skipped;
      continue;
    }
    zt_X86Case xc{inst.text, 64, 1, 1, {0}, c.rec->in.rip, 0, 0, 0, 0};
    const zt_X86Blocks blocks = {std::vector<uint8_t>(inst.bytes, inst.bytes + inst.length)};
    // Both arrangements of a conditional exit must land on the same successor.
    for (uint32_t blockFlags : {0u, 1u}) {
      xc.blockFlags[0] = blockFlags;
      qir_Block* block = zt_NewX86Block();
      ASSERT_NE(zt_TranslateX86Case(xc, blocks, block), nullptr) << inst.text;
      Evaluator e(block, c);
      if (!e.Run()) {
        if (e.error_ == "a runtime routine the evaluator does not have") {
          ++skipped;
          break;
        }
        if (failures++ < 10) ADD_FAILURE() << e.error_ << "\n" << Describe(c, block, blockFlags);
        break;
      }
      const std::string diff = Compare(e, c);
      if (!diff.empty() && failures++ < 10) ADD_FAILURE() << diff << "\n" << Describe(c, block, blockFlags);
      if (blockFlags == 0) {
        ++checked;
        ++checkedPerForm[inst.form];
      }
    }
  }
  zt_CorpusFree(&corpus);
  printf("checked %d cases of %zu forms against the CPU, skipped %d\n", checked, checkedPerForm.size(), skipped);
  EXPECT_GT(checked, 0);
  // Every form the corpus holds for these families runs inline somewhere (the REP forms
  // through their one-iteration cases).
  for (const char* form : {"push_Ev", "pop_Ev", "enter_IwIb", "leave", "call_Ev", "call_Jz", "jcxz_Jb",
                           "loope_Jb", "stos_YveAX", "cmps_XvYv", "scas_ALYb", "movs_XbYb", "lods_eAXXv",
                           "pushf_Fv", "jg_Jz", "jmp_Ev"})
    EXPECT_GT(checkedPerForm[form], 0) << form;
}

}  // namespace
