#pragma once
// The ARM-level IR of zoropt (armir): one oper per future AArch64 instruction or pseudo
// operation, with source operands that double as use records of the oper they read, and
// destinations. Registers and literals are 32-bit words: kind in bits 16-20, index below.
#include <stddef.h>
#include <stdint.h>

struct armir_Oper;
struct armir_Node;
struct armir_Edge;
struct armir_CompCode;
struct armir_Region;

// ---------------------------------------------------------------------------------------
// Register words

using armir_Reg = uint32_t;

enum armir_RegKind : uint32_t {
  ARMIR_REG_QG = 0,      // guest general register (QIR numbering, 62)
  ARMIR_REG_VQG = 1,     // one web of a guest register without a fixed host register
  ARMIR_REG_V = 2,       // virtual general register
  ARMIR_REG_R = 3,       // host general register; R31 is SP or the zero register
  ARMIR_REG_SIMDG = 4,   // guest SIMD register (16)
  ARMIR_REG_CV = 5,      // virtual FP/SIMD register
  ARMIR_REG_CR = 6,      // host FP/SIMD register
  ARMIR_REG_FLAGS = 7,   // host NZCV, index 0 only
  ARMIR_REG_N = 8,       // general temporary of compensation code
  ARMIR_REG_CN = 9,      // FP/SIMD temporary of compensation code
  ARMIR_REG_SLIT = 23,   // short literal: the index field, sign-extended from 16 bits
  ARMIR_REG_LLIT = 24,   // long literal: the index field selects a literal-table entry
};
constexpr uint32_t kArmirNamedKinds = 10;
constexpr uint32_t kArmirCountedKindSlots = 8;  // kinds 0-7 have a slot in the register table

// Kind masks: a register belongs to a class when bit <kind> of the mask is set.
constexpr uint32_t kArmirCountedKinds = 0xBF;     // QG VQG V R SimdG CV Flags
constexpr uint32_t kArmirGeneralKinds = 0x10F;    // QG VQG V R N
constexpr uint32_t kArmirFpKinds = 0x270;         // SimdG CV CR CN
constexpr uint32_t kArmirLiteralKinds = 0x1800000;
constexpr uint32_t kArmirReleasableKinds = 0x26;  // VQG V CV: released when unused

inline constexpr const char* kArmirRegKindNames[kArmirNamedKinds] = {
    "QG", "VQG", "V", "R", "SimdG", "CV", "CR", "Flags", "N", "CN"};

constexpr armir_Reg armir_MakeReg(uint32_t kind, uint32_t index) {
  return (kind << 16) | (index & 0xFFFF);
}
constexpr uint32_t armir_RegKindOf(armir_Reg r) { return (r >> 16) & 0x1F; }
constexpr uint32_t armir_RegIndex(armir_Reg r) { return r & 0xFFFF; }
constexpr bool armir_RegIn(armir_Reg r, uint32_t kindMask) {
  return (kindMask >> armir_RegKindOf(r)) & 1;
}
constexpr bool armir_IsLiteral(armir_Reg r) { return armir_RegIn(r, kArmirLiteralKinds); }
constexpr bool armir_IsCounted(armir_Reg r) { return armir_RegIn(r, kArmirCountedKinds); }

constexpr armir_Reg kArmirR31 = armir_MakeReg(ARMIR_REG_R, 31);
static_assert(kArmirR31 == 0x3001F);
static_assert(armir_MakeReg(ARMIR_REG_SLIT, uint32_t(-1)) == 0x17FFFF);

// A value that equals the sign extension of its low 16 bits fits a short-literal word.
constexpr bool armir_FitsShortLiteral(uint64_t v) { return uint64_t(int64_t(int16_t(v))) == v; }

// ---------------------------------------------------------------------------------------
// Attribute word: 48 bits, a u32 and a u16 in the oper; creators take it as one u64 whose
// bits 32-47 are the u16.

using armir_OperAttrs = uint64_t;

