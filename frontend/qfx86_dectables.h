#pragma once
// The decoder's own views of the form tables, derived from them at compile time
// (qfx86_tables.cpp): one entry per opcode of each map in each mode and one record per form,
// so that decoding an instruction reads a few table rows instead of walking the pseudo and
// group forms and testing the attributes one by one.

#include <stdint.h>

#include "frontend/qfx86_tables.h"

// Bits of qfx86_OpcodeEntry::bits.
enum : uint8_t {
  QFX86_OPC_MODRM = 0x1,      // a ModRM byte follows the opcode
  QFX86_OPC_GROUP = 0x2,      // `form` is a group form: ModRM reg (and rm) choose the member
  QFX86_OPC_FORCE_REG = 0x4,  // 0F 20-23: mod is ignored, the operand is always a register
  QFX86_OPC_IMM_NOT_TEST = 0x8,  // F6, F7: only /0 and /1 (test) take the immediate
  QFX86_OPC_IMM_MOFFS = 0x10,    // A0-A3: the immediate is an address of the address size
  QFX86_OPC_IMM_REXW64 = 0x20,   // B8-BF: REX.W makes the immediate 8 bytes
};

// One opcode of one map as one mode decodes it.
struct qfx86_OpcodeEntry {
  uint16_t form;  // the final form (the mode's pseudo form chosen), or a group form
  uint8_t bits;   // QFX86_OPC_*
  uint8_t imm;    // immediate bytes: low nibble with a 32- or 64-bit operand, high with 16-bit
};
static_assert(sizeof(qfx86_OpcodeEntry) == 4);

// Situations of an instruction that some forms refuse (qfx86_FormDecodeInfo::forbidden).
enum : uint16_t {
  QFX86_SIT_ANY = 0x1,         // every instruction: forms never accepted (256-bit VEX only)
  QFX86_SIT_NO_MEM = 0x2,      // no memory operand
  QFX86_SIT_MODRM_REG = 0x4,   // a ModRM byte naming a register
  QFX86_SIT_MEM = 0x8,         // a memory operand
  QFX86_SIT_BAD = 0x10,        // lock without memory, VEX.L = 1, EVEX: refused by every form
  QFX86_SIT_LOCK_MEM = 0x20,   // lock with a memory operand
  QFX86_SIT_VEX = 0x40,
  QFX86_SIT_NO_VEX = 0x80,
  QFX86_SIT_REAL = 0x100,      // real mode
  QFX86_SIT_VVVV = 0x200,      // VEX.vvvv other than 1111
  QFX86_SIT_VVVV_MEM = 0x400,  // ... with a memory operand
  QFX86_SIT_VEX_W1 = 0x800,
};

// Bits of qfx86_FormDecodeInfo::bits.
enum : uint8_t {
  QFX86_FDI_OPCODE_REG = 0x1,  // the register is in the opcode's low three bits
  QFX86_FDI_BYTE_REG = 0x2,
  QFX86_FDI_BYTE_RM = 0x4,
  QFX86_FDI_DISP32 = 0x8,
  QFX86_FDI_FAILED = 0x10,  // undefined or unimplemented
  QFX86_FDI_WRITES_ALL = 0x20,  // writes every status flag (none, when a REP prefix may run it zero times)
};

// What the decoder needs of one form.
struct qfx86_FormDecodeInfo {
  uint8_t flagsRead, flagsWritten, flagsUndefined;  // as the decoded record holds them
  uint8_t bits;  // QFX86_FDI_*
  uint16_t forbidden;  // QFX86_SIT_*: any of them makes the instruction undefined
  uint8_t pad[2];
  uint8_t opSize[8];  // kQfx86OperandSize's row for the form
};
static_assert(sizeof(qfx86_FormDecodeInfo) == 16);

// Bits of qfx86_FastEntry::fast.
enum : uint8_t {
  QFX86_FAST_REX = 0x1,  // a REX prefix
  // Not an opcode the shortcut decodes: a legacy prefix, VEX, EVEX, the 0F 38 and 0F 3A
  // escapes, or a move to or from a control or debug register, which ignores mod.
  QFX86_FAST_SLOW = 0x2,
  QFX86_FAST_ESCAPE = 0x4,  // 0F: the next byte is an opcode of the 0F map (unless 38 or 3A)
  QFX86_FAST_NOP = 0x8,     // 90: nop, pause or an exchange with r8
  // Without a lock prefix (and without VEX) the form refuses a memory operand / a register
  // operand or no ModRM byte at all; both for an undefined or unimplemented form. Group
  // entries leave them clear: their members decide.
  QFX86_FAST_REFUSE_MEM = 0x10,
  QFX86_FAST_REFUSE_REG = 0x20,
};

// One opcode of one map of 64-bit code with what the decoder needs of its form, so that the
// shortcut for the common instructions reads one row. The first six bytes and the last four
// are laid out as in qfx86_FormDecodeInfo, so that the shortcut's prefixed copy can take a
// group member's from its form's row.
struct qfx86_FastEntry {
  uint8_t flagsRead, flagsWritten, flagsUndefined;
  uint8_t bits;        // QFX86_FDI_*
  uint16_t forbidden;  // QFX86_SIT_*
  // The final form; for a group form the group row with a register operand (low byte) and
  // with a memory operand (high byte).
  uint16_t form;
  uint8_t opc;   // QFX86_OPC_*
  uint8_t imm;   // as qfx86_OpcodeEntry::imm
  uint8_t fast;  // QFX86_FAST_*
  uint8_t opcodeReg;  // the register in the opcode's low three bits, for forms that take one
  uint8_t opSize[4];  // the 64-bit half of the form's operand sizes: [REX.W][32-bit operand]
};
static_assert(sizeof(qfx86_FastEntry) == 16);

// [64-bit code][map][opcode]
struct qfx86_OpcodeEntries {
  qfx86_OpcodeEntry e[2][kQfx86OpcodeMaps][256];
};
// [64-bit code][group row][field]: the member with the mode's pseudo form chosen (processed
// slots already undefined), or a second-level group form.
struct qfx86_GroupMembers {
  uint16_t f[2][kQfx86GroupRowCount][8];
};
struct qfx86_FormDecodeInfos {
  qfx86_FormDecodeInfo f[QFX86_FORM_COUNT];
};
// [map][opcode], 64-bit code only.
struct qfx86_FastEntries {
  qfx86_FastEntry e[kQfx86OpcodeMaps][256];
};
extern const qfx86_OpcodeEntries kQfx86OpcodeEntries;
extern const qfx86_GroupMembers kQfx86GroupMembers;
extern const qfx86_FormDecodeInfos kQfx86FormDecodeInfo;
extern const qfx86_FastEntries kQfx86FastEntries;
// [group row][field], 64-bit code only: each member as a qfx86_FastEntry with its refusals,
// and QFX86_FAST_SLOW for a second-level group.
struct qfx86_FastGroupMembers {
  qfx86_FastEntry m[kQfx86GroupRowCount][8];
};
extern const qfx86_FastGroupMembers kQfx86FastGroupMembers;
