// Writes the dump files of the example blocks into a fresh directory and prints each file,
// with its name, in the order written; the output is compared with a golden file. The
// dump-address list is exercised here too: only listed blocks get files.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apl/apl_dumpaddr.h"
#include "ir/qir_print.h"
#include "ir/tests/zt_qir_examples.h"
#include "option/option.h"

namespace {

std::vector<std::string> gWritten;
std::string gDir;

// Dumps the block and remembers the name of the file it wrote.
void Dump(qir_Block* b, const char* phase) {
  uint32_t before = b->dumpCounter_;
  qir_PrintBlock(b, phase);
  if (b->dumpCounter_ == before) return;
  char name[128];
  snprintf(name, sizeof name, "%llx.%s.%u.%s", (unsigned long long)b->guestStart_,
           (b->flat_ & 1) ? "flat___" : "nonflat", b->dumpCounter_, phase);
  gWritten.push_back(name);
}

// With a list of dump addresses, only the listed blocks are written.
void DumpAddressList() {
  option_ListEntry& l = gOptionLists[OPTION_ID_dump_bb];
  l.count = 3;
  strcpy(l.element[0], "405000");
  strcpy(l.element[1], "0");
  strcpy(l.element[2], "0x406000");
  zor_BuildDumpAddrList();
  for (uint64_t a : {0x405000ull, 0x406000ull, 0x407000ull}) {
    auto b = zt_NewBlock(a);
    zt_Ir ir{b.get()};
    ir.addr_ = a;
    ir.enter();
    ir.jmp(false);
    ir.end();
    Dump(b.get(), "decoding");
  }
  l.count = 0;
  zor_BuildDumpAddrList();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qir_listingsXXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  gDir = tmpl;
  option_StringEntry& d = gOptionStrings[OPTION_ID_dump_dir];
  snprintf(d.value, sizeof d.value, "%s", tmpl);
  d.set = true;

  zt_examples::AllExamples(Dump);
  DumpAddressList();

  // Every file in the directory must be one that was written, and the other way round.
  std::vector<std::string> found;
  if (DIR* dir = opendir(tmpl)) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') found.push_back(e->d_name);
    closedir(dir);
  }
  int rc = found.size() == gWritten.size() ? 0 : 1;
  for (const std::string& name : gWritten) {
    std::string path = gDir + "/" + name;
    printf("==== %s\n", name.c_str());
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
      printf("(missing)\n");
      rc = 1;
      continue;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    unlink(path.c_str());
  }
  rmdir(tmpl);
  if (rc != 0) printf("dump files differ from those written: %zu found\n", found.size());
  return rc;
}
