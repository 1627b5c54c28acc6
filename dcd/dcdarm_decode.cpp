// The class lists, the class search and the decode handlers.
#include "dcd/dcdarm_iface.h"

#include "dcd/dcdarm_aarch32.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

// A row that no word matches: the slot at index 0 and the unused ones.
constexpr dcdarm_ClassPattern kNever{0, 1};

struct ClassRow {
  int cls;
  uint32_t mask;
  uint32_t value;
};
using A64Row = ClassRow;

// A32, searched in this order; where two rows overlap the earlier one wins.
constexpr ClassRow kA32Rows[] = {
    {1, 0xffffffff, 0xf57ff01f},   // CLREX
    {2, 0xffffffc0, 0xf57ff040},   // DSB, DMB, ISB
    {3, 0xfff000f0, 0xe7f000f0},   // UDF
    {4, 0xfe800000, 0xf2000000},   // Advanced SIMD three registers of the same length
    {5, 0xfeb80090, 0xf2800010},   // Advanced SIMD one register and a modified immediate
    {6, 0xfe800e90, 0xf2800e10},   // Advanced SIMD VCVT between floating and fixed point
    {7, 0xfe800010, 0xf2800010},   // Advanced SIMD two registers and a shift amount
    {8, 0xffb00010, 0xf2b00000},   // VEXT
    {9, 0xffb00c10, 0xf3b00800},   // VTBL, VTBX
    {10, 0xffb00810, 0xf3b00000},  // Advanced SIMD two registers, miscellaneous
    {11, 0xffb00f90, 0xf3b00c00},  // VDUP (scalar)
    {12, 0xfe800050, 0xf2800000},  // Advanced SIMD three registers of different lengths
    {13, 0xfe800050, 0xf2800040},  // Advanced SIMD two registers and a scalar
    {14, 0xff100000, 0xf4000000},  // Advanced SIMD element or structure load/store
    {15, 0xfe30f010, 0xf610f000},  // PLD, PLDW, PLI (register)
    {16, 0xfe30f000, 0xf410f000},  // PLD, PLDW, PLI (immediate)
    {17, 0xfe000000, 0xfa000000},  // BLX (immediate)
    {18, 0xffbc0ed0, 0xfeb80a40},  // VRINTA, VRINTN, VRINTP, VRINTM
    {19, 0xf0000000, 0xf0000000},  // other unconditional instructions
    {20, 0x0f0000f0, 0x00000090},  // multiply and multiply-accumulate
    {21, 0x0f0000f0, 0x01000090},  // SWP, LDREX, STREX family
    {22, 0x0e000090, 0x00000090},  // extra load/store (halfword, signed byte, doubleword)
    {23, 0x0ff3fff0, 0x0120f000},  // MSR (register) to APSR
    {24, 0x0fff0fff, 0x010f0000},  // MRS from APSR
    {25, 0x0fffffd0, 0x012fff10},  // BX, BLX (register)
    {26, 0x0fff0ff0, 0x016f0f10},  // CLZ
    {27, 0x0f9000f0, 0x01000050},  // saturating addition and subtraction
    {28, 0x0f900090, 0x01000010},  // other miscellaneous instructions
    {29, 0x0e000090, 0x00000010},  // data-processing (register-shifted register)
    {30, 0x0f900090, 0x01000080},  // halfword multiply and multiply-accumulate
    {31, 0x0f900090, 0x01000000},  // other miscellaneous instructions
    {32, 0x0e000010, 0x00000000},  // data-processing (register)
    {33, 0x0ff00030, 0x06800010},  // PKHBT, PKHTB
    {34, 0x0ff00ff0, 0x06800fb0},  // SEL
    {35, 0x0fb00000, 0x03000000},  // MOVW, MOVT
    {36, 0x0ffffff8, 0x0320f000},  // NOP, YIELD, WFE, WFI, SEV
    {37, 0x0f900000, 0x03000000},  // MSR (immediate) and hints with other values
    {38, 0x0e000000, 0x02000000},  // data-processing (immediate)
    {39, 0x0e000010, 0x06000000},  // load/store word and unsigned byte (register)
    {40, 0x0e000000, 0x04000000},  // load/store word and unsigned byte (immediate)
    {41, 0x0e000000, 0x0a000000},  // B, BL
    {42, 0x0f800010, 0x06000010},  // parallel addition and subtraction
    {43, 0x0fbf0f70, 0x06bf0f30},  // REV, REV16, RBIT, REVSH
    {44, 0x0fb00ff0, 0x06a00f30},  // SSAT16, USAT16
    {45, 0x0fa00030, 0x06a00010},  // SSAT, USAT
    {46, 0x0f8003f0, 0x06800070},  // extend and extend-and-add
    {47, 0x0f800010, 0x07000010},  // signed multiplies (dual, most significant word), SDIV, UDIV
    {48, 0x0ff000f0, 0x07800010},  // USAD8, USADA8
    {49, 0x0fa00070, 0x07a00050},  // SBFX, UBFX
    {50, 0x0fe00070, 0x07c00010},  // BFI, BFC
    {51, 0x0e000000, 0x08000000},  // LDM, STM, PUSH, POP
    {52, 0x0fe00ed0, 0x0c400a10},  // VMOV between two core registers and extension registers
    {53, 0x0f200e00, 0x0d000a00},  // VLDR, VSTR
    {54, 0x0e000e00, 0x0c000a00},  // VLDM, VSTM, VPUSH, VPOP
    {55, 0x0f000e10, 0x0e000a10},  // transfers between core and extension registers
    {56, 0x0fb00e50, 0x0eb00a00},  // VMOV (immediate)
    {57, 0x0fbe0e50, 0x0eb00a40},  // VMOV (register), VABS, VNEG, VSQRT
    {58, 0x0fbe0e50, 0x0eb40a40},  // VCMP, VCMPE
    {59, 0x0fbf0e50, 0x0eb60a40},  // VRINTR, VRINTZ
    {60, 0x0fbf0ed0, 0x0eb70ac0},  // VCVT between double and single precision
    {61, 0x0fbe0e50, 0x0ebc0a40},  // VCVT floating point to integer
    {62, 0x0fbf0e50, 0x0eb80a40},  // VCVT integer to floating point
    {63, 0x0fba0e50, 0x0eba0a40},  // VCVT between floating point and fixed point
    {64, 0x0f000e10, 0x0e000a00},  // floating-point data-processing (three registers)
    {65, 0x0f000010, 0x0e000010},  // MCR, MRC
    {66, 0x0f000000, 0x0f000000},  // SVC
    {67, 0x00000000, 0x00000000},  // any other word
};

