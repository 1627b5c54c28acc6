#include "frontend/tests/zt_qir_eval.h"

#include <stdio.h>
#include <string.h>

#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_intops.h"
#include "ir/msem_calcflags.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"

uint8_t* zt_ProcessMemory(void*, uint64_t guestAddr, uint32_t) { return reinterpret_cast<uint8_t*>(guestAddr); }

uint64_t zt_Lane(const zt_Vec& v, uint32_t elemBytes, uint32_t lane) {
  const uint32_t bit = lane * elemBytes * 8;
  const uint64_t x = (bit < 64 ? v.lo : v.hi) >> (bit % 64);
  return elemBytes == 8 ? x : x & ((1ull << (8 * elemBytes)) - 1);
}

namespace {

uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

void SetLane(zt_Vec& v, uint32_t elemBytes, uint32_t lane, uint64_t x) {
  const uint32_t bit = lane * elemBytes * 8;
  uint64_t& word = bit < 64 ? v.lo : v.hi;
  const uint64_t mask = Mask(8 * elemBytes);
  word = (word & ~(mask << (bit % 64))) | ((x & mask) << (bit % 64));
}

uint64_t Pdep(uint64_t src, uint64_t mask) {
  uint64_t r = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    if (src & bit) r |= mask & -mask;
    mask &= mask - 1;
  }
  return r;
}
uint64_t Pext(uint64_t src, uint64_t mask) {
  uint64_t r = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    if (src & mask & -mask) r |= bit;
    mask &= mask - 1;
  }
  return r;
}

// The x86 flags of a logic result of `bits` bits with CF, OF and AF cleared.
void SetLogicFlags(uint64_t r, uint32_t bits) {
  msem_GuestContext* c = msem_CurrentContext();
  r &= Mask(bits);
  c->cf_ = 0;
  c->of_ = 0;
  c->af_ = 0;
  c->zf_ = r == 0;
  c->sf_ = (r >> (bits - 1)) & 1;
  c->pf_ = !(__builtin_popcount(unsigned(r & 0xff)) & 1);
}

// An x86 condition (rows 0-15 of kQirConds: each even row tests, the odd row after it
// negates) over the context's flag bytes.
bool CondHolds(uint32_t cond) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const bool cf = ctx->flagByte(0), zf = ctx->flagByte(2), sf = ctx->flagByte(3), of = ctx->flagByte(4),
             pf = ctx->flagByte(5);
  bool r = false;
  switch (cond >> 1) {
    case 0: r = zf; break;
    case 1: r = of; break;
    case 2: r = sf; break;
    case 3: r = cf; break;
    case 4: r = !cf && !zf; break;
    case 5: r = sf != of; break;
    case 6: r = !zf && sf == of; break;
    default: r = pf; break;
  }
  return (cond & 1) ? !r : r;
}

class Evaluator {
 public:
  Evaluator(const qir_Block* b, zt_Machine& m) : b_(b), m_(m) {
    if (++run_ == 0) {
      memset(written_, 0, sizeof written_);
      run_ = 1;
    }
  }

  zt_RunEnd Run() {
    if (m_.loadFlags) msemx86_SetFullFlags(m_.rflags);
    for (const qir_Oper& o : qir_LiveOpers(b_)) {
      const zt_RunEnd end = Step(o);
      if (end != zt_RunEnd::kDone || m_.exited) return end;
    }
    return zt_RunEnd::kDone;
  }

