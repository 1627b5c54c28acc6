// What the interpreter does for every QIR oper that is not packed SIMD: integer arithmetic,
// shifts and bit fields, moves, memory, the REP string opers, control transfer, macrocall
// calls, flags, the return-address stack and scalar floating point.
#include "defs/msem_macrocall.h"
#include "frontend/rgnacq_trace.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_interp.h"
#include "msem/msem_interp_fp.h"
#include "qlibc/qlibc_numeric.h"
#include "qlog/qlog.h"

namespace {

using Step = msem_InterpStep;

constexpr uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

// ---- Floating point -------------------------------------------------------------------------

template <typename F>
F ReadF(msem_InterpState* s, qir_Arg a) {
  F v;
  __builtin_memcpy(&v, &msem_InterpFpSlot(s, a, false)->lo_, sizeof v);
  return v;
}

// A scalar float result: its bits zero-extended into the low 8 bytes of the slot.
template <typename F>
void WriteF(msem_InterpState* s, qir_Arg r, F v) {
  uint64_t bits = 0;
  __builtin_memcpy(&bits, &v, sizeof v);
  msem_InterpFpSlot(s, r, true)->lo_ = bits;
}

template <typename F>
uint64_t Bits(F v) {
  uint64_t bits = 0;
  __builtin_memcpy(&bits, &v, sizeof v);
  return bits;
}

template <typename F>
F FromBits(uint64_t bits) {
  F v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

// The comparison word the fcmp OCP reads: bit 0 ZF, bit 3 CF, bit 7 PF. A signalling NaN
// in either operand raises invalid, as the host's compare does.
template <typename F>
uint32_t CompareWord(F a, F b) {
  msem_InterpQuietCompareFlags(a, b);
  if (msem_InterpIsNan(a) || msem_InterpIsNan(b)) return 0x89;
  if (a == b) return 0x01;
  return a < b ? 0x48 : 0x50;
}

// Float (widened to double) to integer: truncated toward zero, or first rounded toward minus
// infinity (floor); out of range saturates, NaN gives 0.
uint64_t ToInteger(double d, bool isSigned, uint32_t bits, bool floorFirst) {
  if (msem_InterpIsNan(d)) return 0;
  const double t = qlibc_RoundByMode(floorFirst ? 1 : 3, d);
  if (isSigned) {
    const double lim = bits == 32 ? 2147483648.0 : 9223372036854775808.0;
    if (t >= lim) return Mask(bits - 1);
    if (t < -lim) return uint64_t(1) << (bits - 1);
    return bits == 32 ? uint64_t(uint32_t(int32_t(t))) : uint64_t(int64_t(t));
  }
  const double lim = bits == 32 ? 4294967296.0 : 18446744073709551616.0;
  if (t >= lim) return Mask(bits);
  if (t <= -1.0) return 0;
  return t <= 0.0 ? 0 : uint64_t(t);
}

template <typename F>
void FpBinary(msem_InterpState* s, const qir_Oper* o) {
  const F a = ReadF<F>(s, o->op1_), b = ReadF<F>(s, o->op2_);
  F r = a;
  switch (o->opcode_) {
    case QIR_FADD32: case QIR_FADD64: r = a + b; break;
    case QIR_FSUB32: case QIR_FSUB64: r = a - b; break;
    case QIR_FMUL32: case QIR_FMUL64: r = a * b; break;
    case QIR_FDIV32: case QIR_FDIV64: r = a / b; break;
    case QIR_FMIN32: case QIR_FMIN64:
      r = msem_InterpIsNan(a) ? a : msem_InterpIsNan(b) ? b : a <= b ? a : b;
      break;
    case QIR_FMAX32: case QIR_FMAX64:
      r = msem_InterpIsNan(a) ? a : msem_InterpIsNan(b) ? b : a >= b ? a : b;
      break;
    case QIR_FMINNUM32: case QIR_FMINNUM64:
      r = msem_InterpIsNan(a) ? b : msem_InterpIsNan(b) ? a : a > b ? b : a;
      break;
    case QIR_FMAXNUM32: case QIR_FMAXNUM64:
      r = msem_InterpIsNan(a) ? b : msem_InterpIsNan(b) ? a : a < b ? b : a;
      break;
    default: break;
  }
  WriteF<F>(s, o->res_, r);
}

// Scalar floating point and its conversions; false for an opcode of neither.
bool Float(msem_InterpState* s, const qir_Oper* o) {
  switch (o->opcode_) {
    case QIR_FADD32: case QIR_FSUB32: case QIR_FMUL32: case QIR_FDIV32: case QIR_FMIN32: case QIR_FMAX32:
    case QIR_FMINNUM32: case QIR_FMAXNUM32:
      FpBinary<float>(s, o);
      return true;
    case QIR_FADD64: case QIR_FSUB64: case QIR_FMUL64: case QIR_FDIV64: case QIR_FMIN64: case QIR_FMAX64:
    case QIR_FMINNUM64: case QIR_FMAXNUM64:
      FpBinary<double>(s, o);
      return true;
    case QIR_FFMA32:
      WriteF<float>(s, o->res_, __builtin_fmaf(ReadF<float>(s, o->op1_), ReadF<float>(s, o->op2_), ReadF<float>(s, o->op3_)));
      return true;
    case QIR_FFMA64:
      WriteF<double>(s, o->res_, __builtin_fma(ReadF<double>(s, o->op1_), ReadF<double>(s, o->op2_), ReadF<double>(s, o->op3_)));
      return true;
    case QIR_FSQRT32: WriteF<float>(s, o->res_, float(msem_InterpSqrt(double(ReadF<float>(s, o->op1_))))); return true;
    case QIR_FSQRT64: WriteF<double>(s, o->res_, msem_InterpSqrt(ReadF<double>(s, o->op1_))); return true;
    // Sign bit inverted or cleared, NaNs and zeros included, as the translated code does.
    case QIR_FNEG32: WriteF<float>(s, o->res_, FromBits<float>(Bits(ReadF<float>(s, o->op1_)) ^ 0x80000000u)); return true;
    case QIR_FNEG64: WriteF<double>(s, o->res_, FromBits<double>(Bits(ReadF<double>(s, o->op1_)) ^ (uint64_t(1) << 63))); return true;
    case QIR_FABS32: WriteF<float>(s, o->res_, FromBits<float>(Bits(ReadF<float>(s, o->op1_)) & 0x7fffffffu)); return true;
    case QIR_FABS64: WriteF<double>(s, o->res_, FromBits<double>(Bits(ReadF<double>(s, o->op1_)) & Mask(63))); return true;
    case QIR_FMOV32: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpReadArg32(s, o->op1_); return true;
    case QIR_FMOV64: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpReadArg64(s, o->op1_); return true;
    case QIR_FMERGECC32: case QIR_FMERGECC64: {
      const bool take = msem_CalculateCondition(msem_InterpReadArg32(s, o->op3_));
      const uint64_t a = msem_InterpFpSlot(s, o->op1_, false)->lo_, b = msem_InterpFpSlot(s, o->op2_, false)->lo_;
      const uint64_t keep = o->opcode_ == QIR_FMERGECC32 ? Mask(32) : Mask(64);
      msem_InterpFpSlot(s, o->res_, true)->lo_ = (take ? a : b) & keep;
      return true;
    }
    case QIR_FCMP32: msem_InterpWriteRes32(s, o->res_, CompareWord(ReadF<float>(s, o->op1_), ReadF<float>(s, o->op2_))); return true;
    case QIR_FCMP64: msem_InterpWriteRes32(s, o->res_, CompareWord(ReadF<double>(s, o->op1_), ReadF<double>(s, o->op2_))); return true;
    case QIR_F32TOF64: WriteF<double>(s, o->res_, double(ReadF<float>(s, o->op1_))); return true;
    case QIR_F64TOF32: WriteF<float>(s, o->res_, float(ReadF<double>(s, o->op1_))); return true;
    case QIR_SI32TOF32: WriteF<float>(s, o->res_, float(int32_t(msem_InterpReadArg32(s, o->op1_)))); return true;
    case QIR_SI64TOF32: WriteF<float>(s, o->res_, float(int64_t(msem_InterpReadArg64(s, o->op1_)))); return true;
    case QIR_SI32TOF64: WriteF<double>(s, o->res_, double(int32_t(msem_InterpReadArg32(s, o->op1_)))); return true;
    case QIR_SI64TOF64: WriteF<double>(s, o->res_, double(int64_t(msem_InterpReadArg64(s, o->op1_)))); return true;
    case QIR_UI32TOF32: WriteF<float>(s, o->res_, float(msem_InterpReadArg32(s, o->op1_))); return true;
    case QIR_UI64TOF32: WriteF<float>(s, o->res_, float(msem_InterpReadArg64(s, o->op1_))); return true;
    case QIR_UI32TOF64: WriteF<double>(s, o->res_, double(msem_InterpReadArg32(s, o->op1_))); return true;
    case QIR_UI64TOF64: WriteF<double>(s, o->res_, double(msem_InterpReadArg64(s, o->op1_))); return true;
    default: break;
  }
  // Float to integer: f{32,64}to{si,ui}{32,64}, then the same eight with the z suffix.
  if (o->opcode_ >= QIR_F32TOSI32 && o->opcode_ <= QIR_F64TOUI64Z) {
    const uint32_t k = o->opcode_ - QIR_F32TOSI32;
    const bool floorFirst = k >= 8, single = (k & 1) == 0, isSigned = (k & 4) == 0;
    const uint32_t bits = (k & 2) ? 64 : 32;
    const double d = single ? double(ReadF<float>(s, o->op1_)) : ReadF<double>(s, o->op1_);
    msem_InterpWriteRes64(s, o->res_, ToInteger(d, isSigned, bits, floorFirst));
    return true;
  }
  return false;
}
static_assert(QIR_F64TOSI32 == QIR_F32TOSI32 + 1 && QIR_F32TOSI64 == QIR_F32TOSI32 + 2 &&
              QIR_F32TOUI32 == QIR_F32TOSI32 + 4 && QIR_F32TOSI32Z == QIR_F32TOSI32 + 8 &&
              QIR_F64TOUI64Z == QIR_F32TOSI32 + 15);

// ---- Integers -------------------------------------------------------------------------------

uint64_t SignExtend(uint64_t x, uint32_t bits) {
  return bits >= 64 ? x : uint64_t(int64_t(x << (64 - bits)) >> (64 - bits));
}

// Division that never traps: by 0 the quotient is 0 and the remainder the dividend; the
// most negative value by -1 gives itself and remainder 0.
uint64_t Divide(uint16_t op, uint64_t a, uint64_t b, uint32_t bits) {
  const bool isSigned = op == QIR_SDIV32 || op == QIR_SDIV64 || op == QIR_SMOD32 || op == QIR_SMOD64;
  const bool isMod = op == QIR_SMOD32 || op == QIR_SMOD64 || op == QIR_UMOD32 || op == QIR_UMOD64;
  a &= Mask(bits);
  b &= Mask(bits);
  if (b == 0) return isMod ? a : 0;
  if (!isSigned) return isMod ? a % b : a / b;
  const int64_t x = int64_t(SignExtend(a, bits)), y = int64_t(SignExtend(b, bits));
  if (y == -1) return isMod ? 0 : uint64_t(-uint64_t(x)) & Mask(bits);
  return uint64_t(isMod ? x % y : x / y) & Mask(bits);
}

uint64_t Rotate(uint64_t x, uint32_t n, uint32_t bits, bool left) {
  x &= Mask(bits);
  n %= bits;
  if (n == 0) return x;
  const uint64_t r = left ? (x << n) | (x >> (bits - n)) : (x >> n) | (x << (bits - n));
  return r & Mask(bits);
}

// The ALU opers that define flags, with the OCP code of their width.
struct AluResult {
  uint64_t value1_;  // what the materialiser reads as its first word
  uint64_t result_;
  uint32_t ocp_;
};

AluResult Alu(uint16_t op, uint64_t a, uint64_t b) {
  switch (op) {
    case QIR_ADD32: {
      const uint64_t sum = (a & Mask(32)) + (b & Mask(32));
      return {sum, sum & Mask(32), QIR_OCP_ADD32};
    }
    case QIR_ADD64: return {a + b, a + b, QIR_OCP_ADD64};
    case QIR_SUB32: {
      const uint64_t diff = (a & Mask(32)) - (b & Mask(32));
      return {diff, diff & Mask(32), QIR_OCP_SUB32};
    }
    case QIR_SUB64: return {a - b, a - b, QIR_OCP_SUB64};
    case QIR_AND32: return {(a & b) & Mask(32), (a & b) & Mask(32), QIR_OCP_LOGIC32};
    case QIR_OR32: return {(a | b) & Mask(32), (a | b) & Mask(32), QIR_OCP_LOGIC32};
    case QIR_XOR32: return {(a ^ b) & Mask(32), (a ^ b) & Mask(32), QIR_OCP_LOGIC32};
    case QIR_AND64: return {a & b, a & b, QIR_OCP_LOGIC64};
    case QIR_OR64: return {a | b, a | b, QIR_OCP_LOGIC64};
    default: return {a ^ b, a ^ b, QIR_OCP_LOGIC64};
  }
}

// The x86 flags word of the flag bytes: CF, the constant 1, PF, AF, ZF, SF and OF.
uint64_t FlagsImage(const msem_GuestContext* c) {
  return uint64_t(c->cf_) | 2 | uint64_t(c->pf_) << 2 | uint64_t(c->af_) << 4 | uint64_t(c->zf_) << 6 |
         uint64_t(c->sf_) << 7 | uint64_t(c->of_) << 11;
}

// The six MXCSR exception flags with the host's cumulative exception flags folded in.
uint64_t MxcsrExceptionFlags(const msem_GuestContext* c) {
  return (c->mxcsr_ | msem_X86ExceptionsOfFpsr(msem_ReadHostFpsr())) & kMsemX86Exceptions;
}

// REP MOVS / REP STOS inside one oper: the registers are written after every element, so a
// fault leaves the instruction restartable.
void RepString(msem_InterpState* s, const qir_Oper* o) {
  const uint32_t elem = o->extra_ & 0xff;
  const bool wide = (o->extra_ >> 8) == 8;
  const bool movs = o->opcode_ == QIR_X86REP_MOVS;
  const uint64_t regMask = wide ? Mask(64) : Mask(32);
  auto write = [&](qir_Arg r, uint64_t v) {
    if (wide)
      msem_InterpWriteRes64(s, r, v);
    else
      msem_InterpWriteRes32(s, r, uint32_t(v));
  };
  const int64_t step = msem_CurrentContext()->eflags_d_ != 0 ? -int64_t(elem) : int64_t(elem);
  uint64_t count = msem_InterpReadArg64(s, o->op1_) & regMask;
  while (count != 0) {
    uint64_t dst = msem_InterpReadArg64(s, o->op2_) & regMask;
    uint64_t value = msem_InterpReadArg64(s, o->op3_);
    if (movs) {
      const uint64_t src = value & regMask;
      value = msem_InterpGuestLoad(o, src, elem);
      write(o->op3_, src + uint64_t(step));
    }
    msem_InterpGuestStore(o, dst, value, elem);
    --count;
    write(o->op2_, dst + uint64_t(step));
    write(o->op1_, count);
  }
}

// The code check: the guest bytes from the instruction on against the bytes the trace was
// decoded from, less the bits the trace's work area marks as read at run time.
Step CheckCode(msem_InterpState* s, const qir_Oper* o) {
  const uint64_t at = msem_InterpReadArg64(s, o->op1_);
  const uint64_t count = msem_InterpReadArg64(s, o->op2_);
  const uint64_t blockStart = msem_InterpReadArg64(s, o->op3_);
  if (count == 0) return Step::kContinue;
  const rgnacq_Trace* t = s->trace_;
  const rgnacq_TraceBlock* rec = nullptr;
  for (uint32_t i = 0; t != nullptr && i < t->blockCount_; ++i)
    if (t->blocks_[i].start_ == blockStart && (t->blocks_[i].flags_ & RGNACQ_BLOCK_SKIP) == 0) rec = &t->blocks_[i];
  if (rec == nullptr)
    zor_Error(kMsemInterpSource, __LINE__, "checkcode: no block of the trace starts at 0x%llx\n",
              static_cast<unsigned long long>(blockStart));
  // The mask runs parallel to the block's bytes, like the copy.
  const uint64_t from = at - rec->start_;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t ignore = t->codeMask_ != nullptr ? t->codeMask_[from + i] : 0;
    const uint8_t now = uint8_t(msem_InterpGuestLoad8(o, at + i));
    const uint8_t then = rec->code_[from + i];
    if (((now ^ then) & ~ignore) != 0) {
      msem_CurrentContext()->rip_ = at;
      return Step::kCodeModified;
    }
  }
  return Step::kContinue;
}

Step Stop(uint64_t rip) {
  msem_CurrentContext()->rip_ = rip;
  return Step::kStop;
}

[[noreturn]] void Refuse(uint16_t op) {
  zor_Error(kMsemInterpSource, __LINE__, "Can't interp QIR instruction %s\n",
            op < kQirOperCount ? kQirOperDescs[op].name_ : "?");
}

}  // namespace

