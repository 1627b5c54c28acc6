#include "cache/tc_runtimestub.h"

#include "cache/tc_stub.h"
#include "ir/qir.h"
#include "mapper/qbarm_buffer.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_patch.h"
#include "mapper/rgnacq_image.h"
#include "mman/mman_area.h"
#include "msem/msem_dumpentry.h"

namespace {

constexpr uint32_t kRetWord = 0xD65F03C0u;  // RET (X30)

// The block and its image are far too large for a thread's host stack: they borrow a
// memory area for the few microseconds the mapping takes.
struct StubWork {
  qir_Block block;
  rgnacq_CompiledRegion image;
};
static_assert(sizeof(StubWork) <= kMmanAreaSize);

uint64_t MapAndInstallDumpStub(StubWork* w) {
  qir_Block* block = &w->block;
  qir_ResetBlock(block);
  block->flat_ = msem_CurrentThreadArea()->exec_mode_ & 1;
  qir_Emit1(block, QIR_ENTER, qir_ArgS(0), kQirNoArg);
  qir_Emit3(block, QIR_BB_PROLOG, qir_ArgS(0), qir_ArgS(0), qir_ArgS(0), kQirNoArg);
  if (qir_BlockFailures(block) != 0) return 0;
  rgnacq_CompiledRegion* image = &w->image;
  rgnacq_InitCompiledRegion(image);
  if (qbarm_MapBlock(block, image, nullptr) != kQbarmMapOk || image->compLength_ != 0) return 0;
  uint8_t* code = reinterpret_cast<uint8_t*>(image) + image->mainOffset_;
  // The mapped prologue restores every register it saved, X30 among them, and then falls
  // through to whatever would follow it in a translation: here, back to the caller.
  if (image->mainLength_ + 4 > image->mainCapacity_) return 0;
  __builtin_memcpy(code + image->mainLength_, &kRetWord, 4);
  if (!qbarm_RelocateMcalls(&image->mcallRelocs_, code)) return 0;
  return tc_InstallCodeStub(code, image->mainLength_ + 4);
}

}  // namespace

uint64_t tc_GenerateRuntimeStub() {
  mman_LowLevelManager* areas = mman_GetLowLevelManager();
  void* area = areas->allocMemoryArea();
  if (area == nullptr) return 0;
  const uint64_t stub = MapAndInstallDumpStub(static_cast<StubWork*>(area));
  areas->freeMemoryArea(area);
  if (stub != 0) __atomic_store_n(&gDbgDumpHook, reinterpret_cast<dbg_DumpHook>(stub), __ATOMIC_RELEASE);
  return stub;
}

uint64_t tc_GenerateEntryTrampoline() {
  constexpr uint32_t kWords = 3;
  alignas(8) uint8_t code[4 * kWords];
  alignas(8) uint8_t relocMemory[qbarm_RelocListBytes(1)];
  auto* relocs = reinterpret_cast<qbarm_RelocList*>(relocMemory);
  qbarm_CodeBuffers buffers;
  qbarm_InitCodeBuffers(&buffers, code, sizeof code, nullptr, 0, relocs, 1, nullptr, 0);
  qbarm_EmitLdpStpX(&buffers, 0, 3, 31, -16, 0, 1);  // STP X0, X1, [SP, #-16]!
  qbarm_EmitLdpStpX(&buffers, 1, 1, 31, 16, 30, 0);  // LDP X30, X0, [SP], #16
  qbarm_EmitWord(&buffers, qbarm_BlrWord(30));
  if (qbarm_Overflowed(&buffers) || buffers.mainLength_ != sizeof code) return 0;
  if (!qbarm_RelocateMcalls(relocs, code)) return 0;
  return tc_InstallCodeStub(code, sizeof code);
}
