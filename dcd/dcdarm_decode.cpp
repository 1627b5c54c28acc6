// The class lists, the class search and the decode handlers.
#include "dcd/dcdarm_iface.h"

#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

// A row that no word matches: the unbuilt AArch32 lists keep their numbering with these.
constexpr dcdarm_ClassPattern kNever{0, 1};

struct A64Row {
  int cls;
  uint32_t mask;
  uint32_t value;
};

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
    {212, 0x3e000000, 0x28000000},  // load/store pair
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
// Every built class so far is A64 or a catch-all row, and all of them leave the decoding to
// the printers.
constexpr HandlerTable MakeHandlers() {
  HandlerTable t{};
  for (auto& h : t.rows) h = DecodeUnsupported;
  t.rows[165] = nullptr;
  return t;
}
constexpr HandlerTable kHandlers = MakeHandlers();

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
  return kHandlers.rows[dcdarm_TableIndex(c)](d, word);
}

bool IsAArch32(uint32_t architecture) { return architecture == 3 || architecture == 4; }

}  // namespace

const dcdarm_ClassPatternTable kDcdarmClassPatterns = kPatterns;

namespace {
constexpr dcdarm_Operation kNoOperation{nullptr, nullptr};
constexpr dcdarm_OperationTable MakeOperations() {
  dcdarm_OperationTable t{};
  for (auto& r : t.rows) r = kNoOperation;
  t.rows[0] = {"and", "and"};
  t.rows[2] = {"sub", "sub"};
  t.rows[4] = {"add", "add"};
  t.rows[17] = {"movw", "movw"};
  t.rows[18] = {"movt", "movt"};
  t.rows[152] = {"clrex", "clrex"};
  t.rows[167] = {"b", "b"};
  t.rows[168] = {"bl", "bl"};
  t.rows[176] = {"svc", "svc"};
  t.rows[186] = {"it", "it"};
  t.rows[kDcdarmOpUdf] = {"udf", "udf"};
  t.rows[kDcdarmOpInvalid] = {"unpredictable", "invalid"};
  t.rows[kDcdarmOpUnsupported] = {"unsupported", "unsupported"};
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
