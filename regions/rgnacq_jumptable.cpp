// The jump-table reader of the region walk: a small forward evaluation of the trace's
// instructions that knows just enough values (constants, bounded indexes, loads from a
// table) to name the table an indirect jump goes through and how many entries it has.
// Every instruction it does not model forgets what it may have written.
#include "regions/rgnacq_jumptable.h"

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_formids.h"
#include "frontend/qfx86_tables.h"
#include "lkv/lkv_guestcopy.h"
#include "lkvbase/lkv_mman.h"

namespace {

constexpr uint32_t kRegs = 16;
constexpr uint32_t kNone = ~0u;
constexpr uint32_t kRax = 0, kRcx = 1, kRdx = 2, kRsi = 6, kRdi = 7;
constexpr uint32_t kMapShared = 0x01;

enum Kind : uint8_t {
  kUnknown,
  kConst,   // v
  kTable8,  // the entry at index of the 8-byte table at v: a target
  kTable4,  // the entry of the 4-byte table at v, to be added to base
  kTarget,  // base plus the 4-byte table's entry: a target
  // The same two with a base register whose value the trace does not show (base): the
  // table's address is made before a loop, on the function's way in.
  kTable4Reg,
  kTargetReg,
};

struct Value {
  Kind kind = kUnknown;
  uint64_t v = 0;
  uint64_t base = 0;
  // The largest value the register holds (kUnknown, kConst), or the largest index of the
  // table it was loaded from; kNone: no bound known. byteBound: the same for its low byte.
  uint32_t bound = kNone;
  uint32_t byteBound = kNone;
};

// A memory operand, compared whole: a bound learnt from a compare of the memory holds for
// a load of the same operand until something may store.
struct MemKey {
  uint32_t base, index, scale, segment, flags;
  int32_t disp;
  uint64_t next;  // the address after the instruction, for a RIP-relative operand
  bool operator==(const MemKey& o) const {
    return base == o.base && index == o.index && scale == o.scale && segment == o.segment && flags == o.flags &&
           disp == o.disp && ((flags & QFX86_INSN_RIP) == 0 || next + uint64_t(int64_t(disp)) == o.next + uint64_t(int64_t(o.disp)));
  }
};
constexpr uint32_t kAddrFlags = QFX86_INSN_BASE | QFX86_INSN_INDEX | QFX86_INSN_RIP;

MemKey KeyOf(const qfx86_DecodedInsn& i, uint64_t next) {
  return {i.base, i.index, i.scale, i.segment, i.flags & kAddrFlags, i.disp, next};
}

struct Compare {
  bool valid = false;
  bool mem = false;
  uint32_t reg = 0;
  uint32_t size = 0;
  MemKey key{};
  uint64_t n = 0;
};

struct State {
  Value regs[kRegs];
  Compare cmp;
  bool memBounded = false;
  MemKey memKey{};
  uint32_t memSize = 0;
  uint32_t memBound = kNone;

