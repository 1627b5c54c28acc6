#pragma once
// The example blocks of the QIR listings: the listing examples (lea index with and without
// shift, a code literal in upper-case hex, a calcflags flags list, a pmov lane map, deleted
// opers and `end` not printed), every argument and result kind, every special operand
// column, the format text of every packed-SIMD opcode, and one block through both passes,
// handed to the dump function after each phase.
#include <stdio.h>

#include <functional>

#include "ir/qir_passes.h"
#include "ir/tests/zt_qir.h"
#include "ir/tests/zt_qir_emit.h"

namespace zt_examples {

inline const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX), kRcx = qir_ArgQG(QIR_QG_RCX);
inline const qir_Arg kRdx = qir_ArgQG(QIR_QG_RDX), kRbx = qir_ArgQG(QIR_QG_RBX);
inline const qir_Arg kRsi = qir_ArgQG(QIR_QG_RSI), kRdi = qir_ArgQG(QIR_QG_RDI);

// Where each example block goes after each phase.
using zt_DumpFn = std::function<void(qir_Block*, const char*)>;

inline void ListingExamples(const zt_DumpFn& Dump) {
  auto b = zt_NewBlock(0x401000);
  zt_Ir ir{b.get()};
  ir.enter();
  qir_Arg v[4];
  for (qir_Arg& x : v) x = ir.v();
  ir.e1(QIR_MOV64, kRsi, v[3]);
  ir.insn(0x401003);
  ir.e3(QIR_LEA64, kRbx, v[3], ir.lit(0x10), v[0])->extra_ = 2;
  ir.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
  ir.e3(QIR_LEA64, kRbx, v[3], 0, v[1]);
  ir.e3(QIR_LEA32, ir.lit(0x1234), kRcx, 0, v[2])->extra_ = 3;
  ir.e1(QIR_LOAD64, v[0], kRax)->extra_ = 1;
  ir.e1(QIR_LOAD32, v[1], kRdx)->extra_ = 0;
  ir.e1(QIR_MOV64, v[2], kRdi);
  ir.insn(0x401008);
  ir.e1(QIR_MOV64, qir_MakeCodeLiteral(b.get(), 0x40100a), qir_ArgQG(QIR_QG_EIP));
  ir.e2(QIR_ADD64, kRax, ir.lit(0xdeadbeefcafe), kRax);
  ir.calc(QIR_OCP_ADD64, kRax, kRcx);
  qir_Oper* dead = ir.e2(QIR_SUB64, kRax, kRcx, ir.v());
  dead->opcode_ = QIR_DELETED;
  ir.insn(0x40100c);
  // A four-lane 32-bit map taking lanes 0 and 1 of each source.
  uint64_t fmt = qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0);
  uint64_t map = 0x0 | 0x2 << 4 | 0x1 << 8 | 0x3 << 12;
  ir.e3(QIR_PMOV, qir_ArgSimdG(1), qir_ArgSimdG(2), ir.lit(fmt | map << 32), qir_ArgSimdG(3));
  ir.jmp(true);
  ir.end();
  ir.e1(QIR_MOV64, kRax, kRbx);  // after end: never printed
  Dump(b.get(), "decoding");
}

// Every argument kind in each operand column and every result kind.
inline void ArgumentKinds(const zt_DumpFn& Dump) {
  auto b = zt_NewBlock(0x7fff12345000);
  b->flat_ = 0;
  zt_Ir ir{b.get()};
  ir.addr_ = 0x7fff12345000;
  qir_Arg v = ir.v();
  ir.e2(QIR_ADD64, kRax, qir_ArgQG(QIR_QG_GS_TYPE), v);
  ir.e2(QIR_ADD64, v, ir.lit(0xFFFF), qir_ArgQG(QIR_QG_R15));
  ir.e2(QIR_ADD64, ir.lit(0), ir.lit(0x10000), v);
  ir.e3(QIR_MERGEZ64, ir.lit(0xffffffffffffffff), v, qir_ArgQG(QIR_QG_FPCTR_SSE), qir_ArgQG(QIR_QG_CR2));
  ir.e2(QIR_STORE64, v, kRbx, 0)->extra_ = 1;
  qir_Arg p = ir.v();
  ir.stamp(qir_Emit1Fmt(b.get(), QIR_PLOAD, qir_MakeSimdFormatArg(3, 0, 4, 0, 0, 0), kRsi, p));
  ir.stamp(qir_Emit2Fmt(b.get(), QIR_PXOR, 4, p, qir_ArgSimdG(15), qir_ArgSimdG(15)));
  ir.stamp(qir_Emit2Fmt(b.get(), QIR_PAND, 4, qir_ArgSimdG(0), qir_ArgSimdG(7), p));
  ir.e1(QIR_GETRES, 0, v);
  ir.e1(QIR_MOV32, ir.v(), qir_ArgQG(QIR_QG_EIP));
  for (uint32_t r : {9u, 10u, 100u, 2399u}) ir.e1(QIR_MOV64, kRax, qir_MakeArg(QIR_ARG_V, r));
  ir.jmp(false);
  ir.end();
  Dump(b.get(), "decoding");
}

