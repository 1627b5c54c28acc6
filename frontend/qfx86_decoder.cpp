// The x86 instruction decoder. A pure function of the bytes and the caller's mode bits:
// it allocates nothing, takes no lock and writes only the record.
//
// Decoding runs once per guest instruction of every trace and flag probe, so its general
// path is a few table reads: a byte table for the prefixes, one entry per opcode of the
// mode's maps (the form with its pseudo form chosen, ModRM presence, immediate sizes), group
// members with their pseudo forms chosen, and one record per form (register and flag
// effects, operand sizes, and the situations the form refuses as one mask). The shortcut for
// the common instructions of 64-bit code reads one row per opcode (or group member) that
// merges all of these. The tables are derived from the form tables at compile time
// (qfx86_dectables.h).

#include "frontend/qfx86_decoder.h"

#include "frontend/qfx86_dectables.h"

namespace {

constexpr uint32_t kMaxInsnLength = 15;

// Prefix bytes: what each does to the prefix state word. The low half sets bits, the high
// half clears them first; bit positions of the operand- and address-size toggles, lock and
// the repeat prefixes are those of QFX86_INSN_*, so they move into the flags as they are.
enum : uint32_t {
  kPfxIsPrefix = 0x1,  // any prefix
  kPfxRex = 0x2,       // a REX prefix (it counts only directly before the opcode)
  kPfxAnyRex = 0x4,    // some REX prefix was seen: byte registers 4-7 are spl..dil
  kPfxOpToggle = QFX86_INSN_OP32,    // 66
  kPfxAddrToggle = QFX86_INSN_ADDR32,  // 67
  kPfxLock = QFX86_INSN_LOCK,
  kPfxRep = QFX86_INSN_REP,      // F3, the last of F2/F3
  kPfxRepne = QFX86_INSN_REPNE,  // F2
  kPfxSegShift = 12,             // segment override + 1, 0 for none
  kPfxSegMask = 0xF000,
};
static_assert(kPfxOpToggle == 0x10 && kPfxAddrToggle == 0x20 && kPfxLock == 0x80 && kPfxRep == 0x100 &&
              kPfxRepne == 0x200);

struct PrefixTable {
  uint32_t e[256];
};

constexpr uint32_t PrefixEntry(uint32_t set, uint32_t clear) { return set | kPfxIsPrefix | (clear << 16); }

constexpr PrefixTable BuildPrefixTable(bool mode64) {
  PrefixTable t{};
  t.e[0x66] = PrefixEntry(kPfxOpToggle, 0);
  t.e[0x67] = PrefixEntry(kPfxAddrToggle, 0);
  t.e[0xF0] = PrefixEntry(kPfxLock, 0);
  t.e[0xF3] = PrefixEntry(kPfxRep, kPfxRep | kPfxRepne);
  t.e[0xF2] = PrefixEntry(kPfxRepne, kPfxRep | kPfxRepne);
  // es cs ss ds: ignored in 64-bit code, where they are prefixes all the same.
  constexpr uint8_t kLegacySegments[4] = {0x26, 0x2E, 0x36, 0x3E};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t b = kLegacySegments[i];
    t.e[b] = mode64 ? PrefixEntry(0, 0) : PrefixEntry((((b >> 3) & 3) + 1) << kPfxSegShift, kPfxSegMask);
  }
  t.e[0x64] = PrefixEntry((QFX86_SEG_FS + 1) << kPfxSegShift, kPfxSegMask);
  t.e[0x65] = PrefixEntry((QFX86_SEG_GS + 1) << kPfxSegShift, kPfxSegMask);
  if (mode64)
    for (uint32_t b = 0x40; b <= 0x4F; ++b) t.e[b] = PrefixEntry(kPfxRex | kPfxAnyRex, 0);
  return t;
}
constexpr PrefixTable kPrefixes[2] = {BuildPrefixTable(false), BuildPrefixTable(true)};
static_assert(kPrefixes[1].e[0x0F] == 0 && kPrefixes[0].e[0x48] == 0 && (kPrefixes[1].e[0x48] & kPfxRex) &&
              kPrefixes[0].e[0x2E] == PrefixEntry((QFX86_SEG_CS + 1) << kPfxSegShift, kPfxSegMask));

// The map of an escape (0 none, 1 0F, 2 0F38, 3 0F3A) by the mandatory prefix, which is
// the flags' REP, REPNE and OPSIZE bits (they exclude each other) shifted down: 0 none,
// 1 F3, 2 F2, 4 66. 0F3A has no F3 map: F3 leaves it at the plain one.
constexpr uint32_t kMandatoryShift = 8;
static_assert(QFX86_INSN_REP >> kMandatoryShift == 1 && QFX86_INSN_REPNE >> kMandatoryShift == 2 &&
              QFX86_INSN_OPSIZE >> kMandatoryShift == 4);
constexpr uint8_t kMapIndex[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 3, 0, 2, 0, 0, 0}, {5, 8, 7, 0, 6, 0, 0, 0}, {9, 9, 11, 0, 10, 0, 0, 0}};

