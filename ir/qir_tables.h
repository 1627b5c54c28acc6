/*
 * Compile-time tables that describe the operations of QIR, an intermediate representation with x86
 * guest registers and flags. An oper number indexes kQirOperDescs, whose row gives a class, flags
 * and a format id; that id indexes kQirArgFormats, which tells what operand kinds each slot
 * accepts. Opers, conditions, bcmp conditions, OCP codes and guest registers each come from one
 * macro list, expanded once into an enumeration and once into an array, so a value and its row
 * share a position. The order of a list is therefore its numbering, and columns that hold raw
 * numbers, such as class, format and negation, depend on it.
 */
#pragma once
// The static tables of QIR: opcodes, argument formats, conditions, bcmp conditions,
// flag computations (OCP codes), guest registers and flag bits. Each table has one
// source here; the enumerations are generated from the same lists, and qir_tables.cpp
// checks numbering, gaps and duplicates when it is compiled.
#include <stddef.h>
#include <stdint.h>

// ---- Argument kinds and kind masks ----------------------------------------------------

enum qir_ArgKind : uint32_t {
  // Zero stands for an empty slot, so a zero-initialised kind reads as no argument. The values
  // double as shift counts for the masks below, so with 32-bit masks a kind has to stay in the
  // range 0 to 31.
  QIR_ARG_NONE = 0,
  // Indexes the guest register file; the numbers are those of qir_GuestReg.
  QIR_ARG_QG = 1,
  QIR_ARG_V = 2,
  // SIMD guest registers are counted by kQirSimdGuestRegCount and have no entries in qir_GuestReg,
  // so an index of this kind must not be looked up in the guest register names.
  QIR_ARG_SIMDG = 3,
  QIR_ARG_S = 4,
  QIR_ARG_L = 5,
};

// Bit k of a slot mask allows qir_ArgKind k in that slot.
constexpr uint32_t kQirKindNone = 1u << QIR_ARG_NONE;
// A kind and its mask are different numbers. QIR_ARG_V is 2 but its mask is 4, while 2 is the mask
// of QG, so testing a slot mask against the bare kind would check the wrong bit; shift first, as
// in mask & (1u << kind). The mask 6 (2 | 4) accepts QG or V and refuses an empty slot, whose bit
// is 1.
constexpr uint32_t kQirKindQG = 1u << QIR_ARG_QG;
constexpr uint32_t kQirKindV = 1u << QIR_ARG_V;
constexpr uint32_t kQirKindSimdG = 1u << QIR_ARG_SIMDG;
constexpr uint32_t kQirKindS = 1u << QIR_ARG_S;
constexpr uint32_t kQirKindL = 1u << QIR_ARG_L;

// ---- Opcodes --------------------------------------------------------------------------

