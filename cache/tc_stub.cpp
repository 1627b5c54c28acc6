#include "cache/tc_stub.h"

#include "cache/tc_diaghooks.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_stubs.h"
#include "qlibc/qlibc_string.h"

namespace {
uint8_t* gTcAreaFree;
uint8_t* gTcAreaEnd;
}  // namespace

void tc_AttachCodeArea(void* base, size_t size) {
  gTcAreaFree = static_cast<uint8_t*>(base);
  gTcAreaEnd = gTcAreaFree + size;
  // The mapper's start-up stubs come here.
  qbarm_SetStubInstaller(&tc_InstallCodeStub);
}

uint64_t tc_InstallCodeStub(const void* code, uint32_t length) {
  if (!gTcAreaFree || size_t(gTcAreaEnd - gTcAreaFree) < length) return 0;
  uint8_t* at = gTcAreaFree;
  qlibc_memcpy(at, code, length);
  qbarm_SyncCacheRange(reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(at) + length, 1);
  // Stubs are whole instructions; the next one starts on a word boundary.
  gTcAreaFree = at + ((length + 3) & ~3u);
  if (gTcAreaFree > gTcAreaEnd) gTcAreaFree = gTcAreaEnd;
  // Remembered even while the map is off: the map is opened after the start-up stubs.
  if (gTcDiagHooks.perfMapStub != nullptr)
    gTcDiagHooks.perfMapStub(reinterpret_cast<uintptr_t>(at), length, "trampoline");
  return reinterpret_cast<uintptr_t>(at);
}

uint8_t* tc_StubFreePointer() { return gTcAreaFree; }