 private:
  uint64_t Val(qir_Arg a) const {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: return m_.qg[qir_ArgNumber(a)];
      case QIR_ARG_V: return Written(qir_ArgNumber(a)) ? v_[qir_ArgNumber(a)] : 0;
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b_, a);
      default: return 0;
    }
  }
  void Set(qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_QG) m_.qg[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_V) {
      v_[qir_ArgNumber(r)] = x;
      vv_[qir_ArgNumber(r)] = {};
      written_[qir_ArgNumber(r)] = run_;
    }
  }
  zt_Vec Vec(qir_Arg a) const {
    if (qir_ArgKindOf(a) == QIR_ARG_SIMDG) return {m_.simd[qir_ArgNumber(a)][0], m_.simd[qir_ArgNumber(a)][1]};
    if (qir_ArgKindOf(a) == QIR_ARG_V && Written(qir_ArgNumber(a))) return vv_[qir_ArgNumber(a)];
    return {};
  }
  void SetVec(qir_Arg r, zt_Vec x) {
    if (qir_ArgKindOf(r) == QIR_ARG_SIMDG) {
      m_.simd[qir_ArgNumber(r)][0] = x.lo;
      m_.simd[qir_ArgNumber(r)][1] = x.hi;
    }
    if (qir_ArgKindOf(r) == QIR_ARG_V) {
      vv_[qir_ArgNumber(r)] = x;
      v_[qir_ArgNumber(r)] = 0;
      written_[qir_ArgNumber(r)] = run_;
    }
  }
  // A V register not written in this run reads as zero; the stamps spare clearing the
  // files before every run.
  bool Written(uint32_t n) const { return written_[n] == run_; }

  zt_RunEnd Unsupported(uint16_t op, const std::string& why) {
    m_.unsupportedOpcode = op;
    if (m_.error.empty()) m_.error = why;
    return zt_RunEnd::kUnsupported;
  }
  zt_RunEnd NoEval(uint16_t op) {
    return Unsupported(op, std::string("no evaluation of ") + kQirOperDescs[op].name_);
  }

  // Memory: false when the access faults.
  bool Access(uint64_t addr, uint32_t size, bool write) {
    m_.accesses.push_back({addr, size, write});
    if (Direct(addr, size) != nullptr) return true;
    for (uint32_t i = 0; i < size; ++i)
      if (m_.mem.find(addr + i) == m_.mem.end()) {
        m_.faultAddr = addr + i;
        if (m_.error.empty()) {
          char buf[96];
          snprintf(buf, sizeof buf, "access of %u bytes at 0x%llx outside the test memory", size,
                   (unsigned long long)addr);
          m_.error = buf;
        }
        return false;
      }
    return true;
  }
  uint8_t* Direct(uint64_t addr, uint32_t size) {
    if (m_.memory != nullptr) return m_.memory(m_.memoryUser, addr, size);
    for (zt_Window& w : m_.windows)
      if (addr >= w.addr_ && addr + size <= w.addr_ + w.bytes_.size()) return &w.bytes_[addr - w.addr_];
    return nullptr;
  }
  // Accesses of routines modelled here: the routine's own reads and writes are not the
  // block's, so they are not recorded.
  uint64_t Peek(uint64_t addr, uint32_t size) {
    uint64_t x = 0;
    if (const uint8_t* p = Direct(addr, size))
      memcpy(&x, p, size);
    else
      x = m_.peek(addr, size);
    return x;
  }
  void Poke(uint64_t addr, uint32_t size, uint64_t x) {
    if (uint8_t* p = Direct(addr, size))
      memcpy(p, &x, size);
    else
      m_.poke(addr, size, x);
  }
  bool Load(uint64_t addr, uint32_t size, uint64_t* x) {
    if (!Access(addr, size, false)) return false;
    *x = Peek(addr, size);
    return true;
  }
  bool Store(uint64_t addr, uint32_t size, uint64_t x) {
    if (!Access(addr, size, true)) return false;
    Poke(addr, size, x);
    return true;
  }

  // Flags computed by the lazy-flag routines; an OCP code of kQirOcpCount marks them
  // unknown.
  void DefineFlags(uint32_t ocp, uint64_t r, uint64_t src, uint32_t mask) {
    if (ocp >= kQirOcpCount) {
      m_.flagsUnknown = true;
      return;
    }
    kCalcFlagsTable.materialise_[ocp](r, src, mask);
  }

  void Exit(uint64_t target) {
    m_.rip = target;
    m_.exited = true;
  }

  // One atomic read-modify-write of the kinds of the atomic opers' extra word (4 is the
  // reverse subtract of the "Atomic Rsub" routines); {old, new} cut to the size.
  bool Rmw(uint32_t kind, uint64_t addr, uint64_t value, uint64_t expected, uint32_t size, uint64_t* old,
           uint64_t* now) {
    *old = Peek(addr, size);
    const uint64_t mask = Mask(8 * size);
    uint64_t r = *old;
    switch (kind) {
      case kQfx86AtomicXchg: r = value; break;
      case kQfx86AtomicCas: r = *old == (expected & mask) ? value : *old; break;
      case kQfx86AtomicAdd: r = *old + value; break;
      case kQfx86AtomicSub: r = *old - value; break;
      case 4: r = value - *old; break;
      case kQfx86AtomicAnd: r = *old & value; break;
      case kQfx86AtomicOr: r = *old | value; break;
      case kQfx86AtomicXor: r = *old ^ value; break;
      default: return false;
    }
    Poke(addr, size, r);
    *now = r & mask;
    return true;
  }

  // The runtime routines the handlers call, as their descriptors define them.
  bool Model(uint32_t id) {
    const uint64_t* a = m_.args;
    msem_GuestContext* c = msem_CurrentContext();
    uint64_t old = 0, now = 0;
    if (id >= 258 && id < 286) {  // "Atomic Add8" .. "Atomic Xchg64", four sizes a family
      static constexpr uint32_t kKinds[] = {kQfx86AtomicAdd, kQfx86AtomicSub, 4, kQfx86AtomicAnd,
                                            kQfx86AtomicOr,  kQfx86AtomicXor, kQfx86AtomicXchg};
      const uint32_t family = (id - 258) / 4, size = 1u << ((id - 258) % 4);
      Rmw(kKinds[family], a[0], a[1], 0, size, &old, &now);
      m_.result = family == 6 ? old : now;  // all but Xchg return the new value
      return true;
    }
    switch (id) {
      case 187: case 188: case 189: case 190:  // "LOCK Cmpxchg8" .. 64: (address, new, expected) -> old
        Rmw(kQfx86AtomicCas, a[0], a[1], a[2], 1u << (id - 187), &old, &now);
        m_.result = old;
        return true;
      case kQfx86McallLockBtc: case kQfx86McallLockBts: case kQfx86McallLockBtr: {  // -> the old unit
        const uint32_t size = uint32_t(a[1]);
        old = Peek(a[0], size);
        const uint64_t bit = uint64_t(1) << (a[2] & (8 * size - 1));
        Poke(a[0], size, id == kQfx86McallLockBtc ? old ^ bit : id == kQfx86McallLockBts ? old | bit : old & ~bit);
        m_.result = old;
        return true;
      }
      case kQfx86McallRclReg: m_.result = msemx86_RclReg(a[0], a[1], a[2]); return true;
      case kQfx86McallRcrReg: m_.result = msemx86_RcrReg(a[0], a[1], a[2]); return true;
      case kQfx86McallRclMem:
      case kQfx86McallRcrMem: {  // flat segments: the effective address is the address
        const uint32_t size = uint32_t(a[3]);
        const uint64_t v = Peek(a[0], size);
        Poke(a[0], size, id == kQfx86McallRclMem ? msemx86_RclReg(v, a[2], size) : msemx86_RcrReg(v, a[2], size));
        return true;
      }
      case kQfx86McallCmpxchg8b: case kQfx86McallCmpxchg16b:
      case kQfx86McallLockCmpxchg8b: case kQfx86McallLockCmpxchg16b: {
        const bool wide = id == kQfx86McallCmpxchg16b || id == kQfx86McallLockCmpxchg16b;
        const uint32_t half = wide ? 8 : 4;
        const uint64_t lo = Peek(a[0], half), hi = Peek(a[0] + half, half), mask = Mask(8 * half);
        const bool equal = lo == (m_.qg[QIR_QG_RAX] & mask) && hi == (m_.qg[QIR_QG_RDX] & mask);
        if (equal) {
          Poke(a[0], half, m_.qg[QIR_QG_RBX]);
          Poke(a[0] + half, half, m_.qg[QIR_QG_RCX]);
        } else {
          m_.qg[QIR_QG_RAX] = lo;
          m_.qg[QIR_QG_RDX] = hi;
        }
        c->zf_ = equal;
        return true;
      }
      case kQfx86McallPopcnt: {
        const uint64_t src = a[0] & Mask(8 * uint32_t(a[1]));
        m_.result = uint64_t(__builtin_popcountll(src));
        SetLogicFlags(1, 8);
        c->zf_ = src == 0;
        c->pf_ = 0;
        return true;
      }
      case kQfx86McallBextr: {
        const uint32_t bits = 8 * uint32_t(a[2]), start = a[1] & 0xff, len = (a[1] >> 8) & 0xff;
        const uint64_t src = a[0] & Mask(bits);
        m_.result = start >= bits ? 0 : (src >> start) & Mask(len);
        SetLogicFlags(m_.result, bits);
        return true;
      }
      case kQfx86McallPdep:
      case kQfx86McallPext: {
        const uint32_t bits = 8 * uint32_t(a[2]);
        m_.result = (id == kQfx86McallPdep ? Pdep(a[0], a[1] & Mask(bits)) : Pext(a[0], a[1] & Mask(bits))) &
                    Mask(bits);
        return true;
      }
      case 179:  // "Get Full Flags"
        m_.result = msemx86_GetFullFlags();
        return true;
      default:
        return false;
    }
  }

  zt_RunEnd Call(uint16_t op, uint32_t id) {
    m_.calls.push_back({op, id, std::vector<uint64_t>(m_.args, m_.args + 5)});
    if (m_.mcallHook != nullptr && m_.mcallHook(m_, id, m_.mcallUser)) return zt_RunEnd::kDone;
    if (!m_.modelRoutines) {
      m_.result = m_.nextResult;
      return zt_RunEnd::kDone;
    }
    if (Model(id)) return zt_RunEnd::kDone;
    return Unsupported(op, kZtNoRoutine);
  }

  static uint32_t OcpOfAlu(uint16_t op) {
    switch (op) {
      case QIR_ADD32: return QIR_OCP_ADD32;
      case QIR_ADD64: return QIR_OCP_ADD64;
      case QIR_SUB32: return QIR_OCP_SUB32;
      case QIR_SUB64: return QIR_OCP_SUB64;
      case QIR_AND32: case QIR_OR32: case QIR_XOR32: return QIR_OCP_LOGIC32;
      case QIR_AND64: case QIR_OR64: case QIR_XOR64: return QIR_OCP_LOGIC64;
      default: return kQirOcpCount;
    }
  }

  static bool Wide(uint16_t op) {
    switch (op) {
      case QIR_MOV64: case QIR_ADD64: case QIR_SUB64: case QIR_OR64: case QIR_XOR64: case QIR_AND64:
      case QIR_MUL64: case QIR_SHL64: case QIR_SHR64: case QIR_SAR64: case QIR_ROL64: case QIR_ROR64:
      case QIR_UDIV64: case QIR_UMOD64: case QIR_SDIV64: case QIR_SMOD64: case QIR_UMMUL64:
      case QIR_SMMUL64: case QIR_REV64: case QIR_LEA64: case QIR_BCMP64: case QIR_MERGEZ64:
      case QIR_MERGECC64: case QIR_GETF64: case QIR_LOADIA64: case QIR_STOREDB64:
        return true;
      default:
        return false;
    }
  }

  zt_RunEnd Step(const qir_Oper& o) {
    const uint16_t op = o.opcode_;
    const uint64_t a = Val(o.op1_), c = Val(o.op2_), d = Val(o.op3_);
    const bool w = Wide(op);
    const uint32_t bits = w ? 64 : 32;
    auto fit = [&](uint64_t x) { return w ? x : uint64_t(uint32_t(x)); };
    auto sgn = [&](uint64_t x) { return w ? int64_t(x) : int64_t(int32_t(uint32_t(x))); };
    // Flag-defining opers other than the ALU pairs and calcflags.
    if (o.flagsMask_ != 0 && op != QIR_CALCFLAGS && OcpOfAlu(op) == kQirOcpCount) m_.flagsUnknown = true;
    switch (op) {
      case QIR_ENTER: case QIR_PUTRC: case QIR_GETDJHE: case QIR_GETRC_RET:
        return zt_RunEnd::kDone;
      case QIR_MOV32: case QIR_MOV64: Set(o.res_, fit(a)); break;
      case QIR_ADD32: case QIR_ADD64: case QIR_SUB32: case QIR_SUB64: case QIR_OR32: case QIR_OR64:
      case QIR_XOR32: case QIR_XOR64: case QIR_AND32: case QIR_AND64: {
        uint64_t r = 0;
        switch (op) {
          case QIR_ADD32: case QIR_ADD64: r = a + c; break;
          case QIR_SUB32: case QIR_SUB64: r = a - c; break;
          case QIR_OR32: case QIR_OR64: r = a | c; break;
          case QIR_XOR32: case QIR_XOR64: r = a ^ c; break;
          default: r = a & c; break;
        }
        r = fit(r);
        Set(o.res_, r);
        if (o.flagsMask_ != 0) DefineFlags(OcpOfAlu(op), r, c, o.flagsMask_);
        break;
      }
      case QIR_MUL32: case QIR_MUL64: Set(o.res_, fit(a * c)); break;
      // Register counts are taken modulo the width, as the host's shifts do.
      case QIR_SHL32: case QIR_SHL64: Set(o.res_, fit(a << (c & (bits - 1)))); break;
      case QIR_SHR32: case QIR_SHR64: Set(o.res_, fit(a) >> (c & (bits - 1))); break;
      case QIR_SAR32: case QIR_SAR64: Set(o.res_, fit(uint64_t(sgn(a) >> (c & (bits - 1))))); break;
      case QIR_ROL32: case QIR_ROL64: case QIR_ROR32: case QIR_ROR64: {
        const uint32_t n = uint32_t(c) & (bits - 1);
        const uint64_t x = fit(a);
        const bool left = op == QIR_ROL32 || op == QIR_ROL64;
        Set(o.res_, n == 0 ? x : fit(left ? (x << n) | (x >> (bits - n)) : (x >> n) | (x << (bits - n))));
        break;
      }
      case QIR_UMMUL32: Set(o.res_, (uint64_t(uint32_t(a)) * uint32_t(c)) >> 32); break;
      case QIR_UMMUL64: Set(o.res_, uint64_t((unsigned __int128)a * c >> 64)); break;
      case QIR_SMMUL32: Set(o.res_, uint32_t(uint64_t((sgn(a) * sgn(c)) >> 32))); break;
      case QIR_SMMUL64: Set(o.res_, uint64_t((__int128)int64_t(a) * int64_t(c) >> 64)); break;
      case QIR_UDIV32: case QIR_UDIV64: case QIR_UMOD32: case QIR_UMOD64:
      case QIR_SDIV32: case QIR_SDIV64: case QIR_SMOD32: case QIR_SMOD64: {
        if (fit(c) == 0) return Unsupported(op, "division by zero");
        const bool isSigned = op == QIR_SDIV32 || op == QIR_SDIV64 || op == QIR_SMOD32 || op == QIR_SMOD64;
        const bool isMod = op == QIR_UMOD32 || op == QIR_UMOD64 || op == QIR_SMOD32 || op == QIR_SMOD64;
        uint64_t r;
        if (isSigned) {
          const __int128 x = sgn(a), y = sgn(c);
          r = uint64_t(isMod ? x % y : x / y);
        } else {
          r = isMod ? fit(a) % fit(c) : fit(a) / fit(c);
        }
        Set(o.res_, fit(r));
        break;
      }
      case QIR_LEA32: case QIR_LEA64: Set(o.res_, fit(a + (c << (o.extra_ & 63)) + d)); break;
      case QIR_SXT8_32: Set(o.res_, uint32_t(int32_t(int8_t(a)))); break;
      case QIR_SXT8_64: Set(o.res_, uint64_t(int64_t(int8_t(a)))); break;
      case QIR_SXT16_32: Set(o.res_, uint32_t(int32_t(int16_t(a)))); break;
      case QIR_SXT16_64: Set(o.res_, uint64_t(int64_t(int16_t(a)))); break;
      case QIR_SXT32_64: Set(o.res_, uint64_t(int64_t(int32_t(a)))); break;
      case QIR_ZXT8: Set(o.res_, a & 0xFF); break;
      case QIR_ZXT16: Set(o.res_, a & 0xFFFF); break;
      case QIR_REV32: Set(o.res_, __builtin_bswap32(uint32_t(a))); break;
      case QIR_REV64: Set(o.res_, __builtin_bswap64(a)); break;
      case QIR_LZCNT32: Set(o.res_, uint32_t(a) == 0 ? 32 : __builtin_clz(uint32_t(a))); break;
      case QIR_LZCNT64: Set(o.res_, a == 0 ? 64 : __builtin_clzll(a)); break;
      case QIR_TZCNT32: Set(o.res_, uint32_t(a) == 0 ? 32 : __builtin_ctz(uint32_t(a))); break;
      case QIR_TZCNT64: Set(o.res_, a == 0 ? 64 : __builtin_ctzll(a)); break;
      case QIR_INSF: {
        const uint32_t s = a & 0xFF, t = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        Set(o.res_, (d & ~(Mask(len) << t)) | (((c >> s) & Mask(len)) << t));
        break;
      }
      case QIR_GETF32: case QIR_GETF64: {  // spec: start, length, bit 24 sign-extends
        const uint32_t s = a & 0xFF, len = (a >> 16) & 0xFF;
        uint64_t x = (c >> s) & Mask(len);
        if ((a >> 24) & 1 && len > 0 && len < 64 && ((x >> (len - 1)) & 1)) x |= ~Mask(len);
        Set(o.res_, fit(x));
        break;
      }
      case QIR_EXTR32: {
        const uint32_t n = uint32_t(d) & 63;
        const uint64_t both = (uint64_t(uint32_t(a)) << 32) | uint32_t(c);
        Set(o.res_, uint32_t(both >> n));
        break;
      }
      case QIR_EXTR64: {
        const uint32_t n = uint32_t(d) & 127;
        const unsigned __int128 both = ((unsigned __int128)a << 64) | c;
        Set(o.res_, uint64_t(both >> n));
        break;
      }
      case QIR_BCMP32: case QIR_BCMP64: {
        bool r;
        switch (a) {
          case QIR_BCMP_COND_INT_Z: r = fit(c) == 0; break;
          case QIR_BCMP_COND_INT_NZ: r = fit(c) != 0; break;
          case QIR_BCMP_COND_INT_E: r = fit(c) == fit(d); break;
          case QIR_BCMP_COND_INT_NE: r = fit(c) != fit(d); break;
          case QIR_BCMP_COND_INT_SIGN_L: r = sgn(c) < sgn(d); break;
          case QIR_BCMP_COND_INT_SIGN_NL: r = sgn(c) >= sgn(d); break;
          case QIR_BCMP_COND_INT_UNSIGN_L: r = fit(c) < fit(d); break;
          case QIR_BCMP_COND_INT_UNSIGN_NL: r = fit(c) >= fit(d); break;
          default: return Unsupported(op, "bcmp condition");
        }
        Set(o.res_, r ? 1 : 0);
        break;
      }
      case QIR_MERGEZ32: case QIR_MERGEZ64: Set(o.res_, fit(fit(d) != 0 ? a : c)); break;
      case QIR_MERGECC32: case QIR_MERGECC64:
        if (m_.flagsUnknown || d > QIR_COND_NP_X86) return NoEval(op);
        Set(o.res_, fit(CondHolds(uint32_t(d)) ? a : c));
        break;
      case QIR_GETFLAG:
        if (m_.flagsUnknown || a > 6) return NoEval(op);
        Set(o.res_, msem_CurrentContext()->flagByte(int(a)));
        break;
      case QIR_CALCFLAGS:
        if (a >= kQirOcpCount) return Unsupported(op, "OCP code " + std::to_string(a));
        m_.flagsUnknown = false;
        DefineFlags(uint32_t(a), c, d, o.flagsMask_);
        break;
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64: {
        uint64_t x = 0;
        if (!Load(a, 1u << (op - QIR_LOAD8), &x)) return zt_RunEnd::kFault;
        Set(o.res_, x);
        break;
      }
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
        if (!Store(a, 1u << (op - QIR_STORE8), c)) return zt_RunEnd::kFault;
        break;
      case QIR_STOREZ8: case QIR_STOREZ16: case QIR_STOREZ32: case QIR_STOREZ64:
        if (d == 0 && !Store(a, 1u << (op - QIR_STOREZ8), c)) return zt_RunEnd::kFault;
        break;
      case QIR_LOADIA32: case QIR_LOADIA64: {
        const uint32_t size = w ? 8 : 4;
        uint64_t x = 0;
        if (!Load(a, size, &x)) return zt_RunEnd::kFault;
        // The stack pointer moves first, so `pop rsp` keeps the popped value.
        Set(o.op1_, fit(a + size));
        Set(o.res_, x);
        break;
      }
      case QIR_STOREDB32: case QIR_STOREDB64: {
        const uint32_t size = w ? 8 : 4;
        const uint64_t slot = fit(a - size);
        if (!Store(slot, size, c)) return zt_RunEnd::kFault;
        Set(o.op1_, slot);
        break;
      }
      case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32: case QIR_ATOMIC_RES_64:
      case QIR_ATOMIC_ARG_8: case QIR_ATOMIC_ARG_16: case QIR_ATOMIC_ARG_32: case QIR_ATOMIC_ARG_64: {
        const bool res = op <= QIR_ATOMIC_RES_64;
        const uint32_t size = 1u << (op - (res ? QIR_ATOMIC_RES_8 : QIR_ATOMIC_ARG_8));
        if (!Access(a, size, false) || !Access(a, size, true)) return zt_RunEnd::kFault;
        uint64_t old = 0, now = 0;
        if (!Rmw(o.extra_, a, c, d, size, &old, &now)) return Unsupported(op, "atomic kind " + std::to_string(o.extra_));
        Set(o.res_, res ? now : old);
        break;
      }
      case QIR_SMOV: {
        const qir_SimdFormatArg f{o.extra_};
        const uint32_t e = 1u << f.elementSizeCode(), lane = f.selector(), kind = (o.extra_ >> 6) & 3;
        if (kind == 1) {
          Set(o.res_, zt_Lane(Vec(o.op1_), e, lane));
        } else if (kind == 0) {
          zt_Vec x = Vec(o.op2_);
          SetLane(x, e, lane, a);
          SetVec(o.res_, x);
        } else {
          return NoEval(op);
        }
        break;
      }
      case QIR_PSHIFT: {
        const qir_SimdFormatArg f{o.extra_};
        const uint32_t e = 1u << f.elementSizeCode();
        if (f.selector() != 2 || qir_ArgKindOf(o.op2_) != QIR_ARG_S) return NoEval(op);
        const zt_Vec x = Vec(o.op1_);
        zt_Vec r;
        for (uint32_t i = 0; i < 16 / e; ++i) {
          const uint64_t lane = zt_Lane(x, e, i);
          const int64_t s = e == 8 ? int64_t(lane) : int64_t(int32_t(uint32_t(lane)));
          SetLane(r, e, i, uint64_t(s >> c));
        }
        SetVec(o.res_, r);
        break;
      }
      case QIR_PAND: {
        const zt_Vec x = Vec(o.op1_), y = Vec(o.op2_);
        SetVec(o.res_, {x.lo & y.lo, x.hi & y.hi});
        break;
      }
      case QIR_PLOAD: {
        const uint32_t size = 1u << ((o.extra_ >> 12) & 7);
        if (!Access(a, size, false)) return zt_RunEnd::kFault;
        zt_Vec x;
        x.lo = Peek(a, size < 8 ? size : 8);
        if (size > 8) x.hi = Peek(a + 8, size - 8);
        SetVec(o.res_, x);
        break;
      }
      case QIR_PSTORE: {
        const uint32_t size = 1u << ((o.extra_ >> 12) & 7);
        if (!Access(a, size, true)) return zt_RunEnd::kFault;
        const zt_Vec x = Vec(o.op2_);
        Poke(a, size < 8 ? size : 8, x.lo);
        if (size > 8) Poke(a + 8, size - 8, x.hi);
        break;
      }
      case QIR_PUTARG:
        if (c < 8) m_.args[c] = a;
        break;
      case QIR_MCALL: {
        const zt_RunEnd end = Call(op, uint32_t(a));
        for (uint64_t& x : m_.args) x = 0;
        return end;
      }
      case QIR_MFALLBACKZ: case QIR_MFALLBACKNZ:
        if ((c == 0) == (op == QIR_MFALLBACKZ)) {
          m_.calls.push_back({op, uint32_t(a), std::vector<uint64_t>(m_.args, m_.args + 5)});
          return zt_RunEnd::kFallback;
        }
        break;
      case QIR_GETRES: Set(o.res_, m_.result); break;
      case QIR_GETDCHE_ADDR: Set(o.res_, a); break;
      case QIR_JMP: case QIR_CALL: case QIR_DCALL: Exit(a); break;
      case QIR_JMPCC:
        if (m_.flagsUnknown) return NoEval(op);
        if (CondHolds(uint32_t(d))) Exit(a);
        break;
      case QIR_JMPZ:
        if (d == 0) Exit(a);
        break;
      case QIR_JMPNZ:
        if (d != 0) Exit(a);
        break;
      case QIR_MJMP: Exit(m_.qg[QIR_QG_EIP]); break;
      default: return NoEval(op);
    }
    return zt_RunEnd::kDone;
  }

  const qir_Block* b_;
  zt_Machine& m_;
  static inline uint64_t v_[kQirMaxVregs];
  static inline zt_Vec vv_[kQirMaxVregs];
  static inline uint32_t written_[kQirMaxVregs];
  static inline uint32_t run_ = 0;
};

}  // namespace

zt_RunEnd zt_Run(const qir_Block* b, zt_Machine& m) { return Evaluator(b, m).Run(); }
