#pragma once
// A small emitter for test blocks: builder calls stamped with the current instruction's
// guest address, and short forms for the opers the pass tests use most.
#include "ir/qir.h"

struct zt_Ir {
  qir_Block* b_;
  uint64_t addr_ = 0x401000;

  void insn(uint64_t a) { addr_ = a; }
  qir_Oper* stamp(qir_Oper* o) {
    o->guestAddr_ = addr_;
    return o;
  }
  qir_Arg v() { return qir_NewVreg(b_); }
  qir_Arg lit(uint64_t x) { return qir_MakeLiteral(b_, x); }
  qir_Oper* e1(uint16_t op, qir_Arg a, qir_Arg r) { return stamp(qir_Emit1(b_, op, a, r)); }
  qir_Oper* e2(uint16_t op, qir_Arg a, qir_Arg c, qir_Arg r) { return stamp(qir_Emit2(b_, op, a, c, r)); }
  qir_Oper* e3(uint16_t op, qir_Arg a, qir_Arg c, qir_Arg d, qir_Arg r) {
    return stamp(qir_Emit3(b_, op, a, c, d, r));
  }
  qir_Oper* enter() { return e1(QIR_ENTER, qir_MakeCodeLiteral(b_, addr_), 0); }
  // A flag-defining ALU oper: the flags mask holds what it defines.
  qir_Oper* alu(uint16_t op, qir_Arg a, qir_Arg c, qir_Arg r, uint8_t defines = kQirX86Flags) {
    return stamp(qir_Emit2Flags(b_, op, a, c, r, defines));
  }
  qir_Oper* calc(uint32_t ocp, qir_Arg a, qir_Arg c) {
    return stamp(qir_Emit3Flags(b_, QIR_CALCFLAGS, qir_ArgS(ocp), a, c, 0,
                                uint8_t(kQirOcpDescs[ocp].defined_)));
  }
  qir_Oper* jmp(bool prov) {
    qir_Oper* o = e1(QIR_JMP, qir_MakeCodeLiteral(b_, 0x402000), 0);
    o->extra_ = prov ? 1 : 0;
    return o;
  }
  qir_Oper* jmpcc(uint32_t cond, bool prov) {
    qir_Oper* o = e3(QIR_JMPCC, qir_MakeCodeLiteral(b_, 0x403000), qir_MakeCodeLiteral(b_, 0x401010),
                     qir_ArgS(cond), 0);
    o->extra_ = prov ? 1 : 0;
    return o;
  }
  // jrcxz/loop-style exit: to 0x403000 when `tested` is zero (jmpz) or not (jmpnz).
  qir_Oper* jmpz(bool nonzero, qir_Arg tested, bool prov) {
    qir_Oper* o = e3(nonzero ? QIR_JMPNZ : QIR_JMPZ, qir_MakeCodeLiteral(b_, 0x403000),
                     qir_MakeCodeLiteral(b_, 0x401010), tested, 0);
    o->extra_ = prov ? 1 : 0;
    return o;
  }
  qir_Oper* mcall(uint32_t id) { return e1(QIR_MCALL, qir_ArgS(id), 0); }
  qir_Oper* end() { return e1(QIR_END, 0, 0); }
};
