#pragma once
// Packed opers mapped and run: a test builds a few SIMD opers over guest XMM registers
// (SimdG) and MMX-sized values, the block is closed with an exit and mapped by
// qbarm_MapBlock, then run as translated code runs with the XMM, MMX and general register
// values the test gives; the registers are read back after the exit.
//
// MMX values live in QIR virtual registers as the MMX front end keeps them: Mm(i) loads
// MMX i's input from the harness's MMX area with a host-memory load (ploadh), StoreMm(i, v)
// writes a value back with a host-memory store (pstoreh). A test that runs no MMX needs
// neither the load nor the store lowering.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/tests/zt_translate.h"

struct zt_SimdState {
  uint8_t xmm[16][16];
  uint64_t mm[8];
  uint64_t gpr[16];  // x86 order
};

class zt_SimdRunner {
 public:
  static constexpr uint32_t kDataBytes = 4096;
  static constexpr uint64_t kExitAddress = 0x7E0000;  // where the block's closing jump goes

  zt_SimdRunner();
  ~zt_SimdRunner();

  // Empties the block for a new test.
  void Begin();
  qir_Block* block() { return block_; }

  static qir_Arg Xmm(uint32_t k) { return qir_ArgSimdG(k); }
  // A V holding MMX i's input value (8 bytes), loaded by an oper appended here.
  qir_Arg Mm(uint32_t i);
  // Appends the store of v's low 8 bytes as MMX i's result.
  void StoreMm(uint32_t i, qir_Arg v);
  // A new V for an oper's result.
  qir_Arg NewV() { return qir_NewVreg(block_); }
  // A V holding a 64-bit constant (mov64), for addresses.
  qir_Arg Const64(uint64_t value);

  // Appends a packed oper: the format word in the extra field and the used/nonzero bytes
  // unknown (so a scalar result keeps the other lanes of its register, as x86 does).
  qir_Oper* Emit(uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                 qir_Arg res);

  // Closes the block with a jump to kExitAddress and maps it.
  qbarm_MapResult Map();
  // Runs the last mapped block. FPCR is `fpcr` during the run (0: round to nearest, no
  // flush to zero, no default NaN) and restored afterwards.
  zt_SimdState Run(const zt_SimdState& in, uint64_t fpcr = 0);

  // 4 KB of memory that tests may point guest registers at (load and store tests); kept
  // between runs.
  uint8_t* data() { return data_; }
  // Main-code words of the last mapping, for counting instructions.
  const uint32_t* code() const;
  uint32_t codeWords() const;

  zt_Translator translator_;

 private:
  qir_Block* block_ = nullptr;
  uint8_t* page_ = nullptr;  // MMX in (0..63), MMX out (64..127), then the data area
  uint8_t* data_ = nullptr;
};