// T16, halfwords.
constexpr ClassRow kT16Rows[] = {
    {69, 0xf800, 0x1800},  // ADD, SUB (register, 3-bit immediate)
    {70, 0xffc0, 0x0000},  // MOVS (low registers)
    {71, 0xe000, 0x0000},  // LSL, LSR, ASR (immediate)
    {72, 0xe000, 0x2000},  // MOV, CMP, ADD, SUB (8-bit immediate)
    {73, 0xfc00, 0x4000},  // data-processing (two low registers)
    {74, 0xff07, 0x4700},  // BX, BLX
    {75, 0xfc00, 0x4400},  // ADD, CMP, MOV (high registers)
    {76, 0xf800, 0x4800},  // LDR (literal)
    {77, 0xf000, 0x5000},  // load/store (register offset)
    {78, 0xf000, 0x6000},  // STR, LDR (immediate, word)
    {79, 0xf000, 0x7000},  // STRB, LDRB (immediate)
    {80, 0xf000, 0x8000},  // STRH, LDRH (immediate)
    {81, 0xf000, 0x9000},  // STR, LDR (SP-relative)
    {82, 0xfe00, 0xde00},  // UDF, SVC
    {83, 0xf000, 0xd000},  // B<cond>
    {84, 0xf800, 0xa000},  // ADR (add to PC)
    {85, 0xf800, 0xa800},  // ADD (SP plus immediate)
    {86, 0xff00, 0xb000},  // ADD, SUB (SP plus immediate to SP)
    {87, 0xff00, 0xb200},  // SXTH, SXTB, UXTH, UXTB
    {88, 0xff00, 0xba00},  // REV, REV16, REVSH
    {89, 0xf500, 0xb100},  // CBZ, CBNZ
    {90, 0xf600, 0xb400},  // PUSH, POP
    {91, 0xf000, 0xc000},  // LDMIA, STMIA
    {92, 0xff8f, 0xbf00},  // hints
    {93, 0xff00, 0xbf00},  // IT
    {94, 0xf800, 0xe000},  // B (unconditional)
    {95, 0x0000, 0x0000},  // any other halfword
};

