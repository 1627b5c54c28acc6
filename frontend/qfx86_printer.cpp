// The x86 instruction printer: one decoded instruction as a line of text for trace dumps
// and diagnostic listings, in Intel operand order with spaced brackets.

#include "frontend/qfx86_printer.h"

// Renders one decoded instruction as a line of text in a bounded character buffer.
// qfx86_FormatInstruction writes the address, raw bytes, prefixes and mnemonic, then walks the
// operand layout chosen by the form and hands its entries to Operand, which passes them on to the
// register, memory and immediate printers; string instructions go to StringOperands instead. The
// printers share a Ctx whose immediate offset moves forward with each read, so operands must be
// printed in the order their immediates are stored. Characters reach the buffer through
// qfx86_SinkPutc, which terminates the text after each one and drops what does not fit.
void qfx86_SinkPutc(qfx86_TextSink* s, char c) {
  // One place is kept for the terminator: with cap 16 at most 15 characters are stored. A cap of 0
  // also ends here, before buf is touched.
  if (s->len + 1 >= s->cap) {
    s->overflow = true;
    return;
  }
  s->buf[s->len++] = c;
  s->buf[s->len] = '\0';
}

// str must not be null; callers with an optional name, such as that of SizeName, test it first.
void qfx86_SinkPuts(qfx86_TextSink* s, const char* str) {
  while (*str) qfx86_SinkPutc(s, *str++);
}

// Digits are collected lowest first and written out in reverse. minDigits only pads and never
// cuts: 0x1f with minDigits 4 gives "001f", with 0 gives "1f".
void qfx86_SinkPutHex(qfx86_TextSink* s, uint64_t v, int minDigits) {
  // 64 bits at four bits a digit fill at most 16 places.
  char tmp[16];
  int n = 0;
  // The body runs once even for 0, so zero prints as "0" and not as nothing.
  do {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  for (int i = n; i < minDigits; ++i) qfx86_SinkPutc(s, '0');
  while (n) qfx86_SinkPutc(s, tmp[--n]);
}

void qfx86_SinkPutDec(qfx86_TextSink* s, uint32_t v) {
  // The largest 32-bit value, 4294967295, has ten digits.
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) qfx86_SinkPutc(s, tmp[--n]);
}

