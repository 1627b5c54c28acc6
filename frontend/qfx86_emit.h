#pragma once
// The arithmetic emitters of the front end and the operand routines every integer handler
// shares: r/m readers, results in rax, the runtime call with instruction-pointer sync, the
// stack-top load, the string step, immediates, and the emitters that turn one x86 ALU
// operation (add, or, adc, sbb, and, sub, xor) into an ALU oper plus its lazy flags. A
// LOCK-prefixed read-modify-write becomes either an inline atomic oper or a call of an
// atomic routine of the semantics runtime, as qfx86_CanInlineAtomic decides per
// instruction.
//
// Lazy flags: a flag-setting instruction leaves a `calcflags` oper (OCP code, two values
// the flags are computed from later, the flags it defines). A 32- or 64-bit ALU oper into a
// register carries the flags itself (flags mask 0x7d) and needs no `calcflags`; 8- and
// 16-bit operations and every memory destination pay the extra oper.
//
// Nothing here allocates or fails, except the fatal error on an atomic opcode outside the
// kind table. Sizes are operand sizes in bytes: 1, 2, 4 or 8.
#include <stdint.h>

#include "frontend/qfx86_build.h"
#include "frontend/qfx86_frontend.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir.h"
#include "ir/qir_append.h"

QFX86_BUILD_BEGIN

// ---- Per-opcode tables --------------------------------------------------------------------

// log2 of an operand size: 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3.
constexpr uint32_t qfx86_Log2Size(uint32_t size) {
  return size >= 8 ? 3 : size >= 4 ? 2 : size >= 2 ? 1 : 0;
}

// Entries of the tables below for opcodes that have no OCP code or no atomic routine.
constexpr uint32_t kQfx86NoOcp = 95;
constexpr uint32_t kQfx86NoMcall = 582;
static_assert(kQfx86NoOcp == kQirOcpCount && kQfx86NoMcall == uint32_t(kMsemMacrocallCount));

// First macrocall id of each family of atomic routines; + log2 size gives the routine of a
// size. Checked against the descriptor names below.
enum : uint32_t {
  kQfx86McallLockCmpxchg8 = 187,
  kQfx86McallAtomicAdd8 = 258,
  kQfx86McallAtomicSub8 = 262,
  kQfx86McallAtomicRsub8 = 266,
  kQfx86McallAtomicAnd8 = 270,
  kQfx86McallAtomicOr8 = 274,
  kQfx86McallAtomicXor8 = 278,
  kQfx86McallAtomicXchg8 = 282,
};

// Kinds of the atomic opers (extra word of atomic_res_* / atomic_arg_*).
enum : uint16_t {
  kQfx86AtomicXchg = 0,
  kQfx86AtomicCas = 1,
  kQfx86AtomicAdd = 2,
  kQfx86AtomicSub = 3,
  kQfx86AtomicAnd = 5,
  kQfx86AtomicOr = 6,
  kQfx86AtomicXor = 7,
};

namespace qfx86_detail {

// One 32-bit entry per QIR opcode.
struct PerOpcodeTable {
  uint32_t entry_[kQirOperCount];
  constexpr uint32_t operator[](uint32_t opcode) const { return entry_[opcode]; }
};

struct AluRow {
  qir_OperName op32_;
  uint32_t ocp8_;
  uint32_t mcall8_;
  uint16_t kind_;
};

// The five ALU operations that have a lazy-flags family and an atomic form.
inline constexpr AluRow kAluRows[] = {
    {QIR_ADD32, QIR_OCP_ADD8, kQfx86McallAtomicAdd8, kQfx86AtomicAdd},
    {QIR_SUB32, QIR_OCP_SUB8, kQfx86McallAtomicSub8, kQfx86AtomicSub},
    {QIR_AND32, QIR_OCP_LOGIC8, kQfx86McallAtomicAnd8, kQfx86AtomicAnd},
    {QIR_OR32, QIR_OCP_LOGIC8, kQfx86McallAtomicOr8, kQfx86AtomicOr},
    {QIR_XOR32, QIR_OCP_LOGIC8, kQfx86McallAtomicXor8, kQfx86AtomicXor},
};

constexpr PerOpcodeTable MakeOcpBase() {
  PerOpcodeTable t{};
  for (uint32_t& e : t.entry_) e = kQfx86NoOcp;
  for (const AluRow& r : kAluRows) t.entry_[r.op32_] = r.ocp8_;
  return t;
}

constexpr PerOpcodeTable MakeMcallBase() {
  PerOpcodeTable t{};
  for (uint32_t& e : t.entry_) e = kQfx86NoMcall;
  for (const AluRow& r : kAluRows) t.entry_[r.op32_] = r.mcall8_;
  return t;
}

constexpr bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Name of macrocall `id` is `family` followed by the width of `log2`.
constexpr bool McallNamed(uint32_t id, const char* family) {
  const char* widths[] = {"8", "16", "32", "64"};
  for (uint32_t w = 0; w < 4; ++w) {
    char want[40] = {};
    int n = 0;
    for (const char* s = family; *s != 0; ++s) want[n++] = *s;
    for (const char* s = widths[w]; *s != 0; ++s) want[n++] = *s;
    if (!SameText(kMacrocallDescs[id + w].name_, want)) return false;
  }
  return true;
}

}  // namespace qfx86_detail

