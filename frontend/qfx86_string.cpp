// String instruction handlers: scas, stos, cmps, movs and lods in byte and operand-size
// forms. One iteration without a repeat prefix is written inline; with REP/REPE/REPNE the
// whole loop is one runtime routine, chosen by instruction, address size, operand size and
// segment mode, or for rep movs/stos in flat code a faster routine when the thread allows.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_stack.h"
#include "ir/msem_macrocall_desc.h"
#include "option/option.h"
#if !defined(QFX86_FOR_ZOROPT)
#include "mman/mman_hoststack.h"
#endif

QFX86_BUILD_BEGIN

namespace {

constexpr qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);
constexpr qir_Arg kRdi = qir_ArgQG(QIR_QG_RDI);
constexpr qir_Arg kEflagsD = qir_ArgQG(QIR_QG_EFLAGS_D);
constexpr uint32_t kRegRsi = 6;
constexpr uint32_t kRegRdi = 7;

constexpr uint8_t kAllX86Flags = 0x7d;

// The five instructions, in the order of their blocks of REP routines.
enum class StringOp : uint32_t { kScas, kCmps, kMovs, kLods, kStos };

// Each instruction has 24 REP routines: 8 per address size (16, 32, 64), 2 per operand
// size (8 .. 64), the non-flat variant first.
constexpr uint32_t kRepFirst = 59;
constexpr uint32_t kRepPerOp = 24;
constexpr uint32_t RepBase(StringOp op) { return kRepFirst + kRepPerOp * uint32_t(op); }
constexpr uint32_t RepId(StringOp op, uint32_t addrSize, uint32_t opSize, bool flat) {
  return RepBase(op) + 8 * (qfx86_Log2Size(addrSize) - 1) + 2 * qfx86_Log2Size(opSize) + (flat ? 1 : 0);
}

constexpr uint32_t kRepMovs32Fast = 55;
constexpr uint32_t kRepMovs64Fast = 56;
constexpr uint32_t kRepStos32Fast = 57;
constexpr uint32_t kRepStos64Fast = 58;

constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(SameText(kMacrocallDescs[RepId(StringOp::kScas, 2, 1, false)].name_, "Rep Scas< Addr16, Opnd8, nonflat>"));
static_assert(SameText(kMacrocallDescs[RepId(StringOp::kCmps, 4, 2, true)].name_, "Rep Cmps< Addr32, Opnd16, flat>"));
static_assert(SameText(kMacrocallDescs[RepId(StringOp::kMovs, 8, 8, false)].name_, "Rep Movs< Addr64, Opnd64, nonflat>"));
static_assert(SameText(kMacrocallDescs[RepId(StringOp::kLods, 2, 4, true)].name_, "Rep Lods< Addr16, Opnd32, flat>"));
static_assert(SameText(kMacrocallDescs[RepId(StringOp::kStos, 8, 8, true)].name_, "Rep Stos< Addr64, Opnd64, flat>"));
static_assert(RepId(StringOp::kStos, 8, 8, true) == 178);
static_assert(SameText(kMacrocallDescs[kRepMovs32Fast].name_, "Rep movs 32 fast"));
static_assert(SameText(kMacrocallDescs[kRepMovs64Fast].name_, "Rep movs 64 fast"));
static_assert(SameText(kMacrocallDescs[kRepStos32Fast].name_, "Rep stos 32 fast"));
static_assert(SameText(kMacrocallDescs[kRepStos64Fast].name_, "Rep stos 64 fast"));

// OCP code of cmp8; cmp16 .. cmp64 follow.
constexpr uint32_t kOcpCmp8 = QIR_OCP_CMP8;
static_assert(kOcpCmp8 == 13);

bool UsesFsOrGs(const qfx86_DecodedInsn* insn) {
  return insn->segment == QFX86_SEG_FS || insn->segment == QFX86_SEG_GS;
}