  void forget(uint32_t r) {
    if (r < kRegs) regs[r] = Value{};
  }
};

uint32_t Attrs(const qfx86_DecodedInsn& i) { return i.form < QFX86_FORM_COUNT ? kQfx86FormAttrs[i.form] : 0; }
bool IsMem(const qfx86_DecodedInsn& i) { return (i.flags & QFX86_INSN_MEM) != 0; }
bool HighByte(uint32_t r) { return (r & kQfx86HighByteReg) != 0; }
uint32_t Reg(uint32_t r) { return r & 15; }

int64_t Imm(const qfx86_DecodedInsn& i) {
  if (i.immLen <= 0) return 0;
  uint64_t v = 0;
  __builtin_memcpy(&v, i.imm, sizeof v);
  const int unused = 64 - 8 * (i.immLen <= 8 ? i.immLen : 8);
  return int64_t(v << unused) >> unused;
}

// The forms that write general registers they do not name: multiply and divide, the string
// forms, exchanges with the accumulator, loops, conversions, cpuid and the like.
bool ImplicitRegisters(uint32_t form) {
  switch (form) {
    case QFX86_MUL_ALEB: case QFX86_MUL_EAXEV: case QFX86_IMUL_ALEB: case QFX86_IMUL_EAXEV: case QFX86_DIV_ALEB:
    case QFX86_DIV_EAXEV: case QFX86_IDIV_ALEB: case QFX86_IDIV_EAXEV: case QFX86_MULX_BYGYEDXEY:
    case QFX86_XCHG_EAXECX: case QFX86_XCHG_EAXEDX: case QFX86_XCHG_EAXEBX: case QFX86_XCHG_EAXESP:
    case QFX86_XCHG_EAXEBP: case QFX86_XCHG_EAXESI: case QFX86_XCHG_EAXEDI: case QFX86_XCHG_EBGB: case QFX86_XCHG_EVGV:
    case QFX86_CMPXCHG_EBGB: case QFX86_CMPXCHG_EVGV: case QFX86_CMPXCHG8B_MQ:
    case QFX86_LOOP_JB: case QFX86_LOOPE_JB: case QFX86_LOOPNE_JB:
    case QFX86_LODS_ALXB: case QFX86_LODS_EAXXV: case QFX86_STOS_YBAL: case QFX86_STOS_YVEAX: case QFX86_MOVS_XBYB:
    case QFX86_MOVS_XVYV: case QFX86_CMPS_XBYB: case QFX86_CMPS_XVYV: case QFX86_SCAS_ALYB: case QFX86_SCAS_EAXYV:
    case QFX86_INS_YBDX: case QFX86_INS_YVDX: case QFX86_OUTS_DXXB: case QFX86_OUTS_DXXV:
    case QFX86_XLAT: case QFX86_CPUID: case QFX86_RDTSC: case QFX86_RDTSCP: case QFX86_IN_ALIB: case QFX86_IN_EAXIB:
    case QFX86_IN_ALDX: case QFX86_IN_EAXDX: case QFX86_CBW: case QFX86_CWD: case QFX86_LAHF:
      return true;
    default:
      return false;
  }
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A memory operand's displacement plus its base, where the base is absent or a known
// constant: true when known.
bool DispPlusKnownBase(const State& s, const qfx86_DecodedInsn& i, uint64_t* at) {
  uint64_t a = uint64_t(int64_t(i.disp));
  if ((i.flags & QFX86_INSN_BASE) != 0) {
    const Value& b = s.regs[Reg(i.base)];
    if (b.kind != kConst) return false;
    a += b.v;
  }
  *at = a;
  return true;
}

// The address of a memory operand whose base is absent or a known constant, with no index:
// true when known.
bool AddressWithoutIndex(const State& s, const qfx86_DecodedInsn& i, uint64_t next, uint64_t* at) {
  if ((i.flags & QFX86_INSN_RIP) != 0) {
    *at = next + uint64_t(int64_t(i.disp));
    return true;
  }
  return DispPlusKnownBase(s, i, at);
}

// A table operand disp(base,idx,1 << scale) with a bounded index and no unknown base: the
// table's address and the index's bound.
bool TableOperand(const State& s, const qfx86_DecodedInsn& i, uint32_t scale, uint64_t* table, uint32_t* bound) {
  if ((i.flags & QFX86_INSN_INDEX) == 0 || (i.flags & QFX86_INSN_RIP) != 0 || i.scale != scale ||
      i.segment == QFX86_SEG_FS || i.segment == QFX86_SEG_GS)
    return false;
  const Value& x = s.regs[Reg(i.index)];
  if (x.bound == kNone || x.bound >= kRgnacqMaxTableEntries || !DispPlusKnownBase(s, i, table)) return false;
  *bound = x.bound;
  return true;
}

// The compare the trace passed through a conditional branch: the index it bounds, taken
// or not as the trace went on.
void PassBranch(State* s, const qfx86_DecodedInsn& i, bool taken) {
  if (!s->cmp.valid) return;
  const uint64_t n = s->cmp.n;
  uint64_t most = ~uint64_t(0);
  switch (i.form) {
    case QFX86_JA_JB: case QFX86_JA_JZ: if (!taken) most = n; break;
    case QFX86_JNA_JB: case QFX86_JNA_JZ: if (taken) most = n; break;
    case QFX86_JNB_JB: case QFX86_JNB_JZ: if (!taken && n > 0) most = n - 1; break;
    case QFX86_JB_JB: case QFX86_JB_JZ: if (taken && n > 0) most = n - 1; break;
    default: break;
  }
  if (most >= kRgnacqMaxTableEntries) return;
  const uint32_t bound = uint32_t(most);
  if (s->cmp.mem) {
    s->memBounded = true;
    s->memKey = s->cmp.key;
    s->memSize = s->cmp.size;
    s->memBound = bound;
  } else if (s->cmp.size == 1) {
    Value& v = s->regs[s->cmp.reg];
    v.byteBound = Min(v.byteBound, bound);
  } else {
    // The compare saw the low 32 bits of a 32-bit compare; the index a table operand uses is
    // the whole register, zero-extended by the 32-bit write that made it in the code compilers
    // emit for a switch.
    Value& v = s->regs[s->cmp.reg];
    v.bound = Min(v.bound, bound);
    v.byteBound = Min(v.byteBound, bound);
  }
}

// One instruction's effect on the values; the jump itself is not handed here.
void Step(State* s, const qfx86_DecodedInsn& i, uint64_t next) {
  const uint32_t attrs = Attrs(i);
  const bool mem = IsMem(i);
  const uint32_t reg = Reg(i.reg), rm = Reg(i.rm);
  // A compare is consumed by the branch that follows it; anything else that writes the flags
  // replaces it.
  if (i.flagsWritten != 0) s->cmp.valid = false;
  switch (i.form) {
    case QFX86_CMP_EVIB: case QFX86_CMP_EVIZ: case QFX86_CMP_EBIB: case QFX86_CMP_EAXIZ: case QFX86_CMP_ALIB: {
      const int64_t n = Imm(i);
      const bool implicit = i.form == QFX86_CMP_EAXIZ || i.form == QFX86_CMP_ALIB;
      const uint32_t size = i.form == QFX86_CMP_EBIB || i.form == QFX86_CMP_ALIB ? 1u : i.opSize;
      if (n < 0 || (size == 2 && !mem) || (!implicit && !mem && size == 1 && HighByte(i.rm))) return;
      s->cmp = Compare{true, mem && !implicit, implicit ? kRax : rm, size, KeyOf(i, next), uint64_t(n)};
      return;
    }
    case QFX86_LEA_GVM: {
      uint64_t at;
      Value v;
      if (AddressWithoutIndex(*s, i, next, &at) && (i.flags & QFX86_INSN_INDEX) == 0) v = {kConst, at, 0, kNone, kNone};
      s->regs[reg] = v;
      return;
    }
    case QFX86_MOV_EAXIV: case QFX86_MOV_EBXIV: case QFX86_MOV_ECXIV: case QFX86_MOV_EDXIV:
    case QFX86_MOV_EDIIV: case QFX86_MOV_ESIIV: case QFX86_MOV_ESPIV: case QFX86_MOV_EBPIV:
    case QFX86_MOV_EVIZ: {
      if (mem) break;
      if (i.opSize < 4) {
        s->forget(rm);
        return;
      }
      uint64_t v = uint64_t(Imm(i));
      if (i.opSize == 4) v &= 0xFFFFFFFFu;
      s->regs[rm] = {kConst, v, 0, v < kNone ? uint32_t(v) : kNone, v < kNone ? uint32_t(v & 0xFF) : kNone};
      return;
    }
    case QFX86_MOV_EVGV: case QFX86_MOV_GVEV: {
      const uint32_t dst = i.form == QFX86_MOV_EVGV ? rm : reg, src = i.form == QFX86_MOV_EVGV ? reg : rm;
      if (mem && i.form == QFX86_MOV_EVGV) break;  // a store
      if (mem) {
        uint64_t table;
        uint32_t bound;
        Value v;
        if (i.opSize == 8 && TableOperand(*s, i, 3, &table, &bound)) v = {kTable8, table, 0, bound, kNone};
        else if (i.opSize == 4 && s->memBounded && s->memSize == 4 && s->memKey == KeyOf(i, next))
          v = {kUnknown, 0, 0, s->memBound, Min(s->memBound, 0xFF)};
        s->regs[dst] = v;
        return;
      }
      if (i.opSize == 8) {
        s->regs[dst] = s->regs[src];
      } else if (i.opSize == 4) {
        Value v = s->regs[src];
        // A 32-bit move keeps a bound and a constant's low half, not a table's meaning.
        if (v.kind == kConst) v.v &= 0xFFFFFFFFu;
        else v.kind = kUnknown;
        s->regs[dst] = v;
      } else {
        s->forget(dst);
      }
      return;
    }
    case QFX86_MOVZX_GVEB: {
      uint32_t bound = 255;
      if (mem) {
        if (s->memBounded && s->memSize == 1 && s->memKey == KeyOf(i, next)) bound = Min(bound, s->memBound);
      } else if (!HighByte(i.rm)) {
        bound = Min(bound, s->regs[rm].byteBound);
      }
      s->regs[reg] = {kUnknown, 0, 0, bound, bound};
      return;
    }
    case QFX86_MOVZX_GVEW: {
      uint32_t bound = kNone;
      if (mem && s->memBounded && s->memSize == 2 && s->memKey == KeyOf(i, next)) bound = s->memBound;
      s->regs[reg] = {kUnknown, 0, 0, bound, Min(bound, 0xFF)};
      return;
    }
    case QFX86_MOVSX_GVED: {
      uint64_t table;
      uint32_t bound;
      Value v;
      if (mem && i.opSize == 8 && TableOperand(*s, i, 2, &table, &bound)) {
        v = {kTable4, table, 0, bound, kNone};
      } else if (mem && i.opSize == 8 && i.disp == 0 && (i.flags & kAddrFlags) == (QFX86_INSN_BASE | QFX86_INSN_INDEX) &&
                 i.scale == 2 && s->regs[Reg(i.base)].kind == kUnknown) {
        const uint32_t x = s->regs[Reg(i.index)].bound;
        if (x < kRgnacqMaxTableEntries) v = {kTable4Reg, 0, Reg(i.base), x, kNone};
      }
      s->regs[reg] = v;
      return;
    }
    case QFX86_ADD_GVEV: case QFX86_ADD_EVGV: {
      if (mem) break;
      const uint32_t dst = i.form == QFX86_ADD_EVGV ? rm : reg, src = i.form == QFX86_ADD_EVGV ? reg : rm;
      const Value a = s->regs[dst], b = s->regs[src];
      Value v;
      if (i.opSize == 8 && a.kind == kTable4 && b.kind == kConst) v = {kTarget, a.v, b.v, a.bound, kNone};
      else if (i.opSize == 8 && b.kind == kTable4 && a.kind == kConst) v = {kTarget, b.v, a.v, b.bound, kNone};
      else if (i.opSize == 8 && a.kind == kTable4Reg && a.base == src && b.kind == kUnknown) v = {kTargetReg, 0, src, a.bound, kNone};
      else if (i.opSize == 8 && b.kind == kTable4Reg && b.base == dst && a.kind == kUnknown) v = {kTargetReg, 0, dst, b.bound, kNone};
      s->regs[dst] = v;
      return;
    }
    case QFX86_AND_EVIB: case QFX86_AND_EVIZ: case QFX86_AND_EAXIZ: {
      const int64_t n = Imm(i);
      const uint32_t dst = i.form == QFX86_AND_EAXIZ ? kRax : rm;
      if (mem && i.form != QFX86_AND_EAXIZ) break;
      const uint32_t before = s->regs[dst].bound;
      Value v;
      if (n >= 0 && i.opSize >= 4) v.bound = n < int64_t(kNone) ? Min(uint32_t(n), before) : before;
      if (v.bound != kNone) v.byteBound = Min(v.bound, 0xFF);
      s->regs[dst] = v;
      return;
    }
    default:
      break;
  }
  // What the instruction may write: its ModRM or opcode register (and VEX.vvvv, which a few
  // bit-manipulation forms write), the registers the implicit forms use, a store to memory,
  // and anything at all across a call or a system instruction. Branches, compares and tests
  // write none.
  if ((attrs & (QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_FAR_OR_SYSTEM)) != 0) {
    *s = State{};
    return;
  }
  if ((attrs & QFX86_ATTR_RELATIVE_BRANCH) != 0) return;
  switch (i.form) {
    case QFX86_CMP_EBGB: case QFX86_CMP_EVGV: case QFX86_CMP_GBEB: case QFX86_CMP_GVEV:
    case QFX86_TEST_EBGB: case QFX86_TEST_EBIB: case QFX86_TEST_EVGV: case QFX86_TEST_EVIZ: case QFX86_TEST_EAXIZ:
    case QFX86_TEST_ALIB: case QFX86_NOP: case QFX86_NOP_EV:
      return;
    default:
      break;
  }
  if (ImplicitRegisters(i.form)) {
    constexpr uint32_t kImplicit[] = {kRax, kRcx, kRdx, kRsi, kRdi};
    for (uint32_t r : kImplicit) s->forget(r);
  }
  if (i.modrmOffset != 0) s->forget(reg);
  if (!mem && (i.modrmOffset != 0 || (attrs & QFX86_ATTR_OPCODE_REG) != 0)) s->forget(rm);
  if ((i.flags & QFX86_INSN_VEX) != 0) s->forget(Reg(i.vvvv));
  if (mem) s->memBounded = false;
}

// Whether [at, at + bytes) lies in one private mapping the guest cannot write.
bool ReadOnlyPrivate(uint64_t at, uint64_t bytes) {
  if (at + bytes < at) return false;
  lkv_Vma* v = gLkvGuestMman.findVmaContaining(at);
  return v != nullptr && at + bytes <= v->end && (v->prot & LKV_PROT_READ) != 0 && (v->prot & LKV_PROT_WRITE) == 0 &&
         (v->flags & kMapShared) == 0;
}

// A table of offsets whose base register was set before the trace: the lea that sets it is
// looked for in the code before the jump, nearest first (lea disp(%rip), base: REX.W, 8d,
// ModRM 00 base 101), and a candidate is taken when it names read-only memory whose entries
// all lead into executable code near the jump. A wrong guess would cost the region some
// blocks, never a wrong turn.
constexpr uint32_t kBaseSearchBytes = 0x4000;
constexpr uint64_t kCaseReach = 0x40000;
constexpr uint32_t kBaseCandidates = 8;

// The table's entries, read at once: false when it does not lie in read-only private memory.
union TableCopy {
  uint64_t wide[kRgnacqMaxTableEntries];
  int32_t narrow[kRgnacqMaxTableEntries];
};
TableCopy gTable;

bool CopyTable(uint64_t table, uint32_t bound, uint32_t width) {
  const uint32_t bytes = (bound + 1) * width;
  return bound < kRgnacqMaxTableEntries && ReadOnlyPrivate(table, bytes) &&
         lkv_CopyFromGuestLocked(table, &gTable, bytes) == 0;
}

bool PlausibleTable(uint64_t table, uint32_t bound, uint64_t jump) {
  lkv_Vma* code = gLkvGuestMman.findVmaContaining(jump);
  if (code == nullptr || !CopyTable(table, bound, 4)) return false;
  for (uint32_t k = 0; k <= bound; ++k) {
    const uint64_t target = table + uint64_t(int64_t(gTable.narrow[k]));
    if (target + kCaseReach < jump || target > jump + kCaseReach || target < code->start || target >= code->end)
      return false;
  }
  return true;
}

// The window is read a chunk at a time from the jump back: the lea is mostly near.
constexpr uint32_t kBaseChunk = 1024;

bool GuessTableBase(uint32_t base, uint64_t jump, uint32_t bound, Value* out) {
  lkv_Vma* code = gLkvGuestMman.findVmaContaining(jump);
  if (code == nullptr || (code->prot & LKV_PROT_EXEC) == 0) return false;
  const uint64_t from = jump - code->start > kBaseSearchBytes ? jump - kBaseSearchBytes : code->start;
  const uint8_t rex = uint8_t(0x48 | ((base & 8) != 0 ? 4 : 0)), modrm = uint8_t(((base & 7) << 3) | 5);
  // Each chunk keeps the 6 bytes after it, so that a lea across two chunks is seen.
  uint8_t window[kBaseChunk + 6];
  uint32_t tried = 0;
  for (uint64_t end = jump; end > from && tried < kBaseCandidates;) {
    const uint64_t start = end - from > kBaseChunk ? end - kBaseChunk : from;
    const uint32_t n = uint32_t(jump - start < kBaseChunk + 6 ? jump - start : kBaseChunk + 6);
    if (lkv_CopyFromGuestLocked(start, window, n) != 0) return false;
    for (uint32_t k = uint32_t(end - start); k-- > 0 && tried < kBaseCandidates;) {
      if (k + 7 > n || window[k] != rex || window[k + 1] != 0x8d || window[k + 2] != modrm) continue;
      ++tried;
      int32_t disp;
      __builtin_memcpy(&disp, window + k + 3, 4);
      const uint64_t table = start + k + 7 + uint64_t(int64_t(disp));
      if (!PlausibleTable(table, bound, jump)) continue;
      *out = {kTarget, table, table, bound, kNone};
      return true;
    }
    end = start;
  }
  return false;
}

// The targets already taken from the table being read, hashed: an interpreter's table of 256
// entries names some two hundred distinct cases, and every profile's walk reads it from each
// of its cases' translations, so comparing each entry with all those before it cost more than
// the rest of the walk. A slot is in use when its stamp is the read's.
constexpr uint32_t kSeenSlots = 2 * kRgnacqMaxTableEntries;
static_assert((kSeenSlots & (kSeenSlots - 1)) == 0, "the slots are indexed by a mask");
uint64_t gSeenTarget[kSeenSlots];
uint32_t gSeenStamp[kSeenSlots];
uint32_t gSeenRead;

// Whether the target was taken before in this read; takes it when not.
bool SeenBefore(uint64_t target) {
  uint32_t i = uint32_t((target * 0x9E3779B97F4A7C15ull) >> 52) & (kSeenSlots - 1);
  for (; gSeenStamp[i] == gSeenRead; i = (i + 1) & (kSeenSlots - 1))
    if (gSeenTarget[i] == target) return true;
  gSeenStamp[i] = gSeenRead;
  gSeenTarget[i] = target;
  return false;
}

uint32_t ReadTable(const Value& v, uint64_t* targets, uint32_t capacity) {
  const uint32_t width = v.kind == kTable8 ? 8 : 4;
  if (!CopyTable(v.v, v.bound, width)) return 0;
  if (++gSeenRead == 0) {
    for (uint32_t& stamp : gSeenStamp) stamp = 0;
    gSeenRead = 1;
  }
  uint32_t count = 0;
  for (uint32_t k = 0; k <= v.bound && count < capacity; ++k) {
    const uint64_t target = width == 8 ? gTable.wide[k] : v.base + uint64_t(int64_t(gTable.narrow[k]));
    if (!SeenBefore(target)) targets[count++] = target;
  }
  return count;
}

// Most translations end otherwise: their last bytes are looked at before any decoding. A jump
// through a register ends in ff e0+r (after a REX byte or not); one through a table with no
// base in ff 24 with a SIB byte of base 101, then the displacement.
bool MayEndInTableJump(const rgnacq_CodeRange& last) {
  uint8_t tail[8] = {};
  const uint32_t n = last.length < sizeof tail ? last.length : uint32_t(sizeof tail);
  if (n < 2 || lkv_CopyFromGuestLocked(last.first + last.length - n, tail + sizeof tail - n, n) != 0) return false;
  const bool viaRegister = tail[6] == 0xff && (tail[7] & 0xf8) == 0xe0;
  const bool viaTable = tail[1] == 0xff && tail[2] == 0x24 && (tail[3] & 7) == 5;
  return viaRegister || viaTable;
}

}  // namespace

uint32_t rgnacq_JumpTableTargets(const rgnacq_CodeRange* ranges, uint32_t count, uint64_t* targets,
                                 uint32_t capacity, rgnacq_CodeRange* tableRead) {
  if (count == 0 || !MayEndInTableJump(ranges[count - 1])) return 0;
  State s;
  for (uint32_t r = 0; r < count; ++r) {
    const rgnacq_CodeRange& range = ranges[r];
    uint8_t bytes[15 + 16];
    uint32_t offset = 0;
    while (offset < range.length) {
      qfx86_DecodedInsn insn{};
      const uint64_t at = range.first + offset;
      const uint32_t avail = range.length - offset < 15 ? range.length - offset : 15;
      if (lkv_CopyFromGuestLocked(at, bytes, avail) != 0) return 0;
      qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
      if (qfx86_DecodeInstruction(&insn, bytes, avail) != QFX86_DECODE_OK || insn.length == 0) return 0;
      offset += insn.length;
      const uint64_t next = at + insn.length;
      if (offset < range.length) {
        Step(&s, insn, next);
        continue;
      }
      // The range's closing instruction: the jump of the last, a branch the trace passed in
      // the others.
      if (r + 1 == count) {
        if (insn.form != QFX86_JMP_EV) return 0;
        Value v;
        if (!IsMem(insn)) {
          v = s.regs[Reg(insn.rm)];
          if (v.kind == kTargetReg && !GuessTableBase(uint32_t(v.base), at, v.bound, &v)) return 0;
          if (v.kind != kTable8 && v.kind != kTarget) return 0;
        } else {
          uint64_t table;
          uint32_t bound;
          if (insn.opSize != 8 || !TableOperand(s, insn, 3, &table, &bound)) return 0;
          v = {kTable8, table, 0, bound, kNone};
        }
        const uint32_t found = ReadTable(v, targets, capacity);
        if (found != 0 && tableRead != nullptr) *tableRead = {v.v, (v.bound + 1) * (v.kind == kTable8 ? 8u : 4u)};
        return found;
      }
      if ((Attrs(insn) & QFX86_ATTR_CONDITIONAL) != 0 && (Attrs(insn) & QFX86_ATTR_RELATIVE_BRANCH) != 0) {
        const uint64_t target = next + uint64_t(Imm(insn));
        const uint64_t on = ranges[r + 1].first;
        if (on == next || on == target) PassBranch(&s, insn, on == target && target != next);
        s.cmp.valid = false;
      } else {
        Step(&s, insn, next);
      }
    }
  }
  return 0;
}
