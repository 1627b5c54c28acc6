#pragma once
// A small executor of the integer QIR the front-end handlers produce, for tests that run
// the translated form of an instruction and compare the outcome with the real CPU's (the
// x86 semantic corpus). Guest registers are an array, guest memory is this process's
// memory at the guest addresses, and the x86 flags live in the calling thread's guest
// context, where the lazy-flags routines of the semantics runtime compute them: every
// calcflags oper and every flag-defining ALU oper is materialised at once.
//
// It is a model of what the mapper's lowering does, kept as plain as possible; the
// runtime routines the handlers call are modelled by what their descriptors promise
// (the rotates through carry are the runtime's own). Opers it does not know stop the run
// with a message, so an unexpected oper cannot pass unnoticed.
#include <stdint.h>
#include <string.h>

#include <string>

#include "frontend/qfx86_intops.h"
#include "ir/qir.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"

struct zt_QirMachine {
  uint64_t qg_[kQirGuestRegCount] = {};
  uint64_t v_[kQirMaxVregs] = {};
  uint64_t args_[5] = {};
  uint64_t result_ = 0;
  bool exited_ = false;  // an mjmp or jmp left the block
  std::string error_;
};

namespace zt_qir_exec {

inline uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

inline uint64_t Load(uint64_t addr, uint32_t size) {
  uint64_t v = 0;
  memcpy(&v, reinterpret_cast<const void*>(addr), size);
  return v;
}
inline void Store(uint64_t addr, uint64_t value, uint32_t size) {
  memcpy(reinterpret_cast<void*>(addr), &value, size);
}

inline bool CondHolds(uint32_t cond) {
  msem_GuestContext* c = msem_CurrentContext();
  bool r;
  switch (cond & ~1u) {
    case QIR_COND_Z_X86: r = c->zf_; break;
    case QIR_COND_O_X86: r = c->of_; break;
    case QIR_COND_S_X86: r = c->sf_; break;
    case QIR_COND_C_X86: r = c->cf_; break;
    case QIR_COND_A_X86: r = !c->cf_ && !c->zf_; break;
    case QIR_COND_L_X86: r = c->sf_ != c->of_; break;
    case QIR_COND_G_X86: r = !c->zf_ && c->sf_ == c->of_; break;
    case QIR_COND_P_X86: r = c->pf_; break;
    default: r = false; break;
  }
  // Each even row tests the condition, the odd row after it its negation.
  return (cond & 1) ? !r : r;
}

inline uint64_t Popcount(uint64_t x) { return uint64_t(__builtin_popcountll(x)); }

inline uint64_t Pdep(uint64_t src, uint64_t mask) {
  uint64_t r = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    const uint64_t low = mask & -mask;
    if (src & bit) r |= low;
    mask &= mask - 1;
  }
  return r;
}
inline uint64_t Pext(uint64_t src, uint64_t mask) {
  uint64_t r = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    const uint64_t low = mask & -mask;
    if (src & low) r |= bit;
    mask &= mask - 1;
  }
  return r;
}

// The x86 flags of a logic result of `bits` bits with CF, OF and AF cleared.
inline void SetLogicFlags(uint64_t r, uint32_t bits, bool cf) {
  msem_GuestContext* c = msem_CurrentContext();
  r &= Mask(bits);
  c->cf_ = cf;
  c->of_ = 0;
  c->af_ = 0;
  c->zf_ = r == 0;
  c->sf_ = (r >> (bits - 1)) & 1;
  c->pf_ = !(__builtin_popcount(unsigned(r & 0xff)) & 1);
}

