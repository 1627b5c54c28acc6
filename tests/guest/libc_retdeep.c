// Recursion far deeper than the translator's return-address stack, through return points
// that read the flags their callee's last compare left, and through return points in the
// the middle of a body that runs many times (so its code is hot and joins larger
// translations): each depth runs several times, so the translations are reused and the
// oldest return points, whose predictions the stack has lost, come back again and again.
#include <stdint.h>
#include <stdio.h>

// rec(n, p): n nested calls; each return point adds the carry of its callee's closing
// compare (cmp $0x80 against a byte of p) and folds the sum.
uint64_t zt_retdeep(uint64_t n, const uint8_t* p);
__asm__(".text\n.globl zt_retdeep\nzt_retdeep:\n"
        " xor %eax, %eax\n call zt_retdeep_rec\n adc $0, %rax\n ret\n"
        "zt_retdeep_rec:\n test %rdi, %rdi\n je 1f\n push %rbx\n mov %rdi, %rbx\n dec %rdi\n"
        " call zt_retdeep_rec\n adc %rbx, %rax\n movzbl %bl, %ecx\n movzbl (%rsi,%rcx), %ecx\n"
        " lea (%rax,%rax,2), %rax\n cmp $0x80, %ecx\n pop %rbx\n ret\n"
        "1: xor %eax, %eax\n cmp %rsi, %rdi\n ret\n");

// Inner(k, p): a recursion k deep in C whose return points sit mid-body, between the call
// and the rest of the body; below each one a leaf's compare reaches its caller's sbb.
uint64_t zt_retdeep_borrow(uint64_t a, uint64_t b);
__asm__(".text\n.globl zt_retdeep_borrow\nzt_retdeep_borrow:\n call zt_retdeep_leaf\n sbb %eax, %eax\n ret\n"
        "zt_retdeep_leaf:\n cmp %rsi, %rdi\n ret\n");

__attribute__((noipa)) static uint64_t Inner(uint64_t k, const uint8_t* p) {
  if (k == 0) return p[0];
  const uint64_t below = Inner(k - 1, p);
  return below * 5 + (zt_retdeep_borrow(below & 0xff, p[k & 255]) & 7) + k;
}

int main(void) {
  static uint8_t bytes[256];
  uint32_t seed = 12345;
  for (int i = 0; i < 256; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (uint8_t)(seed >> 16);
  }
  static const uint64_t kDepths[] = {510, 511, 512, 1022, 1023, 1024, 2000, 5000};
  for (unsigned d = 0; d < sizeof kDepths / sizeof kDepths[0]; ++d) {
    uint64_t total = 0;
    for (int round = 0; round < 20; ++round) total = total * 31 + zt_retdeep(kDepths[d] + round, bytes);
    printf("flags at return points, depth %lu: %016llx\n", (unsigned long)kDepths[d], (unsigned long long)total);
  }
  uint64_t mid = 0;
  for (int round = 0; round < 200; ++round) mid = mid * 7 + Inner(2000 + (round & 15), bytes);
  printf("mid-body return points, depth 2000: %016llx\n", (unsigned long long)mid);
  return 0;
}
