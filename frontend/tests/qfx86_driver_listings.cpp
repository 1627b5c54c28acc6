// Prints the QIR of small traces and operand-routine calls built from real x86 bytes; the
// output is compared with a golden file (BLESS=1 refreshes it). The few handlers the traces
// need are registered here in a simple form, so that the listings show what the driver adds
// around them; the messages the driver logs appear in place (the error stream is the output).
#include <unistd.h>

#include <functional>

#include "frontend/qfx86_x87.h"
#include "frontend/tests/zt_qfx86.h"
#include "option/option.h"
#include "qlog/qlog.h"
// zt_support's main runs the test framework; this program only borrows its stack switch.
#include "tests/support/zt_onblock.h"

namespace {

constexpr qir_Arg QG(uint32_t n) { return qir_ArgQG(qir_GuestReg(n)); }

// add r/m, reg (register forms): the whole-register add with the flags it defines.
void TestAdd(qir_Block* b, qfx86_Context*, const qfx86_DecodedInsn* insn) {
  // An operand size of 8 picks the 64-bit add, and the rest fall to the 32-bit one. The traces
  // only feed it 48 01 d8: REX.W gives size 8, rm 0 is rax and reg 3 is rbx, so rax becomes rax +
  // rbx. Both fields go straight in as register numbers, so an instruction with a memory operand
  // must not reach this handler.
  uint16_t op = insn->opSize == 8 ? QIR_ADD64 : QIR_ADD32;
  qir_Emit2Flags(b, op, QG(insn->rm), QG(insn->reg), QG(insn->rm), 0x7d);
}

// Pops the return address into a fresh vreg, raises rsp by 8, and only then sets the instruction
// pointer and emits the jump that ends the trace's code.
void TestRet(qir_Block* b, qfx86_Context*, const qfx86_DecodedInsn*) {
  qir_Arg v = qir_NewVreg(b);
  qir_Emit1(b, QIR_LOAD64, QG(QIR_QG_RSP), v)->extra_ = 0;
  qir_Emit2(b, QIR_ADD64, QG(QIR_QG_RSP), qir_ArgS(8), QG(QIR_QG_RSP));
  qir_Emit1(b, QIR_MOV64, v, QG(QIR_QG_EIP));
  qir_Emit1(b, QIR_MJMP, qir_ArgS(1), kQirNoArg);
}

// Pushes the return address and emits the call with its target. For e8 10 00 00 00 at 0x401001 the
// length is 5, so the return address is 0x401006 and the target 0x401016, the addresses the traces
// below are laid out for.
void TestCall(qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  uint64_t next = ctx->insnAddr_ + insn->length;
  qir_Emit2(b, QIR_SUB64, QG(QIR_QG_RSP), qir_ArgS(8), QG(QIR_QG_RSP));
  // The store goes through rsp after the subtraction above, so the return address lands in the new
  // top slot.
  qir_Emit2(b, QIR_STORE64, QG(QIR_QG_RSP), qir_MakeCodeLiteral(b, next), kQirNoArg)->extra_ = 0;
  // The counter in the context moves on with each call handled, so successive calls in one context
  // carry different numbers.
  qir_Emit2(b, QIR_CALL, qir_MakeCodeLiteral(b, next + uint64_t(int64_t(insn->disp))),
            qir_ArgS(ctx->callCounter_++), kQirNoArg);
}

// Emits nothing, so whatever a listing shows around a nop comes from the driver.
void TestNop(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*) {}

// Stands for an x87 handler: pushes 1.0 and pops it again, so that a popped register
// waits for the flush that the mode switches and the block end make.
void TestFld1(qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qfx86_X87Cache* c = &ctx->x87Cache_;
  const qir_Arg one = qir_NewVreg(b);
  qir_Emit1(b, QIR_FMOV64, qir_MakeLiteral(b, 0x3ff0000000000000ull), one);
  // The push comes first, so that the value set next belongs to the new stack top and not to the
  // register that was on top before.
  qfx86_X87EmitPush(c);
  qfx86_X87SetSt0(c, one);
  qfx86_X87EmitPop(c);
  // This prints while the block is being translated, so the line appears after the title and
  // before the block's listing. It follows the pop, so the mask shown includes that pop's effect.
  qlog_Print("  (x87 handler: x87 active %d, MMX active %d, popped mask now %#x)\n", ctx->x87Active_,
             ctx->mmxActive_, c->popped_mask_);
}

// Emits no QIR and only reports the x87 and MMX state in the context as the driver left it before
// calling the handler.
void TestMmx(qir_Block*, qfx86_Context* ctx, const qfx86_DecodedInsn*) {
  qlog_Print("  (MMX handler sees: x87 active %d, MMX active %d, popped mask %#x, MMX model %d)\n",
             ctx->x87Active_, ctx->mmxActive_, ctx->x87Cache_.popped_mask_, ctx->x87Cache_.mmx_mode_);
}

void Title(const char* text) { qlog_Print("==== %s\n", text); }

// Replaces the whole list, so names from an earlier call do not add up. The list is global and
// stays in force for later translations until the next call; an empty argument switches the names
// off again.
void SetTrueList(std::initializer_list<const char*> elements) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  for (const char* e : elements) strcpy(l.element[l.count++], e);
}