// T32: the first halfword in bits 31..16.
constexpr ClassRow kT32Rows[] = {
    {97, 0xfff0ffe0, 0xe8d0f000},   // TBB, TBH
    {98, 0xffe000c0, 0xe8c00040},   // LDREXB, LDREXH, LDREXD, STREXB, STREXH, STREXD
    {99, 0xffe00000, 0xe8400000},   // LDREX, STREX
    {100, 0xfe400000, 0xe8400000},  // LDRD, STRD
    {101, 0xffc00000, 0xe8800000},  // LDM, STM (increment after), POP
    {102, 0xffc00000, 0xe9000000},  // LDMDB, STMDB, PUSH
    {103, 0xffe08000, 0xeac00000},  // PKHBT, PKHTB
    {104, 0xfe008000, 0xea000000},  // data-processing (shifted register)
    {105, 0xff80f080, 0xfa80f000},  // parallel addition and subtraction
    {106, 0xfff0f0c0, 0xfa80f080},  // saturating addition and subtraction
    {107, 0xfff0f0c0, 0xfa90f080},  // REV, REV16, RBIT, REVSH
    {108, 0xfff0f0f0, 0xfaa0f080},  // SEL
    {109, 0xfff0f0f0, 0xfab0f080},  // CLZ
    {110, 0xff80f0c0, 0xfa00f080},  // extend and extend-and-add
    {111, 0xff80f0f0, 0xfa00f000},  // shifts by register
    {112, 0xff8000c0, 0xfb000000},  // multiply, multiply-accumulate and dual multiplies
    {113, 0xfff000c0, 0xfbc00080},  // long multiply (halfword)
    {114, 0xffe000e0, 0xfbc000c0},  // SMLALD, SMLSLD
    {115, 0xff900090, 0xfb800000},  // long multiply
    {116, 0xffd0f0f0, 0xfb90f0f0},  // SDIV, UDIV
    {117, 0xfff0f3ff, 0xf3808000},  // MSR to APSR
    {118, 0xfffff0ff, 0xf3ef8000},  // MRS from APSR
    {119, 0xff708020, 0xf3400000},  // SBFX, UBFX
    {120, 0xfff08020, 0xf3600000},  // BFI, BFC
    {121, 0xff508020, 0xf3000000},  // SSAT, USAT, SSAT16, USAT16
    {122, 0xfa008000, 0xf0000000},  // data-processing (modified immediate)
    {123, 0xfb108000, 0xf2000000},  // ADDW, SUBW, MOVW, MOVT
    {124, 0xfffffff8, 0xf3af8000},  // hints
    {125, 0xffffffff, 0xf3bf8f2f},  // CLREX
    {126, 0xffffffc0, 0xf3bf8f40},  // DSB, DMB, ISB
    {127, 0xfff0f000, 0xf7f0a000},  // UDF
    {128, 0xf800d000, 0xf0008000},  // B<cond>
    {129, 0xf8008000, 0xf0008000},  // B, BL, BLX
    {130, 0xff100000, 0xf9000000},  // Advanced SIMD element or structure load/store
    {131, 0xfe5ff000, 0xf81ff000},  // PLD, PLI (literal)
    {132, 0xfed0ff00, 0xf810fc00},  // PLD, PLI (negative immediate)
    {133, 0xfed0ffc0, 0xf810f000},  // PLD, PLI (register)
    {134, 0xfe50f000, 0xf810f000},  // PLD, PLI (immediate)
    {135, 0xfe0f0000, 0xf80f0000},  // loads (literal)
    {136, 0xfe800800, 0xf8000800},  // loads and stores (8-bit immediate, unprivileged, pre/post)
    {137, 0xfe800fc0, 0xf8000000},  // loads and stores (register offset)
    {138, 0xfe000000, 0xf8000000},  // loads and stores (12-bit immediate)
    {139, 0xffe00ed0, 0xec400a10},  // VMOV between two core registers and extension registers
    {140, 0xff200e00, 0xed000a00},  // VLDR, VSTR
    {141, 0xfe000e00, 0xec000a00},  // VLDM, VSTM, VPUSH, VPOP
    {142, 0xff000e10, 0xee000a10},  // transfers between core and extension registers
    {143, 0xffb00e50, 0xeeb00a00},  // VMOV (immediate)
    {144, 0xffbe0e50, 0xeeb00a40},  // VMOV (register), VABS, VNEG, VSQRT
    {145, 0xffbe0e50, 0xeeb40a40},  // VCMP, VCMPE
    {146, 0xffbf0e50, 0xeeb60a40},  // VRINTR, VRINTZ
    {147, 0xffbf0ed0, 0xeeb70ac0},  // VCVT between double and single precision
    {148, 0xffbe0e50, 0xeebc0a40},  // VCVT floating point to integer
    {149, 0xffbf0e50, 0xeeb80a40},  // VCVT integer to floating point
    {150, 0xffba0e50, 0xeeba0a40},  // VCVT between floating point and fixed point
    {151, 0xff000e10, 0xee000a00},  // floating-point data-processing (three registers)
    {152, 0xffb00010, 0xefb00000},  // VEXT
    {153, 0xffbc0ed0, 0xfeb80a40},  // VRINTA, VRINTN, VRINTP, VRINTM
    {154, 0xffb00f90, 0xffb00c00},  // VDUP (scalar)
    {155, 0xffb00c10, 0xffb00800},  // VTBL, VTBX
    {156, 0xffb00810, 0xffb00000},  // Advanced SIMD two registers, miscellaneous
    {157, 0xef800000, 0xef000000},  // Advanced SIMD three registers of the same length
    {158, 0xefb80090, 0xef800010},  // Advanced SIMD one register and a modified immediate
    {159, 0xef800e90, 0xef800e10},  // Advanced SIMD VCVT between floating and fixed point
    {160, 0xef800010, 0xef800010},  // Advanced SIMD two registers and a shift amount
    {161, 0xef800050, 0xef800000},  // Advanced SIMD three registers of different lengths
    {162, 0xef800050, 0xef800040},  // Advanced SIMD two registers and a scalar
    {163, 0xef000010, 0xee000010},  // MCR, MRC
    {164, 0x00000000, 0x00000000},  // any other word
};

