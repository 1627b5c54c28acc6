#pragma once
// The x86 / x86-64 instruction decoder: one instruction's bytes become a
// qfx86_DecodedInsn naming its form, operand fields, displacement, immediate, length,
// segment and prefix and mode flags.

#include <stdint.h>

#include "frontend/qfx86_tables.h"

struct qfx86_DecodedInsn {
  uint32_t form;    // qfx86_FormId
  uint32_t reg;     // ModRM reg with REX.R; bit 31 marks AH, CH, DH, BH
  uint32_t rm;      // ModRM rm with REX.B, or the opcode register; bit 31 marks AH..BH
  uint32_t base;    // base register of the memory operand
  uint32_t index;   // index register (4 without REX.X: none)
  uint32_t scale;   // SIB scale bits, the shift count of the index
  uint32_t vvvv;    // VEX.vvvv, already inverted
  int32_t disp;
  uint8_t imm[8];   // immediate bytes as they stand, immLen of them valid
  int8_t immLen;
  uint8_t opSize;   // operand size of the form in bytes
  uint8_t length;   // instruction length, prefixes included
  uint8_t modrmOffset;
  uint32_t segment;  // QFX86_SEG_*
  uint32_t flags;    // QFX86_INSN_*: prefix, addressing and mode bits
  uint32_t codeBase;  // code-segment base; input, the decoder leaves it alone
  uint8_t flagsRead;  // QFX86_FLAG_* masks of the form's status-flag effects
  uint8_t flagsWritten;
  uint8_t flagsUndefined;
};
static_assert(sizeof(qfx86_DecodedInsn) == 60);

enum : uint32_t {
  QFX86_INSN_MEM = 0x1,
  QFX86_INSN_BASE = 0x2,
  QFX86_INSN_INDEX = 0x4,
  QFX86_INSN_RIP = 0x8,
  QFX86_INSN_OP32 = 0x10,
  QFX86_INSN_ADDR32 = 0x20,  // 64-bit addresses in 64-bit code
  QFX86_INSN_REXW = 0x40,
  QFX86_INSN_LOCK = 0x80,
  QFX86_INSN_REP = 0x100,    // F3, or VEX pp = 2
  QFX86_INSN_REPNE = 0x200,  // F2, or VEX pp = 3
  QFX86_INSN_OPSIZE = 0x400,  // 66 without F2/F3, or VEX pp = 1
  QFX86_INSN_MAP_0F3A = 0x800,
  QFX86_INSN_MAP_0F38 = 0x1000,
  QFX86_INSN_VEX = 0x2000,
  QFX86_INSN_VEX_L = 0x4000,
  QFX86_INSN_CODE64 = 0x8000,
  QFX86_INSN_REAL_MODE = 0x10000,
  QFX86_INSN_RIP_VALUE = 0x20000,  // set by the trace acquisition: imm holds the operand
};

// The caller's mode bits before each call.
constexpr uint32_t kQfx86Mode64 = QFX86_INSN_CODE64 | QFX86_INSN_OP32 | QFX86_INSN_ADDR32;
constexpr uint32_t kQfx86Mode32 = QFX86_INSN_OP32 | QFX86_INSN_ADDR32;
constexpr uint32_t kQfx86Mode16 = 0;

enum : uint32_t {
  QFX86_SEG_ES = 0,
  QFX86_SEG_CS = 1,
  QFX86_SEG_SS = 2,
  QFX86_SEG_DS = 3,
  QFX86_SEG_FS = 4,
  QFX86_SEG_GS = 5,
};

// Bit 31 of reg/rm: the byte register 4-7 is AH, CH, DH, BH rather than SPL..DIL.
constexpr uint32_t kQfx86HighByteReg = 0x80000000u;

// Results of qfx86_DecodeInstruction.
enum : int {
  QFX86_DECODE_OK = 0,
  QFX86_DECODE_TOO_LONG = 1,   // form gp, length 15
  QFX86_DECODE_UNDEFINED = 2,  // form undefined or unimpl
};

// Prepares a record for decoding: mode bits, segment ds, no operand size, code base.
inline void qfx86_PrepareInsn(qfx86_DecodedInsn* insn, uint32_t mode, uint32_t codeBase) {
  insn->flags = mode;
  insn->segment = QFX86_SEG_DS;
  insn->opSize = 0;
  insn->codeBase = codeBase;
}

// Decodes the instruction at `bytes`, reading at most `limit` bytes (and never more than
// the 15 an instruction may have). An instruction cut short by the limit decodes as
// undefined with `length` = the bytes available. The record must have been prepared (see
// qfx86_PrepareInsn); `length` always tells how many bytes were consumed.
int qfx86_DecodeInstruction(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit);
// The same without the shortcut for the common instructions of 64-bit code, which the
// tests hold against it.
int qfx86_DecodeInstructionGeneral(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit);
