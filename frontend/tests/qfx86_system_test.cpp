// System and segment instruction handlers: every form has its handler; the masked vector
// moves touch only the elements their mask selects (no read-modify-write of the others,
// no fault from a masked-out element on an unmapped page); the descriptor-table stores
// and the segment loads pass what the program and the runtime expect.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"

#include ZT_SYSTEM_CASES

void qfx86_HandleInt3(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleInt1(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSyscall(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleInto(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleIntImm(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovToSreg(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleLoadFarPointer(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovFromSreg(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleRdSegBase(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSidt(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSgdt(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSmsw(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleSldtStr(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleVerrVerw(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleLarLsl(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleArpl(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleFxsaveFxrstor(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMaskMovLoad(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMaskMovStore(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleBroadcastSs(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleRoundPacked(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAesimc(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);

namespace {

TEST(SystemHandlers, EveryFormHasItsHandler) {
  qfx86_InitHandlerTable();
  const struct {
    qfx86_FormId form;
    qfx86_Handler handler;
  } kRows[] = {
      {QFX86_INT3, qfx86_HandleInt3},
      {QFX86_INT1, qfx86_HandleInt1},
      {QFX86_SYSCALL, qfx86_HandleSyscall},
      {QFX86_INTO, qfx86_HandleInto},
      {QFX86_INT_IB, qfx86_HandleIntImm},
      {QFX86_MOV_ESEV, qfx86_HandleMovToSreg},
      {QFX86_MOV_SSEV, qfx86_HandleMovToSreg},
      {QFX86_MOV_DSEV, qfx86_HandleMovToSreg},
      {QFX86_MOV_FSEV, qfx86_HandleMovToSreg},
      {QFX86_MOV_GSEV, qfx86_HandleMovToSreg},
      {QFX86_LES_GVMP, qfx86_HandleLoadFarPointer},
      {QFX86_LSS_GVMP, qfx86_HandleLoadFarPointer},
      {QFX86_LDS_GVMP, qfx86_HandleLoadFarPointer},
      {QFX86_LFS_GVMP, qfx86_HandleLoadFarPointer},
      {QFX86_LGS_GVMP, qfx86_HandleLoadFarPointer},
      {QFX86_MOV_EVES, qfx86_HandleMovFromSreg},
      {QFX86_MOV_EVCS, qfx86_HandleMovFromSreg},
      {QFX86_MOV_EVSS, qfx86_HandleMovFromSreg},
      {QFX86_MOV_EVDS, qfx86_HandleMovFromSreg},
      {QFX86_MOV_EVFS, qfx86_HandleMovFromSreg},
      {QFX86_MOV_EVGS, qfx86_HandleMovFromSreg},
      {QFX86_RDFSBASE_RY, qfx86_HandleRdSegBase},
      {QFX86_RDGSBASE_RY, qfx86_HandleRdSegBase},
      {QFX86_SIDT_MS, qfx86_HandleSidt},
      {QFX86_SGDT_MS, qfx86_HandleSgdt},
      {QFX86_SMSW_EW, qfx86_HandleSmsw},
      {QFX86_SLDT_EW, qfx86_HandleSldtStr},
      {QFX86_STR_EW, qfx86_HandleSldtStr},
      {QFX86_VERR_EW, qfx86_HandleVerrVerw},
      {QFX86_VERW_EW, qfx86_HandleVerrVerw},
      {QFX86_LAR_GVEW, qfx86_HandleLarLsl},
      {QFX86_LSL_GVEW, qfx86_HandleLarLsl},
      {QFX86_ARPL_EWGW, qfx86_HandleArpl},
      {QFX86_FXSAVE, qfx86_HandleFxsaveFxrstor},
      {QFX86_FXRSTOR, qfx86_HandleFxsaveFxrstor},
      {QFX86_VMASKMOVPS_VPSHPSMPS, qfx86_HandleMaskMovLoad},
      {QFX86_VMASKMOVPD_VPDHPDMPD, qfx86_HandleMaskMovLoad},
      {QFX86_VMASKMOVPS_MPSHPSVPS, qfx86_HandleMaskMovStore},
      {QFX86_VMASKMOVPD_MPDHPDVPD, qfx86_HandleMaskMovStore},
      {QFX86_VBROADCASTSS_VPSWD, qfx86_HandleBroadcastSs},
      {QFX86_VROUNDPS_VPSWPSIB, qfx86_HandleRoundPacked},
      {QFX86_VROUNDPD_VPDWPDIB, qfx86_HandleRoundPacked},
      {QFX86_AESIMC_VDQWDQ, qfx86_HandleAesimc},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(gQfx86Handlers[r.form], r.handler) << kQfx86Forms[r.form].name;
  // These keep the default handler: the runtime reports them when they run.
  for (qfx86_FormId f : {QFX86_WRFSBASE_RY, QFX86_WRGSBASE_RY})
    EXPECT_EQ(gQfx86Handlers[f], qfx86_HandleUnimplemented) << kQfx86Forms[f].name;
}

constexpr uint64_t kDst = 0x7000;

// Each mask of four single-precision (or two double-precision) elements: the sign bit of
// each mask element selects it.
struct MaskRow {
  uint64_t lo, hi;
};
constexpr MaskRow kMasks[] = {
    {0x0000000080000000, 0x0000000080000000},  // ps: elements 1 and 3
    {0x00000000FFFFFFFF, 0x7FFFFFFF00000000},  // ps: element 0 only (1 and 3 not negative)
    {0, 0},                                    // nothing selected
    {~0ull, ~0ull},                            // everything
    {0x8000000000000000, 0x8000000000000000},  // ps: elements 1 and 3; pd: both
    {0x0000000000000001, 0xF000000000000000},  // pd: element 1 only
};

bool Selected(const MaskRow& m, uint32_t elemBytes, uint32_t lane) {
  uint32_t signBit = (lane + 1) * elemBytes * 8 - 1;
  return ((signBit < 64 ? m.lo >> signBit : m.hi >> (signBit - 64)) & 1) != 0;
}

// Only the selected elements are written, the others are neither read nor rewritten, and
// their bytes need not be mapped.
TEST(SystemHandlers, MaskedStoreTouchesOnlySelectedElements) {
  const struct {
    const char* title;
    uint32_t elemBytes;
  } kForms[] = {{"masked store writes only the selected elements", 4},
                {"masked store of doubles", 8}};
  for (const auto& f : kForms) {
    qir_Block* b = zt_TranslateForTest(kCases, f.title);
    ASSERT_NE(b, nullptr) << f.title;
    EXPECT_EQ(zt_CountOpers(b, QIR_PLOAD) + zt_CountOpers(b, QIR_PSTORE), 0u);
    for (const MaskRow& mask : kMasks) {
      zt_Machine m;
      m.qg[QIR_QG_RDI] = kDst;
      m.simd[2][0] = mask.lo;
      m.simd[2][1] = mask.hi;
      m.simd[1][0] = 0x1111111122222222;
      m.simd[1][1] = 0x3333333344444444;
      std::vector<zt_Access> want;
      uint32_t lanes = 16 / f.elemBytes;
      for (uint32_t i = 0; i < lanes; ++i)
        if (Selected(mask, f.elemBytes, i)) {
          m.map(kDst + i * f.elemBytes, f.elemBytes, 0xEE);
          want.push_back({kDst + i * f.elemBytes, f.elemBytes, true});
        }
      ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone)
          << f.title << std::hex << " faulted at " << m.faultAddr;
      EXPECT_EQ(m.accesses, want) << f.title;
      for (uint32_t i = 0; i < lanes; ++i) {
        if (!Selected(mask, f.elemBytes, i)) continue;
        uint64_t src = zt_Lane({m.simd[1][0], m.simd[1][1]}, f.elemBytes, i);
        EXPECT_EQ(m.peek(kDst + i * f.elemBytes, f.elemBytes), src);
      }
    }
  }
}

// Only the selected elements are read from the operand; a masked-out element is read from
// the instruction's own bytes instead and cleared by the mask, so it never faults.
TEST(SystemHandlers, MaskedLoadReadsOnlySelectedElements) {
  const struct {
    const char* title;
    uint32_t elemBytes;
    uint32_t dst, mask, base;
    uint64_t at;
    uint64_t addr;
  } kForms[] = {
      {"masked load reads only the selected elements", 4, 1, 2, QIR_QG_RDI, 0x401000, kDst},
      {"masked load of doubles", 8, 1, 2, QIR_QG_RDI, 0x401000, kDst + 16},
      {"masked load of doubles at the end of a page reads its stand-in inside the instruction", 8,
       3, 4, QIR_QG_RSI, 0x401ffc, kDst},
  };
  for (const auto& f : kForms) {
    qir_Block* b = zt_TranslateForTest(kCases, f.title);
    ASSERT_NE(b, nullptr) << f.title;
    for (const MaskRow& mask : kMasks) {
      zt_Machine m;
      m.qg[f.base] = kDst;
      m.simd[f.mask][0] = mask.lo;
      m.simd[f.mask][1] = mask.hi;
      m.simd[f.dst][0] = m.simd[f.dst][1] = 0x5555555555555555;
      m.map(f.at - 8, 21, 0xC4);  // the instruction's 5 bytes and their neighbours
      uint32_t lanes = 16 / f.elemBytes;
      for (uint32_t i = 0; i < lanes; ++i)
        if (Selected(mask, f.elemBytes, i))
          m.map(f.addr + i * f.elemBytes, f.elemBytes, uint8_t(0x10 * i));
      ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone)
          << f.title << std::hex << " faulted at " << m.faultAddr;
      ASSERT_EQ(m.accesses.size(), lanes);
      for (uint32_t i = 0; i < lanes; ++i) {
        const zt_Access& a = m.accesses[i];
        EXPECT_FALSE(a.write);
        EXPECT_EQ(a.size, f.elemBytes);
        uint64_t lane = zt_Lane({m.simd[f.dst][0], m.simd[f.dst][1]}, f.elemBytes, i);
        if (Selected(mask, f.elemBytes, i)) {
          EXPECT_EQ(a.addr, f.addr + i * f.elemBytes) << f.title << " lane " << i;
          EXPECT_EQ(lane, m.peek(f.addr + i * f.elemBytes, f.elemBytes));
        } else {
          // Read where the instruction itself lies: only pages that hold its bytes.
          for (uint64_t byte : {a.addr, a.addr + a.size - 1})
            EXPECT_TRUE(byte >> 12 == f.at >> 12 || byte >> 12 == (f.at + 4) >> 12)
                << f.title << " lane " << i << std::hex << " read at " << a.addr;
          EXPECT_EQ(lane, 0u);
        }
      }
    }
  }
}

TEST(SystemHandlers, DescriptorTableStoresWriteLimitAndBase) {
  qir_Block* b = zt_TranslateForTest(kCases, "sidt and sgdt in 64-bit code");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[QIR_QG_RDI] = 0x3000;
  m.map(0x3000, 12);
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  // sidt [rdi], then sgdt [rdi+2] overwrites from byte 2 on.
  EXPECT_EQ(m.peek(0x3000, 2), 0xFFFu);
  EXPECT_EQ(m.peek(0x3002, 2), 0xFFu);
  EXPECT_EQ(m.peek(0x3004, 8), 0xFFFFFFFFC0B6D000u);
  for (const zt_Access& a : m.accesses) EXPECT_TRUE(a.write);
  EXPECT_EQ(m.accesses.size(), 4u);
}

TEST(SystemHandlers, FarPointerLoadsSetTheSegmentBeforeTheRegister) {
  qir_Block* b = zt_TranslateForTest(
      kCases, "far-pointer loads load the offset first and write the register last");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[QIR_QG_RBX] = 0x1000;
  m.poke(0x1000, 6, 0x0023DEADBEEF);  // lds eax, fword [ebx]: offset 0xDEADBEEF, selector 0x23
  m.qg[QIR_QG_RSI] = 0x2000;
  m.poke(0x2002, 4, 0x002B1234);
  m.qg[QIR_QG_RBP] = 0x3000;
  m.poke(0x3000, 6, 0x002F00000040);
  m.qg[QIR_QG_RCX] = 0x4000;
  m.poke(0x4000, 6, 0x003300000050);
  m.qg[QIR_QG_RDX] = 0x5000;
  m.poke(0x5000, 4, 0x00370060);
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  ASSERT_EQ(m.calls.size(), 5u);
  const uint64_t kWant[][2] = {{3, 0x23}, {0, 0x2B}, {2, 0x2F}, {4, 0x33}, {5, 0x37}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m.calls[i].id, 21u);
    EXPECT_EQ(m.calls[i].args[0], kWant[i][0]);
    EXPECT_EQ(m.calls[i].args[1], kWant[i][1]);
  }
  EXPECT_EQ(m.qg[QIR_QG_RDI] & 0xFFFF, 0x1234u);
  EXPECT_EQ(m.qg[QIR_QG_RSP], 0x40u);
  EXPECT_EQ(m.qg[QIR_QG_RBX], 0x50u);
  EXPECT_EQ(m.qg[QIR_QG_RAX], 0xDEAD0060u);  // lgs ax changes only AX of the lds result
}

}  // namespace
