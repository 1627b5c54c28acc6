// x86 NaN results of SSE float arithmetic on hosts without FEAT_AFP: the block translator's
// fix-up, as armir opers after the host's operation.
#include "optimizer/convert/armopt_fpnan.h"

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_convfp.h"
#include "optimizer/convert/armopt_hostfeat.h"

namespace {

struct Fix {
  armopt_Converter* c;
  uint64_t guestAddr;
  armir_Oper* before;
  armir_OperAttrs fp;     // the operation's sizes: the FP compares, negation and max take them
  armir_OperAttrs bits;   // the bit selects: the whole operand (8 bytes for a scalar form)

  armir_Oper* op(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* s, uint32_t n, armir_Reg dst) const {
    armir_Oper* o = c->region_->createOperN(opcode, attrs, s, n, &dst, 1, before);
    o->guestAddr_ = guestAddr;
    return o;
  }
  armir_Reg op1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg x) const {
    const armir_Reg t = armopt_FreshCV(c);
    op(opcode, attrs, &x, 1, t);
    return t;
  }
  armir_Reg op2(uint32_t opcode, armir_OperAttrs attrs, armir_Reg x, armir_Reg y) const {
    const armir_Reg t = armopt_FreshCV(c);
    const armir_Reg s[2] = {x, y};
    op(opcode, attrs, s, 2, t);
    return t;
  }
  // All ones in the lanes where x is not a NaN (a quiet compare of x with itself).
  armir_Reg ordered(armir_Reg x) const { return op2(ARMIR_OP_FCEQ, fp, x, x); }
  // dst := mask ? x : y, bit by bit.
  void select(armir_Reg mask, armir_Reg x, armir_Reg y, armir_Reg dst) const {
    const armir_Reg s[3] = {x, y, mask};
    op(ARMIR_OP_VBSL, bits, s, 3, dst);
  }
};

uint32_t OpLog2(armir_OperAttrs a) { return uint32_t(a >> ARMIR_ATTR_OPSIZE_SHIFT) & 7; }
uint32_t ElLog2(armir_OperAttrs a) { return uint32_t(a >> ARMIR_ATTR_ELSIZE_SHIFT) & 7; }

bool IsMinMax(uint32_t opcode) { return opcode == ARMIR_OP_FMAX || opcode == ARMIR_OP_FMIN; }

}  // namespace

bool armopt_NeedsX86NanFixup(uint32_t opcode, const armir_Reg* srcs, uint32_t n) {
  if (armopt_HostHasAfp()) return false;
  switch (opcode) {
    case ARMIR_OP_FADD: case ARMIR_OP_FSUB: case ARMIR_OP_FMUL: case ARMIR_OP_FDIV:
      return n == 2;
    case ARMIR_OP_FSQRT:
      return n == 1;
    case ARMIR_OP_FMAX: case ARMIR_OP_FMIN:
      return n == 2 && srcs[0] == srcs[1];
    default:
      return false;
  }
}

armir_Oper* armopt_MakeX86NanOper(armopt_Converter* c, uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                                  uint32_t n, armir_Reg dst, uint64_t guestAddr, armir_Oper* before) {
  const uint32_t opLog2 = OpLog2(attrs), elLog2 = ElLog2(attrs);
  const bool scalar = opLog2 == elLog2 || (attrs & ARMIR_ATTR_CS) != 0;
  // The scalar forms clear the rest of their register, and so do the scalar compares, so
  // bit selects over 8 bytes keep the upper bytes as the operation left them.
  const uint32_t bitsLog2 = scalar ? 3 : opLog2;
  const Fix k{c, guestAddr, before, armopt_VecAttrs(scalar ? elLog2 : opLog2, elLog2),
              armopt_VecAttrs(bitsLog2, bitsLog2)};
  const armir_Reg t = armopt_FreshCV(c);
  armir_Oper* o = k.op(opcode, attrs, srcs, n, t);
  if (IsMinMax(opcode)) {
    // x86's min/max: the selected operand as it is. The host's max of a NaN with itself is
    // that NaN quieted.
    k.select(k.ordered(srcs[0]), t, srcs[0], dst);
    return o;
  }
  const armir_Reg a = srcs[0], b = n == 2 ? srcs[1] : srcs[0];
  // Lanes of a NaN made of non-NaN operands (the invalid operations: 0*inf, inf-inf, the
  // root of a negative) or of a first operand NaN, which the next step overrides: x86's
  // default NaN is the host's with the sign set.
  // (One emission per statement: the order of a call's arguments is the compiler's.)
  const armir_Reg bOrdered = k.ordered(b);
  const armir_Reg tOrdered = k.ordered(t);
  const armir_Reg invalid = k.op2(ARMIR_OP_VBIC, k.bits, bOrdered, tOrdered);
  const armir_Reg negated = k.op1(ARMIR_OP_FNEG, k.fp, t);
  if (n == 1) {
    // The root of a NaN is that NaN quieted on either side.
    k.select(invalid, negated, t, dst);
    return o;
  }
  const armir_Reg u = armopt_FreshCV(c);
  k.select(invalid, negated, t, u);
  // A NaN first operand wins, quieted (the host's max of it with itself), whatever the
  // second is; where it is not a NaN the host's result stands.
  const armir_Reg quieted = k.op2(ARMIR_OP_FMAX, k.fp, a, a);
  k.select(k.ordered(a), u, quieted, dst);
  return o;
}
