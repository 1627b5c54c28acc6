#pragma once
// The AArch64 Advanced SIMD instruction tables shared by the disassembler and the mapper's
// table-driven encoders. The mapper picks rows by index, so the row order is fixed: adding
// a row anywhere but before the closing "unsupported opcode" row renumbers every user.
//
// Within its group (three-same, two-register miscellaneous, three-different) a row matches
// an instruction when (word & mask) == value. Values hold only the bits that tell the
// instructions of a group apart (U, the opcode field and, where they belong to the opcode,
// size bits); the group's own fixed bits and every register, Q and size field are zero.
#include <stdint.h>

// How the printer lays out the operands of a row.
enum dcdarm_SimdPrinterClass : uint64_t {
  kDcdSimdSame = 0,           // Vd.T, Vn.T, Vm.T; T from size and Q
  kDcdSimdSameLogical = 1,    // Vd.8B/16B, Vn, Vm; size is part of the opcode
  kDcdSimdSameFp = 2,         // Vd.T, Vn.T, Vm.T; T from sz and Q (2S, 4S, 2D)
  kDcdSimdMisc = 3,           // Vd.T, Vn.T
  kDcdSimdMiscLogical = 4,    // Vd.8B/16B, Vn
  kDcdSimdMiscPairLong = 5,   // Vd.Ta, Vn.Tb: pairwise widening (Ta twice Tb's element)
  kDcdSimdMiscNarrow = 6,     // Vd.Tb, Vn.Ta: narrowing, "2" suffix for the upper half
  kDcdSimdMiscCmpZero = 7,    // Vd.T, Vn.T, #0
  kDcdSimdMiscFp = 8,         // Vd.T, Vn.T; T from sz and Q
  kDcdSimdMiscFpCmpZero = 9,  // Vd.T, Vn.T, #0.0
  kDcdSimdMiscFpNarrow = 10,  // fcvtn: Vd.Tb, Vn.Ta
  kDcdSimdMiscFpLong = 11,    // fcvtl: Vd.Ta, Vn.Tb
  kDcdSimdMiscFp32 = 12,      // urecpe, ursqrte: 32-bit elements only (2S, 4S)
  kDcdSimdDiffLong = 13,      // Vd.Ta, Vn.Tb, Vm.Tb
  kDcdSimdDiffWide = 14,      // Vd.Ta, Vn.Ta, Vm.Tb
  kDcdSimdDiffNarrow = 15,    // Vd.Tb, Vn.Ta, Vm.Ta
  kDcdSimdUnsupported = 16,
  kDcdSimdAcross = 17,         // Rd as an element of size, Vn.T (printer only)
  kDcdSimdAcrossFp = 18,       // Sd or Dd by sz, Vn.4S (printer only)
  kDcdSimdShiftRight = 19,     // Vd.T, Vn.T, #(2 * esize - immh:immb) (printer only)
  kDcdSimdShiftLeft = 20,      // Vd.T, Vn.T, #(immh:immb - esize) (printer only)
  kDcdSimdShiftLong = 21,      // Vd.Ta, Vn.Tb, #shift, "2" for the upper half (printer only)
};

struct dcdarm_SimdRow {
  uint32_t mask;
  uint32_t value;
  uint64_t zero;
  const char* mnemonic;
  uint64_t printerClass;
};
static_assert(sizeof(dcdarm_SimdRow) == 32);