template <size_t N>
constexpr bool RowsNumbered(const ClassRow (&rows)[N], int first) {
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].cls != first + int(i) || (rows[i].value & ~rows[i].mask) != 0) return false;
  }
  return rows[N - 1].mask == 0;
}
static_assert(RowsNumbered(kA32Rows, 1) && sizeof kA32Rows / sizeof kA32Rows[0] == 67);
static_assert(RowsNumbered(kT16Rows, 69) && sizeof kT16Rows / sizeof kT16Rows[0] == 95 - 69 + 1);
static_assert(RowsNumbered(kT32Rows, 97) && sizeof kT32Rows / sizeof kT32Rows[0] == 164 - 97 + 1);

// A64, searched in this order; where two rows overlap the earlier one wins.
constexpr A64Row kA64Rows[] = {
    {166, 0xffa0fc07, 0x1e202000},  // FP compare (FCMP, FCMPE)
    {167, 0xffb87c00, 0x1e204000},  // FP data-processing, 1 source
    {168, 0xffa00c00, 0x1e200800},  // FP data-processing, 2 sources
    {169, 0xffa00c00, 0x1e200c00},  // FP conditional select
    {170, 0xffa01fe0, 0x1e201000},  // FP move immediate
    {171, 0x7f20fc00, 0x1e200000},  // conversion between FP and integer
    {172, 0xff800000, 0x1f000000},  // FP data-processing, 3 sources
    // Advanced SIMD load/store single structure; bit 21 (one or two registers more) is an
    // operand of the printer, so it stays out of the mask: LD2/LD4 land here too.
    {173, 0xbf000000, 0x0d000000},
    {174, 0xbe000000, 0x0c000000},  // Advanced SIMD load/store multiple structures
    {175, 0x8f200400, 0x0e200400},  // Advanced SIMD three same (vector and scalar)
    {176, 0x8f3e0c00, 0x0e200800},  // Advanced SIMD two-register miscellaneous
    {177, 0x9f3e0c00, 0x0e300800},  // Advanced SIMD across lanes
    {178, 0x9f200c00, 0x0e200000},  // Advanced SIMD three different
    {179, 0x9ff80c00, 0x0f000400},  // Advanced SIMD modified immediate
    {180, 0x9f800400, 0x0f000400},  // Advanced SIMD shift by immediate (vector)
    {181, 0xafe0f400, 0x0e000400},  // DUP (element, general)
    {182, 0xbfe0ec00, 0x0e002c00},  // SMOV, UMOV
    {183, 0xdfe08400, 0x4e000400},  // INS (general, element)
    {184, 0xbfe08c00, 0x0e000000},  // TBL, TBX
    {185, 0xbf208c00, 0x0e000800},  // UZP, TRN, ZIP
    {186, 0xbfe08400, 0x2e000000},  // EXT
    {187, 0xff000010, 0x54000000},  // B.cond
    {188, 0xfff000f0, 0xe7f000f0},  // the trap word pattern of the compiled-code tester
    {189, 0x7e000000, 0x34000000},  // CBZ, CBNZ
    {190, 0x7c000000, 0x14000000},  // B, BL
    {191, 0x7fe00000, 0x1b000000},  // MADD, MSUB
    {192, 0x7fa00000, 0x13800000},  // EXTR
    {193, 0x7fe0f800, 0x1ac00800},  // UDIV, SDIV
    {194, 0x7fe0f000, 0x1ac02000},  // LSLV, LSRV, ASRV, RORV
    {195, 0x3fe00800, 0x1a800000},  // conditional select
    {196, 0x3fe00410, 0x3a400000},  // conditional compare (register, immediate)
    {197, 0xff000000, 0xd8000000},  // PRFM (literal)
    {198, 0x3f000000, 0x18000000},  // load register (literal), general registers
    {199, 0x1f200000, 0x0b000000},  // add/subtract (shifted register)
    {200, 0x1fe00000, 0x0b200000},  // add/subtract (extended register)
    {201, 0x1f000000, 0x0a000000},  // logical (shifted register)
    {202, 0x1f800000, 0x12000000},  // logical (immediate)
    {203, 0xffe00c00, 0xf8800000},  // PRFUM
    {204, 0xffc00000, 0xf9800000},  // PRFM (unsigned offset)
    {205, 0xfffff01f, 0xd503201f},  // hints
    {206, 0xffc00000, 0xd5000000},  // system (barriers, MSR, MRS)
    {207, 0xff9ffc1f, 0xd61f0000},  // BR, BLR, RET
    {208, 0xff000000, 0x9b000000},  // long multiply, multiply high
    {209, 0x7ffff000, 0x5ac00000},  // RBIT, REV16, REV32, REV
    {210, 0x7ffff800, 0x5ac01000},  // CLZ, CLS
    {211, 0x3f000000, 0x08000000},  // exclusive, acquire/release, CAS, CASP
    {212, 0x3a000000, 0x28000000},  // load/store pair, general or vector registers
    {213, 0x3f200c00, 0x38200000},  // atomic memory operations
    {214, 0x3b200c00, 0x38200800},  // load/store register (register offset)
    {215, 0x3b200000, 0x38000000},  // load/store register (unscaled, post, unprivileged, pre)
    {216, 0x3b000000, 0x39000000},  // load/store register (unsigned offset)
    {217, 0x1f800000, 0x12800000},  // move wide
    {218, 0x1f800000, 0x13000000},  // bitfield
    {219, 0x1f000000, 0x11000000},  // add/subtract (immediate)
    {220, 0x1f000000, 0x10000000},  // ADR, ADRP
    {221, 0xff000000, 0x00000000},  // words whose top byte is zero
    {222, 0x00000000, 0x00000000},  // any other word
};
static_assert(sizeof kA64Rows / sizeof kA64Rows[0] == 222 - 166 + 1);