// X(enumerator suffix, name, oper class, argument format id, descriptor flags)
#define QIR_OPER_LIST(X) \
  X(DELETED,         "deleted",          0,  0, 0) \
  X(END,             "end",              0,  0, 0) \
  X(ENTER,           "enter",            0,  3, 0) \
  X(IPBASE,          "ipbase",           0,  3, 0) \
  X(ADD32,           "add32",            1, 30, 0) \
  X(ADD64,           "add64",            1, 30, 0) \
  X(SUB32,           "sub32",            1, 30, 0) \
  X(SUB64,           "sub64",            1, 30, 0) \
  X(OR32,            "or32",             1, 30, 0) \
  X(OR64,            "or64",             1, 30, 0) \
  X(XOR32,           "xor32",            1, 30, 0) \
  X(XOR64,           "xor64",            1, 30, 0) \
  X(AND32,           "and32",            1, 30, 0) \
  X(AND64,           "and64",            1, 30, 0) \
  X(MUL32,           "mul32",            1, 30, 0) \
  X(MUL64,           "mul64",            1, 30, 0) \
  X(SMMUL32,         "smmul32",          1, 30, 0) \
  X(SMMUL64,         "smmul64",          1, 30, 0) \
  X(UMMUL32,         "ummul32",          1, 30, 0) \
  X(UMMUL64,         "ummul64",          1, 30, 0) \
  X(SDIV32,          "sdiv32",           1, 30, 0) \
  X(SDIV64,          "sdiv64",           1, 30, 0) \
  X(UDIV32,          "udiv32",           1, 30, 0) \
  X(UDIV64,          "udiv64",           1, 30, 0) \
  X(SMOD32,          "smod32",           1, 30, 0) \
  X(SMOD64,          "smod64",           1, 30, 0) \
  X(UMOD32,          "umod32",           1, 30, 0) \
  X(UMOD64,          "umod64",           1, 30, 0) \
  X(SHL32,           "shl32",            2, 30, 0) \
  X(SHL64,           "shl64",            2, 30, 0) \
  X(SHR32,           "shr32",            2, 30, 0) \
  X(SHR64,           "shr64",            2, 30, 0) \
  X(SAR32,           "sar32",            2, 30, 0) \
  X(SAR64,           "sar64",            2, 30, 0) \
  X(ROL32,           "rol32",            2, 30, 0) \
  X(ROL64,           "rol64",            2, 30, 0) \
  X(ROR32,           "ror32",            2, 30, 0) \
  X(ROR64,           "ror64",            2, 30, 0) \
  X(LEA32,           "lea32",            4, 66, 0) \
  X(LEA64,           "lea64",            4, 66, 0) \
  X(LOAD8,           "load8",            5,  6, 0) \
  X(LOAD16,          "load16",           5,  6, 0) \
  X(LOAD32,          "load32",           5,  6, 0) \
  X(LOAD64,          "load64",           5,  6, 0) \
  X(LOADCC8,         "loadcc8",          5, 64, 0) \
  X(LOADCC16,        "loadcc16",         5, 64, 0) \
  X(LOADCC32,        "loadcc32",         5, 64, 0) \
  X(LOADCC64,        "loadcc64",         5, 64, 0) \
  X(LOAD8H,          "load8h",           5,  6, 0) \
  X(LOAD16H,         "load16h",          5,  6, 0) \
  X(LOAD32H,         "load32h",          5,  6, 0) \
  X(LOAD64H,         "load64h",          5,  6, 0) \
  X(STORE8,          "store8",           5, 15, 0) \
  X(STORE16,         "store16",          5, 15, 0) \
  X(STORE32,         "store32",          5, 15, 0) \
  X(STORE64,         "store64",          5, 15, 0) \
  X(STORECC8,        "storecc8",         5, 45, 0) \
  X(STORECC16,       "storecc16",        5, 45, 0) \
  X(STORECC32,       "storecc32",        5, 45, 0) \
  X(STORECC64,       "storecc64",        5, 45, 0) \
  X(STOREZ8,         "storez8",          5, 42, 0) \
  X(STOREZ16,        "storez16",         5, 42, 0) \
  X(STOREZ32,        "storez32",         5, 42, 0) \
  X(STOREZ64,        "storez64",         5, 42, 0) \
  X(STORE8H,         "store8h",          5, 15, 0) \
  X(STORE16H,        "store16h",         5, 15, 0) \
  X(STORE32H,        "store32h",         5, 15, 0) \
  X(STORE64H,        "store64h",         5, 15, 0) \
  X(LOADIA32,        "loadia32",         5,  7, 0) \
  X(LOADIA64,        "loadia64",         5,  7, 0) \
  X(STOREDB32,       "storedb32",        5, 16, 0) \
  X(STOREDB64,       "storedb64",        5, 16, 0) \
  X(ATOMIC_RES_8,    "atomic_res_8",     6, 60, 0) \
  X(ATOMIC_RES_16,   "atomic_res_16",    6, 60, 0) \
  X(ATOMIC_RES_32,   "atomic_res_32",    6, 60, 0) \
  X(ATOMIC_RES_64,   "atomic_res_64",    6, 60, 0) \
  X(ATOMIC_ARG_8,    "atomic_arg_8",     6, 60, 0) \
  X(ATOMIC_ARG_16,   "atomic_arg_16",    6, 60, 0) \
  X(ATOMIC_ARG_32,   "atomic_arg_32",    6, 60, 0) \
  X(ATOMIC_ARG_64,   "atomic_arg_64",    6, 60, 0) \
  X(BCMP32,          "bcmp32",           3, 56, 0) \
  X(BCMP64,          "bcmp64",           3, 56, 0) \
  X(JMP,             "jmp",              7,  3, 1) \
  X(CALL,            "call",             7, 23, 1) \
  X(DCALL,           "dcall",            7, 21, 0) \
  X(JMPZ,            "jmpz",             7, 51, 1) \
  X(JMPNZ,           "jmpnz",            7, 51, 1) \
  X(JMPCC,           "jmpcc",            7, 48, 1) \
  X(MJMP,            "mjmp",             7,  5, 0) \
  X(COUNTANDINV,     "countandinv",      7,  3, 0) \
  X(CHECKCODE,       "checkcode",        7, 43, 0) \
  X(BB_PROLOG,       "bb_prolog",       16, 49, 0) \
  X(TRACE,           "trace",           16, 18, 0) \
  X(PUTARG,          "putarg",           8, 17, 0) \
  X(GETRES,          "getres",           8,  1, 0) \
  X(MCALL,           "mcall",            8,  3, 0) \
  X(FPUTARG32,       "fputarg32",        8, 17, 0) \
  X(FPUTARG64,       "fputarg64",        8, 17, 0) \
  X(FGETRES32,       "fgetres32",        8,  8, 0) \
  X(FGETRES64,       "fgetres64",        8,  8, 0) \
  X(SPUTARG,         "sputarg",          8, 24, 0) \
  X(SGETRES,         "sgetres",          8, 14, 0) \
  X(MFALLBACKZ,      "mfallbackz",       8, 54, 0) \
  X(MFALLBACKNZ,     "mfallbacknz",      8, 54, 0) \
  X(INSF,            "insf",             9, 63, 0) \
  X(GETF32,          "getf32",           9, 31, 0) \
  X(GETF64,          "getf64",           9, 31, 0) \
  X(EXTR32,          "extr32",           9, 62, 0) \
  X(EXTR64,          "extr64",           9, 62, 0) \
  X(MOV32,           "mov32",            9,  6, 0) \
  X(MOV64,           "mov64",            9,  6, 0) \
  X(REV32,           "rev32",            9,  6, 0) \
  X(REV64,           "rev64",            9,  6, 0) \
  X(LZCNT32,         "lzcnt32",          9,  6, 0) \
  X(LZCNT64,         "lzcnt64",          9,  6, 0) \
  X(TZCNT32,         "tzcnt32",          9,  6, 0) \
  X(TZCNT64,         "tzcnt64",          9,  6, 0) \
  X(MERGEZ32,        "mergez32",         9, 62, 0) \
  X(MERGEZ64,        "mergez64",         9, 62, 0) \
  X(MERGECC32,       "mergecc32",        9, 65, 0) \
  X(MERGECC64,       "mergecc64",        9, 65, 0) \
  X(SXT8_32,         "sxt8_32",          9,  6, 0) \
  X(SXT8_64,         "sxt8_64",          9,  6, 0) \
  X(SXT16_32,        "sxt16_32",         9,  6, 0) \
  X(SXT16_64,        "sxt16_64",         9,  6, 0) \
  X(SXT32_64,        "sxt32_64",         9,  6, 0) \
  X(ZXT8,            "zxt8",             9,  6, 0) \
  X(ZXT16,           "zxt16",            9,  6, 0) \
  X(CALCFLAGS,       "calcflags",       10, 55, 0) \
  X(GETFLAG,         "getflag",         10,  8, 0) \
  X(GETRC,           "getrc",            7,  4, 0) \
  X(GETRC_RET,       "getrc_ret",        7,  4, 0) \
  X(PUTRC,           "putrc",           18, 17, 0) \
  X(LOADUG,          "loadug",          18,  6, 0) \
  X(GETDJHE,         "getdjhe",          7, 22, 0) \
  X(GETDCHE,         "getdche",          7,  4, 0) \
  X(GETDCHE_ADDR,    "getdche_addr",    18, 29, 0) \
  X(OCPOFFSET,       "ocpoffset",        1,  6, 0) \
  X(PREFETCH,        "prefetch",        11,  2, 0) \
  X(BARRIER,         "barrier",         11,  2, 0) \
  X(BREAK,           "break",           11,  0, 0) \
  X(SETFPCONTROLREG, "setfpcontrolreg", 11,  2, 0) \
  X(HOSTCTXELEM,     "hostctxelem",     11, 27, 0) \
  X(FLOAD32,         "fload32",          5,  6, 0) \
  X(FSTORE32,        "fstore32",         5, 15, 0) \
  X(FLOAD64,         "fload64",          5,  6, 0) \
  X(FSTORE64,        "fstore64",         5, 15, 0) \
  X(FLOAD80,         "fload80",          5,  6, 0) \
  X(FSTORE80,        "fstore80",         5, 15, 0) \
  X(FLOAD32H,        "fload32h",         5,  6, 0) \
  X(FLOAD64H,        "fload64h",         5,  6, 0) \
  X(FSTORE32H,       "fstore32h",        5, 15, 0) \
  X(FSTORE64H,       "fstore64h",        5, 15, 0) \
  X(F32TOF64,        "f32tof64",        12,  6, 0) \
  X(F64TOF32,        "f64tof32",        12,  6, 0) \
  X(SI32TOF32,       "si32tof32",       12,  6, 0) \
  X(SI64TOF32,       "si64tof32",       12,  6, 0) \
  X(SI32TOF64,       "si32tof64",       12,  6, 0) \
  X(SI64TOF64,       "si64tof64",       12,  6, 0) \
  X(UI32TOF32,       "ui32tof32",       12,  6, 0) \
  X(UI64TOF32,       "ui64tof32",       12,  6, 0) \
  X(UI32TOF64,       "ui32tof64",       12,  6, 0) \
  X(UI64TOF64,       "ui64tof64",       12,  6, 0) \
  X(F32TOSI32,       "f32tosi32",       12,  6, 0) \
  X(F64TOSI32,       "f64tosi32",       12,  6, 0) \
  X(F32TOSI64,       "f32tosi64",       12,  6, 0) \
  X(F64TOSI64,       "f64tosi64",       12,  6, 0) \
  X(F32TOUI32,       "f32toui32",       12,  6, 0) \
  X(F64TOUI32,       "f64toui32",       12,  6, 0) \
  X(F32TOUI64,       "f32toui64",       12,  6, 0) \
  X(F64TOUI64,       "f64toui64",       12,  6, 0) \
  X(F32TOSI32Z,      "f32tosi32z",      12,  6, 0) \
  X(F64TOSI32Z,      "f64tosi32z",      12,  6, 0) \
  X(F32TOSI64Z,      "f32tosi64z",      12,  6, 0) \
  X(F64TOSI64Z,      "f64tosi64z",      12,  6, 0) \
  X(F32TOUI32Z,      "f32toui32z",      12,  6, 0) \
  X(F64TOUI32Z,      "f64toui32z",      12,  6, 0) \
  X(F32TOUI64Z,      "f32toui64z",      12,  6, 0) \
  X(F64TOUI64Z,      "f64toui64z",      12,  6, 0) \
  X(FMOV32,          "fmov32",          13,  6, 0) \
  X(FMOV64,          "fmov64",          13,  6, 0) \
  X(FABS32,          "fabs32",          13,  6, 0) \
  X(FABS64,          "fabs64",          13,  6, 0) \
  X(FNEG32,          "fneg32",          13,  6, 0) \
  X(FNEG64,          "fneg64",          13,  6, 0) \
  X(FSQRT32,         "fsqrt32",         13,  6, 0) \
  X(FSQRT64,         "fsqrt64",         13,  6, 0) \
  X(FADD32,          "fadd32",          13, 30, 0) \
  X(FADD64,          "fadd64",          13, 30, 0) \
  X(FSUB32,          "fsub32",          13, 30, 0) \
  X(FSUB64,          "fsub64",          13, 30, 0) \
  X(FMUL32,          "fmul32",          13, 30, 0) \
  X(FMUL64,          "fmul64",          13, 30, 0) \
  X(FDIV32,          "fdiv32",          13, 30, 0) \
  X(FDIV64,          "fdiv64",          13, 30, 0) \
  X(FFMA32,          "ffma32",          13, 62, 0) \
  X(FFMA64,          "ffma64",          13, 62, 0) \
  X(FMIN32,          "fmin32",          13, 30, 0) \
  X(FMIN64,          "fmin64",          13, 30, 0) \
  X(FMAX32,          "fmax32",          13, 30, 0) \
  X(FMAX64,          "fmax64",          13, 30, 0) \
  X(FMINNUM32,       "fminnum32",       13, 30, 0) \
  X(FMINNUM64,       "fminnum64",       13, 30, 0) \
  X(FMAXNUM32,       "fmaxnum32",       13, 30, 0) \
  X(FMAXNUM64,       "fmaxnum64",       13, 30, 0) \
  X(FMERGECC32,      "fmergecc32",      13, 65, 0) \
  X(FMERGECC64,      "fmergecc64",      13, 65, 0) \
  X(FCMP32,          "fcmp32",          13, 30, 0) \
  X(FCMP64,          "fcmp64",          13, 30, 0) \
  X(PMOV,            "pmov",            15, 75, 0) \
  X(SMOV,            "smov",            14, 41, 0) \
  X(IMOV,            "imov",            14, 10, 0) \
  X(PADD,            "padd",            14, 33, 0) \
  X(PSUB,            "psub",            14, 33, 0) \
  X(PAND,            "pand",            14, 33, 0) \
  X(PANDN,           "pandn",           14, 33, 0) \
  X(POR,             "por",             14, 33, 0) \
  X(PORN,            "porn",            14, 33, 0) \
  X(PXOR,            "pxor",            14, 33, 0) \
  X(PSHIFT,          "pshift",          14, 36, 0) \
  X(PMUL,            "pmul",            14, 68, 0) \
  X(PDIV,            "pdiv",            14, 33, 0) \
  X(PHADD,           "phadd",           14, 33, 0) \
  X(PHSUB,           "phsub",           14, 33, 0) \
  X(PHADDL,          "phaddl",          14, 13, 0) \
  X(PADDHALF,        "paddhalf",        14, 33, 0) \
  X(PSUBHALF,        "psubhalf",        14, 33, 0) \
  X(PADDHN,          "paddhn",          14, 33, 0) \
  X(PSUBHN,          "psubhn",          14, 33, 0) \
  X(PADDSUB,         "paddsub",         14, 33, 0) \
  X(PABSDIFF,        "pabsdiff",        14, 33, 0) \
  X(PSQRT,           "psqrt",           14, 13, 0) \
  X(PRSQRTEST,       "prsqrtest",       14, 13, 0) \
  X(PRCPEST,         "prcpest",         14, 13, 0) \
  X(PRSQRTSTEP,      "prsqrtstep",      14, 33, 0) \
  X(PRCPSTEP,        "prcpstep",        14, 33, 0) \
  X(PMIN,            "pmin",            14, 33, 0) \
  X(PMAX,            "pmax",            14, 33, 0) \
  X(PHMIN,           "phmin",           14, 33, 0) \
  X(PHMAX,           "phmax",           14, 33, 0) \
  X(PABS,            "pabs",            14, 13, 0) \
  X(PNEG,            "pneg",            14, 13, 0) \
  X(PNOT,            "pnot",            14, 13, 0) \
  X(PLOAD,           "pload",           14, 12, 0) \
  X(PLOADH,          "ploadh",          14, 12, 0) \
  X(PSTORE,          "pstore",          14, 26, 0) \
  X(PSTOREH,         "pstoreh",         14, 26, 0) \
  X(PACK,            "pack",            14, 33, 0) \
  X(UNPACK,          "unpack",          14, 33, 0) \
  X(PTRN,            "ptrn",            14, 33, 0) \
  X(PCMP,            "pcmp",            14, 36, 0) \
  X(PFCMP,           "pfcmp",           14, 32, 0) \
  X(PBCMP,           "pbcmp",           14, 61, 0) \
  X(LOADFLAGS,       "loadflags",        1,  9, 0) \
  X(PCVT,            "pcvt",            14, 35, 0) \
  X(PROUND,          "pround",          14, 13, 0) \
  X(PEXTR,           "pextr",           14, 33, 0) \
  X(PEXTEND,         "pextend",         14, 13, 0) \
  X(PNARROW,         "pnarrow",         14, 13, 0) \
  X(PBITSELECT,      "pbitselect",      15, 67, 0) \
  X(PSHUFB,          "pshufb",          14, 33, 0) \
  X(PSIGNMASK,       "psignmask",       14, 11, 0) \
  X(PBITCNT,         "pbitcnt",         14, 13, 0) \
  X(X86REP_MOVS,     "x86rep_movs",     17, 44, 0) \
  X(X86REP_STOS,     "x86rep_stos",     17, 44, 0) \
  X(X86_FPCHECK,     "x86_fpcheck",     11,  0, 0) \
  X(CODEBASE,        "codebase",         0,  0, 0)

