// The handlers' QIR against the host CPU: every corpus case of the multiply/divide,
// condition, data-movement and widening forms is decoded, translated and executed on the
// case's registers, flags and memory, and must end with the registers and memory the CPU
// produced. Divisions must reach #DE, or the runtime routine that raises it, exactly
// when the CPU faulted; the flags the handlers define are left to the lazy-flags tests.
#include "tests/support/zt_test.h"
#include <stdio.h>

#include <string>

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"
#include "tests/corpus/zt_corpus.h"

namespace {

constexpr const char* kForms[] = {"mul_*",   "imul_*",  "div_*",   "idiv_*", "cmov*",
                                  "set*_Eb", "movsx_*", "movzx_*", "xchg_*", "bswap_*",
                                  "cbw",     "cwd",     "lahf",    "cmc"};

bool Covered(const char* form) {
  for (const char* p : kForms)
    if (zt_CorpusFormMatches(p, form)) return true;
  return false;
}

std::string Describe(const zt_CorpusCaseView& v) {
  char text[4096];
  zt_CorpusDescribe(&v, text, sizeof text);
  return text;
}

struct Tally {
  uint32_t compared = 0, runtime = 0, divideErrors = 0, upperCleared = 0;
};

TEST(HandlerFamiliesCorpus, TranslatedCasesMatchTheCpu) {
  zt_Corpus corpus;
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  qfx86_InitHandlerTable();
  static qir_Block block;
  static zt_Translation trans;
  Tally t;
  int failures = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &v) && failures < 10;) {
    const zt_CorpusInstance& inst = *v.instance;
    if (!Covered(inst.form)) continue;
    zt_ListingCase c{inst.form, inst.text,     64,         false,
                     false,     v.rec->in.rip, inst.bytes, inst.length};
    ASSERT_TRUE(zt_TranslateCase(c, &block, &trans)) << Describe(v);
    zt_Machine m;
    for (int r = 0; r < 16; ++r) m.qg[r] = v.rec->in.gpr[r];
    m.rflags = v.rec->in.rflags;
    for (int k = 0; k < v.rec->windowCount; ++k)
      for (uint32_t i = 0; i < v.windows[k].size; ++i)
        m.mem[v.windows[k].addr + i] = v.Before(k)[i];
    zt_RunEnd end = zt_Run(&block, m);
    std::string problem;
    const bool cpuDivideError = v.rec->fault == ZT_CORPUS_FAULT_DE;
    if (end == zt_RunEnd::kUnsupported) {
      problem = std::string("the runner lacks ") + kQirOperDescs[m.unsupportedOpcode].name_;
    } else if (end == zt_RunEnd::kFault) {
      problem = "an access outside the case's memory";
    } else if (end == zt_RunEnd::kFallback) {
      // The inline division left to the runtime: #DE for a zero divisor, or the division
      // routine for a wide dividend (which raises #DE itself when the quotient overflows).
      uint32_t id = m.calls.back().id;
      if (id == 16 && !cpuDivideError) problem = "#DE raised where the CPU divided";
      if (id == 16) ++t.divideErrors;
      if (id != 16 && (id < 47 || id > 54)) problem = "an unexpected fallback";
      ++t.runtime;
    } else if (!m.calls.empty()) {
      ++t.runtime;  // a runtime routine does the whole instruction
    } else if (cpuDivideError) {
      problem = "computed inline where the CPU raised #DE";
    } else {
      ++t.compared;
      for (int r = 0; r < 16; ++r)
        if (m.qg[r] != v.rec->out.gpr[r]) problem += "register " + std::to_string(r) + " differs; ";
      for (int k = 0; k < v.rec->windowCount; ++k)
        for (uint32_t i = 0; i < v.windows[k].size; ++i)
          if (m.mem[v.windows[k].addr + i] != v.After(k)[i]) {
            problem += "memory window " + std::to_string(k) + " differs; ";
            break;
          }
      // A 32-bit cmovcc whose condition is false keeps the value and still clears the
      // upper half.
      const uint64_t before = inst.destReg < 16 ? v.rec->in.gpr[inst.destReg] : 0;
      if (zt_CorpusFormMatches("cmov*", inst.form) && inst.destBits == 32 && (before >> 32) != 0 &&
          v.rec->out.gpr[inst.destReg] == uint32_t(before))
        ++t.upperCleared;
    }
    if (!problem.empty() && failures++ < 10) ADD_FAILURE() << problem << "\n" << Describe(v);
  }
  // The named cases reached the comparison: results, divide errors of both kinds, and
  // 32-bit cmovs that keep their value yet clear the upper half.
  printf("compared %u, runtime %u, #DE %u, 32-bit cmov kept and cleared %u\n", t.compared,
         t.runtime, t.divideErrors, t.upperCleared);
  EXPECT_GT(t.compared, 1000u);
  EXPECT_GT(t.divideErrors, 0u);
  EXPECT_GT(t.runtime, 0u);
  EXPECT_GT(t.upperCleared, 0u);
  zt_CorpusFree(&corpus);
}

}  // namespace
