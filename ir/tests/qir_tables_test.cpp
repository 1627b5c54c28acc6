// The QIR tables against an independent statement of them: the opcode order as one list,
// classes and formats as name ranges, the format rows as kind lists, conditions, flag
// computation families and guest registers written out by hand in their own notation.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir.h"

namespace {

// Checks the operation, format, condition, flag computation and guest register tables against
// expected values typed out here. This word list fixes the opcode numbering: a word's position is
// its number, and OpcodeNumbers turns that into the map Expand uses to resolve names and ranges.
// The class and format checks expand their lists this way, compare the table entries and count how
// often each opcode turns up, so that one left out or listed twice fails too. A new opcode
// therefore has to be placed in this list before the groupings can name it.
const char kOpcodeOrder[] =
    "deleted end enter ipbase add32 add64 sub32 sub64 or32 or64 xor32 xor64 and32 and64 mul32 "
    "mul64 smmul32 smmul64 ummul32 ummul64 sdiv32 sdiv64 udiv32 udiv64 smod32 smod64 umod32 "
    "umod64 shl32 shl64 shr32 shr64 sar32 sar64 rol32 rol64 ror32 ror64 lea32 lea64 load8 load16 "
    "load32 load64 loadcc8 loadcc16 loadcc32 loadcc64 load8h load16h load32h load64h store8 "
    "store16 store32 store64 storecc8 storecc16 storecc32 storecc64 storez8 storez16 storez32 "
    "storez64 store8h store16h store32h store64h loadia32 loadia64 storedb32 storedb64 "
    "atomic_res_8 atomic_res_16 atomic_res_32 atomic_res_64 atomic_arg_8 atomic_arg_16 "
    "atomic_arg_32 atomic_arg_64 bcmp32 bcmp64 jmp call dcall jmpz jmpnz jmpcc mjmp countandinv "
    "checkcode bb_prolog trace putarg getres mcall fputarg32 fputarg64 fgetres32 fgetres64 "
    "sputarg sgetres mfallbackz mfallbacknz insf getf32 getf64 extr32 extr64 mov32 mov64 rev32 "
    "rev64 lzcnt32 lzcnt64 tzcnt32 tzcnt64 mergez32 mergez64 mergecc32 mergecc64 sxt8_32 sxt8_64 "
    "sxt16_32 sxt16_64 sxt32_64 zxt8 zxt16 calcflags getflag getrc getrc_ret putrc loadug getdjhe "
    "getdche getdche_addr ocpoffset prefetch barrier break setfpcontrolreg hostctxelem fload32 "
    "fstore32 fload64 fstore64 fload80 fstore80 fload32h fload64h fstore32h fstore64h f32tof64 "
    "f64tof32 si32tof32 si64tof32 si32tof64 si64tof64 ui32tof32 ui64tof32 ui32tof64 ui64tof64 "
    "f32tosi32 f64tosi32 f32tosi64 f64tosi64 f32toui32 f64toui32 f32toui64 f64toui64 f32tosi32z "
    "f64tosi32z f32tosi64z f64tosi64z f32toui32z f64toui32z f32toui64z f64toui64z fmov32 fmov64 "
    "fabs32 fabs64 fneg32 fneg64 fsqrt32 fsqrt64 fadd32 fadd64 fsub32 fsub64 fmul32 fmul64 "
    "fdiv32 fdiv64 ffma32 ffma64 fmin32 fmin64 fmax32 fmax64 fminnum32 fminnum64 fmaxnum32 "
    "fmaxnum64 fmergecc32 fmergecc64 fcmp32 fcmp64 pmov smov imov padd psub pand pandn por porn "
    "pxor pshift pmul pdiv phadd phsub phaddl paddhalf psubhalf paddhn psubhn paddsub pabsdiff "
    "psqrt prsqrtest prcpest prsqrtstep prcpstep pmin pmax phmin phmax pabs pneg pnot pload "
    "ploadh pstore pstoreh pack unpack ptrn pcmp pfcmp pbcmp loadflags pcvt pround pextr pextend "
    "pnarrow pbitselect pshufb psignmask pbitcnt x86rep_movs x86rep_stos x86_fpcheck codebase";

// Splits on runs of whitespace, so no empty words come out, and empty text gives an empty vector.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// Numbers from 0 in list order: deleted is 0, end 1, enter 2, ipbase 3, add32 4. A repeated word
// would keep only its last position.
std::map<std::string, uint32_t> OpcodeNumbers() {
  std::map<std::string, uint32_t> m;
  uint32_t i = 0;
  for (const auto& w : Words(kOpcodeOrder)) m[w] = i++;
  return m;
}

// "a..b" is every opcode from a to b in number order; "-a" removes a.
std::vector<uint32_t> Expand(const std::string& list) {
  // Built once, on first use. Lookups go through at(), which throws on an unknown name, so a typo
  // in a list can't pass unnoticed.
  static const auto numbers = OpcodeNumbers();
  std::vector<uint32_t> out;
  for (const auto& w : Words(list)) {
    size_t dots = w.find("..");
    if (w[0] == '-') {
      // Words apply from left to right, so a removal affects only what earlier words added and
      // must follow the range it trims. In "padd..pbitcnt -pbitselect -loadflags" both names fall
      // inside the range but belong to other classes.
      uint32_t n = numbers.at(w.substr(1));
      out.erase(std::remove(out.begin(), out.end(), n), out.end());
    } else if (dots != std::string::npos) {
      // Both ends are included: shl32..ror64 is 28 to 37, ten opcodes. A range written backwards
      // adds nothing.
      uint32_t a = numbers.at(w.substr(0, dots)), b = numbers.at(w.substr(dots + 2));
      for (uint32_t i = a; i <= b; ++i) out.push_back(i);
    } else {
      out.push_back(numbers.at(w));
    }
  }
  return out;
}

TEST(QirTables, OpcodeNumbersAndNamesFollowTheOrder) {
  auto words = Words(kOpcodeOrder);
  ASSERT_EQ(words.size(), 267u);
  ASSERT_EQ(uint32_t(kQirOperCount), 267u);
  for (uint32_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], kQirOperDescs[i].name_) << i;
}