// A single-stepped thread, one whose next trace is interpreted, and the interpreter itself
// must see each iteration, which only the table routines report one at a time.
bool FastRepAllowed(const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (UsesFsOrGs(insn) || !qfx86_IsFlat(ctx)) return false;
#if defined(QFX86_FOR_ZOROPT)
  // A region runs only as translated code, never interpreted or single-stepped.
  return true;
#else
  const HostStack_t* hs = HostStack_t::current();
  if (hs->interpret_next_ != 0 || hs->trap_flag_ != 0) return false;
  return !option_GetBoolValue(OPTION_ID_interp);
#endif
}

// The whole repeated instruction as one runtime call. Returns false when there is no
// repeat prefix.
bool EmitRep(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn, StringOp op) {
  if ((insn->flags & (QFX86_INSN_REP | QFX86_INSN_REPNE)) == 0) return false;
  const uint32_t addrSize = qfx86_InsnAddrSize(insn);
  const uint32_t s = insn->opSize;
  if ((op == StringOp::kMovs || op == StringOp::kStos) && FastRepAllowed(ctx, insn)) {
    const bool code64 = qfx86_IsLongMode(insn);
    uint32_t id = 0;
    if (addrSize == 4 && !code64)
      id = op == StringOp::kStos ? kRepStos32Fast : kRepMovs32Fast;
    else if (addrSize == 8 && code64)
      id = op == StringOp::kStos ? kRepStos64Fast : kRepMovs64Fast;
    if (id != 0) {
      qfx86_EmitMcallSyncIp(block, ctx, id, qir_ArgS(qfx86_Log2Size(s)), kEflagsD);
      return true;
    }
  }
  const bool flatVariant = qfx86_IsFlat(ctx) && !UsesFsOrGs(insn);
  const uint32_t id = RepId(op, addrSize, s, flatVariant);
  const uint8_t flags = op == StringOp::kScas || op == StringOp::kCmps ? kAllX86Flags : 0;
  // F3 is REP/REPE; F2 alone is REPNE (for movs, lods and stos the routines repeat alike).
  const uint32_t repe = (insn->flags & QFX86_INSN_REP) != 0 ? 1 : 0;
  qfx86_EmitMcall(block, ctx->insnAddr_, id, flags, qir_ArgS(repe), qir_ArgS(insn->segment));
  return true;
}

// rSI or rDI := old value - step: the whole register for 32- and 64-bit addresses (32 bits
// clear the upper half), only the low 16 bits for 16-bit addresses.
void StepPointer(const qfx86_HandlerArgs& a, uint32_t reg, qir_Arg old, qir_Arg step, qir_Arg dst) {
  const uint32_t addrSize = qfx86_InsnAddrSize(a.insn_);
  qir_Emit2(a.block_, qfx86_AluOpcode(QIR_SUB32, addrSize == 8), old, step, dst);
  qfx86_MergeRegDst(a, addrSize, reg, dst);
}

// es:[rDI], rDI zero-extended to the address size.
qir_Arg DestAddr(const qfx86_HandlerArgs& a) {
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(a.insn_);
  d.base_ = qfx86_ReadRegZext(a, d.addrSize_, kRegRdi);
  return qfx86_ResolveSegAddr(&d, a.block_, a.ctx_, a.insn_, QFX86_SEG_ES);
}

}  // namespace

void qfx86_EmitStringStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                           qir_Arg step, qir_Arg value) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  qir_Emit2(block, qfx86_StoreOpcode(insn->opSize), DestAddr(a), value, kQirNoArg)->extra_ = 0;
  StepPointer(a, kRegRdi, kRdi, step, qfx86_AllocRegDst(a, qfx86_InsnAddrSize(insn), kRegRdi));
}

void qfx86_EmitStringLoadDi(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                            qir_Arg step, qir_Arg dst) {
  const qfx86_HandlerArgs a{block, insn, ctx};
  qir_Emit1(block, qfx86_LoadOpcode(insn->opSize), DestAddr(a), dst)->extra_ = 0;
  StepPointer(a, kRegRdi, kRdi, step, qfx86_AllocRegDst(a, qfx86_InsnAddrSize(insn), kRegRdi));
}