namespace {

constexpr const char* kReg8[16] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil",
                                   "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
// Indexed by the register number minus 4, since ah, ch, dh and bh are encoded as 4 to 7.
constexpr const char* kReg8Legacy[4] = {"ah", "ch", "dh", "bh"};
constexpr const char* kReg16[16] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
                                    "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
constexpr const char* kReg32[16] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                    "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
constexpr const char* kReg64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                    "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr const char* kSegNames[6] = {"es", "cs", "ss", "ds", "fs", "gs"};

// State of one instruction's printing. It is passed by reference because reading an immediate
// advances immOffset for the operands after it.
struct Ctx {
  const qfx86_DecodedInsn* insn;
  qfx86_TextSink* out;
  bool mode64;
  uint32_t immOffset;  // next unread immediate byte
};

void Puts(Ctx& c, const char* s) { qfx86_SinkPuts(c.out, s); }
void Hex(Ctx& c, uint64_t v, int digits = 0) {
  qfx86_SinkPuts(c.out, "0x");
  qfx86_SinkPutHex(c.out, v, digits);
}
// "0x%x%08x" of a 64-bit value's high and low halves.
void Hex64(Ctx& c, uint64_t v) {
  // The high half must be nonzero, which the callers ensure: 5 would come out as "0x0" followed by
  // "00000005". A sign-extended 0x80 gives "0xffffffff" and then "ffffff80".
  Hex(c, v >> 32);
  qfx86_SinkPutHex(c.out, v & 0xffffffffu, 8);
}

void GeneralReg(Ctx& c, uint32_t reg, uint32_t size) {
  // Must be tested before the mask below removes the flag. The low three bits have to be 4 to 7,
  // or the table index underflows.
  if (reg & kQfx86HighByteReg) {
    Puts(c, kReg8Legacy[(reg & 7) - 4]);
    return;
  }
  reg &= 15;
  switch (size) {
    case 1:
      // Outside 64-bit code the byte registers 4 to 7 are ah to bh even without the flag; in
      // 64-bit code they are spl to dil.
      if (!c.mode64 && reg >= 4 && reg < 8) {
        Puts(c, kReg8Legacy[reg - 4]);
      } else {
        Puts(c, kReg8[reg]);
      }
      break;
    case 2: Puts(c, kReg16[reg]); break;
    case 8: Puts(c, kReg64[reg]); break;
    // Size 4 and any size without its own case, 0 included, use the 32-bit names.
    default: Puts(c, kReg32[reg]); break;
  }
}

// The flag picks the larger of the mode's two address sizes: set, it means 8 bytes in 64-bit code
// and 4 elsewhere; clear, it means 4 and 2.
uint32_t AddressSize(const Ctx& c) {
  if (c.mode64) return (c.insn->flags & QFX86_INSN_ADDR32) ? 8 : 4;
  return (c.insn->flags & QFX86_INSN_ADDR32) ? 4 : 2;
}

// The mask drops the high-byte flag, so an address register can never print as ah to bh.
void AddrReg(Ctx& c, uint32_t reg) { GeneralReg(c, reg & 15, AddressSize(c)); }

const char* SizeName(uint32_t bytes) {
  switch (bytes) {
    case 1: return "byte ptr";
    case 2: return "word ptr";
    case 4: return "dword ptr";
    case 8: return "qword ptr";
    case 10: return "tword ptr";
    case 16: return "dqword ptr";
    case 32: return "qqword ptr";
    // Null tells the caller to print no size; Operand passes 0 to Memory on purpose to get this.
    default: return nullptr;
  }
}

// Width in bytes of an operand of the given size letter; v, z, y and the unsized ones
// take the form's operand size.
uint32_t LetterBytes(const Ctx& c, qfx86_OperandSizeCode size) {
  switch (size) {
    case QFX86_OPS_B: return 1;
    case QFX86_OPS_W: return 2;
    case QFX86_OPS_D: return 4;
    case QFX86_OPS_Q: return 8;
    case QFX86_OPS_DQ: return 16;
    case QFX86_OPS_QQ: return 32;
    default: return c.insn->opSize;
  }
}

// Builds the operand as size, segment, then displacement, base and scaled index, for example
// "dword ptr [ 0x10 + rbx + rcx*4 ]".
void Memory(Ctx& c, uint32_t bytes) {
  const qfx86_DecodedInsn* in = c.insn;
  const char* name = SizeName(bytes);
  if (name) {
    Puts(c, name);
    Puts(c, " ");
  }
  bool hasBase = in->flags & QFX86_INSN_BASE;
  bool hasIndex = in->flags & QFX86_INSN_INDEX;
  // ds is left unsaid except with base 4 or 5 (sp, bp), where the architecture's default is ss and
  // a bare bracket would be ambiguous.
  if (in->segment != QFX86_SEG_DS || (hasBase && (in->base == 4 || in->base == 5))) {
    Puts(c, kSegNames[in->segment < 6 ? in->segment : QFX86_SEG_DS]);
    Puts(c, ":[ ");
  } else {
    Puts(c, "[ ");
  }
  if (in->flags & QFX86_INSN_RIP) {
    // The displacement is shown as encoded, not added to the address of the next instruction. A
    // value of -16 prints as 0xfffffff0.
    Puts(c, AddressSize(c) == 8 ? "rip" : "eip");
    if (in->disp != 0) {
      Puts(c, " + ");
      Hex(c, static_cast<uint32_t>(in->disp));
    }
  } else {
    // Without base and index the displacement is the whole address, so it is printed even when 0;
    // otherwise the brackets would be empty.
    if (in->disp != 0 || (!hasBase && !hasIndex)) {
      Hex(c, static_cast<uint32_t>(in->disp));
      if (hasBase || hasIndex) Puts(c, " + ");
    }
    if (hasBase) AddrReg(c, in->base);
    if (hasIndex) {
      if (hasBase) Puts(c, " + ");
      AddrReg(c, in->index);
      // scale is a shift count: 2 prints "*4", and 0, a factor of one, prints nothing.
      if (in->scale) {
        Puts(c, "*");
        qfx86_SinkPutDec(c.out, 1u << in->scale);
      }
    }
  }
  Puts(c, " ]");
}

// Takes the next n immediate bytes, lowest first: 78 56 34 12 reads as 0x12345678. Bytes past the
// eighth count as zero, yet immOffset still moves by the full n.
uint64_t ImmBytes(Ctx& c, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n && c.immOffset + i < 8; ++i)
    v |= static_cast<uint64_t>(c.insn->imm[c.immOffset + i]) << (8 * i);
  c.immOffset += n;
  return v;
}