// Numbered by position in QIR_OPER_LIST: DELETED is 0, END 1, ENTER 2, IPBASE 3, ADD32 4. A zeroed
// oper name therefore means DELETED, and a line inserted in the middle of the list moves the
// number of every oper after it. The 16-bit underlying type fixes the storage size of an opcode.
enum qir_OperName : uint16_t {
#define QIR_OPER_ENUM(e, name, cls, fmt, flags) QIR_##e,
  // Expands to one enumerator per list line and drops the other four columns. kQirOperCount
  // follows directly after the last one, so it equals the number of list lines without being
  // maintained by hand.
  QIR_OPER_LIST(QIR_OPER_ENUM)
#undef QIR_OPER_ENUM
  kQirOperCount
};

// Coarse grouping of opers. The list spells the class as a bare number, so these values must agree
// with that column: renumbering a class here without editing the list would silently relabel its
// rows, for example turning the 5 of load8 into some other class.
enum qir_OperClass : uint32_t {
  QIR_CLASS_BLOCK = 0,
  // Integer arithmetic and logic, but also ocpoffset and loadflags, which take a single source
  // (formats 6 and 9) where the arithmetic rows take two. Code that handles this class must not
  // assume format 30.
  QIR_CLASS_ALU = 1,
  QIR_CLASS_SHIFT = 2,
  QIR_CLASS_BCMP = 3,
  QIR_CLASS_ADDRESS = 4,
  // Covers the scalar loads and stores, including the fload and fstore opers. It is not the full
  // set of memory accesses: pload and pstore are filed under SIMD, the atomics have their own
  // class, and the x86rep opers are under REP. A pass that looks for memory effects by class has
  // to include those too.
  QIR_CLASS_MEMORY = 5,
  QIR_CLASS_ATOMIC = 6,
  // Not the same as the set of branches: getrc, getdche, countandinv and checkcode sit here beside
  // jmp and call. Code that needs to know whether an oper jumps has to look at the opcode.
  QIR_CLASS_CONTROL = 7,
  QIR_CLASS_CALL = 8,
  QIR_CLASS_MOVE = 9,
  QIR_CLASS_FLAGS = 10,
  QIR_CLASS_MISC = 11,
  QIR_CLASS_FP_CONVERT = 12,
  // Scalar floating point shares formats such as 6, 30 and 62 with the integer opers, so the
  // operand kinds do not reveal that a value is floating point. The opcode is what tells fadd32
  // from add32, since both use format 30.
  QIR_CLASS_FP = 13,
  QIR_CLASS_SIMD = 14,
  // Holds pmov and pbitselect, the SIMD opers kept apart from class 14; a test for SIMD work has
  // to accept both classes.
  QIR_CLASS_SIMD_SELECT = 15,
  QIR_CLASS_MARKER = 16,
  QIR_CLASS_REP = 17,
  QIR_CLASS_GUEST_CONTEXT = 18,
  kQirOperClassCount
};

