#include "mapper/tests/zt_translate.h"

#include <string.h>
#include <sys/mman.h>

#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "msem/msem_macrocall.h"
#include "tests/support/zt_block.h"
#include "trap/trap_cpu.h"

namespace {

constexpr uint32_t kCodeBytes = 1 << 17;
constexpr uint32_t kStubs = 0x10000;  // prologue and exit stubs, after the block's code
constexpr uint32_t kReturnSlot = MSEM_CTX_MCALL_SCRATCH;
constexpr uint32_t kExitSlot = MSEM_CTX_MCALL_SCRATCH + 8;
// An exit through a dispatcher macrocall leaves this tag plus the id in the exit slot.
constexpr uint64_t kMacrocallTag = 0x7A7000;
constexpr int32_t kStubMacrocalls = 6;

void Put(uint8_t* at, uint32_t w) { memcpy(at, &w, 4); }
uint32_t Branch(const uint8_t* from, const uint8_t* to) {
  return 0x14000000u | (uint32_t((to - from) / 4) & 0x3FFFFFF);
}

}  // namespace

zt_Translator::zt_Translator() {
  trap_ProbeCpuExtensions();
  void* p = mmap(nullptr, kCodeBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  code_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  block_ = zt_MapBlock();
  ctx_ = reinterpret_cast<msem_GuestContext*>(block_ + MSEM_BLOCK_CONTEXT);
}

zt_Translator::~zt_Translator() {
  if (code_) munmap(code_, kCodeBytes);
  munmap(reinterpret_cast<void*>(block_), MSEM_BLOCK_SIZE);
}

qbarm_MapResult zt_Translator::Translate(qir_Block* block, const rgnacq_Trace* trace) {
  rgnacq_InitCompiledRegion(&image_);
  const qbarm_MapResult r = qbarm_MapBlock(block, &image_, trace);
  if (r != kQbarmMapOk) return r;
  memset(code_, 0, kCodeBytes);
  memcpy(code_, reinterpret_cast<uint8_t*>(&image_) + image_.mainOffset_, image_.mainLength_);
  // Prologue: keep the harness's return address, enter the block.
  uint8_t* stubs = code_ + kStubs;
  Put(stubs, 0xF9000000u | (kReturnSlot / 8) << 10 | 0x3E0u | 30);  // STR X30, [SP, #ret]
  Put(stubs + 4, Branch(stubs + 4, code_));
  // Common exit: X30 tells which exit; back to the harness.
  uint8_t* common = stubs + 16;
  Put(common, 0xF9000000u | (kExitSlot / 8) << 10 | 0x3E0u | 30);
  Put(common + 4, 0xF9400000u | (kReturnSlot / 8) << 10 | 0x3E0u | 30);
  Put(common + 8, 0xD65F03C0u);
  // One stub per dispatcher macrocall: MOVZ X30, #(tag + id) >> ... then the common exit.
  uint8_t* mcallStubs = stubs + 32;
  for (int32_t id = 0; id < kStubMacrocalls; ++id) {
    uint8_t* at = mcallStubs + 16 * id;
    const uint64_t v = kMacrocallTag + uint64_t(id);
    Put(at, 0xD2800000u | uint32_t(v & 0xFFFF) << 5 | 30);
    Put(at + 4, 0xF2A00000u | uint32_t(v >> 16) << 5 | 30);
    Put(at + 8, Branch(at + 8, common));
  }
  for (uint32_t i = 0; i < image_.mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = image_.mcallRecords_[i];
    const bool dispatcher = m.target >= 0 && m.target < kStubMacrocalls;
    uint64_t value;
    if (dispatcher) {
      value = uintptr_t(mcallStubs + 16 * m.target);
    } else if (kPatchKinds[m.kind & 7].absolute) {
      value = gMacrocallTable[m.target];
    } else {
      value = uintptr_t(common);  // the code-check failure call
    }
    qbarm_ApplyReloc(m, code_, kQbarmPatchRelocate, value);
  }
  for (uint32_t i = 0; i < image_.gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& g = image_.gaddrRecords_[i];
    if (g.kind == kQbarmPatchBCond) continue;  // already branches to its exit stub
    const uint64_t value = g.kind == kQbarmPatchRaw64 ? qbarm_GaddrRelocTarget(g) : uintptr_t(common);
    qbarm_ApplyReloc(g, code_, kQbarmPatchRelocate, value);
  }
  qbarm_SyncCacheRange(uintptr_t(code_), uintptr_t(code_) + kCodeBytes, 1);
  return r;
}

uint64_t zt_Translator::MarkerAddress() const { return uintptr_t(code_ + kStubs + 32 + 16 * 5); }
uint64_t zt_Translator::EntryAddress() const { return uintptr_t(code_ + kStubs); }

zt_TranslatedRun zt_Translator::Run(const uint64_t (&gpr)[16], uint64_t eip) {
  zt_TranslatedRun out{};
  zt_ContextFrame& f = out.frame;
  for (uint32_t qg = 0; qg < 16; ++qg) f.x[qbarm_FixedHostReg(qg)] = gpr[qg];
  f.x[kQbarmEipReg] = eip;
  f.code = uintptr_t(code_ + kStubs);
  f.context = uintptr_t(ctx_);
  zt_RunOnContext(&f);
  const uint64_t exit = *reinterpret_cast<uint64_t*>(block_ + MSEM_BLOCK_CONTEXT + kExitSlot);
  out.exitMacrocall = -1;
  if (exit >= kMacrocallTag && exit < kMacrocallTag + kStubMacrocalls) {
    out.exitMacrocall = int32_t(exit - kMacrocallTag);
    return out;
  }
  const uint32_t site = uint32_t(exit - uintptr_t(code_) - 4);
  out.exitSite = site;
  for (uint32_t i = 0; i < image_.gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& g = image_.gaddrRecords_[i];
    if (g.siteOffset == site && (g.kind == kQbarmPatchLongJump || g.kind == kQbarmPatchBl))
      out.exitTarget = qbarm_GaddrRelocTarget(g);
  }
  for (uint32_t i = 0; i < image_.mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = image_.mcallRecords_[i];
    // Relocated as ADR X30 + B: X30 holds the address of the B.
    if (m.siteOffset == site && m.kind == kQbarmPatchLongJump) out.exitMacrocall = m.target;
  }
  return out;
}
