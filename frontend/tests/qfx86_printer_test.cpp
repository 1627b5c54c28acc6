// The printer's text for instruction corpora assembled by the host as, against golden
// listings. BLESS=1 rewrites the golden files from the current output.

#include "tests/support/zt_test.h"
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/qfx86_printer.h"
#include "tests/support/zt_golden.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes the corpus start to end and prints every instruction (the first ones with
// their address, so both line layouts are covered).
std::string Listing(const std::vector<uint8_t>& code, uint32_t mode) {
  std::string out;
  size_t pos = 0;
  while (pos < code.size()) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, mode, 0);
    qfx86_DecodeInstruction(&insn, &code[pos], static_cast<uint32_t>(code.size() - pos));
    char buf[256];
    qfx86_TextSink sink;
    qfx86_SinkInit(&sink, buf, sizeof buf);
    uint64_t address = pos < 16 ? 0x400000 + pos : 0;
    qfx86_FormatInstruction(&insn, &sink, address, &code[pos]);
    EXPECT_FALSE(sink.overflow);
    out += buf;
    pos += insn.length ? insn.length : 1;
  }
  return out;
}

void CheckGolden(const char* corpus, uint32_t mode) {
  std::vector<uint8_t> code = ReadFile(std::string(ZT_CORPUS_DIR) + "/" + corpus + ".bin");
  ASSERT_FALSE(code.empty()) << corpus;
  std::string text = Listing(code, mode);
  std::string golden = std::string(ZT_GOLDEN_DIR) + "/" + corpus + ".txt";
  EXPECT_EQ(zt_CheckGolden(golden.c_str(), text), "");
}

TEST(Qfx86Printer, Golden64) { CheckGolden("printer_corpus64", kQfx86Mode64); }
TEST(Qfx86Printer, Golden32) { CheckGolden("printer_corpus32", kQfx86Mode32); }
TEST(Qfx86Printer, Golden16) { CheckGolden("printer_corpus16", kQfx86Mode16); }

// The lines the printer's description gives word for word.
TEST(Qfx86Printer, DescribedLines) {
  struct {
    uint8_t bytes[8];
    uint32_t n;
    const char* text;
  } cases[] = {
      {{0x01, 0x45, 0xF8}, 3,
       "0145f8                  add dword ptr ss:[ 0xfffffff8 + rbp ], eax  (add_EvGv)\n"},
      {{0xF3, 0xA4}, 2, "f3a4                    rep movsb ds:[ rsi ], es:[ rdi ]  (movs_XbYb)\n"},
      {{0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, 7,
       "488b0510000000          mov rax, qword ptr [ rip + 0x10 ]  (mov_GvEv)\n"},
  };
  for (const auto& c : cases) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    qfx86_DecodeInstruction(&insn, c.bytes, c.n);
    char buf[256];
    qfx86_TextSink sink;
    qfx86_SinkInit(&sink, buf, sizeof buf);
    qfx86_FormatInstruction(&insn, &sink, 0, c.bytes);
    EXPECT_STREQ(buf, c.text);
  }
}

// A sink too small for the line keeps what fits, terminated, and says so.
TEST(Qfx86Printer, SmallSink) {
  const uint8_t nop[] = {0x90};
  qfx86_DecodedInsn insn{};
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  qfx86_DecodeInstruction(&insn, nop, 1);
  char buf[8];
  qfx86_TextSink sink;
  qfx86_SinkInit(&sink, buf, sizeof buf);
  qfx86_FormatInstruction(&insn, &sink, 0, nop);
  EXPECT_TRUE(sink.overflow);
  EXPECT_STREQ(buf, "90     ");
}

}  // namespace
