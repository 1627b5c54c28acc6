// The printer appends whole lines to the logger's printer, which the caller flushes.
#include <string>

#include "tests/support/zt_test.h"

#include "frontend/qfx86_printer.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

TEST(Qfx86PrinterQlog, AppendsLinesToThePrinter) {
  const uint8_t add[] = {0x01, 0x45, 0xf8};  // add dword [rbp-8], eax
  const uint8_t ret[] = {0xc3};
  qlog_Printer p(qlibc_stderr);
  for (const auto& [bytes, len, address] :
       {std::tuple{add, 3u, 0ull}, std::tuple{ret, 1u, 0x401000ull}}) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    qfx86_DecodeInstruction(&insn, bytes, len);
    qfx86_PrintInstruction(&insn, &p, address, bytes);
  }
  EXPECT_EQ(std::string(p.buf_),
            "0145f8                  add dword ptr ss:[ 0xfffffff8 + rbp ], eax  (add_EvGv)\n"
            "0x0000000000401000\tc3                      ret   (ret)\n");
  EXPECT_EQ(p.bufpos_, std::string(p.buf_).size());
}

}  // namespace
