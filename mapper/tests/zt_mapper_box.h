#pragma once
// Test support shared by the mapper's CompCode, compensation-stub and macrocall tests: a
// mapper state with its own buffers, register-cache set-up, and (AArch64 only) an area to
// run the emitted code in on a guest context.
#include <stdint.h>
#include <string.h>

#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"

constexpr uint32_t kZtRet = 0xD65F03C0u;  // RET

constexpr uint32_t zt_Bit(uint32_t r) { return 1u << r; }

// A mapper state with its own buffers; large, so tests keep it in static storage.
struct zt_MapperBox {
  alignas(8) uint8_t main[1 << 14];
  alignas(8) uint8_t comp[1 << 14];
  alignas(8) uint8_t relocs[qbarm_RelocListBytes(64)];
  qir_Block block;
  qbarm_MapperState s;
  // `vregCount` V registers are in use by the block; `liveOutFlags` leave it.
  void Reset(uint32_t vregCount = 64, uint32_t liveOutFlags = 0) {
    qbarm_InitCodeBuffers(&s, main, sizeof main, comp, sizeof comp,
                          reinterpret_cast<qbarm_RelocList*>(relocs), 64, nullptr, 0);
    qir_ResetBlock(&block);
    block.vregCount_ = vregCount;
    block.liveOutFlags_ = liveOutFlags;
    qbarm_InitMapperState(&s, &block, nullptr);
  }
  qbarm_RelocList* Relocs() { return reinterpret_cast<qbarm_RelocList*>(relocs); }
  // Appends an oper to the block.
  qir_Oper* Add(uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg res) {
    qir_Oper& o = block.opers_[block.operCount_++];
    o = {};
    o.opcode_ = opcode;
    o.op1_ = op1;
    o.op2_ = op2;
    o.res_ = res;
    return &o;
  }
};

// V register v lives in general register r.
inline void zt_BindVreg(qbarm_MapperState* s, uint32_t v, uint32_t r) {
  qbarm_RegCache& c = s->regs_;
  c.vregs_[v] = {kQbarmVregGpr, r};
  c.virtual_ |= zt_Bit(r);
  c.free_ &= ~zt_Bit(r);
  c.reverseMap_[r] = int32_t(v);
}

#if defined(__aarch64__)
#include <sys/mman.h>

#include "defs/trap_cpu.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

// Executable memory and a guest context in a thread block of its own.
struct zt_ExecArea {
  uint8_t* code = nullptr;
  uintptr_t block = 0;
  msem_GuestContext* ctx = nullptr;
  zt_ExecArea() {
    trap_ProbeCpuExtensions();
    void* p = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    code = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    block = zt_MapBlock();
    ctx = reinterpret_cast<msem_GuestContext*>(block + MSEM_BLOCK_CONTEXT);
  }
  ~zt_ExecArea() {
    if (code) munmap(code, 1 << 16);
    munmap(reinterpret_cast<void*>(block), MSEM_BLOCK_SIZE);
  }
  // Copies the code here and runs it on the context with the frame's registers.
  void Run(const uint8_t* words, uint32_t bytes, zt_ContextFrame* f) {
    memcpy(code, words, bytes);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + bytes, 1);
    f->code = uintptr_t(code);
    f->context = uintptr_t(ctx);
    zt_RunOnContext(f);
  }
};
#endif
