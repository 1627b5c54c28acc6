/*
 * Numbers the armir opcodes and describes them from one X-macro list, expanded once into the
 * armir_Opcode enum and once into kArmirOpInfo, so an opcode number is also the index of its row.
 * The row's format number leads on to kArmirOpndFormats, where the helpers check operand counts
 * and the register kind at each position. The data is constant and the helpers are constexpr, so
 * the same look-ups serve static_assert and run-time code. The helpers index without a range test:
 * callers must pass an opcode below kArmirOpcodeCount or a format below kArmirFormatCount.
 */
#pragma once
// The two property tables of the armir: one row per opcode (name, group, operand format,
// attribute print mask, write-back flag, cost class) and one row per operand format (source
// and destination counts, and the register kinds and immediate classes each position
// admits). Opcode, group and format numbers are what every stage and dump use, so the rows
// are numbered here once and checked below when the tables are compiled.
#include <stdint.h>

#include "optimizer/armir.h"

// A group need not be a contiguous run of opcodes, because later rows sit at the end of the list.
// Test group_ rather than an opcode range.
enum armir_OpGroup : uint32_t {
  ARMIR_GROUP_ALU,         // add .. bic
  ARMIR_GROUP_SHIFT,
  // Covers opcodes 10 to 12 and also sbfiz at 197, so a range test on the first three would miss
  // one.
  ARMIR_GROUP_BITFIELD,
  ARMIR_GROUP_COMPARE,     // cmp cmn tst ccmp ccmn
  ARMIR_GROUP_MULDIV,
  // Also holds csel, which picks one of two sources by the flags, and extr, which reads two
  // registers and a literal.
  ARMIR_GROUP_MOVE,        // moves and unary integer operations
  // The string opers carry a memory size as well but have their own group, so a test for this
  // group alone does not catch them.
  ARMIR_GROUP_MEMORY,      // integer, FP and vector loads and stores
  ARMIR_GROUP_MCTP,
  ARMIR_GROUP_GUESTFLAGS,  // calcgf gf2zf
  ARMIR_GROUP_CONTROL,     // mcall mexit mfallback branch cbranch leave cleave call dcall
  // Split over the numbering: opcodes 56 to 62, then jtable and jtaddr at 195 and 196.
  ARMIR_GROUP_RTCONTEXT,   // runtime-context accesses
  // Scalar-style and conversion rows from 65 to 83 and 156 to 182, plus the two fnanfix rows at
  // 193 and 194.
  ARMIR_GROUP_FP,
  ARMIR_GROUP_SIMD,
  ARMIR_GROUP_MISC,        // prefetch barrier vpi
  ARMIR_GROUP_PSEUDO,      // phi edef euse begin end
  ARMIR_GROUP_STRING,      // rep_movs rep_stos
  // Follows the last group, so it equals 16 and serves as the upper bound for group_. A new group
  // belongs before it.
  kArmirGroupCount
};

