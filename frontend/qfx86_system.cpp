// The system state a user-mode program can reach: software interrupts and syscall,
// segment-register moves and far-pointer loads, the descriptor-table and machine-status
// stores, selector checks, the fs/gs base reads, fxsave/fxrstor, and a few vector forms
// (masked moves, broadcast, rounding, aesimc) that live with them. Most hand the work to
// a routine of the semantics runtime; a few are expanded inline.
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_mcallid.h"
#include "frontend/qfx86_x87.h"
#include "qlog/qlog.h"

QFX86_BUILD_BEGIN

QFX86_MCALL_ID(kMcallSyscall, "Syscall", 5);
QFX86_MCALL_ID(kMcallFaultGp, "Fault (#GP)", 15);
QFX86_MCALL_ID(kMcallFaultDb, "Fault (#DB)", 17);
QFX86_MCALL_ID(kMcallTrapBp, "Trap (#BP)", 18);
QFX86_MCALL_ID(kMcallTrapOf, "Trap (#OF)", 19);
QFX86_MCALL_ID(kMcallSetSreg, "Set Sreg", 21);
QFX86_MCALL_ID(kMcallVerrVerw, "Verr/Verw", 30);
QFX86_MCALL_ID(kMcallArpl, "Arpl", 31);
QFX86_MCALL_ID(kMcallLar, "Lar", 32);
QFX86_MCALL_ID(kMcallLsl, "Lsl", 33);
QFX86_MCALL_ID(kMcallGetLdtSel, "Get LDT Sel", 34);
QFX86_MCALL_ID(kMcallGetTssSel, "Get TSS Sel", 35);
QFX86_MCALL_ID(kMcallLdmxcsr, "Ldmxcsr", 246);
QFX86_MCALL_ID(kMcallFxrstor, "Fxrstor", 247);
QFX86_MCALL_ID(kMcallFxsave, "Fxsave", 248);
QFX86_MCALL_ID(kMcallAesimc, "Aesimc", 252);

static_assert(uint32_t(QIR_QG_ES) + uint32_t(QFX86_SEG_GS) == uint32_t(QIR_QG_GS) &&
              QIR_QG_FS_BASE == 52 && QIR_QG_GS_BASE == 55);
static_assert(QIR_BCMP64 == QIR_BCMP32 + 1 && QIR_STOREZ64 == QIR_STOREZ32 + 1);

namespace {

constexpr uint8_t kZeroFlag = QIR_FLAG_Z;

// The address after the instruction, as a code literal.
qir_Arg NextInsn(qir_Block* block, const qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  return qir_MakeCodeLiteral(block, ctx->insnAddr_ + insn->length);
}

uint8_t Imm8(const qfx86_DecodedInsn* insn) { return insn->immLen >= 1 ? insn->imm[0] : 0; }

// A selector or other 16-bit value to the r/m operand: a register receives it at the
// instruction's operand size, memory always takes 16 bits.
void WriteSelector(const qfx86_HandlerArgs& a, qir_Arg value) {
  if (qfx86_RmIsMemory(a.insn_))
    qfx86_CommitRmDstSized(a, 2, value);
  else
    qfx86_WriteRmOperand(a, value);
}

}  // namespace

// ---- Control transfers to the runtime ------------------------------------------------------

void qfx86_HandleInt3(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallTrapBp, 0, NextInsn(block, ctx, insn));
}

void qfx86_HandleInt1(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallFaultDb, 0);
}

// SYSCALL itself puts the return address in RCX and RFLAGS in R11 before the kernel runs;
// the kernel gives them back as they are (a signal frame taken in the call holds them too,
// a new thread's start and sigreturn write their own). Both are the call's own work
// (msemx86_Syscall, and the quick-call routine of translated sites), which finds the flags
// as the guest state holds them, pending or not, without a call of its own.
void qfx86_HandleSyscall(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallSyscall, 0, NextInsn(block, ctx, insn));
}

// Reaches the runtime only when OF is set.
void qfx86_HandleInto(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qir_Arg of = qir_NewVreg(block);
  qir_Emit1(block, QIR_GETFLAG, qir_ArgS(4), of);
  qir_Emit2(block, QIR_PUTARG, NextInsn(block, ctx, insn), qir_ArgS(0), kQirNoArg);
  qir_Emit3(block, QIR_MFALLBACKNZ, qir_ArgS(kMcallTrapOf), of, qir_ArgS(0), kQirNoArg);
}

