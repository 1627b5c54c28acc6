// The integer handlers against the real CPU: every case of the x86 semantic corpus whose
// form belongs to the arithmetic and logic, shift and rotate, or bit-operation handlers is
// decoded, translated through the handler table and run by the QIR executor; registers,
// the defined flags and the memory windows must come out as they did natively. LOCK
// instructions run twice, once through inline atomic opers and once through the atomic
// routines.
#include <sys/mman.h>

#include <string>

#include "tests/support/zt_test.h"

#include "frontend/tests/zt_int_listing.h"
#include "frontend/tests/zt_qir_eval.h"
#include "msem/msem_eflags.h"
#include "tests/corpus/zt_corpus.h"

namespace {

// Forms of these handler families, as shell patterns over the form names.
constexpr const char* kFamilies[] = {
    "add_*", "or_*", "adc_*", "sbb_*", "and_*", "sub_*", "xor_*", "cmp_*", "test_*", "inc_*",
    "dec_*", "neg_*", "not_*", "salc", "xadd_*", "cmpxchg*", "shl_*", "shr_*", "sar_*", "rol_*",
    "ror_*", "rcl_*", "rcr_*", "shld_*", "shrd_*", "shlx_*", "shrx_*", "sarx_*", "rorx_*",
    "bt_*", "bts_*", "btr_*", "btc_*", "andn_*", "bextr_*", "blsr_*", "blsmsk_*", "blsi_*",
    "bzhi_*", "pdep_*", "pext_*", "popcnt_*", "lzcnt_*", "tzcnt_*", "bsf_*", "bsr_*",
};

bool InFamilies(const char* form) {
  for (const char* p : kFamilies)
    if (zt_CorpusFormMatches(p, form)) return true;
  return false;
}

constexpr uint64_t kEflDf = 0x400;

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
  return b;
}

// Runs one case through one atomic route; returns an empty string or what differed.
std::string RunCase(const zt_CorpusCaseView& c, bool inlineAtomics) {
  const zt_CorpusInstance* in = c.instance;
  for (int w = 0; w < c.rec->windowCount; ++w)
    memcpy(reinterpret_cast<void*>(c.windows[w].addr), c.Before(w), c.windows[w].size);

  qfx86_DecodedInsn insn{};
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  if (qfx86_DecodeInstruction(&insn, in->bytes, in->length) != QFX86_DECODE_OK)
    return "does not decode";
  if (strcmp(kQfx86Forms[insn.form].name, in->form) != 0)
    return std::string("decodes as ") + kQfx86Forms[insn.form].name;

  zt_int::Translation t(c.rec->in.rip, inlineAtomics);
  t.run(&insn);
  if (qir_BlockFailures(t.block_.get()) != 0) return "block failure";

  static zt_Machine m;
  m = zt_Machine{};
  m.memory = zt_ProcessMemory;
  m.modelRoutines = true;
  for (int r = 0; r < 16; ++r) m.qg[r] = c.rec->in.gpr[r];
  m.qg[QIR_QG_EFLAGS_D] = (c.rec->in.rflags & kEflDf) ? 1 : 0;
  m.rflags = c.rec->in.rflags;
  if (zt_Run(t.block_.get(), m) != zt_RunEnd::kDone) return "not run: " + m.error;

  // A result the CPU leaves undefined (bsf of 0, a 16-bit double shift past 16) is not
  // compared: neither its register nor the memory it went to.
  const bool undefined = c.rec->resultUndefined != 0;
  std::string diff;
  for (int r = 0; r < 16; ++r)
    if (m.qg[r] != c.rec->out.gpr[r] && !(undefined && r == in->destReg))
      diff += " r" + std::to_string(r) + "=" + Hex(m.qg[r]) + " want " + Hex(c.rec->out.gpr[r]);
  const uint64_t compared = zt_CorpusComparedFlags(&c) & ZT_EFL_STATUS;
  const uint64_t flags = msemx86_GetFullFlags();
  if ((flags ^ c.rec->out.rflags) & compared)
    diff += " flags=" + Hex(flags & compared) + " want " + Hex(c.rec->out.rflags & compared);
  for (int w = 0; w < c.rec->windowCount && !undefined; ++w)
    if (memcmp(reinterpret_cast<void*>(c.windows[w].addr), c.After(w), c.windows[w].size) != 0)
      diff += " memory window " + std::to_string(w);
  return diff;
}

TEST(Qfx86IntCorpus, HandlersReproduceTheCpu) {
  zt_Corpus corpus;
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  void* sandbox = mmap(reinterpret_cast<void*>(ZT_CORPUS_SANDBOX_BASE), ZT_CORPUS_SANDBOX_SIZE,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
  ASSERT_EQ(sandbox, reinterpret_cast<void*>(ZT_CORPUS_SANDBOX_BASE));
  qfx86_InitHandlerTable();

  uint32_t run = 0, failures = 0;
  zt_CorpusCursor cur;
  zt_CorpusCaseView c;
  for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &c);) {
    // Pairs (an instruction and a flag reader) run as blocks in the mapper's and the
    // interpreter's corpus tests; this one checks single instructions.
    if (!InFamilies(c.instance->form) || c.rec->fault != ZT_CORPUS_FAULT_NONE || c.instance->insns == 2)
      continue;
    const bool locked = strstr(c.instance->text, "lock") != nullptr;
    for (int route = 0; route < (locked ? 2 : 1); ++route) {
      const std::string diff = RunCase(c, route == 0);
      ++run;
      if (diff.empty()) continue;
      if (++failures <= 25) {
        char text[2048];
        zt_CorpusDescribe(&c, text, sizeof text);
        ADD_FAILURE() << (route == 0 ? "" : "[atomic routines] ") << diff << "\n" << text;
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << run << " runs";
  EXPECT_GT(run, 1000u);
  printf("%u corpus runs of the integer handlers\n", run);
  munmap(sandbox, ZT_CORPUS_SANDBOX_SIZE);
  zt_CorpusFree(&corpus);
}

}  // namespace
