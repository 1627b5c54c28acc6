// The loop of the switch guests: RunTable's body after its table base is set in %r9, a
// switch over the low three bits of each input byte through 4-byte offsets from that base
// (movslq (b,i,4),t; add b,t; jmp *t), six cases and a default, ROUNDS (%rdx, copied to
// %r8) times over the input. One case adds the jump's target register (its own address) in.
#pragma once
#include <stdint.h>

#define SWITCH_LOOP                                                                      \
  "0: xor %ecx, %ecx\n"                                                                  \
  ".p2align 4\n1: movzbl (%rdi,%rcx), %edx\n and $7, %edx\n cmp $5, %edx\n ja 3f\n"       \
  " movslq (%r9,%rdx,4), %r11\n add %r9, %r11\n jmp *%r11\n"                              \
  ".globl sw_c0\nsw_c0: add $1, %rax\n jmp 2f\n"                                         \
  ".globl sw_c1\nsw_c1: sub $3, %rax\n jmp 2f\n"                                         \
  ".globl sw_c2\nsw_c2: lea 5(%rax,%rax,2), %rax\n jmp 2f\n"                             \
  ".globl sw_c3\nsw_c3: xor $0x55, %rax\n add %r11, %rax\n jmp 2f\n"                     \
  ".globl sw_c4\nsw_c4: add %rdx, %rax\n add %rcx, %rax\n jmp 2f\n"                      \
  ".globl sw_c5\nsw_c5: ror $3, %rax\n jmp 2f\n"                                         \
  "3: add $7, %rax\n"                                                                    \
  "2: add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n"                                           \
  " sub $1, %r8\n jnz 0b\n ret\n"

// The loop's input: 4096 bytes of a fixed pseudo-random sequence.
static inline void SwitchInput(uint8_t bytes[4096]) {
  uint32_t seed = 12345;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (uint8_t)(seed >> 16);
  }
}