void qfx86_HandleIntImm(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  uint8_t vector = Imm8(insn);
  if (vector == 3 || vector == 4) {
    qfx86_EmitMcall(block, ctx->insnAddr_, vector == 3 ? kMcallTrapBp : kMcallTrapOf, 0,
                    NextInsn(block, ctx, insn));
    return;
  }
  if (vector == 0x80)
    qlog_Print(
        "Calling compat system call in x86-64 is unsupported. You must assume that "
        "CONFIG_IA32_EMULATION is disabled.\n");
  // The gate of a vector user code may not use: the error code names its IDT entry.
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallFaultGp, 0, qir_ArgS(int64_t(vector) << 3 | 2));
}

// ---- Segment registers ---------------------------------------------------------------------

namespace {

uint32_t SegmentOfForm(uint32_t form) {
  switch (form) {
    case QFX86_MOV_ESEV:
    case QFX86_LES_GVMP:
    case QFX86_MOV_EVES:
      return QFX86_SEG_ES;
    case QFX86_MOV_EVCS:
      return QFX86_SEG_CS;
    case QFX86_MOV_SSEV:
    case QFX86_LSS_GVMP:
    case QFX86_MOV_EVSS:
      return QFX86_SEG_SS;
    case QFX86_MOV_FSEV:
    case QFX86_LFS_GVMP:
    case QFX86_MOV_EVFS:
      return QFX86_SEG_FS;
    case QFX86_MOV_GSEV:
    case QFX86_LGS_GVMP:
    case QFX86_MOV_EVGS:
      return QFX86_SEG_GS;
    default:
      return QFX86_SEG_DS;
  }
}

}  // namespace

void qfx86_HandleMovToSreg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg selector = qfx86_ReadRmOperand(a, 2);
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallSetSreg, 0, qir_ArgS(SegmentOfForm(insn->form)),
                  selector);
}

void qfx86_HandleLoadFarPointer(qir_Block* block, qfx86_Context* ctx,
                                const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg addr = qfx86_GetMemAddr(a, s + 2);
  uint16_t mark = qfx86_AccessMark(insn);
  qir_Arg offset = qir_NewVreg(block);
  qir_Emit1(block, qfx86_LoadOpcode(s), addr, offset)->extra_ = mark;
  bool wide = (insn->flags & QFX86_INSN_CODE64) != 0 && qfx86_InsnAddrSize(insn) == 8;
  qir_Arg selAddr = qir_NewVreg(block);
  qir_Emit2(block, wide ? QIR_ADD64 : QIR_ADD32, addr, qir_ArgS(s), selAddr);
  qir_Arg selector = qir_NewVreg(block);
  qir_Emit1(block, QIR_LOAD16, selAddr, selector)->extra_ = mark;
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallSetSreg, 0, qir_ArgS(SegmentOfForm(insn->form)),
                  selector);
  // The register changes only once the segment load has succeeded.
  qfx86_WriteReg(a, s, insn->reg, offset);
}

void qfx86_HandleMovFromSreg(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  WriteSelector(a, qir_ArgQG(qir_GuestReg(QIR_QG_ES + SegmentOfForm(insn->form))));
}

void qfx86_HandleRdSegBase(qir_Block* block, qfx86_Context*, const qfx86_DecodedInsn* insn) {
  qir_GuestReg base = insn->form == QFX86_RDGSBASE_RY ? QIR_QG_GS_BASE : QIR_QG_FS_BASE;
  qir_Emit1(block, insn->opSize == 8 ? QIR_MOV64 : QIR_MOV32, qir_ArgQG(base),
            qir_ArgQG(qir_GuestReg(insn->rm)));
}

// ---- Descriptor tables and machine status ------------------------------------------------

namespace {

// Limit and base the program sees, by operand size 8, 4 and 2.
struct TableImage {
  uint32_t limit;
  uint64_t base64, base32, base16;
};
constexpr TableImage kIdtImage = {0xFFF, 0xFFFFFFFFFFA1D000ull, 0xFFA1D000, 0x00A1D000};
constexpr TableImage kGdtImage = {0xFF, 0xFFFFFFFFC0B6D000ull, 0xC0B6D000, 0x00B6D000};

void EmitTableStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                    const TableImage& image) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg addr = qfx86_GetMemAddr(a, s == 8 ? 10 : 6);
  qir_Emit2(block, QIR_STORE16, addr, qir_ArgS(image.limit), kQirNoArg)->extra_ = 0;
  qir_Arg baseAddr = qir_NewVreg(block);
  qir_Emit2(block, qfx86_InsnAddrSize(insn) == 8 ? QIR_ADD64 : QIR_ADD32, addr, qir_ArgS(2),
            baseAddr);
  uint64_t base = s == 8 ? image.base64 : s == 4 ? image.base32 : image.base16;
  qir_Emit2(block, s == 8 ? QIR_STORE64 : QIR_STORE32, baseAddr, qir_MakeLiteral(block, base),
            kQirNoArg)
      ->extra_ = 0;
}

}  // namespace

