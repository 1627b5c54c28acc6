#pragma once
// A small evaluator of the integer QIR the x86 front end appends, for tests that check
// handlers and emitters against results of the real CPU (the semantic corpus, or a host
// oracle) before the mapper exists. It runs the live opers of a block in order over the
// sixteen guest registers and a memory the test provides; x86 flags live in the current
// thread's guest context and are computed eagerly with the runtime's own lazy-flag
// routines (a flag-defining ALU oper as the OCP code of its width, `calcflags` as
// recorded), so `getflag`, the adc/sbb carry-in and conditions read them from there.
//
// Covered: the ALU and shift pairs, lea, loads and stores, inline atomics, insf, getf,
// the zero and sign extensions, moves, mergecc with x86 conditions, getflag, calcflags,
// and runtime calls of the atomic routines ("Atomic Add8" .. "Atomic Xchg64", "LOCK
// Cmpxchg8" .. 64) through putarg/mcall/getres. Anything else is reported, not guessed.
// The emitter semantics test checks the ALU, lea, load, store, atomic_res, insf, getf32,
// zxt16, mov, getflag and calcflags paths and the add/sub/and/or/xor routines against the
// CPU; the shifts, sign extensions, mergecc, atomic_arg and the xchg, rsub and cmpxchg
// routines follow the opcode descriptions and wait for their handlers' cases.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ir/qir.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"

// Where `size` bytes at a guest address are in this process, or null when the test's
// memory does not hold them (the evaluator then stops with an error).
using zt_EvalMemory = uint8_t* (*)(void* user, uint64_t guestAddr, uint32_t size);

class zt_IntEval {
 public:
  zt_IntEval(const qir_Block* block, uint64_t* regs, zt_EvalMemory memory, void* user)
      : b_(block), regs_(regs), memory_(memory), user_(user) {}

  // Runs every live oper; "" on success, else what stopped it.
  std::string Run() {
    for (const qir_Oper& o : qir_LiveOpers(b_)) {
      Step(o);
      if (!error_.empty()) break;
    }
    return error_;
  }

  // QG 16 and above (eflags.d, segment bases, ...), zero unless a test sets them.
  uint64_t& OtherReg(uint32_t qg) { return qg_[qg]; }

 private:
  static uint64_t Masked(uint64_t v, uint32_t size) {
    return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
  }