// The runtime routines the integer handlers call, as their descriptors define them.
inline bool Macrocall(zt_QirMachine* m, uint32_t id) {
  const uint64_t* a = m->args_;
  msem_GuestContext* c = msem_CurrentContext();
  if (id >= 258 && id < 282) {  // Atomic Add/Sub/Rsub/And/Or/Xor: returns the new value
    const uint32_t kind = (id - 258) / 4, size = 1u << ((id - 258) % 4);
    const uint64_t old = Load(a[0], size);
    uint64_t r = 0;
    switch (kind) {
      case 0: r = old + a[1]; break;
      case 1: r = old - a[1]; break;
      case 2: r = a[1] - old; break;
      case 3: r = old & a[1]; break;
      case 4: r = old | a[1]; break;
      default: r = old ^ a[1]; break;
    }
    Store(a[0], r, size);
    m->result_ = r & Mask(8 * size);
    return true;
  }
  switch (id) {
    case 187: case 188: case 189: case 190: {  // LOCK Cmpxchg: returns the old value
      const uint32_t size = 1u << (id - 187);
      const uint64_t old = Load(a[0], size);
      if (old == (a[2] & Mask(8 * size))) Store(a[0], a[1], size);
      m->result_ = old;
      return true;
    }
    case 195: case 196: case 197: {  // LOCK Btc/Bts/Btr(mem): returns the old unit
      const uint32_t size = uint32_t(a[1]);
      const uint64_t old = Load(a[0], size);
      const uint64_t bit = uint64_t(1) << (a[2] & (8 * size - 1));
      Store(a[0], id == 195 ? old ^ bit : id == 196 ? old | bit : old & ~bit, size);
      m->result_ = old;
      return true;
    }
    case kQfx86McallRclReg:
      m->result_ = msemx86_RclReg(a[0], a[1], a[2]);
      return true;
    case kQfx86McallRcrReg:
      m->result_ = msemx86_RcrReg(a[0], a[1], a[2]);
      return true;
    case kQfx86McallRclMem:
    case kQfx86McallRcrMem: {  // flat segments: the effective address is the address
      const uint32_t size = uint32_t(a[3]);
      const uint64_t v = Load(a[0], size);
      Store(a[0], id == kQfx86McallRclMem ? msemx86_RclReg(v, a[2], size)
                                          : msemx86_RcrReg(v, a[2], size), size);
      return true;
    }
    case kQfx86McallCmpxchg8b: case kQfx86McallCmpxchg16b:
    case kQfx86McallLockCmpxchg8b: case kQfx86McallLockCmpxchg16b: {
      const bool wide = id == kQfx86McallCmpxchg16b || id == kQfx86McallLockCmpxchg16b;
      const uint32_t half = wide ? 8 : 4;
      const uint64_t lo = Load(a[0], half), hi = Load(a[0] + half, half);
      const uint64_t m32 = Mask(8 * half);
      const bool equal = lo == (m->qg_[QIR_QG_RAX] & m32) && hi == (m->qg_[QIR_QG_RDX] & m32);
      if (equal) {
        Store(a[0], m->qg_[QIR_QG_RBX], half);
        Store(a[0] + half, m->qg_[QIR_QG_RCX], half);
      } else {
        m->qg_[QIR_QG_RAX] = lo;
        m->qg_[QIR_QG_RDX] = hi;
      }
      c->zf_ = equal;
      return true;
    }
    case kQfx86McallPopcnt: {
      const uint32_t bits = 8 * uint32_t(a[1]);
      m->result_ = Popcount(a[0] & Mask(bits));
      SetLogicFlags(1, 8, false);
      c->zf_ = (a[0] & Mask(bits)) == 0;
      c->pf_ = 0;
      return true;
    }
    case kQfx86McallBextr: {
      const uint32_t bits = 8 * uint32_t(a[2]);
      const uint32_t start = a[1] & 0xff, len = (a[1] >> 8) & 0xff;
      const uint64_t src = a[0] & Mask(bits);
      const uint64_t r = start >= bits ? 0 : (src >> start) & Mask(len);
      m->result_ = r;
      SetLogicFlags(r, bits, false);
      return true;
    }
    case kQfx86McallPdep:
    case kQfx86McallPext: {
      const uint32_t bits = 8 * uint32_t(a[2]);
      m->result_ = (id == kQfx86McallPdep ? Pdep(a[0], a[1] & Mask(bits))
                                          : Pext(a[0], a[1] & Mask(bits))) & Mask(bits);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zt_qir_exec

// Runs the live opers of the block; false with m->error_ set at the first oper it cannot
// run. The guest registers are m->qg_; the flags are the current thread's context bytes.
inline bool zt_QirExecute(const qir_Block* b, zt_QirMachine* m) {
  using namespace zt_qir_exec;
  msem_GuestContext* ctx = msem_CurrentContext();
  auto val = [&](qir_Arg a) -> uint64_t {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: return m->qg_[qir_ArgNumber(a)];
      case QIR_ARG_V: return m->v_[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b, a);
      default: return 0;
    }
  };
  auto set = [&](qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_QG) m->qg_[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_V) m->v_[qir_ArgNumber(r)] = x;
  };
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    const uint16_t op = o.opcode_;
    const uint64_t x = val(o.op1_), y = val(o.op2_), z = val(o.op3_);
    // Pairs: even opcode 32-bit, odd 64-bit for the ALU, shift, move and merge families.
    auto w64 = [&](uint16_t first) { return (op - first) & 1; };
    auto fit = [&](uint16_t first, uint64_t r) { return w64(first) ? r : uint64_t(uint32_t(r)); };
    switch (op) {
      case QIR_ADD32: case QIR_ADD64: case QIR_SUB32: case QIR_SUB64: case QIR_OR32:
      case QIR_OR64: case QIR_XOR32: case QIR_XOR64: case QIR_AND32: case QIR_AND64: {
        const bool wide = w64(QIR_ADD32);
        uint64_t r = 0;
        uint32_t ocp = 0;
        switch ((op - QIR_ADD32) / 2) {
          case 0: r = x + y; ocp = QIR_OCP_ADD32; break;
          case 1: r = x - y; ocp = QIR_OCP_SUB32; break;
          case 2: r = x | y; ocp = QIR_OCP_LOGIC32; break;
          case 3: r = x ^ y; ocp = QIR_OCP_LOGIC32; break;
          default: r = x & y; ocp = QIR_OCP_LOGIC32; break;
        }
        r = wide ? r : uint32_t(r);
        set(o.res_, r);
        if (o.flagsMask_ != 0)
          kCalcFlagsTable.materialise_[ocp + (wide ? 1 : 0)](r, y, o.flagsMask_);
        break;
      }
      case QIR_SHL32: case QIR_SHL64: case QIR_SHR32: case QIR_SHR64: case QIR_SAR32:
      case QIR_SAR64: case QIR_ROL32: case QIR_ROL64: case QIR_ROR32: case QIR_ROR64: {
        // Register counts are taken modulo the width, as the host's shifts do.
        const bool wide = w64(QIR_SHL32);
        const uint32_t bits = wide ? 64 : 32, c = uint32_t(y) & (bits - 1);
        const uint64_t a = x & Mask(bits);
        uint64_t r = 0;
        switch ((op - QIR_SHL32) / 2) {
          case 0: r = a << c; break;
          case 1: r = a >> c; break;
          case 2: r = wide ? uint64_t(int64_t(a) >> c) : uint64_t(uint32_t(int32_t(uint32_t(a)) >> c)); break;
          case 3: r = c == 0 ? a : (a << c) | (a >> (bits - c)); break;
          default: r = c == 0 ? a : (a >> c) | (a << (bits - c)); break;
        }
        set(o.res_, r & Mask(bits));
        break;
      }
      case QIR_LEA32: case QIR_LEA64: {
        const uint64_t r = x + (y << (o.extra_ & 63)) + z;
        set(o.res_, op == QIR_LEA32 ? uint32_t(r) : r);
        break;
      }
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
        set(o.res_, Load(x, 1u << (op - QIR_LOAD8)));
        break;
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
        Store(x, y, 1u << (op - QIR_STORE8));
        break;
      case QIR_STOREZ8: case QIR_STOREZ16: case QIR_STOREZ32: case QIR_STOREZ64:
        if (z == 0) Store(x, y, 1u << (op - QIR_STOREZ8));
        break;
      case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32:
      case QIR_ATOMIC_RES_64: case QIR_ATOMIC_ARG_8: case QIR_ATOMIC_ARG_16:
      case QIR_ATOMIC_ARG_32: case QIR_ATOMIC_ARG_64: {
        const bool res = op <= QIR_ATOMIC_RES_64;
        const uint32_t size = 1u << (op - (res ? QIR_ATOMIC_RES_8 : QIR_ATOMIC_ARG_8));
        const uint64_t mask = Mask(8 * size), old = Load(x, size);
        uint64_t r = old;
        switch (o.extra_) {
          case kQfx86AtomicXchg: r = y; break;
          case kQfx86AtomicCas: r = old == (z & mask) ? y : old; break;
          case kQfx86AtomicAdd: r = old + y; break;
          case kQfx86AtomicSub: r = old - y; break;
          case kQfx86AtomicAnd: r = old & y; break;
          case kQfx86AtomicOr: r = old | y; break;
          case kQfx86AtomicXor: r = old ^ y; break;
          default: m->error_ = "atomic kind " + std::to_string(o.extra_); return false;
        }
        Store(x, r, size);
        set(o.res_, (res ? r : old) & mask);
        break;
      }
      case QIR_BCMP32: case QIR_BCMP64: {
        const bool wide = op == QIR_BCMP64;
        const uint64_t a = wide ? y : uint32_t(y), c = wide ? z : uint32_t(z);
        const int64_t sa = wide ? int64_t(a) : int32_t(a), sc = wide ? int64_t(c) : int32_t(c);
        bool r = false;
        switch (x) {
          case QIR_BCMP_COND_INT_Z: r = a == 0; break;
          case QIR_BCMP_COND_INT_NZ: r = a != 0; break;
          case QIR_BCMP_COND_INT_E: r = a == c; break;
          case QIR_BCMP_COND_INT_NE: r = a != c; break;
          case QIR_BCMP_COND_INT_SIGN_L: r = sa < sc; break;
          case QIR_BCMP_COND_INT_SIGN_NL: r = sa >= sc; break;
          case QIR_BCMP_COND_INT_UNSIGN_L: r = a < c; break;
          case QIR_BCMP_COND_INT_UNSIGN_NL: r = a >= c; break;
          default: m->error_ = "bcmp condition"; return false;
        }
        set(o.res_, r);
        break;
      }
      case QIR_INSF: {
        const uint32_t s = x & 0xff, t = (x >> 8) & 0xff, l = (x >> 16) & 0xff;
        const uint64_t field = (y >> s) & Mask(l);
        set(o.res_, (z & ~(Mask(l) << t)) | (field << t));
        break;
      }
      case QIR_GETF32: case QIR_GETF64: {
        const uint32_t s = x & 0xff, l = (x >> 16) & 0xff;
        uint64_t r = (y >> s) & Mask(l);
        if ((x >> 24) & 1 && l > 0 && l < 64 && ((r >> (l - 1)) & 1)) r |= ~Mask(l);
        set(o.res_, op == QIR_GETF32 ? uint32_t(r) : r);
        break;
      }
      case QIR_EXTR32: {
        const uint32_t n = uint32_t(z) & 63;
        const uint64_t both = (uint64_t(uint32_t(x)) << 32) | uint32_t(y);
        set(o.res_, uint32_t(n >= 64 ? 0 : both >> n));
        break;
      }
      case QIR_EXTR64: {
        const uint32_t n = uint32_t(z) & 127;
        const unsigned __int128 both = ((unsigned __int128)x << 64) | y;
        set(o.res_, uint64_t(n >= 128 ? 0 : both >> n));
        break;
      }
      case QIR_MOV32: case QIR_MOV64:
        set(o.res_, fit(QIR_MOV32, x));
        break;
      case QIR_LZCNT32: set(o.res_, uint32_t(x) == 0 ? 32 : __builtin_clz(uint32_t(x))); break;
      case QIR_LZCNT64: set(o.res_, x == 0 ? 64 : __builtin_clzll(x)); break;
      case QIR_TZCNT32: set(o.res_, uint32_t(x) == 0 ? 32 : __builtin_ctz(uint32_t(x))); break;
      case QIR_TZCNT64: set(o.res_, x == 0 ? 64 : __builtin_ctzll(x)); break;
      case QIR_MERGEZ32: set(o.res_, uint32_t(uint32_t(z) != 0 ? x : y)); break;
      case QIR_MERGEZ64: set(o.res_, z != 0 ? x : y); break;
      case QIR_MERGECC32: set(o.res_, uint32_t(CondHolds(uint32_t(z)) ? x : y)); break;
      case QIR_MERGECC64: set(o.res_, CondHolds(uint32_t(z)) ? x : y); break;
      case QIR_SXT8_32: set(o.res_, uint32_t(int32_t(int8_t(x)))); break;
      case QIR_SXT8_64: set(o.res_, uint64_t(int64_t(int8_t(x)))); break;
      case QIR_SXT16_32: set(o.res_, uint32_t(int32_t(int16_t(x)))); break;
      case QIR_SXT16_64: set(o.res_, uint64_t(int64_t(int16_t(x)))); break;
      case QIR_SXT32_64: set(o.res_, uint64_t(int64_t(int32_t(x)))); break;
      case QIR_ZXT8: set(o.res_, uint8_t(x)); break;
      case QIR_ZXT16: set(o.res_, uint16_t(x)); break;
      case QIR_CALCFLAGS:
        kCalcFlagsTable.materialise_[x](y, z, o.flagsMask_);
        break;
      case QIR_GETFLAG:
        set(o.res_, ctx->flagByte(int(x)));
        break;
      case QIR_PUTARG:
        if (y < 5) m->args_[y] = x;
        break;
      case QIR_MCALL:
        if (!Macrocall(m, uint32_t(x))) {
          m->error_ = "macrocall " + std::to_string(x);
          return false;
        }
        break;
      case QIR_GETRES:
        set(o.res_, m->result_);
        break;
      case QIR_MJMP:
      case QIR_JMP:
        m->exited_ = true;
        return true;
      default:
        m->error_ = std::string("oper ") + kQirOperDescs[op].name_;
        return false;
    }
  }
  return true;
}
