// The block prologue's argument set-up as objdump reads it, in the cases a block start does
// not show: no guest register held only in a host register (an empty record), a pending
// lazy-flags code, and flag operands in registers the prologue has already overwritten.
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_prolog.h"
#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_binutils.h"

namespace {

TEST(PrologListing, EmptyRecordPendingFlagsAndOverwrittenOperands) {
  zt_MapperRig& rig = zt_Rig();
  rig.Clear();
  rig.block.liveOutFlags_ = 0x11;
  qir_Oper* o = qir_Emit3(&rig.block, QIR_BB_PROLOG, qir_ArgS(1), qir_ArgS(2), qir_ArgS(3), kQirNoArg);
  rig.Start();
  qbarm_MapperState* s = &rig.st;
  s->regs_.dirty_ = 0;
  s->flags_.state_ = kQbarmFlagsPending;
  s->flags_.dirty_ = 1;
  s->flags_.pendingOcp_ = 0x2C;
  s->flags_.arg1Reg_ = 1;  // X1 holds the record header's zero by the time it is read
  s->flags_.arg2Reg_ = 9;
  EXPECT_EQ(qbarm_MapQirBbProlog(o, s), 1u);
  const std::vector<std::string> text = zt_Disassemble(rig.WordsSince(0));
  ASSERT_EQ(text.size(), 1 + 15 + 1 + 3 + 4 + 3 + 1 + 4 + 1 + 1 + 15 + 1u);
  EXPECT_EQ(text[0], "str x30, [sp, #-16]!");
  EXPECT_EQ(text[15], "stp x0, x1, [sp, #-16]!");
  const std::vector<std::string> middle(text.begin() + 16, text.begin() + 31);
  const std::vector<std::string> want = {
      "mov x3, sp",
      "mov x2, #0x0",  // n = 0: no pairs, no stack for them
      "mov x1, #0x0",
      "stp x1, x2, [sp, #-16]!",
      "mov x7, #0x1",
      "orr w6, wzr, #0x3",
      "orr w5, wzr, #0x2",
      "orr w4, wzr, #0x1",
      "mov x0, #0x2c",       // the pending code, not the guest state's
      "ldr x1, [x3, #8]",    // operand 1 from the saved X1
      "mov x2, x9",
      "mov x3, #0x11",
      "mov x8, #0x0",
      "movk x8, #0x0, lsl #16",
      "movk x8, #0x0, lsl #32",
  };
  EXPECT_EQ(middle, want);
  EXPECT_EQ(text[32], "blr x8");
  EXPECT_EQ(text[33], "add sp, sp, #0x10");
  EXPECT_EQ(text.back(), "ldr x30, [sp], #16");
}

}  // namespace
