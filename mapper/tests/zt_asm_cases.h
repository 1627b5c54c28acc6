#pragma once
// Encoder words against the cross assembler: each case is an assembly line and the word our
// encoder produced for it; the whole table is assembled in one run.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
