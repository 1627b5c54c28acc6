// Data-movement handlers: every form has its handler; moves, extensions, byte swaps and
// exchanges run on chosen values give what C++ gives; xlat reads its table in the segment
// the instruction names (an fs or gs prefix adds that base); xchg with memory is one
// atomic exchange or the runtime's.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"

#include ZT_MOVE_CASES

void qfx86_HandleMovLoad(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovStore(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovRegImm(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovImm(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovMoffsLoad(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovMoffsStore(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovsxByte(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovsxWord(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovsxd(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovzxByte(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovzxWord(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovbeLoad(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMovbeStore(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleXchgAx(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleXchg(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleLea(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleXlat(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleBswap(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);

namespace {

constexpr uint32_t kRax = QIR_QG_RAX, kRcx = QIR_QG_RCX, kRdx = QIR_QG_RDX, kRbx = QIR_QG_RBX;

TEST(MoveHandlers, EveryFormHasItsHandler) {
  qfx86_InitHandlerTable();
  const struct {
    qfx86_FormId form;
    qfx86_Handler handler;
  } kRows[] = {
      {QFX86_MOV_GBEB, qfx86_HandleMovLoad},
      {QFX86_MOV_GVEV, qfx86_HandleMovLoad},
      {QFX86_MOV_EBGB, qfx86_HandleMovStore},
      {QFX86_MOV_EVGV, qfx86_HandleMovStore},
      {QFX86_MOVNTI_EYGY, qfx86_HandleMovStore},
      {QFX86_MOV_EAXIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_ECXIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_EDXIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_EBXIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_ESPIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_EBPIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_ESIIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_EDIIV, qfx86_HandleMovRegImm},
      {QFX86_MOV_ALIB, qfx86_HandleMovImm},
      {QFX86_MOV_CLIB, qfx86_HandleMovImm},
      {QFX86_MOV_DLIB, qfx86_HandleMovImm},
      {QFX86_MOV_BLIB, qfx86_HandleMovImm},
      {QFX86_MOV_AHIB, qfx86_HandleMovImm},
      {QFX86_MOV_CHIB, qfx86_HandleMovImm},
      {QFX86_MOV_DHIB, qfx86_HandleMovImm},
      {QFX86_MOV_BHIB, qfx86_HandleMovImm},
      {QFX86_MOV_EBIB, qfx86_HandleMovImm},
      {QFX86_MOV_EVIZ, qfx86_HandleMovImm},
      {QFX86_MOV_ALOB, qfx86_HandleMovMoffsLoad},
      {QFX86_MOV_EAXOV, qfx86_HandleMovMoffsLoad},
      {QFX86_MOV_OBAL, qfx86_HandleMovMoffsStore},
      {QFX86_MOV_OVEAX, qfx86_HandleMovMoffsStore},
      {QFX86_MOVSX_GVEB, qfx86_HandleMovsxByte},
      {QFX86_MOVSX_GVEW, qfx86_HandleMovsxWord},
      {QFX86_MOVSX_GVED, qfx86_HandleMovsxd},
      {QFX86_MOVZX_GVEB, qfx86_HandleMovzxByte},
      {QFX86_MOVZX_GVEW, qfx86_HandleMovzxWord},
      {QFX86_MOVBE_GVMV, qfx86_HandleMovbeLoad},
      {QFX86_MOVBE_MVGV, qfx86_HandleMovbeStore},
      {QFX86_XCHG_EAXEAX, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXECX, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXEDX, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXEBX, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXESP, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXEBP, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXESI, qfx86_HandleXchgAx},
      {QFX86_XCHG_EAXEDI, qfx86_HandleXchgAx},
      {QFX86_XCHG_EBGB, qfx86_HandleXchg},
      {QFX86_XCHG_EVGV, qfx86_HandleXchg},
      {QFX86_LEA_GVM, qfx86_HandleLea},
      {QFX86_XLAT, qfx86_HandleXlat},
      {QFX86_BSWAP_EAX, qfx86_HandleBswap},
      {QFX86_BSWAP_ECX, qfx86_HandleBswap},
      {QFX86_BSWAP_EDX, qfx86_HandleBswap},
      {QFX86_BSWAP_EBX, qfx86_HandleBswap},
      {QFX86_BSWAP_ESP, qfx86_HandleBswap},
      {QFX86_BSWAP_EBP, qfx86_HandleBswap},
      {QFX86_BSWAP_ESI, qfx86_HandleBswap},
      {QFX86_BSWAP_EDI, qfx86_HandleBswap},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(gQfx86Handlers[r.form], r.handler) << kQfx86Forms[r.form].name;
}

// xlat reads [base + rbx + al] in the segment the instruction names: the fs and gs
// prefixes add their bases; without a prefix (flat mode) no base is added.
TEST(MoveHandlers, XlatAppliesItsSegmentPrefix) {
  const struct {
    const char* title;
    uint64_t base;
  } kRows[] = {
      {"xlat reads ds:[rbx + al]", 0},
      {"xlat with an fs prefix adds the fs base", 0x7f0000100000},
      {"xlat with a gs prefix adds the gs base", 0x7f0000200000},
  };
  for (const auto& r : kRows) {
    qir_Block* b = zt_TranslateForTest(kCases, r.title);
    ASSERT_NE(b, nullptr) << r.title;
    zt_Machine m;
    m.qg[kRax] = 0x1122334455667705;  // AL = 5
    m.qg[kRbx] = 0x2000;
    m.qg[QIR_QG_FS_BASE] = 0x7f0000100000;
    m.qg[QIR_QG_GS_BASE] = 0x7f0000200000;
    m.map(r.base + 0x2000, 16, 0xA0);  // only the table in the right segment is mapped
    ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone)
        << r.title << std::hex << " faulted at " << m.faultAddr;
    EXPECT_EQ(m.qg[kRax], 0x11223344556677A5u) << r.title;
    ASSERT_EQ(m.accesses.size(), 1u);
    EXPECT_EQ(m.accesses[0], (zt_Access{r.base + 0x2005, 1, false})) << r.title;
  }
}

TEST(MoveHandlers, ExtensionsMatchTheArithmetic) {
  // movsx eax, bl; movsx rax, word ptr [rsi]; movsx cx, ah; movsxd rax, ecx; movsxd eax, ecx
  qir_Block* sx = zt_TranslateForTest(kCases, "movsx and movsxd");
  ASSERT_NE(sx, nullptr);
  const uint64_t kValues[] = {0,
                              0x7F,
                              0x80,
                              0xFF,
                              0x7FFF,
                              0x8000,
                              0x80000000,
                              0xFFFFFFFF,
                              0x8000000000000080,
                              0x123456789ABCDEF0};
  for (uint64_t x : kValues) {
    zt_Machine m;
    m.qg[kRbx] = x;
    m.qg[kRcx] = ~x;
    m.qg[QIR_QG_RSI] = 0x4000;
    m.poke(0x4000, 2, x >> 3);
    ASSERT_EQ(zt_Run(sx, m), zt_RunEnd::kDone);
    // movsx cx, ah reads AH of the rax that the second instruction produced.
    uint64_t rax2 = uint64_t(int64_t(int16_t(x >> 3)));
    uint64_t rcx = (~x & ~0xFFFFull) | uint16_t(int16_t(int8_t(rax2 >> 8)));
    EXPECT_EQ(m.qg[kRcx], rcx);
    // The last one, movsxd without REX.W, copies ecx and clears the upper half.
    EXPECT_EQ(m.qg[kRax], uint64_t(uint32_t(rcx)));
  }
  // movzx eax, ah; movzx ecx, byte ptr [rsi]; movzx ax, bl; movzx rdx, word ptr [rsp+2]
  qir_Block* zx = zt_TranslateForTest(kCases, "movzx, AH included");
  ASSERT_NE(zx, nullptr);
  for (uint64_t x : kValues) {
    zt_Machine m;
    m.qg[kRax] = x;
    m.qg[kRbx] = ~x;
    m.qg[QIR_QG_RSI] = 0x4000;
    m.poke(0x4000, 1, x >> 5);
    m.qg[QIR_QG_RSP] = 0x8000;
    m.poke(0x8002, 2, x >> 7);
    ASSERT_EQ(zt_Run(zx, m), zt_RunEnd::kDone);
    EXPECT_EQ(m.qg[kRax], ~x & 0xFF);  // movzx ax, bl over the zero-extended AH
    EXPECT_EQ(m.qg[kRcx], (x >> 5) & 0xFF);
    EXPECT_EQ(m.qg[kRdx], (x >> 7) & 0xFFFF);
  }
}

TEST(MoveHandlers, ByteSwapsMatchTheArithmetic) {
  // bswap eax; bswap rax; bswap r9d; bswap ax
  qir_Block* b = zt_TranslateForTest(kCases, "bswap at each size; at 16 bits AX becomes 0");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[kRax] = 0x0102030405060708;
  m.qg[QIR_QG_R9] = 0xFFFFFFFF11223344;
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  uint64_t rax = __builtin_bswap64(uint64_t(__builtin_bswap32(0x05060708)));
  EXPECT_EQ(m.qg[kRax], rax & ~0xFFFFull);
  EXPECT_EQ(m.qg[QIR_QG_R9], 0x44332211u);
  // movbe ax, [rsi]; movbe [rdi], ecx; movbe rax, [rsi]
  qir_Block* be = zt_TranslateForTest(kCases, "movbe at each size");
  ASSERT_NE(be, nullptr);
  zt_Machine n;
  n.qg[kRax] = 0xAAAAAAAAAAAAAAAA;
  n.qg[kRcx] = 0x11223344;
  n.qg[QIR_QG_RSI] = 0x4000;
  n.qg[QIR_QG_RDI] = 0x5000;
  n.poke(0x4000, 8, 0x0807060504030201);
  n.map(0x5000, 4);
  ASSERT_EQ(zt_Run(be, n), zt_RunEnd::kDone);
  EXPECT_EQ(n.peek(0x5000, 4), 0x44332211u);
  EXPECT_EQ(n.qg[kRax], 0x0102030405060708u);
}

TEST(MoveHandlers, ExchangesSwapTheirOperands) {
  qir_Block* b = zt_TranslateForTest(kCases, "xchg eax, eax clears the upper half of rax");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[kRax] = 0xFFFFFFFF12345678;
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  EXPECT_EQ(m.qg[kRax], 0x12345678u);
  // xchg ecx, edx; xchg bl, ah; xchg r8w, r9w
  qir_Block* r = zt_TranslateForTest(kCases, "xchg between registers");
  ASSERT_NE(r, nullptr);
  zt_Machine n;
  n.qg[kRcx] = 0xAAAAAAAA00000001;
  n.qg[kRdx] = 0xBBBBBBBB00000002;
  n.qg[kRbx] = 0x1111;
  n.qg[kRax] = 0x2222;
  n.qg[QIR_QG_R8] = 0x3333333333338888;
  n.qg[QIR_QG_R9] = 0x4444444444449999;
  ASSERT_EQ(zt_Run(r, n), zt_RunEnd::kDone);
  EXPECT_EQ(n.qg[kRcx], 2u);
  EXPECT_EQ(n.qg[kRdx], 1u);
  EXPECT_EQ(n.qg[kRbx], 0x1122u);
  EXPECT_EQ(n.qg[kRax], 0x1122u);
  EXPECT_EQ(n.qg[QIR_QG_R8], 0x3333333333339999u);
  EXPECT_EQ(n.qg[QIR_QG_R9], 0x4444444444448888u);
}

TEST(MoveHandlers, XchgWithMemoryIsOneAtomicExchange) {
  qir_Block* b = zt_TranslateForTest(kCases, "xchg with memory is an atomic exchange");
  ASSERT_NE(b, nullptr);
  uint32_t atomics = 0;
  for (const qir_Oper& o : qir_LiveOpers(b))
    if (o.opcode_ == QIR_ATOMIC_ARG_32 || o.opcode_ == QIR_ATOMIC_ARG_8) {
      EXPECT_EQ(o.extra_, 0u);  // exchange: the result is the old memory value
      ++atomics;
    }
  EXPECT_EQ(atomics, 2u);
  EXPECT_EQ(zt_CountOpers(b, QIR_STORE32) + zt_CountOpers(b, QIR_LOAD32), 0u);
  // Without inline atomics: the Atomic Xchg32 routine, whose result is the old value.
  qir_Block* c =
      zt_TranslateForTest(kCases, "xchg with memory without inline atomics calls Atomic Xchg32");
  ASSERT_NE(c, nullptr);
  zt_Machine m;
  m.qg[kRax] = 0xFFFFFFFF00000007;
  m.qg[QIR_QG_RDI] = 0x5000;
  m.nextResult = 0x99;
  ASSERT_EQ(zt_Run(c, m), zt_RunEnd::kDone);
  ASSERT_EQ(m.calls.size(), 1u);
  EXPECT_EQ(m.calls[0].id, 284u);
  EXPECT_EQ(m.calls[0].args[0], 0x5000u);
  EXPECT_EQ(m.calls[0].args[1] & 0xFFFFFFFF, 7u);
  EXPECT_EQ(m.qg[kRax], 0x99u);
  EXPECT_EQ(m.qg[QIR_QG_EIP], 0x401000u);  // the routine may fault at the instruction
}

TEST(MoveHandlers, ImmediatesKeepTheirExtension) {
  // mov rax, 0x123456789; mov eax, 0xFFFFFFFF; mov rax, -1; mov ax, 0x1234; mov al, 0x80;
  // mov ch, 5; mov byte ptr [rdi], 0x7f; mov qword ptr [rdi], -2
  qir_Block* b = zt_TranslateForTest(kCases, "mov immediates: B8+r zero-extends, C7 sign-extends");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[kRcx] = 0x5555555555555555;
  m.qg[QIR_QG_RDI] = 0x5000;
  m.map(0x5000, 8);
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  EXPECT_EQ(m.qg[kRax], 0xFFFFFFFFFFFF1280u);
  EXPECT_EQ(m.qg[kRcx], 0x5555555555550555u);
  EXPECT_EQ(m.peek(0x5000, 8), 0xFFFFFFFFFFFFFFFEu);
}

TEST(MoveHandlers, LeaComputesAtTheDestinationWidth) {
  // lea eax, [rax+rbx*2+8]; lea rax, [rbx*4]; lea rcx, [rip+0x10]; lea ax, [rbx+rsi]
  qir_Block* b = zt_TranslateForTest(
      kCases, "lea at 32 bits in 64-bit code, and an index alone straight into the register");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[kRax] = 0xFFFFFFFFFFFFFFFF;
  m.qg[kRbx] = 0x4000000000000001;
  m.qg[QIR_QG_RSI] = 0xFFFF;
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  uint64_t rax = (0x4000000000000001ull * 4);
  EXPECT_EQ(m.qg[kRax], (rax & ~0xFFFFull) | uint16_t(0x4000000000000001ull + 0xFFFF));
  EXPECT_EQ(zt_CountOpers(b, QIR_SHL64), 1u);  // the index alone goes straight into rax
}

}  // namespace
