// The oper generators on hand-built opers whose operands are host registers: the words each
// writes against the cross assembler's words for the listing it should be, and the forms
// that refuse the region instead of stopping zoropt.
#include "tests/support/zt_test.h"

#include <functional>
#include <string>
#include <vector>

#include "ir/msem_calcflags.h"
#include "ir/msem_macrocall_desc.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_assemble.h"
#include "optimizer/codegen/tests/zt_codegen.h"

namespace {

constexpr armir_OperAttrs kT32 = ARMIR_ATTR_T32;
constexpr armir_OperAttrs Mem(uint32_t log2) { return ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT; }
constexpr armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT; }
constexpr armir_OperAttrs Shifted(uint32_t type) { return ARMIR_ATTR_SHIFTED | armir_OperAttrs(type) << ARMIR_ATTR_SHIFT_SHIFT; }

using Case = zt_CodegenCase;

class GenOperTest : public zt_CodegenTest {
 public:
  using zt_CodegenTest::L;
  using zt_CodegenTest::Make;
};

using T = GenOperTest;
#define OP(...) [](zt_CodegenTest* t_) { auto* t = static_cast<T*>(t_); return t->Make(__VA_ARGS__); }
armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
constexpr armir_Reg F = armir_MakeReg(ARMIR_REG_FLAGS, 0);

