// The lazy-flags routines against the flags this machine's x86-64 CPU produced for the same
// instructions (the table msem_flags_oracle writes), plus the dispatchers and fatal stops.
#include <stdio.h>
#include <string.h>

#include "tests/support/zt_test.h"

#include "ir/msem_calcflags.h"
#include "msem/msem_context.h"

#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

namespace {

#if !defined(__aarch64__)
alignas(4096) msem_ThreadArea gHostArea;
struct HostAreaInstaller {
  HostAreaInstaller() { gMsemHostThreadArea = &gHostArea; }
} gInstaller;
#endif

// EFLAGS bit of each qir flag bit number (CF, -, ZF, SF, OF, PF, AF).
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};
constexpr int kX86FlagNumbers[6] = {0, 2, 3, 4, 5, 6};

void LoadBytes(msem_GuestContext* ctx, uint64_t eflags) {
  for (int n : kX86FlagNumbers) ctx->flagByte(n) = (eflags >> kEflagsBit[n]) & 1;
  ctx->arm_carry_ = 0;
}

struct Case {
  unsigned code;
  unsigned long long a1, a2, pre, post;
  unsigned mask;
};

std::string Describe(const Case& c) {
  char buf[160];
  snprintf(buf, sizeof buf, "%s a1=%llx a2=%llx pre=%llx cpu=%llx",
           kQirOcpDescs[c.code].name_, c.a1, c.a2, c.pre, c.post);
  return buf;
}

TEST(CalcFlags, MatchesTheHostCpu) {
  FILE* f = fopen(ZT_FLAGS_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_FLAGS_TABLE;
  msem_GuestContext* ctx = msem_CurrentContext();
  int cases = 0, failures = 0;
  bool seen[kMsemOcpCount] = {};
  Case c;
  while (fscanf(f, "%u %llx %llx %llx %llx %x", &c.code, &c.a1, &c.a2, &c.pre, &c.post,
                &c.mask) == 6) {
    ++cases;
    ASSERT_LT(c.code, unsigned(kMsemOcpCount));
    seen[c.code] = true;
    // Every flag together, then each flag alone (which must store nothing else).
    LoadBytes(ctx, c.pre);
    kCalcFlagsTable.materialise_[c.code](c.a1, c.a2, kQirX86Flags);
    for (int n : kX86FlagNumbers) {
      if (!((c.mask >> n) & 1)) continue;
      const int want = (c.post >> kEflagsBit[n]) & 1;
      if (ctx->flagByte(n) != want && failures++ < 20)
        ADD_FAILURE() << Describe(c) << ": " << kQirFlagNames[n] << " all-flags";
      LoadBytes(ctx, c.pre);
      kCalcFlagsTable.materialise_[c.code](c.a1, c.a2, 1u << n);
      for (int m : kX86FlagNumbers) {
        const int expect = m == n ? want : int((c.pre >> kEflagsBit[m]) & 1);
        if (ctx->flagByte(m) != expect && failures++ < 20)
          ADD_FAILURE() << Describe(c) << ": mask " << kQirFlagNames[n] << " byte "
                        << kQirFlagNames[m];
      }
      LoadBytes(ctx, c.pre);
      kCalcFlagsTable.materialise_[c.code](c.a1, c.a2, kQirX86Flags);
    }
    LoadBytes(ctx, c.pre);
    if ((c.mask & QIR_FLAG_XC) &&
        kCalcFlagsTable.cf_[c.code](c.a1, c.a2) != (c.post & 1) && failures++ < 20)
      ADD_FAILURE() << Describe(c) << ": CF getter";
    if ((c.mask & QIR_FLAG_Z) &&
        kCalcFlagsTable.zf_[c.code](c.a1, c.a2) != ((c.post >> 6) & 1) && failures++ < 20)
      ADD_FAILURE() << Describe(c) << ": ZF getter";
  }
  fclose(f);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cases, 20000);
  // Every code with an x86 instruction behind it took part.
  for (unsigned code = 1; code < unsigned(kMsemOcpCount); ++code) {
    const bool armOrNoInsn = (code >= 48 && code <= 52) || code == 69 || code == 70 ||
                             code == 79 || code == 80 || code == 81 || code == 85 || code == 91;
    EXPECT_EQ(seen[code], !armOrNoInsn) << kQirOcpDescs[code].name_;
  }
}