constexpr bool A64RowsNumbered() {
  for (int i = 0; i < int(sizeof kA64Rows / sizeof kA64Rows[0]); ++i) {
    if (kA64Rows[i].cls != 166 + i || (kA64Rows[i].value & ~kA64Rows[i].mask) != 0) return false;
  }
  return true;
}
static_assert(A64RowsNumbered(), "A64 rows are numbered in order and lie inside their masks");

constexpr dcdarm_ClassPatternTable MakePatterns() {
  dcdarm_ClassPatternTable t{};
  for (auto& r : t.rows) r = kNever;
  for (const dcdarm_SetInfo& s : kDcdarmSets) {
    t.rows[s.catchAllClass] = {0, 0};
    t.rows[s.catchAllClass + 1] = {0, 0};  // behind the catch-all, never reached
  }
  for (const ClassRow& r : kA32Rows) t.rows[r.cls] = {r.mask, r.value};
  for (const ClassRow& r : kT16Rows) t.rows[r.cls] = {r.mask, r.value};
  for (const ClassRow& r : kT32Rows) t.rows[r.cls] = {r.mask, r.value};
  for (const A64Row& r : kA64Rows) t.rows[r.cls] = {r.mask, r.value};
  return t;
}
constexpr dcdarm_ClassPatternTable kPatterns = MakePatterns();

static_assert(kPatterns.rows[222].mask == 0 && kPatterns.rows[223].mask == 0);
static_assert(kDcdarmSets[kDcdarmA64].catchAllClass + 2 == kDcdarmClassCount);

// The decode handlers. A64 words are decoded field by field by their printers.
using Handler = int (*)(dcdarm_DecodedInstr*, uint32_t);

int DecodeUnsupported(dcdarm_DecodedInstr* d, uint32_t) {
  d->op = kDcdarmOpUnsupported;
  return kDcdarmNotDecoded;
}