[[maybe_unused]] const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"add imm12", OP(ARMIR_OP_ADD, {R(1), t->L(4095)}, {R(3)}), {"add x3, x1, #4095"}},
      {"add shifted imm", OP(ARMIR_OP_ADD, {R(1), t->L(4096)}, {R(3)}), {"add x3, x1, #1, lsl #12"}},
      {"add top shifted imm", OP(ARMIR_OP_ADD, {R(1), t->L(0xFFF000)}, {R(3)}), {"add x3, x1, #4095, lsl #12"}},
      {"adds with flags", OP(ARMIR_OP_ADD, {R(1), R(2)}, {R(3), F}), {"adds x3, x1, x2"}},
      {"sub shifted reg", OP(ARMIR_OP_SUB, {R(1), R(2), t->L(5)}, {R(30)}, Shifted(2) | kT32), {"sub w30, w1, w2, asr #5"}},
      {"or imm", OP(ARMIR_OP_OR, {R(1), t->L(0xFF00)}, {R(0)}), {"orr x0, x1, #0xff00"}},
      {"xor reg ror", OP(ARMIR_OP_XOR, {R(1), R(2), t->L(63)}, {R(0)}, Shifted(3)), {"eor x0, x1, x2, ror #63"}},
      {"and flags", OP(ARMIR_OP_AND, {R(1), R(2)}, {R(0), F}, kT32), {"ands w0, w1, w2"}},
      {"bic imm 64", OP(ARMIR_OP_BIC, {R(1), t->L(0xFF)}, {R(0)}), {"and x0, x1, #0xffffffffffffff00"}},
      {"bic imm 32", OP(ARMIR_OP_BIC, {R(1), t->L(0xFF)}, {R(0)}, kT32), {"and w0, w1, #0xffffff00"}},
      {"bic reg", OP(ARMIR_OP_BIC, {R(1), R(2)}, {R(0)}), {"bic x0, x1, x2"}},
      {"lsl imm", OP(ARMIR_OP_LSL, {R(1), t->L(3)}, {R(2)}), {"lsl x2, x1, #3"}},
      {"lsl imm 0", OP(ARMIR_OP_LSL, {R(1), t->L(0)}, {R(2)}, kT32), {"lsl w2, w1, #0"}},
      {"lsr imm 31", OP(ARMIR_OP_LSR, {R(1), t->L(31)}, {R(2)}, kT32), {"lsr w2, w1, #31"}},
      {"asr imm 63", OP(ARMIR_OP_ASR, {R(1), t->L(63)}, {R(2)}), {"asr x2, x1, #63"}},
      {"ror imm", OP(ARMIR_OP_ROR, {R(1), t->L(7)}, {R(2)}, kT32), {"ror w2, w1, #7"}},
      {"asr reg", OP(ARMIR_OP_ASR, {R(1), R(4)}, {R(2)}), {"asr x2, x1, x4"}},
      {"ubfx", OP(ARMIR_OP_UBFX, {R(1), t->L(4 | 8 << 8)}, {R(2)}), {"ubfx x2, x1, #4, #8"}},
      {"sbfx top", OP(ARMIR_OP_SBFX, {R(1), t->L(31 | 1 << 8)}, {R(2)}, kT32), {"sbfx w2, w1, #31, #1"}},
      {"bfi other base", OP(ARMIR_OP_BFI, {R(1), t->L(4 | 8 << 8), R(5)}, {R(2)}),
       {"mov x2, x5", "bfi x2, x1, #4, #8"}},
      {"bfi in place literal", OP(ARMIR_OP_BFI, {t->L(0), t->L(0 | 16 << 8), R(2)}, {R(2)}, kT32),
       {"bfxil w2, wzr, #0, #16"}},
      {"cmp imm", OP(ARMIR_OP_CMP, {R(1), t->L(0)}, {F}), {"cmp x1, #0"}},
      {"cmn reg", OP(ARMIR_OP_CMN, {R(1), R(2)}, {F}, kT32), {"cmn w1, w2"}},
      {"tst imm", OP(ARMIR_OP_TST, {R(1), t->L(0x80)}, {F}), {"tst x1, #0x80"}},
      {"ccmp reg", OP(ARMIR_OP_CCMP, {R(1), R(2), t->L(4)}, {F}, Cond(ARMIR_NE)), {"ccmp x1, x2, #4, ne"}},
      {"ccmn imm", OP(ARMIR_OP_CCMN, {R(1), t->L(31), t->L(15)}, {F}, kT32), {"ccmn w1, #31, #15, al"}},
      {"mul", OP(ARMIR_OP_MUL, {R(1), R(2)}, {R(3)}), {"mul x3, x1, x2"}},
      {"madd", OP(ARMIR_OP_MADD, {R(1), R(2), R(4)}, {R(3)}, kT32), {"madd w3, w1, w2, w4"}},
      {"umulh 64", OP(ARMIR_OP_UMULH, {R(1), R(2)}, {R(3)}), {"umulh x3, x1, x2"}},
      {"umulh 32", OP(ARMIR_OP_UMULH, {R(1), R(2)}, {R(3)}, kT32), {"umull x3, w1, w2", "lsr x3, x3, #32"}},
      {"smulh 32", OP(ARMIR_OP_SMULH, {R(1), R(2)}, {R(3)}, kT32), {"smull x3, w1, w2", "lsr x3, x3, #32"}},
      {"smull", OP(ARMIR_OP_SMULL, {R(1), R(2)}, {R(3), R(4)}, kT32),
       {"smull x4, w1, w2", "mov w3, w4", "lsr x4, x4, #32"}},
      {"udiv", OP(ARMIR_OP_UDIV, {R(1), R(2)}, {R(3)}, kT32), {"udiv w3, w1, w2"}},
      {"sdiv", OP(ARMIR_OP_SDIV, {R(1), R(2)}, {R(3)}), {"sdiv x3, x1, x2"}},
      {"mov reg", OP(ARMIR_OP_MOV, {R(1)}, {R(3)}), {"mov x3, x1"}},
      {"mov movn 64", OP(ARMIR_OP_MOV, {t->L(0xFFFFFFFFFFFF1234)}, {R(3)}), {"movn x3, #0xedcb"}},
      {"mov 32-bit value in w form", OP(ARMIR_OP_MOV, {t->L(0xFFFF1234)}, {R(3)}), {"movn w3, #0xedcb"}},
      {"mov movz movk", OP(ARMIR_OP_MOV, {t->L(0x0000123400005678)}, {R(3)}),
       {"movz x3, #0x5678", "movk x3, #0x1234, lsl #32"}},
      {"mov orr", OP(ARMIR_OP_MOV, {t->L(0x0101010101010101)}, {R(3)}), {"orr x3, xzr, #0x101010101010101"}},
      {"mvn literal 32", OP(ARMIR_OP_MVN, {t->L(0)}, {R(3)}, kT32), {"movn w3, #0"}},
      {"mvn reg", OP(ARMIR_OP_MVN, {R(1)}, {R(3)}), {"mvn x3, x1"}},
      {"sxt byte", OP(ARMIR_OP_SXT, {R(1)}, {R(3)}, Mem(0)), {"sxtb x3, w1"}},
      {"uxt half", OP(ARMIR_OP_UXT, {R(1)}, {R(3)}, Mem(1) | kT32), {"uxth w3, w1"}},
      {"sxt word", OP(ARMIR_OP_SXT, {R(1)}, {R(3)}, Mem(2)), {"sxtw x3, w1"}},
      {"cset", OP(ARMIR_OP_CSEL, {t->L(1), t->L(0)}, {R(3)}, Cond(ARMIR_LT)), {"cset x3, lt"}},
      {"csel", OP(ARMIR_OP_CSEL, {R(1), t->L(0)}, {R(3)}, Cond(ARMIR_HI) | kT32), {"csel w3, w1, wzr, hi"}},
      {"extr", OP(ARMIR_OP_EXTR, {R(1), R(2), t->L(65)}, {R(3)}), {"extr x3, x1, x2, #1"}},
      {"rev 32", OP(ARMIR_OP_REV, {R(1)}, {R(3)}, kT32), {"rev w3, w1"}},
      {"rbit", OP(ARMIR_OP_RBIT, {R(1)}, {R(3)}), {"rbit x3, x1"}},
      {"clz", OP(ARMIR_OP_CLZ, {R(1)}, {R(3)}), {"clz x3, x1"}},
      {"neg", OP(ARMIR_OP_NEG, {R(1)}, {R(3)}, kT32), {"neg w3, w1"}},
      {"prefetch", OP(ARMIR_OP_PREFETCH, {R(1)}, {}), {"prfm pldl1keep, [x1]"}},
      {"barrier full", OP(ARMIR_OP_BARRIER, {t->L(1)}, {}), {"dmb sy"}},
      {"barrier store", OP(ARMIR_OP_BARRIER, {t->L(2)}, {}), {"dmb st"}},
      {"vpi", OP(ARMIR_OP_VPI, {}, {R(0)}), {"ldr x0, [sp, #0x5000]"}},
      {"calcgf emits nothing", OP(ARMIR_OP_CALCGF, {t->L(0), R(1), R(2), t->L(0)}, {}), {}},
      // memory
      {"ldr scaled", OP(ARMIR_OP_LDR, {R(1), t->L(32760)}, {R(2)}, Mem(3)), {"ldr x2, [x1, #32760]"}},
      {"ldr past scaled limit", OP(ARMIR_OP_LDR, {R(1), t->L(255)}, {R(2)}, Mem(3)), {"ldur x2, [x1, #255]"}},
      {"ldr negative", OP(ARMIR_OP_LDR, {R(1), t->L(uint64_t(-256))}, {R(2)}, Mem(2) | kT32), {"ldur w2, [x1, #-256]"}},
      {"ldr reg scaled", OP(ARMIR_OP_LDR, {R(1), R(4)}, {R(2)}, Mem(1) | ARMIR_ATTR_SCALED | kT32),
       {"ldrh w2, [x1, x4, lsl #1]"}},
      {"ldrsb 32", OP(ARMIR_OP_LDR, {R(1), t->L(1)}, {R(2)}, Mem(0) | ARMIR_ATTR_S | kT32), {"ldrsb w2, [x1, #1]"}},
      {"ldrsw", OP(ARMIR_OP_LDR, {R(1), R(4)}, {R(2)}, Mem(2) | ARMIR_ATTR_S), {"ldrsw x2, [x1, x4]"}},
      {"str", OP(ARMIR_OP_STR, {R(31), t->L(0x20), R(5)}, {}, Mem(3)), {"str x5, [sp, #32]"}},
      {"strb reg", OP(ARMIR_OP_STR, {R(1), R(2), R(3)}, {}, Mem(0)), {"strb w3, [x1, x2]"}},
      {"fldr d", OP(ARMIR_OP_FLDR, {R(1), t->L(8)}, {armir_MakeReg(ARMIR_REG_CR, 3)}, Mem(3)), {"ldr d3, [x1, #8]"}},
      {"vstr q unscaled", OP(ARMIR_OP_VSTR, {R(1), t->L(uint64_t(-16)), armir_MakeReg(ARMIR_REG_CR, 4)}, {}, Mem(4)),
       {"stur q4, [x1, #-16]"}},
      {"ldria", OP(ARMIR_OP_LDRIA, {R(1), t->L(8)}, {R(2), R(1)}, Mem(3)), {"ldr x2, [x1], #8"}},
      {"ldria onto base", OP(ARMIR_OP_LDRIA, {R(1), t->L(8)}, {R(1), R(1)}, Mem(3)), {"ldr x1, [x1]", "add x1, x1, #8"}},
      {"strdb", OP(ARMIR_OP_STRDB, {R(1), t->L(8), R(2)}, {R(1)}, Mem(3)), {"str x2, [x1, #-8]!"}},
      {"strdb of base", OP(ARMIR_OP_STRDB, {R(1), t->L(8), R(1)}, {R(1)}, Mem(3)), {"stur x1, [x1, #-8]", "sub x1, x1, #8"}},
      {"ldp", OP(ARMIR_OP_LDP, {R(1), t->L(504)}, {R(2), R(3)}, Mem(3)), {"ldp x2, x3, [x1, #504]"}},
      {"ldpsw", OP(ARMIR_OP_LDP, {R(1), t->L(uint64_t(-256))}, {R(2), R(3)}, Mem(2) | ARMIR_ATTR_S),
       {"ldpsw x2, x3, [x1, #-256]"}},
      {"stp", OP(ARMIR_OP_STP, {R(1), t->L(8), R(2), R(3)}, {}, Mem(2)), {"stp w2, w3, [x1, #8]"}},
      {"ldpia", OP(ARMIR_OP_LDPIA, {R(1), t->L(16)}, {R(2), R(3), R(1)}, Mem(3)), {"ldp x2, x3, [x1], #16"}},
      {"ldpia onto base", OP(ARMIR_OP_LDPIA, {R(1), t->L(16)}, {R(2), R(1), R(1)}, Mem(3)),
       {"ldp x2, x1, [x1]", "add x1, x1, #16"}},
      {"stpdb", OP(ARMIR_OP_STPDB, {R(1), t->L(16), R(2), R(3)}, {R(1)}, Mem(3)), {"stp x2, x3, [x1, #-16]!"}},
      {"stpdb of base", OP(ARMIR_OP_STPDB, {R(1), t->L(16), R(1), R(3)}, {R(1)}, Mem(3)),
       {"stp x1, x3, [x1, #-16]", "sub x1, x1, #16"}},
      // the ends of the write-back steps
      {"ldria max", OP(ARMIR_OP_LDRIA, {R(1), t->L(255)}, {R(2), R(1)}, Mem(3)), {"ldr x2, [x1], #255"}},
      {"ldria min", OP(ARMIR_OP_LDRIA, {R(1), t->L(uint64_t(-256))}, {R(2), R(1)}, Mem(3)), {"ldr x2, [x1], #-256"}},
      {"strdb max", OP(ARMIR_OP_STRDB, {R(1), t->L(256), R(2)}, {R(1)}, Mem(3)), {"str x2, [x1, #-256]!"}},
      {"strdb min", OP(ARMIR_OP_STRDB, {R(1), t->L(uint64_t(-255)), R(2)}, {R(1)}, Mem(3)), {"str x2, [x1, #255]!"}},
      {"ldpia max", OP(ARMIR_OP_LDPIA, {R(1), t->L(504)}, {R(2), R(3), R(1)}, Mem(3)), {"ldp x2, x3, [x1], #504"}},
      {"ldpia min", OP(ARMIR_OP_LDPIA, {R(1), t->L(uint64_t(-512))}, {R(2), R(3), R(1)}, Mem(3)),
       {"ldp x2, x3, [x1], #-512"}},
      {"stpdb max", OP(ARMIR_OP_STPDB, {R(1), t->L(512), R(2), R(3)}, {R(1)}, Mem(3)), {"stp x2, x3, [x1, #-512]!"}},
      {"stpdb min", OP(ARMIR_OP_STPDB, {R(1), t->L(uint64_t(-504)), R(2), R(3)}, {R(1)}, Mem(3)),
       {"stp x2, x3, [x1, #504]!"}},
      // runtime context and control
      {"getdjc", OP(ARMIR_OP_GETDJC, {R(5)}, {R(2), R(1), R(3)}),
       {"and x3, x5, #0x7fc", "add x1, sp, #0x1000", "add x3, x1, x3, lsl #2", "ldp x1, x2, [x3], #16",
        "cmp x5, x2", "b.ne .+8", "br x1"}},
      {"getdcc", OP(ARMIR_OP_GETDCC, {R(5)}, {R(1), R(2), R(3)}),
       {"and x3, x5, #0x1ff0", "add x1, sp, #0x3000", "add x3, x1, x3", "ldp x1, x2, [x3], #16",
        "cmp x5, x2", "b.ne .+8", "br x1"}},
      {"getrc", OP(ARMIR_OP_GETRC, {R(5)}, {R(1), R(2), R(3)}),
       {"ldp x1, x2, [x10], #16", "cmp x5, x2", "b.ne .+12", "blr x1", "ret", "sub x10, x10, #0x10"}},
      {"getrc_ret", OP(ARMIR_OP_GETRC_RET, {R(5)}, {R(1), R(2), R(3)}),
       {"ldp x1, x2, [x10], #16", "cmp x5, x2", "b.ne .+12", "blr x1", "ret", "sub x10, x10, #0x10"}},
      {"putrc2", OP(ARMIR_OP_PUTRC2, {R(5), t->L(1), R(6)}, {R(2), R(1), R(3), R(6)}),
       {"adr x1, .", "stp x1, x5, [x10, #-16]!", "str x5, [x6, #-8]!"}},
      {"mexit conditional", OP(ARMIR_OP_MEXIT, {R(7), F}, {}, Cond(ARMIR_CS)), {"b.cc .+8", "br x7"}},
      {"mexit", OP(ARMIR_OP_MEXIT, {R(7)}, {}), {"br x7"}},
      {"dcall", OP(ARMIR_OP_DCALL, {R(7), t->L(0), t->L(0)}, {}), {"blr x7", "blr x30"}},
      {"rep movs direct", OP(ARMIR_OP_MCALL, {t->L(56), R(0), R(1), R(2)}, {}),
       {"movz x30, #0", "movk x30, #0, lsl #16", "movk x30, #0, lsl #32", "movk x30, #0, lsl #48",
        "str x10, [sp, #16]", "blr x30", "ldr x10, [sp, #16]"}},
  };
  return cases;
}