TEST(QirTables, EveryOpcodeHasItsClass) {
  // Each pair is a class number and its opcodes in Expand's notation. Ranges follow number order,
  // not the look of the names, so an opcode inserted between two ends joins that range's class
  // here without an edit.
  const std::pair<uint32_t, const char*> classes[] = {
      {0, "deleted end enter ipbase codebase"},
      {1, "add32..umod64 ocpoffset loadflags"},
      {2, "shl32..ror64"},
      {3, "bcmp32 bcmp64"},
      {4, "lea32 lea64"},
      {5, "load8..load64 loadcc8..loadcc64 load8h..load64h store8..store64 storecc8..storecc64 "
          "storez8..storez64 store8h..store64h loadia32 loadia64 storedb32 storedb64 "
          "fload32..fstore64h"},
      {6, "atomic_res_8..atomic_arg_64"},
      {7, "jmp call dcall jmpz jmpnz jmpcc mjmp countandinv checkcode getrc getrc_ret getdjhe "
          "getdche"},
      {8, "putarg getres mcall fputarg32 fputarg64 fgetres32 fgetres64 sputarg sgetres mfallbackz "
          "mfallbacknz"},
      {9, "insf getf32 getf64 extr32 extr64 mov32 mov64 rev32 rev64 lzcnt32 lzcnt64 tzcnt32 "
          "tzcnt64 mergez32 mergez64 mergecc32 mergecc64 sxt8_32..zxt16"},
      {10, "calcflags getflag"},
      {11, "prefetch barrier break setfpcontrolreg hostctxelem x86_fpcheck"},
      {12, "f32tof64..f64toui64z"},
      {13, "fmov32..fcmp64"},
      {14, "smov imov padd..pbitcnt -pbitselect -loadflags"},
      {15, "pmov pbitselect"},
      {16, "bb_prolog trace"},
      {17, "x86rep_movs x86rep_stos"},
      {18, "putrc loadug getdche_addr"},
  };
  // How many times the lists name each opcode. The comparison with operClass_ sees only listed
  // opcodes, so a forgotten one shows up only as a 0 here, and one listed twice as a 2.
  std::vector<int> seen(kQirOperCount, 0);
  for (const auto& [cls, list] : classes)
    for (uint32_t op : Expand(list)) {
      ++seen[op];
      EXPECT_EQ(kQirOperDescs[op].operClass_, cls) << kQirOperDescs[op].name_;
    }
  for (uint32_t i = 0; i < kQirOperCount; ++i)
    EXPECT_EQ(seen[i], 1) << kQirOperDescs[i].name_ << " must have exactly one class";
}