// The operand columns with a text of their own, and the name column of each class.
inline void SpecialColumns(const zt_DumpFn& Dump) {
  auto b = zt_NewBlock(0x402000);
  zt_Ir ir{b.get()};
  ir.addr_ = 0x402000;
  for (uint32_t c = 0; c < kQirBcmpCondCount; c += 5)
    ir.e3(QIR_BCMP64, qir_ArgS(c), kRax, kRcx, ir.v());
  ir.e3(QIR_PBCMP, qir_ArgS(15), qir_ArgSimdG(1), qir_ArgSimdG(2), ir.v())->extra_ = 4 | 3 << 3;
  ir.e1(QIR_MJMP, qir_ArgS(2), 0);
  ir.mcall(59);
  ir.mcall(285);
  ir.mcall(391);
  ir.e3(QIR_MFALLBACKZ, qir_ArgS(16), kRcx, qir_MakeCodeLiteral(b.get(), 0x402000), 0);
  ir.e3(QIR_MFALLBACKNZ, qir_ArgS(4), kRcx, qir_MakeCodeLiteral(b.get(), 0x402000), 0);
  ir.e3(QIR_INSF, qir_ArgS(8 << 8 | 0), kRcx, kRax, kRax);
  ir.e3(QIR_INSF, ir.lit(16 << 16 | 0 << 8 | 0), kRcx, kRax, kRax);
  ir.e2(QIR_GETF64, ir.lit(1u << 24 | 8 << 16 | 8), kRax, kRcx);
  ir.e2(QIR_GETF32, ir.lit(16 << 16 | 4), kRax, kRcx);
  ir.e2(QIR_GETF32, ir.lit(0x3c), kRax, kRcx);
  for (uint32_t ocp : {0u, 4u, 52u, 91u, 94u}) ir.calc(ocp, kRax, kRcx);
  for (uint32_t f = 0; f < 7; ++f) ir.e1(QIR_GETFLAG, qir_ArgS(f), ir.v());
  ir.e1(QIR_BARRIER, ir.lit(1), 0);
  ir.e1(QIR_BARRIER, ir.lit(2), 0);
  ir.e2(QIR_HOSTCTXELEM, ir.lit(0), ir.lit(1), kRax);
  ir.e2(QIR_PCVT, qir_ArgSimdG(1), ir.lit(2 | 1 << 10 | 3 << 5), qir_ArgSimdG(1))->extra_ =
      uint16_t(4 | 2 << 3 | 1 << 6);
  ir.e3(QIR_LOADCC64, kRbx, kRax, qir_ArgS(QIR_COND_NZ_X86), kRax)->extra_ = 1;
  ir.e3(QIR_STORECC32, kRbx, kRax, qir_ArgS(QIR_COND_HI_ARM), 0)->extra_ = 0;
  ir.e3(QIR_MERGECC32, kRbx, kRax, qir_ArgS(QIR_COND_NP_X86), kRax);
  ir.e3(QIR_FMERGECC64, kRbx, kRax, qir_ArgS(QIR_COND_LE_ARM), kRax);
  ir.e3(QIR_X86REP_MOVS, kRsi, kRdi, kRcx, 0)->extra_ = 0x0302;
  ir.e3(QIR_X86REP_STOS, kRax, kRdi, kRcx, 0)->extra_ = 0x0001;
  for (uint16_t k = 0; k < 8; ++k) ir.e3(QIR_ATOMIC_RES_32, kRbx, kRcx, 0, kRax)->extra_ = k;
  ir.e2(QIR_STORE8, qir_ArgQG(QIR_QG_RSP), kRax, 0)->extra_ = 0;
  ir.e1(QIR_FLOAD64, kRbx, kRax)->extra_ = 1;
  ir.jmpcc(QIR_COND_L_X86, true);
  ir.jmpcc(QIR_COND_GE_ARM, false);
  ir.e3(QIR_JMPZ, qir_MakeCodeLiteral(b.get(), 0x402100), qir_MakeCodeLiteral(b.get(), 0x402010), kRcx, 0)
      ->extra_ = 1;
  ir.e2(QIR_CALL, qir_MakeCodeLiteral(b.get(), 0x403000), qir_ArgS(1), 0)->extra_ = 1;
  // A prov_flags bit on an oper that cannot carry it is not shown.
  ir.e2(QIR_DCALL, kRax, qir_ArgS(2), 0)->extra_ = 1;
  qir_Oper* u = ir.e2(QIR_PADD, qir_ArgSimdG(1), qir_ArgSimdG(2), qir_ArgSimdG(1));
  u->extra_ = 4 | 2 << 3;
  u->used_ = 16;
  u->nonzero_ = 4;
  u->flagsMask_ = 0x42;
  ir.jmp(true);
  ir.end();
  Dump(b.get(), "decoding");
}