#ifdef ZT_AARCH64_AS
TEST_F(GenOperTest, WordsAgreeWithTheAssembledListing) {
  ExpectWordsAsAssembled(Cases());
}
#endif

// A putrc's ADR is completed by the call after it: it points behind the BL, where the
// pushed return pair sends the guest's return.
TEST_F(GenOperTest, CallCompletesTheReturnAddressOfItsPutrc) {
  armir_Oper* put = Make(ARMIR_OP_PUTRC, {R(5), L(1)}, {R(1), R(2), R(3)});
  armir_Oper* call = Make(ARMIR_OP_CALL, {L(0x401000), L(0), L(0)}, {});
  call->guestAddr_ = 0x400ff0;
  Gen(put);
  Gen(call);
  // adr at 0; the call's BL at 8: the return address is 12.
  EXPECT_EQ(state_.wordAt(0), armopt_EncodeAdr(1, 12));
  EXPECT_EQ(state_.wordAt(8), armopt_EncodeBl(0));
  ASSERT_EQ(image()->gaddrRelocs_.count, 1u);
  const qbarm_McallReloc& rec = image()->gaddrRecords_[0];
  uint64_t target, guest;
  __builtin_memcpy(&target, &rec, 8);
  __builtin_memcpy(&guest, reinterpret_cast<const uint8_t*>(&rec) + 8, 8);
  EXPECT_EQ(target, 0x401000u);
  EXPECT_EQ(guest, 0x400ff0u);
  EXPECT_EQ(rec.siteOffset, 8u);
  EXPECT_EQ(rec.kind, 7);
  EXPECT_EQ(rec.isGaddr, 1);
}