// Descriptor flag bit 0: the oper may carry the prov_flags mark in bit 0 of its extra word.
constexpr uint64_t kQirOperMayCarryProvFlags = 1;

// One row per oper, with members in the order of the list columns after the suffix. The rows are
// filled by position, so reordering these members means reordering QIR_OPER_ROW as well.
struct qir_OperDesc {
  const char* name_;
  // Holds a qir_OperClass value, stored as a plain integer because the list supplies a number.
  uint32_t operClass_;
  // Index into kQirArgFormats, so it must be below kQirFormatCount, and it should name a row that
  // has contents: an oper pointing at an unspecified format would have slots that accept nothing,
  // not even an empty operand.
  uint32_t format_;
  // Bit 0 is kQirOperMayCarryProvFlags, set for jmp, call, jmpz, jmpnz and jmpcc. dcall and mjmp
  // have it clear although they share the control class, so the bit cannot be derived from
  // operClass_.
  uint64_t flags_;
};

// Indexed directly by qir_OperName. Row 4 is {"add32", 1, 30, 0}: class ALU, and format 30 then
// allows QG, V, S or L in op1 and op2, requires op3 to be empty and wants a QG or V result. The
// array has no spare row for kQirOperCount, so check an opcode against that count before indexing.
// Being inline, the table is one object shared by all translation units that include the header.
inline constexpr qir_OperDesc kQirOperDescs[] = {
#define QIR_OPER_ROW(e, name, cls, fmt, flags) {name, cls, fmt, flags},
    QIR_OPER_LIST(QIR_OPER_ROW)
#undef QIR_OPER_ROW
};

// ---- Argument formats -----------------------------------------------------------------

// Five words: the number of source slots, then the allowed kinds of op1, op2, op3, res.
struct qir_ArgFormat {
  // Counts the slots that can hold a source, not the ones that must. Format 56 (bcmp32) has 3
  // here, yet its op3 mask includes the none bit, so the third source may be left out. Slots past
  // this count carry exactly kQirKindNone in the specified rows.
  uint32_t sources_;
  uint32_t op1Kinds_;
  uint32_t op2Kinds_;
  uint32_t op3Kinds_;
  // A mask of exactly kQirKindNone means the oper yields no result. Format 60, used by the
  // atomics, sets the none bit together with QG and V, so there a result is optional and its
  // absence has to be handled.
  uint32_t resKinds_;
};

// Sizes the finished table and bounds the copy loop in qir_MakeFormatTable, so adding a format
// means raising this as well as adding a row. With too few rows the copy reads past kFormatRows,
// which is an error in constant evaluation; surplus rows would simply not be copied.
constexpr uint32_t kQirFormatCount = 78;

// Format ids that no opcode uses keep their place in the numbering but have no contents
// yet: every slot mask is 0, which no real row has (each allows at least one kind in
// every slot), so qir_IsUnspecifiedFormat tells them apart and no operand matches them.
constexpr qir_ArgFormat kQirUnspecifiedFormat = {0, 0, 0, 0, 0};

// Looks at the four masks and ignores sources_, because the masks decide it. Format 0, for opers
// without operands, is not caught: its masks are each 1 (none allowed), not 0.
constexpr bool qir_IsUnspecifiedFormat(const qir_ArgFormat& f) {
  return f.op1Kinds_ == 0 && f.op2Kinds_ == 0 && f.op3Kinds_ == 0 && f.resKinds_ == 0;
}

