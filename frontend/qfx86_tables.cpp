// The x86 form and decoding tables (generated from qfx86_tables.def) and the checks that
// keep them consistent with the decoder's assumptions.

#include "frontend/qfx86_tables.h"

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