namespace dcdarm_detail {

constexpr dcdarm_SimdRow kUnsupported{0, 0, 0, "unsupported opcode", kDcdSimdUnsupported};

// Three registers of the same arrangement: 0 Q U 01110 size 1 Rm opcode(15:11) 1 Rn Rd.
// Logical rows carry their size bits; floating-point rows carry bit 23 (the "a" bit that
// selects the second operation of an opcode) and leave sz (bit 22) to the caller.
constexpr dcdarm_SimdRow Same(const char* m, uint32_t u, uint32_t opcode) {
  return {0x2000F800, u << 29 | opcode << 11, 0, m, kDcdSimdSame};
}
constexpr dcdarm_SimdRow SameLogical(const char* m, uint32_t u, uint32_t size) {
  return {0x20C0F800, u << 29 | size << 22 | 0x03 << 11, 0, m, kDcdSimdSameLogical};
}
constexpr dcdarm_SimdRow SameFp(const char* m, uint32_t u, uint32_t a, uint32_t opcode) {
  return {0x2080F800, u << 29 | a << 23 | opcode << 11, 0, m, kDcdSimdSameFp};
}

// Two-register miscellaneous: 0 Q U 01110 size 10000 opcode(16:12) 10 Rn Rd.
constexpr dcdarm_SimdRow Misc(const char* m, uint32_t u, uint32_t opcode, uint64_t cls) {
  return {0x2001F000, u << 29 | opcode << 12, 0, m, cls};
}
constexpr dcdarm_SimdRow MiscSized(const char* m, uint32_t u, uint32_t size, uint32_t opcode,
                                   uint64_t cls) {
  return {0x20C1F000, u << 29 | size << 22 | opcode << 12, 0, m, cls};
}
constexpr dcdarm_SimdRow MiscFp(const char* m, uint32_t u, uint32_t a, uint32_t opcode,
                                uint64_t cls) {
  return {0x2081F000, u << 29 | a << 23 | opcode << 12, 0, m, cls};
}

// Three registers of different arrangements: 0 Q U 01110 size 1 Rm opcode(15:12) 00 Rn Rd.
constexpr dcdarm_SimdRow Diff(const char* m, uint32_t u, uint32_t opcode, uint64_t cls) {
  return {0x2000F000, u << 29 | opcode << 12, 0, m, cls};
}

// Across lanes: 0 Q U 01110 size 11000 opcode(16:12) 10 Rn Rd; FP rows carry bit 23.
constexpr dcdarm_SimdRow Across(const char* m, uint32_t u, uint32_t opcode) {
  return {0x2001F000, u << 29 | opcode << 12, 0, m, kDcdSimdAcross};
}
constexpr dcdarm_SimdRow AcrossFp(const char* m, uint32_t a, uint32_t opcode) {
  return {0x2081F000, 1u << 29 | a << 23 | opcode << 12, 0, m, kDcdSimdAcrossFp};
}

// Shift by immediate: 0 Q U 011110 immh immb opcode(15:11) 1 Rn Rd.
constexpr dcdarm_SimdRow Shift(const char* m, uint32_t u, uint32_t opcode, uint64_t cls) {
  return {0x2000F800, u << 29 | opcode << 11, 0, m, cls};
}

}  // namespace dcdarm_detail

inline constexpr int kDcdSimdThreeSameRows = 71;
inline constexpr int kDcdSimdTwoRegMiscRows = 47;
inline constexpr int kDcdSimdThreeDifferentRows = 18;