msem_InterpStep msem_InterpretScalar(msem_InterpState* s, const qir_Oper* o) {
  const uint16_t op = o->opcode_;
  msem_GuestContext* ctx = msem_CurrentContext();
  auto A = [&] { return msem_InterpReadArg64(s, o->op1_); };
  auto B = [&] { return msem_InterpReadArg64(s, o->op2_); };
  auto C = [&] { return msem_InterpReadArg64(s, o->op3_); };
  auto set64 = [&](uint64_t v) { msem_InterpWriteRes64(s, o->res_, v); };
  auto set32 = [&](uint64_t v) { msem_InterpWriteRes32(s, o->res_, uint32_t(v)); };

  switch (op) {
    // Integer arithmetic and logic.
    case QIR_ADD32: case QIR_ADD64: case QIR_SUB32: case QIR_SUB64: case QIR_AND32: case QIR_AND64:
    case QIR_OR32: case QIR_OR64: case QIR_XOR32: case QIR_XOR64: {
      const uint64_t b = B();
      const AluResult r = Alu(op, A(), b);
      set64(r.result_);
      msem_InterpMaterialiseFlags(o, r.value1_, b, r.ocp_);
      break;
    }
    case QIR_MUL32: set32(A() * B()); break;
    case QIR_MUL64: set64(A() * B()); break;
    case QIR_SMMUL32: set32(uint64_t(int64_t(int32_t(A())) * int64_t(int32_t(B()))) >> 32); break;
    case QIR_SMMUL64: set64(uint64_t((__int128)int64_t(A()) * int64_t(B()) >> 64)); break;
    case QIR_UMMUL32: set32(((A() & Mask(32)) * (B() & Mask(32))) >> 32); break;
    case QIR_UMMUL64: set64(uint64_t((unsigned __int128)A() * B() >> 64)); break;
    case QIR_SDIV32: case QIR_UDIV32: case QIR_SMOD32: case QIR_UMOD32: set32(Divide(op, A(), B(), 32)); break;
    case QIR_SDIV64: case QIR_UDIV64: case QIR_SMOD64: case QIR_UMOD64: set64(Divide(op, A(), B(), 64)); break;
    case QIR_LEA32: set32(A() + C() + (B() << (o->extra_ & 63))); break;
    case QIR_LEA64: set64(A() + C() + (B() << (o->extra_ & 63))); break;

    // Shifts, rotates, bit fields, bit counts.
    case QIR_SHL32: set32((A() & Mask(32)) << (B() & 31)); break;
    case QIR_SHR32: set32((A() & Mask(32)) >> (B() & 31)); break;
    case QIR_SAR32: set32(uint64_t(int64_t(int32_t(A())) >> (B() & 31))); break;
    case QIR_SHL64: set64(A() << (B() & 63)); break;
    case QIR_SHR64: set64(A() >> (B() & 63)); break;
    case QIR_SAR64: set64(uint64_t(int64_t(A()) >> (B() & 63))); break;
    case QIR_ROL32: case QIR_ROR32: set32(Rotate(A(), uint32_t(B() & 31), 32, op == QIR_ROL32)); break;
    case QIR_ROL64: case QIR_ROR64: set64(Rotate(A(), uint32_t(B() & 63), 64, op == QIR_ROL64)); break;
    case QIR_EXTR32: {
      const uint32_t n = uint32_t(C()) & 63;
      set32(((A() & Mask(32)) << 32 | (B() & Mask(32))) >> n);
      break;
    }
    case QIR_EXTR64: {
      const uint32_t n = uint32_t(C()) & 127;
      set64(uint64_t(((unsigned __int128)A() << 64 | B()) >> n));
      break;
    }
    case QIR_GETF32: case QIR_GETF64: {
      const uint64_t spec = A();
      const uint32_t width = op == QIR_GETF32 ? 32 : 64;
      const uint32_t shift = spec & 63, len = (spec >> 16) & 0xff;
      uint64_t v = (B() & Mask(width)) >> shift;
      if (len != 0 && len < width) {
        v &= Mask(len);
        if ((spec >> 24) & 1) v = SignExtend(v, len);
      }
      set64(v & Mask(width));
      break;
    }
    case QIR_INSF: {
      const uint64_t spec = A();
      const uint32_t shift = spec & 63, pos = (spec >> 8) & 0xff, len = (spec >> 16) & 0xff;
      const uint64_t field = Mask(len == 0 ? 64 : len);
      const uint64_t c = C();
      set64(pos >= 64 ? c : (c & ~(field << pos)) | (((B() >> shift) & field) << pos));
      break;
    }
    case QIR_REV32: set32(__builtin_bswap32(uint32_t(A()))); break;
    case QIR_REV64: set64(__builtin_bswap64(A())); break;
    case QIR_LZCNT32: set32(uint32_t(A()) == 0 ? 32 : __builtin_clz(uint32_t(A()))); break;
    case QIR_LZCNT64: set64(A() == 0 ? 64 : __builtin_clzll(A())); break;
    case QIR_TZCNT32: set32(uint32_t(A()) == 0 ? 32 : __builtin_ctz(uint32_t(A()))); break;
    case QIR_TZCNT64: set64(A() == 0 ? 64 : __builtin_ctzll(A())); break;

    // Moves, extensions, selection.
    case QIR_MOV32: set32(A()); break;
    case QIR_MOV64: set64(A()); break;
    case QIR_SXT8_32: set32(SignExtend(A() & 0xff, 8)); break;
    case QIR_SXT16_32: set32(SignExtend(A() & 0xffff, 16)); break;
    case QIR_SXT8_64: set64(SignExtend(A() & 0xff, 8)); break;
    case QIR_SXT16_64: set64(SignExtend(A() & 0xffff, 16)); break;
    case QIR_SXT32_64: set64(SignExtend(A() & Mask(32), 32)); break;
    case QIR_ZXT8: set32(A() & 0xff); break;
    case QIR_ZXT16: set32(A() & 0xffff); break;
    case QIR_MERGEZ32: set32((C() & Mask(32)) == 0 ? B() : A()); break;
    case QIR_MERGEZ64: set64(C() == 0 ? B() : A()); break;
    case QIR_MERGECC32: set32(msem_CalculateCondition(uint32_t(C())) ? A() : B()); break;
    case QIR_MERGECC64: set64(msem_CalculateCondition(uint32_t(C())) ? A() : B()); break;
    case QIR_BCMP32: set32(msem_CalculateBcmpResult(A(), B(), C(), false)); break;
    case QIR_BCMP64: set64(msem_CalculateBcmpResult(A(), B(), C(), true)); break;

    // Memory.
    case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
      // A load into rip_ itself still reports a fault at its instruction: the value goes to
      // rip_ only after the bracket has put the old one back.
      set64(msem_InterpGuestLoad(o, A(), 1u << (op - QIR_LOAD8)));
      break;
    case QIR_LOAD8H: case QIR_LOAD16H: case QIR_LOAD32H: case QIR_LOAD64H:
      set64(msem_InterpHostLoad(A(), 1u << (op - QIR_LOAD8H)));
      break;
    case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
      msem_InterpGuestStore(o, A(), B(), 1u << (op - QIR_STORE8));
      break;
    case QIR_STORE8H: case QIR_STORE16H: case QIR_STORE32H: case QIR_STORE64H:
      msem_InterpHostStore(A(), B(), 1u << (op - QIR_STORE8H));
      break;
    case QIR_STOREZ8: case QIR_STOREZ16: case QIR_STOREZ32: case QIR_STOREZ64:
      if (C() == 0) msem_InterpGuestStore(o, A(), B(), 1u << (op - QIR_STOREZ8));
      break;
    case QIR_LOADIA32: case QIR_LOADIA64: {
      const uint32_t size = op == QIR_LOADIA32 ? 4 : 8;
      const uint64_t a = size == 4 ? A() & Mask(32) : A();
      const uint64_t v = msem_InterpGuestLoad(o, a, size);
      // The pointer moves before the result is written, so a pop into the pointer register
      // itself keeps the popped value, as on x86.
      if (size == 4)
        msem_InterpWriteRes32(s, o->op1_, uint32_t(a + 4));
      else
        msem_InterpWriteRes64(s, o->op1_, a + 8);
      set64(v);
      break;
    }
    case QIR_STOREDB32: case QIR_STOREDB64: {
      const uint32_t size = op == QIR_STOREDB32 ? 4 : 8;
      const uint64_t slot = size == 4 ? (A() - 4) & Mask(32) : A() - 8;
      msem_InterpGuestStore(o, slot, B(), size);
      msem_InterpWriteRes64(s, o->op1_, slot);
      break;
    }
    case QIR_FLOAD32: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpGuestLoad(o, A(), 4); break;
    case QIR_FLOAD64: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpGuestLoad(o, A(), 8); break;
    case QIR_FLOAD32H: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpHostLoad(A(), 4); break;
    case QIR_FLOAD64H: msem_InterpFpSlot(s, o->res_, true)->lo_ = msem_InterpHostLoad(A(), 8); break;
    case QIR_FSTORE32: msem_InterpGuestStore(o, A(), msem_InterpFpSlot(s, o->op2_, false)->lo_, 4); break;
    case QIR_FSTORE64: msem_InterpGuestStore(o, A(), msem_InterpFpSlot(s, o->op2_, false)->lo_, 8); break;
    case QIR_FSTORE32H: msem_InterpHostStore(A(), msem_InterpFpSlot(s, o->op2_, false)->lo_, 4); break;
    case QIR_FSTORE64H: msem_InterpHostStore(A(), msem_InterpFpSlot(s, o->op2_, false)->lo_, 8); break;
    case QIR_BARRIER: msem_InterpFullBarrier(); break;
    case QIR_PREFETCH: break;
    case QIR_X86REP_MOVS: case QIR_X86REP_STOS: RepString(s, o); break;

    // Control transfer.
    case QIR_JMP: case QIR_CALL: return Stop(A());
    case QIR_JMPZ:
      if (C() == 0) return Stop(A());
      break;
    case QIR_JMPNZ:
      if (C() != 0) return Stop(A());
      break;
    case QIR_JMPCC:
      if (msem_CalculateCondition(uint32_t(C()))) return Stop(A());
      break;
    case QIR_DCALL: return Step::kStop;
    case QIR_MJMP: {
      const uint64_t id = A();
      if (id != kMsemDispatch && id != kMsemJDynDispatch && id != kMsemCDynDispatch)
        zor_Error(kMsemInterpSource, __LINE__, "QIR_MJMP: unsupported arg1\n");
      return Step::kStop;
    }
    case QIR_MFALLBACKZ: case QIR_MFALLBACKNZ: {
      const uint64_t id = A(), target = C();
      if ((B() == 0) != (op == QIR_MFALLBACKZ)) break;
      msem_InvokeMacrocall(uint32_t(id), s->args_);
      return Stop(target);
    }
    case QIR_CHECKCODE: return CheckCode(s, o);
    case QIR_GETDJHE: case QIR_GETDCHE: case QIR_GETDCHE_ADDR: case QIR_ENTER: case QIR_IPBASE: break;

    // Macrocalls and their operands.
    case QIR_PUTARG: {
      const uint64_t slot = B();
      if (slot < 5) s->args_[slot] = A();
      break;
    }
    case QIR_MCALL: s->lastResult_ = msem_InvokeMacrocall(uint32_t(A()), s->args_); break;
    case QIR_GETRES: set64(s->lastResult_); break;
    case QIR_SPUTARG: {
      const msem_InterpSlot v = msem_InterpReadArg128(s, o->op1_);
      __builtin_memcpy(ctx->mcall_scratch_ + 16 * (B() & 15), &v, 16);
      break;
    }
    // Floating-point macrocall operands: the low 4 or 8 bytes of a scratch slot.
    case QIR_FPUTARG32: case QIR_FPUTARG64: {
      const uint64_t v = msem_InterpFpSlot(s, o->op1_, false)->lo_;
      __builtin_memcpy(ctx->mcall_scratch_ + 16 * (B() & 15), &v, op == QIR_FPUTARG64 ? 8 : 4);
      break;
    }
    case QIR_FGETRES32: case QIR_FGETRES64: {
      uint64_t v = 0;
      __builtin_memcpy(&v, ctx->mcall_scratch_ + 16 * (A() & 15), op == QIR_FGETRES64 ? 8 : 4);
      *msem_InterpFpSlot(s, o->res_, true) = msem_InterpSlot{v, 0};
      break;
    }
    case QIR_SGETRES: {
      msem_InterpSlot v;
      __builtin_memcpy(&v, ctx->mcall_scratch_ + 16 * (A() & 15), 16);
      msem_InterpWriteRes128(s, o->res_, v.lo_, v.hi_);
      break;
    }

    // Flags and guest context.
    case QIR_CALCFLAGS: msem_InterpMaterialiseFlags(o, B(), C(), uint32_t(A())); break;
    case QIR_GETFLAG: set64(ctx->flagByte(int(A() % kQirFlagBitCount))); break;
    case QIR_LOADFLAGS: {
      const uint64_t spec = A();
      const uint32_t pos = (spec >> 8) & 0xff, len = (spec >> 16) & 0xff;
      const uint64_t field = Mask(len == 0 ? 64 : len);
      const uint64_t old = msem_InterpReadArg64(s, o->res_);
      set64(pos >= 64 ? old : (old & ~(field << pos)) | ((FlagsImage(ctx) & field) << pos));
      break;
    }
    case QIR_LOADUG: set64(ctx->guestReg(int(A() % kMsemGuestRegCount))); break;
    case QIR_OCPOFFSET: set64(reinterpret_cast<uint64_t>(ctx) + A()); break;
    case QIR_HOSTCTXELEM:
      if (A() != 0 || B() != 0) zor_Error(kMsemInterpSource, __LINE__, "Unreachable.\n");
      set64(MxcsrExceptionFlags(ctx));
      break;
    // The interpreter's FP opers round and flush under the host FPCR, so it follows the
    // switches between the x87 and the SSE controls as translated code does: an x87 block
    // reached from SSE code, or SSE code after an fldcw, would otherwise take the other
    // unit's rounding.
    case QIR_SETFPCONTROLREG: msem_WriteHostFpcr(A()); break;
    case QIR_BREAK: qlog_Print("Break 0x%llx\n", static_cast<unsigned long long>(o->guestAddr_)); break;

    // The return-address stack.
    case QIR_PUTRC: {
      // As the translated push: a ring below the bottom entry, wrapping to its last slot.
      uint64_t next = ctx->ras_top_ - 16;
      if (next < ctx->ras_limit_ || next >= ctx->ras_base_ - 16) next = ctx->ras_base_ - 32;
      msem_HostGuestPair* entry = reinterpret_cast<msem_HostGuestPair*>(next);
      entry->host_ = gMsemReturnDispatch != 0 ? gMsemReturnDispatch : gMacrocallTable[kMsemDispatch];
      entry->guest_ = A();
      ctx->ras_top_ = next;
      break;
    }
    case QIR_GETRC: case QIR_GETRC_RET: {
      const msem_HostGuestPair* top = reinterpret_cast<const msem_HostGuestPair*>(ctx->ras_top_);
      if (top->guest_ == A()) ctx->ras_top_ += 16;
      break;
    }

    case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32: case QIR_ATOMIC_RES_64:
      zor_Error(kMsemInterpSource, __LINE__, "QIR_ATOMIC_RES operations are forbidden in interpreter.\n");
    case QIR_ATOMIC_ARG_8: case QIR_ATOMIC_ARG_16: case QIR_ATOMIC_ARG_32: case QIR_ATOMIC_ARG_64:
      zor_Error(kMsemInterpSource, __LINE__, "QIR_ATOMIC_ARG operations are forbidden in interpreter.\n");

    default:
      if (!Float(s, o)) Refuse(op);
      break;
  }
  return Step::kContinue;
}

DBG_GUEST_STATE_DUMP_ENTRY()
