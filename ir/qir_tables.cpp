// Compile-time checks of the QIR tables: counts, the numbers other modules use by value,
// names against their enumerators, duplicates, the negation pairs of the conditions and
// the agreement between opcodes and argument formats.
#include "ir/qir.h"

namespace {

constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The enumerator spells the name in upper case, with every character that cannot be part
// of an identifier ('.' and ' ') written as '_'.
constexpr bool SpellsName(const char* enumerator, const char* name) {
  for (; *enumerator != 0 || *name != 0; ++enumerator, ++name) {
    char c = Upper(*name);
    if (c == '.' || c == ' ') c = '_';
    if (*enumerator != c) return false;
  }
  return true;
}

constexpr bool SameText(const char* a, const char* b) {
  for (; *a != 0 || *b != 0; ++a, ++b)
    if (*a != *b) return false;
  return true;
}

template <size_t N>
constexpr bool NamesDistinct(const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (SameText(names[i], names[j])) return false;
  return true;
}

// ---- Opcodes ----

static_assert(kQirOperCount == 267);
static_assert(sizeof kQirOperDescs / sizeof kQirOperDescs[0] == kQirOperCount);

constexpr const char* kOperEnumerators[] = {
#define QIR_OPER_SPELLING(e, name, cls, fmt, flags) #e,
    QIR_OPER_LIST(QIR_OPER_SPELLING)
#undef QIR_OPER_SPELLING
};

constexpr bool OperNamesMatchEnumerators() {
  for (uint32_t i = 0; i < kQirOperCount; ++i)
    if (!SpellsName(kOperEnumerators[i], kQirOperDescs[i].name_)) return false;
  return true;
}
static_assert(OperNamesMatchEnumerators());

constexpr bool OperNamesDistinct() {
  for (uint32_t i = 0; i < kQirOperCount; ++i)
    for (uint32_t j = i + 1; j < kQirOperCount; ++j)
      if (SameText(kQirOperDescs[i].name_, kQirOperDescs[j].name_)) return false;
  return true;
}
static_assert(OperNamesDistinct());

// Numbers that other modules and the runtime use by value.
static_assert(QIR_DELETED == 0 && QIR_END == 1 && QIR_ENTER == 2 && QIR_IPBASE == 3);
static_assert(QIR_ADD32 == 4 && QIR_ADD64 == 5 && QIR_AND32 == 12 && QIR_AND64 == 13);
static_assert(QIR_LEA32 == 38 && QIR_LEA64 == 39);
static_assert(QIR_LOAD8 == 40 && QIR_LOAD64 == 43 && QIR_STORE8 == 52 && QIR_STORE64 == 55);
static_assert(QIR_ATOMIC_RES_8 == 72 && QIR_ATOMIC_RES_64 == 75 && QIR_ATOMIC_ARG_64 == 79);
static_assert(QIR_JMP == 82 && QIR_CALL == 83 && QIR_DCALL == 84 && QIR_JMPZ == 85);
static_assert(QIR_JMPNZ == 86 && QIR_JMPCC == 87 && QIR_MJMP == 88);
static_assert(QIR_COUNTANDINV == 89 && QIR_CHECKCODE == 90);
static_assert(QIR_PUTARG == 93 && QIR_GETRES == 94 && QIR_MCALL == 95);
static_assert(QIR_SPUTARG == 100 && QIR_SGETRES == 101 && QIR_INSF == 104);
static_assert(QIR_MOV32 == 109 && QIR_MOV64 == 110 && QIR_ZXT8 == 126 && QIR_ZXT16 == 127);
static_assert(QIR_CALCFLAGS == 128 && QIR_GETFLAG == 129);
static_assert(QIR_BREAK == 140 && QIR_SETFPCONTROLREG == 141);
static_assert(QIR_PMOV == 209 && QIR_PLOAD == 243 && QIR_PSTORE == 245);
static_assert(QIR_CODEBASE == 266);

constexpr bool OperClassesInRange() {
  for (const auto& d : kQirOperDescs)
    if (d.operClass_ >= kQirOperClassCount) return false;
  return true;
}
static_assert(OperClassesInRange());

// Only the five direct exits may carry the prov_flags mark, and every one of them does.
constexpr bool ProvFlagsOnDirectExitsOnly() {
  for (uint32_t i = 0; i < kQirOperCount; ++i) {
    bool exit = i == QIR_JMP || i == QIR_CALL || i == QIR_JMPZ || i == QIR_JMPNZ || i == QIR_JMPCC;
    if (kQirOperDescs[i].flags_ != (exit ? kQirOperMayCarryProvFlags : 0)) return false;
    if (exit && kQirOperDescs[i].operClass_ != QIR_CLASS_CONTROL) return false;
  }
  return true;
}
static_assert(ProvFlagsOnDirectExitsOnly());

// ---- Argument formats ----

constexpr uint32_t kAllKinds = kQirKindNone | kQirKindQG | kQirKindV | kQirKindSimdG |
                               kQirKindS | kQirKindL;

static_assert(sizeof qir_detail::kFormatRows / sizeof qir_detail::kFormatRows[0] == kQirFormatCount);

constexpr bool FormatRowsNumbered() {
  for (uint32_t i = 0; i < kQirFormatCount; ++i)
    if (qir_detail::kFormatRows[i].id_ != i) return false;
  return true;
}
static_assert(FormatRowsNumbered(), "format rows must be numbered 0-77 in order");

constexpr uint32_t CountUnspecified() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kQirFormatCount; ++i) n += qir_IsUnspecifiedFormat(kQirArgFormats[i]);
  return n;
}
static_assert(CountUnspecified() == 25);