// A macrocall through its wrapper: the callee's address in X3, the wrapper's in X30, two
// relocation records in the order of their sites. The flags' routines (calculation,
// materialisers, getters) go through the wrapper that leaves the vectors in their registers,
// the others through the one their category names.
TEST_F(GenOperTest, MacrocallGoesThroughTheWrapperItsCategoryNames) {
  const struct {
    uint32_t number;
    bool flags;
  } cases[] = {{288, true},  {287, true},  {290, true},  {uint32_t(kMsemMcallMaterialiserBase), true},
               {580, true},  {291, false}, {47, false},  {179, false}, {257, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    if (&c != cases) {  // a new image for each case
      TearDown();
      SetUp();
    }
    armir_Oper* mctp = Make(ARMIR_OP_MCTP, {L(c.number)}, {R(9)});
    armir_Oper* call = Make(ARMIR_OP_MCALL, {R(9), R(0), R(1), R(2)}, {R(0)});
    call->src1()->def_ = mctp;  // the number comes from the defining mctp
    Gen(mctp);
    const std::vector<uint32_t> w = Gen(call);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[0], 0xAA0903E3u);  // mov x3, x9
    EXPECT_EQ(w[5], 0xD63F03C0u);  // blr x30
    ASSERT_EQ(image()->mcallRelocs_.count, 2u);
    EXPECT_EQ(image()->mcallRecords_[0].target, int32_t(c.number));
    EXPECT_EQ(image()->mcallRecords_[0].siteOffset, 0u);
    const uint8_t cat = kMacrocallDescs[c.number].category_;
    const int32_t wrapper = c.flags ? kMsemMcwNoVectors : (cat & 4) ? 294 : (cat & 0x13) ? 295 : 296;
    EXPECT_EQ(image()->mcallRecords_[1].target, wrapper);
    EXPECT_EQ(image()->mcallRecords_[1].siteOffset, 20u);
    EXPECT_EQ(image()->mcallRecords_[1].kind, 2);
  }
}