// Codes no x86 instruction produces: the ARM-flavoured ones and the 8-bit count codes.
TEST(CalcFlags, CodesWithoutAnX86Instruction) {
  struct Row {
    uint32_t code;
    uint64_t a1, a2;
    uint8_t armCarry;
    uint8_t zf, sf, pf;  // expected; CF/OF/AF bytes must keep their 1
  } rows[] = {
      {QIR_OCP_ARM_SHL32, 0x80000001, 1, 0, 0, 0, 0},     // R = 2
      {QIR_OCP_ARM_SHL32, 0x80000001, 32, 0, 1, 0, 1},    // R = 0
      {QIR_OCP_ARM_SHR32, 0x80000000, 31, 0, 0, 0, 0},    // R = 1
      {QIR_OCP_ARM_SHR32, 0x80000000, 0x120, 0, 1, 0, 1},  // low byte 0x20 >= 32: R = 0
      {QIR_OCP_ARM_SAR32, 0x80000000, 40, 0, 0, 1, 1},    // R = all ones
      {QIR_OCP_ARM_ROR32, 0x00000003, 0x100, 0, 0, 0, 1}, // low byte 0: R = A
      {QIR_OCP_ARM_ROR32, 0x00000003, 1, 0, 0, 1, 0},     // R = 0x80000001
      {QIR_OCP_ARM_RRX32, 0x00000002, 0, 1, 0, 1, 0},     // R = 0x80000001
      {QIR_OCP_ARM_RRX32, 0x00000001, 0, 0, 1, 0, 1},     // R = 0
      {QIR_OCP_ARM_LOGIC32, 0x80000003, 0, 0, 0, 1, 1},
  };
  msem_GuestContext* ctx = msem_CurrentContext();
  for (const Row& r : rows) {
    LoadBytes(ctx, 0x8d5);
    ctx->arm_carry_ = r.armCarry;
    kCalcFlagsTable.materialise_[r.code](r.a1, r.a2, kQirX86Flags);
    SCOPED_TRACE(kQirOcpDescs[r.code].name_);
    EXPECT_EQ(ctx->zf_, r.zf);
    EXPECT_EQ(ctx->sf_, r.sf);
    EXPECT_EQ(ctx->pf_, r.pf);
    EXPECT_EQ(ctx->cf_ + ctx->of_ + ctx->af_, 3);
    EXPECT_EQ(kCalcFlagsTable.zf_[r.code](r.a1, r.a2), r.zf);
  }
  EXPECT_EQ(kCalcFlagsTable.cf_[QIR_OCP_ARM_LOGIC32](0, 3), 1u);
  // The count codes take the bit count itself; 8 bits is all zero.
  LoadBytes(ctx, 0);
  kCalcFlagsTable.materialise_[QIR_OCP_X86_CNT8](8, 0, kQirX86Flags);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(kCalcFlagsTable.zf_[QIR_OCP_X86_CNT8](0, 0), 1u);
  // setflag stores only the named flag, and only when the mask asks for it.
  LoadBytes(ctx, 0);
  kCalcFlagsTable.materialise_[QIR_OCP_SETFLAG](4, 1, QIR_FLAG_Z);
  EXPECT_EQ(ctx->of_, 0);
  kCalcFlagsTable.materialise_[QIR_OCP_SETFLAG](4, 3, QIR_FLAG_O);
  EXPECT_EQ(ctx->of_, 1);
  EXPECT_EQ(ctx->cf_ + ctx->zf_ + ctx->sf_ + ctx->pf_ + ctx->af_, 0);
  EXPECT_EQ(kCalcFlagsTable.zf_[QIR_OCP_SETFLAG](2, 1), 1u);
  EXPECT_EQ(kCalcFlagsTable.cf_[QIR_OCP_SETFLAG](2, 1), 0u);
}

