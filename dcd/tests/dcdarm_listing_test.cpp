// The listing in the runtime's own streams: two threads list long stretches of code at once,
// each through a printer of its own onto one file, and every line arrives whole, in order.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "dcd/dcdarm_listing.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kWords = 3000;

struct Job {
  const char* path;
  std::vector<uint32_t> code;
  uint32_t count;
};

void ListAll(void* arg) {
  Job* job = static_cast<Job*>(arg);
  qlibc_FILE* f = qlibc_fopen(job->path, "a");
  ASSERT_NE(f, nullptr);
  static_assert(sizeof(qlog_Printer) > kPrinterBufLen);
  qlog_Printer* p = new qlog_Printer(f);
  job->count = dcdarm_PrintListing(0, kWords * 4, reinterpret_cast<const uint8_t*>(job->code.data()), p);
  delete p;
  qlibc_fclose(f);
}

// Thread t's code: ADD Xt, Xn, #i, a distinct line per word, with a word of no class every
// 100th word.
std::vector<uint32_t> Code(uint32_t t) {
  std::vector<uint32_t> code;
  for (uint32_t i = 0; i < kWords; ++i)
    code.push_back(i % 100 == 99 ? 0x5f000000u : 0x91000000u | (i & 0xfff) << 10 | (i % 31) << 5 | t);
  return code;
}

TEST(DcdarmListing, TwoThreadsListingAtOnceNeverInterleave) {
  char path[] = "/tmp/dcdarm_listingXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Job jobs[2] = {{path, Code(1), 0}, {path, Code(2), 0}};
  zt_BlockThread threads[2];
  for (int i = 0; i < 2; ++i) zt_StartThreadOnBlock(&threads[i], ListAll, &jobs[i]);
  for (int i = 0; i < 2; ++i) zt_JoinThreadOnBlock(&threads[i]);
  EXPECT_EQ(jobs[0].count, kWords);
  EXPECT_EQ(jobs[1].count, kWords);

  std::ifstream in(path);
  std::string line;
  std::vector<std::string> seen[2];
  int empty = 0;
  while (std::getline(in, line)) {
    if (line.empty()) {
      ++empty;
      continue;
    }
    unsigned word = 0, rd = 0, rn = 0;
    int imm = -1;
    ASSERT_EQ(sscanf(line.c_str(), "(0x%8x)\tadd\tx%u, x%u, #%d", &word, &rd, &rn, &imm), 4) << line;
    ASSERT_TRUE(rd == 1 || rd == 2) << line;
    seen[rd - 1].push_back(line);
  }
  EXPECT_EQ(empty, 4);
  for (uint32_t t = 0; t < 2; ++t) {
    std::vector<std::string> expected;
    for (uint32_t w : jobs[t].code) {
      if (w == 0x5f000000u) continue;
      char buf[64];
      snprintf(buf, sizeof buf, "(0x%08x)\tadd\tx%u, x%u, #%u", w, w & 31, (w >> 5) & 31, (w >> 10) & 0xfff);
      expected.push_back(buf);
    }
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
  unlink(path);
}

}  // namespace
