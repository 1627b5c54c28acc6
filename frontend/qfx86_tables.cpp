// The x86 form and decoding tables (generated from qfx86_tables.def) and the checks that
// keep them consistent with the decoder's assumptions.

#include "frontend/qfx86_tables.h"
#include "frontend/qfx86_dectables.h"

#include "frontend/qfx86_tables.inc"

constexpr uint8_t kQfx86Base16[8] = {3, 3, 5, 5, 6, 7, 5, 3};  // bx bx bp bp si di bp bx

namespace {

constexpr int CountAttr(uint32_t bit) {
  int n = 0;
  for (uint32_t a : kQfx86FormAttrs) n += (a & bit) ? 1 : 0;
  return n;
}

constexpr bool AttrOnlyIn(uint32_t bit, uint32_t first, uint32_t last) {
  for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f) {
    bool in = f >= first && f <= last;
    if (((kQfx86FormAttrs[f] & bit) != 0) != in) return false;
  }
  return true;
}

constexpr bool MapsHoldForms() {
  for (const auto& map : kQfx86OpcodeMap)
    for (uint16_t f : map)
      if (f >= QFX86_FORM_COUNT || f == QFX86_GP) return false;
  return true;
}

constexpr bool PrefixSlotsProcessed() {
  constexpr uint8_t kPrefixes[] = {0x0f, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67,
                                   0xf0, 0xf2, 0xf3};
  for (uint8_t p : kPrefixes)
    if (kQfx86OpcodeMap[0][p] != QFX86_PROCESSED) return false;
  return true;
}

// Group rows hold real forms, further group forms or pseudo forms, never a group form
// that would need a third level.
constexpr bool GroupRowsResolve() {
  for (const auto& row : kQfx86GroupRowContent)
    for (uint16_t f : row)
      if (f >= QFX86_FORM_COUNT || f == QFX86_GP || f == QFX86_PROCESSED) return false;
  for (const auto& rows : kQfx86GroupRows)
    for (uint8_t r : rows)
      if (r >= kQfx86GroupRowCount) return false;
  for (const auto& rows : kQfx86GroupRows)
    for (uint8_t r : rows)
      for (uint16_t f : kQfx86GroupRowContent[r])
        if (kQfx86FormAttrs[f] & QFX86_ATTR_GROUP)
          for (const uint8_t r2 : kQfx86GroupRows[f - QFX86_GRP_BEGIN])
            for (uint16_t f2 : kQfx86GroupRowContent[r2])
              if (kQfx86FormAttrs[f2] & QFX86_ATTR_GROUP) return false;
  return true;
}

constexpr bool PseudoFormsResolve() {
  for (const auto& p : kQfx86PseudoForms)
    for (uint16_t f : p)
      if (f >= QFX86_FORM_COUNT || (kQfx86FormAttrs[f] & QFX86_ATTR_PSEUDO && f != QFX86_PROCESSED))
        return false;
  return true;
}

constexpr bool LayoutClassesValid() {
  for (const auto& f : kQfx86Forms)
    if (f.layoutClass >= kQfx86LayoutCount && f.layoutClass != kQfx86NoOperandsClass)
      return false;
  for (const auto& l : kQfx86Layouts)
    if (l.count == 0 || l.count > 4) return false;
  return true;
}

constexpr bool OperandSizesValid() {
  for (const auto& row : kQfx86OperandSize)
    for (uint8_t s : row)
      if (s != 0 && s != 1 && s != 2 && s != 4 && s != 8) return false;
  return true;
}

}  // namespace

// Form numbers the decoder, the driver and the printer depend on.
static_assert(QFX86_FORM_COUNT == 1138);
static_assert(QFX86_XCHG_EAXEAX == 78 && QFX86_NOP == 397 && QFX86_PAUSE == 399);
static_assert(QFX86_VZEROUPPER == 1019);
static_assert(QFX86_UNDEFINED == 1029 && QFX86_UNIMPL == 1030 && QFX86_GP == 1031);
static_assert(QFX86_PROCESSED == 1032 && QFX86_GRP_BEGIN == 1080);
static_assert(QFX86_ESCAPEDF_ROPC4 == QFX86_FORM_COUNT - 1);