namespace qir_detail {
// Abbreviations that keep the format rows on one line each. Combining kN with others by | makes a
// slot optional, as in kN | kGVSL; kN alone demands that the slot is empty.
constexpr uint32_t kN = kQirKindNone;
// Value 6, the usual mask for an integer result: S and L are left out, so a result in format 6 or
// 30 has to go to a QG or a V.
constexpr uint32_t kGV = kQirKindQG | kQirKindV;
constexpr uint32_t kSL = kQirKindS | kQirKindL;
// Value 54 (2 + 4 + 16 + 32): every kind except none and SIMDG. A slot with this mask must be
// filled, and a SIMD guest register does not fit in it.
constexpr uint32_t kGVSL = kGV | kSL;
// Value 12, the SIMD counterpart of kGV. V appears in both masks, so a V operand alone does not
// show whether a slot belongs to a SIMD oper.
constexpr uint32_t kVX = kQirKindV | kQirKindSimdG;
constexpr uint32_t kS = kQirKindS;
constexpr uint32_t kG = kQirKindQG;

// Source form of a format row, used to build the lookup table. Keeping the id beside the contents
// lets a check compare it with the row's position.
struct FormatRow {
  // Not consulted when the table is built: qir_MakeFormatTable goes by position. A misplaced row
  // would thus land under the wrong id unless the separate numbering check compares this field.
  uint32_t id_;
  qir_ArgFormat row_;
};

// Every row with its id, so that a row out of place fails the numbering check.
inline constexpr FormatRow kFormatRows[] = {
    {0, {0, kN, kN, kN, kN}},
    {1, {0, kN, kN, kN, kGV}},
    {2, {1, kGVSL, kN, kN, kN}},
    {3, {1, kSL, kN, kN, kN}},
    {4, {1, kGV, kN, kN, kN}},
    {5, {1, kS, kN, kN, kN}},
    {6, {1, kGVSL, kN, kN, kGV}},
    {7, {1, kG, kN, kN, kGV}},
    {8, {1, kS, kN, kN, kGV}},
    {9, {1, kSL, kN, kN, kGV}},
    {10, {1, kSL, kN, kN, kVX}},
    {11, {1, kVX, kN, kN, kGV}},
    {12, {1, kGV, kN, kN, kVX}},
    {13, {1, kVX, kN, kN, kVX}},
    {14, {1, kS, kN, kN, kVX}},
    {15, {2, kGVSL, kGVSL, kN, kN}},
    {16, {2, kG, kGVSL, kN, kN}},
    {17, {2, kGVSL, kS, kN, kN}},
    {18, {2, kS, kGVSL, kN, kN}},
    {19, kQirUnspecifiedFormat},
    {20, kQirUnspecifiedFormat},
    {21, {2, kGV, kS, kN, kN}},
    {22, {3, kGV, kN | kQirKindV | kSL, kN | kS, kN}},
    {23, {2, kSL, kS, kN, kN}},
    {24, {2, kVX, kS, kN, kN}},
    {25, kQirUnspecifiedFormat},
    {26, {2, kGV, kVX, kN, kN}},
    {27, {2, kS, kS, kN, kGV}},
    {28, kQirUnspecifiedFormat},
    {29, {2, kGV, kS, kN, kGV}},
    {30, {2, kGVSL, kGVSL, kN, kGV}},
    {31, {2, kSL, kGVSL, kN, kGV}},
    {32, {2, kVX, kVX, kN, kGV}},
    {33, {2, kVX, kVX, kN, kVX}},
    {34, kQirUnspecifiedFormat},
    {35, {2, kVX, kS, kN, kVX}},
    {36, {2, kVX, kVX | kS, kN, kVX}},
    {37, kQirUnspecifiedFormat},
    {38, kQirUnspecifiedFormat},
    {39, kQirUnspecifiedFormat},
    {40, kQirUnspecifiedFormat},
    {41, {2, kGV | kQirKindSimdG, kN | kVX, kN, kGV | kQirKindSimdG}},
    {42, {3, kGVSL, kGVSL, kGVSL, kN}},
    {43, {3, kGVSL, kSL, kSL, kN}},
    {44, {3, kG, kG, kG, kN}},
    {45, {3, kGVSL, kGVSL, kS, kN}},
    {46, kQirUnspecifiedFormat},
    {47, kQirUnspecifiedFormat},
    {48, {3, kSL, kSL, kS, kN}},
    {49, {3, kSL, kSL, kSL, kN}},
    {50, kQirUnspecifiedFormat},
    {51, {3, kSL, kSL, kGVSL, kN}},
    {52, kQirUnspecifiedFormat},
    {53, kQirUnspecifiedFormat},
    {54, {3, kS, kGVSL, kSL, kN}},
    {55, {3, kS, kGVSL, kN | kGVSL, kN}},
    {56, {3, kS, kGVSL, kN | kGVSL, kGV}},
    {57, kQirUnspecifiedFormat},
    {58, kQirUnspecifiedFormat},
    {59, kQirUnspecifiedFormat},
    {60, {3, kGVSL, kGVSL, kN | kGVSL, kN | kGV}},
    {61, {3, kS, kVX, kN | kVX, kGV}},
    {62, {3, kGVSL, kGVSL, kGVSL, kGV}},
    {63, {3, kSL, kGVSL, kGVSL, kGV}},
    {64, {3, kGVSL, kGV, kS, kGV}},
    {65, {3, kGVSL, kGVSL, kS, kGV}},
    {66, {3, kGVSL, kN | kGVSL, kN | kSL, kGV}},
    {67, {3, kVX, kVX, kVX, kVX}},
    {68, {3, kVX, kVX, kN | kVX, kVX}},
    {69, kQirUnspecifiedFormat},
    {70, kQirUnspecifiedFormat},
    {71, kQirUnspecifiedFormat},
    {72, kQirUnspecifiedFormat},
    {73, kQirUnspecifiedFormat},
    {74, kQirUnspecifiedFormat},
    {75, {3, kVX, kN | kVX, kSL, kVX}},
    {76, kQirUnspecifiedFormat},
    {77, kQirUnspecifiedFormat},
};

// Wraps the array in a struct because a function cannot return a bare array by value, while it can
// return a struct that contains one.
struct FormatTable {
  qir_ArgFormat rows_[kQirFormatCount];
  // Lets callers write kQirArgFormats[id] as if it were a plain array. There is no range check at
  // run time, so i must be below kQirFormatCount; an id taken from kQirOperDescs is expected to
  // satisfy that.
  constexpr const qir_ArgFormat& operator[](size_t i) const { return rows_[i]; }
};

// Strips the ids from kFormatRows, leaving a dense table in which the index is the format id. It
// runs during compilation, since its result initialises a constexpr object.
constexpr FormatTable qir_MakeFormatTable() {
  // The braces matter: before C++20 a constexpr function may not declare an uninitialised
  // variable, and they also zero every row before the copy.
  FormatTable t{};
  for (uint32_t i = 0; i < kQirFormatCount; ++i) t.rows_[i] = kFormatRows[i].row_;
  return t;
}
}  // namespace qir_detail

// The table to use for lookups: kQirArgFormats[kQirOperDescs[op].format_] gives the slot rules of
// an oper. For store32 this is format 15, two required sources and no result.
inline constexpr qir_detail::FormatTable kQirArgFormats = qir_detail::qir_MakeFormatTable();

// ---- Conditions -----------------------------------------------------------------------

