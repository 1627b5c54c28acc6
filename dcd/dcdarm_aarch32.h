/*
 * Picks fields out of AArch32 instruction words, expands their packed immediates and declares the
 * decode handlers and printers. dcdarm_DecodeInstruction loads the word, SearchAndDecode takes the
 * first class row that matches, stores its number in d->cls and calls that class's handler with
 * the record and the word. T16 handlers get the halfword with zeros above it, T32 handlers get the
 * first halfword in bits 31..16. Printers take the word again with the record as const. The inline
 * helpers are pure functions of their arguments, so they can be used in constant expressions.
 */
#pragma once
// What the AArch32 decode handlers and printers share: field access, the flag-use bits, the
// handlers and printers the tables name, and the texts every AArch32 printer uses.
#include <stdint.h>

#include "dcd/dcdarm_iface.h"
#include "dcd/dcdarm_ops.h"
#include "dcd/dcdarm_print.h"

namespace dcdarm32 {

// Both ends are inclusive and hi must not be below lo. F(0xe1a01002, 15, 12) shifts right by 12
// and keeps four bits, giving 1.
constexpr uint32_t F(uint32_t w, int hi, int lo) {
  // A 32-bit field would need 1u << 32, which is undefined, so full width takes the all-ones mask
  // instead.
  return (w >> lo) & (hi - lo >= 31 ? ~0u : (1u << (hi - lo + 1)) - 1);
}
constexpr bool B(uint32_t w, int bit) { return (w >> bit & 1) != 0; }
// The register fields of an A32 word.
constexpr uint32_t Rd(uint32_t w) { return F(w, 15, 12); }
// T32 words keep this field in the same bits, as the low four bits of the first halfword land in
// 19..16.
constexpr uint32_t Rn(uint32_t w) { return F(w, 19, 16); }
constexpr uint32_t Rm(uint32_t w) { return F(w, 3, 0); }
// In T32 data-processing words these bits hold the destination register, not a shift register.
constexpr uint32_t Rs(uint32_t w) { return F(w, 11, 8); }
// bits must be 1 to 32, as 0 would shift by the full width. Anything above the field is shifted
// out, so v need not be masked: SignExtend(0xfffffe, 24) is -2.
constexpr int32_t SignExtend(uint32_t v, int bits) {
  // The cast comes before the right shift so that the sign bit is copied down; on the unsigned
  // value zeros would come in.
  return int32_t(v << (32 - bits)) >> (32 - bits);
}

// Flag-use nibbles: N and Z always together, then C, then V.
inline constexpr uint16_t kNZ = 0x3, kC = 0x4, kV = 0x8, kNZCV = 0xf;
// Read flags take bits 0..3 and written flags bits 4..7 of one value, so the two can be joined
// with |. Reading C and writing all four gives 0x04 | 0xf0 = 0xf4. dcdarm_PrepareRecord clears
// both nibbles of flagUse and keeps only bits 12..15.
constexpr uint16_t Reads(uint16_t f) { return f; }
constexpr uint16_t Writes(uint16_t f) { return uint16_t(f << 4); }

// Operand-2 shift kinds.
inline constexpr uint32_t kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3, kRrx = 4;

// A32 modified immediate: imm8 rotated right by twice the rotation field.
constexpr uint32_t ExpandA32Imm(uint32_t w) {
  // The rotation is even, 0 to 30. Low bits 0x4ff give imm8 0xff and rot 8, hence 0xff000000.
  const uint32_t imm8 = w & 0xff, rot = 2 * F(w, 11, 8);
  // Rotation 0 is kept apart because the left shift would then be by 32, which is undefined.
  return rot == 0 ? imm8 : (imm8 >> rot | imm8 << (32 - rot));
}
// Thumb modified immediate (i:imm3:imm8).
constexpr uint32_t ExpandThumbImm(uint32_t w) {
  // Gathers three scattered fields into one 12-bit number: bit 26 becomes bit 11, bits 14..12
  // become 10..8, and the low byte stays.
  const uint32_t imm12 = F(w, 26, 26) << 11 | F(w, 14, 12) << 8 | F(w, 7, 0);
  const uint32_t imm8 = imm12 & 0xff;
  // The top four bits choose the form: 0 to 3 repeat the byte in a pattern, 4 to 15 mean a rotated
  // value. An imm8 of 0 gives 0 in all four patterns and is not rejected here.
  switch (imm12 >> 8) {
    case 0: return imm8;
    // For imm8 0xab this case gives 0x00ab00ab, the next one 0xab00ab00 and the last pattern
    // 0xabababab.
    case 1: return imm8 << 16 | imm8;
    case 2: return imm8 << 24 | imm8 << 8;
    case 3: return imm8 << 24 | imm8 << 16 | imm8 << 8 | imm8;
    default: {
      // Bit 7 of imm12 belongs to the rotation, so the top bit of the byte is not stored and is
      // put back as 0x80. This branch needs imm12 of at least 0x400, which keeps rot within 8 to
      // 31.
      const uint32_t v = 0x80 | (imm12 & 0x7f), rot = imm12 >> 7;
      // With rot in 8..31 neither shift reaches 32, so no zero case is needed. imm12 0x400 gives
      // 0x80 rotated by 8, or 0x80000000; 0xfff gives 0xff rotated by 31, or 0x1fe.
      return v >> rot | v << (32 - rot);
    }
  }
}

// The immediate-shift field pair as the architecture reads it: LSR and ASR by 0 mean 32,
// ROR by 0 means RRX.
void SetImmShift(dcdarm_Operand2* o, uint32_t type, uint32_t amount);

// Result helpers of the handlers.
int Invalid(dcdarm_DecodedInstr* d);
// What a handler returns goes back through dcdarm_DecodeInstruction unchanged. If the record has
// kDcdarmFlagNoCondition and a cond of 0 to 13, the op is replaced by kDcdarmOpInvalid afterwards,
// yet the returned value stays the same.
int Unsupported(dcdarm_DecodedInstr* d);

// Texts.
extern const char* const kCondSuffix[16];
// Before the handler runs, d->cond is the top four bits of an A32 word, so it can be 15. For Thumb
// it comes from the active IT context, or is 14 when none is active.
const char* Cond(const dcdarm_DecodedInstr* d);
const char* CondOfWord(uint32_t w);
const char* OpName(const dcdarm_DecodedInstr* d);
// One name for each shift kind, kLsl (0) to kRrx (4); a new kind needs an entry here too.
extern const char* const kShiftNames[5];
// The barrier option is a four-bit field, hence sixteen entries.
extern const char* const kBarrierOptions[16];

// Small fixed-size text buffers for operand pieces.
struct Text {
  // The buffer is returned by value, so several pieces can live in one print call without sharing
  // storage. The longest register list, r0 to r15 with commas, takes 53 characters and the
  // terminator. A pointer into a temporary Text is valid only until the end of the full
  // expression.
  char s[96];
};
// The operand-2 text: "#%d", "%sr%d, %s r%d", "%sr%d, %s #%d" or "%sr%d".
Text Operand2Text(const dcdarm_Operand2& o);
// "r%d" of every set bit of the 16-bit list, joined by ",".
Text RegisterList(uint32_t list);
// The pieces of a load/store address: after "[rN" the text "" or "]" (post-indexed), then
// the offset text, then "]", "]!" or "" (post-indexed).
struct Address {
  // The closing bracket appears in exactly one of afterBase and close: here when the offset is
  // applied after the access, there when it is applied before.
  const char* afterBase;
  Text offset;
  const char* close;
};
// writeBack shows in the text only when preIndexed is true, where it turns "]" into "]!"; a
// post-indexed address closes with "" either way.
Address AddressPieces(bool preIndexed, bool writeBack, const dcdarm_Operand2& o);

}  // namespace dcdarm32