// Attribute populations.
static_assert(CountAttr(QFX86_ATTR_PSEUDO) == 48);
static_assert(AttrOnlyIn(QFX86_ATTR_PSEUDO, QFX86_PROCESSED, QFX86_GRP_BEGIN - 1));
static_assert(CountAttr(QFX86_ATTR_LOCKABLE) == 56);
static_assert(CountAttr(QFX86_ATTR_SERIALIZING) == 19);
static_assert(CountAttr(QFX86_ATTR_FAR_OR_SYSTEM) == 17);
static_assert(CountAttr(QFX86_ATTR_CONDITIONAL) == 32);
static_assert(CountAttr(QFX86_ATTR_RELATIVE_BRANCH) == 38);
static_assert(CountAttr(QFX86_ATTR_INDIRECT_JUMP) == 3);
static_assert(CountAttr(QFX86_ATTR_DIRECT_CALL) == 1);
static_assert(CountAttr(QFX86_ATTR_INDIRECT_CALL) == 3);
static_assert(CountAttr(QFX86_ATTR_RETURN) == 5);
static_assert(CountAttr(QFX86_ATTR_OPCODE_REG) == 64);
static_assert(CountAttr(QFX86_ATTR_GROUP) == 58);
static_assert(AttrOnlyIn(QFX86_ATTR_GROUP, QFX86_GRP_BEGIN, QFX86_FORM_COUNT - 1));
static_assert(CountAttr(QFX86_ATTR_X87) == 138);
static_assert(CountAttr(QFX86_ATTR_MMX) == 98);
static_assert(CountAttr(QFX86_ATTR_SSE_INT) == 182);
static_assert(CountAttr(QFX86_ATTR_SSE_FP) == 123);
static_assert(CountAttr(QFX86_ATTR_MEMORY_ONLY) == 35);
static_assert(CountAttr(QFX86_ATTR_BYTE_REG) == 22);
static_assert(CountAttr(QFX86_ATTR_BYTE_RM) == 88);
static_assert(CountAttr(QFX86_ATTR_DISP32) == 18);
static_assert(CountAttr(QFX86_ATTR_VEX_CAPABLE) == 261);
static_assert(CountAttr(QFX86_ATTR_VEX_ONLY) == 34);
// Not consulted by the decoder (VEX.L = 1 is always undefined): the forms of the VEX-capable
// set other than the moves and packed floating-point arithmetic that have 256-bit forms.
static_assert(CountAttr(QFX86_ATTR_VEX_128) == 196);
static_assert(CountAttr(QFX86_ATTR_VEX_256_ONLY) == 6);
static_assert(CountAttr(QFX86_ATTR_MOVSS) == 2);
static_assert(CountAttr(QFX86_ATTR_NOT_REAL_MODE) == 11);

static_assert(MapsHoldForms());
static_assert(PrefixSlotsProcessed());
static_assert(GroupRowsResolve());
static_assert(PseudoFormsResolve());
static_assert(LayoutClassesValid());
static_assert(OperandSizesValid());
static_assert(kQfx86LayoutCount < kQfx86NoOperandsClass);

// ---- The decoder's derived tables ------------------------------------------------------

namespace {

constexpr uint32_t ResolvePseudo(uint32_t form, int mode64) {
  return (kQfx86FormAttrs[form] & QFX86_ATTR_PSEUDO) ? kQfx86PseudoForms[form - QFX86_PROCESSED][mode64 ? 0 : 1]
                                                     : form;
}

// A member of a group row or an opcode slot once resolved: the processed slots (prefix
// bytes, escapes) decode as undefined when reached.
constexpr uint16_t Settle(uint32_t form) { return uint16_t(form == QFX86_PROCESSED ? QFX86_UNDEFINED : form); }

constexpr bool PseudoIdempotent() {
  for (int m = 0; m < 2; ++m)
    for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f)
      if (ResolvePseudo(ResolvePseudo(f, m), m) != ResolvePseudo(f, m)) return false;
  return true;
}
// The decoder resolves a pseudo form once where the tables might suggest twice.
static_assert(PseudoIdempotent());

