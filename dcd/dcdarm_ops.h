/*
 * Holds the operation rows as compile-time data and turns an internal name into its row number. A
 * decode handler writes dcdarm_Op("vmla") and stores the resulting constant in the record's op,
 * and the same number later indexes kDcdarmOperations to reach the names. The lookup compares
 * internal names, since several rows share a mnemonic: "vmov_imm" and "vmov_core" both print as
 * vmov. The static assertions fix the row count and a sample of positions, so many edits that
 * would shift the numbers stop the build.
 */
#pragma once
// The operation table's rows, in the order that fixes every operation number, and the
// compile-time lookup the decode handlers name their operations with.
#include "dcd/dcdarm_iface.h"

// Rows 0..401 by group: data processing, packing, parallel add/subtract, multiplies,
// divisions, extends, saturations, bit operations, loads and stores, block transfers, swaps,
// exclusives, preloads, barriers, branches, system, hints, IT, VFP, Advanced SIMD
// (internal names "n_..."), cryptography. Rows 402..404 follow.
inline constexpr dcdarm_Operation kDcdarmOperationRows[] = {
    {"and", "and"}, {"eor", "eor"}, {"sub", "sub"}, {"rsb", "rsb"}, {"add", "add"}, {"adc", "adc"},
    {"sbc", "sbc"}, {"rsc", "rsc"}, {"tst", "tst"}, {"teq", "teq"}, {"cmp", "cmp"}, {"cmn", "cmn"},
    {"orr", "orr"}, {"orn", "orn"}, {"mov", "mov"}, {"bic", "bic"}, {"mvn", "mvn"},
    {"movw", "movw"}, {"movt", "movt"}, {"pkhbt", "pkhbt"}, {"pkhtb", "pkhtb"},
    {"sadd16", "sadd16"}, {"sasx", "sasx"}, {"ssax", "ssax"}, {"ssub16", "ssub16"},
    {"sadd8", "sadd8"}, {"ssub8", "ssub8"}, {"qadd16", "qadd16"}, {"qasx", "qasx"},
    {"qsax", "qsax"}, {"qsub16", "qsub16"}, {"qadd8", "qadd8"}, {"qsub8", "qsub8"},
    {"shadd16", "shadd16"}, {"shasx", "shasx"}, {"shsax", "shsax"}, {"shsub16", "shsub16"},
    {"shadd8", "shadd8"}, {"shsub8", "shsub8"}, {"uadd16", "uadd16"}, {"uasx", "uasx"},
    {"usax", "usax"}, {"usub16", "usub16"}, {"uadd8", "uadd8"}, {"usub8", "usub8"},
    {"uqadd16", "uqadd16"}, {"uqasx", "uqasx"}, {"uqsax", "uqsax"}, {"uqsub16", "uqsub16"},
    {"uqadd8", "uqadd8"}, {"uqsub8", "uqsub8"}, {"uhadd16", "uhadd16"}, {"uhasx", "uhasx"},
    {"uhsax", "uhsax"}, {"uhsub16", "uhsub16"}, {"uhadd8", "uhadd8"}, {"uhsub8", "uhsub8"},
    {"mul", "mul"}, {"mla", "mla"}, {"umaal", "umaal"}, {"mls", "mls"}, {"umull", "umull"},
    {"umlal", "umlal"}, {"smull", "smull"}, {"smlal", "smlal"}, {"smlad", "smlad"},
    {"smlsd", "smlsd"}, {"smuad", "smuad"}, {"smusd", "smusd"}, {"smlald", "smlald"},
    {"smlsld", "smlsld"}, {"smmla", "smmla"}, {"smmls", "smmls"}, {"smmul", "smmul"},
    {"smlabb", "smlabb"}, {"smlabt", "smlabt"}, {"smlatb", "smlatb"}, {"smlatt", "smlatt"},
    {"smlawb", "smlawb"}, {"smlawt", "smlawt"}, {"smulbb", "smulbb"}, {"smulbt", "smulbt"},
    {"smultb", "smultb"}, {"smultt", "smultt"}, {"smlalbb", "smlalbb"}, {"smlalbt", "smlalbt"},
    {"smlaltb", "smlaltb"}, {"smlaltt", "smlaltt"}, {"smulwb", "smulwb"}, {"smulwt", "smulwt"},
    {"udiv", "udiv"}, {"sdiv", "sdiv"}, {"sxtb16", "sxtb16"}, {"sxtb", "sxtb"}, {"sxth", "sxth"},
    {"uxtb16", "uxtb16"}, {"uxtb", "uxtb"}, {"uxth", "uxth"}, {"sxtab16", "sxtab16"},
    {"sxtab", "sxtab"}, {"sxtah", "sxtah"}, {"uxtab16", "uxtab16"}, {"uxtab", "uxtab"},
    {"uxtah", "uxtah"}, {"usat", "usat"}, {"ssat", "ssat"}, {"usat16", "usat16"},
    {"ssat16", "ssat16"}, {"qadd", "qadd"}, {"qsub", "qsub"}, {"qdadd", "qdadd"},
    {"qdsub", "qdsub"}, {"usad8", "usad8"}, {"usada8", "usada8"}, {"rev", "rev"},
    {"rev16", "rev16"}, {"revsh", "revsh"}, {"rbit", "rbit"}, {"bfc", "bfc"}, {"bfi", "bfi"},
    {"ubfx", "ubfx"}, {"sbfx", "sbfx"}, {"clz", "clz"}, {"sel", "sel"}, {"ldrd", "ldrd"},
    {"strd", "strd"}, {"ldr", "ldr"}, {"str", "str"}, {"ldrb", "ldrb"}, {"strb", "strb"},
    {"ldrh", "ldrh"}, {"strh", "strh"}, {"ldrsb", "ldrsb"}, {"ldrsh", "ldrsh"}, {"ldrt", "ldrt"},
    {"ldrht", "ldrht"}, {"ldrsbt", "ldrsbt"}, {"ldrsht", "ldrsht"}, {"strht", "strht"},
    {"ldrbt", "ldrbt"}, {"strt", "strt"}, {"strbt", "strbt"}, {"ldmia", "ldmia"},
    {"ldmda", "ldmda"}, {"ldmdb", "ldmdb"}, {"ldmib", "ldmib"}, {"stmia", "stmia"},
    {"stmda", "stmda"}, {"stmdb", "stmdb"}, {"stmib", "stmib"}, {"swp", "swp"}, {"swpb", "swpb"},
    {"clrex", "clrex"}, {"ldrex", "ldrex"}, {"ldrexb", "ldrexb"}, {"ldrexh", "ldrexh"},
    {"ldrexd", "ldrexd"}, {"strex", "strex"}, {"strexb", "strexb"}, {"strexh", "strexh"},
    {"strexd", "strexd"}, {"pli", "pli"}, {"pld", "pld"}, {"pldw", "pldw"}, {"dmb", "dmb"},
    {"dsb", "dsb"}, {"isb", "isb"}, {"b", "b"}, {"bl", "bl"}, {"bx", "bx"}, {"blx_mode", "blx"},
    {"blx", "blx"}, {"cbz", "cbz"}, {"cbnz", "cbnz"}, {"tbb", "tbb"}, {"tbh", "tbh"},
    {"svc", "svc"}, {"mrc", "mrc"}, {"mcr", "mcr"}, {"mrs_apsr", "mrs"}, {"msr_apsr", "msr"},
    {"nop", "nop"}, {"yield", "yield"}, {"wfe", "wfe"}, {"wfi", "wfi"}, {"sev", "sev"},
    {"it", "it"}, {"vadd", "vadd"}, {"vsub", "vsub"}, {"vmul", "vmul"}, {"vdiv", "vdiv"},
    {"vmla", "vmla"}, {"vmls", "vmls"}, {"vnmla", "vnmla"}, {"vnmls", "vnmls"}, {"vnmul", "vnmul"},
    {"vfma", "vfma"}, {"vfms", "vfms"}, {"vfnma", "vfnma"}, {"vfnms", "vfnms"}, {"vmov", "vmov"},
    {"vmov_imm", "vmov"}, {"vabs", "vabs"}, {"vneg", "vneg"}, {"vsqrt", "vsqrt"}, {"vcmp", "vcmp"},
    {"vcmpe", "vcmpe"}, {"vcmpz", "vcmp"}, {"vcmpez", "vcmpe"}, {"vcvt_ff", "vcvt"},
    {"vcvt_fi", "vcvt"}, {"vcvtr_fi", "vcvtr"}, {"vcvt_if", "vcvt"}, {"vcvt_fixed32_f", "vcvt"},
    {"vcvt_f_fixed32", "vcvt"}, {"vcvt_fixed16_f", "vcvt"}, {"vcvt_f_fixed16", "vcvt"},
    {"vmov_core", "vmov"}, {"vmov_2core", "vmov"}, {"vmov_scalar", "vmov"}, {"vmrs", "vmrs"},
    {"vmsr", "vmsr"}, {"vrinta", "vrinta"}, {"vrintn", "vrintn"}, {"vrintp", "vrintp"},
    {"vrintm", "vrintm"}, {"vrintz", "vrintz"}, {"vrintx", "vrintx"}, {"vrintr", "vrintr"},
    {"n_vhadd", "vhadd"}, {"n_vqadd", "vqadd"}, {"n_vrhadd", "vrhadd"}, {"n_vand", "vand"},
    {"n_vbic", "vbic"}, {"n_vorr", "vorr"}, {"n_vorn", "vorn"}, {"n_veor", "veor"},
    {"n_vbsl", "vbsl"}, {"n_vbit", "vbit"}, {"n_vbif", "vbif"}, {"n_vhsub", "vhsub"},
    {"n_vqsub", "vqsub"}, {"n_vcgt", "vcgt"}, {"n_vcge", "vcge"}, {"n_vshl", "vshl"},
    {"n_vqshl", "vqshl"}, {"n_vrshl", "vrshl"}, {"n_vqrshl", "vqrshl"}, {"n_vmax", "vmax"},
    {"n_vmin", "vmin"}, {"n_vabd", "vabd"}, {"n_vaba", "vaba"}, {"n_vadd", "vadd"},
    {"n_vsub", "vsub"}, {"n_vtst", "vtst"}, {"n_vceq", "vceq"}, {"n_vmla", "vmla"},
    {"n_vmls", "vmls"}, {"n_vmul", "vmul"}, {"n_vpmax", "vpmax"}, {"n_vpmin", "vpmin"},
    {"n_vqdmulh", "vqdmulh"}, {"n_vqrdmulh", "vqrdmulh"}, {"n_vpadd", "vpadd"}, {"n_vfma", "vfma"},
    {"n_vfms", "vfms"}, {"n_vacge", "vacge"}, {"n_vacgt", "vacgt"}, {"n_vrecps", "vrecps"},
    {"n_vrsqrts", "vrsqrts"}, {"n_vmaxnm", "vmaxnm"}, {"n_vminnm", "vminnm"}, {"n_vaddl", "vaddl"},
    {"n_vaddw", "vaddw"}, {"n_vsubl", "vsubl"}, {"n_vsubw", "vsubw"}, {"n_vaddhn", "vaddhn"},
    {"n_vraddhn", "vraddhn"}, {"n_vabal", "vabal"}, {"n_vsubhn", "vsubhn"},
    {"n_vrsubhn", "vrsubhn"}, {"n_vabdl", "vabdl"}, {"n_vmlal", "vmlal"}, {"n_vqdmlal", "vqdmlal"},
    {"n_vmlsl", "vmlsl"}, {"n_vqdmlsl", "vqdmlsl"}, {"n_vmull", "vmull"}, {"n_vqdmull", "vqdmull"},
    {"n_vshr", "vshr"}, {"n_vsra", "vsra"}, {"n_vrshr", "vrshr"}, {"n_vrsra", "vrsra"},
    {"n_vsri", "vsri"}, {"n_vsli", "vsli"}, {"n_vqshlu", "vqshlu"}, {"n_vshrn", "vshrn"},
    {"n_vrshrn", "vrshrn"}, {"n_vqshrun", "vqshrun"}, {"n_vqrshrun", "vqrshrun"},
    {"n_vqshrn", "vqshrn"}, {"n_vqrshrn", "vqrshrn"}, {"n_vshll", "vshll"}, {"n_vmovl", "vmovl"},
    {"n_vcvt_fixed", "vcvt_fixed"}, {"n_vrev64", "vrev64"}, {"n_vrev32", "vrev32"},
    {"n_vrev16", "vrev16"}, {"n_vpaddl", "vpaddl"}, {"n_vcls", "vcls"}, {"n_vclz", "vclz"},
    {"n_vcnt", "vcnt"}, {"n_vmvn", "vmvn"}, {"n_vpadal", "vpadal"}, {"n_vqabs", "vqabs"},
    {"n_vqneg", "vqneg"}, {"n_vclt", "vclt"}, {"n_vcle", "vcle"}, {"n_vabs", "vabs"},
    {"n_vneg", "vneg"}, {"n_vswp", "vswp"}, {"n_vtrn", "vtrn"}, {"n_vuzp", "vuzp"},
    {"n_vzip", "vzip"}, {"n_vmovn", "vmovn"}, {"n_vqmovun", "vqmovun"}, {"n_vqmovn", "vqmovn"},
    {"n_vrintn", "vrintn"}, {"n_vrintx", "vrintx"}, {"n_vrinta", "vrinta"}, {"n_vrintz", "vrintz"},
    {"n_vrintm", "vrintm"}, {"n_vrintp", "vrintp"}, {"n_vcvt", "vcvt"}, {"n_vrecpe", "vrecpe"},
    {"n_vrsqrte", "vrsqrte"}, {"n_vmov", "vmov"}, {"n_vext", "vext"}, {"n_vtbl", "vtbl"},
    {"n_vtbx", "vtbx"}, {"n_vdup", "vdup"}, {"n_vcvta", "vcvta"}, {"n_vcvtn", "vcvtn"},
    {"n_vcvtp", "vcvtp"}, {"n_vcvtm", "vcvtm"}, {"n_vmul_s", "vmul"}, {"n_vmla_s", "vmla"},
    {"n_vmls_s", "vmls"}, {"n_vmull_s", "vmull"}, {"n_vmlal_s", "vmlal"}, {"n_vmlsl_s", "vmlsl"},
    {"n_vqdmull_s", "vqdmull"}, {"n_vqdmlal_s", "vqdmlal"}, {"n_vqdmlsl_s", "vqdmlsl"},
    {"n_vqdmulh_s", "vqdmulh"}, {"n_vqrdmulh_s", "vqrdmulh"}, {"n_vmov_i", "vmov"},
    {"n_vmvn_i", "vmvn"}, {"n_vorr_i", "vorr"}, {"n_vbic_i", "vbic"}, {"n_vrecpe_f", "vrecpe"},
    {"n_vrsqrte_f", "vrsqrte"}, {"n_vabs_f", "vabs"}, {"n_vneg_f", "vneg"}, {"n_vceq0", "vceq"},
    {"n_vcge0", "vcge"}, {"n_vcgt0", "vcgt"}, {"n_vcle0", "vcle"}, {"n_vclt0", "vclt"},
    {"n_vpadd_f", "vpadd"}, {"n_vpmax_f", "vpmax"}, {"n_vpmin_f", "vpmin"}, {"n_vabd_f", "vabd"},
    {"n_vmax_f", "vmax"}, {"n_vmin_f", "vmin"}, {"n_vadd_f", "vadd"}, {"n_vsub_f", "vsub"},
    {"n_vld1", "vld1"}, {"n_vld2", "vld2"}, {"n_vld3", "vld3"}, {"n_vld4", "vld4"},
    {"n_vst1", "vst1"}, {"n_vst2", "vst2"}, {"n_vst3", "vst3"}, {"n_vst4", "vst4"},
    {"n_vldr", "vldr"}, {"n_vstr", "vstr"}, {"n_vldm", "vldm"}, {"n_vstm", "vstm"},
    {"sha1c", "sha1c"}, {"sha1p", "sha1p"}, {"sha1m", "sha1m"}, {"sha1su0", "sha1su0"},
    {"sha256h", "sha256h"}, {"sha256h2", "sha256h2"}, {"sha256su1", "sha256su1"},
    {"sha1h", "sha1h"}, {"sha1su1", "sha1su1"}, {"sha256su0", "sha256su0"}, {"aese", "aese"},
    {"aesd", "aesd"}, {"aesmc", "aesmc"}, {"aesimc", "aesimc"},
    {"udf", "udf"}, {"unpredictable", "invalid"}, {"unsupported", "unsupported"},
};
// The array takes its size from its rows, so this is what ties it to the count declared in
// dcdarm_iface.h. With fewer rows the lookup loop would run past the end of the array; with more,
// the last rows could never be found. It checks the number of rows only: two swapped rows pass
// here and are caught only if an assertion below names one of them.
static_assert(sizeof kDcdarmOperationRows / sizeof kDcdarmOperationRows[0] == kDcdarmOperationCount);

