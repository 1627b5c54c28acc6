// The per-block state dump: register values that live in host registers reach the dump,
// the pending flags are materialised for it, and the guest state is as before afterwards.
#include <string>

#include "tests/support/zt_test.h"

#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_prologue.h"
#include "tests/support/zt_child.h"

namespace {

TEST(Prologue, DumpsAndLeavesTheStateAlone) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->rip_ = 0x1111;
  ctx->gpr_[3] = 0x55;
  ctx->flags_opcode_ = 0;
  ctx->cf_ = 1;
  ctx->zf_ = 0;
  __builtin_memset(ctx->x87_regs_, 0, sizeof ctx->x87_regs_);
  const double one = 1.0;
  __builtin_memcpy(ctx->x87_regs_[2], &one, sizeof one);
  const zt_ChildResult r = zt_RunChild([] {
    msemx86_Prologue(0, 0, 0, 0, 0x401000, 0, 0, 0, 0, 2, uint64_t(3), uint64_t(0x77), uint64_t(1), uint64_t(~0ull));
  });
  const std::string rbx = std::string("QG3(") + kQirGuestRegNames[3] + "): 0x77 119\n";
  const std::string rcx = std::string("QG1(") + kQirGuestRegNames[1] + "): 0xffffffffffffffff -1\n";
  for (const std::string& want : {std::string("OCP dump (only non-zero values are printed):\n"), rbx, rcx,
                                  std::string("FLAG0(xCF): 1\n"), std::string("FLAG2(ZF): 0\n"),
                                  std::string("ST2: 0x3ff0000000000000\n")})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  EXPECT_EQ(r.out.find("ST0:"), std::string::npos) << r.out;

  // Outside the dumped range nothing is printed, and the state comes back whole.
  gMsemPrologueLast = 0;
  msemx86_Prologue(0, 0, 0, 0, 0x401000, 0, 0, 0, 0, 1, uint64_t(3), uint64_t(0x77));
  gMsemPrologueLast = ~0ull;
  EXPECT_EQ(ctx->gpr_[3], 0x55u);
  EXPECT_EQ(ctx->rip_, 0x1111u);
  EXPECT_EQ(ctx->cf_, 1);
}

}  // namespace
