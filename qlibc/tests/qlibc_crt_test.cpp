// Start-up decisions as tables: where the first block goes, where the auxiliary vector
// starts, and which entry point the auxiliary vector selects.
#include <string.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_crt.h"

namespace {

TEST(QlibcCrt, Sizes) {
  EXPECT_EQ(qlibc_CrtPageSize(), 4096u);
  EXPECT_EQ(qlibc_CrtStackSize(), 0x74000u);
  EXPECT_EQ(qlibc_CrtStackAlignLog2(), 19u);
  EXPECT_EQ(qlibc_CrtPageSize() + qlibc_CrtStackSize(), 0x75000u);
}

TEST(QlibcCrt, BlockLiesBelowTheKernelStack) {
  constexpr uintptr_t B = 0x7ff000000000;  // a 512 KB boundary
  constexpr uintptr_t K = 0x80000;
  // The initial stack pointer; the entry code passes it minus its 32 bytes of pushes.
  struct Case {
    uintptr_t initial_sp;
    uintptr_t block;
  } cases[] = {
      {B + 0x7fff0, B - K},      // high in its block: the block just below
      {B + 0x10000, B - K},
      {B + 544, B - K},          // exactly 544 above a boundary: still one down
      {B + 528, B - 2 * K},      // less than 544 above: two boundaries down
      {B + 16, B - 2 * K},
      {B, B - 2 * K},
      {B + K - 16, B - K},
  };
  for (const auto& c : cases) {
    uintptr_t block = qlibc_CrtBlockBelow(c.initial_sp - 32);
    EXPECT_EQ(block, c.block) << std::hex << c.initial_sp;
    EXPECT_EQ(block % K, 0u);
    EXPECT_LE(block + K, c.initial_sp - 544) << std::hex << c.initial_sp;
  }
}

TEST(QlibcCrt, AuxiliaryVectorFollowsTheEnvironment) {
  char a[] = "A=1", b[] = "B=2";
  char* env2[] = {a, b, nullptr, reinterpret_cast<char*>(6), reinterpret_cast<char*>(4096)};
  EXPECT_EQ(reinterpret_cast<char**>(qlibc_CrtFindAuxv(env2)), env2 + 3);
  char* empty[] = {nullptr, reinterpret_cast<char*>(6)};
  EXPECT_EQ(reinterpret_cast<char**>(qlibc_CrtFindAuxv(empty)), empty + 1);
}

TEST(QlibcCrt, ExecFdSelectsTheBinfmtEntry) {
  struct Case {
    const char* what;
    qlibc_AuxvEntry auxv[5];
    bool found;
    int fd;
  } cases[] = {
      {"first entry", {{2, 3}, {6, 4096}, {0, 0}}, true, 3},
      {"after other entries", {{6, 4096}, {25, 1234}, {2, 7}, {0, 0}}, true, 7},
      {"absent", {{6, 4096}, {25, 1234}, {0, 0}}, false, -1},
      {"empty vector", {{0, 0}}, false, -1},
      {"after the terminator", {{6, 4096}, {0, 0}, {2, 5}, {0, 0}}, false, -1},
      {"low 32 bits of the value", {{2, 0x100000009ull}, {0, 0}}, true, 9},
  };
  for (const Case& c : cases) {
    int fd = -1;
    EXPECT_EQ(qlibc_CrtFindExecFd(c.auxv, &fd), c.found) << c.what;
    EXPECT_EQ(fd, c.fd) << c.what;
  }
}

TEST(QlibcCrt, MapStackMapsTheBlock) {
  constexpr size_t K = 0x80000;
  void* area = mmap(nullptr, 3 * K, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto block = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(area) + K - 1) & ~(K - 1));
  EXPECT_EQ(qlibc_CrtMapStack(block, K), block);
  auto* bytes = static_cast<unsigned char*>(block);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[K - 1], 0);
  bytes[K - 1] = 1;  // writable
  munmap(area, 3 * K);
}

TEST(QlibcCrtDeathTest, MapStackFailureIsFatal) {
  // The "fast" style forks: qemu-user cannot re-execute an AArch64 program.
  EXPECT_EXIT(qlibc_CrtMapStack(reinterpret_cast<void*>(0x1001), 0x80000),
              zt::ExitedWithCode(1),
              "\nCrtFatalError\n\\[Pid [0-9]+\\] zor_Error at qlibc_crt0:115\n");
}

}  // namespace