void qfx86_HandleSidt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitTableStore(block, ctx, insn, kIdtImage);
}

void qfx86_HandleSgdt(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  EmitTableStore(block, ctx, insn, kGdtImage);
}

// The machine status word of a protected-mode, paging kernel.
void qfx86_HandleSmsw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  WriteSelector(a, qir_MakeLiteral(block, 0x8005003B));
}

void qfx86_HandleSldtStr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg d = qfx86_AllocRmDst(a, insn->opSize);
  qfx86_EmitMcall(block, 0, insn->form == QFX86_STR_EW ? kMcallGetTssSel : kMcallGetLdtSel, 0);
  qir_EmitGetres(block, d);
  WriteSelector(a, d);
}

void qfx86_HandleVerrVerw(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg selector = qfx86_ReadRmOperand(a, 2);
  qfx86_EmitMcall(block, 0, kMcallVerrVerw, kZeroFlag, selector,
                  qir_ArgS(insn->form == QFX86_VERR_EW ? 1 : 0));
}

void qfx86_HandleLarLsl(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint32_t s = insn->opSize;
  qir_Arg selector = qfx86_ReadRmOperand(a, 2);
  qfx86_EmitMcall(block, 0, insn->form == QFX86_LSL_GVEW ? kMcallLsl : kMcallLar, kZeroFlag,
                  selector);
  qir_Arg d = qfx86_AllocRegDst(a, s, insn->reg);
  qir_EmitGetres(block, d);
  qfx86_MergeRegDst(a, s, insn->reg, d);
}

void qfx86_HandleArpl(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg src = qfx86_ReadReg(a, insn->opSize, insn->reg);
  qir_Arg dst = qfx86_ReadRmOperand(a, 2);
  qfx86_EmitMcall(block, 0, kMcallArpl, kZeroFlag, src, dst);
  qir_Arg v = qir_NewVreg(block);
  qir_EmitGetres(block, v);
  qfx86_CommitRmDstSized(a, 2, v);
}

// ---- FPU/SSE state -----------------------------------------------------------------------

// The runtime applies the segment itself; the mode tells it the image layout: 0 outside
// 64-bit code, 1 in 64-bit code, 2 there with REX.W.
void qfx86_HandleFxsaveFxrstor(qir_Block* block, qfx86_Context* ctx,
                               const qfx86_DecodedInsn* insn) {
  qfx86_AddrDesc d{};
  d.addrSize_ = qfx86_InsnAddrSize(insn);
  qfx86_ComputeEffAddr(&d, block, ctx, insn);
  qir_Arg offset = qfx86_EmitEffAddrNew(&d, block);
  uint32_t mode = (insn->flags & QFX86_INSN_CODE64) == 0 ? 0 : insn->opSize == 8 ? 2 : 1;
  // The image holds the register slots: popped registers are written as +0.0 first.
  qfx86_X87FlushIfPopped(&ctx->x87Cache_);
  qfx86_EmitMcall(block, ctx->insnAddr_, insn->form == QFX86_FXRSTOR ? kMcallFxrstor : kMcallFxsave,
                  0, offset, qir_ArgS(insn->segment), qir_ArgS(mode));
  // fxrstor reloads TOP and every slot: the next x87 or MMX form starts its mode afresh.
  if (insn->form == QFX86_FXRSTOR) ctx->x87Active_ = ctx->mmxActive_ = false;
}

// The routine checks the reserved bits and loads the host FPCR and exception flags itself.
void qfx86_HandleLdmxcsr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg value = qir_NewVreg(block);
  qir_Emit1(block, QIR_LOAD32, qfx86_GetMemAddr(a, 4), value)->extra_ = qfx86_AccessMark(insn);
  qfx86_EmitMcall(block, ctx->insnAddr_, kMcallLdmxcsr, 0, value);
}