// The string loop: its skip branch lands behind the loop, its back branch on its first
// word, and the loop starts within the first words of a 32-byte line.
TEST_F(GenOperTest, StringLoopBranchesAndAlignment) {
  for (uint32_t start : {0u, 4u, 12u, 28u}) {
    for (uint32_t opcode : {uint32_t(ARMIR_OP_REP_MOVS), uint32_t(ARMIR_OP_REP_STOS)}) {
      image()->mainLength_ = start;
      const bool movs = opcode == ARMIR_OP_REP_MOVS;
      armir_Oper* o = movs ? Make(opcode, {R(1), R(2), R(3), R(4)}, {R(1), R(2), R(3), R(5), R(6)},
                                  Mem(2) | armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT)
                           : Make(opcode, {R(1), R(2), R(3), R(4)}, {R(1), R(2), R(5), R(6)},
                                  Mem(2) | armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT);
      Gen(o);
      const uint32_t end = image()->mainLength_;
      const uint32_t skip = start + 12;
      const uint32_t skipWord = state_.wordAt(skip);
      EXPECT_EQ(skipWord & 0xFF00001Fu, 0x54000000u | ARMIR_EQ);
      EXPECT_EQ(skip + 4 * ((skipWord >> 5) & 0x7FFFF), end) << start;
      const uint32_t back = state_.wordAt(end - 4);
      const int32_t imm = int32_t(back << 8) >> 13;
      const uint32_t loop = uint32_t(int32_t(end - 4) + 4 * imm);
      EXPECT_EQ(back & 0xFF00001Fu, 0x54000000u | ARMIR_NE);
      EXPECT_LE((loop / 4) % 8, movs ? 2u : 4u) << start;
      EXPECT_EQ(loop - skip - 4, 0u + 4 * [&] {
        uint32_t n = 0;
        for (uint32_t at = skip + 4; at < loop; at += 4) n += state_.wordAt(at) == kArmoptNop;
        return n;
      }());
      EXPECT_EQ(state_.wordAt(loop), movs ? armopt_EncodeLdStUImm(4, 1, 0, 3, 0, 6) : armopt_EncodeLdStUImm(4, 0, 0, 2, 0, 3));
      EXPECT_TRUE(state_.loopPadding_);
    }
  }
}

