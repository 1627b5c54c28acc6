// Maps the block prologue, the host FP status and the inline REP loops in each of their
// shapes and prints main and comp code as objdump reads them, with the CompCode entries:
// the exact code these lowerings emit, guarded by a golden listing.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_imagedump.h"

namespace {

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

void PrintImage(const char* name) {
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  rgnacq_InitCompiledRegion(&gImage);
  const qbarm_MapResult r = qbarm_MapBlock(&gBlock, &gImage, nullptr);
  printf("=== %s\nresult %u, main %u, comp %u, compcode %u\n", name, unsigned(r), gImage.mainLength_,
         gImage.compLength_, gImage.compCodeCount_);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&gImage);
  zt_PrintDisassembly("main", base + gImage.mainOffset_, gImage.mainLength_);
  zt_PrintDisassembly("comp", base + gImage.compOffset_, gImage.compLength_);
  zt_PrintCompCodeEntries(gImage);
  for (uint32_t i = 0; i < gImage.mcallRelocs_.count; ++i)
    printf("mcall reloc %u: id %d site 0x%x kind %u\n", i, gImage.mcallRecords_[i].target,
           gImage.mcallRecords_[i].siteOffset, gImage.mcallRecords_[i].kind);
  printf("\n");
}

qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }

void Rep(bool movs, uint32_t elem, bool addr64) {
  qir_ResetBlock(&gBlock);
  qir_Oper* o = qir_Emit3(&gBlock, movs ? QIR_X86REP_MOVS : QIR_X86REP_STOS, QG(QIR_QG_RCX),
                          QG(QIR_QG_RDI), QG(movs ? QIR_QG_RSI : QIR_QG_RAX), kQirNoArg);
  o->extra_ = uint16_t(elem | (addr64 ? 8u : 4u) << 8);
  o->guestAddr_ = 0x401000;
  char name[64];
  snprintf(name, sizeof name, "rep %s, %u-byte elements, %u-bit addresses", movs ? "movs" : "stos",
           elem, addr64 ? 64 : 32);
  PrintImage(name);
}

}  // namespace

int main() {
  qir_ResetBlock(&gBlock);
  gBlock.liveOutFlags_ = 0x7F;
  qir_Emit3(&gBlock, QIR_BB_PROLOG, qir_MakeLiteral(&gBlock, 0x123456789ull), qir_ArgS(2),
            qir_ArgS(0), kQirNoArg)->guestAddr_ = 0x400000;
  PrintImage("bb_prolog at block start");

  qir_ResetBlock(&gBlock);
  qir_Emit2(&gBlock, QIR_HOSTCTXELEM, qir_ArgS(0), qir_ArgS(0), QG(QIR_QG_RAX))->guestAddr_ = 0x400000;
  PrintImage("hostctxelem into rax");

  for (uint32_t elem : {1u, 2u, 4u, 8u}) Rep(false, elem, true);
  Rep(false, 4, false);
  for (uint32_t elem : {1u, 8u}) Rep(true, elem, true);
  Rep(true, 2, false);
  return 0;
}