inline constexpr dcdarm_SimdRow kDcdSimdThreeSame[kDcdSimdThreeSameRows + 1] = {
    dcdarm_detail::SameLogical("and", 0, 0), dcdarm_detail::SameLogical("bic", 0, 1),
    dcdarm_detail::SameLogical("orr", 0, 2), dcdarm_detail::SameLogical("orn", 0, 3),
    dcdarm_detail::SameLogical("eor", 1, 0), dcdarm_detail::SameLogical("bsl", 1, 1),
    dcdarm_detail::SameLogical("bit", 1, 2), dcdarm_detail::SameLogical("bif", 1, 3),
    dcdarm_detail::Same("shadd", 0, 0x00), dcdarm_detail::Same("sqadd", 0, 0x01),
    dcdarm_detail::Same("srhadd", 0, 0x02), dcdarm_detail::Same("shsub", 0, 0x04),
    dcdarm_detail::Same("sqsub", 0, 0x05), dcdarm_detail::Same("cmgt", 0, 0x06),
    dcdarm_detail::Same("cmge", 0, 0x07), dcdarm_detail::Same("sshl", 0, 0x08),
    dcdarm_detail::Same("sqshl", 0, 0x09), dcdarm_detail::Same("srshl", 0, 0x0A),
    dcdarm_detail::Same("sqrshl", 0, 0x0B), dcdarm_detail::Same("smax", 0, 0x0C),
    dcdarm_detail::Same("smin", 0, 0x0D), dcdarm_detail::Same("sabd", 0, 0x0E),
    dcdarm_detail::Same("saba", 0, 0x0F), dcdarm_detail::Same("add", 0, 0x10),
    dcdarm_detail::Same("cmtst", 0, 0x11), dcdarm_detail::Same("mla", 0, 0x12),
    dcdarm_detail::Same("mul", 0, 0x13), dcdarm_detail::Same("smaxp", 0, 0x14),
    dcdarm_detail::Same("sminp", 0, 0x15), dcdarm_detail::Same("addp", 0, 0x17),
    dcdarm_detail::Same("uhadd", 1, 0x00), dcdarm_detail::Same("uqadd", 1, 0x01),
    dcdarm_detail::Same("urhadd", 1, 0x02), dcdarm_detail::Same("uhsub", 1, 0x04),
    dcdarm_detail::Same("uqsub", 1, 0x05), dcdarm_detail::Same("cmhi", 1, 0x06),
    dcdarm_detail::Same("cmhs", 1, 0x07), dcdarm_detail::Same("ushl", 1, 0x08),
    dcdarm_detail::Same("uqshl", 1, 0x09), dcdarm_detail::Same("urshl", 1, 0x0A),
    dcdarm_detail::Same("uqrshl", 1, 0x0B), dcdarm_detail::Same("umax", 1, 0x0C),
    dcdarm_detail::Same("umin", 1, 0x0D), dcdarm_detail::Same("uabd", 1, 0x0E),
    dcdarm_detail::Same("uaba", 1, 0x0F), dcdarm_detail::Same("sub", 1, 0x10),
    dcdarm_detail::Same("cmeq", 1, 0x11), dcdarm_detail::Same("mls", 1, 0x12),
    dcdarm_detail::Same("umaxp", 1, 0x14), dcdarm_detail::Same("uminp", 1, 0x15),
    dcdarm_detail::SameFp("fmaxnm", 0, 0, 0x18), dcdarm_detail::SameFp("fmla", 0, 0, 0x19),
    dcdarm_detail::SameFp("fadd", 0, 0, 0x1A), dcdarm_detail::SameFp("fcmeq", 0, 0, 0x1C),
    dcdarm_detail::SameFp("fmax", 0, 0, 0x1E), dcdarm_detail::SameFp("frecps", 0, 0, 0x1F),
    dcdarm_detail::SameFp("fminnm", 0, 1, 0x18), dcdarm_detail::SameFp("fmls", 0, 1, 0x19),
    dcdarm_detail::SameFp("fsub", 0, 1, 0x1A), dcdarm_detail::SameFp("fmin", 0, 1, 0x1E),
    dcdarm_detail::SameFp("frsqrts", 0, 1, 0x1F), dcdarm_detail::SameFp("faddp", 1, 0, 0x1A),
    dcdarm_detail::SameFp("fmul", 1, 0, 0x1B), dcdarm_detail::SameFp("fcmge", 1, 0, 0x1C),
    dcdarm_detail::SameFp("facge", 1, 0, 0x1D), dcdarm_detail::SameFp("fmaxp", 1, 0, 0x1E),
    dcdarm_detail::SameFp("fdiv", 1, 0, 0x1F), dcdarm_detail::SameFp("fabd", 1, 1, 0x1A),
    dcdarm_detail::SameFp("fcmgt", 1, 1, 0x1C), dcdarm_detail::SameFp("facgt", 1, 1, 0x1D),
    dcdarm_detail::SameFp("fminp", 1, 1, 0x1E),
    dcdarm_detail::kUnsupported,
};