void Immediate(Ctx& c, uint32_t n) {
  uint32_t op = c.insn->opSize;
  uint64_t v = ImmBytes(c, n);
  switch (n) {
    case 1:
      // A negative byte is shown sign-extended to 64 bits whatever the wider operand size: 0xf0
      // prints as 0xfffffffffffffff0 at size 2, 4 or 8, but as 0xf0 in a byte operation.
      if ((op == 2 || op == 4 || op == 8) && (v & 0x80)) {
        Hex64(c, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v))));
      } else {
        Hex(c, v);
      }
      break;
    case 4:
      // Only 64-bit operations extend a 4-byte immediate, so 0x80000000 becomes 0xffffffff80000000
      // at size 8 and stays as it is at size 4.
      if (op == 8 && (v & 0x80000000u)) {
        Hex64(c, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))));
      } else {
        Hex(c, v);
      }
      break;
    case 8:
      // A value that fits 32 bits takes the plain path, because Hex64 would put stray zeros in
      // front of it.
      if (v >> 32) {
        Hex64(c, v);
      } else {
        Hex(c, v);
      }
      break;
    default: Hex(c, v); break;
  }
}

// Bytes of an immediate operand with the given size letter.
uint32_t ImmediateBytes(const Ctx& c, qfx86_OperandSizeCode size) {
  switch (size) {
    case QFX86_OPS_B: return 1;
    case QFX86_OPS_W: return 2;
    // Every other letter takes all bytes not yet read, so such an operand must be the last
    // immediate. It depends on immOffset and has to be evaluated before ImmBytes advances it.
    default: return static_cast<uint32_t>(c.insn->immLen) - c.immOffset;
  }
}

void Moffs(Ctx& c, uint32_t bytes) {
  const char* name = SizeName(bytes);
  if (name) {
    Puts(c, name);
    Puts(c, " ");
  }
  if (c.insn->segment != QFX86_SEG_DS) {
    Puts(c, kSegNames[c.insn->segment < 6 ? c.insn->segment : QFX86_SEG_DS]);
    Puts(c, ":");
  }
  // The immediate holds the address itself, so its length is the address width and not the width
  // of the data moved.
  uint32_t n = static_cast<uint32_t>(c.insn->immLen);
  uint64_t a = ImmBytes(c, n);
  Puts(c, "[ ");
  // Addresses are padded to full width: 0x1000 prints as 16 digits for an 8-byte address, 8 for a
  // 4-byte one and 4 otherwise.
  if (n == 8) {
    Hex(c, a >> 32, 8);
    qfx86_SinkPutHex(c.out, a & 0xffffffffu, 8);
  } else {
    Hex(c, a, n == 4 ? 8 : 4);
  }
  Puts(c, " ]");
}

void FarPointer(Ctx& c) {
  // The offset is stored before the selector but printed after it, so both are read first. With
  // six bytes 00 10 00 00 08 00 the result is "0x0008:0x00001000". immLen must be at least 2.
  uint32_t n = static_cast<uint32_t>(c.insn->immLen);
  uint64_t off = ImmBytes(c, n - 2);
  uint64_t sel = ImmBytes(c, 2);
  Hex(c, sel, 4);
  Puts(c, ":");
  Hex(c, off, n == 6 ? 8 : 4);
}