// Compares two terminated strings in a form that can run during constant evaluation. The loop
// stops at the first difference or at the end of a. It cannot run past the end of b either,
// because a terminator in b differs from the character a still has there. Both pointers must be
// non-null.
constexpr bool dcdarm_SameName(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  // Equal here means both strings ended together. For "b" against "bl" the loop stops with a at
  // its terminator and b at 'l', so a mere prefix is not a match.
  return *a == *b;
}

// Never defined: reaching it in a constant evaluation is the compile error of an unknown name.
uint32_t dcdarm_UnknownOperationName();

// The number of the row whose internal name is `internal`; an unknown name does not compile.
consteval uint32_t dcdarm_Op(const char* internal) {
  // Searches from row 0 and returns the first match, so a second row with the same internal name
  // would be unreachable. Whole names are compared: looking up "blx" passes row 170, "blx_mode",
  // and returns 171. The cost falls on the compiler alone, since a consteval call leaves just the
  // number in the program.
  for (uint32_t i = 0; i < uint32_t(kDcdarmOperationCount); ++i)
    if (dcdarm_SameName(kDcdarmOperationRows[i].internal, internal)) return i;
  // Evaluated only when no row matched, so valid names compile although this function is not
  // constexpr. It has to stay that way: a constexpr fallback value would let a misspelt name
  // become a wrong operation number. A mnemonic is not enough either: "vldr" ends up here, because
  // that row's internal name is "n_vldr".
  return dcdarm_UnknownOperationName();
}

