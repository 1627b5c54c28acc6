#include "mapper/tests/zt_translate.h"

#include <string.h>
#include <sys/mman.h>

#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "tests/support/zt_block.h"

namespace {

// Main code at the start (and the stubs after it, at the offsets tests know), then an area
// where each placement takes fresh pages when asked to: qemu-user retranslates a page
// written after it ran, so rewriting one buffer costs a fault per placement.
constexpr uint32_t kCodeBytes = 32u << 20;
constexpr uint32_t kStubs = 0x10000;  // prologue and exit stubs
constexpr uint32_t kPlacements = 0x14000;
// The harness's own words, in the last two of the macrocall scratch area: the SSE and x87
// routines pass their operands and results in its first 48 bytes.
constexpr uint32_t kReturnSlot = MSEM_CTX_MCALL_SCRATCH + 0xF0;
constexpr uint32_t kExitSlot = MSEM_CTX_MCALL_SCRATCH + 0xF8;
static_assert(kExitSlot + 8 == MSEM_CTX_XMM);
// Where the prologue enters: the context's first word, which nothing else uses.
constexpr uint32_t kEntrySlot = 0;
// An exit through a dispatcher macrocall leaves this tag plus the id in the exit slot.
constexpr uint64_t kMacrocallTag = 0x7A7000;
constexpr int32_t kDispatcherMacrocalls = 6;
// One recording stub per macrocall id, 16 bytes each.
constexpr uint32_t kMcallStubs = kStubs + 64;
static_assert(kMcallStubs + 16 * kMsemMacrocallCount <= kPlacements);

// The macrocalls a recording run still calls: every routine the runtime has, bar the
// profiling hook, which expects a real caller's frame.
bool RunsForReal(int32_t id) { return id != kMsemMcount && msem_MacrocallIsBuilt(id); }

void Put(uint8_t* at, uint32_t w) { memcpy(at, &w, 4); }
uint32_t Branch(const uint8_t* from, const uint8_t* to) {
  return 0x14000000u | (uint32_t((to - from) / 4) & 0x3FFFFFF);
}

}  // namespace