// Translates the trace into a new block and prints it, so one trace can be translated twice with
// an option or trace field changed in between. The trace needs at least one block, whose start
// address the QIR block is created with. The mask is printed after translation, to show it as the
// driver left it.
void Translate(const char* title, zt_Trace& trace, bool printMask = false) {
  Title(title);
  const rgnacq_Trace* t = trace.get();
  auto block = zt_NewQfx86Block(t->blocks_[0].start_);
  qfx86_TraceToQir(block.get(), t);
  zt_PrintOpers(block.get(), qlibc_stderr);
  if (printMask) {
    qlog_Print("code mask:");
    for (int i = 0; i < 8; ++i) qlog_Print(" %02x", trace.mask()[i]);
    qlog_Print("\n");
  }
}

// Builds one instruction's fixture and lets the body call operand routines on it directly, without
// the driver. Only the fixture's own block is printed: a body that decodes a second instruction
// must point that one's arguments at this block, or its operations are missing from the listing.
void Operands(const char* title, uint32_t mode, const zt_Bytes& bytes, uint64_t addr, bool flat,
              const std::function<void(zt_OperandFixture&)>& body) {
  Title(title);
  zt_OperandFixture f(mode, bytes, addr, flat);
  body(f);
  zt_PrintOpers(f.block_.get(), qlibc_stderr);
}

const zt_Bytes kAddRaxRbx = {0x48, 0x01, 0xd8};
const zt_Bytes kRet = {0xc3};
const zt_Bytes kNop = {0x90};
// The displacement counts from the end of the five-byte call, not from its start.
const zt_Bytes kCallPlus16 = {0xe8, 0x10, 0x00, 0x00, 0x00};
// With displacement 0 the target equals the return address.
const zt_Bytes kCallNext = {0xe8, 0x00, 0x00, 0x00, 0x00};
const zt_Bytes kVzeroupper = {0xc5, 0xf8, 0x77};
const zt_Bytes kFld1 = {0xd9, 0xe8};
// Without a 66 prefix this opcode is the MMX form, which is what makes the driver switch away from
// x87.
const zt_Bytes kPxorMm0 = {0x0f, 0xef, 0xc0};