// Bytes run out at `needed` (one past the last byte wanted): past the architectural 15 the
// instruction is too long, otherwise the caller's limit cut it.
int Short(qfx86_DecodedInsn* insn, uint32_t needed, uint32_t end) {
  if (needed > kMaxInsnLength) {
    insn->form = QFX86_GP;
    insn->length = kMaxInsnLength;
    return QFX86_DECODE_TOO_LONG;
  }
  insn->form = QFX86_UNDEFINED;
  insn->length = static_cast<uint8_t>(end);
  return QFX86_DECODE_UNDEFINED;
}

int Refused(qfx86_DecodedInsn* insn, uint32_t flags, uint32_t pos) {
  insn->form = QFX86_UNDEFINED;
  insn->flags = flags;
  insn->length = static_cast<uint8_t>(pos);
  return QFX86_DECODE_UNDEFINED;
}

inline uint32_t Load16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// A little-endian immediate of len bytes (0 to 8), the most common lengths first.
inline uint64_t LoadImm(const uint8_t* p, uint32_t len) {
  if (len == 0) return 0;
  if (len == 1) return p[0];
  if (len == 4) return Load32(p);
  if (len == 2) return Load16(p);
  uint64_t imm = 0;
  if (len == 8) {
    __builtin_memcpy(&imm, p, 8);
  } else {
    for (uint32_t i = 0; i < len; ++i) imm |= uint64_t(p[i]) << (8 * i);
  }
  return imm;
}

// The SIB byte: its index (with REX.X) and scale into the record, QFX86_INSN_INDEX unless the
// index is none; returns the base register's low bits, *noBase when mod 0 names none.
inline uint32_t DecodeSib(uint32_t sib, uint32_t rexX, uint32_t mod, qfx86_DecodedInsn* insn, uint32_t* flags,
                          bool* noBase) {
  const uint32_t base = sib & 7;
  const uint32_t index = ((sib >> 3) & 7) | (rexX << 3);
  insn->index = index;
  insn->scale = sib >> 6;
  if (index != 4) *flags |= QFX86_INSN_INDEX;
  *noBase = mod == 0 && base == 5;
  return base;
}

constexpr uint32_t kModeBits = QFX86_INSN_CODE64 | QFX86_INSN_REAL_MODE | QFX86_INSN_OP32 | QFX86_INSN_ADDR32;

// qfx86_FastEntry as two words, whose fields the shortcut tests and extracts in registers.
constexpr uint32_t kLoFdiShift = 24, kLoForbiddenShift = 32, kLoFormShift = 48;
constexpr uint32_t kHiImmShift = 8, kHiFastShift = 16, kHiOpcodeRegShift = 24, kHiSizesShift = 32;
static_assert(__builtin_offsetof(qfx86_FastEntry, bits) == kLoFdiShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, forbidden) == kLoForbiddenShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, form) == kLoFormShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, opc) == 8 &&
              __builtin_offsetof(qfx86_FastEntry, imm) == 8 + kHiImmShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, fast) == 8 + kHiFastShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, opcodeReg) == 8 + kHiOpcodeRegShift / 8 &&
              __builtin_offsetof(qfx86_FastEntry, opSize) == 8 + kHiSizesShift / 8);
// A form's record, where the prefixed copy takes a group member's fields, has them at the
// same places.
static_assert(__builtin_offsetof(qfx86_FormDecodeInfo, bits) == kLoFdiShift / 8 &&
              __builtin_offsetof(qfx86_FormDecodeInfo, forbidden) == kLoForbiddenShift / 8 &&
              __builtin_offsetof(qfx86_FormDecodeInfo, opSize) + 4 == 8 + kHiSizesShift / 8);