bool IsStringForm(uint32_t f) {
  // Relies on the string forms being contiguous in the form enumeration. A form added inside this
  // range needs its own case in StringOperands, or it prints as outs.
  return f >= QFX86_LODS_ALXB && f <= QFX86_OUTS_DXXV;
}

void StringOperands(Ctx& c) {
  const qfx86_DecodedInsn* in = c.insn;
  const uint32_t f = in->form;
  const uint32_t si = 6, di = 7;
  // An overriding segment applies only to the si operand; the di operand is written with a fixed
  // es.
  const char* seg = kSegNames[in->segment < 6 ? in->segment : QFX86_SEG_DS];
  // An operand size of 0 is taken as a byte, which makes the accumulator al.
  const uint32_t accSize = in->opSize ? in->opSize : 1;
  switch (f) {
    case QFX86_MOVS_XBYB: case QFX86_MOVS_XVYV: case QFX86_CMPS_XBYB: case QFX86_CMPS_XVYV:
      Puts(c, seg); Puts(c, ":[ "); AddrReg(c, si); Puts(c, " ], es:[ "); AddrReg(c, di);
      Puts(c, " ]");
      break;
    case QFX86_STOS_YBAL: case QFX86_STOS_YVEAX:
      Puts(c, "es:[ "); AddrReg(c, di); Puts(c, " ], "); GeneralReg(c, 0, accSize);
      break;
    case QFX86_SCAS_ALYB: case QFX86_SCAS_EAXYV:
      GeneralReg(c, 0, accSize); Puts(c, ", es:[ "); AddrReg(c, di); Puts(c, " ]");
      break;
    case QFX86_LODS_ALXB: case QFX86_LODS_EAXXV:
      GeneralReg(c, 0, accSize); Puts(c, ", "); Puts(c, seg); Puts(c, ":[ "); AddrReg(c, si);
      Puts(c, " ]");
      break;
    case QFX86_INS_YBDX: case QFX86_INS_YVDX:
      Puts(c, "es:[ "); AddrReg(c, di); Puts(c, " ], dx");
      break;
    default:  // outs
      Puts(c, "dx, "); Puts(c, seg); Puts(c, ":[ "); AddrReg(c, si); Puts(c, " ]");
      break;
  }
}

uint32_t X87MemBytes(qfx86_OperandKind k) {
  switch (k) {
    case QFX86_OPK_X87MEM_FP32: case QFX86_OPK_X87MEM_I32: return 4;
    case QFX86_OPK_X87MEM_FP64: case QFX86_OPK_X87MEM_I64: return 8;
    case QFX86_OPK_X87MEM_I16: return 2;
    // What remains is the 80-bit format, 10 bytes long.
    default: return 10;
  }
}