#ifdef ZT_AARCH64_AS
// The out-of-line parts behind the last node: a conditional exit's B.cond stays for the
// runtime to link, its stub leaves through ADR X30 and B; a macro fallback's placeholder
// becomes a branch to its stub, which saves X30 and the arguments, names the macrocall
// and the guest address and jumps to the fallback macrocall.
TEST_F(GenOperTest, ExitAndFallbackStubsAgreeWithTheAssembledListing) {
  ASSERT_EQ(kMacrocallDescs[288].argCount_, 3);
  armir_Oper* leave = Make(ARMIR_OP_LEAVE, {L(0x402000), F}, {}, Cond(ARMIR_NE));
  leave->guestAddr_ = 0x401000;
  armir_Oper* fb = Make(ARMIR_OP_MFALLBACK, {F, L(0x401000), L(288), R(1), L(5), R(2)}, {});
  Gen(leave);
  Gen(fb);
  armopt_EmitStubsAndPatch(&state_, &region_);
  const std::vector<std::string> listing = {
      "b.ne .", "b .+12", "adr x30, .+4", "b .", "str x30, [sp, #0x558]", "str x1, [sp, #0x440]",
      "movz w30, #5", "str x30, [sp, #0x448]", "str x2, [sp, #0x450]", "movz w4, #0x120",
      "movz w30, #0x1000", "movk w30, #0x40, lsl #16", "ldr x0, [sp, #0x440]", "ldr x1, [sp, #0x448]",
      "ldr x2, [sp, #0x450]", "movz x3, #0", "movk x3, #0, lsl #16", "movk x3, #0, lsl #32",
      "movk x3, #0, lsl #48", "br x3"};
  EXPECT_EQ(Words(0, image()->mainLength_), zt_Assemble(ZT_AARCH64_AS, ZT_AARCH64_OBJCOPY, listing));
  // The conditional exit: kind 4 at the B.cond pointing at its stub, kind 3 at the stub.
  ASSERT_EQ(image()->gaddrRelocs_.count, 2u);
  EXPECT_EQ(image()->gaddrRecords_[0].kind, 4);
  EXPECT_EQ(image()->gaddrRecords_[0].siteOffset, 0u);
  EXPECT_EQ(image()->gaddrRecords_[0].altOffset, 8u);
  EXPECT_EQ(image()->gaddrRecords_[1].kind, 3);
  EXPECT_EQ(image()->gaddrRecords_[1].siteOffset, 8u);
  ASSERT_EQ(image()->mcallRelocs_.count, 1u);
  EXPECT_EQ(image()->mcallRecords_[0].target, 4);
  EXPECT_EQ(image()->mcallRecords_[0].siteOffset, 60u);
}
#endif

