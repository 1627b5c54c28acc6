// QIR listings of the arithmetic emitters, as the dump files print them, against the
// golden file frontend/tests/golden/emit.txt (BLESS=1 in the environment rewrites it). A
// LOCK-prefixed case is listed twice: with inline atomics allowed and with the runtime
// call.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "frontend/tests/qfx86_emit_cases.h"
#include "frontend/tests/zt_emit_route.h"
#include "ir/qir_print.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_golden.h"

namespace {

using namespace zt_emit;

// The listing printer writes each line to a stream as it completes it: the whole text goes
// to a scratch file and is read back.
class ListingFile {
 public:
  ListingFile() {
    char name[] = "/tmp/qfx86_emit_listingXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    file_ = qlibc_fopen(name, "w");
    printer_.out_ = file_;
  }
  ~ListingFile() { unlink(path_.c_str()); }

  void Text(const std::string& s) {
    printer_.append("%s", s.c_str());
    printer_.flush();
  }
  void Opers(const qir_Block* b) {
    for (const qir_Oper& o : qir_LiveOpers(b)) qir_PrintOper(&o, b, &printer_);
  }
  std::string Close() {
    qlibc_fclose(file_);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool ok() const { return file_ != nullptr; }

 private:
  std::string path_;
  qlibc_FILE* file_ = nullptr;
  qlog_Printer printer_{nullptr};
};

std::string AllListings() {
  ListingFile out;
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return "";
  for (const Case& c : kCases) {
    out.Text("==== " + std::string(c.what) + "\n" + InsnText(c));
    qfx86_DecodedInsn insn = Decode(c);
    if ((insn.flags & QFX86_INSN_LOCK) == 0) {
      out.Opers(Emit(c).get());
      continue;
    }
    for (bool inlineAtomics : {true, false}) {
      zt_InlineAtomicsScope route(inlineAtomics);
      out.Text(inlineAtomics ? "---- inline atomics\n" : "---- runtime call\n");
      out.Opers(Emit(c).get());
    }
  }
  return out.Close();
}

TEST(EmitListing, MatchesTheGoldenFile) {
  const std::string text = AllListings();
  EXPECT_EQ(zt_CheckGolden(ZT_EMIT_GOLDEN, text), "");
}

}  // namespace