constexpr qfx86_OpcodeEntries BuildOpcodeEntries() {
  qfx86_OpcodeEntries t{};
  for (int m = 0; m < 2; ++m) {
    for (int map = 0; map < kQfx86OpcodeMaps; ++map) {
      for (uint32_t op = 0; op < 256; ++op) {
        qfx86_OpcodeEntry& e = t.e[m][map][op];
        const uint32_t form = ResolvePseudo(kQfx86OpcodeMap[map][op], m);
        const bool group = (kQfx86FormAttrs[form] & QFX86_ATTR_GROUP) != 0;
        e.form = group ? uint16_t(form) : Settle(form);
        e.bits = group ? QFX86_OPC_GROUP : 0;
        if (map == 0) {
          if (kQfx86ModrmPresent[op]) e.bits |= QFX86_OPC_MODRM;
          e.imm = uint8_t(kQfx86ImmSize32[op] | (kQfx86ImmSize16[op] << 4));
          if (op == 0xF6 || op == 0xF7) e.bits |= QFX86_OPC_IMM_NOT_TEST;
          if (op >= 0xA0 && op <= 0xA3) e.bits |= QFX86_OPC_IMM_MOFFS;
          if (op >= 0xB8 && op <= 0xBF) e.bits |= QFX86_OPC_IMM_REXW64;
        } else if (map <= 4) {  // 0F with none, 66, F2, F3
          if (kQfx86ModrmPresent[256 + op]) e.bits |= QFX86_OPC_MODRM;
          e.imm = uint8_t(kQfx86ImmSize32[256 + op] | (kQfx86ImmSize16[256 + op] << 4));
          if ((op & 0xFC) == 0x20) e.bits |= QFX86_OPC_FORCE_REG;
        } else {  // 0F38: no immediate; 0F3A: one byte
          e.bits |= QFX86_OPC_MODRM;
          e.imm = map <= 8 ? 0 : 0x11;
        }
      }
    }
  }
  return t;
}

constexpr bool ImmSizesFitNibbles() {
  for (uint32_t i = 0; i < 512; ++i)
    if (kQfx86ImmSize32[i] > 15 || kQfx86ImmSize16[i] > 15) return false;
  return true;
}
static_assert(ImmSizesFitNibbles());

constexpr qfx86_GroupMembers BuildGroupMembers() {
  qfx86_GroupMembers t{};
  for (int m = 0; m < 2; ++m)
    for (int row = 0; row < kQfx86GroupRowCount; ++row)
      for (int i = 0; i < 8; ++i) {
        const uint32_t form = ResolvePseudo(kQfx86GroupRowContent[row][i], m);
        t.f[m][row][i] = (kQfx86FormAttrs[form] & QFX86_ATTR_GROUP) ? uint16_t(form) : Settle(form);
      }
  return t;
}

constexpr qfx86_FormDecodeInfos BuildFormDecodeInfo() {
  qfx86_FormDecodeInfos t{};
  for (uint32_t form = 0; form < QFX86_FORM_COUNT; ++form) {
    qfx86_FormDecodeInfo& d = t.f[form];
    const uint32_t a = kQfx86FormAttrs[form];
    const uint8_t rules = kQfx86OperandRules[form];
    d.bits = uint8_t(((a & QFX86_ATTR_OPCODE_REG) ? QFX86_FDI_OPCODE_REG : 0) |
                     ((a & QFX86_ATTR_BYTE_REG) ? QFX86_FDI_BYTE_REG : 0) |
                     ((a & QFX86_ATTR_BYTE_RM) ? QFX86_FDI_BYTE_RM : 0) |
                     ((a & QFX86_ATTR_DISP32) ? QFX86_FDI_DISP32 : 0) |
                     (form == QFX86_UNDEFINED || form == QFX86_UNIMPL ? QFX86_FDI_FAILED : 0) |
                     (kQfx86FlagsEffect[form].written == QFX86_FLAGS_ALL ? QFX86_FDI_WRITES_ALL : 0));
    d.flagsRead = kQfx86FlagsEffect[form].read;
    d.flagsWritten = kQfx86FlagsEffect[form].written;
    d.flagsUndefined = kQfx86FlagsEffect[form].undefined;
    uint16_t no = QFX86_SIT_BAD;
    if (a & QFX86_ATTR_VEX_256_ONLY) no |= QFX86_SIT_ANY;
    if (a & QFX86_ATTR_MEMORY_ONLY) no |= QFX86_SIT_NO_MEM;
    if (rules & QFX86_RULE_RM_MEMORY) no |= QFX86_SIT_MODRM_REG;
    if (rules & QFX86_RULE_RM_REGISTER) no |= QFX86_SIT_MEM;
    if (!(a & QFX86_ATTR_LOCKABLE)) no |= QFX86_SIT_LOCK_MEM;
    if (a & QFX86_ATTR_VEX_ONLY) no |= QFX86_SIT_NO_VEX;
    else if (!(a & QFX86_ATTR_VEX_CAPABLE)) no |= QFX86_SIT_VEX;
    if (a & QFX86_ATTR_NOT_REAL_MODE) no |= QFX86_SIT_REAL;
    if (!(rules & QFX86_RULE_VVVV)) no |= QFX86_SIT_VVVV;
    if (rules & QFX86_RULE_VVVV_REG_ONLY) no |= QFX86_SIT_VVVV_MEM;
    if (rules & QFX86_RULE_VEX_W0) no |= QFX86_SIT_VEX_W1;
    d.forbidden = no;
    for (int i = 0; i < 8; ++i) d.opSize[i] = kQfx86OperandSize[i][form];
  }
  return t;
}

}  // namespace

