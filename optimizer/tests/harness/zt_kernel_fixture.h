#pragma once
// The fixture of the tests that run the kernels' regions: the kernels program (records and
// code, ZT_KERNEL_RECORDS and ZT_KERNEL_PROGRAM) and a guest stack mapped once per binary,
// and a runner whose runs end at a sentinel return address and whose guest code outside a
// region (a loop head it has no entry for, another kernel it calls) is translated.
#include "tests/support/zt_test.h"
#include <stdint.h>

#include <string>
#include <vector>

#include "optimizer/tests/harness/zt_kernel_program.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "optimizer/tests/kernels/zt_kernels.h"

// The kernels' records, read by the fixture's set-up.
inline std::vector<zt_KernelRecord>& zt_KernelList() {
  static std::vector<zt_KernelRecord> kernels;
  return kernels;
}

class zt_KernelRegionTest : public zt::Test {
 protected:
  static constexpr uint64_t kStack = 0x38000000;  // the guest stack: [kStack, kStack + kStackSize)
  static constexpr uint64_t kStackSize = 0x10000;
  static constexpr uint64_t kSentinel = 0x3fff0000;  // the return address that ends a run

  static bool TranslateOutside(uint64_t rip) { return zt_TranslateInKernels(zt_KernelList(), rip); }
  static void SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(zt_SetUpKernels(ZT_KERNEL_RECORDS, ZT_KERNEL_PROGRAM, kStack, kStackSize, &zt_KernelList(), &why))
        << why;
  }
  void SetUp() override {
    ASSERT_EQ(zt_KernelList().size(), size_t(ZT_KERNEL_COUNT));
    runner_.ends_ = {kSentinel};
    runner_.outside_ = TranslateOutside;
  }

  zt_RegionRunner runner_;
};
