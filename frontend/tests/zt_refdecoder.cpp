// The decoder as it was before its tables were derived per opcode and per form: a
// straightforward reading of the form tables (pseudo forms, group rows and attributes walked
// one by one). The decoder tests compare the decoder with it record for record, so that a
// faster decoder keeps every field and every result of the plain one.

#include "frontend/tests/zt_refdecoder.h"

namespace zt_refdecoder {
namespace {

constexpr uint32_t kMaxInsnLength = 15;

// Bytes are fetched through this reader so that nothing past the instruction's 15-byte
// limit or the caller's limit is ever read.
struct Reader {
  const uint8_t* bytes;
  uint32_t pos;
  uint32_t limit;
  uint32_t end;  // the smaller of limit and 15: one compare passes a read
  bool overlong;
  bool cut;

  // Makes n more bytes available; false (and the reason) when they are not.
  bool need(uint32_t n) {
    if (pos + n <= end) return true;
    if (pos + n > kMaxInsnLength) overlong = true;
    else cut = true;
    return false;
  }
  bool next(uint8_t* b) {
    if (!need(1)) return false;
    *b = bytes[pos++];
    return true;
  }
};

inline uint32_t Attrs(uint32_t form) { return kQfx86FormAttrs[form]; }

// What a byte in prefix position is: most bytes end the prefixes at once, so one table
// load decides that instead of a chain of compares.
enum PrefixClass : uint8_t {
  kNoPrefix,
  kOpSizePrefix,   // 66
  kAddrSizePrefix, // 67
  kLockPrefix,     // F0
  kRepPrefix,      // F2, F3
  kLegacySegment,  // 26 2E 36 3E: es cs ss ds, ignored in 64-bit code
  kFsPrefix,       // 64
  kGsPrefix,       // 65
  kRexPrefix,      // 40-4F, a prefix in 64-bit code only
};

struct PrefixTable {
  uint8_t cls[256];
};

constexpr PrefixTable BuildPrefixTable() {
  PrefixTable t{};
  t.cls[0x66] = kOpSizePrefix;
  t.cls[0x67] = kAddrSizePrefix;
  t.cls[0xF0] = kLockPrefix;
  t.cls[0xF2] = t.cls[0xF3] = kRepPrefix;
  t.cls[0x26] = t.cls[0x2E] = t.cls[0x36] = t.cls[0x3E] = kLegacySegment;
  t.cls[0x64] = kFsPrefix;
  t.cls[0x65] = kGsPrefix;
  for (uint32_t b = 0x40; b <= 0x4F; ++b) t.cls[b] = kRexPrefix;
  return t;
}
constexpr PrefixTable kPrefixes = BuildPrefixTable();
static_assert(kPrefixes.cls[0x0F] == kNoPrefix && kPrefixes.cls[0x48] == kRexPrefix &&
              kPrefixes.cls[0x3E] == kLegacySegment);

inline uint32_t ResolvePseudo(uint32_t form, bool mode64) {
  if (Attrs(form) & QFX86_ATTR_PSEUDO) return kQfx86PseudoForms[form - QFX86_PROCESSED][mode64 ? 0 : 1];
  return form;
}

inline uint32_t GroupMember(uint32_t group, bool mem, uint32_t field) {
  uint8_t row = kQfx86GroupRows[group - QFX86_GRP_BEGIN][mem ? 1 : 0];
  return kQfx86GroupRowContent[row][field & 7];
}

int Finish(qfx86_DecodedInsn* insn, const Reader& r) {
  if (r.overlong) {
    insn->form = QFX86_GP;
    insn->length = kMaxInsnLength;
    return QFX86_DECODE_TOO_LONG;
  }
  insn->form = QFX86_UNDEFINED;
  insn->length = static_cast<uint8_t>(r.limit < kMaxInsnLength ? r.limit : kMaxInsnLength);
  return QFX86_DECODE_UNDEFINED;
}

}  // namespace

int DecodeInstruction(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit) {
  Reader r{bytes, 0, limit, limit < kMaxInsnLength ? limit : kMaxInsnLength, false, false};
  uint32_t flags = insn->flags & (QFX86_INSN_CODE64 | QFX86_INSN_REAL_MODE | QFX86_INSN_OP32 |
                                  QFX86_INSN_ADDR32);
  const bool mode64 = (flags & QFX86_INSN_CODE64) != 0;

  // 1. Prefixes.
  bool opToggle = false, addrToggle = false, lock = false;
  uint8_t rep = 0;
  int segOverride = -1;
  uint8_t rex = 0;
  bool anyRex = false;
  uint8_t b;
  for (;;) {
    if (!r.next(&b)) return Finish(insn, r);
    const uint8_t cls = kPrefixes.cls[b];
    if (cls == kNoPrefix) break;
    switch (cls) {
      case kOpSizePrefix: opToggle = true; break;
      case kAddrSizePrefix: addrToggle = true; break;
      case kLockPrefix: lock = true; break;
      case kRepPrefix: rep = b; break;
      case kLegacySegment:
        if (!mode64) segOverride = (b >> 3) & 3;  // es cs ss ds
        break;
      case kFsPrefix: segOverride = QFX86_SEG_FS; break;
      case kGsPrefix: segOverride = QFX86_SEG_GS; break;
      default:  // REX
        if (!mode64) goto opcode;
        rex = b;
        anyRex = true;
        continue;
    }
    rex = 0;  // a REX prefix counts only directly before the opcode
  }

opcode:
  if (opToggle) flags ^= QFX86_INSN_OP32;
  if (addrToggle) flags ^= QFX86_INSN_ADDR32;
  if (lock) flags |= QFX86_INSN_LOCK;
  if (rep == 0xF3) flags |= QFX86_INSN_REP;
  if (rep == 0xF2) flags |= QFX86_INSN_REPNE;
  if (opToggle && rep == 0) flags |= QFX86_INSN_OPSIZE;

  // 2-3. Opcode map, VEX.
  uint32_t rexW = (rex >> 3) & 1, rexR = (rex >> 2) & 1, rexX = (rex >> 1) & 1, rexB = rex & 1;
  bool hasModrm;
  bool vex = false, evex = false;
  uint32_t vexW = 0;
  bool vvvvUnused = true;  // all four VEX.vvvv bits 1111, as forms without that operand need
  uint32_t mapIndex;
  uint8_t op;
  int escape = 0;  // 0 none, 1 0F, 2 0F38, 3 0F3A
  if ((b == 0xC4 || b == 0xC5) && (mode64 || (r.need(1) && (bytes[r.pos] & 0xC0) == 0xC0))) {
    if (r.overlong || r.cut) return Finish(insn, r);
    if (rex || opToggle || rep) {
      insn->form = QFX86_UNDEFINED;
      insn->flags = flags;
      insn->length = static_cast<uint8_t>(r.pos);
      return QFX86_DECODE_UNDEFINED;
    }
    uint8_t v1, v2 = 0;
    if (!r.next(&v1)) return Finish(insn, r);
    uint32_t mmmmm = 1;
    rexR = (~v1 >> 7) & 1;
    if (b == 0xC4) {
      mmmmm = v1 & 0x1F;
      if (mmmmm < 1 || mmmmm > 3) {
        insn->form = QFX86_UNDEFINED;
        insn->flags = flags;
        insn->length = static_cast<uint8_t>(r.pos);
        return QFX86_DECODE_UNDEFINED;
      }
      if (!r.next(&v2)) return Finish(insn, r);
      rexX = (~v1 >> 6) & 1;
      rexB = (~v1 >> 5) & 1;
      rexW = v2 >> 7;
    } else {
      v2 = v1;
      rexX = rexB = 0;
      rexW = 0;
    }
    uint32_t vvvv = (~v2 >> 3) & 15;
    vvvvUnused = vvvv == 0;
    if (!mode64) {
      // Outside 64-bit code VEX cannot reach registers 8-15, and W does not make 64-bit
      // operands.
      rexR = rexX = rexB = 0;
      vvvv &= 7;
      vexW = rexW;
      rexW = 0;
    } else {
      vexW = rexW;
    }
    insn->vvvv = vvvv;
    flags |= QFX86_INSN_VEX;
    if (v2 & 4) flags |= QFX86_INSN_VEX_L;
    static constexpr uint32_t kPp[4] = {0, QFX86_INSN_OPSIZE, QFX86_INSN_REP, QFX86_INSN_REPNE};
    flags |= kPp[v2 & 3];
    vex = true;
    escape = static_cast<int>(mmmmm);
    anyRex = true;
    if (!r.next(&op)) return Finish(insn, r);
    // The 0F map keeps its ModRM presence under VEX: vzeroupper/vzeroall (0F 77) have none.
    hasModrm = escape != 1 || kQfx86ModrmPresent[256 + op] != 0;
  } else if (b == 0x62 && (mode64 || (r.need(1) && (bytes[r.pos] & 0xC0) == 0xC0))) {
    // EVEX (AVX-512): no form takes it, but the instruction is measured so that a caller
    // can step over it.
    if (r.overlong || r.cut) return Finish(insn, r);
    uint8_t p0, p1, p2;
    if (!r.next(&p0) || !r.next(&p1) || !r.next(&p2)) return Finish(insn, r);
    (void)p1;
    (void)p2;
    escape = p0 & 3;
    if (escape == 0) {
      insn->form = QFX86_UNDEFINED;
      insn->flags = flags;
      insn->length = static_cast<uint8_t>(r.pos);
      return QFX86_DECODE_UNDEFINED;
    }
    rexX = ((~p0) >> 6) & 1;
    rexB = ((~p0) >> 5) & 1;
    evex = true;
    if (!r.next(&op)) return Finish(insn, r);
    hasModrm = true;
  } else if (b == 0x0F) {
    uint8_t b2;
    if (!r.next(&b2)) return Finish(insn, r);
    if (b2 == 0x38 || b2 == 0x3A) {
      escape = b2 == 0x38 ? 2 : 3;
      if (!r.next(&op)) return Finish(insn, r);
      hasModrm = true;
    } else {
      escape = 1;
      op = b2;
      hasModrm = kQfx86ModrmPresent[256 + op] != 0;
    }
  } else {
    op = b;
    hasModrm = kQfx86ModrmPresent[op] != 0;
  }
  if (escape == 2) flags |= QFX86_INSN_MAP_0F38;
  if (escape == 3) flags |= QFX86_INSN_MAP_0F3A;
  if (rexW) flags |= QFX86_INSN_REXW;

  // 7. Map index from the escape and the mandatory prefix.
  switch (escape) {
    case 0: mapIndex = 0; break;
    case 1:
      mapIndex = (flags & QFX86_INSN_OPSIZE) ? 2 : (flags & QFX86_INSN_REPNE) ? 3
               : (flags & QFX86_INSN_REP) ? 4 : 1;
      break;
    case 2:
      mapIndex = (flags & QFX86_INSN_REP) ? 8 : (flags & QFX86_INSN_REPNE) ? 7
               : (flags & QFX86_INSN_OPSIZE) ? 6 : 5;
      break;
    default:
      mapIndex = (flags & QFX86_INSN_REPNE) ? 11 : (flags & QFX86_INSN_OPSIZE) ? 10 : 9;
      break;
  }

  // 4-6. ModRM, SIB and displacement.
  uint32_t mod = 3, regField = 0, rmField = 0;
  uint32_t defaultSeg = QFX86_SEG_DS;
  insn->reg = 0;
  insn->rm = 0;
  if (hasModrm) {
    insn->modrmOffset = static_cast<uint8_t>(r.pos);
    uint8_t modrm;
    if (!r.next(&modrm)) return Finish(insn, r);
    mod = modrm >> 6;
    // Moves to and from control and debug registers ignore mod: the operand is always a
    // register and no displacement follows.
    if (escape == 1 && (op & 0xFC) == 0x20) mod = 3;
    regField = (modrm >> 3) & 7;
    rmField = modrm & 7;
    insn->reg = regField;
    insn->rm = rmField;
    if (mod != 3) {
      flags |= QFX86_INSN_MEM;
      int32_t disp = 0;
      if (!mode64 && !(flags & QFX86_INSN_ADDR32)) {
        insn->base = kQfx86Base16[rmField];
        if (rmField < 4) {
          insn->index = (rmField & 1) ? 7 : 6;  // di : si
          insn->scale = 0;
          flags |= QFX86_INSN_INDEX;
        }
        if (mod == 0 && rmField == 6) {
          if (!r.need(2)) return Finish(insn, r);
          disp = bytes[r.pos] | (bytes[r.pos + 1] << 8);
          r.pos += 2;
        } else {
          flags |= QFX86_INSN_BASE;
          if (mod == 1) {
            uint8_t d;
            if (!r.next(&d)) return Finish(insn, r);
            disp = static_cast<int32_t>(static_cast<int8_t>(d)) & 0xFFFF;
          } else if (mod == 2) {
            if (!r.need(2)) return Finish(insn, r);
            disp = bytes[r.pos] | (bytes[r.pos + 1] << 8);
            r.pos += 2;
          }
          if (rmField == 2 || rmField == 3 || rmField == 6) defaultSeg = QFX86_SEG_SS;
        }
      } else {
        insn->scale = 0;
        uint32_t base = rmField;
        bool noBase = false;
        if (rmField == 4) {
          uint8_t sib;
          if (!r.next(&sib)) return Finish(insn, r);
          base = sib & 7;
          uint32_t index = ((sib >> 3) & 7) | (rexX << 3);
          insn->index = index;
          insn->scale = sib >> 6;
          if (index != 4) flags |= QFX86_INSN_INDEX;
          if (mod == 0 && base == 5) noBase = true;
        } else if (mod == 0 && rmField == 5) {
          noBase = true;
          if (mode64) flags |= QFX86_INSN_RIP;
        }
        if (noBase) {
          if (!r.need(4)) return Finish(insn, r);
          uint32_t d = bytes[r.pos] | (bytes[r.pos + 1] << 8) | (bytes[r.pos + 2] << 16) |
                       (static_cast<uint32_t>(bytes[r.pos + 3]) << 24);
          disp = static_cast<int32_t>(d);
          r.pos += 4;
        } else {
          flags |= QFX86_INSN_BASE;
          if (mod == 1) {
            uint8_t d;
            if (!r.next(&d)) return Finish(insn, r);
            disp = static_cast<int8_t>(d);
          } else if (mod == 2) {
            if (!r.need(4)) return Finish(insn, r);
            uint32_t d = bytes[r.pos] | (bytes[r.pos + 1] << 8) | (bytes[r.pos + 2] << 16) |
                         (static_cast<uint32_t>(bytes[r.pos + 3]) << 24);
            disp = static_cast<int32_t>(d);
            r.pos += 4;
          }
          if (base == 4 || base == 5) defaultSeg = QFX86_SEG_SS;
          insn->base = base | (rexB << 3);
        }
      }
      insn->disp = disp;
      insn->segment = defaultSeg;
    }
  }
  const bool mem = (flags & QFX86_INSN_MEM) != 0;

  // 7-8. Form, pseudo forms, group rows.
  uint32_t form = kQfx86OpcodeMap[mapIndex][op];
  form = ResolvePseudo(form, mode64);
  if (Attrs(form) & QFX86_ATTR_GROUP) {
    form = ResolvePseudo(GroupMember(form, mem, regField), mode64);
    if (Attrs(form) & QFX86_ATTR_GROUP) form = GroupMember(form, mem, rmField);
    form = ResolvePseudo(form, mode64);
  }
  if (form == QFX86_PROCESSED) form = QFX86_UNDEFINED;

  // 9. Register in the opcode.
  const uint32_t attrs = Attrs(form);
  if (attrs & QFX86_ATTR_OPCODE_REG) insn->rm = op & 7;

  // 10. Validity.
  bool undefined = false;
  if (vex && escape == 1 && op == 0x77) {
    form = (flags & QFX86_INSN_VEX_L) || !vvvvUnused ? QFX86_UNDEFINED : QFX86_VZEROUPPER;
  } else {
    if (!lock) {
      if ((attrs & QFX86_ATTR_MEMORY_ONLY) && !mem) undefined = true;
    } else if (!(attrs & QFX86_ATTR_LOCKABLE) || !mem) {
      undefined = true;
    }
    if (attrs & QFX86_ATTR_VEX_ONLY) {
      if (!vex) undefined = true;
    } else if (vex && !(attrs & QFX86_ATTR_VEX_CAPABLE)) {
      undefined = true;
    }
    if ((attrs & QFX86_ATTR_VEX_256_ONLY) || (flags & QFX86_INSN_VEX_L)) undefined = true;
    if ((attrs & QFX86_ATTR_NOT_REAL_MODE) && (flags & QFX86_INSN_REAL_MODE)) undefined = true;
    // Operand combinations the architecture refuses: a register where the form needs
    // memory and the reverse, a VEX.vvvv the form has no operand for, VEX.W1 on a vector
    // form that is defined for W0 only.
    const uint8_t rules = kQfx86OperandRules[form];
    if (hasModrm && (rules & QFX86_RULE_RM_MEMORY) && !mem) undefined = true;
    if (hasModrm && (rules & QFX86_RULE_RM_REGISTER) && mem) undefined = true;
    if (vex) {
      bool usesVvvv = (rules & QFX86_RULE_VVVV) && !((rules & QFX86_RULE_VVVV_REG_ONLY) && mem);
      if (!usesVvvv && !vvvvUnused) undefined = true;
      if ((rules & QFX86_RULE_VEX_W0) && vexW) undefined = true;
    }
    if (undefined || evex) form = QFX86_UNDEFINED;
  }
  const bool failed = form == QFX86_UNDEFINED || form == QFX86_UNIMPL;

  // 11. Operand size.
  if (!failed) {
    uint32_t idx = (mode64 ? 4 : 0) | (rexW << 1) | ((flags & QFX86_INSN_OP32) ? 1 : 0);
    insn->opSize = kQfx86OperandSize[idx][form];
    if ((Attrs(form) & QFX86_ATTR_DISP32) && mode64) flags |= QFX86_INSN_OP32;
  }

  // 12. Immediate.
  uint32_t immLen;
  if (escape == 2) {
    immLen = 0;
  } else if (escape == 3) {
    immLen = 1;
  } else {
    uint32_t slot = (escape == 1 ? 256 : 0) + op;
    // REX.W makes the operand 64-bit whatever 66 says, and 64-bit forms take Iz as 4 bytes.
    immLen = ((flags & QFX86_INSN_OP32) || rexW) ? kQfx86ImmSize32[slot] : kQfx86ImmSize16[slot];
    if (escape == 0) {
      if ((op == 0xF6 || op == 0xF7) && regField >= 2) immLen = 0;
      if (op >= 0xA0 && op <= 0xA3)
        immLen = 1u << (1 + (mode64 ? 1 : 0) + ((flags & QFX86_INSN_ADDR32) ? 1 : 0));
      if (op >= 0xB8 && op <= 0xBF && rexW) immLen = 8;
    }
  }
  for (int i = 0; i < 8; ++i) insn->imm[i] = 0;
  if (immLen) {
    if (!r.need(immLen)) return Finish(insn, r);
    for (uint32_t i = 0; i < immLen; ++i) insn->imm[i] = bytes[r.pos + i];
    r.pos += immLen;
  }
  insn->immLen = static_cast<int8_t>(immLen);

  // 13. Length (the reader has already refused anything beyond 15 bytes).
  insn->length = static_cast<uint8_t>(r.pos);

  // 14. Register fields.
  insn->reg |= rexR << 3;
  insn->rm |= rexB << 3;
  if (!anyRex) {
    const uint32_t a = Attrs(form);
    if ((a & QFX86_ATTR_BYTE_REG) && (insn->reg & 7) >= 4 && insn->reg < 8)
      insn->reg |= kQfx86HighByteReg;
    if ((a & QFX86_ATTR_BYTE_RM) && (!mem || (a & QFX86_ATTR_OPCODE_REG)) && insn->rm >= 4 &&
        insn->rm < 8)
      insn->rm |= kQfx86HighByteReg;
  }

  // 15. 90 is nop (or pause with F3) unless REX.B makes it an exchange with r8.
  if (form == QFX86_XCHG_EAXEAX && insn->rm == 0)
    form = (flags & QFX86_INSN_REP) ? QFX86_PAUSE : QFX86_NOP;

  // 16. Status-flag effects; under a REP prefix a form that writes every flag may write
  // none (zero iterations), so they count as undefined.
  const qfx86_FlagsEffect& fe = kQfx86FlagsEffect[form];
  insn->flagsRead = fe.read;
  insn->flagsWritten = fe.written;
  insn->flagsUndefined = fe.undefined;
  if ((flags & (QFX86_INSN_REP | QFX86_INSN_REPNE)) && fe.written == QFX86_FLAGS_ALL) {
    insn->flagsWritten = 0;
    insn->flagsUndefined = QFX86_FLAGS_ALL;
  }

  // 17. Segment override.
  if (segOverride >= 0) insn->segment = static_cast<uint32_t>(segOverride);

  insn->form = form;
  insn->flags = flags;
  return failed ? QFX86_DECODE_UNDEFINED : QFX86_DECODE_OK;
}

}  // namespace zt_refdecoder
