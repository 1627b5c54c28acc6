// The listing printer built natively with the sanitizers: the oper lines of the example
// blocks must be those of the golden listings that the AArch64 build writes through its
// dump files. Here the printer's text is kept in memory instead of a stream.
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir_print.h"
#include "ir/tests/zt_qir_examples.h"
#include "tests/support/zt_hosted_printer.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(QirPrintHost, OperLinesMatchTheGoldenListings) {
  zt_TakePrinterText();
  qlog_Printer p(nullptr);
  zt_examples::AllExamples([&](qir_Block* b, const char*) {
    for (const qir_Oper& o : qir_LiveOpers(b)) qir_PrintOper(&o, b, &p);
  });
  std::ifstream in(ZT_QIR_GOLDEN);
  ASSERT_TRUE(in) << ZT_QIR_GOLDEN;
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> want;
  for (const std::string& l : Lines(golden))
    if (l.rfind("0x", 0) == 0) want.push_back(l);
  std::vector<std::string> got = Lines(zt_TakePrinterText());
  ASSERT_GT(got.size(), 150u);
  ASSERT_LE(got.size(), want.size());
  want.resize(got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

TEST(QirPrintHost, ArgumentColumn) {
  auto b = zt_NewBlock();
  qir_Arg big = qir_MakeLiteral(b.get(), 0x123456789abcdef0);
  qir_Arg code = qir_MakeCodeLiteral(b.get(), 0x400);
  struct {
    qir_Arg arg;
    const char* text;
  } const kArgs[] = {
      {0, "-"},
      {qir_ArgQG(QIR_QG_RAX), "QG0"},
      {qir_ArgQG(QIR_QG_FPCTR_SSE), "QG61"},
      {qir_MakeArg(QIR_ARG_V, 2399), "V2399"},
      {qir_ArgSimdG(15), "SimdG15"},
      {qir_ArgS(0xFFFF), "S0xFFFF"},
      {qir_ArgS(0xab), "S0xAB"},
      {big, "L0x123456789ABCDEF0"},
      {code, "L0x400"},
  };
  for (const auto& c : kArgs) {
    zt_TakePrinterText();
    qlog_Printer p(nullptr);
    qir_PrintArg(c.arg, b.get(), &p);
    p.flush();
    std::string want = c.text;
    want.resize(35, ' ');
    EXPECT_EQ(zt_TakePrinterText(), want);
  }
}

}  // namespace
