#pragma once
// The ARM instruction decoder: classifies one instruction word of the host processor and
// fills a decoded-instruction record; the printers (dcdarm_print.h) turn it into text.
//
// Four instruction sets share one class numbering: A32 1..68, T16 69..96, T32 97..165,
// A64 166..223. Each set is an ordered list of (mask, value) classes searched from its
// first class; its last searched class has mask 0 and matches every word, and one more
// unreachable row of mask 0 follows it. A64 words are decoded by their printers; A32, T16
// and T32 classes by handlers of their own, the VFP and Advanced SIMD classes of T32 sharing
// the A32 handlers and printers.
#include <stdint.h>

struct dcdarm_DecodingContext;

// Flags of the decoded-instruction record.
inline constexpr uint32_t kDcdarmFlagException = 1u << 1;  // SVC, UDF
inline constexpr uint32_t kDcdarmFlagDirectBranch = 1u << 2;
inline constexpr uint32_t kDcdarmFlagWritesPc = 1u << 4;
inline constexpr uint32_t kDcdarmFlagReturn = 1u << 6;
inline constexpr uint32_t kDcdarmFlagThumb = 1u << 7;  // input: Thumb state
inline constexpr uint32_t kDcdarmFlagThumb16 = 1u << 9;  // output: a 16-bit Thumb instruction
inline constexpr uint32_t kDcdarmFlagNoCondition = 1u << 10;

// Operation numbers the decoder itself assigns (rows of kDcdarmOperations).
inline constexpr uint32_t kDcdarmOpUdf = 402;
inline constexpr uint32_t kDcdarmOpInvalid = 403;
inline constexpr uint32_t kDcdarmOpUnsupported = 404;
inline constexpr int kDcdarmOperationCount = 405;

// Results of dcdarm_DecodeInstruction.
inline constexpr int kDcdarmDecoded = 0;
inline constexpr int kDcdarmNotDecoded = 2;

// The architecture value every caller of this system passes: anything but 3 and 4 is A64.
inline constexpr uint32_t kDcdarmArchA64 = 5;
inline constexpr uint32_t kDcdarmArchA32 = 4;

enum dcdarm_InstrSet : uint32_t { kDcdarmA32 = 0, kDcdarmT16 = 1, kDcdarmT32 = 2, kDcdarmA64 = 3 };

// The class range of each instruction set; `built` says whether every class has its handler.
struct dcdarm_SetInfo {
  const char* name;
  int firstClass;
  int catchAllClass;  // the last searched class, mask 0
  bool built;
};
inline constexpr dcdarm_SetInfo kDcdarmSets[4] = {
    {"A32", 1, 67, true},
    {"T16", 69, 95, true},
    {"T32", 97, 164, true},
    {"A64", 166, 222, true},
};
inline constexpr int kDcdarmClassCount = 224;  // class numbers 1..223, index 0 unused

// The A64 classes a caller may name.
inline constexpr int kDcdarmA64TrapWord = 188;  // the compiled-code tester's trap word
inline constexpr int kDcdarmA64TopByteZero = 221;
inline constexpr int kDcdarmA64Other = 222;

struct dcdarm_Operand2 {
  uint32_t kind;  // 0 immediate, 1 register shifted by an immediate, 2 by a register
  uint32_t value;  // register number or immediate
  uint32_t shiftKind;  // LSL, LSR, ASR, ROR, RRX
  uint32_t subtract;  // load/store offsets
  uint32_t shift;  // shift amount or shift register
};

struct dcdarm_DecodedInstr {
  uint32_t op;
  int32_t imm;
  int32_t cond;
  uint32_t rn;
  uint32_t rd;
  uint32_t r2;
  dcdarm_Operand2 operand2;
  uint32_t groupWord;  // per-group values (VFP first register, pre-index and write-back bits)
  uint8_t groupBytes[4];  // per-group sizes (access size in bytes)
  uint64_t constant;  // modified immediates replicated to 64 bits; fraction bits
  int32_t cls;
  uint32_t flags;
  uint16_t flagUse;  // low nibble flags read, next nibble flags written
  dcdarm_DecodingContext* context_p_;
  uint32_t architecture;
};

struct dcdarm_DecodingContext {
  const dcdarm_DecodedInstr* it_p_;  // the IT instruction that opened the block
  uint8_t active_;
  uint8_t slot_;  // 0..3
  uint8_t slots_;  // 1..4
  uint8_t cond_[4];
};

// The handler and printer tables hold AArch32 class c at index c - 1 and A64 class c at
// index c; index 165 stays empty.
constexpr int dcdarm_TableIndex(int cls) { return cls >= 166 ? cls : cls - 1; }

struct dcdarm_ClassPattern {
  uint32_t mask;
  uint32_t value;
};
struct dcdarm_ClassPatternTable {
  dcdarm_ClassPattern rows[kDcdarmClassCount];
};
extern const dcdarm_ClassPatternTable kDcdarmClassPatterns;

struct dcdarm_Operation {
  const char* internal;
  const char* mnemonic;
};
// Indexed by operation number (the rows are in dcdarm_ops.h).
struct dcdarm_OperationTable {
  dcdarm_Operation rows[kDcdarmOperationCount];
};
extern const dcdarm_OperationTable kDcdarmOperations;

// Prepares a record as the listing does before each instruction: condition always, no flags
// (or Thumb state), the high nibble of the flag-use field kept.
void dcdarm_PrepareRecord(dcdarm_DecodedInstr* d, uint32_t architecture, bool thumb,
                          dcdarm_DecodingContext* context);

// Moves the IT context past the instruction just decoded: `wasActive` is whether a block was
// open before it. The IT instruction that opens a block leaves it at its first slot; each
// instruction inside a block moves to the next slot, and the block closes after its last.
void dcdarm_AdvanceItContext(dcdarm_DecodingContext* context, bool wasActive);

// The instruction set the record selects.
dcdarm_InstrSet dcdarm_SetOf(const dcdarm_DecodedInstr* d, bool thumb16);

// Decodes the instruction at `code` (little-endian) into the record the caller prepared;
// returns kDcdarmDecoded, or kDcdarmNotDecoded when the instruction is unsupported or invalid.
int dcdarm_DecodeInstruction(dcdarm_DecodedInstr* d, const uint8_t* code);

// The class number of an A64 word (166..222).
int dcdarm_ClassOfA64(uint32_t word);

// Advanced SIMD modified immediate: the index op:cmode (0..31) and imm8 abcdefgh.
struct dcdarm_SIMDConst {
  uint32_t index;
  uint32_t imm8;
  uint64_t getConst() const;
  uint32_t getElemSizeLog() const;
};
