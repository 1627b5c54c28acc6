// The text of QIR opers and arguments in listings. Formatting only: the lines go to a
// qlog_Printer, which the dump files and the trace dumper each point at their own stream.
#include "ir/qir_print.h"

#include "ir/msem_macrocall_desc.h"
#include "qlibc/qlibc_stdio.h"

namespace {

constexpr size_t kTextLen = 160;

struct Text {
  char s_[kTextLen];
  Text() { s_[0] = 0; }
  void set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    qlibc_vsnprintf(s_, kTextLen, format, ap);
    va_end(ap);
  }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    size_t n = 0;
    while (n < kTextLen - 1 && s_[n] != 0) ++n;
    va_list ap;
    va_start(ap, format);
    qlibc_vsnprintf(s_ + n, kTextLen - n, format, ap);
    va_end(ap);
  }
};

template <size_t N>
const char* Pick(const char* const (&names)[N], uint64_t i) {
  return i < N ? names[i] : "?";
}

void ArgText(Text& t, qir_Arg a, const qir_Block* b) {
  uint32_t n = qir_ArgNumber(a);
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_NONE: t.set("-"); break;
    case QIR_ARG_QG: t.set("QG%i", int(n)); break;
    case QIR_ARG_V: t.set("V%i", int(n)); break;
    case QIR_ARG_SIMDG: t.set("SimdG%i", int(n)); break;
    case QIR_ARG_S: t.set("S0x%X", n); break;
    case QIR_ARG_L: t.set("L0x%llX", (unsigned long long)qir_GetArgValue(b, a)); break;
    default: t.set("?0x%X", a); break;
  }
}

constexpr const char* kAtomicKinds[] = {"xchg", "cas", "add", "sub", "rsub", "and", "or", "xor"};
constexpr const char* kSaturation[] = {"wr", "si", "un", "su"};
constexpr const char* kSign[] = {"U", "S"};
constexpr const char* kRounding[] = {"ne", "na", "-inf", "+inf", "0", "reg"};
constexpr const char* kShiftKinds[] = {"ll", "rl", "ra", "lss", "lsu", "lssu", "vl", "va", "vsu", "vss"};
constexpr const char* kMulVariants[] = {"", ".add", ".sub", ".rsub"};
constexpr const char* kPredicates[] = {"Eq", "Gt", "Ge", "Lt", "Le", "Ord", "Neq", "Nlt", "Nle", "Unord", "Tst"};
constexpr const char* kMulHalves[] = {"lo", "hi", "el", "hl", "xl", "xh", "ex"};
constexpr const char* kBitCounts[] = {"pop", "lz", "ls"};