void Traces() {
  // The driver reads this mode from the thread's block, so it is set before the first translation.
  zt_SetThreadFlat(true);
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kAddRaxRbx, kRet}}});
    Translate("ends with ret: no closing jmp", t);
  }
  {
    // The add starts at 0x401001 and is three bytes long, so the closing jump goes to 0x401004.
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kAddRaxRbx}}});
    Translate("ends with add: closing jmp to the next address, stamped with the add", t);
  }
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, RGNACQ_BLOCK_PROV_FLAGS, {kNop, kCallPlus16}}});
    Translate("ends with call_Jz: closing jmp to the return address, prov_flags from the block", t);
  }
  {
    // The call ends at 0x401006 and has displacement 0, so its target is exactly where the second
    // block starts.
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kCallNext}}, {0x401006, 0, {kAddRaxRbx, kRet}}});
    Translate("call to the next instruction: no new enter", t);
  }
  {
    // The target is 0x401006 + 0x10 = 0x401016, the second block's start, but the code is no
    // longer contiguous with the call.
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kCallPlus16}}, {0x401016, 0, {kAddRaxRbx, kRet}}});
    Translate("call elsewhere: the next block gets its own enter", t);
  }
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kRet}}, {0x402000, RGNACQ_BLOCK_SKIP, {kNop, kRet}}});
    Translate("a skipped block adds nothing", t);
  }
  SetTrueList({"always_scm"});
  {
    // The same trace as in the call-elsewhere case, so the two listings differ only by the code
    // checks.
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kCallPlus16}}, {0x401016, 0, {kAddRaxRbx, kRet}}});
    Translate("always_scm: one checkcode per block", t);
  }
  SetTrueList({"always_scm", "strong_scm"});
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kAddRaxRbx, kRet}}});
    Translate("always_scm and strong_scm: countandinv and one checkcode per instruction", t);
  }
  SetTrueList({"strong_scm"});
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kRet}}});
    Translate("strong_scm alone: no checks", t);
    // Set after the first translation, so the pair of listings shows what this byte alone changes.
    t.get()->checkCode_ = 1;
    Translate("strong_scm with the trace's check byte: per instruction", t);
  }
  // Cleared first, since a remaining strong_scm would turn the next case into checks per
  // instruction.
  SetTrueList({});
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kRet}}});
    t.get()->checkCode_ = 1;
    Translate("the trace's check byte alone: per block", t);
  }

  gQfx86Breakpoints.count_ = 2;
  // This address lies outside the trace, so the hit has to come from the second entry.
  gQfx86Breakpoints.addrs_[0] = 0x500000;
  // The add's address: 0x401000 plus the one-byte nop.
  gQfx86Breakpoints.addrs_[1] = 0x401001;
  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kAddRaxRbx, kRet}}});
    Translate("pseudo-breakpoint at the add", t);
    gOptionBools[OPTION_ID_break_as_mcall].value = true;
    Translate("pseudo-breakpoint at the add, as a macrocall", t);
    gOptionBools[OPTION_ID_break_as_mcall].value = false;
  }
  // The next trace also has an instruction at 0x401001, which would otherwise be taken for the
  // breakpoint.
  gQfx86Breakpoints.count_ = 0;

  {
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {kNop, kVzeroupper}}});
    Translate("an unimplemented form", t);
  }
  {
    // The second fld1 runs with x87 already active, pxor forces the switch to MMX and the last
    // fld1 the switch back, so the block end again has a popped register to flush.
    zt_Trace t(kQfx86Mode64,
               {{0x401000, RGNACQ_BLOCK_X87_FPCR, {kFld1, kFld1, kPxorMm0, kFld1, kRet}}});
    Translate("x87, then MMX, then x87 in a block under the x87 control word", t);
  }

  SetTrueList({"always_scm"});
  {
    // The ModRM bytes of the four moves lie at code offsets 1, 3, 5 and 7, within the eight
    // positions of the mask that Translate prints.
    zt_Trace t(kQfx86Mode32, {{0x8048000, 0,
                               {{0x8a, 0xc3} /* mov al, bl */, {0x8a, 0xe7} /* mov ah, bh */,
                                {0x8b, 0xc3} /* mov eax, ebx */, {0x89, 0x43, 0x08} /* mov [ebx+8], eax */,
                                kRet}}});
    Translate("dynamic ModRM of the register moves in 32-bit code", t, true);
  }
  {
    // Each move departs from the 89 43 08 of the trace before in one respect. The third is the
    // same bytes behind a 66, and the last keeps the ModRM byte but has the load opcode.
    zt_Trace t(kQfx86Mode32, {{0x8048000, 0,
                               {{0x89, 0x44, 0x24, 0x08} /* mov [esp+8], eax */,
                                {0x89, 0x04, 0x0b} /* mov [ebx+ecx], eax */,
                                {0x66, 0x89, 0x43, 0x08} /* mov [ebx+8], ax */,
                                {0x89, 0x05, 0x00, 0x10, 0x00, 0x00} /* mov [0x1000], eax */,
                                {0x8b, 0x43, 0x08} /* mov eax, [ebx+8] */, kRet}}});
    Translate("moves whose ModRM stays static: stack base, index, 16-bit, no base, memory source", t, true);
  }
  {
    // The bytes 8b c3 also occur in the first 32-bit trace, so here the mode makes the difference.
    zt_Trace t(kQfx86Mode64, {{0x401000, 0, {{0x8b, 0xc3} /* mov eax, ebx */, kRet}}});
    Translate("no dynamic ModRM in 64-bit code", t);
  }
  SetTrueList({});
}