// X(enumerator suffix, name, flags read, negation)
#define QIR_COND_LIST(X)           \
  X(Z_X86, "z_x86", 0x04, 1)       \
  X(NZ_X86, "nz_x86", 0x04, 0)     \
  X(O_X86, "o_x86", 0x10, 3)       \
  X(NO_X86, "no_x86", 0x10, 2)     \
  X(S_X86, "s_x86", 0x08, 5)       \
  X(NS_X86, "ns_x86", 0x08, 4)     \
  X(C_X86, "c_x86", 0x01, 7)       \
  X(NC_X86, "nc_x86", 0x01, 6)     \
  X(A_X86, "a_x86", 0x05, 9)       \
  X(NA_X86, "na_x86", 0x05, 8)     \
  X(L_X86, "l_x86", 0x18, 11)      \
  X(NL_X86, "nl_x86", 0x18, 10)    \
  X(G_X86, "g_x86", 0x1c, 13)      \
  X(NG_X86, "ng_x86", 0x1c, 12)    \
  X(P_X86, "p_x86", 0x20, 15)      \
  X(NP_X86, "np_x86", 0x20, 14)    \
  X(EQ_ARM, "eq_arm", 0x04, 17)    \
  X(NE_ARM, "ne_arm", 0x04, 16)    \
  X(CS_ARM, "cs_arm", 0x02, 19)    \
  X(CC_ARM, "cc_arm", 0x02, 18)    \
  X(MI_ARM, "mi_arm", 0x08, 21)    \
  X(PL_ARM, "pl_arm", 0x08, 20)    \
  X(VS_ARM, "vs_arm", 0x10, 23)    \
  X(VC_ARM, "vc_arm", 0x10, 22)    \
  X(HI_ARM, "hi_arm", 0x06, 25)    \
  X(LS_ARM, "ls_arm", 0x06, 24)    \
  X(GE_ARM, "ge_arm", 0x18, 27)    \
  X(LT_ARM, "lt_arm", 0x18, 26)    \
  X(GT_ARM, "gt_arm", 0x1c, 29)    \
  X(LE_ARM, "le_arm", 0x1c, 28)

// The x86 conditions take 0 to 15 in eight pairs, and the ARM ones start at 16, so a comparison
// with kQirFirstArmCond splits the two families. The ARM group has no parity condition and stops
// at 29, which means the two groups do not line up one to one.
enum qir_Cond : uint32_t {
#define QIR_COND_ENUM(e, name, reads, neg) QIR_COND_##e,
  QIR_COND_LIST(QIR_COND_ENUM)
#undef QIR_COND_ENUM
  kQirCondCount
};

// Row of kQirConds, indexed by qir_Cond.
struct qir_CondDesc {
  const char* name_;
  // Mask of qir_FlagBit values the condition depends on; the flags that produce them must be live
  // where it is tested. g_x86 reads 0x1c, that is Z, S and O, while a_x86 reads 0x05, xC and Z.
  // hi_arm reads 0x06 instead, taking aC for its carry.
  uint32_t reads_;
  // Index in this same table of the opposite condition, written as a literal, so inserting a line
  // in the list means updating these numbers. Each pair is adjacent and refers to each other:
  // l_x86 is 10 and names 11, nl_x86 is 11 and names 10. Both halves read the same flags, so
  // negating a condition leaves the live flags as they were.
  uint32_t negation_;
};

// Position has to match qir_Cond, both for lookups by condition and because negation_ is itself a
// position here.
inline constexpr qir_CondDesc kQirConds[] = {
#define QIR_COND_ROW(e, name, reads, neg) {name, reads, neg},
    QIR_COND_LIST(QIR_COND_ROW)
#undef QIR_COND_ROW
};

// First condition that tests host (AArch64-sense) flags.
constexpr uint32_t kQirFirstArmCond = QIR_COND_EQ_ARM;

// ---- bcmp conditions ------------------------------------------------------------------

#define QIR_BCMP_COND_LIST(X)                \
  X(INT_Z, "INT_Z")                          \
  X(INT_NZ, "INT_NZ")                        \
  X(INT_E, "INT_E")                          \
  X(INT_NE, "INT_NE")                        \
  X(INT_SIGN_L, "INT_SIGN_L")                \
  X(INT_SIGN_NL, "INT_SIGN_NL")              \
  X(INT_UNSIGN_L, "INT_UNSIGN_L")            \
  X(INT_UNSIGN_NL, "INT_UNSIGN_NL")          \
  X(ADDCARRY, "ADD_CARRY")                   \
  X(ADDOVERFLOW, "ADD_OVERFLOW")             \
  X(FP_E, "FP_E")                            \
  X(FP_NE, "FP_NE")                          \
  X(FP_L, "FP_L")                            \
  X(FP_NL, "FP_NL")                          \
  X(FP_E_UNORD, "FP_E_UNORD")                \
  X(FP_NE_UNORD, "FP_NE_UNORD")

// Conditions for comparing operands, numbered apart from qir_Cond: value 0 is INT_Z here but Z_X86
// there, so the two must not be mixed. Unlike the flag conditions there is no negation column, and
// flipping the low bit is no substitute, because ADDCARRY (8) and ADDOVERFLOW (9) are neighbours
// without being opposites.
enum qir_BcmpCond : uint32_t {
#define QIR_BCMP_ENUM(e, name) QIR_BCMP_COND_##e,
  QIR_BCMP_COND_LIST(QIR_BCMP_ENUM)
#undef QIR_BCMP_ENUM
  kQirBcmpCondCount
};

// Indexed by qir_BcmpCond. The text can differ from the enumerator suffix, as with ADDCARRY,
// printed as ADD_CARRY, so names should come from this table and not be built from the suffix.
inline constexpr const char* kQirBcmpCondNames[] = {
#define QIR_BCMP_NAME(e, name) name,
    QIR_BCMP_COND_LIST(QIR_BCMP_NAME)
#undef QIR_BCMP_NAME
};

// ---- Flag bits --------------------------------------------------------------------------

enum qir_FlagBit : uint32_t {
  // x86 carry. It is kept apart from aC because after a subtraction the two architectures
  // disagree: x86 sets carry when there was a borrow, ARM when there was none. For 1 - 2 this bit
  // would be 1 and aC 0, so one cannot be copied to the other without knowing the operation.
  QIR_FLAG_XC = 0x01,
  // ARM carry, read by the cs, cc, hi and ls conditions. It is left out of kQirX86Flags, which is
  // why that mask is 0x7d and not 0x7f.
  QIR_FLAG_AC = 0x02,
  // These positions are not those of the x86 EFLAGS register, where zero is bit 6 and sign bit 7.
  // Moving flags between the two layouts needs a bit-by-bit translation.
  QIR_FLAG_Z = 0x04,
  QIR_FLAG_S = 0x08,
  QIR_FLAG_O = 0x10,
  QIR_FLAG_P = 0x20,
  QIR_FLAG_A = 0x40,
};
// Gives kQirFlagNames its size. Raising it without adding a name leaves a null pointer at the end
// of that array, and adding a name without raising it does not compile.
constexpr uint32_t kQirFlagBitCount = 7;
// Every x86 status flag (xC Z S O P A): the mask a translation keeps live at its exits.
constexpr uint32_t kQirX86Flags = 0x7d;

// Indexed by bit number.
inline constexpr const char* kQirFlagNames[kQirFlagBitCount] = {"xC", "aC", "Z", "S", "O", "P", "A"};

// ---- Flag computations (OCP codes) ------------------------------------------------------