namespace {

qir_Arg CmpOcp(const qfx86_DecodedInsn* insn) { return qir_ArgS(kOcpCmp8 + qfx86_Log2Size(insn->opSize)); }

// Flags of rAX - es:[rDI] at the operand size.
void qfx86_HandleScas(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (EmitRep(block, ctx, insn, StringOp::kScas)) return;
  const qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg acc = qfx86_RaxArg(a);
  qir_Arg step = qfx86_EmitStringStep(block, insn);
  qir_Arg mem = qir_NewVreg(block);
  qfx86_EmitStringLoadDi(block, ctx, insn, step, mem);
  qir_Emit3Flags(block, QIR_CALCFLAGS, CmpOcp(insn), acc, mem, kQirNoArg, kAllX86Flags);
}

void qfx86_HandleStos(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (EmitRep(block, ctx, insn, StringOp::kStos)) return;
  qir_Arg step = qfx86_EmitStringStep(block, insn);
  qfx86_EmitStringStore(block, ctx, insn, step, kRax);
}

// The source (rSI) is read before the destination (rDI); the flags, of seg:[rSI] -
// es:[rDI], come after both pointer updates.
void qfx86_HandleCmps(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (EmitRep(block, ctx, insn, StringOp::kCmps)) return;
  const qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg src = qir_NewVreg(block);
  qir_Arg dst = qir_NewVreg(block);
  qir_Arg step = qfx86_EmitStringStep(block, insn);
  qir_Arg oldSi = qfx86_ReadReg(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qir_Arg newSi = qfx86_AllocRegDst(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qfx86_LoadStringSrc(a, src);
  qfx86_EmitStringLoadDi(block, ctx, insn, step, dst);
  StepPointer(a, kRegRsi, oldSi, step, newSi);
  qir_Emit3Flags(block, QIR_CALCFLAGS, CmpOcp(insn), src, dst, kQirNoArg, kAllX86Flags);
}

void qfx86_HandleMovs(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (EmitRep(block, ctx, insn, StringOp::kMovs)) return;
  const qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg v = qir_NewVreg(block);
  qir_Arg step = qfx86_EmitStringStep(block, insn);
  qir_Arg oldSi = qfx86_ReadReg(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qir_Arg newSi = qfx86_AllocRegDst(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qfx86_LoadStringSrc(a, v);
  qfx86_EmitStringStore(block, ctx, insn, step, v);
  StepPointer(a, kRegRsi, oldSi, step, newSi);
}

// lods of 4 and 8 bytes loads straight into rax (4 bytes clear its upper half); narrower
// ones merge into AL or AX.
void qfx86_HandleLods(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  if (EmitRep(block, ctx, insn, StringOp::kLods)) return;
  const qfx86_HandlerArgs a{block, insn, ctx};
  const uint32_t s = insn->opSize;
  qir_Arg acc = s >= 4 ? kRax : qir_NewVreg(block);
  qir_Arg step = qfx86_EmitStringStep(block, insn);
  qir_Arg oldSi = qfx86_ReadReg(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qir_Arg newSi = qfx86_AllocRegDst(a, qfx86_InsnAddrSize(insn), kRegRsi);
  qfx86_LoadStringSrc(a, acc);
  StepPointer(a, kRegRsi, oldSi, step, newSi);
  qfx86_MergeRaxDst(a, s, acc);
}

}  // namespace

void qfx86_RegisterStringHandlers(qfx86_Handler* table) {
  table[QFX86_SCAS_ALYB] = qfx86_HandleScas;
  table[QFX86_SCAS_EAXYV] = qfx86_HandleScas;
  table[QFX86_STOS_YBAL] = qfx86_HandleStos;
  table[QFX86_STOS_YVEAX] = qfx86_HandleStos;
  table[QFX86_CMPS_XBYB] = qfx86_HandleCmps;
  table[QFX86_CMPS_XVYV] = qfx86_HandleCmps;
  table[QFX86_MOVS_XBYB] = qfx86_HandleMovs;
  table[QFX86_MOVS_XVYV] = qfx86_HandleMovs;
  table[QFX86_LODS_ALXB] = qfx86_HandleLods;
  table[QFX86_LODS_EAXXV] = qfx86_HandleLods;
}

QFX86_BUILD_END