// OCP code of the 8-bit form of a 32-bit ALU opcode (add32 -> add8, sub32 -> sub8, and32,
// or32, xor32 -> logic8), kQfx86NoOcp for every other opcode. Constant data: nothing has
// to fill it at start-up.
inline constexpr qfx86_detail::PerOpcodeTable gQfx86AluOcpBase = qfx86_detail::MakeOcpBase();
// Macrocall id of the 8-bit atomic routine of a 32-bit ALU opcode ("Atomic Add8" ..), or
// kQfx86NoMcall.
inline constexpr qfx86_detail::PerOpcodeTable gQfx86AtomicMcallBase =
    qfx86_detail::MakeMcallBase();

namespace qfx86_detail {
// Exactly the five ALU rows are set, each to a family's 8-bit member.
constexpr bool TablesHoldTheFiveRows() {
  int ocps = 0, mcalls = 0;
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    ocps += gQfx86AluOcpBase[op] != kQfx86NoOcp;
    mcalls += gQfx86AtomicMcallBase[op] != kQfx86NoMcall;
  }
  for (const AluRow& r : kAluRows) {
    const char* name = kQirOcpDescs[gQfx86AluOcpBase[r.op32_]].name_;
    if (!SameText(name, "add8") && !SameText(name, "sub8") && !SameText(name, "logic8"))
      return false;
  }
  return ocps == 5 && mcalls == 5;
}
}  // namespace qfx86_detail
static_assert(qfx86_detail::TablesHoldTheFiveRows());
static_assert(qfx86_detail::McallNamed(kQfx86McallLockCmpxchg8, "LOCK Cmpxchg"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicAdd8, "Atomic Add"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicSub8, "Atomic Sub"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicRsub8, "Atomic Rsub"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicAnd8, "Atomic And"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicOr8, "Atomic Or"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicXor8, "Atomic Xor"));
static_assert(qfx86_detail::McallNamed(kQfx86McallAtomicXchg8, "Atomic Xchg"));
static_assert(qfx86_detail::SameText(kQirOcpDescs[QIR_OCP_ADD8 + 3].name_, "add64") &&
              qfx86_detail::SameText(kQirOcpDescs[QIR_OCP_SUB8 + 3].name_, "sub64") &&
              qfx86_detail::SameText(kQirOcpDescs[QIR_OCP_LOGIC8 + 3].name_, "logic64") &&
              qfx86_detail::SameText(kQirOcpDescs[QIR_OCP_X86_ADC8 + 3].name_, "x86_adc64") &&
              qfx86_detail::SameText(kQirOcpDescs[QIR_OCP_X86_SBB8 + 3].name_, "x86_sbb64"));
// The 64-bit member of every pair follows its 32-bit one; the sized memory and atomic
// opcodes run 8, 16, 32, 64.
static_assert(QIR_ADD64 == QIR_ADD32 + 1 && QIR_SUB64 == QIR_SUB32 + 1 &&
              QIR_AND64 == QIR_AND32 + 1 && QIR_OR64 == QIR_OR32 + 1 &&
              QIR_XOR64 == QIR_XOR32 + 1);
static_assert(QIR_LOAD64 == QIR_LOAD8 + 3 && QIR_ATOMIC_RES_64 == QIR_ATOMIC_RES_8 + 3 &&
              QIR_ATOMIC_ARG_64 == QIR_ATOMIC_ARG_8 + 3);