// Prints one operand; false when it prints nothing (the flags operand, the VEX.vvvv
// vector operand, which is shown in front of the others).
bool Operand(Ctx& c, const qfx86_LayoutOperand& o, bool opcodeRegHere) {
  const qfx86_DecodedInsn* in = c.insn;
  const bool mem = in->flags & QFX86_INSN_MEM;
  const uint32_t form = in->form;
  switch (o.kind) {
    case QFX86_OPK_E:
      if (mem) {
        Memory(c, LetterBytes(c, o.size));
      } else if (form == QFX86_LAR_GVEW || form == QFX86_LSL_GVEW || form == QFX86_SLDT_EW ||
                 form == QFX86_STR_EW || form == QFX86_SMSW_EW) {
        // A 16-bit memory operand, but a register of the operand size.
        GeneralReg(c, in->rm, in->opSize);
      } else {
        GeneralReg(c, in->rm, LetterBytes(c, o.size));
      }
      return true;
    case QFX86_OPK_M:
      // These two use a 10-byte operand, a width that no size letter yields, so the form decides.
      if (form == QFX86_FBLD || form == QFX86_FBSTP) {
        Memory(c, 10);
      } else {
        // An unsized M (lea, bound, invlpg, the state saves) names no size.
        Memory(c, o.size == QFX86_OPS_NONE ? 0 : LetterBytes(c, o.size));
      }
      return true;
    case QFX86_OPK_G:
      // Gd destinations (crc32, movmsk) widen to 64 bits with REX.W.
      if (o.size == QFX86_OPS_D && (in->flags & QFX86_INSN_REXW) && c.mode64 &&
          form != QFX86_PEXTRW_GDNQIB && form != QFX86_VPEXTRW_GDUDQIB) {
        // The two pextrw forms are excluded above and keep the 32-bit name even with REX.W.
        GeneralReg(c, in->reg, 8);
      } else {
        GeneralReg(c, in->reg, LetterBytes(c, o.size));
      }
      return true;
    case QFX86_OPK_R: GeneralReg(c, in->rm, in->opSize ? in->opSize : LetterBytes(c, o.size)); return true;
    case QFX86_OPK_B: GeneralReg(c, in->vvvv, in->opSize); return true;
    case QFX86_OPK_C: Puts(c, "CR"); qfx86_SinkPutDec(c.out, in->reg & 15); return true;
    case QFX86_OPK_D: Puts(c, "DR"); qfx86_SinkPutDec(c.out, in->reg & 15); return true;
    // There are only eight mm registers, so the mask discards any extension bit of the number.
    case QFX86_OPK_P: Puts(c, "mm"); qfx86_SinkPutDec(c.out, in->reg & 7); return true;
    case QFX86_OPK_N: Puts(c, "mm"); qfx86_SinkPutDec(c.out, in->rm & 7); return true;
    case QFX86_OPK_Q:
      if (mem) {
        Memory(c, LetterBytes(c, o.size));
      } else {
        Puts(c, "mm");
        qfx86_SinkPutDec(c.out, in->rm & 7);
      }
      return true;
    case QFX86_OPK_V: Puts(c, "xmm"); qfx86_SinkPutDec(c.out, in->reg & 15); return true;
    case QFX86_OPK_U: Puts(c, "xmm"); qfx86_SinkPutDec(c.out, in->rm & 15); return true;
    case QFX86_OPK_W:
      if (mem) {
        Memory(c, LetterBytes(c, o.size));
      } else {
        Puts(c, "xmm");
        qfx86_SinkPutDec(c.out, in->rm & 15);
      }
      return true;
    case QFX86_OPK_L:
      Puts(c, "xmm");
      // The register number sits in the upper four bits of the immediate byte: 0x30 is xmm3.
      // Outside 64-bit code only three of them count. The byte is read directly, without moving
      // immOffset.
      qfx86_SinkPutDec(c.out, (in->imm[0] >> 4) & (c.mode64 ? 15 : 7));
      return true;
    // qfx86_FormatInstruction has already written this register from vvvv; printing it here would
    // show it twice.
    case QFX86_OPK_H: return false;
    case QFX86_OPK_F: return false;
    case QFX86_OPK_I: case QFX86_OPK_J: Immediate(c, ImmediateBytes(c, o.size)); return true;
    case QFX86_OPK_O: Moffs(c, LetterBytes(c, o.size)); return true;
    case QFX86_OPK_A: FarPointer(c); return true;
    case QFX86_OPK_FIXED_AL: case QFX86_OPK_FIXED_CL: case QFX86_OPK_FIXED_DL:
    case QFX86_OPK_FIXED_BL:
      // When the opcode encodes the register, the decoded number in rm replaces the name the
      // layout gives, so the al entry can print as r8b.
      if (opcodeRegHere) {
        GeneralReg(c, in->rm, 1);
      } else {
        // Needs the al, cl, dl, bl kinds to be consecutive and in the order of kReg8.
        Puts(c, kReg8[o.kind - QFX86_OPK_FIXED_AL]);
      }
      return true;
    case QFX86_OPK_FIXED_AH: case QFX86_OPK_FIXED_CH: case QFX86_OPK_FIXED_DH:
    case QFX86_OPK_FIXED_BH:
      // Always goes by rm, leaving GeneralReg to choose between ah to bh and names such as spl or
      // r12b.
      GeneralReg(c, in->rm, 1);
      return true;
    case QFX86_OPK_FIXED_EAX: case QFX86_OPK_FIXED_ECX: case QFX86_OPK_FIXED_EDX:
    case QFX86_OPK_FIXED_EBX: case QFX86_OPK_FIXED_ESP: case QFX86_OPK_FIXED_EBP:
    case QFX86_OPK_FIXED_ESI: case QFX86_OPK_FIXED_EDI:
      GeneralReg(c, opcodeRegHere ? in->rm : static_cast<uint32_t>(o.kind - QFX86_OPK_FIXED_EAX),
                 in->opSize);
      return true;
    case QFX86_OPK_FIXED_AX: Puts(c, "ax"); return true;
    case QFX86_OPK_FIXED_DX: Puts(c, "dx"); return true;
    case QFX86_OPK_FIXED_ES: case QFX86_OPK_FIXED_CS: case QFX86_OPK_FIXED_SS:
    case QFX86_OPK_FIXED_DS: case QFX86_OPK_FIXED_FS: case QFX86_OPK_FIXED_GS: {
      static constexpr uint8_t kSeg[6] = {0, 1, 2, 3, 4, 5};
      Puts(c, kSegNames[kSeg[o.kind - QFX86_OPK_FIXED_ES]]);
      return true;
    }
    case QFX86_OPK_FIXED_ONE: Puts(c, "1"); return true;
    case QFX86_OPK_FIXED_S0: Puts(c, "ST(0)"); return true;
    case QFX86_OPK_FIXED_SI: Puts(c, "ST("); qfx86_SinkPutDec(c.out, in->rm & 7); Puts(c, ")"); return true;
    case QFX86_OPK_X87MEM_FP32: case QFX86_OPK_X87MEM_FP64: case QFX86_OPK_X87MEM_FP80:
    case QFX86_OPK_X87MEM_I16: case QFX86_OPK_X87MEM_I32: case QFX86_OPK_X87MEM_I64:
      Memory(c, X87MemBytes(o.kind));
      return true;
    case QFX86_OPK_X: case QFX86_OPK_Y:
      return false;  // string operands are printed as a whole by StringOperands
  }
  return false;
}

}  // namespace

