#pragma once
// The macrocall descriptor table: one 24-byte row per macrocall id with the routine's name,
// argument and result counts, category bits and the guest flags it reads and writes.
//
// Built ahead of the semantics runtime because the dead-flags pass (category bit 0x01 and
// the flags-read word) and the QIR listing printer (the name) read it. The rows are the
// final ones; the semantics runtime takes this table over as it is.
#include <stddef.h>
#include <stdint.h>

#include "defs/msem_macrocall.h"
#include "ir/qir_tables.h"

// Category bits.
enum : uint8_t {
  kMcallExits = 0x01,          // leaves translated code; every x86 flag is live at the call
  kMcallReadsState = 0x02,     // reads guest registers from the context
  kMcallWritesState = 0x04,    // writes guest registers in the context
  kMcallRepCompare = 0x08,     // REP SCAS / REP CMPS
  kMcallTouchesMemory = 0x10,  // accesses guest memory, may fault
};

struct msem_MacrocallDesc {
  const char* name_;  // null for the reserved ids 6-10
  uint8_t argCount_;
  uint8_t resCount_;
  uint8_t category_;
  uint8_t reserved8_;
  uint32_t flagsRead_;
  uint32_t flagsWritten_;
  uint32_t reserved32_;
};
static_assert(sizeof(msem_MacrocallDesc) == 24);
static_assert(offsetof(msem_MacrocallDesc, category_) == 10);
static_assert(offsetof(msem_MacrocallDesc, flagsRead_) == 12);
static_assert(offsetof(msem_MacrocallDesc, flagsWritten_) == 16);