enum : uint64_t {
  ARMIR_ATTR_SHIFTED = 1u << 0,  // second source is shifted
  ARMIR_ATTR_SHIFT_SHIFT = 1,    // bits 1-2: LSL LSR ASR ROR
  ARMIR_ATTR_HAS_COND = 1u << 3,
  ARMIR_ATTR_COND_SHIFT = 4,     // bits 4-7: condition 0-13
  ARMIR_ATTR_HAS_MEMSIZE = 1u << 8,
  ARMIR_ATTR_MEMSIZE_SHIFT = 9,  // bits 9-11: log2 of the access size
  ARMIR_ATTR_S = 1u << 12,       // "s" form; sign-extending load
  // fcmp: the signalling compare (invalid on a quiet NaN too); fround: inexact raised for a
  // result that differs from its source.
  ARMIR_ATTR_SIGNALS = ARMIR_ATTR_S,
  // getdjc: the probe before the lazy flags state is written, for code that needs no flags
  // (its jump-cache slot holds target ^ 4); a hit leaves with the flags pending.
  ARMIR_ATTR_FLAGS_PENDING = ARMIR_ATTR_S,
  // jtable: its last source is a copy of the index its target was loaded by (a computed
  // goto's mov table(,%rax,8),%rax), kept so that the table's slot is the index's.
  ARMIR_ATTR_JUMP_INDEX = ARMIR_ATTR_S,
  ARMIR_ATTR_SCALED = 1u << 13,  // memory opers: index scaled by the access size
  ARMIR_ATTR_HOST = 1u << 14,    // addresses the host frame, not guest memory
  ARMIR_ATTR_T32 = 1u << 15,     // 32-bit operation
  ARMIR_ATTR_GFSTATE_SHIFT = 16, // bits 16-17
  ARMIR_ATTR_OPSIZE_SHIFT = 18,  // bits 18-20: log2 of the operand size
  ARMIR_ATTR_ELSIZE_SHIFT = 21,  // bits 21-23: log2 of the element size
  ARMIR_ATTR_LANE_SHIFT = 24,    // bits 24-28
  ARMIR_ATTR_SIGNED = 1u << 30,
  ARMIR_ATTR_TZ = 1u << 31,
  // High u16, as bits 32-47 of the u64.
  ARMIR_ATTR_CS = uint64_t(1) << 32,
  ARMIR_ATTR_HAS_ROUND = uint64_t(1) << 33,
  ARMIR_ATTR_ROUND_SHIFT = 34,   // bits 34-36: rounding mode 0-5
  ARMIR_ATTR_LANE2_SHIFT = 37,   // bits 37-41
  // ldr, str: the index register's low 32 bits, sign-extended (then scaled when SCALED).
  ARMIR_ATTR_SXTW_INDEX = uint64_t(1) << 42,
};

// Conditions of the attribute word, in AArch64 encoding order.
enum armir_Cond : uint32_t {
  ARMIR_EQ, ARMIR_NE, ARMIR_CS, ARMIR_CC, ARMIR_MI, ARMIR_PL, ARMIR_VS,
  ARMIR_VC, ARMIR_HI, ARMIR_LS, ARMIR_GE, ARMIR_LT, ARMIR_GT, ARMIR_LE,
};

// The template creators pass for an oper without attributes.
extern armir_OperAttrs gArmirDefaultAttrs;

// ---------------------------------------------------------------------------------------
// Records

// Destination of an oper; destinations form a singly linked list in order.
struct armir_Def {
  armir_Def* next_;
  armir_Reg reg_;
};

// Link of a use list: a circular doubly linked list whose sentinel sits in the defining oper.
struct armir_UseLink {
  armir_UseLink* prevUse_;
  armir_UseLink* nextUse_;
};

// Source operand, and the use record of the oper whose destination it reads.
// Invariant: an operand with a non-null def_ is in exactly that oper's use list.
struct armir_Opnd : armir_UseLink {
  armir_Oper* def_;    // null: literal, value from outside the region, or not linked yet
  armir_Oper* user_;   // the oper this operand belongs to
  armir_Opnd* next_;   // next source operand of the same oper
  armir_Reg reg_;
  uint32_t ccUsage_;   // compensation-code binding: kind in bits 0-15, number above
  armir_Edge* inEdge_; // phi operands only: the incoming edge the value flows along
};

enum : uint32_t { kArmirMarkerSlots = 4, kArmirAttrNum = 4 };

// The fields every oper has; phis are records of exactly this size.
struct armir_OperHead {
  armir_Oper* prev_;
  armir_Oper* next_;
  armir_UseLink uses_;  // sentinel of the use list
  armir_Opnd* srcs_;
  armir_Def* dsts_;
  uint32_t opcode_;     // row of kArmirOpInfo
  uint32_t ident_;      // unique in the region, from 1
  armir_Node* node_;
  uint32_t markers_[kArmirMarkerSlots];
  uint64_t tmpAttrs_[kArmirAttrNum];
};

