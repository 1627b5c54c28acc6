#pragma once
// The arithmetic emitters driven the way the integer handlers drive them, on instructions
// decoded from their bytes: a case names the instruction and the sequence of routine
// calls, and runs it into a fresh block. Shared by the listing test and the rule checks.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_emit.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_printer.h"
#include "frontend/tests/zt_emit_case_table.h"
#include "ir/tests/zt_qir.h"

namespace zt_emit {

static_assert(k64 == kQfx86Mode64 && k32 == kQfx86Mode32 && k16 == kQfx86Mode16);

constexpr uint64_t kInsnAddr = 0x401000;

inline qfx86_DecodedInsn Decode(const Case& c) {
  qfx86_DecodedInsn insn{};
  qfx86_PrepareInsn(&insn, c.mode, 0);
  qfx86_DecodeInstruction(&insn, c.bytes, c.len);
  return insn;
}

// The source of an r/m-destination form: its immediate when it has one, else its G register.
inline qir_Arg Source(const qfx86_HandlerArgs& a) {
  if (a.insn_->immLen != 0) return qfx86_MakeImm(a.block_, a.insn_);
  return qfx86_ReadReg(a, a.insn_->opSize, a.insn_->reg);
}

inline void Run(const Case& c, qir_Block* b, qfx86_Context* ctx, const qfx86_DecodedInsn* insn) {
  const qfx86_HandlerArgs a{b, insn, ctx};
  const uint32_t size = insn->opSize;
  const bool longMode = (insn->flags & QFX86_INSN_CODE64) != 0;
  const uint32_t firstOcp = c.op == QIR_ADD32 ? QIR_OCP_X86_ADC8 : QIR_OCP_X86_SBB8;
  switch (c.driver) {
    case kRmw:
      if (insn->flags & QFX86_INSN_LOCK)
        qfx86_EmitAtomicRmw(b, ctx, insn, c.op, Source(a));
      else
        qfx86_EmitAluRmw(b, ctx, insn, c.op, Source(a));
      break;
    case kAdcRmw:
      qfx86_EmitAdcRmw(b, ctx, insn, Source(a));
      break;
    case kSbbRmw:
      qfx86_EmitSbbRmw(b, ctx, insn, Source(a));
      break;
    case kAdcSbbReg: {
      qir_Arg x = qfx86_ReadReg(a, size, insn->reg);
      qir_Arg y = qfx86_ReadRmOperand(a, size);
      qir_Arg d = qfx86_AllocRegDst(a, size, insn->reg);
      qfx86_EmitAdcSbb(b, insn, x, y, d, c.op, firstOcp);
      qfx86_MergeRegDst(a, size, insn->reg, d);
      break;
    }
    case kAdcSbbAcc: {
      qir_Arg d = qfx86_AllocRaxDst(a, size);
      qfx86_EmitAdcSbb(b, insn, qfx86_RaxArg(a), qfx86_MakeImm(b, insn), d, c.op, firstOcp);
      qfx86_MergeRaxDst(a, size, d);
      break;
    }
    case kXorOrReg: {
      qir_Arg x = qfx86_ReadReg(a, size, insn->reg);
      qir_Arg y = qfx86_ReadRmOperand(a, size);
      qir_Arg d = qfx86_AllocRegDst(a, size, insn->reg);
      uint32_t opcode = qfx86_AluOpcodeOfSize(c.op, size);
      if (c.op == QIR_XOR32)
        qfx86_EmitXorFlags(b, insn, opcode, x, y, d);
      else
        qfx86_EmitOrFlags(b, insn, opcode, x, y, d);
      qfx86_MergeRegDst(a, size, insn->reg, d);
      break;
    }
    case kXorOrAccDirect: {
      qir_Arg imm = size == 8 ? qfx86_MakeImm(b, insn) : qfx86_MakeImmZext(b, insn);
      uint32_t opcode = longMode && size != 4 ? c.op + 1 : c.op;
      qir_Arg rax = qfx86_RaxArg(a);
      if (c.op == QIR_XOR32)
        qfx86_EmitXorFlags(b, insn, opcode, rax, imm, rax);
      else
        qfx86_EmitOrFlags(b, insn, opcode, rax, imm, rax);
      break;
    }
    case kAddReg: {
      qir_Arg x = qfx86_ReadReg(a, size, insn->reg);
      qir_Arg y = qfx86_ReadRmOperand(a, size);
      qir_Arg d = qfx86_AllocRegDst(a, size, insn->reg);
      qfx86_EmitAddFlags(b, insn, x, y, d);
      qfx86_MergeRegDst(a, size, insn->reg, d);
      break;
    }
    case kAddAcc: {
      qir_Arg d = qfx86_AllocRaxDst(a, size);
      qfx86_EmitAddFlags(b, insn, qfx86_RaxArg(a), qfx86_MakeImm(b, insn), d);
      qfx86_MergeRaxDst(a, size, d);
      break;
    }
    case kAluAcc: {
      qir_Arg d = qfx86_AllocRaxDst(a, size);
      qfx86_EmitAluFlags(b, size, c.op, qfx86_RaxArg(a), qfx86_MakeImm(b, insn), d);
      qfx86_MergeRaxDst(a, size, d);
      break;
    }
    case kAluReg: {
      qir_Arg x = qfx86_ReadReg(a, size, insn->reg);
      qir_Arg y = qfx86_ReadRmOperand(a, size);
      qir_Arg d = qfx86_AllocRegDst(a, size, insn->reg);
      qfx86_EmitAluFlags(b, size, c.op, x, y, d);
      qfx86_MergeRegDst(a, size, insn->reg, d);
      break;
    }
    case kReadRmOperand:
      qfx86_ReadRmOperand(a, size);
      break;
    case kReadRmZext: {
      qir_Arg addr = (insn->flags & QFX86_INSN_MEM) ? qfx86_GetMemAddr(b, ctx, insn, size) : 0;
      qfx86_ReadRmZext(a, addr);
      break;
    }
    case kPopLoad:
      qfx86_EmitPopLoad(b, ctx, insn, qir_NewVreg(b));
      break;
    case kStringStep:
      qfx86_EmitStringStep(b, insn);
      break;
    case kMcallSyncIp: {
      qir_Arg addr = qfx86_GetMemAddr(b, ctx, insn, size);
      qfx86_EmitMcallSyncIp(b, ctx, c.op, addr, qir_ArgS(size));
      qir_EmitGetres(b, qir_NewVreg(b));
      break;
    }
  }
}

// Runs a case into a fresh block whose opers carry the instruction's address, as the
// driver stamps them.
inline std::unique_ptr<qir_Block> Emit(const Case& c, uint64_t insnAddr = kInsnAddr) {
  auto b = zt_NewBlock(insnAddr);
  b->flat_ = c.flat ? 1 : 0;
  qfx86_Context ctx{};
  ctx.insnAddr_ = insnAddr;
  ctx.block_ = b.get();
  ctx.modeFlags_ = c.flat ? uint32_t(QFX86_MODE_FLAT) : 0u;
  qfx86_DecodedInsn insn = Decode(c);
  Run(c, b.get(), &ctx, &insn);
  for (uint32_t i = 0; i < b->operCount_; ++i) b->opers_[i].guestAddr_ = insnAddr;
  return b;
}

// The instruction as the x86 printer shows it.
inline std::string InsnText(const Case& c) {
  qfx86_DecodedInsn insn = Decode(c);
  char line[kQfx86MaxLine];
  qfx86_TextSink sink;
  qfx86_SinkInit(&sink, line, sizeof line);
  qfx86_FormatInstruction(&insn, &sink, 0, c.bytes);
  return line;
}

}  // namespace zt_emit
