// The sequences of the register caches and the lazy-flags state as objdump reads them, with
// every guest-state offset taken from the context's own layout.
#include <stddef.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_binutils.h"
#include "msem/msem_context.h"

namespace {

std::string Off(size_t offset) { return "#" + std::to_string(offset); }
std::string Qg(uint32_t qg) { return Off(offsetof(msem_GuestContext, gpr_) + 8 * qg); }

std::vector<std::string> Listing(zt_MapperRig& rig, uint32_t from) {
  return zt_Disassemble(rig.WordsSince(from));
}

class RegListing : public zt::Test {
 protected:
  void SetUp() override {
    rig.Clear();
  }
  zt_MapperRig& rig = zt_Rig();
  qbarm_MapperState* s = &zt_Rig().st;
};

TEST_F(RegListing, FillsSpillsAndCallWriteBack) {
  qir_Block* b = &rig.block;
  // fs.base = bswap(rax); fpsr.top = clz(fs.base); rbx = fpsr.top * r9
  qir_Oper* o1 = qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_RAX), qir_ArgQG(QIR_QG_FS_BASE));
  qir_Oper* o2 = qir_Emit1(b, QIR_LZCNT64, qir_ArgQG(QIR_QG_FS_BASE), qir_ArgQG(QIR_QG_FPSR_TOP));
  qir_Oper* o3 = qir_Emit2(b, QIR_MUL32, qir_ArgQG(QIR_QG_FPSR_TOP), qir_ArgQG(QIR_QG_GS_BASE), qir_ArgQG(QIR_QG_RBX));
  qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_FPSR_TOP), qir_ArgQG(QIR_QG_RCX));
  rig.Start();
  for (qir_Oper* o : {o1, o2, o3}) {
    if (o->opcode_ == QIR_REV64) qbarm_MapByteReverse(o, true, s);
    if (o->opcode_ == QIR_LZCNT64) qbarm_MapCountLeadingZeros(o, true, s);
    if (o->opcode_ == QIR_MUL32) qbarm_MapMultiply(o, false, s);
    qbarm_EndInstructionUses(o, s);
    qbarm_ReleaseTempRegs(s);
  }
  qbarm_WriteBackDirtyRegs(s);
  qbarm_SaveFixedRegs(s);
  qbarm_ReloadFixedRegs(s);
  const std::vector<std::string> want = {
      "rev x0, x21",
      "str x0, [sp, " + Qg(QIR_QG_FS_BASE) + "]",  // a guest register above 16: stored at once
      "clz x1, x0",                                // fpsr.top stays dirty in X1
      "ldr x2, [sp, " + Off(offsetof(msem_GuestContext, gs_)) + "]",
      "mul w27, w1, w2",
      "str x1, [sp, " + Off(offsetof(msem_GuestContext, fpsr_top_)) + "]",  // write-back
      "str x10, [sp, " + Off(MSEM_CTX_RAS_TOP) + "]",  // the return-address stack's top
      // Neighbouring slots in pairs.
      "stp x17, x16, [sp, " + Qg(QIR_QG_R9) + "]",
      "stp x15, x14, [sp, " + Qg(QIR_QG_R11) + "]",
      "stp x13, x12, [sp, " + Qg(QIR_QG_R13) + "]",
      "str x11, [sp, " + Qg(QIR_QG_R15) + "]",
      "str x18, [sp, " + Off(offsetof(msem_GuestContext, rip_)) + "]",
      "ldr x10, [sp, " + Off(MSEM_CTX_RAS_TOP) + "]",
      "ldp x17, x16, [sp, " + Qg(QIR_QG_R9) + "]",
      "ldp x15, x14, [sp, " + Qg(QIR_QG_R11) + "]",
      "ldp x13, x12, [sp, " + Qg(QIR_QG_R13) + "]",
      "ldr x11, [sp, " + Qg(QIR_QG_R15) + "]",
      "ldr x18, [sp, " + Off(offsetof(msem_GuestContext, rip_)) + "]",
  };
  EXPECT_EQ(Listing(rig, 0), want);
}

