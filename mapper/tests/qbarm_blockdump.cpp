// Maps a set of small QIR blocks and prints each compiled-code image: header fields, main
// and comp code as objdump reads them, CompCode entries, GE entries and both relocation
// tables. The golden listing of this output is checked by hand once and then guarded.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mapper/qbarm_control.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_imagedump.h"

namespace {

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

void PrintImage(const char* name, const rgnacq_Trace* trace = nullptr) {
  qir_Oper* end = qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  (void)end;
  rgnacq_InitCompiledRegion(&gImage);
  const qbarm_MapResult r = qbarm_MapBlock(&gBlock, &gImage, trace);
  printf("=== %s\n", name);
  printf("result %u, alignment %u, main %u, comp %u, compcode %u, ge %u\n", unsigned(r),
         gImage.preferredAlignment_, gImage.mainLength_, gImage.compLength_,
         gImage.compCodeCount_, gImage.geCount_);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&gImage);
  printf("oper offsets:");
  for (uint32_t i = 0; i < gBlock.operCount_; ++i)
    printf(" %s@%x", kQirOperDescs[gBlock.opers_[i].opcode_].name_, gBlock.opers_[i].hostOffset_);
  printf("\n");
  zt_PrintGeEntries(gImage);
  zt_PrintDisassembly("main", base + gImage.mainOffset_, gImage.mainLength_);
  zt_PrintDisassembly("comp", base + gImage.compOffset_, gImage.compLength_);
  zt_PrintCompCodeEntries(gImage);
  for (uint32_t i = 0; i < gImage.mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = gImage.mcallRecords_[i];
    printf("mcall reloc %u: id %d site 0x%x alt 0x%x %s\n", i, m.target, m.siteOffset,
           m.altOffset, zt_RelocKindName(m.kind));
  }
  zt_PrintGaddrRelocs(gImage);
  printf("\n");
}

qir_Oper* At(qir_Oper* o, uint64_t guest) {
  o->guestAddr_ = guest;
  return o;
}
qir_Arg Code(uint64_t a) { return qir_MakeCodeLiteral(&gBlock, a); }
qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }

}  // namespace