struct FastWords {
  uint64_t lo, hi;
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the row's words hold its bytes in order");
inline FastWords LoadFast(const void* row) {
  FastWords w;
  __builtin_memcpy(&w, row, sizeof w);
  return w;
}
constexpr uint64_t FastBits(uint32_t bits) { return uint64_t(bits) << kHiFastShift; }

// The memory operand of a ModRM byte with mod 0-2 in 64-bit addressing, SIB and displacement
// from p on: base, index, scale and displacement into the record, the addressing bits into
// *flags; returns the end of the displacement. A prepared record names ds already: only a
// base of rsp or rbp (r12, r13) changes the segment.
__attribute__((always_inline)) inline const uint8_t* MemOperand64(qfx86_DecodedInsn* insn, const uint8_t* p,
                                                                  uint32_t modrm, uint32_t rex, uint32_t* flags) {
  uint32_t base = modrm & 7, mod = modrm >> 6;
  uint32_t memFlags = QFX86_INSN_MEM | QFX86_INSN_BASE;
  insn->scale = 0;
  if (base == 4) {
    const uint32_t sib = *p++;
    const uint32_t index = ((sib >> 3) & 7) | ((rex & 2) << 2);
    insn->index = index;
    insn->scale = sib >> 6;
    if (index != 4) memFlags |= QFX86_INSN_INDEX;
    base = sib & 7;
    if (mod == 0 && base == 5) {
      memFlags &= ~QFX86_INSN_BASE;
      mod = 2;  // a 32-bit displacement alone
    }
  } else if (mod == 0 && base == 5) {
    memFlags = QFX86_INSN_MEM | QFX86_INSN_RIP;
    mod = 2;
  }
  int32_t disp = 0;
  if (mod == 1) {
    disp = static_cast<int8_t>(*p++);
  } else if (mod == 2) {
    disp = static_cast<int32_t>(Load32(p));
    p += 4;
  }
  insn->disp = disp;
  if (memFlags & QFX86_INSN_BASE) {
    insn->base = base | ((rex & 1) << 3);
    if (base == 4 || base == 5) insn->segment = QFX86_SEG_SS;
  }
  *flags |= memFlags;
  return p;
}

// The end of either copy for an instruction without a ModRM byte (kind 0), with one naming a
// register (1) or memory (2): each a straight run of stores. The plain copy passes no prefix
// state (`flags` the mode alone, `pfx` 0). Returns -1 with the record untouched when the
// prefixed instruction runs past 15 bytes.
template <int kind, bool prefixed>
__attribute__((always_inline)) inline int FinishFast64(qfx86_DecodedInsn* insn, const uint8_t* bytes,
                                                       const uint8_t* p, FastWords w, uint32_t rex, uint32_t modrm,
                                                       uint32_t form, uint32_t flags, uint32_t pfx) {
  const uint32_t rexW = (rex >> 3) & 1;
  const uint32_t opc = uint32_t(w.hi);
  // The operand size as the prefixes give it (without 66: 32-bit, 64-bit with REX.W); then
  // forms with a 32-bit displacement take it whatever 66 says, and so does their immediate.
  uint32_t sizeIndex = (rexW << 1) | 1;
  if constexpr (prefixed) {
    sizeIndex = (rexW << 1) | ((flags & QFX86_INSN_OP32) ? 1 : 0);
    if (w.lo & (uint64_t(QFX86_FDI_DISP32) << kLoFdiShift)) flags |= QFX86_INSN_OP32;
  }
  const auto immediateLength = [&]() {
    uint32_t len = (w.hi >> kHiImmShift) & 15;
    // REX.W makes the operand 64-bit whatever 66 says, and 64-bit forms take Iz as 4 bytes.
    if (prefixed && !(flags & QFX86_INSN_OP32) && !rexW) len = (w.hi >> (kHiImmShift + 4)) & 15;
    if (kind != 0 && (opc & QFX86_OPC_IMM_NOT_TEST) && ((modrm >> 3) & 7) >= 2) len = 0;
    if (kind == 0 && (opc & (QFX86_OPC_IMM_MOFFS | QFX86_OPC_IMM_REXW64))) {
      if (opc & QFX86_OPC_IMM_MOFFS) len = !prefixed || (flags & QFX86_INSN_ADDR32) ? 8 : 4;
      if ((opc & QFX86_OPC_IMM_REXW64) && rexW) len = 8;
    }
    return len;
  };
  // ModRM, SIB and a 32-bit displacement add at most 6 bytes: past 15 the general path
  // measures the instruction. The plain copy has at most three bytes before the ModRM byte
  // and four of immediate after it, or eight without (qfx86_tables.cpp checks the
  // immediates): it always ends within 15, and takes the length only when it needs it.
  uint32_t immLen = 0;
  if constexpr (prefixed) {
    immLen = immediateLength();
    if ((p - bytes) + (kind != 0 ? 6 : 0) + immLen > kMaxInsnLength) return -1;
  }

  // The form is defined: the record is written from here on.
  // Registers: the opcode's low bits are zero in the table unless the form takes its register
  // there, and then it has no ModRM byte.
  uint32_t reg = (rex & 4) << 1, rm = (rex & 1) << 3;
  if (kind == 0) {
    rm |= (w.hi >> kHiOpcodeRegShift) & 7;
  } else {
    reg |= (modrm >> 3) & 7;
    rm |= modrm & 7;
  }
  // Without a REX prefix (anywhere among the prefixes) byte registers 4-7 are ah..bh.
  constexpr uint64_t kByteRegs = uint64_t(QFX86_FDI_BYTE_REG | QFX86_FDI_BYTE_RM) << kLoFdiShift;
  if ((rex | (pfx & kPfxAnyRex)) == 0 && (w.lo & kByteRegs)) {
    if ((w.lo & (uint64_t(QFX86_FDI_BYTE_REG) << kLoFdiShift)) && reg >= 4) reg |= kQfx86HighByteReg;
    if (kind != 2 && (w.lo & (uint64_t(QFX86_FDI_BYTE_RM) << kLoFdiShift)) && rm >= 4) rm |= kQfx86HighByteReg;
  }
  insn->reg = reg;
  insn->rm = rm;
  // The operand sizes of the form's 64-bit half, [REX.W][32-bit operand].
  insn->opSize = static_cast<uint8_t>(w.hi >> (kHiSizesShift + 8 * sizeIndex));
  // 90 is nop (or pause with F3) unless REX.B makes it an exchange with r8: the operand
  // size is the exchange's, the flag effects the nop's.
  if (kind == 0 && (w.hi & FastBits(QFX86_FAST_NOP)) && rm == 0) {
    form = prefixed && (flags & QFX86_INSN_REP) ? QFX86_PAUSE : QFX86_NOP;
    __builtin_memcpy(&w.lo, &kQfx86FormDecodeInfo.f[form], sizeof w.lo);
  }
  // A form that writes every flag may write none under a repeat prefix (zero iterations).
  if (prefixed && (w.lo & (uint64_t(QFX86_FDI_WRITES_ALL) << kLoFdiShift)) &&
      (flags & (QFX86_INSN_REP | QFX86_INSN_REPNE)))
    w.lo = (w.lo & ~uint64_t(0xFFFF00)) | (uint32_t(QFX86_FLAGS_ALL) << 16);
  const uint16_t readWritten = static_cast<uint16_t>(w.lo);
  __builtin_memcpy(&insn->flagsRead, &readWritten, sizeof readWritten);
  insn->flagsUndefined = static_cast<uint8_t>(w.lo >> 16);
  insn->form = form;

  flags |= rexW << 6;
  static_assert(QFX86_INSN_REXW == 1u << 6);
  if (kind != 0) {
    insn->modrmOffset = static_cast<uint8_t>(p - bytes);
    ++p;
    if (kind == 2) p = MemOperand64(insn, p, modrm, rex, &flags);
  }
  if (prefixed && (pfx & kPfxSegMask)) insn->segment = ((pfx & kPfxSegMask) >> kPfxSegShift) - 1;
  insn->flags = flags;

  if constexpr (!prefixed) immLen = immediateLength();
  const uint64_t imm = LoadImm(p, immLen);
  __builtin_memcpy(insn->imm, &imm, sizeof imm);
  insn->immLen = static_cast<int8_t>(immLen);
  insn->length = static_cast<uint8_t>(p + immLen - bytes);
  return QFX86_DECODE_OK;
}

// The plain copy (below) with the opcode's row in hand: the form, its refusals, and the
// finish of its kind. One copy for instructions without REX, where the REX bits fold away,
// one for the others.
template <bool withRex>
__attribute__((always_inline)) inline int PlainForm64(qfx86_DecodedInsn* insn, const uint8_t* bytes,
                                                      const uint8_t* p, FastWords w, uint32_t rex) {
  if constexpr (!withRex) rex = 0;
  uint32_t form = uint32_t(w.lo >> kLoFormShift);
  if (!(w.hi & QFX86_OPC_MODRM)) {
    if (w.hi & FastBits(QFX86_FAST_REFUSE_REG)) return -1;
    return FinishFast64<0, false>(insn, bytes, p, w, rex, 0, form, kQfx86Mode64, 0);
  }
  const uint32_t modrm = *p;
  const bool mem = modrm < 0xC0;
  if (w.hi & QFX86_OPC_GROUP) {
    // The member's row in place of the opcode's, but for the opcode's ModRM and immediate
    // bits. A second level is left to the prefixed copy.
    const FastWords m = LoadFast(&kQfx86FastGroupMembers.m[(form >> (mem ? 8 : 0)) & 0xFF][(modrm >> 3) & 7]);
    if (m.hi & FastBits(QFX86_FAST_SLOW | (mem ? QFX86_FAST_REFUSE_MEM : QFX86_FAST_REFUSE_REG))) return -1;
    form = uint32_t(m.lo >> kLoFormShift);
    w.lo = m.lo;
    w.hi = (m.hi & ~uint64_t(0xFFFF)) | (w.hi & 0xFFFF);
  } else if (mem) {
    if (w.hi & FastBits(QFX86_FAST_REFUSE_MEM)) return -1;
  } else if (w.hi & FastBits(QFX86_FAST_REFUSE_REG)) {
    return -1;
  }
  if (mem) return FinishFast64<2, false>(insn, bytes, p, w, rex, modrm, form, kQfx86Mode64, 0);
  return FinishFast64<1, false>(insn, bytes, p, w, rex, modrm, form, kQfx86Mode64, 0);
}

// The most common instruction of 64-bit code, all 15 bytes readable: no prefix but REX, an
// opcode of the one-byte map or of the 0F map without a mandatory prefix whose form the ModRM
// reg field settles at most. Anything else returns -1 with the record untouched, for
// DecodePrefixed64. What it writes and leaves alone is what the general path does.
__attribute__((always_inline)) inline int DecodePlain64(qfx86_DecodedInsn* insn, const uint8_t* bytes) {
  constexpr uint64_t kNotOpcode = FastBits(QFX86_FAST_REX | QFX86_FAST_SLOW | QFX86_FAST_ESCAPE);
  const uint8_t* p = bytes + 1;
  FastWords w = LoadFast(&kQfx86FastEntries.e[0][bytes[0]]);
  if (__builtin_expect((w.hi & kNotOpcode) == 0, 1)) return PlainForm64<false>(insn, bytes, p, w, 0);
  // REX directly before the opcode or the 0F escape; a prefix or a second REX is left to the
  // prefixed copy.
  uint32_t rex = 0;
  if (w.hi & FastBits(QFX86_FAST_REX)) {
    rex = bytes[0];
    w = LoadFast(&kQfx86FastEntries.e[0][*p++]);
  }
  if (w.hi & FastBits(QFX86_FAST_ESCAPE)) w = LoadFast(&kQfx86FastEntries.e[1][*p++]);
  if (w.hi & kNotOpcode) return -1;
  return PlainForm64<true>(insn, bytes, p, w, rex);
}

// Prefix bytes the prefixed copy takes before the opcode, REX included: enough for the
// operand-size, repeat, lock and segment prefixes compilers emit (two 66 and a cs on the
// longest nop).
constexpr uint32_t kCommonPrefixes = 3;

// The common instruction of 64-bit code, all 15 bytes readable: a few prefixes at most, then
// an opcode of the one-byte map (not VEX or EVEX) or of an 0F map whose form the ModRM byte
// settles. Returns -1 with the record untouched for the general path, or writes what the
// general path writes and leaves alone what it leaves alone.
__attribute__((always_inline)) inline int DecodePrefixed64(qfx86_DecodedInsn* insn, const uint8_t* bytes) {
  const uint8_t* p = bytes;
  uint32_t rex = 0, pfx = 0, flags = kQfx86Mode64;
  uint32_t op = *p, map = 0;
  for (uint32_t e = kPrefixes[1].e[op]; e != 0; e = kPrefixes[1].e[op]) {
    if (p - bytes == kCommonPrefixes) return -1;
    pfx = (pfx & ~(e >> 16)) | (e & 0xFFFF);
    rex = (e & kPfxRex) ? op : 0;
    op = *++p;
  }
  flags ^= pfx & (QFX86_INSN_OP32 | QFX86_INSN_ADDR32);
  flags |= pfx & (QFX86_INSN_LOCK | QFX86_INSN_REP | QFX86_INSN_REPNE);
  if ((pfx & (kPfxOpToggle | kPfxRep | kPfxRepne)) == kPfxOpToggle) flags |= QFX86_INSN_OPSIZE;
  if (op == 0x0F) {
    uint32_t escape = 1;
    op = *++p;
    if (op == 0x38 || op == 0x3A) {
      escape = op == 0x38 ? 2 : 3;
      flags |= escape == 2 ? QFX86_INSN_MAP_0F38 : QFX86_INSN_MAP_0F3A;
      op = *++p;
    }
    map = kMapIndex[escape][(flags >> kMandatoryShift) & 7];
  }
  ++p;
  FastWords w = LoadFast(&kQfx86FastEntries.e[map][op]);
  // VEX, EVEX, moves to and from control and debug registers.
  if (w.hi & FastBits(QFX86_FAST_SLOW)) return -1;
  const bool lock = (flags & QFX86_INSN_LOCK) != 0;
  uint32_t form = uint32_t(w.lo >> kLoFormShift);
  if (!(w.hi & QFX86_OPC_MODRM)) {
    // lock needs a memory operand.
    if (lock || (w.hi & FastBits(QFX86_FAST_REFUSE_REG))) return -1;
    return FinishFast64<0, true>(insn, bytes, p, w, rex, 0, form, flags, pfx);
  }
  const uint32_t modrm = *p;
  const bool mem = modrm < 0xC0;
  if (w.hi & QFX86_OPC_GROUP) {
    form = kQfx86GroupMembers.f[1][(form >> (mem ? 8 : 0)) & 0xFF][(modrm >> 3) & 7];
    if (form >= QFX86_GRP_BEGIN)
      form = kQfx86GroupMembers.f[1][kQfx86GroupRows[form - QFX86_GRP_BEGIN][mem]][modrm & 7];
    const qfx86_FormDecodeInfo* info = &kQfx86FormDecodeInfo.f[form];
    uint32_t sizes;
    __builtin_memcpy(&w.lo, info, sizeof w.lo);
    __builtin_memcpy(&sizes, info->opSize + 4, sizeof sizes);
    w.hi = uint32_t(w.hi) | (uint64_t(sizes) << kHiSizesShift);
  } else if (!lock) {
    // Without lock the situation is one of the two the table has answered for the form.
    if (w.hi & FastBits(mem ? QFX86_FAST_REFUSE_MEM : QFX86_FAST_REFUSE_REG)) return -1;
  }
  if (lock || (w.hi & QFX86_OPC_GROUP)) {
    const uint32_t situation = mem ? QFX86_SIT_ANY | QFX86_SIT_NO_VEX | QFX86_SIT_MEM | (lock ? QFX86_SIT_LOCK_MEM : 0)
                                   : QFX86_SIT_ANY | QFX86_SIT_NO_VEX | QFX86_SIT_NO_MEM | QFX86_SIT_MODRM_REG |
                                         (lock ? QFX86_SIT_BAD : 0);
    if ((uint32_t(w.lo >> kLoForbiddenShift) & situation) != 0 || (w.lo & (uint64_t(QFX86_FDI_FAILED) << kLoFdiShift)))
      return -1;
  }
  if (mem) return FinishFast64<2, true>(insn, bytes, p, w, rex, modrm, form, flags, pfx);
  return FinishFast64<1, true>(insn, bytes, p, w, rex, modrm, form, flags, pfx);
}

// The prefixed copy, then the rest.
__attribute__((noinline)) int DecodeOther(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit);

// Every instruction, in every mode and at any limit.
__attribute__((noinline)) int DecodeGeneral(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit) {
  const uint32_t end = limit < kMaxInsnLength ? limit : kMaxInsnLength;
  uint32_t flags = insn->flags & kModeBits;
  const uint32_t mode64 = (flags & QFX86_INSN_CODE64) ? 1 : 0;

  const qfx86_OpcodeEntry(*maps)[256] = kQfx86OpcodeEntries.e[mode64];

  // 1. Prefixes.
  const uint32_t* prefixes = kPrefixes[mode64].e;
  uint32_t pos = 0, pfx = 0;
  uint8_t rex = 0, b;
  if (end == 0) return Short(insn, 1, end);
  b = bytes[pos++];
  // The prefix state is built only when there are prefixes.
  for (uint32_t e = prefixes[b]; __builtin_expect(e != 0, 0); e = prefixes[b]) {
    pfx = (pfx & ~(e >> 16)) | (e & 0xFFFF);
    rex = (e & kPfxRex) ? b : 0;
    if (pos >= end) return Short(insn, pos + 1, end);
    b = bytes[pos++];
  }
  // Most instructions have no legacy prefix (a REX one at most): their flags stay as given.
  if ((pfx & (kPfxOpToggle | kPfxAddrToggle | kPfxLock | kPfxRep | kPfxRepne)) != 0) {
    flags ^= pfx & (QFX86_INSN_OP32 | QFX86_INSN_ADDR32);
    flags |= pfx & (QFX86_INSN_LOCK | QFX86_INSN_REP | QFX86_INSN_REPNE);
    if ((pfx & (kPfxOpToggle | kPfxRep | kPfxRepne)) == kPfxOpToggle) flags |= QFX86_INSN_OPSIZE;
  }

  // 2-3. Opcode map, VEX.
  uint32_t rexW = (rex >> 3) & 1, rexR = (rex >> 2) & 1, rexX = (rex >> 1) & 1, rexB = rex & 1;
  bool anyRex = (pfx & kPfxAnyRex) != 0;
  uint32_t escape = 0;  // 0 none, 1 0F, 2 0F38, 3 0F3A
  uint32_t modrmAlways = 0;  // QFX86_OPC_MODRM under EVEX, whose every map has one
  uint32_t situation = QFX86_SIT_ANY;
  bool vzeroupper = false;
  uint8_t op;
  if (b == 0x0F) {
    if (pos >= end) return Short(insn, pos + 1, end);
    op = bytes[pos++];
    escape = 1;
    if (op == 0x38 || op == 0x3A) {
      escape = op == 0x38 ? 2 : 3;
      if (pos >= end) return Short(insn, pos + 1, end);
      op = bytes[pos++];
      flags |= escape == 2 ? QFX86_INSN_MAP_0F38 : QFX86_INSN_MAP_0F3A;
    }
    situation |= QFX86_SIT_NO_VEX;
  } else if ((b & 0xFE) == 0xC4 && (mode64 || (pos < end && (bytes[pos] & 0xC0) == 0xC0))) {
    if (rex || (pfx & (kPfxOpToggle | kPfxRep | kPfxRepne))) return Refused(insn, flags, pos);
    if (pos >= end) return Short(insn, pos + 1, end);
    const uint8_t v1 = bytes[pos++];
    uint8_t v2;
    escape = 1;
    rexR = (~v1 >> 7) & 1;
    if (b == 0xC4) {
      escape = v1 & 0x1F;
      if (escape < 1 || escape > 3) return Refused(insn, flags, pos);
      if (pos >= end) return Short(insn, pos + 1, end);
      v2 = bytes[pos++];
      rexX = (~v1 >> 6) & 1;
      rexB = (~v1 >> 5) & 1;
      rexW = v2 >> 7;
    } else {
      v2 = v1;
      rexX = rexB = 0;
      rexW = 0;
    }
    uint32_t vvvv = (~v2 >> 3) & 15;
    if (vvvv != 0) situation |= QFX86_SIT_VVVV;
    const uint32_t vexW = rexW;
    if (!mode64) {
      // Outside 64-bit code VEX cannot reach registers 8-15, and W does not make 64-bit
      // operands.
      rexR = rexX = rexB = 0;
      vvvv &= 7;
      rexW = 0;
    }
    insn->vvvv = vvvv;
    flags |= QFX86_INSN_VEX;
    if (v2 & 4) flags |= QFX86_INSN_VEX_L;
    static constexpr uint32_t kPp[4] = {0, QFX86_INSN_OPSIZE, QFX86_INSN_REP, QFX86_INSN_REPNE};
    flags |= kPp[v2 & 3];
    if (escape == 2) flags |= QFX86_INSN_MAP_0F38;
    if (escape == 3) flags |= QFX86_INSN_MAP_0F3A;
    anyRex = true;
    if (pos >= end) return Short(insn, pos + 1, end);
    op = bytes[pos++];
    situation |= QFX86_SIT_VEX;
    if (v2 & 4) situation |= QFX86_SIT_BAD;
    if (vexW) situation |= QFX86_SIT_VEX_W1;
    vzeroupper = escape == 1 && op == 0x77;
  } else if (b == 0x62 && (mode64 || (pos < end && (bytes[pos] & 0xC0) == 0xC0))) {
    // EVEX (AVX-512): no form takes it, but the instruction is measured so that a caller
    // can step over it.
    if (pos + 3 > end) return Short(insn, end + 1, end);  // read byte by byte: the first missing one
    const uint8_t p0 = bytes[pos];
    pos += 3;
    escape = p0 & 3;
    if (escape == 0) return Refused(insn, flags, pos);
    rexX = ((~p0) >> 6) & 1;
    rexB = ((~p0) >> 5) & 1;
    if (pos >= end) return Short(insn, pos + 1, end);
    op = bytes[pos++];
    if (escape == 2) flags |= QFX86_INSN_MAP_0F38;
    if (escape == 3) flags |= QFX86_INSN_MAP_0F3A;
    situation |= QFX86_SIT_BAD | QFX86_SIT_NO_VEX;
    modrmAlways = QFX86_OPC_MODRM;
  } else {
    op = b;
    situation |= QFX86_SIT_NO_VEX;
  }
  if (rexW) flags |= QFX86_INSN_REXW;

  // 7. The opcode's entry in the map of its escape and mandatory prefix.
  // The one-byte map has no mandatory prefix.
  const uint32_t map = escape == 0 ? 0 : kMapIndex[escape][(flags >> kMandatoryShift) & 7];
  const qfx86_OpcodeEntry entry = maps[map][op];
  const uint32_t opcBits = entry.bits | modrmAlways;

  // 4-6. ModRM, SIB and displacement.
  // Without a ModRM byte the fields stay zero: readers that look at them for every
  // instruction must not see what an earlier instruction left in the record.
  uint32_t regField = 0, rmField = 0;
  bool mem = false;
  insn->reg = 0;
  insn->rm = 0;
  if (opcBits & QFX86_OPC_MODRM) {
    insn->modrmOffset = static_cast<uint8_t>(pos);
    if (pos >= end) return Short(insn, pos + 1, end);
    const uint8_t modrm = bytes[pos++];
    // Moves to and from control and debug registers ignore mod: the operand is always a
    // register and no displacement follows.
    const uint32_t mod = (entry.bits & QFX86_OPC_FORCE_REG) ? 3 : modrm >> 6;
    regField = (modrm >> 3) & 7;
    rmField = modrm & 7;
    insn->reg = regField;
    insn->rm = rmField;
    if (mod != 3) {
      mem = true;
      flags |= QFX86_INSN_MEM;
      int32_t disp = 0;
      uint32_t segment = QFX86_SEG_DS;
      if (!mode64 && !(flags & QFX86_INSN_ADDR32)) {
        insn->base = kQfx86Base16[rmField];
        if (rmField < 4) {
          insn->index = (rmField & 1) ? 7 : 6;  // di : si
          insn->scale = 0;
          flags |= QFX86_INSN_INDEX;
        }
        if (mod == 0 && rmField == 6) {
          if (pos + 2 > end) return Short(insn, pos + 2, end);
          disp = static_cast<int32_t>(Load16(bytes + pos));
          pos += 2;
        } else {
          flags |= QFX86_INSN_BASE;
          if (mod == 1) {
            if (pos >= end) return Short(insn, pos + 1, end);
            disp = static_cast<int32_t>(static_cast<int8_t>(bytes[pos++])) & 0xFFFF;
          } else if (mod == 2) {
            if (pos + 2 > end) return Short(insn, pos + 2, end);
            disp = static_cast<int32_t>(Load16(bytes + pos));
            pos += 2;
          }
          if (rmField == 2 || rmField == 3 || rmField == 6) segment = QFX86_SEG_SS;
        }
      } else {
        insn->scale = 0;
        uint32_t base = rmField;
        bool noBase = false;
        if (rmField == 4) {
          if (pos >= end) return Short(insn, pos + 1, end);
          base = DecodeSib(bytes[pos++], rexX, mod, insn, &flags, &noBase);
        } else if (mod == 0 && rmField == 5) {
          noBase = true;
          if (mode64) flags |= QFX86_INSN_RIP;
        }
        if (noBase) {
          if (pos + 4 > end) return Short(insn, pos + 4, end);
          disp = static_cast<int32_t>(Load32(bytes + pos));
          pos += 4;
        } else {
          flags |= QFX86_INSN_BASE;
          if (mod == 1) {
            if (pos >= end) return Short(insn, pos + 1, end);
            disp = static_cast<int8_t>(bytes[pos++]);
          } else if (mod == 2) {
            if (pos + 4 > end) return Short(insn, pos + 4, end);
            disp = static_cast<int32_t>(Load32(bytes + pos));
            pos += 4;
          }
          if (base == 4 || base == 5) segment = QFX86_SEG_SS;
          insn->base = base | (rexB << 3);
        }
      }
      insn->disp = disp;
      insn->segment = segment;
    }
  }

  // 8. Form: group members by ModRM reg, then (second level) by rm.
  uint32_t form = entry.form;
  if (entry.bits & QFX86_OPC_GROUP) {
    form = kQfx86GroupMembers.f[mode64][kQfx86GroupRows[form - QFX86_GRP_BEGIN][mem]][regField];
    if (kQfx86FormAttrs[form] & QFX86_ATTR_GROUP)
      form = kQfx86GroupMembers.f[mode64][kQfx86GroupRows[form - QFX86_GRP_BEGIN][mem]][rmField];
  }
  const qfx86_FormDecodeInfo* info = &kQfx86FormDecodeInfo.f[form];

  // 9. Register in the opcode.
  if (info->bits & QFX86_FDI_OPCODE_REG) insn->rm = op & 7;

  // 10. Validity: the situations of this instruction that the form refuses.
  if (vzeroupper) {
    form = (flags & QFX86_INSN_VEX_L) || (situation & QFX86_SIT_VVVV) ? QFX86_UNDEFINED : QFX86_VZEROUPPER;
  } else {
    if (mem) {
      situation |= QFX86_SIT_MEM;
      if (situation & QFX86_SIT_VVVV) situation |= QFX86_SIT_VVVV_MEM;
      if (flags & QFX86_INSN_LOCK) situation |= QFX86_SIT_LOCK_MEM;
    } else {
      situation |= QFX86_SIT_NO_MEM;
      if (opcBits & QFX86_OPC_MODRM) situation |= QFX86_SIT_MODRM_REG;
      if (flags & QFX86_INSN_LOCK) situation |= QFX86_SIT_BAD;
    }
    if (flags & QFX86_INSN_REAL_MODE) situation |= QFX86_SIT_REAL;
    if (situation & info->forbidden) form = QFX86_UNDEFINED;
  }
  info = &kQfx86FormDecodeInfo.f[form];
  const bool failed = (info->bits & QFX86_FDI_FAILED) != 0;

  // 11. Operand size.
  if (!failed) {
    insn->opSize = info->opSize[(mode64 << 2) | (rexW << 1) | ((flags & QFX86_INSN_OP32) ? 1 : 0)];
    if ((info->bits & QFX86_FDI_DISP32) && mode64) flags |= QFX86_INSN_OP32;
  }

  // 12. Immediate. REX.W makes the operand 64-bit whatever 66 says, and 64-bit forms take Iz
  // as 4 bytes.
  uint32_t immLen = ((flags & QFX86_INSN_OP32) || rexW) ? entry.imm & 15 : entry.imm >> 4;
  if (entry.bits & (QFX86_OPC_IMM_NOT_TEST | QFX86_OPC_IMM_MOFFS | QFX86_OPC_IMM_REXW64)) {
    if ((entry.bits & QFX86_OPC_IMM_NOT_TEST) && regField >= 2) immLen = 0;
    if (entry.bits & QFX86_OPC_IMM_MOFFS) immLen = 1u << (1 + mode64 + ((flags & QFX86_INSN_ADDR32) ? 1 : 0));
    if ((entry.bits & QFX86_OPC_IMM_REXW64) && rexW) immLen = 8;
  }
  uint64_t imm = 0;
  if (immLen) {
    if (pos + immLen > end) {
      __builtin_memcpy(insn->imm, &imm, sizeof imm);
      return Short(insn, pos + immLen, end);
    }
    imm = LoadImm(bytes + pos, immLen);
    pos += immLen;
  }
  __builtin_memcpy(insn->imm, &imm, sizeof imm);
  insn->immLen = static_cast<int8_t>(immLen);

  // 13. Length (reads beyond 15 bytes have already been refused).
  insn->length = static_cast<uint8_t>(pos);

  // 14. Register fields.
  if (rexR) insn->reg |= 8;
  if (rexB) insn->rm |= 8;
  if (!anyRex && (info->bits & (QFX86_FDI_BYTE_REG | QFX86_FDI_BYTE_RM))) {
    if ((info->bits & QFX86_FDI_BYTE_REG) && (insn->reg & 7) >= 4 && insn->reg < 8)
      insn->reg |= kQfx86HighByteReg;
    if ((info->bits & QFX86_FDI_BYTE_RM) && (!mem || (info->bits & QFX86_FDI_OPCODE_REG)) && insn->rm >= 4 &&
        insn->rm < 8)
      insn->rm |= kQfx86HighByteReg;
  }

  // 15. 90 is nop (or pause with F3) unless REX.B makes it an exchange with r8.
  if (form == QFX86_XCHG_EAXEAX && insn->rm == 0) {
    form = (flags & QFX86_INSN_REP) ? QFX86_PAUSE : QFX86_NOP;
    info = &kQfx86FormDecodeInfo.f[form];
  }

  // 16. Status-flag effects; under a REP prefix a form that writes every flag may write
  // none (zero iterations), so they count as undefined.
  static_assert(__builtin_offsetof(qfx86_DecodedInsn, flagsWritten) == 57 &&
                __builtin_offsetof(qfx86_DecodedInsn, flagsRead) == 56 &&
                __builtin_offsetof(qfx86_DecodedInsn, flagsUndefined) == 58);
  __builtin_memcpy(&insn->flagsRead, &info->flagsRead, 3);
  if ((info->bits & QFX86_FDI_WRITES_ALL) && (flags & (QFX86_INSN_REP | QFX86_INSN_REPNE))) {
    insn->flagsWritten = 0;
    insn->flagsUndefined = QFX86_FLAGS_ALL;
  }

  // 17. Segment override.
  if (pfx & kPfxSegMask) insn->segment = ((pfx & kPfxSegMask) >> kPfxSegShift) - 1;

  insn->form = form;
  insn->flags = flags;
  return failed ? QFX86_DECODE_UNDEFINED : QFX86_DECODE_OK;
}

int DecodeOther(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit) {
  const int rc = DecodePrefixed64(insn, bytes);
  if (rc >= 0) return rc;
  return DecodeGeneral(insn, bytes, limit);
}

}  // namespace

int qfx86_DecodeInstruction(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit) {
  // A prepared record's flags are the caller's mode bits alone.
  if (limit >= kMaxInsnLength && insn->flags == kQfx86Mode64) {
    const int rc = DecodePlain64(insn, bytes);
    if (__builtin_expect(rc >= 0, 1)) return rc;
    return DecodeOther(insn, bytes, limit);
  }
  return DecodeGeneral(insn, bytes, limit);
}

int qfx86_DecodeInstructionGeneral(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit) {
  return DecodeGeneral(insn, bytes, limit);
}