struct HandlerTable {
  Handler rows[kDcdarmClassCount];
};
struct ClassHandler {
  int cls;
  Handler handler;
};
// The AArch32 classes with a handler of their own; the others (the catch-all rows, the
// other unconditional and miscellaneous instructions, MSR immediate) and every A64 class
// take DecodeUnsupported. A32 and T32 classes of the same group share their handler.
constexpr ClassHandler kAArch32Handlers[] = {
    {1, dcdarm_DecodeA32Clrex},
    {2, dcdarm_DecodeA32Barrier},
    {3, dcdarm_DecodeA32Udf},
    {5, dcdarm_DecodeSimdModifiedImm},
    {15, dcdarm_DecodeA32Preload},
    {16, dcdarm_DecodeA32Preload},
    {17, dcdarm_DecodeA32Branch},
    {18, dcdarm_DecodeVfpRoundDirected},
    {20, dcdarm_DecodeA32Multiply},
    {21, dcdarm_DecodeA32Exclusive},
    {22, dcdarm_DecodeA32ExtraLoadStore},
    {23, dcdarm_DecodeA32Msr},
    {24, dcdarm_DecodeA32Mrs},
    {25, dcdarm_DecodeA32BranchExchange},
    {26, dcdarm_DecodeA32Clz},
    {27, dcdarm_DecodeA32SaturatingAdd},
    {29, dcdarm_DecodeA32DataProcessing},
    {30, dcdarm_DecodeA32HalfwordMultiply},
    {32, dcdarm_DecodeA32DataProcessing},
    {33, dcdarm_DecodeA32Pack},
    {34, dcdarm_DecodeA32Sel},
    {35, dcdarm_DecodeA32MoveWide},
    {36, dcdarm_DecodeA32Hint},
    {38, dcdarm_DecodeA32DataProcessing},
    {39, dcdarm_DecodeA32LoadStore},
    {40, dcdarm_DecodeA32LoadStore},
    {41, dcdarm_DecodeA32Branch},
    {42, dcdarm_DecodeA32Parallel},
    {43, dcdarm_DecodeA32Reverse},
    {44, dcdarm_DecodeA32Saturate16},
    {45, dcdarm_DecodeA32Saturate},
    {46, dcdarm_DecodeA32Extend},
    {47, dcdarm_DecodeA32SignedMultiply},
    {48, dcdarm_DecodeA32Usad},
    {49, dcdarm_DecodeA32BitfieldExtract},
    {50, dcdarm_DecodeA32BitfieldInsert},
    {51, dcdarm_DecodeA32BlockTransfer},
    {52, dcdarm_DecodeVfpCoreRegPair},
    {53, dcdarm_DecodeVfpLoadStore},
    {54, dcdarm_DecodeVfpLoadStoreMultiple},
    {55, dcdarm_DecodeVfpTransfer},
    {56, dcdarm_DecodeVfpMoveImm},
    {57, dcdarm_DecodeVfpOneSource},
    {58, dcdarm_DecodeVfpCompare},
    {59, dcdarm_DecodeVfpRoundR},
    {60, dcdarm_DecodeVfpConvert},
    {61, dcdarm_DecodeVfpConvert},
    {62, dcdarm_DecodeVfpConvert},
    {63, dcdarm_DecodeVfpConvertFixed},
    {64, dcdarm_DecodeVfpThreeRegs},
    {65, dcdarm_DecodeA32Coprocessor},
    {66, dcdarm_DecodeA32Svc},
    {69, dcdarm_DecodeT16AddSub3},
    {97, dcdarm_DecodeT32TableBranch},
    {98, dcdarm_DecodeT32ExclusiveSized},
    {99, dcdarm_DecodeT32Exclusive},
    {100, dcdarm_DecodeT32Dual},
    {101, dcdarm_DecodeT32Multiple},
    {102, dcdarm_DecodeT32Multiple},
    {103, dcdarm_DecodeT32Pack},
    {104, dcdarm_DecodeT32DataProcessing},
    {105, dcdarm_DecodeT32Parallel},
    {106, dcdarm_DecodeT32Misc},
    {107, dcdarm_DecodeT32Misc},
    {108, dcdarm_DecodeT32Misc},
    {109, dcdarm_DecodeT32Misc},
    {110, dcdarm_DecodeT32Extend},
    {111, dcdarm_DecodeT32ShiftRegister},
    {112, dcdarm_DecodeT32Multiply},
    {113, dcdarm_DecodeT32LongMultiply},
    {114, dcdarm_DecodeT32LongMultiply},
    {115, dcdarm_DecodeT32LongMultiply},
    {116, dcdarm_DecodeT32Divide},
    {117, dcdarm_DecodeT32Msr},
    {118, dcdarm_DecodeT32Mrs},
    {119, dcdarm_DecodeT32Bitfield},
    {120, dcdarm_DecodeT32Bitfield},
    {121, dcdarm_DecodeT32Saturate},
    {122, dcdarm_DecodeT32DataProcessing},
    {123, dcdarm_DecodeT32WideImmediate},
    {124, dcdarm_DecodeT32Hint},
    {127, dcdarm_DecodeT32Udf},
    {128, dcdarm_DecodeT32CondBranch},
    {129, dcdarm_DecodeT32Branch},
    {131, dcdarm_DecodeT32Preload},
    {132, dcdarm_DecodeT32Preload},
    {133, dcdarm_DecodeT32Preload},
    {134, dcdarm_DecodeT32Preload},
    {135, dcdarm_DecodeT32LoadStore},
    {136, dcdarm_DecodeT32LoadStore},
    {137, dcdarm_DecodeT32LoadStore},
    {138, dcdarm_DecodeT32LoadStore},
    {125, dcdarm_DecodeA32Clrex},
    {126, dcdarm_DecodeA32Barrier},
    {163, dcdarm_DecodeA32Coprocessor},
    {4, dcdarm_DecodeSimdThreeSame},
    {157, dcdarm_DecodeSimdThreeSame},
    {6, dcdarm_DecodeSimdConvertFixed},
    {159, dcdarm_DecodeSimdConvertFixed},
    {7, dcdarm_DecodeSimdShiftImm},
    {160, dcdarm_DecodeSimdShiftImm},
    {8, dcdarm_DecodeSimdExtract},
    {152, dcdarm_DecodeSimdExtract},
    {9, dcdarm_DecodeSimdTable},
    {155, dcdarm_DecodeSimdTable},
    {10, dcdarm_DecodeSimdTwoRegMisc},
    {156, dcdarm_DecodeSimdTwoRegMisc},
    {11, dcdarm_DecodeSimdDupScalar},
    {154, dcdarm_DecodeSimdDupScalar},
    {12, dcdarm_DecodeSimdThreeDifferent},
    {161, dcdarm_DecodeSimdThreeDifferent},
    {13, dcdarm_DecodeSimdScalar},
    {162, dcdarm_DecodeSimdScalar},
    {14, dcdarm_DecodeSimdStructures},
    {130, dcdarm_DecodeSimdStructures},
    {139, dcdarm_DecodeVfpCoreRegPair},
    {140, dcdarm_DecodeVfpLoadStore},
    {141, dcdarm_DecodeVfpLoadStoreMultiple},
    {142, dcdarm_DecodeVfpTransfer},
    {143, dcdarm_DecodeVfpMoveImm},
    {144, dcdarm_DecodeVfpOneSource},
    {145, dcdarm_DecodeVfpCompare},
    {146, dcdarm_DecodeVfpRoundR},
    {147, dcdarm_DecodeVfpConvert},
    {148, dcdarm_DecodeVfpConvert},
    {149, dcdarm_DecodeVfpConvert},
    {150, dcdarm_DecodeVfpConvertFixed},
    {151, dcdarm_DecodeVfpThreeRegs},
    {153, dcdarm_DecodeVfpRoundDirected},
    {158, dcdarm_DecodeSimdModifiedImm},
    {70, dcdarm_DecodeT16Movs},
    {71, dcdarm_DecodeT16ShiftImm},
    {72, dcdarm_DecodeT16Imm8},
    {73, dcdarm_DecodeT16DataProcessing},
    {74, dcdarm_DecodeT16BranchExchange},
    {75, dcdarm_DecodeT16HighRegisters},
    {76, dcdarm_DecodeT16LoadLiteral},
    {77, dcdarm_DecodeT16LoadStoreRegister},
    {78, dcdarm_DecodeT16LoadStoreImm},
    {79, dcdarm_DecodeT16LoadStoreImm},
    {80, dcdarm_DecodeT16LoadStoreImm},
    {81, dcdarm_DecodeT16LoadStoreImm},
    {82, dcdarm_DecodeT16Exception},
    {83, dcdarm_DecodeT16CondBranch},
    {84, dcdarm_DecodeT16AddressArithmetic},
    {85, dcdarm_DecodeT16AddressArithmetic},
    {86, dcdarm_DecodeT16AddressArithmetic},
    {87, dcdarm_DecodeT16Extend},
    {88, dcdarm_DecodeT16Reverse},
    {89, dcdarm_DecodeT16CompareBranch},
    {90, dcdarm_DecodeT16PushPop},
    {91, dcdarm_DecodeT16Multiple},
    {92, dcdarm_DecodeT16Hint},
    {93, dcdarm_DecodeT16It},
    {94, dcdarm_DecodeT16Branch},
};
constexpr HandlerTable MakeHandlers() {
  HandlerTable t{};
  for (auto& h : t.rows) h = DecodeUnsupported;
  for (const ClassHandler& h : kAArch32Handlers) t.rows[dcdarm_TableIndex(h.cls)] = h.handler;
  t.rows[165] = nullptr;
  return t;
}
constexpr HandlerTable kHandlers = MakeHandlers();

