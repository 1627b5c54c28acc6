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

#include "tests/support/zt_test.h"

#include "frontend/tests/zt_x86_listing.h"
#include "msem/msem_eflags.h"
#include "tests/corpus/zt_corpus.h"

namespace {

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
std::string Compare(const zt_Machine& e, const zt_CorpusCaseView& c) {
  std::string diff;
  const zt_CorpusRegs& out = c.rec->out;
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  for (int r = 0; r < 16; ++r)
    if (e.qg[r] != out.gpr[r]) diff += std::string(" ") + kNames[r] + "=" + Hex(e.qg[r]) + " cpu " + Hex(out.gpr[r]);
  if (e.rip != out.rip) diff += " rip=" + Hex(e.rip) + " cpu " + Hex(out.rip);
  const uint64_t mask = zt_CorpusComparedFlags(&c);
  const uint64_t flags = msemx86_GetFullFlags();
  if ((flags & mask) != (out.rflags & mask)) diff += " flags=" + Hex(flags & mask) + " cpu " + Hex(out.rflags & mask);
  for (int w = 0; w < c.rec->windowCount; ++w)
    if (memcmp(e.windows[w].bytes_.data(), c.After(w), c.windows[w].size) != 0)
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
      std::vector<zt_Window> windows;
      for (int w = 0; w < c.rec->windowCount; ++w)
        windows.push_back({c.windows[w].addr, std::vector<uint8_t>(c.Before(w), c.Before(w) + c.windows[w].size)});
      zt_Machine e = zt_X86Machine(c.rec->in.gpr, c.rec->in.rflags, windows);
      if (!zt_RunToExit(block, e)) {
        if (e.error == kZtNoRoutine) {
          ++skipped;
          break;
        }
        if (failures++ < 10) ADD_FAILURE() << e.error << "\n" << Describe(c, block, blockFlags);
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