// X(enumerator suffix, name, operand count, flags taken from the previous state, defined)
#define QIR_OCP_LIST(X)                            \
  X(INOCP, "inocp", 0, 0, 0)                       \
  X(ADD8, "add8", 2, 0, 0x7d)                      \
  X(ADD16, "add16", 2, 0, 0x7d)                    \
  X(ADD32, "add32", 2, 0, 0x7d)                    \
  X(ADD64, "add64", 2, 0, 0x7d)                    \
  X(SUB8, "sub8", 2, 0, 0x7d)                      \
  X(SUB16, "sub16", 2, 0, 0x7d)                    \
  X(SUB32, "sub32", 2, 0, 0x7d)                    \
  X(SUB64, "sub64", 2, 0, 0x7d)                    \
  X(LOGIC8, "logic8", 1, 0, 0x7d)                  \
  X(LOGIC16, "logic16", 1, 0, 0x7d)                \
  X(LOGIC32, "logic32", 1, 0, 0x7d)                \
  X(LOGIC64, "logic64", 1, 0, 0x7d)                \
  X(CMP8, "cmp8", 2, 0, 0x7d)                      \
  X(CMP16, "cmp16", 2, 0, 0x7d)                    \
  X(CMP32, "cmp32", 2, 0, 0x7d)                    \
  X(CMP64, "cmp64", 2, 0, 0x7d)                    \
  X(CMN8, "cmn8", 2, 0, 0x7d)                      \
  X(CMN16, "cmn16", 2, 0, 0x7d)                    \
  X(CMN32, "cmn32", 2, 0, 0x7d)                    \
  X(CMN64, "cmn64", 2, 0, 0x7d)                    \
  X(TEST8, "test8", 2, 0, 0x7d)                    \
  X(TEST16, "test16", 2, 0, 0x7d)                  \
  X(TEST32, "test32", 2, 0, 0x7d)                  \
  X(TEST64, "test64", 2, 0, 0x7d)                  \
  X(X86_SAR8, "x86_sar8", 2, 0x7d, 0x7d)           \
  X(X86_SAR16, "x86_sar16", 2, 0x7d, 0x7d)         \
  X(X86_SAR32, "x86_sar32", 2, 0x7d, 0x7d)         \
  X(X86_SAR64, "x86_sar64", 2, 0x7d, 0x7d)         \
  X(X86_SHL8, "x86_shl8", 2, 0x7d, 0x7d)           \
  X(X86_SHL16, "x86_shl16", 2, 0x7d, 0x7d)         \
  X(X86_SHL32, "x86_shl32", 2, 0x7d, 0x7d)         \
  X(X86_SHL64, "x86_shl64", 2, 0x7d, 0x7d)         \
  X(X86_SHR8, "x86_shr8", 2, 0x7d, 0x7d)           \
  X(X86_SHR16, "x86_shr16", 2, 0x7d, 0x7d)         \
  X(X86_SHR32, "x86_shr32", 2, 0x7d, 0x7d)         \
  X(X86_SHR64, "x86_shr64", 2, 0x7d, 0x7d)         \
  X(X86_ROL8, "x86_rol8", 2, 0x11, 0x11)           \
  X(X86_ROL16, "x86_rol16", 2, 0x11, 0x11)         \
  X(X86_ROL32, "x86_rol32", 2, 0x11, 0x11)         \
  X(X86_ROL64, "x86_rol64", 2, 0x11, 0x11)         \
  X(X86_ROR8, "x86_ror8", 2, 0x11, 0x11)           \
  X(X86_ROR16, "x86_ror16", 2, 0x11, 0x11)         \
  X(X86_ROR32, "x86_ror32", 2, 0x11, 0x11)         \
  X(X86_ROR64, "x86_ror64", 2, 0x11, 0x11)         \
  X(X86_SHD16, "x86_shd16", 2, 0x7d, 0x7d)         \
  X(X86_SHD32, "x86_shd32", 2, 0x7d, 0x7d)         \
  X(X86_SHD64, "x86_shd64", 2, 0x7d, 0x7d)         \
  X(ARM_SHL32, "arm_shl32", 2, 0x02, 0x0e)         \
  X(ARM_SHR32, "arm_shr32", 2, 0x02, 0x0e)         \
  X(ARM_SAR32, "arm_sar32", 2, 0x02, 0x0e)         \
  X(ARM_ROR32, "arm_ror32", 2, 0x02, 0x0e)         \
  X(ARM_RRX32, "arm_rrx32", 1, 0x02, 0x0e)         \
  X(X86_ADC8, "x86_adc8", 2, 0x01, 0x7d)           \
  X(X86_ADC16, "x86_adc16", 2, 0x01, 0x7d)         \
  X(X86_ADC32, "x86_adc32", 2, 0x01, 0x7d)         \
  X(X86_ADC64, "x86_adc64", 2, 0x01, 0x7d)         \
  X(X86_SBB8, "x86_sbb8", 2, 0x01, 0x7d)           \
  X(X86_SBB16, "x86_sbb16", 2, 0x01, 0x7d)         \
  X(X86_SBB32, "x86_sbb32", 2, 0x01, 0x7d)         \
  X(X86_SBB64, "x86_sbb64", 2, 0x01, 0x7d)         \
  X(X86_INC8, "x86_inc8", 1, 0, 0x7c)              \
  X(X86_INC16, "x86_inc16", 1, 0, 0x7c)            \
  X(X86_INC32, "x86_inc32", 1, 0, 0x7c)            \
  X(X86_INC64, "x86_inc64", 1, 0, 0x7c)            \
  X(X86_DEC8, "x86_dec8", 1, 0, 0x7c)              \
  X(X86_DEC16, "x86_dec16", 1, 0, 0x7c)            \
  X(X86_DEC32, "x86_dec32", 1, 0, 0x7c)            \
  X(X86_DEC64, "x86_dec64", 1, 0, 0x7c)            \
  X(ARM_ADC32, "arm_adc32", 2, 0x02, 0x1e)         \
  X(ARM_SBC32, "arm_sbc32", 2, 0x02, 0x1e)         \
  X(SMUL8, "smul8", 2, 0, 0x7d)                    \
  X(SMUL16, "smul16", 2, 0, 0x7d)                  \
  X(SMUL32, "smul32", 2, 0, 0x7d)                  \
  X(SMUL64, "smul64", 2, 0, 0x7d)                  \
  X(UMUL8, "umul8", 2, 0, 0x7d)                    \
  X(UMUL16, "umul16", 2, 0, 0x7d)                  \
  X(UMUL32, "umul32", 2, 0, 0x7d)                  \
  X(UMUL64, "umul64", 2, 0, 0x7d)                  \
  X(MUL32, "mul32", 2, 0, 0x7d)                    \
  X(MUL64, "mul64", 2, 0, 0x7d)                    \
  X(X86_CNT8, "x86_cnt8", 1, 0, 0x7d)              \
  X(X86_CNT16, "x86_cnt16", 1, 0, 0x7d)            \
  X(X86_CNT32, "x86_cnt32", 1, 0, 0x7d)            \
  X(X86_CNT64, "x86_cnt64", 1, 0, 0x7d)            \
  X(X86_BSX8, "x86_bsx8", 2, 0, 0x7d)              \
  X(X86_BSX16, "x86_bsx16", 2, 0, 0x7d)            \
  X(X86_BSX32, "x86_bsx32", 2, 0, 0x7d)            \
  X(X86_BSX64, "x86_bsx64", 2, 0, 0x7d)            \
  X(X86_BMILOGIC32, "x86_bmilogic32", 2, 0, 0x7d)  \
  X(X86_BMILOGIC64, "x86_bmilogic64", 2, 0, 0x7d)  \
  X(ARM_LOGIC32, "arm_logic32", 2, 0, 0x0e)        \
  X(FCMP, "fcmp", 1, 0, 0x7d)                      \
  X(X86_PTEST, "x86_ptest", 2, 0, 0x7d)            \
  X(SETFLAG, "setflag", 2, 0, 0x7d)