// While translated code runs, the exception flags raised since the last load are the host's:
// MXCSR is the stored word with them folded in.
void qfx86_HandleStmxcsr(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg addr = qfx86_GetMemAddr(a, 4);
  qir_Arg flags = qir_NewVreg(block);
  qir_Emit2(block, QIR_HOSTCTXELEM, qir_ArgS(0), qir_ArgS(0), flags);
  qir_Arg value = qir_NewVreg(block);
  qir_Emit2(block, QIR_OR32, qir_ArgQG(QIR_QG_MXCSR), flags, value);
  qir_Emit2(block, QIR_STORE32, addr, value, kQirNoArg)->extra_ = qfx86_AccessMark(insn);
}

// ---- Vector forms --------------------------------------------------------------------------

namespace {

// Packed formats: 128-bit vector, 32- or 64-bit float elements; 0x4000 a 16-byte access,
// 0x2000 a 4-byte one.
constexpr uint16_t kFmtPs = 0x54;
constexpr uint16_t kFmtPd = 0x5C;
constexpr uint16_t kAccess16 = 0x4000;
constexpr uint16_t kAccess4 = 0x2000;
// The arithmetic right shift that spreads each element's sign (selector 2), and the
// plain 128-bit logic format.
constexpr uint16_t kShiftSar = 0x200;
constexpr uint16_t kFmtLogic = 0x4;

// A lane move between a general register and element `lane` of a 128-bit vector; kind 0
// writes the lane from the register, kind 1 reads it into the register.
constexpr uint16_t LaneMoveFormat(uint32_t elemCode, uint32_t kind, uint32_t lane) {
  return uint16_t(4 | elemCode << 3 | kind << 6 | lane << 8 | elemCode << 12);
}

struct MaskedShape {
  uint32_t lanes;     // elements in 16 bytes
  uint32_t elemSize;  // bytes
  uint32_t elemCode;  // log2 of the element size in bits - 3
  uint16_t format;
};

MaskedShape ShapeOf(uint32_t form) {
  bool pd = form == QFX86_VMASKMOVPD_VPDHPDMPD || form == QFX86_VMASKMOVPD_MPDHPDVPD;
  return pd ? MaskedShape{2, 8, 3, kFmtPd} : MaskedShape{4, 4, 2, kFmtPs};
}

// Element `lane` of a vector in a new V (its sign bit is the mask bit).
qir_Arg ReadLane(qir_Block* block, const MaskedShape& sh, qir_Arg vec, uint32_t lane) {
  qir_Arg v = qir_NewVreg(block);
  qir_Emit1Fmt(block, QIR_SMOV, LaneMoveFormat(sh.elemCode, 1, lane), vec, v);
  return v;
}

// The address of element `lane`: the operand's address for lane 0, else a lea with the
// spare slot that follows every address lea.
qir_Arg LaneAddress(qir_Block* block, const MaskedShape& sh, qir_Arg addr, uint32_t lane) {
  if (lane == 0) return addr;
  qir_Arg e = qir_NewVreg(block);
  qir_Emit3(block, QIR_LEA64, addr, qir_ArgS(lane * sh.elemSize), kQirNoArg, e);
  qir_EmitSpare(block);
  return e;
}

// A guest address that is always readable for one element: the instruction's own bytes
// (the block was fetched from there). An element that would run off the end of the
// instruction's first page ends at the instruction's last byte instead: a VEX masked move
// is at least 5 bytes long, so it then starts at most 3 bytes before the instruction,
// still inside that page, and every page it touches holds instruction bytes.
qir_Arg SafeReadAddress(qir_Block* block, const qfx86_Context* ctx, const qfx86_DecodedInsn* insn,
                        uint32_t elemSize) {
  uint64_t at = ctx->insnAddr_;
  if ((at & 0xFFF) > 0x1000 - elemSize) at = at + insn->length - elemSize;
  return qir_MakeCodeLiteral(block, at);
}

}  // namespace