int main() {
  qir_ResetBlock(&gBlock);
  PrintImage("empty block");

  // Moves, then the block leaves to a known address.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), QG(QIR_QG_RBX)), 0x401000);
  At(qir_Emit1(&gBlock, QIR_MOV32, QG(QIR_QG_RCX), QG(QIR_QG_RCX)), 0x401003);
  At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RDX), QG(QIR_QG_RDX)), 0x401005);
  At(qir_Emit1(&gBlock, QIR_MOV64, qir_MakeLiteral(&gBlock, 0x123456789ull), QG(QIR_QG_RSI)), 0x401008);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x402000), kQirNoArg), 0x401012);
  PrintImage("moves and a direct exit");

  // Two entry points.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_ENTER, Code(0x500000), kQirNoArg), 0x500000);
  At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), QG(QIR_QG_RBX)), 0x500000);
  At(qir_Emit1(&gBlock, QIR_ENTER, Code(0x500003), kQirNoArg), 0x500003);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x500100), kQirNoArg), 0x500003);
  PrintImage("two entries");

  // Three conditional exits and the closing jump.
  qir_ResetBlock(&gBlock);
  At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x600100), Code(0x600000), QG(QIR_QG_RCX), kQirNoArg), 0x600000);
  At(qir_Emit3(&gBlock, QIR_JMPNZ, Code(0x600200), Code(0x600004), QG(QIR_QG_RDX), kQirNoArg), 0x600004);
  At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x600300), Code(0x600008), QG(QIR_QG_R8), kQirNoArg), 0x600008);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x60000c), kQirNoArg), 0x60000a);
  PrintImage("three conditional exits");

  // A call that pushes its return address from a literal, and one whose return point is in
  // the block.
  qir_ResetBlock(&gBlock);
  At(qir_Emit2(&gBlock, QIR_PUTRC, Code(0x700005), qir_ArgS(0), kQirNoArg), 0x700000);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x710000), qir_ArgS(0), kQirNoArg), 0x700000);
  At(qir_Emit2(&gBlock, QIR_PUTRC, QG(QIR_QG_RDI), qir_ArgS(1), kQirNoArg), 0x700005);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x720000), qir_ArgS(1), kQirNoArg), 0x700005);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0x70000a), kQirNoArg), 0x70000a);
  PrintImage("calls and return addresses");

  // Indirect transfers through the caches and the return stack.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_GETRC_RET, QG(QIR_QG_RAX), kQirNoArg), 0x800000);
  At(qir_Emit1(&gBlock, QIR_GETDJHE, QG(QIR_QG_RCX), kQirNoArg), 0x800001);
  At(qir_Emit2(&gBlock, QIR_GETDJHE, QG(QIR_QG_RCX), Code(0x810000), kQirNoArg), 0x800003);
  At(qir_Emit1(&gBlock, QIR_GETDCHE, QG(QIR_QG_RDX), kQirNoArg), 0x800005);
  At(qir_Emit2(&gBlock, QIR_GETDCHE_ADDR, QG(QIR_QG_RDX), qir_ArgS(3), QG(QIR_QG_RBX)), 0x800007);
  At(qir_Emit2(&gBlock, QIR_DCALL, QG(QIR_QG_RBX), qir_ArgS(0), kQirNoArg), 0x800007);
  At(qir_Emit1(&gBlock, QIR_LOADUG, QG(QIR_QG_RSI), QG(QIR_QG_RDI)), 0x800009);
  At(qir_Emit1(&gBlock, QIR_MJMP, qir_ArgS(1), kQirNoArg), 0x80000b);
  PrintImage("indirect transfers");

  // System opers, a field insert and a fused widening multiply.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_BARRIER, qir_ArgS(1), kQirNoArg), 0x900000);
  At(qir_Emit1(&gBlock, QIR_BARRIER, qir_ArgS(2), kQirNoArg), 0x900003);
  At(qir_Emit1(&gBlock, QIR_PREFETCH, QG(QIR_QG_RSI), kQirNoArg), 0x900006);
  At(qir_Emit1(&gBlock, QIR_OCPOFFSET, qir_ArgS(0x420), QG(QIR_QG_RDI)), 0x900009);
  At(qir_Emit3(&gBlock, QIR_INSF, qir_MakeLiteral(&gBlock, 0x080804), QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)), 0x90000c);
  At(qir_Emit2(&gBlock, QIR_MUL32, QG(QIR_QG_RAX), QG(QIR_QG_RDX), QG(QIR_QG_R8)), 0x900010);
  At(qir_Emit2(&gBlock, QIR_SMMUL32, QG(QIR_QG_RAX), QG(QIR_QG_RDX), QG(QIR_QG_R9)), 0x900010);
  At(qir_Emit1(&gBlock, QIR_BREAK, kQirNoArg, kQirNoArg), 0x900013);
  PrintImage("system opers and a fused multiply");

  // A compare, a conditional exit on its flags, and a jump over a flags-only instruction.
  qir_ResetBlock(&gBlock);
  At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RAX), QG(QIR_QG_RBX),
                    kQirNoArg, 0x7d), 0xB00000);
  At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0xB00100), Code(0xB00003), qir_ArgS(QIR_COND_L_X86), kQirNoArg),
     0xB00003);
  At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RCX), QG(QIR_QG_RDX),
                    kQirNoArg, 0x7d), 0xB00005);
  At(qir_Emit3(&gBlock, QIR_JMPCC, Code(0xB0000A), Code(0xB00008), qir_ArgS(QIR_COND_Z_X86), kQirNoArg),
     0xB00008);
  At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RSI), QG(QIR_QG_RDI),
                    kQirNoArg, 0x7d), 0xB00008);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0xB00100), kQirNoArg), 0xB0000A);
  PrintImage("conditional exits on lazy flags");

  // A macrocall that returns to the block, then the block's jump: the signal poll goes
  // before the exit, at the next instruction boundary and in the jump itself.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_PUTARG, QG(QIR_QG_RAX), kQirNoArg), 0xD00000);
  At(qir_Emit1(&gBlock, QIR_MCALL, qir_ArgS(32), kQirNoArg), 0xD00000);
  At(qir_EmitGetres(&gBlock, QG(QIR_QG_RBX)), 0xD00000);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0xD00003), kQirNoArg), 0xD00000);
  PrintImage("macrocall then jump");

  // A macro fallback with two arguments.
  qir_ResetBlock(&gBlock);
  At(qir_Emit1(&gBlock, QIR_PUTARG, QG(QIR_QG_RAX), kQirNoArg), 0xC00000);
  At(qir_Emit1(&gBlock, QIR_PUTARG, qir_ArgS(7), kQirNoArg), 0xC00000);
  At(qir_Emit3(&gBlock, QIR_MFALLBACKNZ, qir_ArgS(0x55), QG(QIR_QG_RCX), Code(0xC00000), kQirNoArg),
     0xC00000);
  At(qir_Emit1(&gBlock, QIR_JMP, Code(0xC00004), kQirNoArg), 0xC00004);
  PrintImage("macro fallback");

  // A code check over 13 bytes of a trace block, one of whose bytes is masked.
  {
    static const uint8_t code[16] = {0x48, 0x89, 0xd8, 0x48, 0x01, 0xc8, 0x90, 0x90,
                                     0xc7, 0x05, 0x11, 0x22, 0xc3, 0xcc, 0xcc, 0xcc};
    static uint8_t mask[64] = {};
    mask[9] = 0xF0;
    static rgnacq_TraceBlock blocks[2] = {
        {0xA00000, 0xA0000F, code, nullptr, 1, RGNACQ_BLOCK_SKIP, 0},
        {0xA00000, 0xA0000F, code, nullptr, 1, 0, 0}};
    static const rgnacq_Trace trace = {blocks, 2, 1, RGNACQ_ORDER_NONE, mask};
    qir_ResetBlock(&gBlock);
    At(qir_Emit3(&gBlock, QIR_CHECKCODE, QG(QIR_QG_EIP), qir_ArgS(13), Code(0xA00000), kQirNoArg),
       0xA00000);
    At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), QG(QIR_QG_RBX)), 0xA00000);
    At(qir_Emit1(&gBlock, QIR_JMP, Code(0xA0000D), kQirNoArg), 0xA0000C);
    PrintImage("code check", &trace);
  }
  return 0;
}