// The format text of a packed-SIMD oper's extra word.
void SimdFormatText(Text& t, uint16_t op, uint32_t w) {
  int V = 8 << (w & 7);
  int E = 8 << ((w >> 3) & 7);
  char K = (w >> 7) & 1 ? 'S' : 'P';
  bool isFloat = (w >> 6) & 1;
  const char* T = isFloat ? "F" : "I";
  int X = (w >> 8) & 15;
  int E2 = 8 << ((w >> 12) & 7);
  const char* H = (w >> 8) & 1 ? "hi" : "lo";
  const char* sat = kSaturation[(w >> 12) & 3];
  const char* sign = kSign[(w >> 13) & 1];
  bool mode = (w >> 15) & 1;
  bool bit14 = (w >> 14) & 1;
  uint32_t kind67 = (w >> 6) & 3;
  switch (op) {
    case QIR_SMOV:
      if (!mode) {
        if (kind67 == 0 || kind67 == 3) t.set("%d.%c>%d>%d.c[%d]", V, kind67 == 0 ? 'r' : 'c', E, E2, X);
        else t.set("%d.c[%d]>%d>%d.%c", V, X, E, E2, kind67 == 1 ? 'r' : 'c');
      } else if (kind67 != 0) {
        t.set("%d.c[%d]>%d>%d.c[]", V, X, E, E2);
      } else {
        t.set("%d.r>%d>%d.c[]", V, E, E2);
      }
      break;
    case QIR_IMOV: case QIR_PADDSUB: case QIR_PSIGNMASK:
      t.set("%d.%d.%s", V, E, T);
      break;
    case QIR_PADD: case QIR_PSUB:
      t.set("%c%d.%d.%s.%s", K, V, E, T, sat);
      break;
    case QIR_PSHIFT:
      t.set("%d.%d.%s%s", V, E, Pick(kShiftKinds, X), bit14 ? ".R" : "");
      break;
    case QIR_PMUL:
      if (!isFloat)
        t.set("%d.%d.%s.%s.%s%s", V, E, "I", Pick(kMulHalves, X), sign, kMulVariants[(w >> 14) & 3]);
      else
        t.set("%c%d.%d.%s%s%s", K, V, E, "F", kMulVariants[(w >> 14) & 3], (w >> 8) & 1 ? ".fma" : "");
      break;
    case QIR_PDIV:
      t.set("%c%d.%d.%s", K, V, E, T);
      break;
    case QIR_PHADD: case QIR_PHSUB: case QIR_PABS: case QIR_PNEG:
      t.set("%d.%d.%s.%s", V, E, T, sat);
      break;
    case QIR_PHADDL:
      t.set("%d.%d.%s", V, E, sign);
      break;
    case QIR_PADDHALF: case QIR_PSUBHALF:
      t.set("%d.%d.%s%s", V, E, sign, ".R");
      break;
    case QIR_PADDHN: case QIR_PSUBHN:
      t.set("%d.%d.%s", V, E, bit14 ? ".R" : "");
      break;
    case QIR_PABSDIFF:
      if (!isFloat) t.set("%d.%d.%s.%s%s", V, E, "I", sign, mode ? ".EXT" : "");
      else t.set("%d.%d.%s", V, E, "F");
      break;
    case QIR_PSQRT: case QIR_PRSQRTSTEP: case QIR_PRCPSTEP:
      t.set("%c%d.%d", K, V, E);
      break;
    case QIR_PRSQRTEST: case QIR_PRCPEST:
      if (isFloat) t.set("%c%d.%d.%s", K, V, E, "F");
      else t.set("%d.%d.%s.%s", V, E, "I", sign);
      break;
    case QIR_PMIN: case QIR_PMAX:
      if (isFloat) t.set("%c%d.%d.%s.%s", K, V, E, "F", mode ? "SpNaN" : "DefNaN");
      else t.set("%d.%d.%s.%s", V, E, "I", sign);
      break;
    case QIR_PHMIN: case QIR_PHMAX:
      if (!isFloat) t.set("%d.%d.%s.%s", V, E, "I", sign);
      else t.set("%d.%d.%s", V, E, "F");
      break;
    case QIR_PLOAD: case QIR_PLOADH: case QIR_PSTORE: case QIR_PSTOREH:
      t.set("%d.%d.%d.%d.%c%s", V, E, E2, X, (w >> 7) & 1 ? 'a' : 'u',
            (op == QIR_PLOAD || op == QIR_PLOADH) && mode ? "z" : "");
      break;
    case QIR_PACK: case QIR_PNARROW:
      t.set("%d.%d.%s.%s", V, E, sat, H);
      break;
    case QIR_UNPACK:
      t.set("%d.%d.%s.%s", V, E, T, H);
      break;
    case QIR_PTRN:
      t.set("%d.%d.%s", V, E, H);
      break;
    case QIR_PCMP:
      if (!isFloat) t.set("%d.%d.%s.%s.%s", V, E, "I", Pick(kPredicates, X), sign);
      else t.set("%c%d.%d.%s.%s", K, V, E, "F", Pick(kPredicates, X));
      break;
    case QIR_PFCMP: case QIR_PBCMP:
      t.set("%d.%d", V, E);
      break;
    case QIR_PCVT:
      t.set("%c%d.%c%d.%s%s%s", K, V, isFloat ? 'F' : 'I', E, sign, mode ? ".t" : "", bit14 ? ".Sp" : "");
      break;
    case QIR_PROUND:
      t.set("%c%d.%d.%s", K, V, E, Pick(kRounding, (w >> 8) & 7));
      break;
    case QIR_PEXTR:
      t.set("%d.%d", V, X);
      break;
    case QIR_PEXTEND:
      t.set("%d.%d.%s.%s", V, E, H, sign);
      break;
    case QIR_PBITCNT:
      t.set("%d.%d.%s", V, E, Pick(kBitCounts, (w >> 6) & 7));
      break;
    default:  // the bitwise opers and pshufb
      t.set("%d", V);
      break;
  }
}