zt_Translator::zt_Translator() {
  trap_ProbeCpuExtensions();
  void* p = mmap(nullptr, kCodeBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  code_ = base_;
  block_ = zt_MapBlock();
  ctx_ = reinterpret_cast<msem_GuestContext*>(block_ + MSEM_BLOCK_CONTEXT);
}

zt_Translator::~zt_Translator() {
  if (base_) munmap(base_, kCodeBytes);
  munmap(reinterpret_cast<void*>(block_), MSEM_BLOCK_SIZE);
}

qbarm_MapResult zt_Translator::Translate(qir_Block* block, const rgnacq_Trace* trace) {
  rgnacq_InitCompiledRegion(&image_);
  const qbarm_MapResult r = qbarm_MapBlock(block, &image_, trace);
  if (r == kQbarmMapOk) Place(&image_);
  return r;
}

void zt_Translator::Place(const rgnacq_CompiledRegion* image) {
  placed_ = image;
  if (freshPages_) {
    // The next fresh pages, from the start of the area again once it is used up.
    const uint32_t pages = (image->mainLength_ + 0xFFF) & ~0xFFFu;
    if (nextPlacement_ + pages + 0x1000 > kCodeBytes) nextPlacement_ = kPlacements;
    code_ = base_ + nextPlacement_;
    nextPlacement_ += pages + 0x1000;  // a zero page after each: runs off the end stop there
    memset(code_, 0, pages);
  } else {
    // Only what the last placement wrote needs clearing.
    code_ = base_;
    memset(code_, 0, placedLength_);
    placedLength_ = image->mainLength_;
  }
  memcpy(code_, reinterpret_cast<const uint8_t*>(image) + image->mainOffset_, image->mainLength_);
  // The first entry; a trace's block without an enter starts right after its call entry.
  entryOffset_ = 0;
  uint32_t word = 0;
  if (image->mainLength_ >= kQbarmTraceEntryOffset) memcpy(&word, code_ + kQbarmCallEntryOffset, 4);
  if (image->geCount_ > 0)
    entryOffset_ = reinterpret_cast<const rgnacq_GeEntry*>(reinterpret_cast<const uint8_t*>(image) +
                                                           image->geOffset_)[0].mainOffset_;
  else if (word == kQbarmCallEntryWord)
    entryOffset_ = kQbarmTraceEntryOffset;
  *reinterpret_cast<uint64_t*>(block_ + MSEM_BLOCK_CONTEXT + kEntrySlot) = uintptr_t(code_ + entryOffset_);
  uint8_t* stubs = base_ + kStubs;
  uint8_t* common = stubs + 16;
  uint8_t* mcallStubs = base_ + kMcallStubs;
  // The stubs never change: written once, so that a placement rewrites only the main
  // code's pages (qemu-user retranslates every page written to).
  if (!stubsWritten_) {
    // Prologue: keep the harness's return address, enter the block where Run says.
    Put(stubs, 0xF9000000u | (kReturnSlot / 8) << 10 | 0x3E0u | 30);  // STR X30, [SP, #ret]
    Put(stubs + 4, 0xF9400000u | (kEntrySlot / 8) << 10 | 0x3E0u | 9);  // LDR X9, [SP, #entry]
    Put(stubs + 8, 0xD61F0120u);                                        // BR X9
    // Common exit: X30 tells which exit; back to the harness. A macrocall call may have
    // pushed below the guest state, so the state is found from SP as the runtime finds its
    // thread block, and SP is put back on it (X9 is a temporary of translated code).
    Put(common, 0x910003E9u);       // MOV X9, SP
    Put(common + 4, 0x926DB129u);   // AND X9, X9, #~0x7FFFF
    Put(common + 8, 0x9141D529u);   // ADD X9, X9, #0x75, LSL #12
    static_assert(MSEM_BLOCK_CONTEXT == 0x75000);
    Put(common + 12, 0xF9000000u | (kExitSlot / 8) << 10 | 9u << 5 | 30);    // STR X30, [X9, #exit]
    Put(common + 16, 0xF9400000u | (kReturnSlot / 8) << 10 | 9u << 5 | 30);  // LDR X30, [X9, #ret]
    Put(common + 20, 0x9100013Fu);  // MOV SP, X9
    Put(common + 24, 0xD65F03C0u);  // RET
    static_assert(kStubs + 16 + 28 <= kMcallStubs);
    // One stub per macrocall: X30 as the code left it kept in X8 (the macro fallback's
    // continuation address, a call's return address), MOVZ/MOVK X30 = tag + id, then the
    // common exit.
    for (int32_t id = 0; id < kMsemMacrocallCount; ++id) {
      uint8_t* at = mcallStubs + 16 * id;
      const uint64_t v = kMacrocallTag + uint64_t(id);
      Put(at, 0xAA1E03E8u);  // MOV X8, X30
      Put(at + 4, 0xD2800000u | uint32_t(v & 0xFFFF) << 5 | 30);
      Put(at + 8, 0xF2A00000u | uint32_t(v >> 16) << 5 | 30);
      Put(at + 12, Branch(at + 12, common));
    }
    stubsWritten_ = true;
    qbarm_SyncCacheRange(uintptr_t(stubs), uintptr_t(mcallStubs) + 16 * kMsemMacrocallCount, 1);
  }
  for (uint32_t i = 0; i < image->mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = image->mcallRecords_[i];
    const bool known = m.target >= 0 && m.target < kMsemMacrocallCount;
    uint64_t value;
    if (known && (m.target < kDispatcherMacrocalls || !kPatchKinds[m.kind & 7].absolute ||
                  (recordRuntimeCalls_ && !RunsForReal(m.target)))) {
      // PC-relative kinds (the code-check failure call) reach a stub, never the routine.
      value = uintptr_t(mcallStubs + 16 * m.target);
    } else if (known) {
      value = gMacrocallTable[m.target];
    } else {
      value = uintptr_t(common);
    }
    qbarm_ApplyReloc(m, code_, kQbarmPatchRelocate, value);
  }
  // An indirect call site stays unlinked: its link path calls the indirect-call
  // dispatch's stub, as a miss of the call cache does.
  for (uint32_t i = 0; i < image->gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& g = image->gaddrRecords_[i];
    if (g.kind == kQbarmPatchBCond) continue;  // already branches to its exit stub
    uint64_t value = g.kind == kQbarmPatchRaw64 ? qbarm_GaddrRelocTarget(g) : uintptr_t(common);
    if (g.kind == kQbarmPatchCallRecord) value = uintptr_t(mcallStubs + 16 * kMsemCDynDispatch);
    qbarm_ApplyReloc(g, code_, kQbarmPatchRelocate, value);
  }
  qbarm_SyncCacheRange(uintptr_t(code_), uintptr_t(code_) + image->mainLength_, 1);
}

uint64_t zt_Translator::MarkerAddress() const { return uintptr_t(base_ + kMcallStubs + 16 * 5); }
uint64_t zt_Translator::EntryAddress() const {
  *reinterpret_cast<uint64_t*>(block_ + MSEM_BLOCK_CONTEXT + kEntrySlot) = uintptr_t(code_ + entryOffset_);
  return uintptr_t(base_ + kStubs);
}

zt_TranslatedRun zt_Translator::Run(const uint64_t (&gpr)[16], uint64_t eip, const uint8_t (*xmm)[16]) {
  zt_TranslatedRun out{};
  zt_ContextFrame& f = out.frame;
  for (uint32_t qg = 0; qg < 16; ++qg) f.x[qbarm_FixedHostReg(qg)] = gpr[qg];
  if (xmm != nullptr) memcpy(f.v[16], xmm, 16 * 16);
  f.x[kQbarmEipReg] = eip;
  // The return-address stack's top goes in and out of its register as the dispatcher moves it.
  f.x[kQbarmRasReg] = ctx_->ras_top_;
  f.code = uintptr_t(base_ + kStubs);
  *reinterpret_cast<uint64_t*>(block_ + MSEM_BLOCK_CONTEXT + kEntrySlot) = uintptr_t(code_ + entryOffset_);
  f.context = uintptr_t(ctx_);
  zt_RunOnContext(&f);
  ctx_->ras_top_ = f.xOut[kQbarmRasReg];
  const uint64_t exit = *reinterpret_cast<uint64_t*>(block_ + MSEM_BLOCK_CONTEXT + kExitSlot);
  out.exitMacrocall = -1;
  if (exit >= kMacrocallTag && exit < kMacrocallTag + kMsemMacrocallCount) {
    out.exitMacrocall = int32_t(exit - kMacrocallTag);
    out.exitLink = f.xOut[8];
    return out;
  }
  const uint32_t site = uint32_t(exit - uintptr_t(code_) - 4);
  out.exitSite = site;
  for (uint32_t i = 0; i < placed_->gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& g = placed_->gaddrRecords_[i];
    if (g.siteOffset == site &&
        (g.kind == kQbarmPatchLongJump || g.kind == kQbarmPatchBl || g.kind == kQbarmPatchCallBl))
      out.exitTarget = qbarm_GaddrRelocTarget(g);
  }
  for (uint32_t i = 0; i < placed_->mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = placed_->mcallRecords_[i];
    // Relocated as ADR X30 + B: X30 holds the address of the B.
    if (m.siteOffset == site && m.kind == kQbarmPatchLongJump) out.exitMacrocall = m.target;
  }
  return out;
}