// Only the catch-all rows and the A32 groups left undecoded take the unsupported handler.
constexpr bool EveryAArch32ClassHasItsHandler() {
  for (uint32_t s = kDcdarmA32; s <= kDcdarmT32; ++s) {
    for (int c = kDcdarmSets[s].firstClass; c <= kDcdarmSets[s].catchAllClass + 1; ++c) {
      const bool undecoded = c == 19 || c == 28 || c == 31 || c == 37 || c >= kDcdarmSets[s].catchAllClass;
      if ((kHandlers.rows[dcdarm_TableIndex(c)] == DecodeUnsupported) != undecoded) return false;
    }
  }
  return true;
}
static_assert(EveryAArch32ClassHasItsHandler());

const dcdarm_DecodingContext* RequireContext(const dcdarm_DecodedInstr* d) {
  if (d->context_p_ == nullptr) {
    zor_Error("../dcd/dcdarm_iface", 168,
              "ZOR: assertion \"context_p_ != QLIBC_NULL\" failed.\nDecoding context is NULL.\n");
  }
  return d->context_p_;
}

int SearchAndDecode(dcdarm_DecodedInstr* d, dcdarm_InstrSet set, uint32_t word) {
  const dcdarm_SetInfo& s = kDcdarmSets[set];
  int c = s.firstClass;
  while ((word & kPatterns.rows[c].mask) != kPatterns.rows[c].value) ++c;  // ends at catch-all
  d->cls = c;
  if (set == kDcdarmA32) d->cond = int32_t(word >> 28);
  return kHandlers.rows[dcdarm_TableIndex(c)](d, word);
}

bool IsAArch32(uint32_t architecture) { return architecture == 3 || architecture == 4; }

}  // namespace

