// Generates the three start-up trampolines for fixed routine addresses and writes their
// code, in generation order, to the file named by the argument.
#include <stdio.h>

#include "cache/tc_stub.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_stubs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  alignas(16) static unsigned char area[3 * kQbarmTrampolineBytes];
  tc_AttachCodeArea(area, sizeof area);
  gMacrocallTable[kMsemDispatchWithLink] = 0x0000800800123450ull;
  gMacrocallTable[kMsemTranslationInvCmpFail] = 0x00008008FEDC0040ull;
  gMacrocallTable[kMsemMacroFallback] = 0x8000000000ABCDE4ull;
  if (!qbarm_GenerateDispatchWithLinkStub() || !qbarm_GenerateInvCmpFailStub() ||
      !qbarm_GenerateMacroFallbackStub()) {
    fprintf(stderr, "stub generation failed\n");
    return 1;
  }
  FILE* f = fopen(argv[1], "wb");
  if (!f || fwrite(area, 1, sizeof area, f) != sizeof area || fclose(f) != 0) return 1;
  return 0;
}