// Turns a kind list into the table's bit mask: QG/V is bits 1 and 2, so 0x06; V/SimdG is 0x0c;
// none/S is 0x01 + 0x10 = 0x11.
uint32_t KindMask(const std::string& text) {
  uint32_t m = 0;
  std::string t = text;
  for (char& c : t)
    if (c == '/') c = ' ';
  for (const auto& k : Words(t)) {
    // none has a bit of its own, so an absent operand is 1 rather than 0, and an optional operand
    // is none combined with the kinds it may take.
    if (k == "none") m |= 1u << 0;
    else if (k == "QG") m |= 1u << 1;
    else if (k == "V") m |= 1u << 2;
    else if (k == "SimdG") m |= 1u << 3;
    else if (k == "S") m |= 1u << 4;
    else if (k == "L") m |= 1u << 5;
    else ADD_FAILURE() << "unknown kind " << k;
  }
  return m;
}

// One expected row of kQirArgFormats, found at index id. The kind strings are in KindMask's
// notation and the opcodes in Expand's.
struct FormatCase {
  uint32_t id;
  // Operand positions including optional ones, without the result: getdjhe has 3 although its
  // second and third may be none.
  uint32_t n;
  const char* op1;
  const char* op2;
  const char* op3;
  const char* res;
  const char* opcodes;
};

