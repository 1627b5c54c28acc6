// A bytecode interpreter's dispatch loop: a switch on the opcode through a jump table, a
// small operand stack, a loop of conditional backward jumps in the program.
#include <stdint.h>

enum { kPush, kLoad, kStore, kAdd, kSub, kMul, kXor, kShr, kJnz, kDup, kDrop, kHalt };

static const int32_t kProgram[] = {
    // r0 = 200000 (counter), r1 = 1 (accumulator)
    kPush, 200000, kStore, 0, kPush, 1, kStore, 1,
    // loop: r1 = ((r1 * 33) ^ (r1 >> 7)) + counter; counter -= 1
    kLoad, 1, kPush, 33, kMul, kLoad, 1, kPush, 7, kShr, kXor, kLoad, 0, kAdd, kStore, 1,
    kLoad, 0, kPush, 1, kSub, kDup, kStore, 0, kJnz, 8,
    kLoad, 1, kHalt};

__attribute__((noipa)) static int32_t Run(const int32_t* code) {
  int32_t stack[64], regs[8] = {0};
  int sp = 0, pc = 0;
  for (;;) {
    const int32_t op = code[pc++];
    switch (op) {
      case kPush: stack[sp++] = code[pc++]; break;
      case kLoad: stack[sp++] = regs[code[pc++]]; break;
      case kStore: regs[code[pc++]] = stack[--sp]; break;
      case kAdd: --sp; stack[sp - 1] += stack[sp]; break;
      case kSub: --sp; stack[sp - 1] -= stack[sp]; break;
      case kMul: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] * (uint32_t)stack[sp]); break;
      case kXor: --sp; stack[sp - 1] ^= stack[sp]; break;
      case kShr: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] >> stack[sp]); break;
      case kJnz: { const int32_t t = code[pc++]; if (stack[--sp] != 0) pc = t; break; }
      case kDup: stack[sp] = stack[sp - 1]; ++sp; break;
      case kDrop: --sp; break;
      case kHalt: return stack[sp - 1];
      default: return -1;
    }
  }
}

int main(void) { return (int)(Run(kProgram) & 0x7F); }