const dcdarm_ClassPatternTable kDcdarmClassPatterns = kPatterns;

namespace {
constexpr dcdarm_OperationTable MakeOperations() {
  dcdarm_OperationTable t{};
  for (int i = 0; i < kDcdarmOperationCount; ++i) t.rows[i] = kDcdarmOperationRows[i];
  return t;
}
}  // namespace

const dcdarm_OperationTable kDcdarmOperations = MakeOperations();

void dcdarm_PrepareRecord(dcdarm_DecodedInstr* d, uint32_t architecture, bool thumb,
                          dcdarm_DecodingContext* context) {
  const uint16_t kept = d->flagUse & 0xf000;
  qlibc_memset(d, 0, sizeof *d);
  d->cond = 14;
  d->flags = thumb ? kDcdarmFlagThumb : 0;
  d->flagUse = kept;
  d->context_p_ = context;
  d->architecture = architecture;
}

void dcdarm_AdvanceItContext(dcdarm_DecodingContext* context, bool wasActive) {
  if (!wasActive || context->active_ == 0) return;
  if (++context->slot_ >= context->slots_) {
    context->active_ = 0;
    context->slot_ = 0;
  }
}

dcdarm_InstrSet dcdarm_SetOf(const dcdarm_DecodedInstr* d, bool thumb16) {
  if (!IsAArch32(d->architecture)) return kDcdarmA64;
  if ((d->flags & kDcdarmFlagThumb) == 0) return kDcdarmA32;
  return thumb16 ? kDcdarmT16 : kDcdarmT32;
}

int dcdarm_ClassOfA64(uint32_t word) {
  int c = kDcdarmSets[kDcdarmA64].firstClass;
  while ((word & kPatterns.rows[c].mask) != kPatterns.rows[c].value) ++c;
  return c;
}

int dcdarm_DecodeInstruction(dcdarm_DecodedInstr* d, const uint8_t* code) {
  uint32_t word;
  dcdarm_InstrSet set;
  if ((d->flags & kDcdarmFlagThumb) == 0) {
    qlibc_memcpy(&word, code, 4);
    set = IsAArch32(d->architecture) ? kDcdarmA32 : kDcdarmA64;
  } else {
    uint16_t h;
    qlibc_memcpy(&h, code, 2);
    const bool half = (h & 0xe000) != 0xe000 || (h & 0xf800) == 0xe000;
    if (half) {
      word = h;
    } else {
      uint16_t second;
      qlibc_memcpy(&second, code + 2, 2);
      word = uint32_t(h) << 16 | second;
    }
    if (IsAArch32(d->architecture)) {
      if (half) d->flags |= kDcdarmFlagThumb16;
      const dcdarm_DecodingContext* c = RequireContext(d);
      d->cond = c->active_ ? c->cond_[c->slot_ & 3] : 14;
      set = half ? kDcdarmT16 : kDcdarmT32;
    } else {
      set = kDcdarmA64;
    }
  }
  const int result = SearchAndDecode(d, set, word);
  if ((d->flags & kDcdarmFlagNoCondition) != 0 && d->cond >= 0 && d->cond <= 13)
    d->op = kDcdarmOpInvalid;
  return result;
}

uint64_t dcdarm_SIMDConst::getConst() const {
  const uint64_t v = imm8 & 0xff;
  const uint64_t a = v >> 7 & 1, b = v >> 6 & 1, cdefgh = v & 0x3f;
  switch (index) {
    case 2: case 3: case 10: case 11: case 18: case 19: case 26: case 27:
      return v << 8;
    case 4: case 5: case 20: case 21:
      return v << 16;
    case 6: case 7: case 22: case 23:
      return v << 24;
    case 12: case 28:
      return v << 8 | 0xff;
    case 13: case 29:
      return v << 16 | 0xffff;
    case 15:
      return a << 31 | (b ^ 1) << 30 | (b ? 0x1fu : 0u) << 25 | cdefgh << 19;
    case 30: {
      uint64_t mask = 0;
      for (int i = 0; i < 8; ++i)
        if ((v >> i & 1) != 0) mask |= uint64_t(0xff) << (8 * i);
      return mask;
    }
    case 31:
      return a << 63 | (b ^ 1) << 62 | (b ? 0xffull : 0ull) << 54 | cdefgh << 48;
    default:
      if (index < 32) return v;
      zor_Error("dcdarm_simdconst", 229, "dcdarm_SIMDConst::getConst(): UNREACHABLE\n");
  }
}

uint32_t dcdarm_SIMDConst::getElemSizeLog() const {
  if (index >= 32) zor_Error("dcdarm_simdconst", 137, "dcdarm_SIMDConst::getElemSizeLog(): unreachable\n");
  if (index == 14) return 0;
  if ((index >= 8 && index <= 11) || (index >= 24 && index <= 27)) return 1;
  if (index == 30 || index == 31) return 3;
  return 2;
}