// Ids absent here, such as 19 and 20, must be in the unused list of the test below. Formats can
// differ in a single position: 55 and 56 take the same operands, but 56 also has a result.
const FormatCase kFormats[] = {
    {0, 0, "none", "none", "none", "none", "deleted end break x86_fpcheck codebase"},
    {1, 0, "none", "none", "none", "QG/V", "getres"},
    {2, 1, "QG/V/S/L", "none", "none", "none", "prefetch barrier setfpcontrolreg"},
    {3, 1, "S/L", "none", "none", "none", "enter ipbase jmp countandinv mcall"},
    {4, 1, "QG/V", "none", "none", "none", "getrc getrc_ret getdche"},
    {5, 1, "S", "none", "none", "none", "mjmp"},
    {6, 1, "QG/V/S/L", "none", "none", "QG/V",
     "load8..load64 load8h..load64h mov32 mov64 rev32 rev64 lzcnt32 lzcnt64 tzcnt32 tzcnt64 "
     "sxt8_32..zxt16 loadug ocpoffset fload32 fload64 fload80 fload32h fload64h "
     "f32tof64..f64toui64z fmov32..fsqrt64"},
    {7, 1, "QG", "none", "none", "QG/V", "loadia32 loadia64"},
    {8, 1, "S", "none", "none", "QG/V", "fgetres32 fgetres64 getflag"},
    {9, 1, "S/L", "none", "none", "QG/V", "loadflags"},
    {10, 1, "S/L", "none", "none", "V/SimdG", "imov"},
    {11, 1, "V/SimdG", "none", "none", "QG/V", "psignmask"},
    {12, 1, "QG/V", "none", "none", "V/SimdG", "pload ploadh"},
    {13, 1, "V/SimdG", "none", "none", "V/SimdG",
     "phaddl psqrt prsqrtest prcpest pabs pneg pnot pround pextend pnarrow pbitcnt"},
    {14, 1, "S", "none", "none", "V/SimdG", "sgetres"},
    {15, 2, "QG/V/S/L", "QG/V/S/L", "none", "none",
     "store8 store16 store32 store64 store8h store16h store32h store64h fstore32 fstore64 "
     "fstore80 fstore32h fstore64h"},
    {16, 2, "QG", "QG/V/S/L", "none", "none", "storedb32 storedb64"},
    {17, 2, "QG/V/S/L", "S", "none", "none", "putarg fputarg32 fputarg64 putrc"},
    {18, 2, "S", "QG/V/S/L", "none", "none", "trace"},
    {21, 2, "QG/V", "S", "none", "none", "dcall"},
    {22, 3, "QG/V", "none/V/S/L", "none/S", "none", "getdjhe"},
    {23, 2, "S/L", "S", "none", "none", "call"},
    {24, 2, "V/SimdG", "S", "none", "none", "sputarg"},
    {26, 2, "QG/V", "V/SimdG", "none", "none", "pstore pstoreh"},
    {27, 2, "S", "S", "none", "QG/V", "hostctxelem"},
    {29, 2, "QG/V", "S", "none", "QG/V", "getdche_addr"},
    {30, 2, "QG/V/S/L", "QG/V/S/L", "none", "QG/V",
     "add32..umod64 shl32..ror64 fadd32..fdiv64 fmin32..fmaxnum64 fcmp32 fcmp64"},
    {31, 2, "S/L", "QG/V/S/L", "none", "QG/V", "getf32 getf64"},
    {32, 2, "V/SimdG", "V/SimdG", "none", "QG/V", "pfcmp"},
    {33, 2, "V/SimdG", "V/SimdG", "none", "V/SimdG",
     "padd psub pand pandn por porn pxor pdiv phadd phsub paddhalf psubhalf paddhn psubhn "
     "paddsub pabsdiff prsqrtstep prcpstep pmin pmax phmin phmax pack unpack ptrn pextr pshufb"},
    {35, 2, "V/SimdG", "S", "none", "V/SimdG", "pcvt"},
    {36, 2, "V/SimdG", "V/SimdG/S", "none", "V/SimdG", "pshift pcmp"},
    {41, 2, "QG/V/SimdG", "none/V/SimdG", "none", "QG/V/SimdG", "smov"},
    {42, 3, "QG/V/S/L", "QG/V/S/L", "QG/V/S/L", "none", "storez8 storez16 storez32 storez64"},
    {43, 3, "QG/V/S/L", "S/L", "S/L", "none", "checkcode"},
    {44, 3, "QG", "QG", "QG", "none", "x86rep_movs x86rep_stos"},
    {45, 3, "QG/V/S/L", "QG/V/S/L", "S", "none", "storecc8 storecc16 storecc32 storecc64"},
    {48, 3, "S/L", "S/L", "S", "none", "jmpcc"},
    {49, 3, "S/L", "S/L", "S/L", "none", "bb_prolog"},
    {51, 3, "S/L", "S/L", "QG/V/S/L", "none", "jmpz jmpnz"},
    {54, 3, "S", "QG/V/S/L", "S/L", "none", "mfallbackz mfallbacknz"},
    {55, 3, "S", "QG/V/S/L", "none/QG/V/S/L", "none", "calcflags"},
    {56, 3, "S", "QG/V/S/L", "none/QG/V/S/L", "QG/V", "bcmp32 bcmp64"},
    {60, 3, "QG/V/S/L", "QG/V/S/L", "none/QG/V/S/L", "none/QG/V", "atomic_res_8..atomic_arg_64"},
    {61, 3, "S", "V/SimdG", "none/V/SimdG", "QG/V", "pbcmp"},
    {62, 3, "QG/V/S/L", "QG/V/S/L", "QG/V/S/L", "QG/V",
     "extr32 extr64 mergez32 mergez64 ffma32 ffma64"},
    {63, 3, "S/L", "QG/V/S/L", "QG/V/S/L", "QG/V", "insf"},
    {64, 3, "QG/V/S/L", "QG/V", "S", "QG/V", "loadcc8 loadcc16 loadcc32 loadcc64"},
    {65, 3, "QG/V/S/L", "QG/V/S/L", "S", "QG/V", "mergecc32 mergecc64 fmergecc32 fmergecc64"},
    {66, 3, "QG/V/S/L", "none/QG/V/S/L", "none/S/L", "QG/V", "lea32 lea64"},
    {67, 3, "V/SimdG", "V/SimdG", "V/SimdG", "V/SimdG", "pbitselect"},
    {68, 3, "V/SimdG", "V/SimdG", "none/V/SimdG", "V/SimdG", "pmul"},
    {75, 3, "V/SimdG", "none/V/SimdG", "S/L", "V/SimdG", "pmov"},
};