struct SimdRow {
  uint16_t op;
  uint16_t fmt;
};

// One line per packed-SIMD opcode and format variant.
inline void SimdFormats(const zt_DumpFn& Dump) {
  auto b = zt_NewBlock(0x403000);
  zt_Ir ir{b.get()};
  ir.addr_ = 0x403000;
  auto F = [](uint32_t v, uint32_t e, uint32_t fl, uint32_t scalar, uint32_t sel, uint32_t hi) {
    return uint16_t(v | e << 3 | fl << 6 | scalar << 7 | sel << 8 | hi << 12);
  };
  const SimdRow rows[] = {
      {QIR_SMOV, F(4, 2, 0, 0, 1, 3)},         {QIR_SMOV, F(4, 2, 1, 1, 3, 3)},
      {QIR_SMOV, F(4, 3, 1, 0, 1, 2)},         {QIR_SMOV, F(4, 3, 0, 1, 1, 2)},
      {QIR_SMOV, F(4, 1, 1, 0, 2, 2 | 8)},     {QIR_SMOV, F(4, 1, 0, 0, 2, 2 | 8)},
      {QIR_IMOV, F(4, 2, 1, 0, 0, 0)},         {QIR_PADDSUB, F(4, 3, 1, 0, 0, 0)},
      {QIR_PSIGNMASK, F(3, 0, 0, 0, 0, 0)},    {QIR_PADD, F(4, 0, 0, 0, 0, 2)},
      {QIR_PSUB, F(4, 2, 1, 1, 0, 0)},         {QIR_PAND, F(3, 0, 0, 0, 0, 0)},
      {QIR_PANDN, F(4, 0, 0, 0, 0, 0)},        {QIR_POR, F(4, 0, 0, 0, 0, 0)},
      {QIR_PORN, F(4, 0, 0, 0, 0, 0)},         {QIR_PXOR, F(4, 0, 0, 0, 0, 0)},
      {QIR_PNOT, F(4, 0, 0, 0, 0, 0)},         {QIR_PSHUFB, F(4, 0, 0, 0, 0, 0)},
      {QIR_PSHIFT, F(4, 1, 0, 0, 2, 0)},       {QIR_PSHIFT, F(4, 2, 0, 0, 9, 4)},
      {QIR_PMUL, F(4, 1, 0, 0, 1, 2 | 4)},     {QIR_PMUL, F(4, 2, 0, 0, 6, 8)},
      {QIR_PMUL, F(4, 3, 1, 1, 1, 12)},        {QIR_PMUL, F(4, 2, 1, 0, 0, 0)},
      {QIR_PDIV, F(4, 3, 1, 1, 0, 0)},         {QIR_PHADD, F(4, 1, 0, 0, 0, 1)},
      {QIR_PHSUB, F(4, 2, 0, 0, 0, 3)},        {QIR_PABS, F(4, 0, 0, 0, 0, 0)},
      {QIR_PNEG, F(4, 3, 1, 0, 0, 0)},         {QIR_PHADDL, F(4, 1, 0, 0, 0, 2)},
      {QIR_PADDHALF, F(4, 0, 0, 0, 0, 0)},     {QIR_PSUBHALF, F(4, 1, 0, 0, 0, 2)},
      {QIR_PADDHN, F(4, 1, 0, 0, 0, 4)},       {QIR_PSUBHN, F(4, 2, 0, 0, 0, 0)},
      {QIR_PABSDIFF, F(4, 0, 0, 0, 0, 8)},     {QIR_PABSDIFF, F(4, 2, 1, 0, 0, 0)},
      {QIR_PSQRT, F(4, 2, 1, 1, 0, 0)},        {QIR_PRSQRTSTEP, F(4, 3, 1, 0, 0, 0)},
      {QIR_PRCPSTEP, F(4, 2, 1, 0, 0, 0)},     {QIR_PRSQRTEST, F(4, 2, 1, 1, 0, 0)},
      {QIR_PRCPEST, F(4, 2, 0, 0, 0, 2)},      {QIR_PMIN, F(4, 2, 1, 0, 0, 0)},
      {QIR_PMAX, F(4, 3, 1, 1, 0, 8)},         {QIR_PMAX, F(4, 1, 0, 0, 0, 2)},
      {QIR_PHMIN, F(4, 1, 0, 0, 0, 0)},        {QIR_PHMAX, F(4, 2, 1, 0, 0, 0)},
      {QIR_PLOAD, F(4, 0, 0, 1, 0, 4)},        {QIR_PLOAD, F(4, 2, 0, 0, 0, 2 | 8)},
      {QIR_PLOADH, F(3, 3, 0, 0, 1, 3 | 8)},   {QIR_PSTORE, F(4, 0, 0, 0, 0, 4 | 8)},
      {QIR_PSTOREH, F(3, 3, 0, 1, 1, 3)},      {QIR_PACK, F(4, 1, 0, 0, 1, 1)},
      {QIR_PNARROW, F(4, 2, 0, 0, 0, 2)},      {QIR_UNPACK, F(4, 0, 1, 0, 1, 0)},
      {QIR_PTRN, F(4, 1, 0, 0, 0, 0)},         {QIR_PCMP, F(4, 2, 0, 0, 1, 2)},
      {QIR_PCMP, F(4, 3, 1, 1, 10, 0)},        {QIR_PFCMP, F(4, 3, 1, 1, 0, 0)},
      {QIR_PCVT, F(4, 2, 1, 1, 0, 8 | 4)},     {QIR_PCVT, F(4, 3, 0, 0, 0, 2)},
      {QIR_PROUND, F(4, 2, 1, 1, 3, 0)},       {QIR_PROUND, F(4, 3, 1, 0, 5, 0)},
      {QIR_PEXTR, F(4, 0, 0, 0, 7, 0)},        {QIR_PEXTEND, F(4, 1, 0, 0, 1, 2)},
      {QIR_PBITCNT, F(4, 0, 0, 0, 0, 0)},      {QIR_PBITCNT, F(4, 1, 1, 0, 0, 0)},
      {QIR_PBITCNT, F(4, 2, 0, 1, 0, 0)},
  };
  for (const SimdRow& r : rows) {
    qir_Oper* o = ir.e2(r.op, qir_ArgSimdG(1), qir_ArgSimdG(2), qir_ArgSimdG(3));
    o->extra_ = r.fmt;
    o->used_ = o->nonzero_ = kQirSimdBytesNotComputed;
  }
  ir.jmp(false);
  ir.end();
  Dump(b.get(), "decoding");
}

