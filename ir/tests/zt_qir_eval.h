#pragma once
// A tiny evaluator of the integer address arithmetic of a block: runs the live opers in
// order over given guest register values and lists the value of every address operand
// (op1 of memory accesses and packed loads and stores, the source of moves into guest
// registers). Two blocks that
// compute the same addresses give the same list.
#include <stdint.h>

#include <vector>

#include "ir/qir.h"

struct zt_AddrTrace {
  std::vector<uint64_t> addrs_;
  bool operator==(const zt_AddrTrace& o) const { return addrs_ == o.addrs_; }
};

inline zt_AddrTrace zt_EvalAddrs(const qir_Block* b, const uint64_t (&regs)[16]) {
  static uint64_t v[kQirMaxVregs];
  uint64_t qg[kQirGuestRegCount] = {};
  for (int i = 0; i < 16; ++i) qg[i] = regs[i];
  auto val = [&](qir_Arg a) -> uint64_t {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: return qg[qir_ArgNumber(a)];
      case QIR_ARG_V: return v[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b, a);
      default: return 0;
    }
  };
  auto set = [&](qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_QG) qg[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_V) v[qir_ArgNumber(r)] = x;
  };
  zt_AddrTrace t;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    switch (o.opcode_) {
      case QIR_LEA32:
      case QIR_LEA64: {
        uint64_t x = val(o.op1_) + (val(o.op2_) << (o.extra_ & 63)) + val(o.op3_);
        set(o.res_, o.opcode_ == QIR_LEA32 ? uint32_t(x) : x);
        break;
      }
      case QIR_MOV32:
      case QIR_MOV64:
        // A move into a virtual register may be dead and go; one into a guest register stays.
        if (qir_ArgKindOf(o.res_) == QIR_ARG_QG) t.addrs_.push_back(val(o.op1_));
        set(o.res_, o.opcode_ == QIR_MOV32 ? uint32_t(val(o.op1_)) : val(o.op1_));
        break;
      case QIR_ADD64:
        set(o.res_, val(o.op1_) + val(o.op2_));
        break;
      case QIR_LOADIA64:
        t.addrs_.push_back(val(o.op1_));
        set(o.res_, val(o.op1_) * 3);
        set(o.op1_, val(o.op1_) + 8);
        break;
      default:
        if (kQirOperDescs[o.opcode_].operClass_ == QIR_CLASS_MEMORY || o.opcode_ == QIR_PLOAD ||
            o.opcode_ == QIR_PSTORE) {
          t.addrs_.push_back(val(o.op1_));
          // A loaded value that depends on the address keeps later arithmetic honest.
          set(o.res_, val(o.op1_) * 7 + 1);
        } else {
          set(o.res_, 0x5555);
        }
        break;
    }
  }
  return t;
}
