// zoropt's build of the front end against zorrun's, instruction by instruction over the
// x86 corpus and a few hand-made cases. zoropt compiles regions for any thread on any host,
// so its locked read-modify-writes (and xchg with memory, which is locked by itself) always
// take the runtime's route through the atomic routines: a macrocall, `getres`, `calcflags`,
// never an atomic oper. Everything else must be exactly the runtime's QIR. Every locked
// instance is checked; of the others every fourth, or every n-th with ZT_CORPUS_EVERY=n.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "frontend/qfx86_decoder.h"
#include "frontend/tests/zt_xlat_listing.h"
#include "tests/corpus/zt_corpus.h"

namespace {

constexpr uint64_t kAddr = 0x401000;

struct Listings {
  std::string inlineAtomics;   // zorrun on a host with the large-system atomics
  std::string runtimeRoutine;  // zorrun where it cannot inline them
  std::string zoropt;
};

Listings Translate(const uint8_t* bytes, uint32_t length) {
  Listings l;
  const uint32_t saved = gTrapHostFeatures;
  gTrapHostFeatures = saved | kTrapHostFeatureLse;
  l.inlineAtomics = zt_XlatListingRuntime(bytes, length, kAddr);
  gTrapHostFeatures = saved & ~uint32_t(kTrapHostFeatureLse);
  l.runtimeRoutine = zt_XlatListingRuntime(bytes, length, kAddr);
  gTrapHostFeatures = saved;
  l.zoropt = zt_XlatListingZoropt(bytes, length, kAddr);
  return l;
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// An instruction zoropt must not translate with atomic opers.
bool MustCallRoutine(const uint8_t* bytes, uint32_t length) {
  qfx86_DecodedInsn insn;
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  if (qfx86_DecodeInstruction(&insn, bytes, length) != QFX86_DECODE_OK) return false;
  const bool mem = (insn.flags & QFX86_INSN_MEM) != 0;
  const bool xchg = insn.form == QFX86_XCHG_EBGB || insn.form == QFX86_XCHG_EVGV;
  return mem && ((insn.flags & QFX86_INSN_LOCK) != 0 || xchg);
}

// Checks one instruction; returns whether the runtime's inline route differed from
// zoropt's (so a sweep can show it met the inline route at all).
bool CheckOne(const char* what, const uint8_t* bytes, uint32_t length) {
  const Listings l = Translate(bytes, length);
  if (!MustCallRoutine(bytes, length)) {
    EXPECT_EQ(l.zoropt, l.inlineAtomics) << what;
    EXPECT_EQ(l.zoropt, l.runtimeRoutine) << what;
    return false;
  }
  EXPECT_EQ(l.zoropt, l.runtimeRoutine) << what;
  EXPECT_TRUE(Has(l.zoropt, "mcall")) << what << "\n" << l.zoropt;
  EXPECT_FALSE(Has(l.zoropt, "atomic")) << what << "\n" << l.zoropt;
  return l.zoropt != l.inlineAtomics;
}

TEST(ZoroptFrontEnd, CorpusInstancesMatchTheRuntimeSaveLockedOnes) {
  zt_Corpus corpus;
  ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
  const char* everyText = getenv("ZT_CORPUS_EVERY");
  const uint32_t every = everyText != nullptr && atoi(everyText) > 0 ? uint32_t(atoi(everyText)) : 4;
  uint32_t locked = 0, differed = 0, compared = 0;
  for (uint32_t i = 0, n = zt_CorpusInstanceCount(&corpus); i < n; ++i) {
    const zt_CorpusInstance* ins = zt_CorpusInstanceAt(&corpus, i);
    if (ins->mode != 64) continue;
    if (i % every != 0 && !MustCallRoutine(ins->bytes, ins->length)) continue;
    const std::string what = std::string(ins->form) + " (" + ins->text + ")";
    if (MustCallRoutine(ins->bytes, ins->length)) ++locked;
    if (CheckOne(what.c_str(), ins->bytes, ins->length)) ++differed;
    // Instances the decoder refuses on their own give no listing from either build.
    if (!zt_XlatListingZoropt(ins->bytes, ins->length, kAddr).empty()) ++compared;
    if (zt::Test::HasFailure()) break;  // one instance's account is enough
  }
  zt_CorpusFree(&corpus);
  EXPECT_GT(compared * every, 1000u);
  EXPECT_GE(locked, 19u);
  // Every locked form but neg and not (whose runtime route is the routine anyway) has an
  // inline route in zorrun that zoropt must not take.
  EXPECT_GT(differed, locked / 2) << "the inline route of zorrun was never exercised";
}

TEST(ZoroptFrontEnd, LockedFormsOutsideTheCorpus) {
  struct Case {
    const char* what;
    uint8_t bytes[15];
    uint32_t length;
    const char* calcflags;  // what the flags line must hold, or null when none
  };
  const Case kCases[] = {
      {"lock or byte [rax], 0x5", {0xf0, 0x80, 0x08, 0x05}, 4, "calcflags"},
      {"lock xor dword [rbx+8], 0x12345", {0xf0, 0x81, 0x73, 0x08, 0x45, 0x23, 0x01, 0x00}, 8,
       "calcflags"},
      {"xchg [rdi], rcx (no prefix)", {0x48, 0x87, 0x0f}, 3, nullptr},
      {"xchg [rsi], al (no prefix)", {0x86, 0x06}, 2, nullptr},
      {"lock xchg [rdi], ecx", {0xf0, 0x87, 0x0f}, 3, nullptr},
      {"lock bts qword [rdx], 63", {0xf0, 0x48, 0x0f, 0xba, 0x2a, 0x3f}, 6, "calcflags"},
      {"lock add qword [rsp+16], rax", {0xf0, 0x48, 0x01, 0x44, 0x24, 0x10}, 6, "calcflags"},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(MustCallRoutine(c.bytes, c.length)) << c.what;
    EXPECT_TRUE(CheckOne(c.what, c.bytes, c.length)) << c.what << ": zorrun inlines it, zoropt must not";
    const std::string z = zt_XlatListingZoropt(c.bytes, c.length, kAddr);
    EXPECT_TRUE(Has(z, "getres")) << c.what << "\n" << z;
    if (c.calcflags != nullptr) {
      EXPECT_TRUE(Has(z, c.calcflags)) << c.what << "\n" << z;
    }
  }
}

}  // namespace
