#pragma once
// x86 instruction forms and the decoder's constant tables. The tables are generated at
// build time from qfx86_tables.def (gen/qfx86_gen_tables.py); this header only declares
// them, with the types their rows use.

#include <stdint.h>

#include "frontend/qfx86_formids.h"

// One instruction form: its name (mnemonic_operands), the mnemonic the printer shows and
// the operand-layout class that tells the printer how to render the operands.
struct qfx86_Form {
  const char* name;
  const char* mnemonic;
  uint8_t layoutClass;
};

// Operand-layout class reserved for forms without printed operands.
constexpr uint8_t kQfx86NoOperandsClass = 202;

// Attribute bits of kQfx86FormAttrs.
enum : uint32_t {
  QFX86_ATTR_PSEUDO = 0x1,
  QFX86_ATTR_LOCKABLE = 0x2,
  QFX86_ATTR_SERIALIZING = 0x4,
  QFX86_ATTR_FAR_OR_SYSTEM = 0x8,
  QFX86_ATTR_CONDITIONAL = 0x10,
  QFX86_ATTR_RELATIVE_BRANCH = 0x20,
  QFX86_ATTR_INDIRECT_JUMP = 0x40,
  QFX86_ATTR_DIRECT_CALL = 0x80,
  QFX86_ATTR_INDIRECT_CALL = 0x100,
  QFX86_ATTR_RETURN = 0x200,
  QFX86_ATTR_OPCODE_REG = 0x400,
  QFX86_ATTR_GROUP = 0x800,
  QFX86_ATTR_X87 = 0x1000,
  QFX86_ATTR_MMX = 0x2000,
  QFX86_ATTR_SSE_INT = 0x4000,
  QFX86_ATTR_SSE_FP = 0x8000,
  QFX86_ATTR_MEMORY_ONLY = 0x10000,
  QFX86_ATTR_BYTE_REG = 0x20000,
  QFX86_ATTR_BYTE_RM = 0x40000,
  QFX86_ATTR_DISP32 = 0x80000,
  QFX86_ATTR_VEX_CAPABLE = 0x100000,
  QFX86_ATTR_VEX_ONLY = 0x200000,
  QFX86_ATTR_VEX_128 = 0x400000,
  QFX86_ATTR_VEX_256_ONLY = 0x800000,
  QFX86_ATTR_MOVSS = 0x1000000,
  QFX86_ATTR_NOT_REAL_MODE = 0x2000000,
};

// Operand rules of kQfx86OperandRules, derived from the operand letters of each form.
enum : uint8_t {
  QFX86_RULE_RM_MEMORY = 0x1,      // the ModRM rm operand must be memory (M)
  QFX86_RULE_RM_REGISTER = 0x2,    // the ModRM rm operand must be a register (U, N, R)
  QFX86_RULE_VVVV = 0x4,           // VEX.vvvv names an operand; otherwise it must be 1111
  QFX86_RULE_VVVV_REG_ONLY = 0x8,  // ... only in the register form (vmovss, vmovsd)
  QFX86_RULE_VEX_W0 = 0x10,        // a VEX-only vector form: VEX.W1 is undefined
};

// Status-flag masks of the flags-effect table and of qfx86_DecodedInsn.
enum : uint8_t {
  QFX86_FLAG_CF = 0x01,
  QFX86_FLAG_ZF = 0x02,
  QFX86_FLAG_SF = 0x04,
  QFX86_FLAG_OF = 0x08,
  QFX86_FLAG_PF = 0x10,
  QFX86_FLAG_AF = 0x20,
  QFX86_FLAGS_ALL = 0x3f,
};

struct qfx86_FlagsEffect {
  uint8_t read;
  uint8_t written;
  uint8_t undefined;
};

