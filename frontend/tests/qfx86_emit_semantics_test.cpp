// The emitters' QIR against the x86-64 CPU: qfx86_emit_oracle ran every native case on the
// build machine and wrote what each round left in the registers, the flags and the sandbox
// memory; here the same rounds run through a small evaluator of the opers the emitters
// append (integer opers, loads and stores, inline atomics, the atomic routines, and the
// lazy flags through the runtime's own flag routines), under both atomic routes. The
// registers, the memory and every flag the instruction defines must agree.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "frontend/tests/qfx86_emit_cases.h"
#include "frontend/tests/zt_emit_route.h"
#include "frontend/tests/zt_qir_int_eval.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"

namespace {

using namespace zt_emit;

// EFLAGS bit of each QIR flag number (CF, -, ZF, SF, OF, PF, AF) and the decoder's mask bit.
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};
constexpr uint8_t kDecoderBit[7] = {0x01, 0, 0x02, 0x04, 0x08, 0x10, 0x20};
constexpr int kFlagNumbers[6] = {0, 2, 3, 4, 5, 6};

// The sandbox memory as the guest sees it at kSandboxAddr.
uint8_t gMem[kSandboxSize];

uint8_t* SandboxAt(void*, uint64_t addr, uint32_t size) {
  if (addr < kSandboxAddr || addr + size > kSandboxAddr + kSandboxSize) return nullptr;
  return gMem + (addr - kSandboxAddr);
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

struct Native {
  uint64_t regs[16];
  uint64_t rflags;
  uint64_t memHash;
};

// (case, round) -> what the CPU left.
std::map<std::pair<uint32_t, uint32_t>, Native> ReadOracle() {
  std::map<std::pair<uint32_t, uint32_t>, Native> rounds;
  FILE* f = fopen(ZT_EMIT_NATIVE, "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << ZT_EMIT_NATIVE;
    return rounds;
  }
  unsigned c, r;
  while (fscanf(f, "%u %u", &c, &r) == 2) {
    Native n;
    unsigned long long v;
    for (uint64_t& x : n.regs) x = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.rflags = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.memHash = fscanf(f, "%llx", &v) == 1 ? v : 0;
    rounds[{c, r}] = n;
  }
  fclose(f);
  return rounds;
}

TEST(EmitSemantics, AluCasesMatchTheHostCpu) {
  const auto oracle = ReadOracle();
  int checked = 0;
  static Inputs in;
  for (uint32_t i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    if (!c.native) continue;
    const qfx86_DecodedInsn insn = Decode(c);
    const uint8_t defined = insn.flagsWritten & ~insn.flagsUndefined;
    for (bool inlineAtomics : {true, false}) {
      zt_InlineAtomicsScope route(inlineAtomics);
      auto block = Emit(c);
      const std::string what =
          std::string(c.what) + (inlineAtomics ? " (inline atomics)" : " (runtime call)");
      for (uint32_t round = 0; round < kRounds; ++round) {
        auto it = oracle.find({i, round});
        ASSERT_NE(it, oracle.end()) << what << ": no native round " << round;
        const Native& cpu = it->second;
        MakeInputs(i, round, &in);
        memcpy(gMem, in.mem, kSandboxSize);
        uint64_t regs[16];
        memcpy(regs, in.regs, sizeof regs);
        msem_GuestContext* ctx = msem_CurrentContext();
        for (int n : kFlagNumbers) ctx->flagByte(n) = (in.rflags >> kEflagsBit[n]) & 1;

        ASSERT_EQ(zt_IntEval(block.get(), regs, SandboxAt, nullptr).Run(), "") << what;

        for (int r = 0; r < 16; ++r)
          ASSERT_EQ(Hex(regs[r]), Hex(cpu.regs[r]))
              << what << ": register " << r << ", round " << round;
        ASSERT_EQ(Hex(MemHash(gMem)), Hex(cpu.memHash)) << what << ": memory, round " << round;
        for (int n : kFlagNumbers) {
          if ((defined & kDecoderBit[n]) == 0) continue;
          ASSERT_EQ(ctx->flagByte(n), (cpu.rflags >> kEflagsBit[n]) & 1)
              << what << ": flag " << kQirFlagNames[n] << ", round " << round;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

}  // namespace