// Every described row: at most three sources, every slot allows some kind and only known
// kinds, the slots past the sources hold nothing, and the sources allow an operand.
constexpr bool DescribedFormatsWellFormed() {
  for (uint32_t i = 0; i < kQirFormatCount; ++i) {
    const qir_ArgFormat& f = kQirArgFormats[i];
    if (qir_IsUnspecifiedFormat(f)) {
      if (f.sources_ != 0) return false;
      continue;
    }
    if (f.sources_ > 3) return false;
    const uint32_t slots[3] = {f.op1Kinds_, f.op2Kinds_, f.op3Kinds_};
    for (uint32_t s = 0; s < 3; ++s) {
      if (slots[s] == 0 || (slots[s] & ~kAllKinds) != 0) return false;
      if (s >= f.sources_ && slots[s] != kQirKindNone) return false;
      if (s < f.sources_ && (slots[s] & ~kQirKindNone) == 0) return false;
    }
    if (f.resKinds_ == 0 || (f.resKinds_ & ~kAllKinds) != 0) return false;
  }
  return true;
}
static_assert(DescribedFormatsWellFormed());

// Every opcode uses a described row, and every described row is used by some opcode.
constexpr bool OpcodesAndFormatsAgree() {
  bool used[kQirFormatCount] = {};
  for (const auto& d : kQirOperDescs) {
    if (d.format_ >= kQirFormatCount || qir_IsUnspecifiedFormat(kQirArgFormats[d.format_]))
      return false;
    used[d.format_] = true;
  }
  for (uint32_t i = 0; i < kQirFormatCount; ++i)
    if (used[i] == qir_IsUnspecifiedFormat(kQirArgFormats[i])) return false;
  return true;
}
static_assert(OpcodesAndFormatsAgree());

// ---- Conditions ----

static_assert(kQirCondCount == 30 && sizeof kQirConds / sizeof kQirConds[0] == 30);
static_assert(QIR_COND_NP_X86 == 15 && QIR_COND_EQ_ARM == 16 && QIR_COND_LE_ARM == 29);

constexpr const char* kCondEnumerators[] = {
#define QIR_COND_SPELLING(e, name, reads, neg) #e,
    QIR_COND_LIST(QIR_COND_SPELLING)
#undef QIR_COND_SPELLING
};

// Each condition and its negation point at each other, sit side by side, read the same
// flags, and the x86 and host halves never mix.
constexpr bool CondsPairUp() {
  for (uint32_t i = 0; i < kQirCondCount; ++i) {
    const qir_CondDesc& c = kQirConds[i];
    if (!SpellsName(kCondEnumerators[i], c.name_)) return false;
    if (c.negation_ >= kQirCondCount || c.negation_ == i) return false;
    if (kQirConds[c.negation_].negation_ != i || c.negation_ != (i ^ 1)) return false;
    if (kQirConds[c.negation_].reads_ != c.reads_) return false;
    if ((i < kQirFirstArmCond) != (c.negation_ < kQirFirstArmCond)) return false;
    if (c.reads_ == 0 || (c.reads_ & ~0x7fu) != 0) return false;
  }
  return true;
}
static_assert(CondsPairUp());

// Only the host conditions read the AArch64 carry, and the x86 ones read x86 flags only.
constexpr bool CondsReadTheirOwnFlags() {
  for (uint32_t i = 0; i < kQirCondCount; ++i) {
    bool armCarry = (kQirConds[i].reads_ & QIR_FLAG_AC) != 0;
    bool x86Carry = (kQirConds[i].reads_ & QIR_FLAG_XC) != 0;
    if (i < kQirFirstArmCond ? armCarry : x86Carry) return false;
  }
  return true;
}
static_assert(CondsReadTheirOwnFlags());

static_assert(kQirBcmpCondCount == 16 && sizeof kQirBcmpCondNames / sizeof kQirBcmpCondNames[0] == 16);
static_assert(QIR_BCMP_COND_ADDCARRY == 8 && QIR_BCMP_COND_ADDOVERFLOW == 9);
static_assert(QIR_BCMP_COND_FP_NE_UNORD == 15);
static_assert(NamesDistinct(kQirBcmpCondNames));