void OperandListings() {
  Operands("mov eax, [rsp+8]: weak", kQfx86Mode64, {0x8b, 0x44, 0x24, 0x08}, 0x1000, true,
           [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg addr = qfx86_GetMemAddr(a, 4);
             qir_Emit1(a.block_, QIR_LOAD32, addr, QG(0))->extra_ = qfx86_AccessMark(a.insn_);
           });
  // The decoder assigns ss to a base of rbp as it does to rsp, so this case shows that the weak
  // mark does not simply follow the segment.
  Operands("mov eax, [rbp+8]: strong", kQfx86Mode64, {0x8b, 0x45, 0x08}, 0x1000, true,
           [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg addr = qfx86_GetMemAddr(a, 4);
             qir_Emit1(a.block_, QIR_LOAD32, addr, QG(0))->extra_ = qfx86_AccessMark(a.insn_);
           });
  // The bytes of the first case behind a 41, which turns base 4 (rsp) into 12 (r12).
  Operands("mov eax, [rsp+8] with REX.B (r12): strong", kQfx86Mode64, {0x41, 0x8b, 0x44, 0x24, 0x08},
           0x1000, true, [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg addr = qfx86_GetMemAddr(a, 4);
             qir_Emit1(a.block_, QIR_LOAD32, addr, QG(0))->extra_ = qfx86_AccessMark(a.insn_);
           });
  // The instruction is six bytes long, so the address is 0x1000 + 6 + 0x10 = 0x1016.
  Operands("mov eax, [rip+0x10] at 0x1000: code literal 0x1016, strong", kQfx86Mode64,
           {0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, 0x1000, true, [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg addr = qfx86_GetMemAddr(a, 4);
             qir_Emit1(a.block_, QIR_LOAD32, addr, QG(0))->extra_ = qfx86_AccessMark(a.insn_);
           });
  // SIB byte 25 under mod 0 means neither base nor index, just a 32-bit displacement. No load is
  // emitted, so the listing holds the address computation alone.
  Operands("mov eax, fs:[0x28]", kQfx86Mode64, {0x64, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00}, 0x1000,
           true, [](zt_OperandFixture& f) { qfx86_GetMemAddr(f.args(), 4); });
  Operands("mov eax, [rbx]: the register itself", kQfx86Mode64, {0x8b, 0x03}, 0x1000, true,
           [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Emit1(a.block_, QIR_LOAD32, qfx86_GetMemAddr(a, 4), QG(0))->extra_ = 1;
           });
  // Unlike the case before, the register cannot serve as the address itself, because the upper
  // half of rbx must not count.
  Operands("mov eax, [ebx] (0x67): lea32 wraps at 4 GB", kQfx86Mode64, {0x67, 0x8b, 0x03}, 0x1000, true,
           [](zt_OperandFixture& f) { qfx86_GetMemAddr(f.args(), 4); });
  Operands("mov eax, [rbp+8] in non-flat mode: ss.base added", kQfx86Mode64, {0x8b, 0x45, 0x08}, 0x1000,
           false, [](zt_OperandFixture& f) { qfx86_GetMemAddr(f.args(), 4); });
  // The decoder keeps the -2 as 0xFFFE in 16-bit addressing, so the sum is right only modulo 64
  // KB: with bx + si = 0x10 it is 0x1000E, of which 0x000E counts.
  Operands("mov ax, [bx+si-2] in 16-bit code", kQfx86Mode16, {0x8b, 0x40, 0xfe}, 0x1000, true,
           [](zt_OperandFixture& f) { qfx86_GetMemAddr(f.args(), 2); });
  Operands("mov ax, [bp-2] in 16-bit code", kQfx86Mode16, {0x8b, 0x46, 0xfe}, 0x1000, true,
           [](zt_OperandFixture& f) { qfx86_GetMemAddr(f.args(), 2); });
  Operands("mov eax, [rbx+rcx*4+0x10] and [rcx*8] and [0x1234]", kQfx86Mode64,
           {0x8b, 0x44, 0x8b, 0x10}, 0x1000, true, [](zt_OperandFixture& f) {
             qfx86_GetMemAddr(f.args(), 4);
             zt_OperandFixture g(kQfx86Mode64, {0x8b, 0x04, 0xcd, 0x00, 0x00, 0x00, 0x00}, 0x1000, true);
             qfx86_HandlerArgs a = g.args();
             // Redirects the second instruction's operations into the block that gets printed; the
             // arguments taken from the third fixture below need the same.
             a.block_ = f.block_.get();
             qfx86_GetMemAddr(a, 4);
             zt_OperandFixture h(kQfx86Mode64, {0x8b, 0x04, 0x25, 0x34, 0x12, 0x00, 0x00}, 0x1000, true);
             a = h.args();
             a.block_ = f.block_.get();
             qfx86_GetMemAddr(a, 4);
           });
  Operands("no memory operand: 0", kQfx86Mode64, {0x8b, 0xc3}, 0x1000, true, [](zt_OperandFixture& f) {
    qlog_Print("address argument: %#x\n", qfx86_GetMemAddr(f.args(), 4));
  });
  // The nop only supplies a context: size and register are passed explicitly. Number 4 with the
  // high-byte mark is AH, and without it SPL.
  Operands("writes of AL, AH, AX, EAX, RAX and SPL", kQfx86Mode64, kNop, 0x1000, true,
           [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg v = QG(QIR_QG_RBX);
             qfx86_WriteReg(a, 1, 0, v);
             qfx86_WriteReg(a, 1, 4 | kQfx86HighByteReg, v);
             qfx86_WriteReg(a, 2, 0, v);
             qfx86_WriteReg(a, 4, 0, v);
             qfx86_WriteReg(a, 8, 0, v);
             qfx86_WriteReg(a, 1, 4, v);
           });
  Operands("reads of AH (ReadReg, ReadRegZext), AL, AX, EAX", kQfx86Mode64, kNop, 0x1000, true,
           [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Emit1(a.block_, QIR_MOV64, qfx86_ReadReg(a, 1, 4 | kQfx86HighByteReg), QG(QIR_QG_RCX));
             qir_Emit1(a.block_, QIR_MOV64, qfx86_ReadRegZext(a, 1, 4 | kQfx86HighByteReg), QG(QIR_QG_RCX));
             qir_Emit1(a.block_, QIR_MOV64, qfx86_ReadRegZext(a, 1, 0), QG(QIR_QG_RCX));
             qir_Emit1(a.block_, QIR_MOV64, qfx86_ReadRegZext(a, 2, 0), QG(QIR_QG_RCX));
             qir_Emit1(a.block_, QIR_MOV64, qfx86_ReadRegZext(a, 4, 0), QG(QIR_QG_RCX));
           });
  Operands("mov [rsp+8], al / add [rbx], ax: r/m writes and commits", kQfx86Mode64, {0x88, 0x44, 0x24, 0x08},
           0x1000, true, [](zt_OperandFixture& f) {
             qfx86_WriteRmOperand(f.args(), QG(QIR_QG_RAX));
             zt_OperandFixture g(kQfx86Mode64, {0x66, 0x01, 0x03}, 0x1000, true);
             qfx86_HandlerArgs a = g.args();
             a.block_ = f.block_.get();
             qir_Arg dst = qfx86_AllocRmDst(a, a.insn_->opSize);
             qir_Arg addr = qfx86_GetMemAddr(a, 2);
             // The sum only gives the destination a value to commit; it does not read the memory
             // operand. The address is computed once, before it, and handed to the commit.
             qir_Emit2(a.block_, QIR_ADD32, qfx86_ReadReg(a, 2, 0), qir_ArgS(1), dst);
             qfx86_CommitRmDst(a, dst, addr);
           });
  // A byte-sized rm of 7 without REX is bh, so the result has to be merged into bits 8 to 15 of
  // rbx, while the 32-bit result for ecx can go to its register directly.
  Operands("add bh, 1 / add ecx, 1 on registers: merge and direct", kQfx86Mode64, {0x80, 0xc7, 0x01}, 0x1000,
           true, [](zt_OperandFixture& f) {
             qfx86_HandlerArgs a = f.args();
             qir_Arg dst = qfx86_AllocRmDst(a, 1);
             qir_Emit2(a.block_, QIR_ADD32, qfx86_ReadReg(a, 1, a.insn_->rm), qir_ArgS(1), dst);
             qfx86_CommitRmDstSized(a, 1, dst);
             zt_OperandFixture g(kQfx86Mode64, {0x83, 0xc1, 0x01}, 0x1000, true);
             qfx86_HandlerArgs b = g.args();
             b.block_ = f.block_.get();
             qir_Arg d2 = qfx86_AllocRmDst(b, 4);
             qir_Emit2(b.block_, QIR_ADD32, QG(1), qir_ArgS(1), d2);
             qfx86_CommitRmDstSized(b, 4, d2);
           });
  // The 66 makes the operand 16 bits wide and the 67 makes the source address 32 bits wide; the
  // second half uses a 16-bit address in non-flat mode.
  Operands("lodsw with 0x67 in 64-bit code / lodsb in 16-bit code", kQfx86Mode64, {0x66, 0x67, 0xad}, 0x1000,
           true, [](zt_OperandFixture& f) {
             qfx86_LoadStringSrc(f.args(), QG(0));
             zt_OperandFixture g(kQfx86Mode16, {0xac}, 0x1000, false);
             qfx86_HandlerArgs a = g.args();
             a.block_ = f.block_.get();
             qfx86_LoadStringSrc(a, QG(0));
           });
}

void Run(void*) {
  // Only the handlers above: the listings show the driver, whatever the families do.
  for (qfx86_Handler& h : gQfx86Handlers) h = qfx86_HandleUnimplemented;
  // These must follow the loop above, which overwrites the whole table. Forms not set here, such
  // as vzeroupper, stay with the unimplemented handler.
  gQfx86Handlers[QFX86_ADD_EVGV] = TestAdd;
  gQfx86Handlers[QFX86_RET] = TestRet;
  gQfx86Handlers[QFX86_CALL_JZ] = TestCall;
  gQfx86Handlers[QFX86_NOP] = TestNop;
  gQfx86Handlers[QFX86_FLD1] = TestFld1;
  gQfx86Handlers[QFX86_PXOR_PQQQ] = TestMmx;
  Traces();
  OperandListings();
}

}  // namespace

// The exit code only tells whether the call on the fresh block succeeded; a changed listing shows
// up in the comparison with the golden file.
int main() {
  // Messages and listings share one stream, in the order they are made.
  dup2(1, 2);
  // The driver reads the thread's mode byte from the per-thread block of its stack.
  return zt_CallOnFreshBlock(Run, nullptr) ? 0 : 1;
}