namespace msem_detail {

constexpr int kNameLen = 40;

struct NameStore {
  char text_[kMsemMacrocallCount][kNameLen];
};

struct Fixed {
  int id_;
  const char* name_;
};

// The names that are not generated from a rule.
inline constexpr Fixed kFixedNames[] = {
    {0, "Dispatch With Link"}, {1, "Dispatch"}, {2, "JDynDispatch"}, {3, "CDynDispatch"},
    {4, "Macro Fallback"}, {5, "Syscall"}, {12, "Break"}, {13, "Unimplemented"},
    {14, "Fault (#UD)"}, {15, "Fault (#GP)"}, {16, "Fault (#DE)"}, {17, "Fault (#DB)"},
    {18, "Trap (#BP)"}, {19, "Trap (#OF)"}, {20, "Setup CS"}, {21, "Set Sreg"}, {22, "Cpuid"},
    {23, "Rdtsc"}, {24, "Rdtscp"}, {25, "Bound"}, {26, "Enter"}, {27, "Pusha"}, {28, "Popa"},
    {29, "Sahf"}, {30, "Verr/Verw"}, {31, "Arpl"}, {32, "Lar"}, {33, "Lsl"},
    {34, "Get LDT Sel"}, {35, "Get TSS Sel"}, {36, "Clflush"}, {37, "Aaa"}, {38, "Aad"},
    {39, "Aam"}, {40, "Aas"}, {41, "Daa"}, {42, "Das"}, {43, "Popcnt"}, {44, "Crc32"},
    {45, "Callf"}, {46, "Iret"}, {47, "UDiv16By8"}, {48, "SDiv16By8"}, {49, "UDiv32By16"},
    {50, "SDiv32By16"}, {51, "UDiv64By32"}, {52, "SDiv64By32"}, {53, "UDiv128By64"},
    {54, "SDiv128By64"}, {55, "Rep movs 32 fast"}, {56, "Rep movs 64 fast"},
    {57, "Rep stos 32 fast"}, {58, "Rep stos 64 fast"}, {179, "Get Full Flags"},
    {180, "Popf"}, {181, "Rcl (Reg)"}, {182, "Rcl (Mem)"}, {183, "Rcr (Reg)"},
    {184, "Rcr (Mem)"}, {185, "Cmpxchg8b"}, {186, "Cmpxchg16b"}, {187, "LOCK Cmpxchg8"},
    {188, "LOCK Cmpxchg16"}, {189, "LOCK Cmpxchg32"}, {190, "LOCK Cmpxchg64"},
    {191, "LOCK Cmpxchg8b"}, {192, "LOCK Cmpxchg16b"}, {193, "Bsf"}, {194, "Bsr"},
    {195, "LOCK Btc(mem)"}, {196, "LOCK Bts(mem)"}, {197, "LOCK Btr(mem)"}, {198, "Bextr"},
    {199, "Pdep"}, {200, "Pext"}, {201, "Finit"}, {202, "Fcmp(fsw)"}, {203, "fild64"},
    {204, "fist16"}, {205, "fist32"}, {206, "fist64"}, {207, "fistt16"}, {208, "fistt32"},
    {209, "fistt64"}, {210, "Fxam"}, {211, "F2xm1"}, {212, "Fyl2x"}, {213, "Fyl2xp1"},
    {214, "Fptan"}, {215, "Fpatan"}, {216, "Fxtract"}, {217, "Fscale"}, {218, "Fprem"},
    {219, "Fprem1"}, {220, "Fsincos"}, {221, "Fsin"}, {222, "Fcos"}, {223, "Frndint"},
    {224, "Fstore80"}, {225, "Fload80"}, {226, "Fldcw< nonflat >"}, {227, "Fldcw< flat >"},
    {228, "Fnstcw< nonflat >"}, {229, "Fnstcw< flat >"}, {230, "Fnstsw< nonflat >"},
    {231, "Fnstsw< flat >"}, {232, "Fldenv"}, {233, "Fnstenv"}, {234, "Frstor"},
    {235, "Fsave"}, {236, "Fbld"}, {237, "Fbstp"}, {238, "Getfsw"}, {239, "Fclex"},
    {240, "LoadUnaligned< nonflat >"}, {241, "LoadUnaligned< flat >"},
    {242, "StoreUnaligned< nonflat >"}, {243, "StoreUnaligned< flat >"}, {244, "Rcp(SSE)"},
    {245, "Rsqrt(SSE)"}, {246, "Ldmxcsr"}, {247, "Fxrstor"}, {248, "Fxsave"},
    {249, "Phminposuw(SSE)"}, {250, "Mpsadbw"}, {251, "Clmul"}, {252, "Aesimc"},
    {253, "RoundMxcsr32"}, {254, "RoundMxcsr64"}, {255, "RoundImm32"}, {256, "RoundImm64"},
    {257, "Pcmpstr"}, {286, "Prologue"}, {287, "Calcflags"}, {288, "Calcflags OCP"},
    {289, "Calcflags OCP(cf)"}, {290, "Calcflags OCP(zf)"}, {291, "Mcount"},
    {292, "Translation inv threshold"}, {293, "Translation inv cmp fail"},
    {11, "MCW Unsafe Unsafe No Vectors"}, {294, "MCW All All"}, {295, "MCW All Unsafe"}, {296, "MCW Unsafe Unsafe"},
};

constexpr void Append(char* dst, int& n, const char* s) {
  while (*s != 0 && n < kNameLen - 1) dst[n++] = *s++;
  dst[n] = 0;
}

constexpr NameStore MakeNames() {
  NameStore s{};
  for (const Fixed& f : kFixedNames) {
    int n = 0;
    Append(s.text_[f.id_], n, f.name_);
  }
  // REP string routines: 59 + 24 op + 8 address size + 2 operand size + flat.
  const char* ops[] = {"Scas", "Cmps", "Movs", "Lods", "Stos"};
  const char* addr[] = {"16", "32", "64"};
  const char* opnd[] = {"8", "16", "32", "64"};
  for (int op = 0; op < 5; ++op)
    for (int a = 0; a < 3; ++a)
      for (int o = 0; o < 4; ++o)
        for (int f = 0; f < 2; ++f) {
          char* d = s.text_[59 + 24 * op + 8 * a + 2 * o + f];
          int n = 0;
          Append(d, n, "Rep ");
          Append(d, n, ops[op]);
          Append(d, n, "< Addr");
          Append(d, n, addr[a]);
          Append(d, n, ", Opnd");
          Append(d, n, opnd[o]);
          Append(d, n, f ? ", flat>" : ", nonflat>");
        }
  // Locked arithmetic: 258 + 4 kind + width.
  const char* kinds[] = {"Add", "Sub", "Rsub", "And", "Or", "Xor", "Xchg"};
  for (int k = 0; k < 7; ++k)
    for (int w = 0; w < 4; ++w) {
      char* d = s.text_[258 + 4 * k + w];
      int n = 0;
      Append(d, n, "Atomic ");
      Append(d, n, kinds[k]);
      Append(d, n, opnd[w]);
    }
  // The lazy-flags routines carry the names of their OCP codes, three rows of them.
  for (int row = 0; row < 3; ++row)
    for (uint32_t ocp = 0; ocp < kQirOcpCount; ++ocp) {
      int n = 0;
      Append(s.text_[297 + 95 * row + ocp], n, kQirOcpDescs[ocp].name_);
    }
  return s;
}

inline constexpr NameStore kNames = MakeNames();

struct Row {
  uint8_t args_, res_, cat_;
  uint32_t read_, written_;
};

struct Class {
  Row row_;
  int from_, to_;  // inclusive id range
};

// Descriptor contents by value class; ids 297-581 come from the OCP table.
inline constexpr Class kClasses[] = {
    {{0, 0, 0x01, 0x7d, 0}, 0, 4},       {{1, 0, 0x01, 0, 0}, 5, 5},
    {{1, 0, 0x01, 0, 0}, 13, 13},        {{1, 0, 0x01, 0, 0}, 18, 19},
    {{0, 0, 0x01, 0, 0}, 14, 14},        {{1, 0, 0x01, 0, 0}, 15, 15},
    {{0, 0, 0x01, 0, 0}, 16, 17},        {{0, 0, 0x01, 0, 0}, 292, 293},
    {{1, 0, 0, 0, 0}, 12, 12},           {{1, 0, 0, 0, 0}, 36, 36},
    {{1, 0, 0, 0, 0}, 202, 202},         {{1, 0, 0, 0, 0}, 244, 245},
    {{1, 0, 0, 0, 0}, 251, 251},         {{1, 0, 0, 0, 0}, 253, 254},
    {{1, 0, 0x14, 0, 0}, 20, 20},        {{2, 0, 0x14, 0, 0}, 21, 21},
    {{2, 0, 0x14, 0, 0}, 232, 232},      {{2, 0, 0x14, 0, 0}, 234, 234},
    {{0, 0, 0x04, 0, 0}, 22, 24},        {{0, 0, 0x04, 0, 0}, 201, 201},
    {{4, 0, 0x10, 0, 0}, 25, 25},        {{3, 0, 0x16, 0, 0}, 26, 26},
    {{1, 0, 0x16, 0, 0}, 27, 28},        {{1, 0, 0x16, 0, 0}, 47, 54},
    {{1, 0, 0x16, 0, 0}, 224, 225},      {{1, 0, 0x16, 0, 0}, 227, 227},
    {{1, 0, 0x16, 0, 0}, 246, 246},      {{0, 0, 0x06, 0, 0x6d}, 29, 29},
    {{2, 0, 0, 0, 0x04}, 30, 30},        {{2, 1, 0, 0, 0x04}, 31, 31},
    {{1, 1, 0, 0, 0x04}, 32, 33},        {{0, 1, 0, 0, 0}, 34, 35},
    {{0, 0, 0x06, 0x40, 0x7d}, 37, 37},  {{0, 0, 0x06, 0x40, 0x7d}, 40, 40},
    {{1, 0, 0x06, 0, 0x7d}, 38, 38},     {{1, 0, 0x06, 0, 0x7d}, 180, 180},
    {{1, 0, 0x16, 0, 0x7d}, 39, 39},     {{1, 0, 0x16, 0, 0x7d}, 46, 46},
    {{0, 0, 0x06, 0x41, 0x7d}, 41, 42},  {{2, 1, 0, 0, 0x7d}, 43, 43},
    {{3, 1, 0, 0, 0}, 44, 44},           {{3, 1, 0, 0, 0}, 199, 200},
    {{4, 0, 0x16, 0, 0}, 45, 45},        {{2, 0, 0x16, 0, 0}, 55, 58},
    {{2, 0, 0x16, 0, 0}, 107, 178},      {{2, 0, 0x16, 0, 0}, 203, 203},
    {{2, 0, 0x16, 0, 0}, 226, 226},      {{2, 0, 0x16, 0, 0}, 236, 237},
    {{2, 0, 0x1e, 0x7d, 0x7d}, 59, 106}, {{0, 1, 0x02, 0x7d, 0}, 179, 179},
    {{3, 1, 0, 0x11, 0x11}, 181, 181},   {{3, 1, 0, 0x11, 0x11}, 183, 183},
    {{4, 0, 0x14, 0x11, 0x11}, 182, 182}, {{4, 0, 0x14, 0x11, 0x11}, 184, 184},
    {{2, 0, 0x16, 0, 0x04}, 185, 186},   {{3, 1, 0x10, 0, 0}, 187, 190},
    {{3, 1, 0x10, 0, 0}, 195, 197},      {{1, 0, 0x16, 0, 0x04}, 191, 192},
    {{3, 1, 0, 0, 0x7d}, 193, 194},      {{3, 1, 0, 0, 0x7d}, 198, 198},
    {{2, 0, 0x12, 0, 0}, 204, 209},      {{2, 0, 0x12, 0, 0}, 228, 228},
    {{2, 0, 0x12, 0, 0}, 230, 230},      {{2, 0, 0x12, 0, 0}, 233, 233},
    {{2, 0, 0x12, 0, 0}, 235, 235},      {{0, 0, 0x06, 0, 0}, 210, 222},
    {{0, 0, 0x06, 0, 0}, 239, 239},      {{0, 0, 0x02, 0, 0}, 223, 223},
    {{1, 0, 0x12, 0, 0}, 229, 229},      {{1, 0, 0x12, 0, 0}, 231, 231},
    {{0, 1, 0x02, 0, 0}, 238, 238},      {{3, 0, 0x02, 0, 0}, 240, 240},
    {{3, 0, 0x02, 0, 0}, 242, 242},      {{2, 0, 0x02, 0, 0}, 241, 241},
    {{2, 0, 0x02, 0, 0}, 243, 243},      {{3, 0, 0x14, 0, 0}, 247, 247},
    {{3, 0, 0x12, 0, 0}, 248, 248},      {{0, 0, 0, 0, 0}, 249, 249},
    {{0, 0, 0, 0, 0}, 252, 252},         {{0, 0, 0, 0, 0}, 291, 291},
    {{2, 0, 0, 0, 0}, 250, 250},         {{2, 0, 0, 0, 0}, 255, 256},
    {{4, 0, 0x06, 0, 0x7d}, 257, 257},   {{2, 1, 0x10, 0, 0}, 258, 285},
    {{10, 0, 0x02, 0, 0}, 286, 286},     {{4, 0, 0, 0, 0}, 287, 287},
    {{3, 0, 0, 0, 0}, 288, 288},         {{2, 1, 0, 0, 0}, 289, 290},
    {{0, 0, 0xff, 0, 0}, 294, 296},      {{0, 0, 0xff, 0, 0}, 11, 11},
};

struct DescTable {
  msem_MacrocallDesc rows_[kMsemMacrocallCount];
  // How many value classes claimed each id: every id but the reserved ones exactly once.
  uint8_t claims_[kMsemMacrocallCount];
};

constexpr DescTable MakeDescs() {
  DescTable t{};
  for (const Class& c : kClasses)
    for (int id = c.from_; id <= c.to_; ++id) {
      t.rows_[id] = {nullptr, c.row_.args_, c.row_.res_, c.row_.cat_, 0, c.row_.read_,
                     c.row_.written_, 0};
      ++t.claims_[id];
    }
  // The OCP's read mask is what the routine takes from the previous state (carry-in, or
  // every flag for the shifts whose count may be zero).
  for (int row = 0; row < 3; ++row)
    for (uint32_t ocp = 0; ocp < kQirOcpCount; ++ocp) {
      int id = 297 + 95 * row + int(ocp);
      t.rows_[id] = {nullptr, uint8_t(row == 0 ? 3 : 2), uint8_t(row == 0 ? 0 : 1), 0, 0,
                     kQirOcpDescs[ocp].taken_, uint32_t(kQirOcpDescs[ocp].defined_), 0};
      ++t.claims_[id];
    }
  for (int id = 0; id < kMsemMacrocallCount; ++id)
    if (kNames.text_[id][0] != 0) t.rows_[id].name_ = kNames.text_[id];
  return t;
}

inline constexpr DescTable kDescTable = MakeDescs();

constexpr bool EveryIdClaimedOnce() {
  for (int id = 0; id < kMsemMacrocallCount; ++id) {
    bool reserved = id >= 6 && id <= 10;
    if (kDescTable.claims_[id] != (reserved ? 0 : 1)) return false;
    if ((kNames.text_[id][0] == 0) != reserved) return false;
  }
  return true;
}
static_assert(EveryIdClaimedOnce(), "a macrocall id without a row, or with two");

// The ids from 12 to 296 whose routine needs the instruction address in eip (category 0x01
// or 0x10), listed independently of the value classes above, so a row put in the wrong
// class fails here.
constexpr bool AsksForEip(int id) {
  constexpr int kRanges[][2] = {{13, 21},   {25, 28},   {39, 39},   {45, 178},  {182, 182},
                                {184, 192}, {195, 197}, {203, 209}, {224, 237}, {246, 248},
                                {258, 285}, {292, 296}};
  for (const auto& r : kRanges)
    if (id >= r[0] && id <= r[1]) return true;
  return false;
}
constexpr bool EipCategoriesAgree() {
  for (int id = 12; id <= 296; ++id)
    if (((kDescTable.rows_[id].category_ & (kMcallExits | kMcallTouchesMemory)) != 0) != AsksForEip(id))
      return false;
  return true;
}
static_assert(EipCategoriesAgree(), "category bits disagree with the ids that need eip");
static_assert(kQirOcpCount == 95 && 297 + 3 * 95 == kMsemMacrocallCount);

}  // namespace msem_detail

inline constexpr const msem_MacrocallDesc (&kMacrocallDescs)[kMsemMacrocallCount] =
    msem_detail::kDescTable.rows_;

// The row of a macrocall id, or null for an id outside the table.
inline const msem_MacrocallDesc* msem_FindMacrocallDesc(uint64_t id) {
  return id < uint64_t(kMsemMacrocallCount) ? &kMacrocallDescs[id] : nullptr;
}
