// Miscellaneous instruction handlers: every form has its handler, the refused forms reach
// the fault routines with eip set, and the calls pass the arguments the routines take.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"

#include ZT_MISC_CASES

// These handlers are declared by hand so that the first test can compare their addresses with the
// table's entries. The parameter lists must match the definitions exactly: in C++ a declaration
// with other parameters names a different overload, which would fail to link.
void qfx86_HandleCpuid(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleRdtsc(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleRdtscp(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleGpFault(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleUdFault(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAesSha(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleDaa(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleDas(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAaa(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAas(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAam(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleAad(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleCrc32(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleBound(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleClflush(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandlePrefetch(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);

namespace {

// Indexes the table directly by form id, with no decoding or translation, so a failure here points
// at the table's contents and not at what a handler emits. Several forms may share a handler, as
// both crc32 forms do.
TEST(MiscHandlers, EveryFormHasItsHandler) {
  // The table is filled at run time, so this has to come before the first read of gQfx86Handlers.
  qfx86_InitHandlerTable();
  const struct {
    qfx86_FormId form;
    qfx86_Handler handler;
  } kRows[] = {
      {QFX86_CPUID, qfx86_HandleCpuid},
      {QFX86_RDTSC, qfx86_HandleRdtsc},
      {QFX86_RDTSCP, qfx86_HandleRdtscp},
      {QFX86_DAA, qfx86_HandleDaa},
      {QFX86_DAS, qfx86_HandleDas},
      {QFX86_AAA, qfx86_HandleAaa},
      {QFX86_AAS, qfx86_HandleAas},
      {QFX86_AAM_IB, qfx86_HandleAam},
      {QFX86_AAD_IB, qfx86_HandleAad},
      {QFX86_CRC32_GDEB, qfx86_HandleCrc32},
      {QFX86_CRC32_GDEV, qfx86_HandleCrc32},
      {QFX86_BOUND_GVM, qfx86_HandleBound},
      {QFX86_CLFLUSH, qfx86_HandleClflush},
      {QFX86_PREFETCH_NTA, qfx86_HandlePrefetch},
      {QFX86_PREFETCH_T0, qfx86_HandlePrefetch},
      {QFX86_PREFETCH_T1, qfx86_HandlePrefetch},
      {QFX86_PREFETCH_T2, qfx86_HandlePrefetch},
      {QFX86_PREFETCH_W, qfx86_HandlePrefetch},
      // Port I/O and privileged instructions.
      {QFX86_INS_YBDX, qfx86_HandleGpFault},
      {QFX86_INS_YVDX, qfx86_HandleGpFault},
      {QFX86_OUTS_DXXB, qfx86_HandleGpFault},
      {QFX86_OUTS_DXXV, qfx86_HandleGpFault},
      {QFX86_RDPMC, qfx86_HandleGpFault},
      {QFX86_LGDT_MS, qfx86_HandleGpFault},
      {QFX86_LIDT_MS, qfx86_HandleGpFault},
      {QFX86_SYSENTER, qfx86_HandleGpFault},
      {QFX86_SYSEXIT, qfx86_HandleGpFault},
      {QFX86_SYSRET, qfx86_HandleGpFault},
      {QFX86_SWAPGS, qfx86_HandleGpFault},
      {QFX86_HLT, qfx86_HandleGpFault},
      {QFX86_WRMSR, qfx86_HandleGpFault},
      {QFX86_RDMSR, qfx86_HandleGpFault},
      {QFX86_WBINVD, qfx86_HandleGpFault},
      {QFX86_INVD, qfx86_HandleGpFault},
      {QFX86_INVPCID_GYMDQ, qfx86_HandleGpFault},
      {QFX86_INVLPG_M, qfx86_HandleGpFault},
      {QFX86_CLI, qfx86_HandleGpFault},
      {QFX86_STI, qfx86_HandleGpFault},
      {QFX86_MOV_RDCD, qfx86_HandleGpFault},
      {QFX86_MOV_RDDD, qfx86_HandleGpFault},
      {QFX86_MOV_CDRD, qfx86_HandleGpFault},
      {QFX86_MOV_DDRD, qfx86_HandleGpFault},
      {QFX86_IN_ALIB, qfx86_HandleGpFault},
      {QFX86_IN_EAXIB, qfx86_HandleGpFault},
      {QFX86_IN_ALDX, qfx86_HandleGpFault},
      {QFX86_IN_EAXDX, qfx86_HandleGpFault},
      {QFX86_OUT_IBAL, qfx86_HandleGpFault},
      {QFX86_OUT_IBEAX, qfx86_HandleGpFault},
      {QFX86_OUT_DXAL, qfx86_HandleGpFault},
      {QFX86_OUT_DXEAX, qfx86_HandleGpFault},
      {QFX86_LLDT_EW, qfx86_HandleGpFault},
      {QFX86_LTR_EW, qfx86_HandleGpFault},
      {QFX86_CLTS, qfx86_HandleGpFault},
      {QFX86_LMSW_EW, qfx86_HandleGpFault},
      // Not offered by the emulated CPU, and the undefined encodings.
      {QFX86_XGETBV, qfx86_HandleUdFault},
      {QFX86_XSETBV, qfx86_HandleUdFault},
      {QFX86_RSM, qfx86_HandleUdFault},
      {QFX86_CLAC, qfx86_HandleUdFault},
      {QFX86_STAC, qfx86_HandleUdFault},
      {QFX86_RDRAND_RV, qfx86_HandleUdFault},
      {QFX86_RDSEED_RV, qfx86_HandleUdFault},
      {QFX86_XSAVE, qfx86_HandleUdFault},
      {QFX86_XRSTOR, qfx86_HandleUdFault},
      {QFX86_XSAVEOPT, qfx86_HandleUdFault},
      {QFX86_UD0, qfx86_HandleUdFault},
      {QFX86_UD1, qfx86_HandleUdFault},
      {QFX86_UD2, qfx86_HandleUdFault},
      {QFX86_UNDEFINED, qfx86_HandleUdFault},
      // AES and SHA.
      {QFX86_AESDEC_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_AESDECLAST_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_AESENC_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_AESENCLAST_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_AESKEYGENASSIST_VDQWDQIB, qfx86_HandleAesSha},
      {QFX86_SHA1RNDS4_VDQWDQIB, qfx86_HandleAesSha},
      {QFX86_SHA1NEXTE_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_SHA1MSG1_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_SHA1MSG2_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_SHA256RNDS2_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_SHA256MSG1_VDQWDQ, qfx86_HandleAesSha},
      {QFX86_SHA256MSG2_VDQWDQ, qfx86_HandleAesSha},
  };
  // EXPECT lets the loop go on after a mismatch, so one run names every form in the rows that has
  // the wrong handler.
  for (const auto& r : kRows)
    EXPECT_EQ(gQfx86Handlers[r.form], r.handler) << kQfx86Forms[r.form].name;
}

// Each refused instruction: eip holds its address, then the fault routine.
TEST(MiscHandlers, RefusedInstructionsFaultAtTheirAddress) {
  // Each row picks a listing case by its title, which must match the one in kCases exactly, and
  // gives the routine number its calls must carry and how many calls the block must hold. Adding
  // an instruction to one of these cases means changing its count here.
  const struct {
    const char* title;
    uint32_t id;
    uint32_t count;
  } kRows[] = {
      {"privileged instructions and port I/O raise #GP", 15, 10},
      {"instructions the CPU does not offer raise #UD", 14, 4},
      {"AES and SHA report themselves and raise #UD", 13, 3},
  };
  for (const auto& r : kRows) {
    qir_Block* b = zt_TranslateForTest(kCases, r.title);
    ASSERT_NE(b, nullptr) << r.title;
    // Holds the address most recently stored to eip. It is not cleared between calls, so an
    // instruction that calls the fault routine without its own store is compared with the address
    // left by the one before it and fails.
    uint64_t lastEip = 0;
    uint32_t calls = 0;
    // The walk follows the order of the opers, so at each call lastEip reflects only stores placed
    // ahead of it; a store emitted after the call would not count.
    for (const qir_Oper& o : qir_LiveOpers(b)) {
      if (o.opcode_ == QIR_MOV64 && o.res_ == qir_ArgQG(QIR_QG_EIP)) {
        // The address is known at translation time and must appear as a literal; the next line
        // reads the value back from the block without running it.
        EXPECT_TRUE(qir_IsCodeLiteral(o.op1_));
        lastEip = qir_GetArgValue(b, o.op1_);
      }
      if (o.opcode_ != QIR_MCALL) continue;
      // Applies to every call in the block, so a call to any other routine fails too, not just a
      // wrong fault number.
      EXPECT_EQ(o.op1_, qir_ArgS(r.id)) << r.title;
      EXPECT_EQ(lastEip, o.guestAddr_) << r.title;  // synced to this very instruction
      ++calls;
    }
    // The checks inside the walk say nothing about an instruction that emitted no call at all; the
    // total catches that.
    EXPECT_EQ(calls, r.count) << r.title;
    // AES and SHA pass 0: the runtime raises #UD instead of stopping the process.
    if (r.id == 13) {
      // Arguments are checked by running the block, since the machine records their values for
      // each call. The recorded fault calls do not end the run, so it must still reach kDone.
      zt_Machine m;
      ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
      for (const zt_Call& c : m.calls) EXPECT_EQ(c.args[0], 0u);
    }
  }
}

// Runs the blocks on chosen registers and checks the calls that the machine recorded, so no real
// CRC or bounds check is computed here.
TEST(MiscHandlers, CallsPassTheirArguments) {
  qir_Block* b = zt_TranslateForTest(kCases, "crc32 of a byte in memory and of registers");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[QIR_QG_RAX] = 0x1111111111110F11;
  m.qg[QIR_QG_RCX] = 0x2222;
  m.qg[QIR_QG_RDX] = 0x3333;
  m.qg[QIR_QG_RSI] = 0x4000;
  m.poke(0x4000, 1, 0x5A);
  // The machine hands this back as the routine's result. Its bits 8 to 15 are 0xFF, which is the
  // AH value expected in the fourth call.
  m.nextResult = 0xC0FFEE;
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  // Must stop the test on a mismatch, because the lines below index the calls directly.
  ASSERT_EQ(m.calls.size(), 4u);
  // crc32 eax, byte [rsi]: the loaded byte, the running CRC and the size 1.
  EXPECT_EQ(m.calls[0].args, (std::vector<uint64_t>{0x5A, 0x1111111111110F11, 1, 0, 0}));
  // The third argument is the source size in bytes: 8, 2 and 1 for the remaining calls.
  EXPECT_EQ(m.calls[1].args[2], 8u);
  EXPECT_EQ(m.calls[2].args[2], 2u);
  EXPECT_EQ(m.calls[3].args[2], 1u);
  EXPECT_EQ(m.calls[3].args[0] & 0xFF, 0xFFu);  // AH of the CRC the second call left in rax
  // The upper half of rax started as 0x11111111, so equality over all 64 bits also shows that the
  // result replaced the whole register.
  EXPECT_EQ(m.qg[QIR_QG_RAX], 0xC0FFEEu);
  EXPECT_EQ(m.qg[QIR_QG_RCX], 0xC0FFEEu);

  qir_Block* bound = zt_TranslateForTest(kCases, "bound passes the offset without segment base");
  ASSERT_NE(bound, nullptr);
  zt_Machine n;
  // The value to be checked, 7, goes out as the first argument. The second is an offset: rbx is
  // 0x1000 and the first call expects 0x1004, so that operand lies 4 bytes past rbx.
  n.qg[QIR_QG_RAX] = 7;
  n.qg[QIR_QG_RBX] = 0x1000;
  n.qg[QIR_QG_RSI] = 0x2000;
  ASSERT_EQ(zt_Run(bound, n), zt_RunEnd::kDone);
  ASSERT_EQ(n.calls.size(), 2u);
  EXPECT_EQ(n.calls[0].id, 25u);
  // After the value and the offset come the segment's number and the operand size in bytes, 4 here
  // and 2 in the second call.
  EXPECT_EQ(n.calls[0].args, (std::vector<uint64_t>{7, 0x1004, QFX86_SEG_DS, 4, 0}));
  // The offset is rsi unchanged; the fs segment travels as a number in the next argument instead
  // of being added to the address.
  EXPECT_EQ(n.calls[1].args[1], 0x2000u);
  EXPECT_EQ(n.calls[1].args[2], uint64_t(QFX86_SEG_FS));
  EXPECT_EQ(n.calls[1].args[3], 2u);
  EXPECT_TRUE(n.accesses.empty());  // the routine reads the bounds itself
}

}  // namespace
