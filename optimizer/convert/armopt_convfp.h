#pragma once
// QIR to armir for floating point: scalar doubles, the conversions between integers and
// floating point, the FP compares and constants in vector registers, with the helpers the
// packed conversions share (the format's attributes, the insertion of a scalar result into
// lane 0 of a guest register, vector constants).
#include <stdint.h>

#include "ir/qir.h"
#include "optimizer/armir.h"
#include "optimizer/convert/armopt_convert.h"

// Attribute fields of FP and SIMD opers beyond those armir.h names: the signedness pair
// (the operation has a signedness; it is signed, or for saturating operations signed
// saturation).
enum : uint64_t {
  ARMOPT_ATTR_HAS_SIGN = uint64_t(1) << 29,
  ARMOPT_ATTR_IS_SIGNED = uint64_t(1) << 30,
};

// The operand size (log2 bytes), element size (log2 bytes) and lane fields.
constexpr armir_OperAttrs armopt_VecAttrs(uint32_t opLog2, uint32_t elLog2, uint32_t lane = 0) {
  return armir_OperAttrs(opLog2 & 7) << ARMIR_ATTR_OPSIZE_SHIFT | armir_OperAttrs(elLog2 & 7) << ARMIR_ATTR_ELSIZE_SHIFT |
         armir_OperAttrs(lane & 31) << ARMIR_ATTR_LANE_SHIFT;
}
// Replaces the element-size field of an oper's attributes.
void armir_SetElementSize(armir_Oper* o, uint32_t elLog2);

// A fresh FP/SIMD temporary above every V of the node's QIR.
armir_Reg armopt_FreshCV(armopt_Converter* c);

// Lane 0 of dst := the low `elementBytes` of src, the other lanes of dst kept: vsetel with
// the sources src and dst, operand size 16, lane 0.
armir_Oper* armopt_MakeInsertLane0(armopt_Converter* c, armir_Reg src, armir_Reg dst, uint32_t elementBytes,
                                   uint64_t guestAddr, armir_Oper* before);
// dst := lane `lane` of src (vgetel).
armir_Oper* armopt_MakeGetLane(armopt_Converter* c, armir_Reg src, armir_Reg dst, uint32_t lane, uint32_t elementBytes,
                               uint64_t guestAddr, armir_Oper* before);

// A constant of `size` bytes (4, 8 or 16) into the vector register dst, upper bytes zero:
// one vmovimm where the modified-immediate (or, for 4 bytes, the FP immediate) encoding
// takes it, else through a general register (vr2m), a 16-byte value from its two halves.
// Gives the region up for any other size.
void armopt_MakePutConstOnCoReg(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t size, uint64_t guestAddr,
                                armir_Oper* before);
// A 16-byte constant from its two 64-bit halves: one vmovimm when both halves are one
// pattern the encoding takes, else the low half and then the high half into lane 1.
void armopt_MakePutConst128(armopt_Converter* c, uint64_t low, uint64_t high, armir_Reg dst, uint64_t guestAddr,
                            armir_Oper* before);
// Every element of dst := value (vr2mdup of a general register).
void armopt_MakeVecDupConst(armopt_Converter* c, uint64_t value, armir_Reg dst, uint32_t operandBytes,
                            uint32_t elementBytes, uint64_t guestAddr, armir_Oper* before);

// Whether a scalar result of `elementBytes` may be written straight into dst: dst is not a
// guest vector register, or the result is a float wide enough to cover every byte the rest
// of the region reads of dst or can find non-zero in it (the QIR oper's annotation bytes).
bool armopt_ScalarWritesDirect(const qir_Oper* q, armir_Reg dst, uint32_t elementBytes, bool isFloat);

// One QIR packed or scalar oper with one or two vector sources as one armir oper of the
// given opcode: operand size V (a scalar format: E), element size E; a scalar result that
// must keep the other lanes of a guest register is computed into a fresh CV and inserted
// into lane 0. `extra` is or-ed into the attributes. Gives back the oper made.
armir_Oper* armopt_ConvertQirSimdUnary(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_OperAttrs extra,
                                       armir_Oper* before);
armir_Oper* armopt_ConvertQirSimdBinary(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_OperAttrs extra,
                                        armir_Oper* before);

// The conversion routines of the dispatch table (each gives back the QIR oper to go on
// with, or null for the next live one).
const qir_Oper* armopt_ConvertQirFp64Oper(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Oper* before);
const qir_Oper* armopt_ConvertQirFcvt(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, armir_Oper* before);
const qir_Oper* armopt_ConvertQirFmov64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirSetFpControl(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirFmergecc64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirFcmp64(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirPfcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirPcvt(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirLoadflagsAfterPfcmp(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
const qir_Oper* armopt_ConvertQirFloadFstore(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
