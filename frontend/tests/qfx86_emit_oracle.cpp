// Runs the native cases of the arithmetic-emitter tests on this machine's x86-64 CPU and
// writes what each round leaves behind, one line per round:
//   case round rax rcx rdx rbx rsp rbp rsi rdi r8 .. r15 rflags memory-hash
// (hexadecimal). The inputs of a round come from the case and round numbers
// (zt_emit::MakeInputs); the AArch64 test rebuilds them and checks the emitters' QIR
// against these lines.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "frontend/tests/zt_emit_case_table.h"

struct zt_NativeState {
  uint64_t regs[16];
  uint64_t rflags;
};
extern "C" void zt_RunNative(zt_NativeState* state, const void* code);

using namespace zt_emit;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  uint8_t* code = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  void* want = reinterpret_cast<void*>(kSandboxAddr);
  uint8_t* mem = static_cast<uint8_t*>(mmap(want, 4096, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  if (code == MAP_FAILED || mem != want) {
    perror("mmap");
    return 1;
  }
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  static Inputs in;
  for (uint32_t i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    if (!c.native) continue;
    memcpy(code, c.bytes, c.len);
    code[c.len] = 0xC3;  // ret
    for (uint32_t round = 0; round < kRounds; ++round) {
      MakeInputs(i, round, &in);
      memcpy(mem, in.mem, kSandboxSize);
      zt_NativeState s;
      memcpy(s.regs, in.regs, sizeof s.regs);
      s.rflags = in.rflags;
      zt_RunNative(&s, code);
      fprintf(out, "%u %u", i, round);
      for (uint64_t r : s.regs) fprintf(out, " %llx", (unsigned long long)r);
      fprintf(out, " %llx %llx\n", (unsigned long long)(s.rflags & kStatusFlags),
              (unsigned long long)MemHash(mem));
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}