// ---- Flag computations ----

static_assert(kQirOcpCount == 95 && sizeof kQirOcpDescs / sizeof kQirOcpDescs[0] == 95);

constexpr const char* kOcpEnumerators[] = {
#define QIR_OCP_SPELLING(e, name, n, taken, defined) #e,
    QIR_OCP_LIST(QIR_OCP_SPELLING)
#undef QIR_OCP_SPELLING
};

constexpr bool OcpRowsSound() {
  for (uint32_t i = 0; i < kQirOcpCount; ++i) {
    const qir_OcpDesc& d = kQirOcpDescs[i];
    if (!SpellsName(kOcpEnumerators[i], d.name_)) return false;
    if (d.operands_ > 2 || (d.taken_ & ~0x7fu) != 0 || (d.defined_ & ~uint64_t(0x7f)) != 0)
      return false;
    for (uint32_t j = i + 1; j < kQirOcpCount; ++j)
      if (SameText(d.name_, kQirOcpDescs[j].name_)) return false;
  }
  return true;
}
static_assert(OcpRowsSound());

// The first code of each family.
static_assert(QIR_OCP_ADD8 == 1 && QIR_OCP_SUB8 == 5 && QIR_OCP_LOGIC8 == 9);
static_assert(QIR_OCP_CMP8 == 13 && QIR_OCP_CMN8 == 17 && QIR_OCP_TEST8 == 21);
static_assert(QIR_OCP_X86_SAR8 == 25 && QIR_OCP_X86_SHL8 == 29 && QIR_OCP_X86_SHR8 == 33);
static_assert(QIR_OCP_X86_ROL8 == 37 && QIR_OCP_X86_ROR8 == 41 && QIR_OCP_X86_SHD16 == 45);
static_assert(QIR_OCP_ARM_SHL32 == 48 && QIR_OCP_ARM_RRX32 == 52 && QIR_OCP_X86_ADC8 == 53);
static_assert(QIR_OCP_X86_SBB8 == 57 && QIR_OCP_X86_INC8 == 61 && QIR_OCP_X86_DEC8 == 65);
static_assert(QIR_OCP_ARM_ADC32 == 69 && QIR_OCP_SMUL8 == 71 && QIR_OCP_UMUL8 == 75);
static_assert(QIR_OCP_MUL32 == 79 && QIR_OCP_X86_CNT8 == 81 && QIR_OCP_X86_BSX8 == 85);
static_assert(QIR_OCP_X86_BMILOGIC32 == 89 && QIR_OCP_ARM_LOGIC32 == 91 && QIR_OCP_FCMP == 92);
static_assert(QIR_OCP_X86_PTEST == 93 && QIR_OCP_SETFLAG == 94);

// ---- Guest registers and flags ----

static_assert(kQirGuestRegCount == 62);
static_assert(sizeof kQirGuestRegNames / sizeof kQirGuestRegNames[0] == kQirGuestRegCount);
static_assert(QIR_QG_R15 == 15 && QIR_QG_EIP == 17 && QIR_QG_FLAGS_OPCODE == 22);
static_assert(QIR_QG_SP_MASK == 38 && QIR_QG_CS_16BIT == 45 && QIR_QG_FPCTR_SSE == 61);

constexpr const char* kGuestRegEnumerators[] = {
#define QIR_QG_SPELLING(e, name) #e,
    QIR_GUEST_REG_LIST(QIR_QG_SPELLING)
#undef QIR_QG_SPELLING
};

constexpr bool GuestRegNamesMatch() {
  for (uint32_t i = 0; i < kQirGuestRegCount; ++i)
    if (!SpellsName(kGuestRegEnumerators[i], kQirGuestRegNames[i])) return false;
  return true;
}
static_assert(GuestRegNamesMatch());
static_assert(NamesDistinct(kQirGuestRegNames));
static_assert(NamesDistinct(kQirFlagNames));

static_assert(kQirX86Flags == (QIR_FLAG_XC | QIR_FLAG_Z | QIR_FLAG_S | QIR_FLAG_O | QIR_FLAG_P |
                               QIR_FLAG_A));

// ---- Arguments and the block ----

static_assert(qir_ArgQG(QIR_QG_RAX) == 0x10000 && kQirNoArg == 0);
static_assert(qir_MakeArg(QIR_ARG_V, 2399) == 0x2095F && qir_ArgSimdG(15) == 0x3000F);
static_assert(qir_ArgS(0xFFFF) == 0x4FFFF);
static_assert(qir_ArgKindOf(kQirCodeLiteralMark | qir_MakeArg(QIR_ARG_L, 7)) == QIR_ARG_L);
// The L index field holds every pool index exactly.
static_assert(kQirMaxLiterals <= 0x10000 && kQirMaxVregs <= 0x10000);

}  // namespace