TEST(QirTables, FormatRowsAndTheOpcodesThatUseThem) {
  std::vector<int> seen(kQirOperCount, 0);
  std::vector<bool> described(kQirFormatCount, false);
  for (const auto& c : kFormats) {
    // Adds the format id to failures in this pass, since the mask comparisons print only numbers.
    SCOPED_TRACE(c.id);
    const qir_ArgFormat& f = kQirArgFormats[c.id];
    described[c.id] = true;
    EXPECT_EQ(f.sources_, c.n);
    EXPECT_EQ(f.op1Kinds_, KindMask(c.op1));
    EXPECT_EQ(f.op2Kinds_, KindMask(c.op2));
    EXPECT_EQ(f.op3Kinds_, KindMask(c.op3));
    EXPECT_EQ(f.resKinds_, KindMask(c.res));
    EXPECT_FALSE(qir_IsUnspecifiedFormat(f));
    for (uint32_t op : Expand(c.opcodes)) {
      ++seen[op];
      EXPECT_EQ(kQirOperDescs[op].format_, c.id) << kQirOperDescs[op].name_;
    }
  }
  for (uint32_t i = 0; i < kQirOperCount; ++i)
    EXPECT_EQ(seen[i], 1) << kQirOperDescs[i].name_ << " must have exactly one format";
  // Ids that no opcode uses; the table still holds a row for each, which must read as unspecified.
  const uint32_t unused[] = {19, 20, 25, 28, 34, 37, 38, 39, 40, 46, 47, 50, 52,
                             53, 57, 58, 59, 69, 70, 71, 72, 73, 74, 76, 77};
  for (uint32_t id : unused) {
    EXPECT_FALSE(described[id]);
    EXPECT_TRUE(qir_IsUnspecifiedFormat(kQirArgFormats[id])) << id;
  }
  // The 53 rows above plus 25 unused ids make 78. The loop shows that no id is in both groups, so
  // this accounts for ids 0 to 77; a new format must go into one group and into this total.
  EXPECT_EQ(std::count(described.begin(), described.end(), true) + std::size(unused), 78);
}

TEST(QirTables, OnlyTheDirectExitsMayCarryProvFlags) {
  for (uint32_t i = 0; i < kQirOperCount; ++i) {
    std::string n = kQirOperDescs[i].name_;
    // The whole flags_ value is compared, not one bit: these five must be exactly 1 and the rest
    // 0. dcall and mjmp are among the rest, although they share class 7 with the five.
    bool marked = n == "jmp" || n == "call" || n == "jmpz" || n == "jmpnz" || n == "jmpcc";
    EXPECT_EQ(kQirOperDescs[i].flags_, marked ? 1u : 0u) << n;
  }
}