// These assertions are checkpoints along the table. A row inserted or removed ahead of a
// checkpoint moves it and fails the build, while a swap between two checkpoints goes unnoticed.
static_assert(dcdarm_Op("and") == 0 && dcdarm_Op("sub") == 2 && dcdarm_Op("add") == 4);
// The data processing rows fill 0..16, which puts movw at 17. The clrex check covers the long run
// of arithmetic, load, store and swap rows that lies between.
static_assert(dcdarm_Op("movw") == 17 && dcdarm_Op("movt") == 18 && dcdarm_Op("clrex") == 152);
// From b at 167 to svc at 176 lie the branch rows, among them blx_mode and blx, which share one
// mnemonic.
static_assert(dcdarm_Op("b") == 167 && dcdarm_Op("bl") == 168 && dcdarm_Op("svc") == 176);
// The VFP, Advanced SIMD and cryptography rows occupy 187..401, between these two checkpoints. One
// row too many there would push udf from 402 to 403 and fail here.
static_assert(dcdarm_Op("it") == 186 && dcdarm_Op("udf") == kDcdarmOpUdf);
// The lookup name is "unpredictable" although the row's mnemonic is "invalid". The constant is a
// plain number in dcdarm_iface.h, which does not include this header, so only this check keeps the
// two in step.
static_assert(dcdarm_Op("unpredictable") == kDcdarmOpInvalid);
// This is the last row, number 404 of 405, so a new operation cannot simply be appended after it:
// the count would have to grow as well.
static_assert(dcdarm_Op("unsupported") == kDcdarmOpUnsupported);