void NameText(Text& t, const qir_Oper& o, const char* name, uint32_t cls) {
  switch (cls) {
    case QIR_CLASS_SIMD: {
      Text f;
      SimdFormatText(f, o.opcode_, o.extra_);
      t.set("%s[%s]", name, f.s_);
      break;
    }
    case QIR_CLASS_REP:
      t.set("%s[%u][%u]", name, unsigned((o.extra_ >> 8) & 0xFF), unsigned(o.extra_ & 0xFF));
      break;
    case QIR_CLASS_ATOMIC:
      t.set("%s[%s]", name, Pick(kAtomicKinds, o.extra_));
      break;
    case QIR_CLASS_MEMORY:
      t.set("%s.%s", name, (o.extra_ & 0xFF) == 1 ? "strong" : "weak");
      break;
    default:
      t.set("%s", name);
      break;
  }
}

void Op1Text(Text& t, const qir_Oper& o, const qir_Block* b) {
  uint64_t v = qir_GetArgValue(b, o.op1_);
  switch (o.opcode_) {
    case QIR_BCMP32: case QIR_BCMP64: case QIR_PBCMP:
      t.set("%s", Pick(kQirBcmpCondNames, v));
      return;
    case QIR_MJMP: case QIR_MCALL: case QIR_MFALLBACKZ: case QIR_MFALLBACKNZ: {
      const msem_MacrocallDesc* d = msem_FindMacrocallDesc(v);
      t.set("%s", d != nullptr && d->name_ != nullptr ? d->name_ : "?");
      return;
    }
    case QIR_INSF:
      t.set("s:%d,t:%d,l:%d", int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
      return;
    case QIR_GETF32: case QIR_GETF64:
      if (qir_ArgKindOf(o.op1_) == QIR_ARG_L)
        t.set((v >> 24) & 1 ? "s:%d,l:%d,sxt" : "s:%d,l:%d,zxt", int(v & 0xFF), int((v >> 16) & 0xFF));
      else
        t.set("s:%d,l:%d,zxt", int(v & 0xFF), 0);
      return;
    case QIR_CALCFLAGS:
      t.set("%s", v < kQirOcpCount ? kQirOcpDescs[v].name_ : "?");
      return;
    case QIR_GETFLAG:
      t.set("%s", Pick(kQirFlagNames, v));
      return;
    case QIR_BARRIER:
      t.set("%s%s", v & 1 ? "R" : "", "W");
      return;
    case QIR_HOSTCTXELEM:
      t.set("fpexc");
      return;
    default:
      ArgText(t, o.op1_, b);
      return;
  }
}

void Op2Text(Text& t, const qir_Oper& o, const qir_Block* b) {
  switch (o.opcode_) {
    case QIR_LEA32: case QIR_LEA64: {
      uint32_t k = qir_ArgKindOf(o.op2_);
      int shift = o.extra_;
      if (k == QIR_ARG_QG || k == QIR_ARG_V) {
        const char* prefix = k == QIR_ARG_QG ? "QG" : "V";
        if (shift != 0) t.set("%s%i<<%d", prefix, int(qir_ArgNumber(o.op2_)), shift);
        else t.set("%s%i", prefix, int(qir_ArgNumber(o.op2_)));
      } else {
        ArgText(t, o.op2_, b);
      }
      return;
    }
    case QIR_HOSTCTXELEM:
      t.set("x86_mxcsr");
      return;
    case QIR_PCVT: {
      uint64_t v = qir_GetArgValue(b, o.op2_);
      t.set("%d.%c%d", 8 << (v & 7), (v >> 10) & 1 ? 'F' : 'I', 8 << ((v >> 5) & 7));
      return;
    }
    default:
      ArgText(t, o.op2_, b);
      return;
  }
}

void Op3Text(Text& t, const qir_Oper& o, const qir_Block* b) {
  uint16_t op = o.opcode_;
  bool cond = (op >= QIR_LOADCC8 && op <= QIR_LOADCC64) || (op >= QIR_STORECC8 && op <= QIR_STORECC64) ||
              op == QIR_JMPCC || op == QIR_MERGECC32 || op == QIR_MERGECC64 ||
              op == QIR_FMERGECC32 || op == QIR_FMERGECC64;
  if (cond) {
    uint64_t c = qir_GetArgValue(b, o.op3_);
    t.set("%s", c < kQirCondCount ? kQirConds[c].name_ : "?");
    return;
  }
  if (op == QIR_PMOV) {
    uint64_t lit = qir_GetArgValue(b, o.op3_);
    qir_SimdFormatArg fmt{uint16_t(lit & 0xFFFF)};
    qir_PmovLaneMap map = qir_PmovLaneMap(lit >> 32);
    t.set("(%d,%d;", int(fmt.getPackSize().bits()), int(fmt.getElementSize().bits()));
    uint32_t lanes = fmt.laneCount();
    if (lanes > 8) lanes = 8;  // the map holds eight lanes
    for (uint32_t i = 0; i < lanes; ++i) {
      uint32_t nib = (map >> (4 * i)) & 15;
      t.add("%c%d,", nib & 1 ? '>' : '<', int(nib >> 1));
    }
    size_t n = 0;
    while (n < kTextLen - 1 && t.s_[n] != 0) ++n;
    if (n > 0 && t.s_[n - 1] == ',') t.s_[n - 1] = ')';
    else t.add(")");
    return;
  }
  ArgText(t, o.op3_, b);
}

}  // namespace

