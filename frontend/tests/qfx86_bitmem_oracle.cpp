// Runs the bit tests with register bit offsets on memory on this machine's x86-64 CPU and
// writes one line per case for the AArch64 test:
//   case bytes(15) rax..r15 rflags -> rax..r15 rflags memory-hash
// (hexadecimal). The offsets reach below the operand and far beyond it, at every operand
// size and both address sizes; the sandbox content comes from zt_bitmem::FillSandbox.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "frontend/tests/zt_bitmem.h"

struct zt_NativeState {
  uint64_t regs[16];
  uint64_t rflags;
};
extern "C" void zt_RunNative(zt_NativeState* state, const void* code);
extern "C" const uint64_t zt_bm_entries[];
extern "C" const uint64_t zt_bm_end[];

using namespace zt_bitmem;

// Operand size of entry n, in the order of qfx86_bitmem_insns.S: per operation w l q w l q,
// then per LOCK operation w l q.
uint32_t OperandSize(uint32_t n) {
  static const uint32_t kSizes[3] = {2, 4, 8};
  return n < 24 ? kSizes[n % 6 % 3] : kSizes[(n - 24) % 3];
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  void* want = reinterpret_cast<void*>(kSandboxAddr);
  uint8_t* mem = static_cast<uint8_t*>(mmap(want, kSandboxSize, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  if (mem != want) {
    perror("mmap");
    return 1;
  }
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  // Signed bit offsets: around the operand's own bits, the neighbours below and above, and
  // as far as a 16-bit offset reaches (-32768 bits is -4096 bytes).
  static const int64_t kOffsets[] = {0,   1,   7,   15,   16,   17,    31,   32,    33,    63,
                                     64,  65,  255, 1000, -1,   -2,    -8,   -9,    -15,   -16,
                                     -17, -31, -32, -33,  -64,  -65,   -1000, 32767, -32768, -12345};
  uint32_t index = 0;
  for (const uint64_t* e = zt_bm_entries; e != zt_bm_end; ++e) {
    const uint8_t* code = reinterpret_cast<const uint8_t*>(*e);
    for (int64_t off : kOffsets) {
      FillSandbox(mem, index);
      zt_NativeState s;
      for (int r = 0; r < 16; ++r) s.regs[r] = 0x0123456789abcdefull * (r + 1) ^ index;
      s.regs[3] = kOperandAddr;
      // The offset sign-extended; every other case of a 16- or 32-bit form has unrelated
      // bits above the operand size, which the form ignores.
      const uint32_t size = OperandSize(uint32_t(e - zt_bm_entries));
      s.regs[1] = uint64_t(off);
      if (size < 8 && (index & 1)) {
        const uint64_t low = size == 2 ? 0xffffull : 0xffffffffull;
        s.regs[1] = (s.regs[1] & low) | (0x5a5a5a5a5a5a5a5aull & ~low);
      }
      s.rflags = (index & 2) ? 0x8d5 : 0x2;
      fprintf(out, "%u", index);
      for (int i = 0; i < 15; ++i) fprintf(out, "%s%02x", i ? "" : " ", code[i]);
      for (uint64_t r : s.regs) fprintf(out, " %llx", (unsigned long long)r);
      fprintf(out, " %llx", (unsigned long long)s.rflags);
      zt_RunNative(&s, code);
      for (uint64_t r : s.regs) fprintf(out, " %llx", (unsigned long long)r);
      fprintf(out, " %llx %llx\n", (unsigned long long)(s.rflags & 0x8d5),
              (unsigned long long)HashSandbox(mem));
      ++index;
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}
