#pragma once
// QIR listings of single instructions translated through the handler table, for the golden
// listings of the integer handler families. Instruction sources are assembled by the host
// `as` at build time; every instruction is translated into a block of its own (so virtual
// register numbers start at 0 for each) and printed under its x86 text. LOCK-prefixed
// instructions are listed twice: with inline atomic opers and with the atomic routines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_printer.h"
#include "ir/qir_print.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace zt_int {

constexpr uint64_t kCodeAddr = 0x401000;

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything the listing of one instruction needs: a block, a context at `addr`.
struct Translation {
  std::unique_ptr<qir_Block> block_{new qir_Block};
  qfx86_Context ctx_{};
  uint8_t mask_[16] = {};

  Translation(uint64_t addr, bool inlineAtomics) {
    qir_ResetBlock(block_.get());
    block_->liveOutFlags_ = kQirX86Flags;
    block_->guestStart_ = addr;
    block_->flat_ = 1;
    ctx_.insnAddr_ = addr;
    ctx_.block_ = block_.get();
    ctx_.modeFlags_ = QFX86_MODE_FLAT;
    ctx_.callCounter_ = 1;
    qfx86_X87InitCache(&ctx_);
    if (inlineAtomics)
      gTrapHostFeatures |= kTrapHostFeatureLse;
    else
      gTrapHostFeatures &= ~uint32_t(kTrapHostFeatureLse);
  }
  void run(const qfx86_DecodedInsn* insn) {
    qfx86_TranslateInstruction(block_.get(), &ctx_, insn, false, mask_);
  }
};

// Appends the printer's lines to `out` through a scratch file: the listing printer writes
// each line to its stream as soon as it is complete.
class Capture {
 public:
  Capture() {
    snprintf(path_, sizeof path_, "/tmp/zt_int_listing.%d", int(getpid()));
    file_ = qlibc_fopen(path_, "w");
  }
  ~Capture() { unlink(path_); }
  qlibc_FILE* file() const { return file_; }
  std::string take() {
    qlibc_fclose(file_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  char path_[64];
  qlibc_FILE* file_;
};

// The listing of every instruction of `code` decoded in `mode`.
inline std::string ListCode(const std::vector<uint8_t>& code, uint32_t mode) {
  Capture cap;
  qlog_Printer p(cap.file());
  size_t pos = 0;
  while (pos < code.size()) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, mode, 0);
    qfx86_DecodeInstruction(&insn, &code[pos], uint32_t(code.size() - pos));
    const uint64_t addr = kCodeAddr + pos;
    const bool locked = (insn.flags & QFX86_INSN_LOCK) != 0;
    for (int route = 0; route < (locked ? 2 : 1); ++route) {
      p.append("== ");
      qfx86_PrintInstruction(&insn, &p, 0, &code[pos]);
      if (locked) p.append(route == 0 ? "   [inline atomics]\n" : "   [atomic routines]\n");
      p.flush();
      Translation t(addr, route == 0);
      t.run(&insn);
      for (const qir_Oper& o : qir_LiveOpers(t.block_.get())) qir_PrintOper(&o, t.block_.get(), &p);
      EXPECT_EQ(qir_BlockFailures(t.block_.get()), 0u);
    }
    pos += insn.length ? insn.length : 1;
  }
  p.flush();
  gTrapHostFeatures &= ~uint32_t(kTrapHostFeatureLse);
  return cap.take();
}

// Compares `text` with the golden file, or rewrites the file with BLESS=1.
inline void CheckGolden(const std::string& text, const std::string& golden) {
  const char* bless = getenv("BLESS");
  if (bless && bless[0] == '1') {
    std::ofstream(golden, std::ios::binary) << text;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << golden << " is missing; run the test with BLESS=1";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "QIR listing differs from " << golden << " (BLESS=1 refreshes it)";
}

#ifdef ZT_LISTING_DIR
// The golden listing of a family: <family>64.bin decoded as 64-bit code, then, when it
// exists, <family>32.bin as 32-bit code.
inline void CheckFamilyListing(const char* family) {
  std::string text;
  for (const auto& [suffix, mode, title] :
       {std::tuple{"64", kQfx86Mode64, "64-bit code"}, std::tuple{"32", kQfx86Mode32, "32-bit code"}}) {
    std::string path = ZT_LISTING_DIR;
    path.append("/").append(family).append(suffix).append(".bin");
    std::vector<uint8_t> code = ReadFile(path);
    if (code.empty()) continue;
    text += std::string("######## ") + title + "\n";
    text += ListCode(code, mode);
  }
  ASSERT_FALSE(text.empty()) << family;
  std::string golden = ZT_GOLDEN_DIR;
  golden.append("/").append(family).append(".txt");
  CheckGolden(text, golden);
}
#endif

// Form ids by name, for tests that list forms as the handler tables name them.
inline uint32_t FormByName(const char* name) {
  for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f)
    if (strcmp(kQfx86Forms[f].name, name) == 0) return f;
  ADD_FAILURE() << "no form " << name;
  return QFX86_FORM_COUNT;
}

// Every named form has a handler other than the default one.
inline void ExpectHandlers(const char* const* names, size_t count) {
  qfx86_InitHandlerTable();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t f = FormByName(names[i]);
    if (f == QFX86_FORM_COUNT) continue;
    EXPECT_NE(gQfx86Handlers[f], nullptr) << names[i];
    EXPECT_NE(gQfx86Handlers[f], &qfx86_HandleUnimplemented) << names[i] << " has no handler";
  }
}

}  // namespace zt_int
