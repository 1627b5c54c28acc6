#pragma once
// A mapper state over a QIR block and code buffers of the test's own, for the tests of the
// register caches and the lazy-flags state.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ir/qir.h"
#include "mapper/qbarm_state.h"

struct zt_MapperRig {
  static constexpr uint32_t kMainBytes = 256 * 1024;
  static constexpr uint32_t kRelocs = 64;

  qir_Block block;
  qbarm_MapperState st;
  alignas(8) uint8_t main[kMainBytes];
  alignas(8) uint8_t comp[4096];
  alignas(8) uint8_t relocs[qbarm_RelocListBytes(kRelocs)];
  alignas(8) uint8_t gaddrRelocs[qbarm_RelocListBytes(kRelocs)];

  // An empty block; call Start once its opers are built.
  void Clear() { qir_ResetBlock(&block); }
  // Fresh code buffers and a mapper state at block start.
  void Start() {
    qbarm_InitCodeBuffers(&st, main, kMainBytes, comp, sizeof comp,
                          reinterpret_cast<qbarm_RelocList*>(relocs), kRelocs,
                          reinterpret_cast<qbarm_RelocList*>(gaddrRelocs), kRelocs);
    qbarm_InitMapperState(&st, &block, nullptr);
  }
  uint32_t Mark() const { return st.mainLength_; }
  // The words emitted into main code since `from` (a Mark()).
  std::vector<uint32_t> WordsSince(uint32_t from) const {
    std::vector<uint32_t> w((st.mainLength_ - from) / 4);
    if (!w.empty()) memcpy(w.data(), main + from, w.size() * 4);
    return w;
  }
  qbarm_RegCache& regs() { return st.regs_; }
  qbarm_VectorMasks& vec() { return st.regs_.vec_; }
};

// The rig is large (a whole QIR block): tests take the one static instance.
inline zt_MapperRig& zt_Rig() {
  static zt_MapperRig rig;
  return rig;
}