// Only the selected elements are read, so a masked-out element on an unmapped page does
// not fault: each element's address is replaced by a readable one when its mask bit is
// clear, and the mask clears what was read there.
void qfx86_HandleMaskMovLoad(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  MaskedShape sh = ShapeOf(insn->form);
  qir_Arg h = qir_ArgSimdG(insn->vvvv);
  qir_Arg addr = qfx86_GetMemAddr(a, 16);
  qir_Arg safe = SafeReadAddress(block, ctx, insn, sh.elemSize);
  uint16_t mark = qfx86_AccessMark(insn);
  uint16_t bcmp = sh.elemSize == 8 ? QIR_BCMP64 : QIR_BCMP32;
  qir_Arg gathered = kQirNoArg;
  for (uint32_t i = 0; i < sh.lanes; ++i) {
    qir_Arg m = ReadLane(block, sh, h, i);
    qir_Arg selected = qir_NewVreg(block);
    qir_Emit3(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_SIGN_L), m, qir_ArgS(0), selected);
    qir_Arg laneAddr = LaneAddress(block, sh, addr, i);
    qir_Arg from = qir_NewVreg(block);
    qir_Emit3(block, QIR_MERGEZ64, laneAddr, safe, selected, from);
    qir_Arg value = qir_NewVreg(block);
    qir_Emit1(block, qfx86_LoadOpcode(sh.elemSize), from, value)->extra_ = mark;
    qir_Arg next = qir_NewVreg(block);
    qir_Emit2Fmt(block, QIR_SMOV, LaneMoveFormat(sh.elemCode, 0, i), value, gathered, next);
    gathered = next;
  }
  qir_Arg mask = qir_NewVreg(block);
  qir_Emit2Fmt(block, QIR_PSHIFT, uint16_t(kShiftSar | sh.elemCode << 3 | 4), h,
               qir_ArgS(8 * sh.elemSize - 1), mask);
  qir_Emit2Fmt(block, QIR_PAND, kFmtLogic, gathered, mask, qir_ArgSimdG(insn->reg));
}

// Only the selected elements are written, each with a store that is skipped when its mask
// bit is clear: the other elements of the destination are neither read nor rewritten, so
// concurrent writes to them survive and an unmapped masked-out element does not fault.
void qfx86_HandleMaskMovStore(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  MaskedShape sh = ShapeOf(insn->form);
  qir_Arg h = qir_ArgSimdG(insn->vvvv);
  qir_Arg src = qir_ArgSimdG(insn->reg);
  qir_Arg addr = qfx86_GetMemAddr(a, 16);
  uint16_t mark = qfx86_AccessMark(insn);
  uint16_t bcmp = sh.elemSize == 8 ? QIR_BCMP64 : QIR_BCMP32;
  uint16_t storez = sh.elemSize == 8 ? QIR_STOREZ64 : QIR_STOREZ32;
  for (uint32_t i = 0; i < sh.lanes; ++i) {
    qir_Arg m = ReadLane(block, sh, h, i);
    qir_Arg skip = qir_NewVreg(block);
    qir_Emit3(block, bcmp, qir_ArgS(QIR_BCMP_COND_INT_SIGN_NL), m, qir_ArgS(0), skip);
    qir_Arg value = ReadLane(block, sh, src, i);
    qir_Arg laneAddr = LaneAddress(block, sh, addr, i);
    qir_Emit3(block, storez, laneAddr, value, skip, kQirNoArg)->extra_ = mark;
  }
}

void qfx86_HandleBroadcastSs(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg src = qir_ArgSimdG(insn->rm);
  if (qfx86_RmIsMemory(insn)) {
    src = qir_NewVreg(block);
    qir_Emit1Fmt(block, QIR_PLOAD, kAccess4 | kFmtPs, qfx86_GetMemAddr(a, 4), src);
  }
  // Lane map 0: every lane from lane 0.
  qir_Emit3(block, QIR_PMOV, src, kQirNoArg, qir_ArgS(kFmtPs), qir_ArgSimdG(insn->reg));
}

void qfx86_HandleRoundPacked(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  uint16_t fmt = insn->form == QFX86_VROUNDPD_VPDWPDIB ? kFmtPd : kFmtPs;
  uint8_t imm = Imm8(insn);
  // Bit 2: the current MXCSR mode; else nearest even, toward -inf, toward +inf, toward 0.
  static constexpr uint16_t kSelectors[] = {0, 2, 3, 4};
  uint16_t selector = (imm & 4) != 0 ? 5 : kSelectors[imm & 3];
  qir_Arg src = qir_ArgSimdG(insn->rm);
  if (qfx86_RmIsMemory(insn)) {
    src = qir_NewVreg(block);
    qir_Emit1Fmt(block, QIR_PLOAD, uint16_t(kAccess16 | 0x80 | fmt), qfx86_GetMemAddr(a, 16), src);
  }
  // Bit 3 clear: an inexact result raises the precision flag (the format's mode bit).
  const uint16_t inexact = (imm & 8) == 0 ? 0x8000 : 0;
  qir_Emit1Fmt(block, QIR_PROUND, uint16_t(selector << 8 | fmt | inexact), src, qir_ArgSimdG(insn->reg));
}