// X(ENUM, name, group, format, print mask, writeback, cost), in opcode order. Opcodes 76
// and 77 share the name "fmov32" (general to FP/SIMD, and back): look-ups by name must not
// assume names are unique.
#define ARMIR_OPCODE_ROWS(X) \
  X(ADD,         "add",        ARMIR_GROUP_ALU,        0, 0x41  , 0, 1) /*   0 */ \
  X(SUB,         "sub",        ARMIR_GROUP_ALU,        0, 0x41  , 0, 1) /*   1 */ \
  X(OR,          "or",         ARMIR_GROUP_ALU,        1, 0x41  , 0, 1) /*   2 */ \
  X(XOR,         "xor",        ARMIR_GROUP_ALU,        1, 0x41  , 0, 1) /*   3 */ \
  X(AND,         "and",        ARMIR_GROUP_ALU,        1, 0x41  , 0, 1) /*   4 */ \
  X(BIC,         "bic",        ARMIR_GROUP_ALU,        1, 0x41  , 0, 1) /*   5 */ \
  X(LSL,         "lsl",        ARMIR_GROUP_SHIFT,      2, 0x40  , 0, 1) /*   6 */ \
  X(LSR,         "lsr",        ARMIR_GROUP_SHIFT,      2, 0x40  , 0, 1) /*   7 */ \
  X(ASR,         "asr",        ARMIR_GROUP_SHIFT,      2, 0x40  , 0, 1) /*   8 */ \
  X(ROR,         "ror",        ARMIR_GROUP_SHIFT,      2, 0x40  , 0, 1) /*   9 */ \
  X(SBFX,        "sbfx",       ARMIR_GROUP_BITFIELD,   3, 0x40  , 0, 2) /*  10 */ \
  X(UBFX,        "ubfx",       ARMIR_GROUP_BITFIELD,   3, 0x40  , 0, 2) /*  11 */ \
  X(BFI,         "bfi",        ARMIR_GROUP_BITFIELD,   4, 0x40  , 0, 2) /*  12 */ \
  X(CMP,         "cmp",        ARMIR_GROUP_COMPARE,    5, 0x41  , 0, 1) /*  13 */ \
  X(CMN,         "cmn",        ARMIR_GROUP_COMPARE,    5, 0x41  , 0, 1) /*  14 */ \
  X(TST,         "tst",        ARMIR_GROUP_COMPARE,    6, 0x41  , 0, 1) /*  15 */ \
  X(CCMP,        "ccmp",       ARMIR_GROUP_COMPARE,    7, 0x42  , 0, 1) /*  16 */ \
  X(CCMN,        "ccmn",       ARMIR_GROUP_COMPARE,    7, 0x42  , 0, 1) /*  17 */ \
  X(MUL,         "mul",        ARMIR_GROUP_MULDIV,     8, 0x40  , 0, 2) /*  18 */ \
  X(MADD,        "madd",       ARMIR_GROUP_MULDIV,    10, 0x40  , 0, 2) /*  19 */ \
  X(UMULH,       "umulh",      ARMIR_GROUP_MULDIV,     8, 0x40  , 0, 2) /*  20 */ \
  X(SMULH,       "smulh",      ARMIR_GROUP_MULDIV,     8, 0x40  , 0, 2) /*  21 */ \
  X(UMULL,       "umull",      ARMIR_GROUP_MULDIV,     9, 0x40  , 0, 3) /*  22 */ \
  X(SMULL,       "smull",      ARMIR_GROUP_MULDIV,     9, 0x40  , 0, 3) /*  23 */ \
  X(UDIV,        "udiv",       ARMIR_GROUP_MULDIV,     8, 0x40  , 0, 9) /*  24 */ \
  X(SDIV,        "sdiv",       ARMIR_GROUP_MULDIV,     8, 0x40  , 0, 9) /*  25 */ \
  X(MOV,         "mov",        ARMIR_GROUP_MOVE,      11, 0x40  , 0, 1) /*  26 */ \
  X(SXT,         "sxt",        ARMIR_GROUP_MOVE,      12, 0x44  , 0, 2) /*  27 */ \
  X(UXT,         "uxt",        ARMIR_GROUP_MOVE,      12, 0x44  , 0, 2) /*  28 */ \
  X(CSEL,        "csel",       ARMIR_GROUP_MOVE,      13, 0x42  , 0, 1) /*  29 */ \
  X(EXTR,        "extr",       ARMIR_GROUP_MOVE,      14, 0x40  , 0, 1) /*  30 */ \
  X(REV,         "rev",        ARMIR_GROUP_MOVE,      12, 0x40  , 0, 1) /*  31 */ \
  X(RBIT,        "rbit",       ARMIR_GROUP_MOVE,      12, 0x40  , 0, 1) /*  32 */ \
  X(CLZ,         "clz",        ARMIR_GROUP_MOVE,      12, 0x40  , 0, 1) /*  33 */ \
  X(MVN,         "mvn",        ARMIR_GROUP_MOVE,      11, 0x40  , 0, 1) /*  34 */ \
  X(NEG,         "neg",        ARMIR_GROUP_MOVE,      12, 0x40  , 0, 1) /*  35 */ \
  X(LDR,         "ldr",        ARMIR_GROUP_MEMORY,    15, 0x3c  , 0, 2) /*  36 */ \
  X(LDRIA,       "ldria",      ARMIR_GROUP_MEMORY,    16, 0x4   , 1, 3) /*  37 */ \
  X(STR,         "str",        ARMIR_GROUP_MEMORY,    19, 0x3c  , 0, 0) /*  38 */ \
  X(STRDB,       "strdb",      ARMIR_GROUP_MEMORY,    20, 0x4   , 1, 0) /*  39 */ \
  X(LDP,         "ldp",        ARMIR_GROUP_MEMORY,    17, 0x4   , 0, 2) /*  40 */ \
  X(LDPIA,       "ldpia",      ARMIR_GROUP_MEMORY,    18, 0x4   , 1, 3) /*  41 */ \
  X(STP,         "stp",        ARMIR_GROUP_MEMORY,    21, 0x4   , 0, 0) /*  42 */ \
  X(STPDB,       "stpdb",      ARMIR_GROUP_MEMORY,    22, 0x4   , 1, 0) /*  43 */ \
  X(MCTP,        "mctp",       ARMIR_GROUP_MCTP,      23, 0     , 0, 1) /*  44 */ \
  X(MCALL,       "mcall",      ARMIR_GROUP_CONTROL,   24, 0     , 0, 1) /*  45 */ \
  X(MEXIT,       "mexit",      ARMIR_GROUP_CONTROL,   25, 0x2   , 0, 0) /*  46 */ \
  X(MFALLBACK,   "mfallback",  ARMIR_GROUP_CONTROL,   26, 0x2   , 0, 0) /*  47 */ \
  X(CALCGF,      "calcgf",     ARMIR_GROUP_GUESTFLAGS, 31, 0x80  , 0, 0) /*  48 */ \
  X(GF2ZF,       "gf2zf",      ARMIR_GROUP_GUESTFLAGS, 32, 0x80  , 0, 0) /*  49 */ \
  X(BRANCH,      "branch",     ARMIR_GROUP_CONTROL,   33, 0x2   , 0, 0) /*  50 */ \
  X(CBRANCH,     "cbranch",    ARMIR_GROUP_CONTROL,   34, 0x42  , 0, 0) /*  51 */ \
  X(LEAVE,       "leave",      ARMIR_GROUP_CONTROL,   27, 0x2   , 0, 0) /*  52 */ \
  X(CLEAVE,      "cleave",     ARMIR_GROUP_CONTROL,   28, 0x42  , 0, 0) /*  53 */ \
  X(CALL,        "call",       ARMIR_GROUP_CONTROL,   29, 0     , 0, 0) /*  54 */ \
  X(DCALL,       "dcall",      ARMIR_GROUP_CONTROL,   30, 0     , 0, 0) /*  55 */ \
  X(PUTRC,       "putrc",      ARMIR_GROUP_RTCONTEXT, 37, 0     , 0, 0) /*  56 */ \
  X(PUTRC2,      "putrc2",     ARMIR_GROUP_RTCONTEXT, 38, 0     , 1, 0) /*  57 */ \
  X(GETRC,       "getrc",      ARMIR_GROUP_RTCONTEXT, 36, 0     , 0, 0) /*  58 */ \
  X(GETRC_RET,   "getrc_ret",  ARMIR_GROUP_RTCONTEXT, 36, 0     , 0, 0) /*  59 */ \
  X(GETDJC,      "getdjc",     ARMIR_GROUP_RTCONTEXT, 36, 0     , 0, 0) /*  60 */ \
  X(GETDCC,      "getdcc",     ARMIR_GROUP_RTCONTEXT, 36, 0     , 0, 0) /*  61 */ \
  X(GDCC_ADDR,   "gdcc_addr",  ARMIR_GROUP_RTCONTEXT, 39, 0     , 0, 0) /*  62 */ \
  X(FLDR,        "fldr",       ARMIR_GROUP_MEMORY,    43, 0x24  , 0, 1) /*  63 */ \
  X(FSTR,        "fstr",       ARMIR_GROUP_MEMORY,    44, 0x24  , 0, 1) /*  64 */ \
  X(F32TOS32,    "f32tos32",   ARMIR_GROUP_FP,        50, 0     , 0, 4) /*  65 */ \
  X(S32TOF64,    "s32tof64",   ARMIR_GROUP_FP,        50, 0     , 0, 4) /*  66 */ \
  X(F64TOS32,    "f64tos32",   ARMIR_GROUP_FP,        50, 0x1000, 0, 4) /*  67 */ \
  X(F32TOF64,    "f32tof64",   ARMIR_GROUP_FP,        50, 0     , 0, 4) /*  68 */ \
  X(F64TOF32,    "f64tof32",   ARMIR_GROUP_FP,        50, 0     , 0, 4) /*  69 */ \
  X(ITOF,        "itof",       ARMIR_GROUP_FP,        51, 0x940 , 0, 4) /*  70 */ \
  X(FTOI,        "ftoi",       ARMIR_GROUP_FP,        52, 0x1940, 0, 4) /*  71 */ \
  X(FCMP,        "fcmp",       ARMIR_GROUP_FP,        53, 0x300 , 0, 1) /*  72 */ \
  X(FLAGS2FR,    "flags2fr",   ARMIR_GROUP_FP,        54, 0     , 0, 1) /*  73 */ \
  X(FLAGS2RR,    "flags2rr",   ARMIR_GROUP_FP,        54, 0     , 0, 1) /*  74 */ \
  X(FCSEL,       "fcsel",      ARMIR_GROUP_FP,        55, 0x302 , 0, 1) /*  75 */ \
  X(FMOV32_TOFP, "fmov32",     ARMIR_GROUP_FP,        56, 0     , 0, 1) /*  76 */ \
  X(FMOV32_TOGP, "fmov32",     ARMIR_GROUP_FP,        57, 0     , 0, 1) /*  77 */ \
  X(FMOV64,      "fmov64",     ARMIR_GROUP_FP,        58, 0     , 0, 1) /*  78 */ \
  X(FMOV,        "fmov",       ARMIR_GROUP_FP,        47, 0x100 , 0, 3) /*  79 */ \
  X(FD2SS,       "fd2ss",      ARMIR_GROUP_FP,        46, 0     , 0, 1) /*  80 */ \
  X(FSS2D,       "fss2d",      ARMIR_GROUP_FP,        45, 0     , 0, 1) /*  81 */ \
  X(VMSR,        "vmsr",       ARMIR_GROUP_FP,        59, 0     , 0, 1) /*  82 */ \
  X(VMRS,        "vmrs",       ARMIR_GROUP_FP,        60, 0     , 0, 1) /*  83 */ \
  X(VLD1,        "vld1",       ARMIR_GROUP_MEMORY,    61, 0x524 , 0, 1) /*  84 */ \
  X(VST1,        "vst1",       ARMIR_GROUP_MEMORY,    62, 0x524 , 0, 1) /*  85 */ \
  X(VLDR,        "vldr",       ARMIR_GROUP_MEMORY,    63, 0x134 , 0, 1) /*  86 */ \
  X(VSTR,        "vstr",       ARMIR_GROUP_MEMORY,    64, 0x134 , 0, 1) /*  87 */ \
  X(VMOV,        "vmov",       ARMIR_GROUP_SIMD,      65, 0x100 , 0, 3) /*  88 */ \
  X(VDUP,        "vdup",       ARMIR_GROUP_SIMD,      65, 0x700 , 0, 2) /*  89 */ \
  X(VGETEL,      "vgetel",     ARMIR_GROUP_SIMD,      65, 0x700 , 0, 0) /*  90 */ \
  X(VSETEL,      "vsetel",     ARMIR_GROUP_SIMD,      67, 0x700 , 0, 0) /*  91 */ \
  X(VINS,        "vins",       ARMIR_GROUP_SIMD,      67, 0x4700, 0, 0) /*  92 */ \
  X(VDD2Q,       "vdd2q",      ARMIR_GROUP_SIMD,      67, 0     , 0, 0) /*  93 */ \
  X(VQ2DD,       "vq2dd",      ARMIR_GROUP_SIMD,      66, 0     , 0, 0) /*  94 */ \
  X(VR2MDUP,     "vr2mdup",    ARMIR_GROUP_SIMD,      51, 0x300 , 0, 1) /*  95 */ \
  X(VR2M,        "vr2m",       ARMIR_GROUP_SIMD,      70, 0x700 , 0, 1) /*  96 */ \
  X(VM2R,        "vm2r",       ARMIR_GROUP_SIMD,      69, 0xf00 , 0, 1) /*  97 */ \
  X(VZIP1,       "vzip1",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /*  98 */ \
  X(VZIP2,       "vzip2",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /*  99 */ \
  X(VUZP1,       "vuzp1",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /* 100 */ \
  X(VUZP2,       "vuzp2",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /* 101 */ \
  X(VTRN1,       "vtrn1",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /* 102 */ \
  X(VTRN2,       "vtrn2",      ARMIR_GROUP_SIMD,      67, 0x300 , 0, 2) /* 103 */ \
  X(VZIP,        "vzip",       ARMIR_GROUP_SIMD,      68, 0x300 , 0, 2) /* 104 */ \
  X(VUZP,        "vuzp",       ARMIR_GROUP_SIMD,      68, 0x300 , 0, 2) /* 105 */ \
  X(VTRN,        "vtrn",       ARMIR_GROUP_SIMD,      68, 0x300 , 0, 2) /* 106 */ \
  X(VREV64,      "vrev64",     ARMIR_GROUP_SIMD,      65, 0x300 , 0, 2) /* 107 */ \
  X(VAND,        "vand",       ARMIR_GROUP_SIMD,      71, 0x100 , 0, 3) /* 108 */ \
  X(VBIC,        "vbic",       ARMIR_GROUP_SIMD,      71, 0x100 , 0, 3) /* 109 */ \
  X(VORR,        "vorr",       ARMIR_GROUP_SIMD,      71, 0x100 , 0, 3) /* 110 */ \
  X(VEOR,        "veor",       ARMIR_GROUP_SIMD,      71, 0x100 , 0, 3) /* 111 */ \
  X(VBSL,        "vbsl",       ARMIR_GROUP_SIMD,      72, 0x100 , 0, 3) /* 112 */ \
  X(VSHIFT,      "vshift",     ARMIR_GROUP_SIMD,      71, 0xb00 , 0, 3) /* 113 */ \
  X(VSHL,        "vshl",       ARMIR_GROUP_SIMD,      76, 0x300 , 0, 3) /* 114 */ \
  X(VSLI,        "vsli",       ARMIR_GROUP_SIMD,      77, 0x300 , 0, 3) /* 115 */ \
  X(VSHR,        "vshr",       ARMIR_GROUP_SIMD,      78, 0xb00 , 0, 3) /* 116 */ \
  X(VEXT,        "vext",       ARMIR_GROUP_SIMD,      80, 0x100 , 0, 2) /* 117 */ \
  X(VSRA,        "vsra",       ARMIR_GROUP_SIMD,      79, 0xb00 , 0, 4) /* 118 */ \
  X(VMOVIMM,     "vmovimm",    ARMIR_GROUP_SIMD,      81, 0x100 , 0, 1) /* 119 */ \
  X(VTBL,        "vtbl",       ARMIR_GROUP_SIMD,      67, 0x100 , 0, 3) /* 120 */ \
  X(VADD,        "vadd",       ARMIR_GROUP_SIMD,      74, 0x300 , 0, 4) /* 121 */ \
  X(VSUB,        "vsub",       ARMIR_GROUP_SIMD,      74, 0x300 , 0, 4) /* 122 */ \
  X(VMUL,        "vmul",       ARMIR_GROUP_SIMD,      74, 0x300 , 0, 5) /* 123 */ \
  X(VMLA,        "vmla",       ARMIR_GROUP_SIMD,      75, 0x300 , 0, 5) /* 124 */ \
  X(VMLS,        "vmls",       ARMIR_GROUP_SIMD,      75, 0x300 , 0, 5) /* 125 */ \
  X(VQADD,       "vqadd",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 126 */ \
  X(VQSUB,       "vqsub",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 127 */ \
  X(VRHADD,      "vrhadd",     ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 128 */ \
  X(VHADD,       "vhadd",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 129 */ \
  X(VHSUB,       "vhsub",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 130 */ \
  X(VABD,        "vabd",       ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 131 */ \
  X(VMAX,        "vmax",       ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 132 */ \
  X(VMIN,        "vmin",       ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 133 */ \
  X(VABS,        "vabs",       ARMIR_GROUP_SIMD,      73, 0x300 , 0, 4) /* 134 */ \
  X(VNEG,        "vneg",       ARMIR_GROUP_SIMD,      73, 0x300 , 0, 3) /* 135 */ \
  X(VQABS,       "vqabs",      ARMIR_GROUP_SIMD,      73, 0x300 , 0, 4) /* 136 */ \
  X(VQNEG,       "vqneg",      ARMIR_GROUP_SIMD,      73, 0x300 , 0, 3) /* 137 */ \
  X(VTST,        "vtst",       ARMIR_GROUP_SIMD,      74, 0x300 , 0, 3) /* 138 */ \
  X(VCEQ,        "vceq",       ARMIR_GROUP_SIMD,      74, 0x300 , 0, 4) /* 139 */ \
  X(VCGT,        "vcgt",       ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 4) /* 140 */ \
  X(VCEQ0,       "vceq0",      ARMIR_GROUP_SIMD,      73, 0x300 , 0, 4) /* 141 */ \
  X(VCGE0,       "vcge0",      ARMIR_GROUP_SIMD,      73, 0x300 , 0, 4) /* 142 */ \
  X(VPADD,       "vpadd",      ARMIR_GROUP_SIMD,      74, 0x300 , 0, 3) /* 143 */ \
  X(VPADDL,      "vpaddl",     ARMIR_GROUP_SIMD,      73, 0xb00 , 0, 3) /* 144 */ \
  X(VPMAX,       "vpmax",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 1) /* 145 */ \
  X(VPMIN,       "vpmin",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 1) /* 146 */ \
  X(VMAXV,       "vmaxv",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 1) /* 147 */ \
  X(VMULL,       "vmull",      ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 6) /* 148 */ \
  X(VMULL2,      "vmull2",     ARMIR_GROUP_SIMD,      74, 0xb00 , 0, 6) /* 149 */ \
  X(VMOVL,       "vmovl",      ARMIR_GROUP_SIMD,      65, 0xb00 , 0, 1) /* 150 */ \
  X(VMOVL2,      "vmovl2",     ARMIR_GROUP_SIMD,      65, 0xb00 , 0, 1) /* 151 */ \
  X(VQMOVUN,     "vqmovun",    ARMIR_GROUP_SIMD,      65, 0x300 , 0, 1) /* 152 */ \
  X(VQMOVN,      "vqmovn",     ARMIR_GROUP_SIMD,      65, 0xb00 , 0, 1) /* 153 */ \
  X(VRECPE,      "vrecpe",     ARMIR_GROUP_SIMD,      47, 0x300 , 0, 9) /* 154 */ \
  X(VRSQRTE,     "vrsqrte",    ARMIR_GROUP_SIMD,      47, 0x300 , 0, 9) /* 155 */ \
  X(FADD,        "fadd",       ARMIR_GROUP_FP,        48, 0x300 , 0, 3) /* 156 */ \
  X(FSUB,        "fsub",       ARMIR_GROUP_FP,        48, 0x300 , 0, 1) /* 157 */ \
  X(FMUL,        "fmul",       ARMIR_GROUP_FP,        48, 0x300 , 0, 5) /* 158 */ \
  X(FDIV,        "fdiv",       ARMIR_GROUP_FP,        48, 0x300 , 0, 9) /* 159 */ \
  X(FMAX,        "fmax",       ARMIR_GROUP_FP,        48, 0x300 , 0, 5) /* 160 */ \
  X(FMIN,        "fmin",       ARMIR_GROUP_FP,        48, 0x300 , 0, 5) /* 161 */ \
  X(FMLA,        "fmla",       ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 162 */ \
  X(FMLS,        "fmls",       ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 163 */ \
  X(FMADD,       "fmadd",      ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 164 */ \
  X(FMSUB,       "fmsub",      ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 165 */ \
  X(FNMADD,      "fnmadd",     ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 166 */ \
  X(FNMSUB,      "fnmsub",     ARMIR_GROUP_FP,        49, 0x300 , 0, 5) /* 167 */ \
  X(FABS,        "fabs",       ARMIR_GROUP_FP,        47, 0x300 , 0, 3) /* 168 */ \
  X(FNEG,        "fneg",       ARMIR_GROUP_FP,        47, 0x300 , 0, 1) /* 169 */ \
  X(FSQRT,       "fsqrt",      ARMIR_GROUP_FP,        47, 0x300 , 0, 9) /* 170 */ \
  X(FRECPE,      "frecpe",     ARMIR_GROUP_FP,        47, 0x300 , 0, 9) /* 171 */ \
  X(FRSQRTE,     "frsqrte",    ARMIR_GROUP_FP,        47, 0x300 , 0, 9) /* 172 */ \
  X(FCEQ,        "fceq",       ARMIR_GROUP_FP,        48, 0x300 , 0, 4) /* 173 */ \
  X(FCGT,        "fcgt",       ARMIR_GROUP_FP,        48, 0x300 , 0, 4) /* 174 */ \
  X(FCGE,        "fcge",       ARMIR_GROUP_FP,        48, 0x300 , 0, 4) /* 175 */ \
  X(FCEQ0,       "fceq0",      ARMIR_GROUP_FP,        47, 0x300 , 0, 4) /* 176 */ \
  X(FPADD,       "fpadd",      ARMIR_GROUP_FP,        48, 0x300 , 0, 4) /* 177 */ \
  X(FCVTI2F,     "fcvti2f",    ARMIR_GROUP_FP,        50, 0xb00 , 0, 1) /* 178 */ \
  X(FCVTF2I,     "fcvtf2i",    ARMIR_GROUP_FP,        50, 0xb00 , 0, 1) /* 179 */ \
  X(FCVTN,       "fcvtn",      ARMIR_GROUP_FP,        50, 0x300 , 0, 4) /* 180 */ \
  X(FCVTL,       "fcvtl",      ARMIR_GROUP_FP,        50, 0x300 , 0, 4) /* 181 */ \
  X(FROUND,      "fround",     ARMIR_GROUP_FP,        50, 0x2300, 0, 4) /* 182 */ \
  X(PREFETCH,    "prefetch",   ARMIR_GROUP_MISC,      82, 0     , 0, 0) /* 183 */ \
  X(BARRIER,     "barrier",    ARMIR_GROUP_MISC,      83, 0     , 0, 0) /* 184 */ \
  X(VPI,         "vpi",        ARMIR_GROUP_MISC,      84, 0x2   , 0, 0) /* 185 */ \
  X(PHI,         "phi",        ARMIR_GROUP_PSEUDO,    40, 0     , 0, 0) /* 186 */ \
  X(EDEF,        "edef",       ARMIR_GROUP_PSEUDO,    41, 0     , 0, 0) /* 187 */ \
  X(EUSE,        "euse",       ARMIR_GROUP_PSEUDO,    42, 0     , 0, 0) /* 188 */ \
  X(BEGIN,       "begin",      ARMIR_GROUP_PSEUDO,    35, 0     , 0, 0) /* 189 */ \
  X(END,         "end",        ARMIR_GROUP_PSEUDO,    35, 0     , 0, 0) /* 190 */ \
  X(REP_MOVS,    "rep_movs",   ARMIR_GROUP_STRING,    85, 0x104 , 1, 0) /* 191 */ \
  X(REP_STOS,    "rep_stos",   ARMIR_GROUP_STRING,    85, 0x104 , 1, 0) /* 192 */ \
  X(FNANFIX,     "fnanfix",    ARMIR_GROUP_FP,        86, 0x300 , 0, 1) /* 193 */ \
  X(FNANFIX2,    "fnanfix2",   ARMIR_GROUP_FP,        87, 0x300 , 0, 1) /* 194 */ \
  X(JTABLE,      "jtable",     ARMIR_GROUP_RTCONTEXT, 89, 0     , 0, 0) /* 195 */ \
  X(JTADDR,      "jtaddr",     ARMIR_GROUP_RTCONTEXT, 88, 0     , 0, 0) /* 196 */ \
  X(SBFIZ,       "sbfiz",      ARMIR_GROUP_BITFIELD,   3, 0x40  , 0, 2) /* 197 */ \

// The enumerators have no explicit values, so the place of a row in the list is its number. A row
// inserted in the middle renumbers everything after it: one placed before ldr would turn 36 into
// 37 and trip the number checks in armir_tables.cpp. Appending keeps existing numbers stable.
enum armir_Opcode : uint32_t {
// Uses just the first column and drops the other six. The two fmov32 rows therefore need distinct
// first columns, although their printed names are equal.
#define ARMIR_OPCODE_ENUM(e, n, g, f, m, w, c) ARMIR_OP_##e,
  ARMIR_OPCODE_ROWS(ARMIR_OPCODE_ENUM)
#undef ARMIR_OPCODE_ENUM
  kArmirOpcodeCount
};

// Print-mask bits: which attribute fields belong to an opcode.
enum : uint32_t {
  // Set on the rows whose format takes an optional third source as a shift amount: add, sub, the
  // four logical rows, cmp, cmn and tst. Their mask 0x41 is this bit plus ARMIR_PM_T32.
  ARMIR_PM_SHIFT = 0x1,
  // cbranch and cleave carry this bit although the register they test is a general one and not the
  // flags, so the bit does not imply a flags source.
  ARMIR_PM_COND = 0x2,
  // Not a sign of a memory access by itself, since sxt and uxt carry it too with mask 0x44.
  ARMIR_PM_MEMSIZE = 0x4,
  ARMIR_PM_SCALED_MARK = 0x8,  // carried by ldr and str; not read by the printer
  // Set on ldr, str, vldr and vstr, the rows whose offset position admits a register as well as a
  // literal.
  ARMIR_PM_SCALED = 0x10,
  // Set on ldr, str, fldr, fstr, vld1, vst1, vldr and vstr. The pair and write-back forms do not
  // have it.
  ARMIR_PM_HOST = 0x20,
  // Found on the integer rows from add to neg and on sbfiz, and also on cbranch, cleave, itof and
  // ftoi, where a general register takes part.
  ARMIR_PM_T32 = 0x40,
  // Set on calcgf and gf2zf and on no other row.
  ARMIR_PM_GFSTATE = 0x80,
  // May stand without ARMIR_PM_ELSIZE, as on vand (0x100), whose bitwise result does not depend on
  // how the register is divided into elements.
  ARMIR_PM_OPSIZE = 0x100,
  // In the rows this bit comes with ARMIR_PM_OPSIZE, giving the common 0x300.
  ARMIR_PM_ELSIZE = 0x200,
  // Set on the rows that address one element, such as vgetel, vsetel, vld1 and vst1.
  ARMIR_PM_LANE = 0x400,
  // Lets one opcode stand for a signed and an unsigned form. vcgt has it (0xb00) because order
  // depends on the sign, while vceq does not (0x300) because equality does not.
  ARMIR_PM_SIGNED = 0x800,
  ARMIR_PM_TZ_MARK = 0x1000,     // f64tos32 and ftoi; not read by the printer
  ARMIR_PM_ROUND_MARK = 0x2000,  // fround; not read by the printer
  // A second lane, needed by vins, whose 0x4700 combines it with LANE, ELSIZE and OPSIZE.
  ARMIR_PM_LANE2 = 0x4000,
  // The union of the fifteen bits above. A row with a bit outside it fails the build, so a new bit
  // must be added here as well.
  kArmirPrintMaskBits = 0x7FFF,
};

// The field order must match the initializer in ARMIR_OPCODE_ROW. All fields but the name are
// uint32_t, so two swapped columns would still compile, and just some of such slips are caught by
// the range checks.
struct armir_OpInfo {
  // Lower-case letters, digits and underscores, enforced at compile time. It is no unique key,
  // because fmov32 occurs twice.
  const char* name_;
  uint32_t group_;
  // Index into kArmirOpndFormats. Rows share formats, even across groups: itof and vr2mdup both
  // use 51, so editing a format changes the operands of each opcode that names it.
  uint32_t format_;
  // A union of ARMIR_PM_ bits. For ldr, 0x3c is MEMSIZE, SCALED_MARK, SCALED and HOST.
  uint32_t printMask_;
  // Holds 0 or 1. The extra written register also needs a destination in the format: ldr has one
  // destination, while ldria has two, for the value and the updated base.
  uint32_t writeback_;  // also writes a register it reads (base write-back, string ops)
  // Useful for comparing opers with each other, not as a cycle count. The stores str and stp are
  // 0, add is 1 and udiv is 9.
  uint32_t cost_;       // relative cost class 0-9
};

// Expanding the same list as the enum keeps each row at the index of its opcode. inline gives the
// including sources one shared array instead of a copy each.
inline constexpr armir_OpInfo kArmirOpInfo[] = {
#define ARMIR_OPCODE_ROW(e, n, g, f, m, w, c) {n, g, f, m, w, c},
    ARMIR_OPCODE_ROWS(ARMIR_OPCODE_ROW)
#undef ARMIR_OPCODE_ROW
};

// Immediate classes: bits 10-22 of a source mask name the rule a literal in that position
// must satisfy; bits 23 and 24 admit literals at all.
enum : uint32_t {
  // Stands on the data sources of the integer stores, on both values of csel and on the first
  // source of bfi, as 0x180050F. A position with the literal bits and no class, like the 0x180010F
  // of mov, names no rule here.
  ARMIR_IMM_ZERO_REG = 0x400,
  // The amount of lsl, lsr, asr and ror, and the optional third source of the add, or, cmp and tst
  // families.
  ARMIR_IMM_SHIFT = 0x800,
  // Second source of ccmp and ccmn, whose A64 immediate is an unsigned five-bit number, 0 to 31.
  ARMIR_IMM_U5 = 0x1000,
  // Second source of the bitfield rows. sbfx has two sources in all, so whatever describes the
  // field has to fit in this one operand.
  ARMIR_IMM_BITFIELD = 0x4000,
  // Second source of add, sub, cmp and cmn. It is separate from the logical class because A64
  // encodes the two differently: 5 is a valid arithmetic immediate but not a valid logical one.
  ARMIR_IMM_ARITH12 = 0x8000,
  // Second source of or, xor, and, bic and tst. A64 logical immediates are repeating bit patterns,
  // which cannot express 0 or all ones.
  ARMIR_IMM_LOGICAL = 0x10000,
  // The offset of the integer loads and stores and of vldr and vstr. Write-back and pair forms use
  // 0x1820000, a literal with no register alternative. fldr and fstr take a literal without this
  // class.
  ARMIR_IMM_MEMOFFSET = 0x20000,
  // The single source of vmovimm, which takes a literal and no register.
  ARMIR_IMM_VMOV = 0x80000,
  // Shift amount of vshl and vsli. Left and right shifts need separate classes because Advanced
  // SIMD allows 0 to width - 1 to the left but 1 to width to the right.
  ARMIR_IMM_VSHL = 0x100000,
  // Shift amount of vshr and vsra. For 8-bit elements a right shift of 8 is encodable, while a
  // left shift of 8 is not.
  ARMIR_IMM_VSHR = 0x200000,
  // Third source of vext, after its two vector registers.
  ARMIR_IMM_VEXT = 0x400000,
  // Spans bits 10 to 22 without a gap. Bits 0x2000 and 0x40000 lie inside it though no class above
  // is named for them, so the compile-time mask check lets them through beside the literal bits.
  kArmirImmClasses = 0x7FFC00,
  // An operand count and not a mask bit, though it shares this enum. It appears in the maximum
  // fields of formats 24, 40, 41 and 42.
  kArmirAnyCount = 99,  // a maximum of 99: any number of operands
};

// Describes what may stand where; the meaning of each position is left to the opcode. The low ten
// bits of a mask are register kinds, bit n for kind n, so 0x80 admits kind 7, the flags.
struct armir_OpndFormat {
  // The maximum comes before the minimum. Format 0 starts with 3, 2, 2, 1, which means two or
  // three sources and one or two destinations.
  uint32_t maxSrcs_, minSrcs_;
  uint32_t maxDsts_, minDsts_;
  // A position below maxSrcs_ must have a nonzero mask and an unused one must be 0, or the build
  // stops. Optional positions count as used: the third source of format 0 has a mask although the
  // minimum is two.
  uint32_t srcMasks_[4];  // positions beyond 3 take the mask of position 3
  // Holds register kinds alone, with no immediate or literal bits. In format 0 the pair 0x10F,
  // 0x80 is a general result followed by an optional flags result.
  uint32_t dstMasks_[2];  // positions beyond 1 take the mask of position 1
};

// Take add, format 0. Its first source mask 0x10F admits kinds 0 to 3 and 8. The second,
// 0x180810F, is the same set plus the literal bits 0x1800000 and ARMIR_IMM_ARITH12. The third,
// 0x1800800, is a literal under ARMIR_IMM_SHIFT and no register. FP and SIMD operands use 0x270,
// kinds 4, 5, 6 and 9, so the two families do not overlap. The comments give the index that the
// opcode rows name, so rows must not be reordered.
inline constexpr armir_OpndFormat kArmirOpndFormats[] = {
    /*  0 */ {3, 2, 2, 1, {0x10F, 0x180810F, 0x1800800, 0}, {0x10F, 0x80}},
    /*  1 */ {3, 2, 2, 1, {0x10F, 0x181010F, 0x1800800, 0}, {0x10F, 0x80}},
    /*  2 */ {2, 2, 1, 1, {0x10F, 0x180090F, 0, 0}, {0x10F, 0}},
    /*  3 */ {2, 2, 1, 1, {0x10F, 0x180410F, 0, 0}, {0x10F, 0}},
    /*  4 */ {3, 3, 1, 1, {0x180050F, 0x180410F, 0x10F, 0}, {0x10F, 0}},
    /*  5 */ {3, 2, 1, 1, {0x10F, 0x180810F, 0x1800800, 0}, {0x80, 0}},
    /*  6 */ {3, 2, 1, 1, {0x10F, 0x181010F, 0x1800800, 0}, {0x80, 0}},
    /*  7 */ {4, 4, 1, 1, {0x10F, 0x180110F, 0x1800000, 0x80}, {0x80, 0}},
    /*  8 */ {2, 2, 1, 1, {0x10F, 0x10F, 0, 0}, {0x10F, 0}},
    /*  9 */ {2, 2, 2, 2, {0x10F, 0x10F, 0, 0}, {0x10F, 0x10F}},
    /* 10 */ {3, 3, 1, 1, {0x10F, 0x10F, 0x10F, 0}, {0x10F, 0}},
    /* 11 */ {1, 1, 1, 1, {0x180010F, 0, 0, 0}, {0x10F, 0}},
    /* 12 */ {1, 1, 1, 1, {0x10F, 0, 0, 0}, {0x10F, 0}},
    /* 13 */ {3, 3, 1, 1, {0x180050F, 0x180050F, 0x80, 0}, {0x10F, 0}},
    /* 14 */ {3, 3, 1, 1, {0x10F, 0x10F, 0x1800000, 0}, {0x10F, 0}},
    /* 15 */ {2, 2, 1, 1, {0x10F, 0x182010F, 0, 0}, {0x10F, 0}},
    /* 16 */ {2, 2, 2, 2, {0x10F, 0x1820000, 0, 0}, {0x10F, 0x10F}},
    /* 17 */ {2, 2, 2, 2, {0x10F, 0x1820000, 0, 0}, {0x10F, 0x10F}},
    /* 18 */ {2, 2, 3, 3, {0x10F, 0x1820000, 0, 0}, {0x10F, 0x10F}},
    /* 19 */ {3, 3, 0, 0, {0x10F, 0x182010F, 0x180050F, 0}, {0, 0}},
    /* 20 */ {3, 3, 1, 1, {0x10F, 0x1820000, 0x180050F, 0}, {0x10F, 0}},
    /* 21 */ {4, 4, 0, 0, {0x10F, 0x1820000, 0x180050F, 0x180050F}, {0, 0}},
    /* 22 */ {4, 4, 1, 1, {0x10F, 0x1820000, 0x180050F, 0x180050F}, {0x10F, 0}},
    /* 23 */ {1, 1, 1, 1, {0x1800000, 0, 0, 0}, {0x10F, 0}},
    /* 24 */ {99, 1, 99, 0, {0x180010F, 0x9, 0x9, 0x9}, {0x9, 0x9}},
    /* 25 */ {2, 1, 0, 0, {0x180010F, 0x80, 0, 0}, {0, 0}},
    /* 26 */ {6, 3, 0, 0, {0x80, 0x180010F, 0x1800000, 0x180010F}, {0, 0}},
    /* 27 */ {2, 1, 0, 0, {0x1800000, 0x80, 0, 0}, {0, 0}},
    /* 28 */ {2, 2, 0, 0, {0x1800000, 0x10F, 0, 0}, {0, 0}},
    /* 29 */ {3, 3, 0, 0, {0x1800000, 0x1800000, 0x1800000, 0}, {0, 0}},
    /* 30 */ {3, 3, 0, 0, {0x10F, 0x1800000, 0x1800000, 0}, {0, 0}},
    /* 31 */ {4, 4, 0, 0, {0x1800000, 0x180010F, 0x180010F, 0x1800000}, {0, 0}},
    /* 32 */ {3, 1, 1, 1, {0x1800000, 0x1800000, 0x1800000, 0}, {0x80, 0}},
    /* 33 */ {1, 0, 0, 0, {0x80, 0, 0, 0}, {0, 0}},
    /* 34 */ {1, 1, 0, 0, {0x10F, 0, 0, 0}, {0, 0}},
    /* 35 */ {0, 0, 0, 0, {0, 0, 0, 0}, {0, 0}},
    /* 36 */ {1, 1, 3, 3, {0x10F, 0, 0, 0}, {0x10F, 0x10F}},
    /* 37 */ {2, 2, 3, 3, {0x10F, 0x1800000, 0, 0}, {0x10F, 0x10F}},
    /* 38 */ {3, 3, 4, 4, {0x10F, 0x1800000, 0x10F, 0}, {0x10F, 0x10F}},
    /* 39 */ {2, 2, 3, 3, {0x10F, 0x1800000, 0, 0}, {0x10F, 0x10F}},
    /* 40 */ {99, 0, 1, 1, {0x3FF, 0x3FF, 0x3FF, 0x3FF}, {0x3FF, 0}},
    /* 41 */ {0, 0, 99, 0, {0, 0, 0, 0}, {0x273, 0x273}},
    /* 42 */ {99, 0, 0, 0, {0x3, 0x3, 0x3, 0x3}, {0, 0}},
    /* 43 */ {2, 2, 2, 1, {0x10F, 0x1800000, 0, 0}, {0x270, 0x80}},
    /* 44 */ {3, 3, 1, 0, {0x10F, 0x1800000, 0x270, 0}, {0x80, 0}},
    /* 45 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x270, 0}},
    /* 46 */ {1, 1, 2, 2, {0x270, 0, 0, 0}, {0x270, 0x270}},
    /* 47 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x270, 0}},
    /* 48 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x270, 0}},
    /* 49 */ {3, 3, 1, 1, {0x270, 0x270, 0x270, 0}, {0x270, 0}},
    /* 50 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x270, 0}},
    /* 51 */ {1, 1, 1, 1, {0x10F, 0, 0, 0}, {0x270, 0}},
    /* 52 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x10F, 0}},
    /* 53 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x80, 0}},
    /* 54 */ {1, 1, 2, 1, {0x80, 0, 0, 0}, {0x10F, 0x10F}},
    /* 55 */ {3, 3, 1, 1, {0x270, 0x270, 0x80, 0}, {0x270, 0}},
    /* 56 */ {1, 1, 1, 1, {0x10F, 0, 0, 0}, {0x270, 0}},
    /* 57 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x10F, 0}},
    /* 58 */ {2, 2, 1, 1, {0x10F, 0x10F, 0, 0}, {0x270, 0}},
    /* 59 */ {2, 1, 0, 0, {0x10F, 0x1800000, 0, 0}, {0, 0}},
    /* 60 */ {0, 0, 1, 1, {0, 0, 0, 0}, {0x10F, 0}},
    /* 61 */ {2, 1, 1, 1, {0x10F, 0x270, 0, 0}, {0x270, 0}},
    /* 62 */ {2, 2, 0, 0, {0x10F, 0x270, 0, 0}, {0, 0}},
    /* 63 */ {2, 2, 1, 1, {0x10F, 0x182010F, 0, 0}, {0x270, 0}},
    /* 64 */ {3, 3, 0, 0, {0x10F, 0x182010F, 0x270, 0}, {0, 0}},
    /* 65 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x270, 0}},
    /* 66 */ {1, 1, 2, 2, {0x270, 0, 0, 0}, {0x270, 0x270}},
    /* 67 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x270, 0}},
    /* 68 */ {2, 2, 2, 2, {0x270, 0x270, 0, 0}, {0x270, 0x270}},
    /* 69 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x10F, 0}},
    /* 70 */ {2, 1, 1, 1, {0x10F, 0x270, 0, 0}, {0x270, 0}},
    /* 71 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x270, 0}},
    /* 72 */ {3, 3, 1, 1, {0x270, 0x270, 0x270, 0}, {0x270, 0}},
    /* 73 */ {1, 1, 1, 1, {0x270, 0, 0, 0}, {0x270, 0}},
    /* 74 */ {2, 2, 1, 1, {0x270, 0x270, 0, 0}, {0x270, 0}},
    /* 75 */ {3, 3, 1, 1, {0x270, 0x270, 0x270, 0}, {0x270, 0}},
    /* 76 */ {2, 2, 1, 1, {0x270, 0x1900000, 0, 0}, {0x270, 0}},
    /* 77 */ {3, 3, 1, 1, {0x270, 0x1900000, 0x270, 0}, {0x270, 0}},
    /* 78 */ {2, 2, 1, 1, {0x270, 0x1A00000, 0, 0}, {0x270, 0}},
    /* 79 */ {3, 3, 1, 1, {0x270, 0x1A00000, 0x270, 0}, {0x270, 0}},
    /* 80 */ {3, 3, 1, 1, {0x270, 0x270, 0x1C00000, 0}, {0x270, 0}},
    /* 81 */ {1, 1, 1, 1, {0x1880000, 0, 0, 0}, {0x270, 0}},
    /* 82 */ {1, 1, 0, 0, {0x10F, 0, 0, 0}, {0, 0}},
    /* 83 */ {1, 1, 0, 0, {0x1800000, 0, 0, 0}, {0, 0}},
    /* 84 */ {1, 0, 1, 1, {0x80, 0, 0, 0}, {0x10F, 0}},
    /* 85 */ {4, 4, 6, 4, {0x9, 0x9, 0x9, 0x9}, {0x9, 0x3FF}},
    /* 86 */ {3, 3, 3, 3, {0x270, 0x270, 0x270, 0}, {0x270, 0x270}},
    /* 87 */ {6, 6, 4, 4, {0x270, 0x270, 0x270, 0x270}, {0x270, 0x270}},
    /* 88 */ {1, 1, 1, 1, {0x1800000, 0, 0, 0}, {0x10F, 0}},
    /* 89 */ {3, 2, 3, 3, {0x10F, 0x1800000, 0x10F, 0}, {0x10F, 0x10F}},
};

// Taken from the array, so it follows when a format is added. The checks in armir_tables.cpp then
// need attention: one fixes the count at 90, and another rejects a format that no opcode uses.
constexpr uint32_t kArmirFormatCount = sizeof(kArmirOpndFormats) / sizeof(kArmirOpndFormats[0]);

// The mask that admits a source (destination) at a position of a format; 0 where the format
// has no such position.
constexpr uint32_t armir_FormatSrcMask(uint32_t format, uint32_t pos) {
  const armir_OpndFormat& f = kArmirOpndFormats[format];
  // Must come before the fallback to position 3. Format 26 has at most six sources, and without
  // this test position 6 would borrow the last mask and look valid.
  if (pos >= f.maxSrcs_) return 0;
  // For mfallback, format 26, positions 4 and 5 read entry 3 and so get 0x180010F.
  return f.srcMasks_[pos < 4 ? pos : 3];
}
constexpr uint32_t armir_FormatDstMask(uint32_t format, uint32_t pos) {
  const armir_OpndFormat& f = kArmirOpndFormats[format];
  // Keeps positions past the maximum from borrowing the last mask: format 85 admits six
  // destinations, so position 6 yields 0 and not 0x3FF.
  if (pos >= f.maxDsts_) return 0;
  // With two entries stored, the third destination of ldpia, format 18, takes the same 0x10F as
  // its second.
  return f.dstMasks_[pos < 2 ? pos : 1];
}
// Whether a register word may stand at a position: its kind is admitted by the mask. The
// immediate rule of a literal position is a separate test.
constexpr bool armir_FormatAcceptsSrc(uint32_t format, uint32_t pos, armir_Reg r) {
  // Passing is necessary but not sufficient for a literal. The second source of lsl has mask
  // 0x180090F, so a literal passes by its kind whatever its value. A position the format lacks
  // gives mask 0, which admits no kind.
  return armir_RegIn(r, armir_FormatSrcMask(format, pos));
}
// Destination masks have no literal bits, so a literal is refused at each destination position.
constexpr bool armir_FormatAcceptsDst(uint32_t format, uint32_t pos, armir_Reg r) {
  return armir_RegIn(r, armir_FormatDstMask(format, pos));
}
constexpr bool armir_FormatAcceptsCounts(uint32_t format, uint32_t nSrcs, uint32_t nDsts) {
  // Checks numbers alone, so it complements the per-position tests, which cannot notice a missing
  // operand. An add with one source fails the minimum of 2, while branch, format 33, passes with
  // no source or with one.
  const armir_OpndFormat& f = kArmirOpndFormats[format];
  return nSrcs >= f.minSrcs_ && nSrcs <= f.maxSrcs_ && nDsts >= f.minDsts_ && nDsts <= f.maxDsts_;
}

// The reference is into static constant data and stays valid for the whole run. The not-found
// result of armir_FindOpcode must be filtered out first, as it is one past the last row.
constexpr const armir_OpInfo& armir_OpInfoOf(uint32_t opcode) { return kArmirOpInfo[opcode]; }
constexpr const armir_OpndFormat& armir_FormatOf(uint32_t opcode) {
  // Two look-ups in a row: bfi is opcode 12, its row names format 4, and that format requires
  // exactly three sources and one destination.
  return kArmirOpndFormats[kArmirOpInfo[opcode].format_];
}

namespace armir_detail {
// A string comparison that works in constant expressions, which the standard strcmp is not
// required to do. Both pointers must refer to terminated strings.
constexpr bool SameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // The loop ends at a difference or at the end of a, so the characters are equal here just when
  // both strings have ended. For "vzip" against "vzip1" it compares the terminator with '1' and
  // gives false.
  return *a == *b;
}
}  // namespace armir_detail

// The first opcode at or after from named name, or kArmirOpcodeCount.
constexpr uint32_t armir_FindOpcode(const char* name, uint32_t from = 0) {
  // To find further rows with the same name, call again with the last hit plus one. "fmov32" gives
  // 76 from 0, 77 from 77, and the count from 78. A from at or past the end skips the loop.
  for (uint32_t op = from; op < kArmirOpcodeCount; ++op)
    if (armir_detail::SameText(kArmirOpInfo[op].name_, name)) return op;
  // The count is no valid opcode, so it can mark a failed search, but it must not be used as an
  // index.
  return kArmirOpcodeCount;
}
