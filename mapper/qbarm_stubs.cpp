#include "mapper/qbarm_stubs.h"

#include "defs/msem_macrocall.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_patch.h"

namespace {

qbarm_StubInstaller gInstall;

bool GenerateTrampoline(msem_MacrocallId id) {
  alignas(8) uint8_t code[kQbarmTrampolineBytes];
  alignas(8) uint8_t relocMemory[qbarm_RelocListBytes(1)];
  auto* relocs = reinterpret_cast<qbarm_RelocList*>(relocMemory);
  qbarm_CodeBuffers buffers;
  qbarm_InitCodeBuffers(&buffers, code, sizeof code, nullptr, 0, relocs, 1, nullptr, 0);
  qbarm_EmitMacrocallAddress(id, 3, &buffers);
  qbarm_EmitWord(&buffers, qbarm_BrWord(3));
  if (qbarm_Overflowed(&buffers) || buffers.mainLength_ != kQbarmTrampolineBytes) return false;
  if (!qbarm_RelocateMcalls(relocs, code)) return false;
  const uint64_t installed = gInstall != nullptr ? gInstall(code, kQbarmTrampolineBytes) : 0;
  if (installed == 0) return false;
  gMacrocallTable[id] = installed;
  return true;
}

}  // namespace

void qbarm_SetStubInstaller(qbarm_StubInstaller install) { gInstall = install; }

bool qbarm_GenerateDispatchWithLinkStub() { return GenerateTrampoline(kMsemDispatchWithLink); }
bool qbarm_GenerateInvCmpFailStub() { return GenerateTrampoline(kMsemTranslationInvCmpFail); }
bool qbarm_GenerateMacroFallbackStub() { return GenerateTrampoline(kMsemMacroFallback); }
