// The bit tests with a register bit offset on a memory operand against this machine's CPU:
// the host oracle ran each instruction over offsets below the operand, inside it and far
// beyond it (every operand size, both address sizes, LOCK through both atomic routes); here
// the same instruction is translated and its QIR run by the executor, and the registers,
// CF and the whole sandbox must come out as they did natively.
#include <stdio.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "frontend/tests/zt_bitmem.h"
#include "frontend/tests/zt_int_listing.h"
#include "frontend/tests/zt_qir_eval.h"
#include "msem/msem_eflags.h"

namespace {

struct NativeCase {
  uint32_t index;
  uint8_t bytes[15];
  uint64_t in[17];   // rax..r15, rflags
  uint64_t out[17];  // rax..r15, status flags
  uint64_t hash;
};

bool ReadCase(FILE* f, NativeCase* c) {
  char hex[64];
  if (fscanf(f, "%u %40s", &c->index, hex) != 2) return false;
  for (int i = 0; i < 15; ++i) sscanf(hex + 2 * i, "%2hhx", &c->bytes[i]);
  for (uint64_t& v : c->in)
    if (fscanf(f, "%llx", reinterpret_cast<unsigned long long*>(&v)) != 1) return false;
  for (uint64_t& v : c->out)
    if (fscanf(f, "%llx", reinterpret_cast<unsigned long long*>(&v)) != 1) return false;
  return fscanf(f, "%llx", reinterpret_cast<unsigned long long*>(&c->hash)) == 1;
}

TEST(Qfx86BitMem, RegisterOffsetsOnMemoryMatchTheCpu) {
  using namespace zt_bitmem;
  FILE* f = fopen(ZT_BITMEM_NATIVE, "r");
  ASSERT_NE(f, nullptr) << ZT_BITMEM_NATIVE;
  uint8_t* mem = static_cast<uint8_t*>(mmap(reinterpret_cast<void*>(kSandboxAddr), kSandboxSize,
                                            PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  ASSERT_EQ(mem, reinterpret_cast<uint8_t*>(kSandboxAddr));
  qfx86_InitHandlerTable();
  NativeCase c;
  uint32_t runs = 0, failures = 0;
  while (ReadCase(f, &c)) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, c.bytes, sizeof c.bytes), QFX86_DECODE_OK);
    const bool locked = (insn.flags & QFX86_INSN_LOCK) != 0;
    for (int route = 0; route < (locked ? 2 : 1); ++route) {
      FillSandbox(mem, c.index);
      zt_int::Translation t(0x401000, route == 0);
      t.run(&insn);
      static zt_Machine m;
      m = zt_Machine{};
      m.memory = zt_ProcessMemory;
      m.modelRoutines = true;
      for (int r = 0; r < 16; ++r) m.qg[r] = c.in[r];
      m.rflags = c.in[16];
      ASSERT_EQ(zt_Run(t.block_.get(), m), zt_RunEnd::kDone) << m.error;
      ++runs;
      bool same = (msemx86_GetFullFlags() & 1) == (c.out[16] & 1) && HashSandbox(mem) == c.hash;
      for (int r = 0; r < 16; ++r) same &= m.qg[r] == c.out[r];
      if (!same && ++failures <= 10)
        ADD_FAILURE() << "case " << c.index << " " << kQfx86Forms[insn.form].name
                      << (route ? " [atomic routines]" : "") << " offset " << std::hex << c.in[1]
                      << " CF " << (msemx86_GetFullFlags() & 1) << " want " << (c.out[16] & 1)
                      << (HashSandbox(mem) == c.hash ? "" : " memory differs");
    }
  }
  fclose(f);
  munmap(mem, kSandboxSize);
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(runs, 900u);
}

}  // namespace