void qfx86_HandleAesimc(qir_Block* block, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  qfx86_HandlerArgs a{block, insn, ctx};
  qir_Arg src = qir_ArgSimdG(insn->rm);
  if (qfx86_RmIsMemory(insn)) {
    src = qir_NewVreg(block);
    qir_Emit1Fmt(block, QIR_PLOAD, 0x409C, qfx86_GetMemAddr(a, 16), src);
  }
  qir_Emit2(block, QIR_SPUTARG, src, qir_ArgS(0), kQirNoArg);
  qfx86_EmitMcall(block, 0, kMcallAesimc, 0);
  qir_Emit1(block, QIR_SGETRES, qir_ArgS(0), qir_ArgSimdG(insn->reg));
}

namespace {

constexpr qfx86_FormId kMovToSregForms[] = {QFX86_MOV_ESEV, QFX86_MOV_SSEV, QFX86_MOV_DSEV,
                                            QFX86_MOV_FSEV, QFX86_MOV_GSEV};
constexpr qfx86_FormId kFarPointerForms[] = {QFX86_LES_GVMP, QFX86_LSS_GVMP, QFX86_LDS_GVMP,
                                             QFX86_LFS_GVMP, QFX86_LGS_GVMP};
constexpr qfx86_FormId kMovFromSregForms[] = {QFX86_MOV_EVES, QFX86_MOV_EVCS, QFX86_MOV_EVSS,
                                              QFX86_MOV_EVDS, QFX86_MOV_EVFS, QFX86_MOV_EVGS};

}  // namespace

void qfx86_RegisterSystemHandlers(qfx86_Handler* table) {
  table[QFX86_INT3] = qfx86_HandleInt3;
  table[QFX86_INT1] = qfx86_HandleInt1;
  table[QFX86_SYSCALL] = qfx86_HandleSyscall;
  table[QFX86_INTO] = qfx86_HandleInto;
  table[QFX86_INT_IB] = qfx86_HandleIntImm;
  qfx86_SetHandlers(table, kMovToSregForms, qfx86_HandleMovToSreg);
  qfx86_SetHandlers(table, kFarPointerForms, qfx86_HandleLoadFarPointer);
  qfx86_SetHandlers(table, kMovFromSregForms, qfx86_HandleMovFromSreg);
  table[QFX86_RDFSBASE_RY] = qfx86_HandleRdSegBase;
  table[QFX86_RDGSBASE_RY] = qfx86_HandleRdSegBase;
  table[QFX86_SIDT_MS] = qfx86_HandleSidt;
  table[QFX86_SGDT_MS] = qfx86_HandleSgdt;
  table[QFX86_SMSW_EW] = qfx86_HandleSmsw;
  table[QFX86_SLDT_EW] = qfx86_HandleSldtStr;
  table[QFX86_STR_EW] = qfx86_HandleSldtStr;
  table[QFX86_VERR_EW] = qfx86_HandleVerrVerw;
  table[QFX86_VERW_EW] = qfx86_HandleVerrVerw;
  table[QFX86_LAR_GVEW] = qfx86_HandleLarLsl;
  table[QFX86_LSL_GVEW] = qfx86_HandleLarLsl;
  table[QFX86_ARPL_EWGW] = qfx86_HandleArpl;
  table[QFX86_FXSAVE] = qfx86_HandleFxsaveFxrstor;
  table[QFX86_FXRSTOR] = qfx86_HandleFxsaveFxrstor;
  table[QFX86_VLDMXCSR] = qfx86_HandleLdmxcsr;
  table[QFX86_VSTMXCSR] = qfx86_HandleStmxcsr;
  table[QFX86_VMASKMOVPS_VPSHPSMPS] = qfx86_HandleMaskMovLoad;
  table[QFX86_VMASKMOVPD_VPDHPDMPD] = qfx86_HandleMaskMovLoad;
  table[QFX86_VMASKMOVPS_MPSHPSVPS] = qfx86_HandleMaskMovStore;
  table[QFX86_VMASKMOVPD_MPDHPDVPD] = qfx86_HandleMaskMovStore;
  table[QFX86_VBROADCASTSS_VPSWD] = qfx86_HandleBroadcastSs;
  table[QFX86_VROUNDPS_VPSWPSIB] = qfx86_HandleRoundPacked;
  table[QFX86_VROUNDPD_VPDWPDIB] = qfx86_HandleRoundPacked;
  table[QFX86_AESIMC_VDQWDQ] = qfx86_HandleAesimc;
}

QFX86_BUILD_END