// A small trace through both passes, dumped after each, the way the driver does.
inline void ThroughThePasses(const zt_DumpFn& Dump) {
  auto b = zt_NewBlock(0x404000);
  zt_Ir ir{b.get()};
  ir.addr_ = 0x404000;
  ir.enter();
  auto addr = [&](qir_Arg base, qir_Arg index, uint64_t disp, uint16_t shift) {
    qir_Arg r = ir.v();
    ir.e3(QIR_LEA64, base, index, ir.lit(disp), r)->extra_ = shift;
    ir.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
    return r;
  };
  // mov rax, [rbx+rcx*8+8]; add rax, [rbx+rcx*8+16]; cmp rax, rdx; jg ...
  ir.e1(QIR_LOAD64, addr(kRbx, kRcx, 8, 3), kRax)->extra_ = 1;
  ir.insn(0x404005);
  qir_Arg t = ir.v();
  ir.e1(QIR_LOAD64, addr(kRbx, kRcx, 16, 3), t)->extra_ = 1;
  ir.e2(QIR_ADD64, kRax, t, kRax);
  ir.calc(QIR_OCP_ADD64, kRax, t);
  ir.insn(0x40400a);
  ir.calc(QIR_OCP_CMP64, kRax, kRdx);
  ir.insn(0x40400d);
  ir.jmpcc(QIR_COND_G_X86, false);
  ir.jmp(false);
  ir.end();
  Dump(b.get(), "decoding");
  qir_DFE(b.get());
  Dump(b.get(), "DFE");
  qir_AddrFold(b.get());
  Dump(b.get(), "AddrFold");
}

inline void AllExamples(const zt_DumpFn& dump) {
  ListingExamples(dump);
  ArgumentKinds(dump);
  SpecialColumns(dump);
  SimdFormats(dump);
  ThroughThePasses(dump);
}

}  // namespace zt_examples