constexpr qfx86_OpcodeEntries kQfx86OpcodeEntries = BuildOpcodeEntries();
constexpr qfx86_GroupMembers kQfx86GroupMembers = BuildGroupMembers();
constexpr qfx86_FormDecodeInfos kQfx86FormDecodeInfo = BuildFormDecodeInfo();

namespace {

// The prefix bytes of 64-bit code, as the decoder's own prefix table has them (the decoder
// tests hold the shortcut that reads these rows against the general path for every byte).
constexpr bool IsPrefix64(uint32_t b) {
  return (b & 0xF0) == 0x40 || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 ||
         b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// The fields of a final form: flag effects, decoder bits, refusals and the 64-bit operand
// sizes, and its refusals without prefixes (`modrm`: it has a ModRM byte).
constexpr void FillFastForm(qfx86_FastEntry& e, uint32_t form, bool modrm) {
  const qfx86_FormDecodeInfo& d = kQfx86FormDecodeInfo.f[form];
  e.form = uint16_t(form);
  e.flagsRead = d.flagsRead;
  e.flagsWritten = d.flagsWritten;
  e.flagsUndefined = d.flagsUndefined;
  e.bits = d.bits;
  e.forbidden = d.forbidden;
  for (int i = 0; i < 4; ++i) e.opSize[i] = d.opSize[4 + i];
  const bool failed = (d.bits & QFX86_FDI_FAILED) != 0;
  const uint32_t modrmReg = modrm ? QFX86_SIT_MODRM_REG : 0;
  if (failed || (d.forbidden & (QFX86_SIT_ANY | QFX86_SIT_NO_VEX | QFX86_SIT_MEM))) e.fast |= QFX86_FAST_REFUSE_MEM;
  if (failed || (d.forbidden & (QFX86_SIT_ANY | QFX86_SIT_NO_VEX | QFX86_SIT_NO_MEM | modrmReg)))
    e.fast |= QFX86_FAST_REFUSE_REG;
}

constexpr qfx86_FastEntries BuildFastEntries() {
  qfx86_FastEntries t{};
  for (int map = 0; map < kQfx86OpcodeMaps; ++map) {
    for (uint32_t op = 0; op < 256; ++op) {
      const qfx86_OpcodeEntry& o = kQfx86OpcodeEntries.e[1][map][op];
      qfx86_FastEntry& e = t.e[map][op];
      e.opc = o.bits;
      e.imm = o.imm;
      if (map == 0 && (op & 0xF0) == 0x40) e.fast |= QFX86_FAST_REX;
      else if (map == 0 && op == 0x0F) e.fast |= QFX86_FAST_ESCAPE;
      else if (map == 0 && (IsPrefix64(op) || op == 0xC4 || op == 0xC5 || op == 0x62)) e.fast |= QFX86_FAST_SLOW;
      if ((o.bits & QFX86_OPC_FORCE_REG) || (map >= 1 && map <= 4 && (op == 0x38 || op == 0x3A)))
        e.fast |= QFX86_FAST_SLOW;
      if (map == 0 && op == 0x90) e.fast |= QFX86_FAST_NOP;
      if (o.bits & QFX86_OPC_GROUP) {
        const uint8_t* rows = kQfx86GroupRows[o.form - QFX86_GRP_BEGIN];
        e.form = uint16_t(rows[0] | (rows[1] << 8));
        continue;
      }
      FillFastForm(e, o.form, (o.bits & QFX86_OPC_MODRM) != 0);
      if (kQfx86FormDecodeInfo.f[o.form].bits & QFX86_FDI_OPCODE_REG) e.opcodeReg = uint8_t(op & 7);
    }
  }
  return t;
}

constexpr qfx86_FastGroupMembers BuildFastGroupMembers() {
  qfx86_FastGroupMembers t{};
  for (int row = 0; row < kQfx86GroupRowCount; ++row)
    for (int i = 0; i < 8; ++i) {
      const uint16_t form = kQfx86GroupMembers.f[1][row][i];
      if (kQfx86FormAttrs[form] & QFX86_ATTR_GROUP) t.m[row][i].fast = QFX86_FAST_SLOW;
      else FillFastForm(t.m[row][i], form, true);
    }
  return t;
}

}  // namespace

constexpr qfx86_FastEntries kQfx86FastEntries = BuildFastEntries();
constexpr qfx86_FastGroupMembers kQfx86FastGroupMembers = BuildFastGroupMembers();

namespace {

// The group rows fit the bytes of qfx86_FastEntry::form.
static_assert(kQfx86GroupRowCount <= 256);

// The shortcut's assumptions: without prefixes (REX and 0F, then the opcode) an instruction
// of the one-byte or the 0F map with a ModRM byte takes at most four immediate bytes and one
// without at most eight, so that it stays within 15 bytes; a group opcode always has a ModRM
// byte to choose the member; the forms with the register in the opcode have no ModRM byte
// and are no group members; and 90 is the one opcode whose form is the exchange that decodes
// as nop.
constexpr bool FastAssumptionsHold() {
  for (int map = 0; map < 2; ++map)
    for (uint32_t op = 0; op < 256; ++op) {
      const qfx86_OpcodeEntry& o = kQfx86OpcodeEntries.e[1][map][op];
      if ((o.imm & 15) > ((o.bits & QFX86_OPC_MODRM) ? 4 : 8)) return false;
    }
  for (const auto& map : kQfx86OpcodeEntries.e[1])
    for (const qfx86_OpcodeEntry& o : map) {
      if ((o.bits & QFX86_OPC_GROUP) && !(o.bits & QFX86_OPC_MODRM)) return false;
      if ((o.bits & QFX86_OPC_MODRM) && !(o.bits & QFX86_OPC_GROUP) &&
          (kQfx86FormDecodeInfo.f[o.form].bits & QFX86_FDI_OPCODE_REG))
        return false;
    }
  for (const auto& row : kQfx86GroupMembers.f[1])
    for (uint16_t f : row)
      if (kQfx86FormDecodeInfo.f[f].bits & QFX86_FDI_OPCODE_REG) return false;
  for (int map = 0; map < kQfx86OpcodeMaps; ++map)
    for (uint32_t op = 0; op < 256; ++op) {
      const qfx86_OpcodeEntry& o = kQfx86OpcodeEntries.e[1][map][op];
      if (o.form == QFX86_XCHG_EAXEAX && !(map == 0 && op == 0x90)) return false;
    }
  for (const auto& row : kQfx86GroupMembers.f[1])
    for (uint16_t f : row)
      if (f == QFX86_XCHG_EAXEAX) return false;
  return true;
}
static_assert(FastAssumptionsHold());

// A group member is a final form or a group whose own members are all final.
constexpr bool GroupMembersTwoLevels() {
  for (int m = 0; m < 2; ++m)
    for (const auto& row : kQfx86GroupMembers.f[m])
      for (uint16_t f : row)
        if (kQfx86FormAttrs[f] & QFX86_ATTR_GROUP)
          for (const uint8_t r2 : kQfx86GroupRows[f - QFX86_GRP_BEGIN])
            for (uint16_t f2 : kQfx86GroupMembers.f[m][r2])
              if (kQfx86FormAttrs[f2] & QFX86_ATTR_GROUP) return false;
  return true;
}
static_assert(GroupMembersTwoLevels());

}  // namespace