TEST(QirTables, ConditionsAndTheirNegations) {
  struct Row {
    const char* name;
    // Mask of the flags the condition looks at, in the bit order that the FlagBits test checks:
    // 0x05 for a_x86 is xC and Z, 0x06 for hi_arm is aC and Z.
    uint32_t reads;
    // Row index of the opposite condition: l_x86 is 10 and names 11, nl_x86 is 11 and names 10.
    uint32_t negation;
  };
  // The index is the condition number. Opposites sit at an even index and the odd one after it,
  // and both read the same flags. For carry the x86 rows use xC and the Arm rows aC.
  const Row rows[30] = {
      {"z_x86", 0x04, 1},   {"nz_x86", 0x04, 0},  {"o_x86", 0x10, 3},   {"no_x86", 0x10, 2},
      {"s_x86", 0x08, 5},   {"ns_x86", 0x08, 4},  {"c_x86", 0x01, 7},   {"nc_x86", 0x01, 6},
      {"a_x86", 0x05, 9},   {"na_x86", 0x05, 8},  {"l_x86", 0x18, 11},  {"nl_x86", 0x18, 10},
      {"g_x86", 0x1c, 13},  {"ng_x86", 0x1c, 12}, {"p_x86", 0x20, 15},  {"np_x86", 0x20, 14},
      {"eq_arm", 0x04, 17}, {"ne_arm", 0x04, 16}, {"cs_arm", 0x02, 19}, {"cc_arm", 0x02, 18},
      {"mi_arm", 0x08, 21}, {"pl_arm", 0x08, 20}, {"vs_arm", 0x10, 23}, {"vc_arm", 0x10, 22},
      {"hi_arm", 0x06, 25}, {"ls_arm", 0x06, 24}, {"ge_arm", 0x18, 27}, {"lt_arm", 0x18, 26},
      {"gt_arm", 0x1c, 29}, {"le_arm", 0x1c, 28},
  };
  ASSERT_EQ(uint32_t(kQirCondCount), 30u);
  for (uint32_t i = 0; i < 30; ++i) {
    EXPECT_STREQ(kQirConds[i].name_, rows[i].name);
    EXPECT_EQ(kQirConds[i].reads_, rows[i].reads) << rows[i].name;
    EXPECT_EQ(kQirConds[i].negation_, rows[i].negation) << rows[i].name;
    // Negating twice must lead back to the start, which catches a one-sided link even if the
    // expected row was typed to match it.
    EXPECT_EQ(kQirConds[kQirConds[i].negation_].negation_, i) << rows[i].name;
  }
  const char* bcmp[] = {"INT_Z",        "INT_NZ",        "INT_E",     "INT_NE",
                        "INT_SIGN_L",   "INT_SIGN_NL",   "INT_UNSIGN_L", "INT_UNSIGN_NL",
                        "ADD_CARRY",    "ADD_OVERFLOW",  "FP_E",      "FP_NE",
                        "FP_L",         "FP_NL",         "FP_E_UNORD", "FP_NE_UNORD"};
  ASSERT_EQ(uint32_t(kQirBcmpCondCount), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_STREQ(kQirBcmpCondNames[i], bcmp[i]);
}

TEST(QirTables, FlagComputationFamilies) {
  // A name ending in '*' is a family of the widths 8, 16, 32 and 64.
  struct Family {
    uint32_t first;
    const char* names;
    uint32_t operands;
    // Flags the computation needs from before it: x86_adc* takes 0x01, the xC carry it adds in,
    // while add* takes none.
    uint32_t taken;
    // Flags it gives a value: x86_inc* has 0x7c, the x86 set 0x7d without xC, because inc leaves
    // the carry as it was.
    uint64_t defined;
  };
  // The x86 shift rows take the same 0x7d they define, because a shift by a count of 0 leaves the
  // flags unchanged and the old values are then the result. The rotates do the same with 0x11,
  // which is xC and O. The arm_ shift rows define 0x0e, that is aC, Z and S, but take only aC.
  const Family families[] = {
      {0, "inocp", 0, 0, 0},
      {1, "add*", 2, 0, 0x7d},
      {5, "sub*", 2, 0, 0x7d},
      {9, "logic*", 1, 0, 0x7d},
      {13, "cmp*", 2, 0, 0x7d},
      {17, "cmn*", 2, 0, 0x7d},
      {21, "test*", 2, 0, 0x7d},
      {25, "x86_sar*", 2, 0x7d, 0x7d},
      {29, "x86_shl*", 2, 0x7d, 0x7d},
      {33, "x86_shr*", 2, 0x7d, 0x7d},
      {37, "x86_rol*", 2, 0x11, 0x11},
      {41, "x86_ror*", 2, 0x11, 0x11},
      {45, "x86_shd16 x86_shd32 x86_shd64", 2, 0x7d, 0x7d},
      {48, "arm_shl32 arm_shr32 arm_sar32 arm_ror32", 2, 0x02, 0x0e},
      {52, "arm_rrx32", 1, 0x02, 0x0e},
      {53, "x86_adc*", 2, 0x01, 0x7d},
      {57, "x86_sbb*", 2, 0x01, 0x7d},
      {61, "x86_inc*", 1, 0, 0x7c},
      {65, "x86_dec*", 1, 0, 0x7c},
      {69, "arm_adc32 arm_sbc32", 2, 0x02, 0x1e},
      {71, "smul*", 2, 0, 0x7d},
      {75, "umul*", 2, 0, 0x7d},
      {79, "mul32 mul64", 2, 0, 0x7d},
      {81, "x86_cnt*", 1, 0, 0x7d},
      {85, "x86_bsx*", 2, 0, 0x7d},
      {89, "x86_bmilogic32 x86_bmilogic64", 2, 0, 0x7d},
      {91, "arm_logic32", 2, 0, 0x0e},
      {92, "fcmp", 1, 0, 0x7d},
      {93, "x86_ptest", 2, 0, 0x7d},
      {94, "setflag", 2, 0, 0x7d},
  };
  // Runs through the table across families, so first must match where the previous family ended:
  // add* covers 1 to 4 and sub* starts at 5.
  uint32_t code = 0;
  for (const auto& f : families) {
    ASSERT_EQ(code, f.first) << f.names;
    for (const auto& w : Words(f.names)) {
      std::vector<std::string> names;
      if (w.back() == '*') {
        // Width order is also code order: sub8 is 5, sub16 6, sub32 7, sub64 8. Families lacking a
        // width, such as x86_shd without 8, spell out their names instead.
        for (const char* width : {"8", "16", "32", "64"})
          names.push_back(w.substr(0, w.size() - 1) + width);
      } else {
        names.push_back(w);
      }
      for (const auto& n : names) {
        // Fatal on failure, so the reads below stay inside the table.
        ASSERT_LT(code, uint32_t(kQirOcpCount));
        EXPECT_EQ(n, kQirOcpDescs[code].name_) << code;
        EXPECT_EQ(kQirOcpDescs[code].operands_, f.operands) << n;
        EXPECT_EQ(kQirOcpDescs[code].taken_, f.taken) << n;
        EXPECT_EQ(kQirOcpDescs[code].defined_, f.defined) << n;
        ++code;
      }
    }
  }
  // setflag has the last code, 94, so the count ends at 95. A table entry that no family covers
  // fails on the next line.
  EXPECT_EQ(code, 95u);
  EXPECT_EQ(uint32_t(kQirOcpCount), 95u);
}

TEST(QirTables, GuestRegisterNames) {
  // The position is the register number: rax is 0, r15 is 15, fpctr.sse is 61.
  const char kNames[] =
      "rax rcx rdx rbx rsp rbp rsi rdi r8 r9 r10 r11 r12 r13 r14 r15 fpsr.top eip eflags.d "
      "eflags.other flags_arg1 flags_arg2 flags_opcode fp_stack fp_s0_addr fp_s1_addr fp_s2_addr "
      "fp_s3_addr fp_s4_addr fp_s5_addr fp_s6_addr fp_s7_addr es cs ss ds fs gs sp_mask es.base "
      "es.limit es.type cs.base cs.limit cs.type cs.16bit ss.base ss.limit ss.type ds.base "
      "ds.limit ds.type fs.base fs.limit fs.type gs.base gs.limit gs.type cr2 mxcsr fpctr.fpu "
      "fpctr.sse";
  auto names = Words(kNames);
  ASSERT_EQ(names.size(), 62u);
  ASSERT_EQ(uint32_t(kQirGuestRegCount), 62u);
  for (uint32_t i = 0; i < 62; ++i) {
    std::string want = names[i];
    // Words splits at spaces, so "flags arg1" is written flags_arg1 in the list, and index 5, just
    // after flags, is turned back into a space. Other underscores, as in fp_stack, are part of the
    // name.
    if (want.rfind("flags_", 0) == 0) want[5] = ' ';
    EXPECT_EQ(want, kQirGuestRegNames[i]) << i;
  }
  // A ModRM register number (REX bit included) is its QG number.
  EXPECT_EQ(qir_ArgQG(QIR_QG_RAX), 0x10000u);
  // The register number is added to 0x10000: 15 gives 0x1000F, and 61, which is 0x3D, gives
  // 0x1003D.
  EXPECT_EQ(qir_ArgQG(QIR_QG_R15), 0x1000Fu);
  EXPECT_EQ(qir_ArgQG(QIR_QG_FPCTR_SSE), 0x1003Du);
}

TEST(QirTables, FlagBits) {
  // Index i names bit i, so Z is 0x04 and O is 0x10. The masks in the condition and flag
  // computation tests use these values.
  const char* names[] = {"xC", "aC", "Z", "S", "O", "P", "A"};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_STREQ(kQirFlagNames[i], names[i]);
  // 0x7f without 0x02: the x86 set leaves out aC.
  EXPECT_EQ(kQirX86Flags, 0x7du);
  EXPECT_EQ(uint32_t(QIR_FLAG_XC | QIR_FLAG_AC | QIR_FLAG_Z | QIR_FLAG_S | QIR_FLAG_O |
                     QIR_FLAG_P | QIR_FLAG_A),
            0x7fu);
}

}  // namespace
