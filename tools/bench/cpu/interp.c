// A bytecode interpreter's dispatch loop: a stack machine whose opcodes a switch dispatches
// through a jump table, with locals, arithmetic, compares and conditional jumps. Its program
// runs an outer loop of N iterations (argument 1, default 80000), each mixing the counter
// into an accumulator and counting the Collatz-style steps of a small inner loop. Prints the
// accumulator and the operations executed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum {
  kPush, kLoad, kStore, kAdd, kSub, kMul, kXor, kAnd, kShr, kShl, kLt, kEq,
  kJmp, kJz, kJnz, kDup, kDrop, kSwap, kHalt
};

// Locals: 0 counter, 1 accumulator, 2 inner value, 3 steps.
static const int32_t kProgram[] = {
    /* 0 */ kPush, 0, kStore, 1, kPush, 0, kStore, 3,
    // outer: acc = (acc * 31) ^ (counter << 3) ^ (acc >> 11)
    /* 8 */ kLoad, 1, kPush, 31, kMul, kLoad, 0, kPush, 3, kShl, kXor, kLoad, 1, kPush, 11,
    kShr, kXor, kStore, 1,
    // inner value = (counter & 15) + 3
    /* 27 */ kLoad, 0, kPush, 15, kAnd, kPush, 3, kAdd, kStore, 2,
    // inner: while value != 1: value = value odd ? 3 * value + 1 : value / 2; steps += 1
    /* 37 */ kLoad, 2, kPush, 1, kEq, kJnz, 79,
    /* 44 */ kLoad, 2, kPush, 1, kAnd, kJz, 63,
    /* 51 */ kLoad, 2, kPush, 3, kMul, kPush, 1, kAdd, kStore, 2, kJmp, 70,
    /* 63 */ kLoad, 2, kPush, 1, kShr, kStore, 2,
    /* 70 */ kLoad, 3, kPush, 1, kAdd, kStore, 3, kJmp, 37,
    // counter -= 1; loop while counter != 0
    /* 79 */ kLoad, 0, kPush, 1, kSub, kDup, kStore, 0, kJnz, 8,
    /* 89 */ kLoad, 1, kLoad, 3, kXor, kHalt};

__attribute__((noipa)) static int32_t Run(const int32_t* code, int32_t counter, uint64_t* executed) {
  int32_t stack[64], locals[8] = {counter};
  int sp = 0, pc = 0;
  uint64_t ops = 0;
  for (;;) {
    const int32_t op = code[pc++];
    ++ops;
    switch (op) {
      case kPush: stack[sp++] = code[pc++]; break;
      case kLoad: stack[sp++] = locals[code[pc++]]; break;
      case kStore: locals[code[pc++]] = stack[--sp]; break;
      case kAdd: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] + (uint32_t)stack[sp]); break;
      case kSub: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] - (uint32_t)stack[sp]); break;
      case kMul: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] * (uint32_t)stack[sp]); break;
      case kXor: --sp; stack[sp - 1] ^= stack[sp]; break;
      case kAnd: --sp; stack[sp - 1] &= stack[sp]; break;
      case kShr: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] >> (stack[sp] & 31)); break;
      case kShl: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] << (stack[sp] & 31)); break;
      case kLt: --sp; stack[sp - 1] = stack[sp - 1] < stack[sp]; break;
      case kEq: --sp; stack[sp - 1] = stack[sp - 1] == stack[sp]; break;
      case kJmp: pc = code[pc]; break;
      case kJz: { const int32_t t = code[pc++]; if (stack[--sp] == 0) pc = t; break; }
      case kJnz: { const int32_t t = code[pc++]; if (stack[--sp] != 0) pc = t; break; }
      case kDup: stack[sp] = stack[sp - 1]; ++sp; break;
      case kDrop: --sp; break;
      case kSwap: { const int32_t t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
      case kHalt: *executed = ops; return stack[sp - 1];
      default: *executed = ops; return -1;
    }
  }
}

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? atoi(argv[1]) : 80000;
  uint64_t ops = 0;
  const int32_t r = Run(kProgram, n, &ops);
  printf("interp %d: result %08x, %llu operations\n", n, (uint32_t)r, (unsigned long long)ops);
  return 0;
}