struct armir_Oper : armir_OperHead {
  // Not present in phis.
  uint64_t guestAddr_;  // guest instruction address, or -1
  uint32_t attrs_;      // armir_OperAttrs, low 32 bits
  uint16_t attrsHi_;    // armir_OperAttrs, bits 32-47
  armir_Edge* target_;  // branch, cbranch, end: edge taken; exit: its edge into STOP
  armir_CompCode* compCode_;

  armir_Opnd* src1() const { return srcs_; }
  armir_Opnd* src2() const { return srcs_ ? srcs_->next_ : nullptr; }
  armir_Opnd* src3() const {
    armir_Opnd* s = src2();
    return s ? s->next_ : nullptr;
  }
  armir_Def* firstDef() const { return dsts_; }

  armir_OperAttrs attrs() const { return attrs_ | (armir_OperAttrs(attrsHi_) << 32); }
  void setAttrs(armir_OperAttrs a) {
    attrs_ = uint32_t(a);
    attrsHi_ = uint16_t(a >> 32);
  }

  // Use-list walk: the first reader of this oper's results, and the reader after u; null at
  // the end.
  armir_Opnd* firstUse() const { return UseAt(uses_.nextUse_); }
  armir_Opnd* nextUse(const armir_Opnd* u) const { return UseAt(u->nextUse_); }
  bool hasUses() const { return uses_.nextUse_ != &uses_; }

  // Every operand that reads from's results moves to to's use list (at its head) and reads
  // to; the Reg form only those whose register is reg.
  static void moveUsesTo(armir_Oper* from, armir_Oper* to);
  static void moveRegUsesTo(armir_Oper* from, armir_Oper* to, armir_Reg reg);
  // Whether the oper must stay although nothing reads its results: it has an effect beyond
  // them (memory, control, guest state, the runtime context), or it writes a register whose
  // readers are not tracked (guest registers live past the region, host registers).
  bool isUnremovable() const;

 private:
  armir_Opnd* UseAt(armir_UseLink* l) const {
    return l == &uses_ ? nullptr : static_cast<armir_Opnd*>(l);
  }
};

constexpr size_t kArmirPhiRecordSize = sizeof(armir_OperHead);

// ---------------------------------------------------------------------------------------
// Register bookkeeping

struct armir_RegUse {
  uint16_t uses_;
  uint16_t defs_;
};

struct armir_Bitset {
  int32_t count_;  // bits
  int32_t words_;  // 64-bit words
  uint64_t* bits_;

  bool test(int32_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1; }
  void set(int32_t i) { bits_[i >> 6] |= uint64_t(1) << (i & 63); }
  void clear(int32_t i) { bits_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
  // The first clear bit above pos and below count_, or -1.
  static int32_t nextClear(const armir_Bitset* set, int32_t pos);
};

// Per kind 0-7: which registers are present, and each register's use and definition counts.
struct armir_RegTable {
  armir_Bitset present_[kArmirCountedKindSlots];
  armir_RegUse* counts_[kArmirCountedKindSlots];

  void init();
  // Makes a growable kind (VQG, V: steps of 512; CV: steps of 256) cover index.
  void grow(uint32_t kind, uint32_t index);
  void markHostRegUsed(uint32_t n);
  void markGuestRegUsed(uint32_t n);
  // Adds one use per counted source register and one definition per counted destination.
  void countOper(const armir_Oper* oper);
  // The first absent V (CV) register above index, set present with zero counts.
  uint32_t newVRegAfter(uint32_t index);
  uint32_t newCVRegAfter(uint32_t index);

  uint32_t count(uint32_t kind) const { return uint32_t(present_[kind].count_); }
  bool isPresent(armir_Reg r) const {
    uint32_t k = armir_RegKindOf(r), i = armir_RegIndex(r);
    return i < count(k) && present_[k].test(int32_t(i));
  }
  armir_RegUse& use(armir_Reg r) { return counts_[armir_RegKindOf(r)][armir_RegIndex(r)]; }
  const armir_RegUse& use(armir_Reg r) const {
    return counts_[armir_RegKindOf(r)][armir_RegIndex(r)];
  }
  // Sets a register present with zero counts when it is absent (growing a growable kind).
  // A register already present, the common case, costs a test.
  void makePresent(armir_Reg r) {
    if (!isPresent(r)) addPresent(r);
  }

 private:
  void addPresent(armir_Reg r);
  uint32_t newRegAfter(uint32_t kind, uint32_t index);
  void resize(uint32_t kind, uint32_t newCount);
};
