#pragma once
// Encoder words against the cross assembler: each case is an assembly line and the word our
// encoder produced for it; the whole table is assembled in one run.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_binutils.h"

struct zt_AsmCase {
  std::string text;
  uint32_t word;
};

inline std::string zt_Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string zt_Fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Reports the first 20 cases whose word differs from what the assembler makes of the text.
inline void zt_ExpectAssemblesTo(const std::vector<zt_AsmCase>& cases) {
  std::string source;
  for (const zt_AsmCase& c : cases) source += c.text + "\n";
  std::string error;
  const std::vector<uint32_t> words = zt_Assemble(source, &error);
  ASSERT_EQ(words.size(), cases.size()) << error;
  int shown = 0;
  for (size_t i = 0; i < cases.size(); ++i)
    if (words[i] != cases[i].word && shown++ < 20)
      ADD_FAILURE() << cases[i].text << ": as 0x" << std::hex << words[i] << ", encoder 0x"
                    << cases[i].word;
  EXPECT_EQ(shown, 0) << "mismatches out of " << cases.size();
}

// A mapper state of its own over small code buffers, for lowerings that objdump reads back.
struct zt_ListingBox {
  alignas(8) uint8_t main[4096];
  alignas(8) uint8_t comp[4096];
  qir_Block block;
  qbarm_MapperState s;
  zt_ListingBox() {
    qbarm_InitCodeBuffers(&s, main, sizeof main, comp, sizeof comp, nullptr, 0, nullptr, 0);
    qir_ResetBlock(&block);
    block.vregCount_ = 8;
    qbarm_InitMapperState(&s, &block, nullptr);
  }
  std::vector<std::string> Main() const { return Listing(main, s.mainLength_); }
  std::vector<std::string> Comp() const { return Listing(comp, s.compLength_); }
  static std::vector<std::string> Listing(const uint8_t* code, uint32_t bytes) {
    std::vector<uint32_t> words(bytes / 4);
    if (!words.empty()) memcpy(words.data(), code, words.size() * 4);
    return zt_Disassemble(words);
  }
};