// Atomic kind of a 32-bit ALU opcode, or -1 when it has none.
constexpr int qfx86_AtomicKindOf(uint32_t op32) {
  for (const qfx86_detail::AluRow& r : qfx86_detail::kAluRows)
    if (r.op32_ == op32) return r.kind_;
  return -1;
}

// The member of an ALU pair for an operand size: the 64-bit one for size 8.
constexpr uint16_t qfx86_AluOpcodeOfSize(uint32_t op32, uint32_t size) {
  return uint16_t(size == 8 ? op32 + 1 : op32);
}

// ---- Shared routines ------------------------------------------------------------------------

// Appends `calcflags`(ocp, op2, op3) with the flags mask; op3 is dropped (0) when the OCP
// code records only one operand.
qir_Oper* qfx86_EmitCalcflags(qir_Block* block, uint32_t ocp, qir_Arg op2, qir_Arg op3,
                              uint8_t flagsMask);
// The same inline, for the compare and test handlers that nearly every branch follows.
__attribute__((always_inline)) inline qir_Oper* qfx86_EmitCalcflagsInline(qir_Block* block, uint32_t ocp,
                                                                          qir_Arg op2, qir_Arg op3,
                                                                          uint8_t flagsMask) {
  if (ocp >= kQirOcpCount || kQirOcpDescs[ocp].operands_ < 2) op3 = kQirNoArg;
  return qir_Emit3FlagsInline(block, QIR_CALCFLAGS, qir_ArgS(ocp), op2, op3, kQirNoArg, flagsMask);
}

// The raw values of the instruction's immediate behind qfx86_MakeImm and
// qfx86_MakeImmZext below.
inline uint64_t qfx86_ImmValueZext(const qfx86_DecodedInsn* insn) {
  const uint32_t len = uint32_t(insn->immLen);
  if (len != 1 && len != 2 && len != 4 && len != 8) return 0;
  // The record keeps all eight bytes; those past the immediate need not be zero (a folded
  // slot value fills them).
  uint64_t v;
  __builtin_memcpy(&v, insn->imm, sizeof v);
  return len == 8 ? v : v & ((uint64_t(1) << (8 * len)) - 1);
}
inline uint64_t qfx86_ImmValueSext(const qfx86_DecodedInsn* insn) {
  const uint32_t len = uint32_t(insn->immLen);
  if (len != 1 && len != 2 && len != 4) return 0;
  const uint64_t v = qfx86_ImmValueZext(insn);
  const uint32_t unused = 64 - 8 * len;
  return uint64_t(int64_t(v << unused) >> unused);
}
// The instruction's immediate (1, 2 or 4 bytes; any other length counts as 0) sign-extended
// to 64 bits: an S literal when no bit above bit 15 is set, else an L literal of all 64
// bits (so a negative immediate always takes a pool entry).
inline qir_Arg qfx86_MakeImm(qir_Block* block, const qfx86_DecodedInsn* insn) {
  return qir_MakeLiteralInline(block, qfx86_ImmValueSext(insn));
}
// The immediate zero-extended from its length (1, 2, 4, or 8 bytes taken whole; any other
// length counts as 0), with the same S/L choice.
inline qir_Arg qfx86_MakeImmZext(qir_Block* block, const qfx86_DecodedInsn* insn) {
  return qir_MakeLiteralInline(block, qfx86_ImmValueZext(insn));
}

// When the macrocall needs the instruction address, writes the current instruction's
// address into eip first; then the call with no guest address and flags mask 0.
void qfx86_EmitMcallSyncIp(qir_Block* block, qfx86_Context* ctx, uint32_t mcallId,
                           qir_Arg arg0 = kQirNoArg, qir_Arg arg1 = kQirNoArg,
                           qir_Arg arg2 = kQirNoArg, qir_Arg arg3 = kQirNoArg,
                           qir_Arg arg4 = kQirNoArg);

// QG rax.
qir_Arg qfx86_RaxArg(const qfx86_HandlerArgs& args);
// QG rax for sizes 4 and 8 (the result goes straight into the register), else a new V.
qir_Arg qfx86_AllocRaxDst(const qfx86_HandlerArgs& args, uint32_t size);
// Merges a 1- or 2-byte result into rax with `insf`; nothing for sizes 4 and 8.
void qfx86_MergeRaxDst(const qfx86_HandlerArgs& args, uint32_t size, qir_Arg value);