  uint64_t Val(qir_Arg a) {
    const uint32_t n = qir_ArgNumber(a);
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: return n < 16 ? regs_[n] : n < kQirGuestRegCount ? qg_[n] : 0;
      case QIR_ARG_V: return n < kQirMaxVregs ? v_[n] : 0;
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b_, a);
      default: return 0;
    }
  }

  void Set(qir_Arg r, uint64_t x) {
    const uint32_t n = qir_ArgNumber(r);
    if (qir_ArgKindOf(r) == QIR_ARG_V && n < kQirMaxVregs) v_[n] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_QG) {
      if (n < 16)
        regs_[n] = x;
      else if (n < kQirGuestRegCount)
        qg_[n] = x;
    }
  }

  uint8_t* At(uint64_t addr, uint32_t size) {
    uint8_t* p = memory_(user_, addr, size);
    if (p == nullptr && error_.empty()) {
      char buf[80];
      snprintf(buf, sizeof buf, "access of %u bytes at 0x%llx outside the test memory", size,
               (unsigned long long)addr);
      error_ = buf;
    }
    return p;
  }
  uint64_t Load(uint64_t addr, uint32_t size) {
    uint64_t v = 0;
    if (uint8_t* p = At(addr, size)) memcpy(&v, p, size);
    return v;
  }
  void Store(uint64_t addr, uint64_t v, uint32_t size) {
    if (uint8_t* p = At(addr, size)) memcpy(p, &v, size);
  }

  // One atomic read-modify-write (kinds as in the atomic opers' extra word; 8 = reverse
  // subtract of the "Atomic Rsub" routines). Returns {old, new}, both cut to the size.
  struct Rmw {
    uint64_t old_, new_;
  };
  Rmw Atomic(uint32_t kind, uint64_t addr, uint64_t value, uint64_t expected, uint32_t size) {
    const uint64_t old = Load(addr, size);
    uint64_t now = old;
    switch (kind) {
      case 0: now = value; break;
      case 1: now = old == Masked(expected, size) ? value : old; break;
      case 2: now = old + value; break;
      case 3: now = old - value; break;
      case 4: case 8: now = value - old; break;
      case 5: now = old & value; break;
      case 6: now = old | value; break;
      case 7: now = old ^ value; break;
      default: Fail("atomic kind", kind); break;
    }
    Store(addr, now, size);
    return {old, Masked(now, size)};
  }

  bool Cond(uint64_t c) {
    msem_GuestContext* ctx = msem_CurrentContext();
    const bool cf = ctx->flagByte(0), zf = ctx->flagByte(2), sf = ctx->flagByte(3),
               of = ctx->flagByte(4), pf = ctx->flagByte(5);
    bool r = false;
    switch (c & ~1ull) {
      case QIR_COND_Z_X86: r = zf; break;
      case QIR_COND_O_X86: r = of; break;
      case QIR_COND_S_X86: r = sf; break;
      case QIR_COND_C_X86: r = cf; break;
      case QIR_COND_A_X86: r = !cf && !zf; break;
      case QIR_COND_L_X86: r = sf != of; break;
      case QIR_COND_G_X86: r = !zf && sf == of; break;
      case QIR_COND_P_X86: r = pf; break;
      default: Fail("condition", uint32_t(c)); break;
    }
    return (c & 1) ? !r : r;
  }

  void Fail(const char* what, uint32_t n) {
    if (!error_.empty()) return;
    char buf[96];
    snprintf(buf, sizeof buf, "no evaluation of %s %u", what, n);
    error_ = buf;
  }

  static uint32_t OcpOfAlu(uint32_t opcode) {
    switch (opcode) {
      case QIR_ADD32: return QIR_OCP_ADD32;
      case QIR_ADD64: return QIR_OCP_ADD64;
      case QIR_SUB32: return QIR_OCP_SUB32;
      case QIR_SUB64: return QIR_OCP_SUB64;
      case QIR_AND32: case QIR_OR32: case QIR_XOR32: return QIR_OCP_LOGIC32;
      case QIR_AND64: case QIR_OR64: case QIR_XOR64: return QIR_OCP_LOGIC64;
      default: return kQirOcpCount;
    }
  }

  void Step(const qir_Oper& o) {
    const uint64_t a = Val(o.op1_), c = Val(o.op2_), d = Val(o.op3_);
    uint64_t r = 0;
    bool alu = true;
    switch (o.opcode_) {
      case QIR_ADD32: case QIR_ADD64: r = a + c; break;
      case QIR_SUB32: case QIR_SUB64: r = a - c; break;
      case QIR_AND32: case QIR_AND64: r = a & c; break;
      case QIR_OR32: case QIR_OR64: r = a | c; break;
      case QIR_XOR32: case QIR_XOR64: r = a ^ c; break;
      case QIR_SHL32: r = uint32_t(a) << (c & 31); break;
      case QIR_SHL64: r = a << (c & 63); break;
      case QIR_SHR32: r = uint32_t(a) >> (c & 31); break;
      case QIR_SHR64: r = a >> (c & 63); break;
      case QIR_SAR32: r = uint32_t(int32_t(a) >> (c & 31)); break;
      case QIR_SAR64: r = uint64_t(int64_t(a) >> (c & 63)); break;
      case QIR_LEA32: r = uint32_t(a + (c << (o.extra_ & 63)) + d); break;
      case QIR_LEA64: r = a + (c << (o.extra_ & 63)) + d; break;
      default: alu = false; break;
    }
    if (alu) {
      // The 32-bit member of every pair is the even opcode; its result clears bits 32-63.
      if (o.opcode_ < QIR_LEA32 && o.opcode_ % 2 == 0) r = uint32_t(r);
      Set(o.res_, r);
      if (o.flagsMask_ != 0) {
        uint32_t ocp = OcpOfAlu(o.opcode_);
        if (ocp == kQirOcpCount) return Fail("flags of opcode", o.opcode_);
        kCalcFlagsTable.materialise_[ocp](r, c, o.flagsMask_);
      }
      return;
    }
    msem_GuestContext* ctx = msem_CurrentContext();
    switch (o.opcode_) {
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
        return Set(o.res_, Load(a, 1u << (o.opcode_ - QIR_LOAD8)));
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
        return Store(a, c, 1u << (o.opcode_ - QIR_STORE8));
      case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32:
      case QIR_ATOMIC_RES_64:
        return Set(o.res_, Atomic(o.extra_, a, c, d, 1u << (o.opcode_ - QIR_ATOMIC_RES_8)).new_);
      case QIR_ATOMIC_ARG_8: case QIR_ATOMIC_ARG_16: case QIR_ATOMIC_ARG_32:
      case QIR_ATOMIC_ARG_64:
        return Set(o.res_, Atomic(o.extra_, a, c, d, 1u << (o.opcode_ - QIR_ATOMIC_ARG_8)).old_);
      case QIR_INSF: {
        const uint32_t src = a & 0xFF, dst = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        const uint64_t ones = len >= 64 ? ~0ull : (1ull << len) - 1;
        return Set(o.res_, (d & ~(ones << dst)) | (((c >> src) & ones) << dst));
      }
      case QIR_GETF32: case QIR_GETF64: {
        const uint32_t start = a & 0xFF, len = (a >> 16) & 0xFF;
        if ((a >> 8) & 0xFF) return Fail("sign-extending getf spec", uint32_t(a));
        const uint64_t ones = len >= 64 ? ~0ull : (1ull << len) - 1;
        return Set(o.res_, (c >> start) & ones);
      }
      case QIR_ZXT8: return Set(o.res_, a & 0xFF);
      case QIR_ZXT16: return Set(o.res_, a & 0xFFFF);
      case QIR_SXT8_32: return Set(o.res_, uint32_t(int32_t(int8_t(a))));
      case QIR_SXT8_64: return Set(o.res_, uint64_t(int64_t(int8_t(a))));
      case QIR_SXT16_32: return Set(o.res_, uint32_t(int32_t(int16_t(a))));
      case QIR_SXT16_64: return Set(o.res_, uint64_t(int64_t(int16_t(a))));
      case QIR_SXT32_64: return Set(o.res_, uint64_t(int64_t(int32_t(a))));
      case QIR_MOV32: return Set(o.res_, uint32_t(a));
      case QIR_MOV64: return Set(o.res_, a);
      case QIR_MERGECC32: return Set(o.res_, uint32_t(Cond(d) ? a : c));
      case QIR_MERGECC64: return Set(o.res_, Cond(d) ? a : c);
      case QIR_GETFLAG: return Set(o.res_, ctx->flagByte(int(a & 7)));
      case QIR_CALCFLAGS:
        if (a >= kQirOcpCount) return Fail("OCP code", uint32_t(a));
        kCalcFlagsTable.materialise_[a](c, d, o.flagsMask_);
        return;
      case QIR_PUTARG:
        if (c < 5) args_[c] = a;
        return;
      case QIR_MCALL: return Mcall(uint32_t(a));
      case QIR_GETRES: return Set(o.res_, result_);
      default: return Fail(kQirOperDescs[o.opcode_].name_, o.opcode_);
    }
  }

  void Mcall(uint32_t id) {
    if (id >= 187 && id <= 190) {  // "LOCK Cmpxchg8" .. 64: (address, new, expected) -> old
      result_ = Atomic(1, args_[0], args_[1], args_[2], 1u << (id - 187)).old_;
      return;
    }
    if (id < 258 || id > 285) return Fail("macrocall", id);
    // "Atomic Add8" .. "Atomic Xchg64", four sizes per family; all but Xchg return the new
    // value.
    const uint32_t kinds[] = {2, 3, 8, 5, 6, 7, 0};
    const uint32_t family = (id - 258) / 4, size = 1u << ((id - 258) % 4);
    const Rmw rmw = Atomic(kinds[family], args_[0], args_[1], 0, size);
    result_ = family == 6 ? rmw.old_ : rmw.new_;
  }

  const qir_Block* b_;
  uint64_t* regs_;
  zt_EvalMemory memory_;
  void* user_;
  std::string error_;
  uint64_t qg_[kQirGuestRegCount] = {};
  uint64_t v_[kQirMaxVregs] = {};
  uint64_t args_[5] = {};
  uint64_t result_ = 0;
};