// Operand kinds of the layout classes: the addressing letters of the form names (E, G,
// I, ...), fixed registers, and x87 memory operands by their type.
enum qfx86_OperandKind : uint8_t {
  QFX86_OPK_A, QFX86_OPK_B, QFX86_OPK_C, QFX86_OPK_D, QFX86_OPK_E, QFX86_OPK_F,
  QFX86_OPK_G, QFX86_OPK_H, QFX86_OPK_I, QFX86_OPK_J, QFX86_OPK_L, QFX86_OPK_M,
  QFX86_OPK_N, QFX86_OPK_O, QFX86_OPK_P, QFX86_OPK_Q, QFX86_OPK_R, QFX86_OPK_U,
  QFX86_OPK_V, QFX86_OPK_W, QFX86_OPK_X, QFX86_OPK_Y,
  QFX86_OPK_FIXED_AL, QFX86_OPK_FIXED_CL, QFX86_OPK_FIXED_DL, QFX86_OPK_FIXED_BL,
  QFX86_OPK_FIXED_AH, QFX86_OPK_FIXED_CH, QFX86_OPK_FIXED_DH, QFX86_OPK_FIXED_BH,
  QFX86_OPK_FIXED_EAX, QFX86_OPK_FIXED_ECX, QFX86_OPK_FIXED_EDX, QFX86_OPK_FIXED_EBX,
  QFX86_OPK_FIXED_ESP, QFX86_OPK_FIXED_EBP, QFX86_OPK_FIXED_ESI, QFX86_OPK_FIXED_EDI,
  QFX86_OPK_FIXED_AX, QFX86_OPK_FIXED_DX,
  QFX86_OPK_FIXED_ES, QFX86_OPK_FIXED_CS, QFX86_OPK_FIXED_SS, QFX86_OPK_FIXED_DS,
  QFX86_OPK_FIXED_FS, QFX86_OPK_FIXED_GS,
  QFX86_OPK_FIXED_ONE, QFX86_OPK_FIXED_S0, QFX86_OPK_FIXED_SI,
  QFX86_OPK_X87MEM_FP32, QFX86_OPK_X87MEM_FP64, QFX86_OPK_X87MEM_FP80,
  QFX86_OPK_X87MEM_I16, QFX86_OPK_X87MEM_I32, QFX86_OPK_X87MEM_I64,
};

// Operand size letters (ps/pd/ss/sd are folded into dq/d/q: only the width matters).
enum qfx86_OperandSizeCode : uint8_t {
  QFX86_OPS_NONE, QFX86_OPS_B, QFX86_OPS_W, QFX86_OPS_D, QFX86_OPS_Q, QFX86_OPS_DQ,
  QFX86_OPS_QQ, QFX86_OPS_V, QFX86_OPS_Z, QFX86_OPS_Y, QFX86_OPS_P, QFX86_OPS_S,
};

struct qfx86_LayoutOperand {
  qfx86_OperandKind kind;
  qfx86_OperandSizeCode size;
};

struct qfx86_Layout {
  uint8_t count;
  qfx86_LayoutOperand ops[4];
};

// Number of opcode maps: one-byte, 0F, 66 0F, F2 0F, F3 0F, 0F38 (none, 66, F2, F3),
// 0F3A (none, 66, F2).
constexpr int kQfx86OpcodeMaps = 12;

extern const qfx86_Form kQfx86Forms[QFX86_FORM_COUNT];
extern const uint32_t kQfx86FormAttrs[QFX86_FORM_COUNT];
extern const uint8_t kQfx86OperandRules[QFX86_FORM_COUNT];
extern const uint16_t kQfx86OpcodeMap[kQfx86OpcodeMaps][256];
// Per opcode of maps 0 and 1 (index map * 256 + opcode).
extern const uint8_t kQfx86ModrmPresent[512];
extern const uint8_t kQfx86ImmSize32[512];
extern const uint8_t kQfx86ImmSize16[512];
// Per group form (form - QFX86_GRP_BEGIN): the row used with a register operand and the
// row used with a memory operand.
extern const uint8_t kQfx86GroupRows[QFX86_FORM_COUNT - QFX86_GRP_BEGIN][2];
extern const uint16_t kQfx86GroupRowContent[kQfx86GroupRowCount][8];
// Per pseudo form (form - QFX86_PROCESSED): the form in 64-bit code and in legacy code.
extern const uint16_t kQfx86PseudoForms[QFX86_GRP_BEGIN - QFX86_PROCESSED][2];
// Base register of the 16-bit addressing rows (rm 0-7).
extern const uint8_t kQfx86Base16[8];
// Indexed by (64-bit code << 2) + (REX.W << 1) + (32-bit operand flag), then by form.
extern const uint8_t kQfx86OperandSize[8][QFX86_FORM_COUNT];
extern const qfx86_FlagsEffect kQfx86FlagsEffect[QFX86_FORM_COUNT];
extern const qfx86_Layout kQfx86Layouts[kQfx86LayoutCount];