// The r/m operand at `size`: the register (qfx86_ReadReg), or a load of its memory operand
// into a new V with the access mark. Inline for the register, which needs no oper: most
// handlers read their r/m operand this way.
qir_Arg qfx86_LoadRmOperand(const qfx86_HandlerArgs& args, uint32_t size);
inline qir_Arg qfx86_ReadRmOperand(const qfx86_HandlerArgs& args, uint32_t size) {
  if (!qfx86_RmIsMemory(args.insn_)) return qfx86_ReadReg(args, size, args.insn_->rm);
  return qfx86_LoadRmOperand(args, size);
}
// The same at the instruction's operand size, loading a memory operand from an address the
// caller computed.
qir_Arg qfx86_LoadRm(const qfx86_HandlerArgs& args, qir_Arg address);
inline qir_Arg qfx86_ReadRm(const qfx86_HandlerArgs& args, qir_Arg address) {
  if (!qfx86_RmIsMemory(args.insn_)) return qfx86_ReadReg(args, args.insn_->opSize, args.insn_->rm);
  return qfx86_LoadRm(args, address);
}
// As qfx86_ReadRm, but a register operand is read zero-extended to its size.
qir_Arg qfx86_ReadRmZext(const qfx86_HandlerArgs& args, qir_Arg address);

// Loads the operand-size value at the guest stack top (ss:rsp, or ss:(esp & sp_mask) in
// non-flat mode) into `dst`, with the weak mark.
void qfx86_EmitPopLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                       qir_Arg dst);
// A new V holding the negated pointer step of a string instruction: (eflags.d << (log2
// size + 1)) - size, -size when the direction flag is clear and +size when it is set.
qir_Arg qfx86_EmitStringStep(qir_Block* block, const qfx86_DecodedInsn* insn);

// ---- ALU emitters ---------------------------------------------------------------------------

// The ALU oper of a register result with its flags: for sizes 4 and 8 the oper itself
// (the 64-bit member for size 8) defines them; sizes 1 and 2 append the 32-bit oper and
// `calcflags`(OCP of op32 for the size, dst, b). `op32` is add32, sub32, and32, or32 or
// xor32; a narrow dst is merged by the caller.
void qfx86_EmitAluFlags(qir_Block* block, uint32_t size, uint32_t op32, qir_Arg a, qir_Arg b,
                        qir_Arg dst);
// dst = a xor b / a or b with logic flags. `opcode` is the caller's choice of xor32/xor64
// (or32/or64); sizes 1 and 2 add `calcflags`(logic8/logic16, dst, 0).
void qfx86_EmitXorFlags(qir_Block* block, const qfx86_DecodedInsn* insn, uint32_t opcode,
                        qir_Arg a, qir_Arg b, qir_Arg dst);
void qfx86_EmitOrFlags(qir_Block* block, const qfx86_DecodedInsn* insn, uint32_t opcode,
                       qir_Arg a, qir_Arg b, qir_Arg dst);
// dst = a + b with add flags.
void qfx86_EmitAddFlags(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg a, qir_Arg b,
                        qir_Arg dst);
// r/m = r/m op src with flags, no LOCK. `op32` is add32, sub32, and32, or32 or xor32.
void qfx86_EmitAluRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      uint32_t op32, qir_Arg src);
// The locked form through the runtime: the atomic routine of the operation and size with
// the address and src, `getres` of the new memory value, then its `calcflags`. Any op32
// but the five stops the process ("Unknown atomic type.").
void qfx86_EmitRmCalcflags(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                           uint32_t op32, qir_Arg src);
// The same for a LOCK-prefixed memory destination: an inline atomic oper when
// qfx86_CanInlineAtomic allows, else qfx86_EmitRmCalcflags.
void qfx86_EmitAtomicRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                         uint32_t op32, qir_Arg src);
// r/m = r/m + src + CF and r/m = r/m - (src + CF); both handle LOCK themselves.
void qfx86_EmitAdcRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      qir_Arg src);
void qfx86_EmitSbbRmw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                      qir_Arg src);
// Register core of adc and sbb: dst = a op b op CF with `op32` add32 or sub32 and
// `firstOcp` x86_adc8 or x86_sbb8.
void qfx86_EmitAdcSbb(qir_Block* block, const qfx86_DecodedInsn* insn, qir_Arg a, qir_Arg b,
                      qir_Arg dst, uint32_t op32, uint32_t firstOcp);

QFX86_BUILD_END
