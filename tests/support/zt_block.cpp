#include "tests/support/zt_block.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "mman/mman_hoststack.h"

extern "C" void zt_CallOnStack(void (*fn)(void*), void* arg, uintptr_t sp);

uintptr_t zt_MapBlock() {
  void* p = mmap(nullptr, 2 * kHostStackBlockSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    perror("zt_MapBlock");
    abort();
  }
  return (reinterpret_cast<uintptr_t>(p) + kHostStackBlockSize - 1) & ~(kHostStackBlockSize - 1);
}

void zt_RunOnBlock(uintptr_t block, void (*fn)(void*), void* arg) {
  zt_CallOnStack(fn, arg, block + kHostStackThreadBlockOffset - 16);
}

namespace {
struct MainArgs {
  int argc;
  char** argv;
  int result;
};
}  // namespace

// The whole test program runs on a per-thread block, so every test may use errno.
int main(int argc, char** argv) {
  MainArgs a{argc, argv, 1};
  zt_RunOnBlock(
      zt_MapBlock(),
      [](void* p) {
        auto* m = static_cast<MainArgs*>(p);
        testing::InitGoogleTest(&m->argc, m->argv);
        m->result = RUN_ALL_TESTS();
      },
      &a);
  return a.result;
}