TEST(CalcFlags, DispatchersFollowThePendingCode) {
  msem_GuestContext* ctx = msem_CurrentContext();
  LoadBytes(ctx, 0x41);  // CF and ZF set
  ctx->flags_opcode_ = 0;
  EXPECT_EQ(msem_CalcFlagsOcpCf(0, 0), 1u);
  EXPECT_EQ(msem_CalcFlagsOcpZf(0, 0), 1u);
  msem_CalcFlagsOcp(0, 1, kQirX86Flags);  // nothing pending: stores nothing
  EXPECT_EQ(ctx->cf_ + ctx->zf_ + ctx->sf_ + ctx->of_ + ctx->pf_ + ctx->af_, 2);
  // Only the low 32 bits of the code count.
  ctx->flags_opcode_ = (uint64_t(7) << 32) | QIR_OCP_SUB8;
  EXPECT_EQ(msem_CalcFlagsOcpCf(0xff, 1), 1u);  // 0 - 1 borrows
  EXPECT_EQ(msem_CalcFlagsOcpZf(0xff, 1), 0u);
  msem_CalcFlagsOcp(0, 0, QIR_FLAG_Z | QIR_FLAG_XC);
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(ctx->cf_, 0);
  msem_CalcFlags(QIR_OCP_ADD8, 0, 1, kQirX86Flags);  // 0xff + 1
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->af_, 1);
  EXPECT_EQ(ctx->of_, 0);
  // A shift by a masked count of 0 keeps every byte and its getters give the stored ones.
  LoadBytes(ctx, 0x8d5);
  kCalcFlagsTable.materialise_[QIR_OCP_X86_SHL32](0, 32, kQirX86Flags);
  EXPECT_EQ(ctx->cf_ + ctx->zf_ + ctx->sf_ + ctx->of_ + ctx->pf_ + ctx->af_, 6);
  EXPECT_EQ(kCalcFlagsTable.zf_[QIR_OCP_X86_SHL32](0, 32), 1u);
  ctx->flags_opcode_ = 0;
}

#if defined(__aarch64__)
TEST(CalcFlags, FatalStops) {
  struct Row {
    int row;  // 0 CF getter, 1 ZF getter, 2 materialiser, 3 macrocall 287
    uint32_t code;
    const char* message;
  } rows[] = {
      {3, QIR_OCP_INOCP, "Error: calcflags called for INOCP\n"},
      {0, QIR_OCP_INOCP, "Error: calcflags called for INOCP\n"},
      {1, QIR_OCP_INOCP, "Error: calcflags called for INOCP\n"},
      {2, QIR_OCP_MUL32, "Usupported calcflags opcode MUL_32\n"},
      {0, QIR_OCP_MUL64, "Usupported calcflags opcode MUL_64\n"},
      {0, QIR_OCP_ARM_SHL32, "msem_CalcFlagsArmShl32CF: plug\n"},
      {0, QIR_OCP_ARM_SHR32, "msem_CalcFlagsArmShr32CF: plug\n"},
      {0, QIR_OCP_ARM_SAR32, "msem_CalcFlagsArmSar32CF: plug\n"},
      {0, QIR_OCP_ARM_ROR32, "msem_CalcFlagsArmRor32CF: plug\n"},
      {0, QIR_OCP_ARM_RRX32, "msem_CalcFlagsArmRrx32CF: plug\n"},
  };
  for (const Row& r : rows) {
    zt_ChildResult res = zt_RunChild([&] {
      if (r.row == 0) kCalcFlagsTable.cf_[r.code](0, 0);
      if (r.row == 1) kCalcFlagsTable.zf_[r.code](0, 0);
      if (r.row == 2) kCalcFlagsTable.materialise_[r.code](0, 0, kQirX86Flags);
      if (r.row == 3) msem_CalcFlags(r.code, 0, 0, kQirX86Flags);
    });
    EXPECT_EQ(res.status, 1) << r.message;
    EXPECT_NE(res.out.find(std::string("\n") + r.message), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("zor_Error at msem_calcflags:"), std::string::npos) << res.out;
  }
}

extern "C" uint64_t zt_ReadFlagsOpcodeAsm(const void* context);

TEST(GuestContext, FoundFromTheStackPointerAndSharedWithAssembly) {
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  msem_GuestContext* ctx = msem_CurrentContext();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx),
            (sp & ~uintptr_t(MSEM_BLOCK_SIZE - 1)) + MSEM_BLOCK_CONTEXT);
  ctx->flags_opcode_ = 0x1234;
  EXPECT_EQ(zt_ReadFlagsOpcodeAsm(ctx), 0x1234u);
  ctx->flags_opcode_ = 0;
}
#endif

}  // namespace