inline constexpr dcdarm_SimdRow kDcdSimdTwoRegMisc[kDcdSimdTwoRegMiscRows + 1] = {
    dcdarm_detail::Misc("rev64", 0, 0x00, kDcdSimdMisc),
    dcdarm_detail::Misc("rev16", 0, 0x01, kDcdSimdMisc),
    dcdarm_detail::Misc("saddlp", 0, 0x02, kDcdSimdMiscPairLong),
    dcdarm_detail::Misc("cls", 0, 0x04, kDcdSimdMisc),
    dcdarm_detail::Misc("cnt", 0, 0x05, kDcdSimdMisc),
    dcdarm_detail::Misc("sqabs", 0, 0x07, kDcdSimdMisc),
    dcdarm_detail::Misc("cmgt", 0, 0x08, kDcdSimdMiscCmpZero),
    dcdarm_detail::Misc("cmeq", 0, 0x09, kDcdSimdMiscCmpZero),
    dcdarm_detail::Misc("cmlt", 0, 0x0A, kDcdSimdMiscCmpZero),
    dcdarm_detail::Misc("abs", 0, 0x0B, kDcdSimdMisc),
    dcdarm_detail::Misc("xtn", 0, 0x12, kDcdSimdMiscNarrow),
    dcdarm_detail::Misc("sqxtn", 0, 0x14, kDcdSimdMiscNarrow),
    dcdarm_detail::Misc("rev32", 1, 0x00, kDcdSimdMisc),
    dcdarm_detail::Misc("uaddlp", 1, 0x02, kDcdSimdMiscPairLong),
    dcdarm_detail::Misc("clz", 1, 0x04, kDcdSimdMisc),
    dcdarm_detail::Misc("sqneg", 1, 0x07, kDcdSimdMisc),
    dcdarm_detail::Misc("cmge", 1, 0x08, kDcdSimdMiscCmpZero),
    dcdarm_detail::Misc("cmle", 1, 0x09, kDcdSimdMiscCmpZero),
    dcdarm_detail::Misc("neg", 1, 0x0B, kDcdSimdMisc),
    dcdarm_detail::Misc("sqxtun", 1, 0x12, kDcdSimdMiscNarrow),
    dcdarm_detail::Misc("uqxtn", 1, 0x14, kDcdSimdMiscNarrow),
    dcdarm_detail::MiscSized("not", 1, 0, 0x05, kDcdSimdMiscLogical),
    dcdarm_detail::MiscFp("urecpe", 0, 1, 0x1C, kDcdSimdMiscFp32),
    dcdarm_detail::MiscFp("ursqrte", 1, 1, 0x1C, kDcdSimdMiscFp32),
    dcdarm_detail::MiscFp("fcvtn", 0, 0, 0x16, kDcdSimdMiscFpNarrow),
    dcdarm_detail::MiscFp("fcvtl", 0, 0, 0x17, kDcdSimdMiscFpLong),
    dcdarm_detail::MiscFp("frintn", 0, 0, 0x18, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frintm", 0, 0, 0x19, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("scvtf", 0, 0, 0x1D, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("fcmgt", 0, 1, 0x0C, kDcdSimdMiscFpCmpZero),
    dcdarm_detail::MiscFp("fcmeq", 0, 1, 0x0D, kDcdSimdMiscFpCmpZero),
    dcdarm_detail::MiscFp("fcmlt", 0, 1, 0x0E, kDcdSimdMiscFpCmpZero),
    dcdarm_detail::MiscFp("fabs", 0, 1, 0x0F, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frintp", 0, 1, 0x18, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frintz", 0, 1, 0x19, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("fcvtzs", 0, 1, 0x1B, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frecpe", 0, 1, 0x1D, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frinta", 1, 0, 0x18, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frintx", 1, 0, 0x19, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("ucvtf", 1, 0, 0x1D, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("fcmge", 1, 1, 0x0C, kDcdSimdMiscFpCmpZero),
    dcdarm_detail::MiscFp("fcmle", 1, 1, 0x0D, kDcdSimdMiscFpCmpZero),
    dcdarm_detail::MiscFp("fneg", 1, 1, 0x0F, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frinti", 1, 1, 0x19, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("fcvtzu", 1, 1, 0x1B, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("frsqrte", 1, 1, 0x1D, kDcdSimdMiscFp),
    dcdarm_detail::MiscFp("fsqrt", 1, 1, 0x1F, kDcdSimdMiscFp),
    dcdarm_detail::kUnsupported,
};

inline constexpr dcdarm_SimdRow kDcdSimdThreeDifferent[kDcdSimdThreeDifferentRows + 1] = {
    dcdarm_detail::Diff("saddl", 0, 0x0, kDcdSimdDiffLong),
    dcdarm_detail::Diff("saddw", 0, 0x1, kDcdSimdDiffWide),
    dcdarm_detail::Diff("ssubl", 0, 0x2, kDcdSimdDiffLong),
    dcdarm_detail::Diff("ssubw", 0, 0x3, kDcdSimdDiffWide),
    dcdarm_detail::Diff("addhn", 0, 0x4, kDcdSimdDiffNarrow),
    dcdarm_detail::Diff("sabal", 0, 0x5, kDcdSimdDiffLong),
    dcdarm_detail::Diff("subhn", 0, 0x6, kDcdSimdDiffNarrow),
    dcdarm_detail::Diff("sabdl", 0, 0x7, kDcdSimdDiffLong),
    dcdarm_detail::Diff("smull", 0, 0xC, kDcdSimdDiffLong),
    dcdarm_detail::Diff("uaddl", 1, 0x0, kDcdSimdDiffLong),
    dcdarm_detail::Diff("uaddw", 1, 0x1, kDcdSimdDiffWide),
    dcdarm_detail::Diff("usubl", 1, 0x2, kDcdSimdDiffLong),
    dcdarm_detail::Diff("usubw", 1, 0x3, kDcdSimdDiffWide),
    dcdarm_detail::Diff("raddhn", 1, 0x4, kDcdSimdDiffNarrow),
    dcdarm_detail::Diff("uabal", 1, 0x5, kDcdSimdDiffLong),
    dcdarm_detail::Diff("rsubhn", 1, 0x6, kDcdSimdDiffNarrow),
    dcdarm_detail::Diff("uabdl", 1, 0x7, kDcdSimdDiffLong),
    dcdarm_detail::Diff("umull", 1, 0xC, kDcdSimdDiffLong),
    dcdarm_detail::kUnsupported,
};

inline constexpr int kDcdSimdAcrossLanesRows = 11;
inline constexpr dcdarm_SimdRow kDcdSimdAcrossLanes[kDcdSimdAcrossLanesRows + 1] = {
    dcdarm_detail::Across("saddlv", 0, 0x03), dcdarm_detail::Across("smaxv", 0, 0x0A),
    dcdarm_detail::Across("sminv", 0, 0x1A), dcdarm_detail::Across("addv", 0, 0x1B),
    dcdarm_detail::Across("uaddlv", 1, 0x03), dcdarm_detail::Across("umaxv", 1, 0x0A),
    dcdarm_detail::Across("uminv", 1, 0x1A), dcdarm_detail::AcrossFp("fmaxnmv", 0, 0x0C),
    dcdarm_detail::AcrossFp("fmaxv", 0, 0x0F), dcdarm_detail::AcrossFp("fminnmv", 1, 0x0C),
    dcdarm_detail::AcrossFp("fminv", 1, 0x0F),
    dcdarm_detail::kUnsupported,
};

inline constexpr int kDcdSimdShiftImmRows = 16;
inline constexpr dcdarm_SimdRow kDcdSimdShiftImm[kDcdSimdShiftImmRows + 1] = {
    dcdarm_detail::Shift("sshr", 0, 0x00, kDcdSimdShiftRight),
    dcdarm_detail::Shift("ushr", 1, 0x00, kDcdSimdShiftRight),
    dcdarm_detail::Shift("ssra", 0, 0x02, kDcdSimdShiftRight),
    dcdarm_detail::Shift("usra", 1, 0x02, kDcdSimdShiftRight),
    dcdarm_detail::Shift("srshr", 0, 0x04, kDcdSimdShiftRight),
    dcdarm_detail::Shift("urshr", 1, 0x04, kDcdSimdShiftRight),
    dcdarm_detail::Shift("srsra", 0, 0x06, kDcdSimdShiftRight),
    dcdarm_detail::Shift("ursra", 1, 0x06, kDcdSimdShiftRight),
    dcdarm_detail::Shift("sri", 1, 0x08, kDcdSimdShiftRight),
    dcdarm_detail::Shift("shl", 0, 0x0A, kDcdSimdShiftLeft),
    dcdarm_detail::Shift("sli", 1, 0x0A, kDcdSimdShiftLeft),
    dcdarm_detail::Shift("sqshlu", 1, 0x0C, kDcdSimdShiftLeft),
    dcdarm_detail::Shift("sqshl", 0, 0x0E, kDcdSimdShiftLeft),
    dcdarm_detail::Shift("uqshl", 1, 0x0E, kDcdSimdShiftLeft),
    dcdarm_detail::Shift("sshll", 0, 0x14, kDcdSimdShiftLong),
    dcdarm_detail::Shift("ushll", 1, 0x14, kDcdSimdShiftLong),
    dcdarm_detail::kUnsupported,
};

// Advanced SIMD modified immediate, by op:cmode (op = bit 29, cmode = bits 15..12).
inline constexpr int kDcdSimdModImmKinds = 32;
inline constexpr const char* kDcdSimdModImmNames[kDcdSimdModImmKinds] = {
    "movi", "orr", "movi", "orr", "movi", "orr", "movi", "orr",
    "movi", "orr", "movi", "orr", "movi", "movi", "movi", "fmov",
    "mvni", "bic", "mvni", "bic", "mvni", "bic", "mvni", "bic",
    "mvni", "bic", "mvni", "bic", "mvni", "mvni", "movi", "fmov",
};

namespace dcdarm_detail {
// Every row lies inside its own mask, and no two rows of a table can match one word.
constexpr bool RowsAreDistinct(const dcdarm_SimdRow* rows, int n) {
  for (int i = 0; i < n; ++i) {
    if ((rows[i].value & ~rows[i].mask) != 0 || rows[i].mask == 0) return false;
    for (int j = i + 1; j < n; ++j) {
      uint32_t common = rows[i].mask & rows[j].mask;
      if ((rows[i].value & common) == (rows[j].value & common)) return false;
    }
  }
  return true;
}
constexpr bool EndsUnsupported(const dcdarm_SimdRow* rows, int n) {
  return rows[n].mask == 0 && rows[n].printerClass == kDcdSimdUnsupported &&
         rows[n - 1].printerClass != kDcdSimdUnsupported;
}
}  // namespace dcdarm_detail

static_assert(dcdarm_detail::RowsAreDistinct(kDcdSimdThreeSame, kDcdSimdThreeSameRows));
static_assert(dcdarm_detail::RowsAreDistinct(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows));
static_assert(dcdarm_detail::RowsAreDistinct(kDcdSimdThreeDifferent, kDcdSimdThreeDifferentRows));
static_assert(dcdarm_detail::EndsUnsupported(kDcdSimdThreeSame, kDcdSimdThreeSameRows));
static_assert(dcdarm_detail::EndsUnsupported(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows));
static_assert(dcdarm_detail::EndsUnsupported(kDcdSimdThreeDifferent, kDcdSimdThreeDifferentRows));
static_assert(dcdarm_detail::RowsAreDistinct(kDcdSimdAcrossLanes, kDcdSimdAcrossLanesRows));
static_assert(dcdarm_detail::RowsAreDistinct(kDcdSimdShiftImm, kDcdSimdShiftImmRows));
static_assert(dcdarm_detail::EndsUnsupported(kDcdSimdAcrossLanes, kDcdSimdAcrossLanesRows));
static_assert(dcdarm_detail::EndsUnsupported(kDcdSimdShiftImm, kDcdSimdShiftImmRows));

// The row of a table that matches the word: its closing "unsupported opcode" row when none.
constexpr const dcdarm_SimdRow& dcdarm_SimdMatch(const dcdarm_SimdRow* rows, uint32_t word) {
  while ((word & rows->mask) != rows->value) ++rows;
  return *rows;
}