TEST_F(RegListing, VectorLanesAndGuestXmm) {
  rig.Start();
  qbarm_VectorMasks* v = &rig.vec();
  const uint32_t a = qbarm_AllocVectorTemp(v);  // V0
  qbarm_SetXmmLaneSlot(v, 3, a, 8);
  const uint32_t b = qbarm_AllocVectorTemp(v);  // V1
  qbarm_DiscardXmmLanes(v, 3, 4);               // the double goes home first
  qbarm_SetXmmLaneSlot(v, 3, b, 4);
  const uint32_t c = qbarm_AllocVectorTemp(v);  // V0 again: the double's register is free
  qbarm_SetXmmLaneSlot(v, 7, c, 16);
  qbarm_FlushVectorSlots(v);
  const uint32_t m = rig.Mark();
  qbarm_StoreGuestXmm(v);
  qbarm_ReloadGuestXmm(v);
  EXPECT_EQ(c, a);
  std::vector<std::string> want = {"mov v19.d[0], v0.d[0]", "mov v19.s[0], v1.s[0]", "mov v23.16b, v0.16b"};
  const std::vector<std::string> all = Listing(rig, 0);
  ASSERT_EQ(all.size(), 3u + 16u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), want);
  want.clear();
  // The guest's vector registers, two neighbouring slots at a time.
  for (const char* op : {"stp", "ldp"})
    for (uint32_t k = 0; k < 16; k += 2)
      want.push_back(std::string(op) + " q" + std::to_string(16 + k) + ", q" + std::to_string(17 + k) + ", [sp, " +
                     Off(offsetof(msem_GuestContext, xmm_) + 16 * k) + "]");
  EXPECT_EQ(Listing(rig, m), want);
  (void)b;
}

TEST_F(RegListing, FloatArgumentSlots) {
  const qir_Arg v = qir_NewVreg(&rig.block);
  qir_Oper* o = qir_Emit2(&rig.block, QIR_FPUTARG32, v, qir_ArgS(3), kQirNoArg);
  rig.Start();
  rig.regs().vregs_[0] = {kQbarmVregVec4, 9};
  qbarm_MapFputarg(o, false, s);
  qbarm_MapFputarg(o, true, s);
  const size_t slot = offsetof(msem_GuestContext, mcall_scratch_) + 16 * 3;
  EXPECT_EQ(Listing(rig, 0), (std::vector<std::string>{"str s9, [sp, " + Off(slot) + "]", "str d9, [sp, " + Off(slot) + "]"}));
}

TEST_F(RegListing, LazyFlagsCommitSetflagAndFlagTest) {
  qir_Oper* setflag = qir_Emit3(&rig.block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SETFLAG), qir_ArgS(2), kQirNoArg, kQirNoArg);
  rig.Start();
  const int32_t t = qbarm_AllocTempReg(s);  // X0
  qbarm_SetLazyFlags(QIR_OCP_CMP64, nullptr, t, 27, s);
  qbarm_ReleaseTempRegs(s);
  qbarm_CommitLazyFlags(s);
  qbarm_SetLazyFlags(QIR_OCP_SETFLAG, setflag, -1, 5, s);
  qbarm_TestFlagByte(6, s);
  const std::vector<std::string> want = {
      "mov x19, x0",                                                  // a temporary operand goes home
      "orr w1, wzr, #0x10",                                             // cmp64's code
      "str x1, [sp, " + Off(offsetof(msem_GuestContext, flags_opcode_)) + "]",
      "mov x20, x27",                                                 // rbx's operand goes home
      "strb w5, [sp, " + Off(offsetof(msem_GuestContext, zf_)) + "]",
      "ldrb w2, [sp, " + Off(offsetof(msem_GuestContext, af_)) + "]",
      "cmp x2, #0x1",
  };
  EXPECT_EQ(Listing(rig, 0), want);
}

}  // namespace