// Forms without words refuse the region with the generator's name, instead of stopping
// zoropt with every region after it.
TEST_F(GenOperTest, UnsupportedFormsRefuseTheRegion) {
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_PUTRC, {R(5), L(0)}, {R(1), R(2), R(3)})); }),
               "armopt_GenPutRcOper: unsupported situation");
  state_.init(image(), &region_);
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_ADD, {R(1), L(0x1001)}, {R(2)})); }),
               "armopt_GenAddSub: unsupported situation");
  state_.init(image(), &region_);
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_AND, {R(1), L(0x1234)}, {R(2)})); }),
               "armopt_GenLogical: unsupported situation");
  state_.init(image(), &region_);
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_VZIP, {CR(1), CR(2)}, {CR(3), CR(4)})); }),
               "Unsupported SIMD oper");
  state_.init(image(), &region_);
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_LDR, {R(1), L(4096 * 8 + 1)}, {R(2)}, Mem(3))); }),
               "armopt_GenMemory: unsupported situation");
  state_.init(image(), &region_);
  // Steps one past the ends: a push of -512 would need +512 in its word.
  for (armir_Oper* o : {Make(ARMIR_OP_STPDB, {R(1), L(uint64_t(-512)), R(2), R(3)}, {R(1)}, Mem(3)),
                              Make(ARMIR_OP_LDPIA, {R(1), L(512)}, {R(2), R(3), R(1)}, Mem(3)),
                              Make(ARMIR_OP_STRDB, {R(1), L(uint64_t(-256)), R(2)}, {R(1)}, Mem(3)),
                              Make(ARMIR_OP_LDRIA, {R(1), L(256)}, {R(2), R(1)}, Mem(3))}) {
    EXPECT_STREQ(Refusal([&] { Gen(o); }), "armopt_GenMemory: unsupported situation")
        << kArmirOpInfo[o->opcode_].name_;
    state_.init(image(), &region_);
  }
}

}  // namespace