void qir_FlushPrinter(qlog_Printer* p) { p->flush(); }

void qir_PrintOpers(const qir_Block* b, qlog_Printer* p) {
  p->append("%-35s%-35s%-35s%-35s%-35s", "GUEST ADDR", "OPERNAME", "OP1", "OP2", "OP3");
  p->append("RES   FLAGS\n");
  p->flush();
  for (const qir_Oper& o : qir_LiveOpers(b)) qir_PrintOper(&o, b, p);
}

void qir_PrintArg(qir_Arg arg, const qir_Block* b, qlog_Printer* p) {
  Text t;
  ArgText(t, arg, b);
  p->append("%-35s", t.s_);
}

void qir_PrintOper(const qir_Oper* op, const qir_Block* b, qlog_Printer* p) {
  const qir_Oper& o = *op;
  const qir_OperDesc* d = o.opcode_ < kQirOperCount ? &kQirOperDescs[o.opcode_] : nullptr;
  p->append("0x%.16llx%s", (unsigned long long)o.guestAddr_, "    ");
  Text t;
  if (d == nullptr) t.set("?%u", unsigned(o.opcode_));
  else NameText(t, o, d->name_, d->operClass_);
  p->append("%-35s", t.s_);
  Op1Text(t, o, b);
  p->append("%-35s", t.s_);
  Op2Text(t, o, b);
  p->append("%-35s", t.s_);
  Op3Text(t, o, b);
  p->append("%-35s", t.s_);
  uint32_t n = qir_ArgNumber(o.res_);
  switch (qir_ArgKindOf(o.res_)) {
    case QIR_ARG_NONE: p->append("-     "); break;
    case QIR_ARG_QG: p->append("QG%-4i", int(n)); break;
    case QIR_ARG_V: p->append("V%-5i", int(n)); break;
    case QIR_ARG_SIMDG: p->append("SimdG%-1i", int(n)); break;
    default:
      ArgText(t, o.res_, b);
      p->append("%s", t.s_);
      break;
  }
  if (d != nullptr && d->operClass_ == QIR_CLASS_SIMD) {
    if (o.used_ != kQirSimdBytesNotComputed) p->append(" [used %d]", int(o.used_));
    if (o.nonzero_ != kQirSimdBytesNotComputed) p->append(" [non zero %d]", int(o.nonzero_));
  }
  if (o.flagsMask_ != 0) {
    p->append("[");
    const char* sep = "";
    for (uint32_t bit = 0; bit < kQirFlagBitCount; ++bit)
      if ((o.flagsMask_ >> bit) & 1) {
        p->append("%s%s", sep, kQirFlagNames[bit]);
        sep = " ";
      }
    p->append("]");
  }
  if (d != nullptr && d->operClass_ == QIR_CLASS_CONTROL && (d->flags_ & kQirOperMayCarryProvFlags) != 0 &&
      (o.extra_ & 1) != 0)
    p->append(" [prov_flags]");
  p->append("\n");
  p->flush();
}