// An address of 0 omits the address column, and a null bytes leaves the byte column blank. The
// line ends with the form's name in parentheses and a newline.
void qfx86_FormatInstruction(const qfx86_DecodedInsn* insn, qfx86_TextSink* out,
                             uint64_t address, const uint8_t* bytes) {
  // An out-of-range form is replaced by the undefined one, so that the table lookups below stay in
  // bounds.
  const uint32_t form = insn->form < QFX86_FORM_COUNT ? insn->form : QFX86_UNDEFINED;
  const qfx86_Form& f = kQfx86Forms[form];
  const uint32_t attrs = kQfx86FormAttrs[form];
  const uint32_t flags = insn->flags;

  if (address) {
    qfx86_SinkPuts(out, "0x");
    qfx86_SinkPutHex(out, address, 16);
    qfx86_SinkPutc(out, '\t');
  }
  uint32_t col = 0;
  for (uint32_t i = 0; i < insn->length && bytes; ++i, col += 2) qfx86_SinkPutHex(out, bytes[i], 2);
  // Pads the byte column to 24 characters, room for 12 bytes: a 3-byte instruction gets 6 digits
  // and 18 blanks. Longer ones are not cut and push the mnemonic to the right.
  for (; col < 24; ++col) qfx86_SinkPutc(out, ' ');

  // Prefix, mnemonic, suffix.
  const bool str = IsStringForm(form);
  const bool cmpsScas = form == QFX86_CMPS_XBYB || form == QFX86_CMPS_XVYV ||
                        form == QFX86_SCAS_ALYB || form == QFX86_SCAS_EAXYV;
  const bool xsaveFamily = form == QFX86_FXSAVE || form == QFX86_FXRSTOR ||
                           form == QFX86_XSAVE || form == QFX86_XRSTOR;
  if (str) {
    // Only compares and scans end on a condition, so they alone tell repe from repne; the other
    // string forms print a plain rep.
    if (cmpsScas) {
      if (flags & QFX86_INSN_REP) {
        qfx86_SinkPuts(out, "repe ");
      } else if (flags & QFX86_INSN_REPNE) {
        qfx86_SinkPuts(out, "repne ");
      }
    } else if (flags & QFX86_INSN_REP) {
      qfx86_SinkPuts(out, "rep ");
    }
  } else if (form != QFX86_CBW && form != QFX86_CWD && !xsaveFamily) {
    if (flags & QFX86_INSN_LOCK) {
      qfx86_SinkPuts(out, "lock ");
    } else if ((flags & QFX86_INSN_VEX) && (attrs & QFX86_ATTR_VEX_CAPABLE)) {
      qfx86_SinkPutc(out, 'v');
    }
  }
  const uint32_t size = insn->opSize;
  // One form covers three instructions here, told apart by operand size, so the mnemonic does not
  // come from the table.
  if (form == QFX86_CBW) {
    qfx86_SinkPuts(out, size == 8 ? "cdqe" : size == 4 ? "cwde" : "cbw");
  } else if (form == QFX86_CWD) {
    qfx86_SinkPuts(out, size == 8 ? "cqo" : size == 4 ? "cdq" : "cwd");
  } else {
    qfx86_SinkPuts(out, f.mnemonic);
  }
  if (str) {
    qfx86_SinkPuts(out, size == 8 ? "q" : size == 4 ? "d" : size == 2 ? "w" : "b");
  } else if (xsaveFamily && size == 8) {
    qfx86_SinkPuts(out, "64");
  }
  qfx86_SinkPutc(out, ' ');

  // Operands.
  Ctx c{insn, out, (flags & QFX86_INSN_CODE64) != 0, 0};
  if (str) {
    StringOperands(c);
  } else if (f.layoutClass != kQfx86NoOperandsClass) {
    const qfx86_Layout& l = kQfx86Layouts[f.layoutClass];
    bool any = false;
    // VEX.vvvv as a vector operand: the H operands, and the added source of the VEX forms
    // of AES and PCLMULQDQ.
    bool hasVvvv = (kQfx86OperandRules[form] & QFX86_RULE_VVVV) != 0;
    // A B operand prints vvvv itself, as a general register, so the vector register in front must
    // then be left out.
    for (uint32_t i = 0; i < l.count; ++i) hasVvvv &= l.ops[i].kind != QFX86_OPK_B;
    if ((flags & QFX86_INSN_VEX) && hasVvvv && form != QFX86_VMOVSS_VSSHSSWSS &&
        form != QFX86_VMOVSS_WSSHSSVSS) {
      // The comma is written here and any stays false, so the first layout operand adds no second
      // one.
      qfx86_SinkPuts(out, "xmm");
      qfx86_SinkPutDec(out, insn->vvvv & 15);
      qfx86_SinkPuts(out, ", ");
    }
    // The register coded in the opcode is the form's last fixed register operand.
    int opcodeRegAt = -1;
    if (attrs & QFX86_ATTR_OPCODE_REG) {
      // Each match overwrites the one before, leaving the last. If none is found, -1 equals no
      // index and every fixed operand prints its own name. The test needs the kinds from al to edi
      // to be contiguous.
      for (uint32_t i = 0; i < l.count; ++i)
        if (l.ops[i].kind >= QFX86_OPK_FIXED_AL && l.ops[i].kind <= QFX86_OPK_FIXED_EDI)
          opcodeRegAt = static_cast<int>(i);
    }
    for (uint32_t i = 0; i < l.count; ++i) {
      // The separator goes out before it is known whether the operand prints anything, so its
      // start is remembered for taking it back. The overflow mark is not reset by that.
      uint32_t mark = out->len;
      if (any) qfx86_SinkPuts(out, ", ");
      if (Operand(c, l.ops[i], static_cast<int>(i) == opcodeRegAt)) {
        any = true;
      } else {
        // Nothing printed: take back the separator.
        out->len = mark;
        // With a cap of 0 there is no byte to terminate, so buf must not be written.
        if (out->cap) out->buf[mark] = '\0';
      }
    }
  }
  qfx86_SinkPuts(out, "  (");
  qfx86_SinkPuts(out, f.name);
  qfx86_SinkPuts(out, ")\n");
}
