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
#include "mapper/tests/zt_binutils.h"

namespace {

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

void PrintCode(const char* title, const uint8_t* code, uint32_t length) {
  std::vector<uint32_t> words(length / 4);
  if (!words.empty()) memcpy(words.data(), code, words.size() * 4);
  const std::vector<std::string> text = zt_Disassemble(words);
  printf("%s (%u bytes):\n", title, length);
  for (size_t i = 0; i < words.size(); ++i) printf("  %04zx: %08x  %s\n", i * 4, words[i], text[i].c_str());
}

void PrintImage(const char* name) {
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  rgnacq_InitCompiledRegion(&gImage);
  const qbarm_MapResult r = qbarm_MapBlock(&gBlock, &gImage, nullptr);
  printf("=== %s\nresult %u, main %u, comp %u, compcode %u\n", name, unsigned(r), gImage.mainLength_,
         gImage.compLength_, gImage.compCodeCount_);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&gImage);
  PrintCode("main", base + gImage.mainOffset_, gImage.mainLength_);
  PrintCode("comp", base + gImage.compOffset_, gImage.compLength_);
  const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(base + gImage.compCodeOffset_);
  for (uint32_t i = 0; i < gImage.compCodeCount_; ++i)
    printf("compcode %u: main 0x%x comp 0x%x%s len %u guest 0x%" PRIx64 "\n", i, cc[i].mainOffset_,
           cc[i].compOffset_ & ~kQbarmCompCodeAsyncMark,
           (cc[i].compOffset_ & kQbarmCompCodeAsyncMark) ? " async" : "", cc[i].length_,
           cc[i].guestAddr_);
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