// Numbers the ways flags can be computed; INOCP is 0, so a zeroed code stands for the row that
// takes no operands and defines no flags. Many families run through widths 8, 16, 32, 64 in order
// (ADD8 is 1, ADD64 is 4), but x86_shd begins at 16 and the ARM rows are 32-bit, so adding a width
// offset to a base code works just for the four-width families.
enum qir_OcpCode : uint32_t {
#define QIR_OCP_ENUM(e, name, n, taken, defined) QIR_OCP_##e,
  QIR_OCP_LIST(QIR_OCP_ENUM)
#undef QIR_OCP_ENUM
  kQirOcpCount
};

// Describes one flag computation; both flag columns use the qir_FlagBit layout. Its names overlap
// with oper names ("add32" occurs in both tables), so a name alone does not tell which table it
// belongs to.
struct qir_OcpDesc {
  const char* name_;
  // Between 0 and 2. The nonzero counts fit format 55 of calcflags, where op2 must be present and
  // op3 may be empty.
  uint32_t operands_;
  // Flags that must be known beforehand. x86_adc32 has 0x01 for its carry in. The x86 shifts have
  // 0x7d because a shift whose masked count is 0 leaves the flags unchanged, so the old values may
  // be the answer; dropping them as dead before such a shift would lose them.
  uint32_t taken_;
  // Flags that have a value afterwards; others must come from an earlier computation. x86_inc32
  // defines 0x7c, without xC, because INC preserves the carry: a later c_x86 test still needs
  // whatever set the carry before. The rotates define 0x11, xC and O, so Z, S, P and A likewise
  // survive them. To propagate liveness backwards, remove the defined flags, then add the taken
  // ones.
  uint64_t defined_;
};

// Indexed by qir_OcpCode. For arm_shl32 the row gives 2 operands, taken 0x02 and defined 0x0e (aC,
// Z and S), so O is not provided by it.
inline constexpr qir_OcpDesc kQirOcpDescs[] = {
#define QIR_OCP_ROW(e, name, n, taken, defined) {name, n, taken, defined},
    QIR_OCP_LIST(QIR_OCP_ROW)
#undef QIR_OCP_ROW
};

// ---- Guest registers ----------------------------------------------------------------------

// QG n is the 8-byte slot n of the guest register file.
#define QIR_GUEST_REG_LIST(X)                                                              \
  X(RAX, "rax") X(RCX, "rcx") X(RDX, "rdx") X(RBX, "rbx") X(RSP, "rsp") X(RBP, "rbp")      \
  X(RSI, "rsi") X(RDI, "rdi") X(R8, "r8") X(R9, "r9") X(R10, "r10") X(R11, "r11")          \
  X(R12, "r12") X(R13, "r13") X(R14, "r14") X(R15, "r15")                                  \
  X(FPSR_TOP, "fpsr.top") X(EIP, "eip") X(EFLAGS_D, "eflags.d")                            \
  X(EFLAGS_OTHER, "eflags.other") X(FLAGS_ARG1, "flags arg1") X(FLAGS_ARG2, "flags arg2")   \
  X(FLAGS_OPCODE, "flags opcode") X(FP_STACK, "fp_stack")                                  \
  X(FP_S0_ADDR, "fp_s0_addr") X(FP_S1_ADDR, "fp_s1_addr") X(FP_S2_ADDR, "fp_s2_addr")      \
  X(FP_S3_ADDR, "fp_s3_addr") X(FP_S4_ADDR, "fp_s4_addr") X(FP_S5_ADDR, "fp_s5_addr")      \
  X(FP_S6_ADDR, "fp_s6_addr") X(FP_S7_ADDR, "fp_s7_addr")                                  \
  X(ES, "es") X(CS, "cs") X(SS, "ss") X(DS, "ds") X(FS, "fs") X(GS, "gs")                  \
  X(SP_MASK, "sp_mask")                                                                    \
  X(ES_BASE, "es.base") X(ES_LIMIT, "es.limit") X(ES_TYPE, "es.type")                      \
  X(CS_BASE, "cs.base") X(CS_LIMIT, "cs.limit") X(CS_TYPE, "cs.type")                      \
  X(CS_16BIT, "cs.16bit")                                                                  \
  X(SS_BASE, "ss.base") X(SS_LIMIT, "ss.limit") X(SS_TYPE, "ss.type")                      \
  X(DS_BASE, "ds.base") X(DS_LIMIT, "ds.limit") X(DS_TYPE, "ds.type")                      \
  X(FS_BASE, "fs.base") X(FS_LIMIT, "fs.limit") X(FS_TYPE, "fs.type")                      \
  X(GS_BASE, "gs.base") X(GS_LIMIT, "gs.limit") X(GS_TYPE, "gs.type")                      \
  X(CR2, "cr2") X(MXCSR, "mxcsr") X(FPCTR_FPU, "fpctr.fpu") X(FPCTR_SSE, "fpctr.sse")

// The value is a slot number, so the byte offset in the register file is 8 times it: RSP is 4, at
// 32, and EIP is 17, at 136. The first sixteen follow the x86 encoding order (rax, rcx, rdx, rbx),
// which lets a decoded register number serve as the slot. ES to GS, 32 to 37, follow the segment
// encoding in the same way. The base, limit and type triples do not have an even stride: CS_16BIT
// puts SS_BASE at 46, not 45.
enum qir_GuestReg : uint32_t {
#define QIR_QG_ENUM(e, name) QIR_QG_##e,
  QIR_GUEST_REG_LIST(QIR_QG_ENUM)
#undef QIR_QG_ENUM
  kQirGuestRegCount
};

// Display names by slot number. Some contain a dot or a space, such as "flags arg1", so text that
// prints them cannot be split on spaces to recover the register.
inline constexpr const char* kQirGuestRegNames[] = {
#define QIR_QG_NAME(e, name) name,
    QIR_GUEST_REG_LIST(QIR_QG_NAME)
#undef QIR_QG_NAME
};

// Valid SIMD guest register indexes run from 0 to 15, matching xmm0 to xmm15 of x86-64. This count
// is independent of kQirGuestRegCount.
constexpr uint32_t kQirSimdGuestRegCount = 16;