// Decode handlers of the A32 classes.
int dcdarm_DecodeA32Clrex(dcdarm_DecodedInstr* d, uint32_t w);
// Serves A32 class 2 and T32 class 126. Both rows leave only bits 5..0 free, so the fields sit in
// the same place in either set.
int dcdarm_DecodeA32Barrier(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Udf(dcdarm_DecodedInstr* d, uint32_t w);
// Serves the register form (class 15) and the immediate form (class 16), which bit 25 tells apart.
int dcdarm_DecodeA32Preload(dcdarm_DecodedInstr* d, uint32_t w);
// Serves BLX (class 17), whose top nibble is 0xf so that d->cond is 15, as well as the conditional
// B and BL of class 41.
int dcdarm_DecodeA32Branch(dcdarm_DecodedInstr* d, uint32_t w);
// Row 19 takes the remaining words with top nibble 0xf, so this handler and those of the later A32
// rows see conditions 0 to 14 in A32.
int dcdarm_DecodeA32Multiply(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Exclusive(dcdarm_DecodedInstr* d, uint32_t w);
// Rows 20 and 21 also fit this class's pattern and must stay ahead of it. They take the words with
// bits 7..4 equal to 1001, so bits 6..5 are never 00 here.
int dcdarm_DecodeA32ExtraLoadStore(dcdarm_DecodedInstr* d, uint32_t w);
// Only bits 19..18, the source register and the condition vary in this row. T32 puts its mask in
// bits 11..10 and the register in 19..16, so it has its own handler.
int dcdarm_DecodeA32Msr(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Mrs(dcdarm_DecodedInstr* d, uint32_t w);
// Bit 5 is left open by the row and separates BX (0) from BLX (1).
int dcdarm_DecodeA32BranchExchange(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Clz(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32SaturatingAdd(dcdarm_DecodedInstr* d, uint32_t w);
// Serves classes 29, 32 and 38: register-shifted, register and immediate operands. Earlier rows
// take the words with bits 24..23 equal to 10 and bit 20 clear, so TST, TEQ, CMP and CMN without
// the S bit do not get here.
int dcdarm_DecodeA32DataProcessing(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32HalfwordMultiply(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Pack(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Sel(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32MoveWide(dcdarm_DecodedInstr* d, uint32_t w);
// The row leaves bits 2..0 open, so values 5 to 7 arrive along with the named hints; higher values
// fall to class 37, which is unsupported.
int dcdarm_DecodeA32Hint(dcdarm_DecodedInstr* d, uint32_t w);
// The register form needs bit 4 clear; with it set, bits 27..25 equal to 011 mean the media
// instructions of other classes.
int dcdarm_DecodeA32LoadStore(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Parallel(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Reverse(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Saturate16(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Saturate(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Extend(dcdarm_DecodedInstr* d, uint32_t w);
// SDIV and UDIV of A32 also come here, while T32 has dcdarm_DecodeT32Divide for them.
int dcdarm_DecodeA32SignedMultiply(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Usad(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32BitfieldExtract(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32BitfieldInsert(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32BlockTransfer(dcdarm_DecodedInstr* d, uint32_t w);
// Coprocessors 10 and 11 do not arrive, since the VFP transfer rows (55 in A32, 142 in T32) come
// first and claim them.
int dcdarm_DecodeA32Coprocessor(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeA32Svc(dcdarm_DecodedInstr* d, uint32_t w);

// Decode handlers of the VFP classes, A32 and T32 alike.
int dcdarm_DecodeVfpCoreRegPair(dcdarm_DecodedInstr* d, uint32_t w);
// Sharing works because the T32 rows equal the A32 rows with 0xe in the top nibble. That nibble is
// therefore no condition in Thumb; the condition to use is d->cond.
int dcdarm_DecodeVfpLoadStore(dcdarm_DecodedInstr* d, uint32_t w);
// The core register pair and single load/store rows also fit this pattern, so they must come
// before it in both lists.
int dcdarm_DecodeVfpLoadStoreMultiple(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpTransfer(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpMoveImm(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpOneSource(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpCompare(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpRoundR(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpConvert(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeVfpConvertFixed(dcdarm_DecodedInstr* d, uint32_t w);
// This row also matches the move, one-source, compare, rounding and convert classes (56 to 63, and
// 143 to 150 in T32), so it must stay behind them.
int dcdarm_DecodeVfpThreeRegs(dcdarm_DecodedInstr* d, uint32_t w);
// Classes 18 and 153 have the same mask and value. In A32 the row has to precede row 19, which
// would otherwise take it as unsupported.
int dcdarm_DecodeVfpRoundDirected(dcdarm_DecodedInstr* d, uint32_t w);

// A32 printers.
void dcdarm_PrintA32Clrex(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Barrier(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Udf(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Preload(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32BlxImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Multiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Exclusive(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32ExtraLoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Msr(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Mrs(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32BranchExchange(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Clz(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32SaturatingAdd(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32DataProcessing(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32HalfwordMultiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Pack(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Sel(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32MoveWide(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Hint(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32LoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
// The A32 branch handler serves two classes but has two printers, this one and
// dcdarm_PrintA32BlxImm.
void dcdarm_PrintA32Branch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Parallel(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Reverse(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Saturate16(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Saturate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Extend(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32SignedMultiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Usad(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32BitfieldExtract(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32BitfieldInsert(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32BlockTransfer(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Coprocessor(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintA32Svc(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintAArch32Nothing(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);

// VFP printers, A32 and T32 alike ("(0x%08x)\t" prefix).
void dcdarm_PrintVfpCoreRegPair(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpLoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpLoadStoreMultiple(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpTransfer(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpMoveImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpOneSource(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpCompare(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpRoundR(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpConvert(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpConvertFixed(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpThreeRegs(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintVfpRoundDirected(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);

// Decode handlers of the 16-bit Thumb classes.
int dcdarm_DecodeT16AddSub3(dcdarm_DecodedInstr* d, uint32_t h);
// A zero shift amount is what makes this class; its row must precede the shift row, which matches
// the same halfwords.
int dcdarm_DecodeT16Movs(dcdarm_DecodedInstr* d, uint32_t h);
// Rows 69 and 70 lie inside this pattern and come first, so bits 12..11 are never 11 here.
int dcdarm_DecodeT16ShiftImm(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Imm8(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16DataProcessing(dcdarm_DecodedInstr* d, uint32_t h);
// Must be searched before the high-register row, which also matches 0x4700.
int dcdarm_DecodeT16BranchExchange(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16HighRegisters(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16LoadLiteral(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16LoadStoreRegister(dcdarm_DecodedInstr* d, uint32_t h);
// Serves classes 78 to 81. The SP-relative class has a register in bits 10..8 and an eight-bit
// offset, unlike the others with two low registers and a five-bit offset.
int dcdarm_DecodeT16LoadStoreImm(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Exception(dcdarm_DecodedInstr* d, uint32_t h);
// UDF and SVC occupy conditions 14 and 15 of this encoding and are taken by the row before, so
// only 0 to 13 arrive.
int dcdarm_DecodeT16CondBranch(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Branch(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16AddressArithmetic(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Extend(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Reverse(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16CompareBranch(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16PushPop(dcdarm_DecodedInstr* d, uint32_t h);
int dcdarm_DecodeT16Multiple(dcdarm_DecodedInstr* d, uint32_t h);
// The row demands bit 7 clear and a zero low nibble. Halfwords such as 0xbf80 have a zero low
// nibble too, but go on to dcdarm_DecodeT16It.
int dcdarm_DecodeT16Hint(dcdarm_DecodedInstr* d, uint32_t h);
// While the decoding context is active, Thumb instructions take their condition from cond_[slot_ &
// 3]. dcdarm_AdvanceItContext then steps the slot and ends the block after slots_ steps; called
// with wasActive false it changes nothing.
int dcdarm_DecodeT16It(dcdarm_DecodedInstr* d, uint32_t h);

// 16-bit Thumb printers.
void dcdarm_PrintT16AddSub3(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Movs(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16ShiftImm(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Imm8(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16DataProcessing(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16BranchExchange(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16HighRegisters(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16LoadLiteral(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16LoadStoreRegister(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16LoadStoreImm(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Exception(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Branch(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16AddressArithmetic(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16TwoRegisters(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16CompareBranch(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16PushPop(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Multiple(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16Hint(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT16It(uint32_t h, const dcdarm_DecodedInstr* d, qlog_Printer* p);

// Decode handlers of the 32-bit Thumb integer classes.
int dcdarm_DecodeT32TableBranch(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32ExclusiveSized(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Exclusive(dcdarm_DecodedInstr* d, uint32_t w);
// The table branch and both exclusive rows also fit this pattern, so rows 97 to 99 must stay ahead
// of row 100.
int dcdarm_DecodeT32Dual(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Multiple(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Pack(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32DataProcessing(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Parallel(dcdarm_DecodedInstr* d, uint32_t w);
// Serves classes 106 to 109: saturating addition, the reversals, SEL and CLZ, which A32 splits
// over four handlers.
int dcdarm_DecodeT32Misc(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Extend(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32ShiftRegister(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Multiply(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32LongMultiply(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Divide(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Msr(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Mrs(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Bitfield(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Saturate(dcdarm_DecodedInstr* d, uint32_t w);
// ADDW and SUBW take i:imm3:imm8 as a plain 12-bit number, and MOVW and MOVT put four more bits on
// top, so the pattern rules of ExpandThumbImm do not apply.
int dcdarm_DecodeT32WideImmediate(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Hint(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Udf(dcdarm_DecodedInstr* d, uint32_t w);
// The branch's own condition lies in bits 25..22. MSR, MRS, hints, CLREX, barriers and UDF use
// values 14 and 15 there and also match this row, so their rows must come first.
int dcdarm_DecodeT32CondBranch(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Branch(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeT32Preload(dcdarm_DecodedInstr* d, uint32_t w);
// Serves classes 135 to 138. Row 135 takes base register 15, so the other three forms never have
// it, and the preload rows ahead of them remove their overlapping words.
int dcdarm_DecodeT32LoadStore(dcdarm_DecodedInstr* d, uint32_t w);

// 32-bit Thumb integer printers ("(0x%04x 0x%04x)\t" prefix).
void dcdarm_PrintT32TableBranch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
// The two numbers of the prefix are the halves of w: 0xf3bf8f2f shows as 0xf3bf 0x8f2f.
void dcdarm_PrintT32ExclusiveSized(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Exclusive(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Dual(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Multiple(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Pack(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32DataProcessing(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Misc(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Extend(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32ShiftRegister(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Multiply(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Msr(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Mrs(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Bitfield(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Saturate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32WideImmediate(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Hint(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Clrex(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
// Decoding is shared with A32 through dcdarm_DecodeA32Barrier; the printer is separate, as the T32
// prefix differs.
void dcdarm_PrintT32Barrier(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Udf(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Branch(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32Preload(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintT32LoadStore(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);

// Advanced SIMD, A32 and T32 alike.
int dcdarm_DecodeSimdThreeSame(dcdarm_DecodedInstr* d, uint32_t w);
// The shared SIMD data-processing handlers meet two layouts: the bit that A32 holds in bit 24 is
// bit 28 in T32. Code that reads it must choose by instruction set.
int dcdarm_DecodeSimdConvertFixed(dcdarm_DecodedInstr* d, uint32_t w);
// The modified-immediate and fixed-point rows also match this pattern and come first, so bits
// 21..19 are never all zero here while bit 7 is clear.
int dcdarm_DecodeSimdShiftImm(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeSimdExtract(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeSimdTable(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeSimdTwoRegMisc(dcdarm_DecodedInstr* d, uint32_t w);
// The lowest set bit of bits 19..16 gives the element size and the bits above it the lane: 0110 is
// halfword lane 1.
int dcdarm_DecodeSimdDupScalar(dcdarm_DecodedInstr* d, uint32_t w);
// The VEXT, table, two-register and VDUP rows overlap this pattern and the scalar one, so both
// must be searched after them.
int dcdarm_DecodeSimdThreeDifferent(dcdarm_DecodedInstr* d, uint32_t w);
int dcdarm_DecodeSimdScalar(dcdarm_DecodedInstr* d, uint32_t w);
void dcdarm_PrintSimdThreeSame(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdConvertFixed(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdShiftImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdExtract(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdTable(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdTwoRegMisc(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdDupScalar(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdThreeDifferent(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
void dcdarm_PrintSimdScalar(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
// A32 uses top byte 0xf4 and T32 0xf9; the rows test nothing else but bit 20, which is clear.
int dcdarm_DecodeSimdStructures(dcdarm_DecodedInstr* d, uint32_t w);
void dcdarm_PrintSimdStructures(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
// dcdarm_SIMDConst spreads such an imm8 by a 0 to 31 index: index 15 turns 0x70 into 0x3f800000,
// the float 1.0, and index 30 widens each bit to a byte, so 0x81 becomes 0xff000000000000ff.
int dcdarm_DecodeSimdModifiedImm(dcdarm_DecodedInstr* d, uint32_t w);
void dcdarm_PrintSimdModifiedImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p);
