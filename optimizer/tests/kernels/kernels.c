/* Kernels for the region execution harness: plain C functions built by the host compiler
 * into one static x86-64 program without the C library, at fixed addresses. Its own entry
 * runs each kernel natively over its input and writes, per kernel, its entry and end
 * address, arguments, input bytes, result and the bytes it left: the harness loads the same
 * program and runs each kernel as a region against those records. */
#include <stdint.h>

#include "optimizer/tests/kernels/zt_kernels.h"

#define KERNEL __attribute__((noinline, noclone, used))

KERNEL uint64_t k_sum_bytes(uint8_t* p, uint64_t n) {
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

/* CRC-32 with its table built on the stack. */
KERNEL uint64_t k_crc32(uint8_t* p, uint64_t n) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = ~0u;
  for (uint64_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

/* Insertion sort of 32-bit words in place. */
KERNEL uint64_t k_sort32(uint8_t* p, uint64_t n) {
  uint32_t* a = (uint32_t*)p;
  for (uint64_t i = 1; i < n / 4; ++i) {
    uint32_t v = a[i];
    uint64_t j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
  return a[0];
}

/* A bytecode loop: a switch over the low bits of each byte, dense enough for a jump table. */
KERNEL uint64_t k_switch(uint8_t* p, uint64_t n) {
  uint64_t acc = 1;
  for (uint64_t i = 0; i < n; ++i) {
    switch (p[i] & 7) {
      case 0: acc += p[i]; break;
      case 1: acc ^= acc << 3; break;
      case 2: acc = acc * 7 + 1; break;
      case 3: acc -= p[i] * 3u; break;
      case 4: acc = (acc >> 5) | (acc << 59); break;
      case 5: p[i] = (uint8_t)acc; break;
      case 6: acc += i; break;
      default: acc = ~acc; break;
    }
  }
  return acc;
}

/* 16-bit words added with the carry running from word to word. */
KERNEL uint64_t k_add16(uint8_t* p, uint64_t n) {
  uint16_t* w = (uint16_t*)p;
  const uint64_t half = n / 4;
  uint32_t carry = 0;
  for (uint64_t i = 0; i < half; ++i) {
    const uint32_t sum = (uint32_t)w[i] + w[i + half] + carry;
    w[i] = (uint16_t)sum;
    carry = sum >> 16;
  }
  return carry;
}

/* A mix of up to eight bytes, and a loop that calls it on every eight-byte chunk. */
KERNEL uint64_t k_mix(uint8_t* p, uint64_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i < n && i < 8; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

KERNEL uint64_t k_calls(uint8_t* p, uint64_t n) {
  uint64_t s = 0;
  for (uint64_t i = 0; i + 8 <= n; i += 8) {
    s += k_mix(p + i, 8);
    p[i] = (uint8_t)s;
  }
  return s;
}

/* String scans and copies run over text: the program turns every byte below 24 of their
 * input into a terminator, so that about one byte in eleven ends a string. */

/* strlen over each string in turn (the last one is cut at the buffer's end). */
KERNEL uint64_t k_strlen(uint8_t* p, uint64_t n) {
  uint64_t h = 0;
  p[n - 1] = 0;
  for (const uint8_t* s = p; s < p + n;) {
    const uint8_t* e = s;
    while (*e) ++e;
    h = h * 131 + (uint64_t)(e - s);
    s = e + 1;
  }
  return h;
}

/* memchr: where each of a few byte values first occurs (n when it does not). */
KERNEL uint64_t k_memchr(uint8_t* p, uint64_t n) {
  uint64_t h = 0;
  for (uint32_t c = 0; c < 256; c += 37) {
    uint64_t i = 0;
    while (i < n && p[i] != (uint8_t)c) ++i;
    h = h * 257 + i;
  }
  return h;
}

/* strcpy: the strings of the first half that start with an even byte, copied with their
 * terminators one after the other into the second half. */
KERNEL uint64_t k_strcpy(uint8_t* p, uint64_t n) {
  const uint64_t half = n / 2;
  p[half - 1] = 0;
  uint8_t* d = p + half;
  for (const uint8_t* s = p; s < p + half;) {
    if (*s & 1) {
      while (*s++) {
      }
      continue;
    }
    while ((*d++ = *s++) != 0) {
    }
  }
  return (uint64_t)(d - (p + half));
}

/* A 6x6 integer matrix product: unsigned bytes times signed bytes into 32-bit sums. */
#define ZT_MAT 6
KERNEL uint64_t k_matmul(uint8_t* p, uint64_t n) {
  const uint8_t* a = p;
  const int8_t* b = (const int8_t*)(p + ZT_MAT * ZT_MAT);
  int32_t* c = (int32_t*)(p + n - ZT_MAT * ZT_MAT * 4);
  int64_t trace = 0;
  for (int i = 0; i < ZT_MAT; ++i)
    for (int j = 0; j < ZT_MAT; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < ZT_MAT; ++k) sum += a[i * ZT_MAT + k] * b[k * ZT_MAT + j];
      c[i * ZT_MAT + j] = sum;
      if (i == j) trace += sum;
    }
  return (uint64_t)trace;
}

/* 8-bit arithmetic: a saturating byte add, a byte rotate, signed and unsigned byte extremes. */
KERNEL uint64_t k_bytes8(uint8_t* p, uint64_t n) {
  uint8_t acc = 0x5A, max = 0;
  int8_t min = 127;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    const uint8_t a = p[i], b = p[i + 1];
    uint8_t s = (uint8_t)(a + b);
    if (s < a) s = 0xFF;
    acc = (uint8_t)((uint8_t)(acc << 1) | (acc >> 7)) ^ s;
    if ((int8_t)a < min) min = (int8_t)a;
    if (a > max) max = a;
    p[i] = (uint8_t)(s - (acc >> 3));
  }
  return acc | (uint64_t)max << 8 | (uint64_t)(uint8_t)min << 16;
}

/* A carry chain: the second half added to the first as one 1024-bit number (adc), then the
 * first subtracted from the second (sbb). */
KERNEL uint64_t k_carry(uint8_t* p, uint64_t n) {
  unsigned long long* a = (unsigned long long*)p;
  unsigned long long* b = (unsigned long long*)(p + n / 2);
  const uint64_t words = n / 16;
  unsigned char carry = 0, borrow = 0;
  for (uint64_t i = 0; i < words; ++i) carry = __builtin_ia32_addcarryx_u64(carry, a[i], b[i], &a[i]);
  for (uint64_t i = 0; i < words; ++i) borrow = __builtin_ia32_sbb_u64(borrow, b[i], a[i], &b[i]);
  return carry | (uint64_t)borrow << 1;
}

/* Kernels that call another function: the region leaves at the call, the callee runs outside
 * it and the return comes back into the region at the return address. */

/* A comparator called through a pointer, a sort's callback: the word at p above v. */
KERNEL uint64_t k_above(uint8_t* p, uint64_t v) { return *(const uint32_t*)p > (uint32_t)v; }

typedef uint64_t (*zt_Compare)(uint8_t*, uint64_t);
/* Read at run time, so that the call stays indirect. */
static zt_Compare volatile gCompare = k_above;

/* Insertion sort of the first 32 words through the comparator. */
KERNEL uint64_t k_cbsort(uint8_t* p, uint64_t n) {
  uint32_t* a = (uint32_t*)p;
  const zt_Compare above = gCompare;
  const uint64_t words = n / 8;
  for (uint64_t i = 1; i < words; ++i) {
    const uint32_t v = a[i];
    uint64_t j = i;
    for (; j > 0 && above((uint8_t*)&a[j - 1], v); --j) a[j] = a[j - 1];
    a[j] = v;
  }
  return a[0] ^ (uint64_t)a[words - 1] << 32;
}

/* A recursive call: a hash of both halves of the buffer, down to eight bytes. */
KERNEL uint64_t k_halves(uint8_t* p, uint64_t n) {
  if (n <= 8) {
    uint64_t h = n;
    for (uint64_t i = 0; i < n; ++i) h = h * 33 + p[i];
    return h;
  }
  const uint64_t half = n / 2;
  const uint64_t a = k_halves(p, half);
  const uint64_t b = k_halves(p + half, n - half);
  p[0] ^= (uint8_t)a;
  return a * 0x9E3779B97F4A7C15ull ^ b;
}

/* A small helper, and a loop that calls it on odd bytes only, written out so that the
 * return address is also where the loop goes on after an even byte (the compiler would
 * duplicate that code behind the call):
 *   for (i = 0; i < n; ++i) { if (p[i] & 1) k_step(p + i, i); s = s * 3 + i; } return s; */
KERNEL uint64_t k_step(uint8_t* p, uint64_t n) {
  p[0] = (uint8_t)(p[0] * 5 + n);
  return 0;
}

uint64_t k_oddcalls(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_oddcalls\nk_oddcalls:\n"
        " push %rbx\n push %r12\n push %r13\n push %r14\n sub $8, %rsp\n"
        " mov %rdi, %rbx\n mov %rsi, %r12\n xor %r13d, %r13d\n xor %r14d, %r14d\n jmp 2f\n"
        "1: lea (%rbx,%r13), %rdi\n mov %r13, %rsi\n call k_step\n"
        "3: lea (%r14,%r14,2), %r14\n add %r13, %r14\n inc %r13\n"
        "2: cmp %r12, %r13\n jae 4f\n testb $1, (%rbx,%r13)\n jne 1b\n jmp 3b\n"
        "4: mov %r14, %rax\n add $8, %rsp\n pop %r14\n pop %r13\n pop %r12\n pop %rbx\n ret\n");

/* A recursion deeper than the return-address stack holds (384 calls from n = 256): the
 * returns of the oldest calls find their entries overwritten and come back by the lookup. */
KERNEL uint64_t k_deep(uint8_t* p, uint64_t n) {
  if (n >= 640) return 1;
  const uint64_t h = k_deep(p, n + 1);
  return (h ^ h >> 9) * 3 + p[n % ZT_KERNEL_BYTES];
}

/* A compare's carry read after a shift by a register count: x86 leaves every flag as it was
 * when the count is 0 (here one time in four), so the carry is then the compare's. */
KERNEL uint64_t k_shiftflags(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    uint64_t x = p[i], cf;
    const uint64_t y = p[i + 1], count = p[i + 1] & 3;
    __asm__("cmp %3, %1\n\tshl %%cl, %1\n\tsbb %0, %0" : "=&r"(cf), "+r"(x) : "c"(count), "r"(y) : "cc");
    acc = acc * 3 + x + (cf & 5);
  }
  return acc;
}

/* A table-driven hash: two tables on the stack, both indexed by each byte, so that every
 * iteration forms two addresses from the same scaled index. */
KERNEL uint64_t k_tabhash(uint8_t* p, uint64_t n) {
  uint32_t lo[256], hi[256];
  uint32_t x = 0x9E3779B9u;
  for (int i = 0; i < 256; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    lo[i] = x;
    hi[i] = x * 0x85EBCA6Bu;
  }
  uint64_t h = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    h = (h * 33) ^ lo[b] ^ ((uint64_t)hi[b] << 16);
  }
  return h;
}

/* An SSE string scan, 16 bytes a step: the block compared with zero and with the first
 * byte broadcast, the masks gathered with pmovmskb. The copies of the block into xmm3 and
 * xmm5 are overwritten by compares in the same step, one of them across the next block's
 * load (a guest access that may fault); the copy into xmm6 stays, its source xmm0 being
 * changed before the copy is read. */
KERNEL uint64_t k_ssescan(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 32 <= n; i += 16) {
    uint32_t z, c, d;
    __asm__("movdqu (%3), %%xmm0\n\t"
            "pxor %%xmm1, %%xmm1\n\t"
            "movdqa %%xmm0, %%xmm3\n\t"
            "pcmpeqb %%xmm1, %%xmm3\n\t"
            "pmovmskb %%xmm3, %0\n\t"
            "movd %4, %%xmm2\n\t"
            "punpcklbw %%xmm2, %%xmm2\n\t"
            "pshuflw $0, %%xmm2, %%xmm2\n\t"
            "pshufd $0, %%xmm2, %%xmm2\n\t"
            "movdqa %%xmm0, %%xmm5\n\t"
            "movdqu 16(%3), %%xmm4\n\t"
            "pcmpeqb %%xmm2, %%xmm5\n\t"
            "pmovmskb %%xmm5, %1\n\t"
            "pminub %%xmm0, %%xmm4\n\t"
            "pcmpeqb %%xmm1, %%xmm4\n\t"
            "pmovmskb %%xmm4, %2\n\t"
            "pxor %%xmm7, %%xmm7\n\t"
            "movdqa %%xmm0, %%xmm6\n\t"
            "paddb %%xmm2, %%xmm0\n\t"
            "pcmpeqb %%xmm6, %%xmm7\n\t"
            "movdqa %%xmm4, %%xmm6\n\t"
            "pmovmskb %%xmm7, %%eax\n\t"
            "pmovmskb %%xmm6, %%edx\n\t"
            "shl $16, %%eax\n\t"
            "xor %%eax, %2\n\t"
            "xor %%edx, %2"
            : "=&r"(z), "=&r"(c), "=&r"(d)
            : "r"(p + i), "r"((uint32_t)p[i])
            : "rax", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc");
    acc = acc * 31 + z + ((uint64_t)c << 16) + ((uint64_t)d << 32) + (z ? (uint64_t)__builtin_ctz(z) : 16);
  }
  return acc;
}

/* Scalar double arithmetic (SSE2): a dot product of two vectors made from the bytes. */
static inline __attribute__((always_inline)) uint64_t Bits(double d) {
  uint64_t u;
  __builtin_memcpy(&u, &d, 8);
  return u;
}
KERNEL uint64_t k_dot(uint8_t* p, uint64_t n) {
  double s = 0.0;
  for (uint64_t i = 0; i < n; ++i) s += ((double)p[i] - 100.0) * ((double)p[n - 1 - i] * 0.5);
  return Bits(s);
}

/* A 4x4 double matrix product of the bytes (the order from n, so that the loops stay loops),
 * each element written back over the buffer's first 128 bytes. */
KERNEL uint64_t k_dmatmul(uint8_t* p, uint64_t n) {
  const uint64_t m = n >> 6;
  double* c = (double*)p;
  uint64_t h = 0;
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < m; ++j) {
      double s = 0.0;
      for (uint64_t k = 0; k < m; ++k) s += (double)(int8_t)p[128 + i * m + k] * ((double)p[192 + k * m + j] * 0.75);
      c[i * m + j] = s;
      h = h * 31 + Bits(s);
    }
  return h;
}

/* Integer/double conversions both ways: truncating, rounding in the current mode, and
 * 64-bit results, with values past 2^31 among them. */
KERNEL uint64_t k_cvtloop(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    const int32_t v = (int32_t)((uint32_t)p[i] << 24 | (uint32_t)p[i + 1] << 16 | (uint32_t)p[i + 2] << 8 | p[i + 3]);
    const double d = (double)v / 7.0;
    const int32_t t = (int32_t)d;
    int32_t r;
    __asm__("cvtsd2si %1, %0" : "=r"(r) : "x"(d * 3.0));
    const int64_t w = (int64_t)(d * 4096.0);
    const float f = (float)d;
    acc = acc * 131 + (uint32_t)t + ((uint64_t)(uint32_t)r << 7) + (uint64_t)w + Bits((double)f);
  }
  return acc;
}

/* The dot product on the x87 unit: exact (integers and halves), so the translator's double
 * arithmetic equals the CPU's extended precision. */
KERNEL __attribute__((target("fpmath=387"))) uint64_t k_x87dot(uint8_t* p, uint64_t n) {
  double s = 0.0;
  for (uint64_t i = 0; i < n; ++i) s += ((double)p[i] - 100.0) * ((double)p[n - 1 - i] * 0.5);
  return Bits(s);
}

/* Integers converted to floating point, only their bits summed (no float arithmetic): a
 * general register goes through a vector register into each conversion. */
KERNEL uint64_t k_i2f(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    const int32_t v = (int32_t)((uint32_t)p[i] << 24 | (uint32_t)p[i + 1] << 9 | p[i + 2]);
    const int64_t w = (int64_t)(acc ^ ((uint64_t)p[i + 3] << 40)) >> 5;
    const float f = (float)v;
    uint32_t fb;
    __builtin_memcpy(&fb, &f, 4);
    acc = acc * 131 + fb + Bits((double)v) + (Bits((double)w) >> 1);
  }
  return acc;
}

/* Sums of two bytes, their low byte and their carry: the sum is known zero only from bit 9
 * up, so the low byte's extension must stay. */
KERNEL uint64_t k_bytepair(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    const uint32_t s = (uint32_t)p[i] + p[n - 1 - i];
    acc = acc * 33 + (uint8_t)s + (s >> 8) * 5;
  }
  return acc;
}

/* Kernels that each meet rewrites of "peephole" and "bit_prop" that the kernels above do not
 * (golden/rules.txt lists which kernel meets which rewrite), written in assembly so that the
 * instruction forms the rewrites look for stay as they are. */

/* Identities and fused arithmetic: or of a register with itself, a shift then add x, x, an
 * lea from a zeroed base, a multiply whose product only an add reads, and not then and. */
uint64_t k_aluforms(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_aluforms\nk_aluforms:\n"
        " mov (%rdi), %rax\n or %rax, %rax\n"
        " mov 8(%rdi), %rcx\n shl $3, %rcx\n add %rcx, %rcx\n add %rcx, %rax\n"
        " mov 16(%rdi), %rdx\n xor %r8d, %r8d\n lea (%r8,%rdx,4), %r9\n add %r9, %rax\n"
        " mov 24(%rdi), %rcx\n mov %rcx, %r8\n imul %rdx, %r8\n add %r8, %rax\n xor %r8d, %r8d\n"
        " mov 32(%rdi), %rcx\n mov %rcx, %rdx\n not %rdx\n and %rdx, %rax\n xor %edx, %edx\n ret\n");

/* Compares of a difference and of a 0/1 value: a copy minus a word tested for zero, the
 * overflow test of a signed division after cqo, and a division whose divisor and high half
 * are constants (its fallbacks can never be taken). */
uint64_t k_cmpforms(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_cmpforms\nk_cmpforms:\n"
        " mov (%rdi), %rax\n mov %rax, %rcx\n sub 8(%rdi), %rcx\n test %rcx, %rcx\n je 1f\n add $1, %rax\n"
        "1: mov 16(%rdi), %rcx\n shr $1, %rcx\n or $1, %rcx\n cqo\n idiv %rcx\n mov %rax, %r8\n"
        " mov 24(%rdi), %rax\n mov $7, %ecx\n xor %edx, %edx\n div %rcx\n add %r8, %rax\n ret\n");

/* Addresses: an index register holding 0 (the base's displacement is then the whole
 * address sum), and a half-word at c(%rdx,%rdx). */
uint64_t k_addrforms(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_addrforms\nk_addrforms:\n"
        " mov $0, %ecx\n mov 16(%rdi,%rcx,4), %eax\n mov %rdi, %rdx\n shr $1, %rdx\n"
        " movzwl 6(%rdx,%rdx), %ecx\n add %rcx, %rax\n ret\n");

/* A conditional jump out of the region whose fall-through also leaves it: both exits are
 * leaves, the conditional one tests a register against zero. The fall-through is the next
 * kernel, which adds the two words the first one wrote. */
uint64_t k_cleave(uint8_t* p, uint64_t n);
uint64_t k_addwords(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_cleave\nk_cleave:\n"
        " mov (%rdi), %rcx\n add $5, %rcx\n mov %rcx, 8(%rdi)\n test %rsi, %rsi\n je k_above\n"
        ".globl k_addwords\nk_addwords:\n mov (%rdi), %rax\n add 8(%rdi), %rax\n ret\n");

/* Double compares read one flag each: below (less or unordered), above, parity
 * (unordered), over the buffer's words, one of them made a NaN first. */
uint64_t k_fcmpbits(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_fcmpbits\nk_fcmpbits:\n"
        " movq $-1, 24(%rdi)\n xor %eax, %eax\n mov %rsi, %rcx\n"
        "0: movsd -8(%rdi,%rcx), %xmm0\n ucomisd -16(%rdi,%rcx), %xmm0\n jb 1f\n add $1, %rax\n"
        "1: comisd -24(%rdi,%rcx), %xmm0\n ja 2f\n add $3, %rax\n"
        "2: ucomisd -32(%rdi,%rcx), %xmm0\n jp 3f\n shl $1, %rax\n"
        "3: sub $8, %rcx\n cmp $32, %rcx\n jae 0b\n ret\n");

/* A shift count masked to 5 bits before a 64-bit shift, which masks it to 6. */
uint64_t k_ubfxand(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_ubfxand\nk_ubfxand:\n"
        " mov (%rdi), %rax\n mov 8(%rdi), %rcx\n and $31, %ecx\n shl %cl, %rax\n xor %edx, %edx\n ret\n");

/* Masks and extracts that change no bit that matters: a loaded byte and 0x1ff, a byte and
 * a register holding 0x1ff, and a byte shifted right by 0. */
uint64_t k_knownbits(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_knownbits\nk_knownbits:\n"
        " movzbl (%rdi), %ecx\n and $0x1ff, %ecx\n mov %rcx, %rax\n"
        " mov 8(%rdi), %rcx\n mov $0x1ff, %edx\n and %dl, %cl\n add %rcx, %rax\n"
        " mov 16(%rdi), %rdx\n shrb $0, %dl\n add %rdx, %rax\n ret\n");

/* Byte tests: one bit of ah (a shifted register, its byte extended) and two bits of cl. */
uint64_t k_testbits(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_testbits\nk_testbits:\n"
        " mov (%rdi), %rax\n xor %ecx, %ecx\n test $0x10, %ah\n jne 1f\n add $1, %ecx\n"
        "1: testb $0x41, %al\n jne 2f\n add $4, %ecx\n"
        "2: add $2, %ecx\n mov %ecx, %eax\n ret\n");

/* A chase along a linked list while each node carries one tag: sixteen-byte nodes built in
 * the buffer, the next pointer first, the last node's next null, so a walk that goes one node
 * too far faults. The walk loads the next pointer and compares the new node's tag in memory
 * with an immediate. */
uint64_t k_chase(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_chase\nk_chase:\n"
        " mov %rdi, %rax\n xor %ecx, %ecx\n"
        "0: lea 16(%rax), %rdx\n mov %rdx, (%rax)\n movq $0x58bf00, 8(%rax)\n mov %rdx, %rax\n"
        " add $1, %ecx\n cmp $8, %ecx\n jne 0b\n movq $0, (%rax)\n movq $7, 8(%rax)\n"
        " cmpq $0x58bf00, 8(%rdi)\n jne 2f\n mov (%rdi), %r9\n cmpq $0x58bf00, 8(%r9)\n jne 2f\n"
        "1: mov (%r9), %r9\n cmpq $0x58bf00, 8(%r9)\n je 1b\n"
        "2: mov %r9, %rax\n sub %rdi, %rax\n ret\n");

/* The SSE exception flags as the guest reads them back (stmxcsr), six bits per step from
 * flags cleared by ldmxcsr: roundsd raising precision (imm8 bit 3 clear) and not (set), the
 * signalling compare of a quiet NaN raising invalid and the quiet one not, and a product
 * flushed to zero under FTZ raising underflow with precision. Each compare's parity (set:
 * unordered) goes to bits 32 and 33. MXCSR is restored at the end. */
uint64_t k_mxcsrflags(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_mxcsrflags\nk_mxcsrflags:\n"
        " stmxcsr -4(%rsp)\n xor %eax, %eax\n xor %r9d, %r9d\n xor %r10d, %r10d\n movl $0x1f80, -8(%rsp)\n"
        " mov $0x3fe0000000000000, %rcx\n movq %rcx, %xmm1\n"
        " ldmxcsr -8(%rsp)\n roundsd $0, %xmm1, %xmm0\n stmxcsr -12(%rsp)\n"
        " mov -12(%rsp), %ecx\n and $0x3f, %ecx\n or %ecx, %eax\n shl $6, %eax\n"
        " ldmxcsr -8(%rsp)\n roundsd $9, %xmm1, %xmm0\n stmxcsr -12(%rsp)\n"
        " mov -12(%rsp), %ecx\n and $0x3f, %ecx\n or %ecx, %eax\n shl $6, %eax\n"
        " mov $0x7ff8000000000000, %rcx\n movq %rcx, %xmm2\n"
        " ldmxcsr -8(%rsp)\n comisd %xmm2, %xmm1\n setp %r9b\n stmxcsr -12(%rsp)\n"
        " mov -12(%rsp), %ecx\n and $0x3f, %ecx\n or %ecx, %eax\n shl $6, %eax\n"
        " ldmxcsr -8(%rsp)\n ucomisd %xmm2, %xmm1\n setp %r10b\n stmxcsr -12(%rsp)\n"
        " mov -12(%rsp), %ecx\n and $0x3f, %ecx\n or %ecx, %eax\n shl $6, %eax\n"
        " movl $0x9f80, -8(%rsp)\n ldmxcsr -8(%rsp)\n mov $0x0010000000000000, %rcx\n movq %rcx, %xmm0\n"
        " mulsd %xmm1, %xmm0\n stmxcsr -12(%rsp)\n"
        " mov -12(%rsp), %ecx\n and $0x3f, %ecx\n or %ecx, %eax\n"
        " shl $32, %r9\n or %r9, %rax\n shl $33, %r10\n or %r10, %rax\n ldmxcsr -4(%rsp)\n ret\n");

/* Operations whose results are overwritten unread still raise their exception flags: a
 * division by zero (flags in bits 12-17 of the result), the square root of -1 (bits 6-11)
 * and a truncation of a NaN to an integer (bits 0-5). MXCSR is restored at the end. */
uint64_t k_deadfpflags(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_deadfpflags\nk_deadfpflags:\n"
        " stmxcsr -4(%rsp)\n movl $0x1f80, -8(%rsp)\n xor %eax, %eax\n"
        " mov $0x3fe0000000000000, %rcx\n movq %rcx, %xmm1\n xorpd %xmm3, %xmm3\n"
        " ldmxcsr -8(%rsp)\n movapd %xmm1, %xmm4\n divsd %xmm3, %xmm4\n movapd %xmm1, %xmm4\n"
        " stmxcsr -12(%rsp)\n or -12(%rsp), %eax\n shl $6, %eax\n"
        " mov $0xbff0000000000000, %rcx\n movq %rcx, %xmm2\n"
        " ldmxcsr -8(%rsp)\n sqrtsd %xmm2, %xmm5\n movsd %xmm1, %xmm5\n"
        " stmxcsr -12(%rsp)\n or -12(%rsp), %eax\n shl $6, %eax\n"
        " mov $0x7ff8000000000000, %rcx\n movq %rcx, %xmm2\n"
        " ldmxcsr -8(%rsp)\n cvttsd2si %xmm2, %edx\n xor %edx, %edx\n"
        " stmxcsr -12(%rsp)\n or -12(%rsp), %eax\n and $0x3ffff, %eax\n ldmxcsr -4(%rsp)\n ret\n");

/* A call whose caller reads the flags its callee left: the helper's compare sets the carry
 * (byte below 0x80) and returns, and the loop adds it in with adc right behind the call. The
 * helper lies outside the kernel's region: its return leaves the flags pending, and the
 * region's return point must take them. */
uint64_t k_flagsret(uint8_t* p, uint64_t n);
uint64_t k_flagsbelow(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_flagsret\nk_flagsret:\n"
        " push %rbx\n push %r12\n push %r13\n push %r14\n sub $8, %rsp\n"
        " mov %rdi, %rbx\n mov %rsi, %r12\n xor %r13d, %r13d\n mov $1, %r14d\n"
        "1: cmp %r12, %r13\n jae 2f\n movzbl (%rbx,%r13), %edi\n mov $0x80, %esi\n call k_flagsbelow\n"
        " adc %r13, %r14\n lea (%r14,%r14,2), %r14\n inc %r13\n jmp 1b\n"
        "2: mov %r14, %rax\n add $8, %rsp\n pop %r14\n pop %r13\n pop %r12\n pop %rbx\n ret\n"
        ".p2align 4\n.globl k_flagsbelow\nk_flagsbelow:\n cmp %rsi, %rdi\n mov $0, %eax\n ret\n");

/* SSE arithmetic whose results are NaNs, bit for bit as x86 makes them, with the exception
 * flags the guest reads back: per 32 bytes, two doubles (four floats) with the exponent of
 * some lanes set (NaNs, quiet or signalling by the byte, of either sign, and now and then an
 * infinity) against the next two, scalar and packed, both NaN in both operand orders; the
 * default NaN of inf*0 and 0/0, and inf less inf*0 (the product's NaN the second operand of
 * the next operation); a sum between a compare and the setcc reading its flags. The results go back over the bytes and into the sum. MXCSR is restored at the end. */
uint64_t k_nanloop(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_nanloop\nk_nanloop:\n"
        " stmxcsr -4(%rsp)\n movl $0x1f80, -8(%rsp)\n ldmxcsr -8(%rsp)\n xor %r9d, %r9d\n xor %eax, %eax\n"
        " mov $0x7ff0000000000000, %rcx\n movq %rcx, %xmm6\n movq %rcx, %xmm2\n"
        " movapd %xmm6, %xmm9\n unpcklpd %xmm6, %xmm9\n"
        " mov $0x7f8000007f800000, %rcx\n movq %rcx, %xmm7\n pslldq $8, %xmm7\n"
        "1:\n movupd (%rdi,%r9), %xmm0\n movupd 16(%rdi,%r9), %xmm1\n"
        " movapd %xmm0, %xmm10\n orpd %xmm9, %xmm10\n movapd %xmm1, %xmm11\n orpd %xmm9, %xmm11\n"
        " orpd %xmm6, %xmm0\n orps %xmm7, %xmm1\n"
        " movapd %xmm0, %xmm4\n addsd %xmm1, %xmm4\n movapd %xmm1, %xmm5\n mulsd %xmm0, %xmm5\n"
        " mulpd %xmm1, %xmm0\n divps %xmm0, %xmm1\n subss %xmm0, %xmm1\n"
        " movapd %xmm10, %xmm12\n addpd %xmm11, %xmm12\n subpd %xmm10, %xmm11\n"
        " xorpd %xmm3, %xmm3\n movapd %xmm2, %xmm8\n movapd %xmm6, %xmm14\n mulsd %xmm3, %xmm8\n subsd %xmm8, %xmm14\n"
        " divsd %xmm3, %xmm3\n"
        " cmp %rsi, %r9\n addsd %xmm4, %xmm5\n sbb %rcx, %rcx\n"
        " movupd %xmm0, (%rdi,%r9)\n movupd %xmm1, 16(%rdi,%r9)\n"
        " movq %xmm5, %r8\n xor %r8, %rax\n rol $7, %rax\n movq %xmm8, %r8\n xor %r8, %rax\n"
        " movq %xmm14, %r8\n add %r8, %rax\n movq %xmm12, %r8\n xor %r8, %rax\n movq %xmm11, %r8\n add %r8, %rax\n"
        " xor %rcx, %rax\n add $32, %r9\n cmp %rsi, %r9\n jb 1b\n"
        " stmxcsr -12(%rsp)\n mov -12(%rsp), %ecx\n xor %rcx, %rax\n ldmxcsr -4(%rsp)\n ret\n");

/* The inner loop of a double matrix product as gcc vectorises it: a row element broadcast
 * (movsd, unpcklpd), times two columns (mulpd from memory), added to the pair of sums, over
 * the bytes read as doubles (any bits: NaNs and infinities now and then). */
uint64_t k_pmatmul(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_pmatmul\nk_pmatmul:\n"
        " lea 128(%rdi), %rdx\n mov %rdi, %rax\n lea 128(%rdi), %rcx\n xorpd %xmm1, %xmm1\n"
        "1:\n movsd (%rdx), %xmm0\n add $16, %rax\n add $8, %rdx\n unpcklpd %xmm0, %xmm0\n"
        " mulpd -16(%rax), %xmm0\n addpd %xmm0, %xmm1\n cmp %rcx, %rax\n jne 1b\n"
        " movupd %xmm1, (%rdi)\n movq %xmm1, %rax\n ret\n");

/* FNV-1a over the whole buffer: a loop whose closing compare only the return after it
 * reads (the length is known, so no test before the loop meets it there). */
KERNEL uint64_t k_fnv1a(uint8_t* p, uint64_t n) {
  (void)n;
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < ZT_KERNEL_BYTES; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

/* The same over n bytes: the test of n before the loop and the loop's closing compare meet
 * at the return, which only the caller's code after it reads. */
KERNEL uint64_t k_fnv1an(uint8_t* p, uint64_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

/* A loop that leaves the region from inside: the first word below the one before it ends
 * the scan with a jump to the next kernel, which returns n with the loop's flags. */
uint64_t k_leaveloop(uint8_t* p, uint64_t n);
uint64_t k_leavetail(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_leaveloop\nk_leaveloop:\n"
        " mov (%rdi), %eax\n mov $1, %edx\n"
        "1: mov %eax, %ecx\n mov (%rdi,%rdx,4), %eax\n cmp %ecx, %eax\n jb k_leavetail\n"
        " add $1, %rdx\n cmp $64, %rdx\n jne 1b\n xor %eax, %eax\n ret\n"
        ".p2align 4\n.globl k_leavetail\nk_leavetail:\n mov %rsi, %rax\n ret\n");

/* Counts the bytes equal to the one before them, the first compared with itself: the byte
 * compare's al comes round the loop from a byte load, and into it from an or that sets a bit
 * above the byte, which the compare must not see. */
uint64_t k_bytephi(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_bytephi\nk_bytephi:\n"
        " movzbl (%rdi), %eax\n or $0x100, %eax\n xor %edx, %edx\n xor %r8d, %r8d\n"
        "1: movzbl (%rdi,%r8), %ecx\n cmp %al, %cl\n jne 2f\n add $1, %edx\n"
        "2: movzbl (%rdi,%r8), %eax\n add $1, %r8\n cmp $64, %r8\n jne 1b\n mov %edx, %eax\n ret\n");

/* Compares whose one way leaves the region, outside any loop (the shape of an interpreter's
 * range check before its switch): the first falls through to a compare that overwrites its
 * flags, so its lazy state belongs on the leaving way only; the second leaves for code in
 * the next kernel that reads every flag with pushf. The buffer's first two words differ. */
uint64_t k_rangeleave(uint8_t* p, uint64_t n);
uint64_t k_flagsread(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_rangeleave\nk_rangeleave:\n"
        " mov (%rdi), %rax\n mov %rax, %rcx\n add $3, %rcx\n sub $3, %rcx\n cmp %rcx, %rax\n jne zt_flagsread_at\n"
        " add $1, %rax\n cmp 8(%rdi), %rax\n jne zt_flagsread_at\n ret\n"
        ".p2align 4\n.globl k_flagsread\nk_flagsread:\n mov (%rdi), %rax\n sub 8(%rdi), %rax\n"
        "zt_flagsread_at:\n pushfq\n pop %rdx\n and $0x8d5, %edx\n shl $12, %rax\n xor %rdx, %rax\n ret\n");

/* An interpreter's dispatch: a case picked by each byte's low bits through a table of
 * offsets from its own address, the jump target made by an add whose flags are still pending
 * at the jump. Three cases set every flag before they read one; the fourth adds the carry of
 * that add. */
uint64_t k_dispatch(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 2\nzt_dispatch_table:\n"
        " .long zt_dispatch_c0 - zt_dispatch_table, zt_dispatch_c1 - zt_dispatch_table\n"
        " .long zt_dispatch_c2 - zt_dispatch_table, zt_dispatch_c3 - zt_dispatch_table\n"
        ".text\n.p2align 4\n.globl k_dispatch\nk_dispatch:\n"
        " xor %eax, %eax\n xor %ecx, %ecx\n mov $zt_dispatch_table, %r9d\n"
        "1: movzbl (%rdi,%rcx), %edx\n and $3, %edx\n movslq (%r9,%rdx,4), %rdx\n add %r9, %rdx\n jmp *%rdx\n"
        "zt_dispatch_c0: add $1, %rax\n jmp 2f\n"
        "zt_dispatch_c1: sub $3, %rax\n jmp 2f\n"
        "zt_dispatch_c2: lea 5(%rax,%rax,2), %rax\n add %rcx, %rax\n jmp 2f\n"
        "zt_dispatch_c3: adc $0x11, %rax\n"
        "2: add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n ret\n");

/* A sum of the bytes whose last flags reach the return only: on one way an add, whose
 * flags no instruction reads before the return, jumps there past a pop; on the other a
 * compare falls through into it. The two kernels differ in the way the first byte's low
 * bit takes, so that between them both ways end the run, each with the flags it left. */
uint64_t k_addexit(uint8_t* p, uint64_t n);
uint64_t k_addexitn(uint8_t* p, uint64_t n);
#define ZT_ADDEXIT(name, jcc)                                                              \
  ".p2align 4\n.globl " name "\n" name ":\n"                                              \
  " push %rbx\n mov %rdi, %rbx\n xor %eax, %eax\n xor %ecx, %ecx\n"                      \
  "1: movzbl (%rbx,%rcx), %edx\n add %rdx, %rax\n add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n" \
  " testb $1, (%rbx)\n " jcc " 2f\n add $-0x3000, %rax\n pop %rbx\n jmp 3f\n"              \
  "2: pop %rbx\n cmp $0x7000, %rax\n"                                                    \
  "3: ret\n"
__asm__(".text\n" ZT_ADDEXIT("k_addexit", "jnz") ZT_ADDEXIT("k_addexitn", "jz"));

/* SHA-256's 64 rounds (the benchmark suite's hash, its hottest loop) over the buffer as the
 * message schedule's 64 words: 32-bit rotates, and-not and adds on eight words kept in
 * registers; the state goes into the buffer's first 32 bytes. */
static const uint32_t kShaK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static inline __attribute__((always_inline)) uint32_t Ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

KERNEL uint64_t k_sha256(uint8_t* p, uint64_t n) {
  const uint32_t* w = (const uint32_t*)p;
  uint32_t a = 0x6a09e667, c1 = 0xbb67ae85, c = 0x3c6ef372, d = (uint32_t)n, e = 0x510e527f, f = 0x9b05688c,
           g = 0x1f83d9ab, k = 0x5be0cd19;
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = k + (Ror32(e, 6) ^ Ror32(e, 11) ^ Ror32(e, 25)) + ((e & f) ^ (~e & g)) + kShaK[i] + w[i];
    const uint32_t t2 = (Ror32(a, 2) ^ Ror32(a, 13) ^ Ror32(a, 22)) + ((a & c1) ^ (a & c) ^ (c1 & c));
    k = g; g = f; f = e; e = d + t1; d = c; c = c1; c1 = a; a = t1 + t2;
  }
  uint32_t* h = (uint32_t*)p;
  h[0] = a; h[1] = c1; h[2] = c; h[3] = d; h[4] = e; h[5] = f; h[6] = g; h[7] = k;
  return (uint64_t)a << 32 | k;
}

/* The byte loop of a string compare as gcc lays it out: the pointer to the next byte of b is
 * made in rcx and moved to rdi behind the test of a's byte, and both exits load ecx again.
 * Over 24 pairs: a string with itself (ended by its zero byte) and with itself one byte on
 * (ended by the first differing byte); returns the signs folded. */
uint64_t k_plaincmp(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_plaincmp\nk_plaincmp:\n"
        " mov %rdi, %r10\n xor %r8d, %r8d\n xor %r9d, %r9d\n"
        "0: lea (%r10,%r9,8), %rdx\n mov %r9d, %edi\n and $1, %edi\n add %rdx, %rdi\n"
        " movzbl (%rdx), %eax\n test %al, %al\n jne 1f\n movzbl (%rdi), %ecx\n xor %eax, %eax\n jmp 4f\n"
        "2: movzbl 1(%rdx), %eax\n add $1, %rdx\n lea 1(%rdi), %rcx\n test %al, %al\n je 3f\n"
        " mov %rcx, %rdi\n"
        "1: movzbl (%rdi), %ecx\n cmp %al, %cl\n je 2b\n"
        "4: sub %ecx, %eax\n xor %edx, %edx\n test %eax, %eax\n setg %dl\n shr $31, %eax\n"
        " sub %eax, %edx\n lea (%r8,%r8,2), %r8\n add %rdx, %r8\n add $1, %r9\n cmp $24, %r9\n jne 0b\n"
        " mov %r8, %rax\n ret\n"
        "3: movzbl 1(%rdi), %ecx\n xor %eax, %eax\n jmp 4b\n");

/* The buffer filled with the top bytes of a 64-bit LCG, as gcc lays out hash's set-up loop: the
 * state copied to rcx and shifted there, the pointer advanced before the store through it. */
uint64_t k_lcgfill(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_lcgfill\nk_lcgfill:\n"
        " movabs $0x9e3779b97f4a7c15, %rax\n movabs $0x5851f42d4c957f2d, %r9\n"
        " movabs $0x14057b7ef767814f, %rsi\n mov %rdi, %rdx\n lea 256(%rdi), %r8\n"
        "1: imul %r9, %rax\n add $1, %rdx\n add %rsi, %rax\n mov %rax, %rcx\n shr $0x38, %rcx\n"
        " mov %cl, -1(%rdx)\n cmp %r8, %rdx\n jne 1b\n ret\n");

/* A byte search as gcc lays it out (strings' PlainFind): the byte compared with dl, whose
 * upper bits are the caller's (here a word load's), over n bytes, -1 when it is not found;
 * the byte searched for is the buffer's at 197. */
uint64_t k_plainfind(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_plainfind\nk_plainfind:\n"
        " mov 197(%rdi), %edx\n test %rsi, %rsi\n je 3f\n xor %eax, %eax\n jmp 2f\n"
        "1: add $1, %rax\n cmp %rax, %rsi\n je 3f\n"
        "2: cmp %dl, (%rdi,%rax,1)\n jne 1b\n ret\n"
        "3: mov $-1, %rax\n ret\n");


/* Copies with rep movsq and fills with rep stosq, each followed by a call: the calls push
 * their return addresses on the return-address stack, whose register a rep routine need
 * not keep. */
uint64_t k_repcall(uint8_t* p, uint64_t n);
uint64_t k_repleaf(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_repcall\nk_repcall:\n"
        " push %rbx\n mov %rdi, %rbx\n xor %r8d, %r8d\n mov $4, %r9d\n"
        "1: lea 128(%rbx), %rdi\n mov %rbx, %rsi\n mov $8, %ecx\n rep movsq\n"
        " mov %rbx, %rdi\n call k_repleaf\n add %rax, %r8\n"
        " lea 64(%rbx), %rdi\n mov %r8, %rax\n mov $8, %ecx\n rep stosq\n"
        " mov %rbx, %rdi\n call k_repleaf\n add %rax, %r8\n"
        " add $8, %rbx\n dec %r9d\n jnz 1b\n mov %r8, %rax\n pop %rbx\n ret\n"
        ".p2align 4\n.globl k_repleaf\nk_repleaf:\n"
        " mov 128(%rdi), %rax\n xor 64(%rdi), %rax\n add 8(%rdi), %rax\n ret\n");

/* Three popcnts in one block of the loop (macrocalls in the region's code), each result
 * and the running values read after the next one. */
KERNEL uint64_t k_popcnts(uint8_t* p, uint64_t n) {
  const uint64_t* w = (const uint64_t*)p;
  uint64_t a = 1, b = 2;
  for (uint64_t i = 0; i + 3 <= n / 8; i += 3) {
    uint64_t x, y, z;
    __asm__("popcnt %1, %0" : "=r"(x) : "r"(w[i] ^ a));
    __asm__("popcnt %1, %0" : "=r"(y) : "r"(w[i + 1] + b));
    __asm__("popcnt %1, %0" : "=r"(z) : "r"(w[i + 2] * (x | 1)));
    a = a * 5 + x + (z << 7) + y;
    b = (b ^ y) + (a >> 3) + x;
  }
  return a ^ (b << 29);
}

/* Two string compares in gcc's layout of a plain byte compare loop: the loop's head (1:)
 * falls through to the code after the loop and jumps back into it on equal bytes, the latch
 * (2:) jumps to the head, and the way in reaches the head by a branch; a text's first string
 * with itself (ended by its zero byte, through 3:) and with itself one byte on (ended by the
 * first differing byte). Returns the stop positions and differences. */
uint64_t k_rotcmp(uint8_t* p, uint64_t n);
#define ZT_ROTCMP(L, M, B)                                                                         \
  " mov %r10, %rdx\n lea " B "(%r10), %rdi\n movzbl (%rdx), %eax\n test %al, %al\n jne " L "1f\n" \
  " movzbl (%rdi), %ecx\n xor %eax, %eax\n jmp " L "4f\n"                                          \
  L "2: movzbl 1(%rdx), %eax\n add $1, %rdx\n lea 1(%rdi), %rcx\n test %al, %al\n je " L "3f\n"  \
  " mov %rcx, %rdi\n" L "1: movzbl (%rdi), %ecx\n cmp %al, %cl\n je " L "2b\n"                     \
  L "4: sub %ecx, %eax\n mov %rdx, %r9\n sub %r10, %r9\n shl $" M ", %r9\n add %r9, %r8\n"         \
  " movzwl %ax, %eax\n add %rax, %r8\n"
#define ZT_ROTCMP_TAILS(L) L "3: movzbl 1(%rdi), %ecx\n xor %eax, %eax\n jmp " L "4b\n"
__asm__(".text\n.p2align 4\n.globl k_rotcmp\nk_rotcmp:\n mov %rdi, %r10\n xor %r8d, %r8d\n"
        ZT_ROTCMP("1", "16", "0") ZT_ROTCMP("2", "40", "1")
        " mov %r8, %rax\n ret\n" ZT_ROTCMP_TAILS("1") ZT_ROTCMP_TAILS("2"));

/* The carry of right shifts by a register count, masked as the CPU masks it: a 32-bit shift
 * by 32 to 39 shifts by 0 to 7, a 64-bit one by 64 to 71 by 0 to 7, and a masked count of 0
 * leaves the compare's carry. */
KERNEL uint64_t k_shiftflagsr(uint8_t* p, uint64_t n) {
  uint64_t acc = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    uint64_t x = p[i] * 0x01010101u, w = (uint64_t)(int64_t)(int8_t)p[i] << 40 | p[i + 1], cf, cg;
    const uint64_t y = p[i + 1], c32 = p[i + 1] & 39, c64 = (p[i] ^ p[i + 1]) & 71;
    __asm__("cmp %3, %1\n\tshr %%cl, %k1\n\tsbb %0, %0" : "=&r"(cf), "+r"(x) : "c"(c32), "r"(y) : "cc");
    __asm__("cmp %3, %1\n\tsar %%cl, %1\n\tsbb %0, %0" : "=&r"(cg), "+r"(w) : "c"(c64), "r"(y) : "cc");
    acc = acc * 3 + x + (cf & 5) + (w ^ (cg & 9));
  }
  return acc;
}

/* An integer matrix product's inner loop as gcc leaves it: a row of 32-bit words gains a
 * multiple of another, both walked by one byte index (rax, stepped by 4 to the bound in r8),
 * six rows over; zoropt walks a pointer and writes rax back only where the region may be left. */
uint64_t k_rowmac(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_rowmac\nk_rowmac:\n mov %rdi, %rcx\n mov %rsi, %r8\n shr $1, %rsi\n"
        " add %rdi, %rsi\n shr $2, %r8\n xor %r10d, %r10d\n xor %r9d, %r9d\n"
        "2: mov (%rsi,%r10), %edi\n or $1, %edi\n xor %eax, %eax\n"
        "1: mov (%rsi,%rax), %edx\n imul %edi, %edx\n add %edx, (%rcx,%rax)\n add $4, %rax\n"
        " cmp %rax, %r8\n jne 1b\n mov (%rcx,%r10), %edx\n add $4, %r10\n imul $31, %r9, %r9\n"
        " add %rdx, %r9\n cmp $24, %r10\n jne 2b\n mov %r9, %rax\n ret\n");

/* A word compared in memory and then loaded (an interpreter's range check on its opcode
 * before the load that picks the case): the load takes the compare's value; after a store to
 * the word it is read again. */
uint64_t k_reload(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_reload\nk_reload:\n xor %eax, %eax\n xor %ecx, %ecx\n shr $2, %rsi\n"
        "1: cmpl $0x80000000, (%rdi,%rcx,4)\n jae 2f\n mov (%rdi,%rcx,4), %edx\n add %rdx, %rax\n"
        " addl $3, (%rdi,%rcx,4)\n mov (%rdi,%rcx,4), %edx\n xor %rdx, %rax\n jmp 3f\n"
        "2: sub $1, %rax\n"
        "3: add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n ret\n");

/* An operand stack's slots on the stack, read and written through an index from rsp, which
 * the loop never moves (an interpreter's handlers): the slots' address is made once on the
 * way into the region and kept in a register across the loop. */
KERNEL uint64_t k_stackslots(uint8_t* p, uint64_t n) {
  uint32_t s[16] = {0};
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t k = p[i] & 15;
    s[k] = s[k] * 3 + p[i];
    s[(k + 5) & 15] ^= s[k] >> 3;
  }
  uint64_t h = 0;
  for (int k = 0; k < 16; ++k) h = h * 31 + s[k];
  return h;
}
/* Calls through two linker-style stubs, each a jump through its pointer slot: one slot holds
 * a helper inside the kernel's code (the stub's target is then in the region), the other
 * k_step, outside it (the stub's jump looks it up). The helper returns the flags of its last
 * compare, which the loop's next compare overwrites.
 *   for (i = 0; i < n; ++i) s = s * 3 + (p[i] & 3 ? helper(p + i) : k_step(p + i, i)); */
uint64_t k_pltcall(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_pltcall\nk_pltcall:\n"
        " push %rbx\n push %r12\n push %r13\n push %r14\n push %r15\n"
        " mov %rdi, %rbx\n mov %rsi, %r12\n xor %r13d, %r13d\n xor %r14d, %r14d\n"
        "1: cmp %r12, %r13\n jae 4f\n lea (%rbx,%r13), %rdi\n testb $3, (%rdi)\n je 2f\n"
        " call 5f\n jmp 3f\n"
        "2: mov %r13, %rsi\n call 6f\n"
        "3: lea (%r14,%r14,2), %r14\n add %rax, %r14\n inc %r13\n jmp 1b\n"
        "4: mov %r14, %rax\n pop %r15\n pop %r14\n pop %r13\n pop %r12\n pop %rbx\n ret\n"
        "5: jmp *k_pltcall_slots(%rip)\n"
        "6: jmp *k_pltcall_slots+8(%rip)\n"
        "k_pltcall_helper:\n movzbl (%rdi), %eax\n imul $0x9E3779B1, %eax, %eax\n shr $7, %eax\n"
        " cmp $0x1000000, %eax\n ret\n"
        ".section .data\n.p2align 3\nk_pltcall_slots:\n .quad k_pltcall_helper\n .quad k_step\n.text\n");

/* A scan for zero bytes 16 at a time, as a C library's string search does: the mask of each
 * chunk tested, bsf only behind the test that branched away on an empty mask, once on the
 * 32-bit mask and once on the chunk's two masks joined into 64 bits. */
uint64_t k_bsfscan(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_bsfscan\nk_bsfscan:\n"
        " xor %r8d, %r8d\n xor %ecx, %ecx\n pxor %xmm2, %xmm2\n lea -16(%rsi), %rsi\n"
        "1: movdqu (%rdi,%rcx), %xmm0\n pcmpeqb %xmm2, %xmm0\n pmovmskb %xmm0, %edx\n test %edx, %edx\n je 2f\n"
        " bsf %edx, %eax\n lea (%r8,%r8,2), %r8\n add %rax, %r8\n"
        "2: movdqu 8(%rdi,%rcx), %xmm1\n pcmpeqb %xmm2, %xmm1\n pmovmskb %xmm1, %r9d\n shl $32, %r9\n or %rdx, %r9\n"
        " test %r9, %r9\n je 3f\n bsf %r9, %r10\n lea (%r10,%r8,4), %r8\n"
        "3: add $16, %rcx\n cmp %rsi, %rcx\n jb 1b\n mov %r8, %rax\n ret\n");

/* Counts kept down by sub and add whose flags the next jump reads, as a C library's memchr
 * keeps its length: sub $1 / ja over the bytes (64 bits), add $1 / jle from -9 (32 bits), and
 * sub %r9 / ja from 400 by an odd byte of the input (a register's amount). */
uint64_t k_subjcc(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_subjcc\nk_subjcc:\n"
        " xor %eax, %eax\n mov %rsi, %rdx\n"
        "1: movzbl (%rdi), %ecx\n lea (%rcx,%rax,2), %rax\n add $1, %rdi\n sub $1, %rdx\n ja 1b\n"
        " mov $-9, %edx\n"
        "2: add %rdx, %rax\n rol $5, %rax\n add $1, %edx\n jle 2b\n"
        " mov $400, %edx\n movzbl -1(%rdi), %r9d\n or $1, %r9d\n3: add %rdx, %rax\n sub %r9, %rdx\n ja 3b\n ret\n");

/* A carry that a compare leaves across a dec to the return, as memcmp's short tail keeps the
 * carry of its length test: the return's flags are the dec's with the compare's carry, which
 * the region keeps in its flag byte, and the jb that reads the carry branches on the compare.
 *   for (i = 0; i < n; ++i) { if (p[i] < 100) return --k + s (flags: the dec's, carry set);
 *                             s += p[i]; } */
uint64_t k_cfkeep(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_cfkeep\nk_cfkeep:\n"
        " xor %r8d, %r8d\n xor %ecx, %ecx\n mov $1000, %r9d\n"
        "1: movzbl (%rdi,%rcx), %eax\n cmp $100, %eax\n jb 2f\n add %rax, %r8\n"
        " inc %rcx\n cmp %rsi, %rcx\n jb 1b\n mov %r8, %rax\n ret\n"
        "2: lea (%r8,%rcx), %rax\n dec %r9d\n ret\n");

/* A byte scan whose match mask is only tested on the chunks that match nothing, as a C
 * library's strchr tests the or of its two compares: 16-byte chunks 4 bytes apart, each
 * compared with zero and with 'A', the masks joined by por, pmovmskb, test and jne to bsf.
 * The mask is read again behind the test on both ways (added up) and after the loop, so it
 * must be exact where nothing matched as well; a second pmovmskb takes the sign bits of the
 * bytes shifted right by one, which no compare made (those bytes need not be 0 or 0xFF). */
uint64_t k_masktest(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_masktest\nk_masktest:\n"
        " xor %r8d, %r8d\n xor %ecx, %ecx\n pxor %xmm2, %xmm2\n mov $0x41414141, %eax\n movd %eax, %xmm3\n"
        " pshufd $0, %xmm3, %xmm3\n lea -16(%rsi), %rsi\n"
        "1: movdqu (%rdi,%rcx), %xmm0\n movdqa %xmm0, %xmm1\n pcmpeqb %xmm2, %xmm0\n pcmpeqb %xmm3, %xmm1\n"
        " por %xmm1, %xmm0\n pmovmskb %xmm0, %edx\n test %edx, %edx\n jne 3f\n"
        "2: add %rdx, %r8\n movdqu (%rdi,%rcx), %xmm4\n psrlw $1, %xmm4\n pmovmskb %xmm4, %r9d\n test %r9d, %r9d\n"
        " je 4f\n lea (%r9,%r8,2), %r8\n"
        "4: add $4, %rcx\n cmp %rsi, %rcx\n jbe 1b\n imul $31, %r8, %rax\n add %rdx, %rax\n ret\n"
        "3: bsf %edx, %r10d\n lea (%r10,%r8,4), %r8\n jmp 2b\n");

/* Walks down the buffer, as a quicksort's partition walks down from the right end: a load
 * through a pointer that the next step lowers by a sub (a post-indexed load in region code),
 * the pointer before the step kept, while the dword is above a bound; then bytes walked down
 * by three, and a load before a step of 256 (the farthest a post-index reaches) and one
 * before a step of 257, each pointer kept after its step.
 *   q = p + 252; while (q > p) { s = q; v = *(u32*)q; q -= 4; ++k; if (v <= 0x30000000) break; }
 *   b = p + 200; do { x += *b; b -= 3; } while (b > p);  x += p[255] + p[10]. */
uint64_t k_walkdown(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_walkdown\nk_walkdown:\n"
        " lea 252(%rdi), %rax\n xor %edx, %edx\n mov %rdi, %rsi\n"
        "1: mov %rax, %rsi\n mov (%rax), %ecx\n sub $4, %rax\n add $1, %rdx\n"
        " cmp $0x30000000, %ecx\n jbe 2f\n cmp %rdi, %rax\n ja 1b\n"
        "2: lea 200(%rdi), %r8\n xor %r9d, %r9d\n"
        "3: movzbl (%r8), %r10d\n sub $3, %r8\n add %r10, %r9\n cmp %rdi, %r8\n ja 3b\n"
        " lea 255(%rdi), %r8\n movzbl (%r8), %r10d\n sub $256, %r8\n add %r10, %r9\n mov %r8, %r11\n"
        " lea 10(%rdi), %r8\n movzbl (%r8), %r10d\n sub $257, %r8\n add %r10, %r9\n"
        " mov %r8, %r10\n sub %rdi, %r10\n sub %rdi, %r11\n shl $52, %r11\n"
        " sub %rdi, %rax\n xor %r11, %rax\n sub %rdi, %rsi\n shl $8, %rsi\n xor %rsi, %rax\n shl $16, %rdx\n"
        " xor %rdx, %rax\n xor %rcx, %rax\n shl $20, %r9\n xor %r9, %rax\n shl $40, %r10\n xor %r10, %rax\n ret\n");

/* An index sign-extended from 32 bits, as an interpreter's dispatch has its program counter
 * (movslq, a load through it scaled and a lea of it times four): signed bytes make it
 * negative as often as not, and a range check leaves the region for code in the next kernel
 * that reads the extended index and the lea's value. A word above the bound (one in
 * sixteen) takes the leaving side within the first rounds; the second kernel, entered at
 * its start, runs only that code.
 *   for (i = 0; i < 64; ++i) { e = (int8_t)p[i] >> 2; d = (int64_t)e; v = *(u32*)(p + 128 + 4 * d);
 *                              if (v > 0xF0000000) goto out; s += v; t += 4 * d; d = i + 1; }
 * (the extended index is written again on the way round, so only the leaving side reads it). */
uint64_t k_sxtwidx(uint8_t* p, uint64_t n);
uint64_t k_sxtwout(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_sxtwidx\nk_sxtwidx:\n"
        " lea 128(%rdi), %r9\n xor %eax, %eax\n xor %ecx, %ecx\n xor %r8d, %r8d\n"
        "1: movsbl (%rdi,%rcx), %edx\n sar $2, %edx\n movslq %edx, %r11\n mov (%r9,%r11,4), %r10d\n"
        " lea 0(,%r11,4), %rsi\n cmp $0xF0000000, %r10d\n ja zt_sxtwout_at\n"
        " add %r10, %rax\n add %rsi, %r8\n lea 1(%rcx), %r11\n mov %r11, %rcx\n cmp $64, %rcx\n jb 1b\n"
        " shl $32, %r8\n xor %r8, %rax\n ret\n"
        ".p2align 4\n.globl k_sxtwout\nk_sxtwout:\n mov $-3, %r11\n mov $7, %edx\n lea -12(%rdi), %rsi\n xor %eax, %eax\n"
        "zt_sxtwout_at:\n shl $20, %r11\n xor %r11, %rax\n xor %rsi, %rax\n shl $40, %rdx\n xor %rdx, %rax\n ret\n");

/* A recursion whose return points read the carry of their callee's closing compare (384
 * calls from n = 256): each return leaves the compare's flags pending and the caller's adc
 * takes them from the return's continuation; the last return, to the caller of the kernel,
 * takes the lookup's way, and its flags are the adc's. The base case's compare is the
 * first. */
uint64_t k_retflags(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_retflags\nk_retflags:\n"
        " mov %rsi, %rax\n shr %rax\n add %rax, %rsi\n xor %eax, %eax\n call zt_retflags_rec\n adc $0, %rax\n ret\n"
        "zt_retflags_rec:\n test %rsi, %rsi\n je 1f\n push %rbx\n mov %rsi, %rbx\n dec %rsi\n"
        " call zt_retflags_rec\n adc %rbx, %rax\n movzbl %bl, %ecx\n movzbl (%rdi,%rcx), %ecx\n"
        " lea (%rax,%rax,2), %rax\n cmp $0x80, %ecx\n pop %rbx\n ret\n"
        "1: xor %eax, %eax\n cmp %rdi, %rsi\n ret\n");

/* Byte sign masks in runs over 64-byte windows, as a C library's strlen takes three or four
 * in a row before it joins them: three masks of zero compares joined into 64 bits by shifts
 * and ors, the shifted steps read as well; four in a row of raw bytes (only their top bits
 * count) and compare lanes, one register written twice; two whose second the next
 * instruction tests, so that it keeps its own test; two whose compares lie before a jump to
 * them, the only way in; two reached on two ways, on the
 * branch's from raw bytes, on the fall-through's from a compare. */
uint64_t k_maskrun(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_maskrun\nk_maskrun:\n"
        " xor %eax, %eax\n xor %ecx, %ecx\n pxor %xmm0, %xmm0\n lea -64(%rsi), %rsi\n"
        "1: movdqu (%rdi,%rcx), %xmm1\n movdqu 16(%rdi,%rcx), %xmm2\n movdqu 32(%rdi,%rcx), %xmm3\n"
        " movdqu 48(%rdi,%rcx), %xmm4\n pcmpeqb %xmm0, %xmm1\n pcmpeqb %xmm0, %xmm2\n pcmpeqb %xmm0, %xmm3\n"
        " pmovmskb %xmm1, %edx\n pmovmskb %xmm2, %r8d\n pmovmskb %xmm3, %r9d\n"
        " shl $16, %r8\n or %r8, %rdx\n shl $32, %r9\n or %r9, %rdx\n lea (%rax,%r8,2), %rax\n"
        " pmovmskb %xmm4, %r10d\n pmovmskb %xmm1, %r11d\n pmovmskb %xmm2, %r10d\n pmovmskb %xmm4, %r8d\n"
        " rol $7, %rax\n xor %rdx, %rax\n lea (%r10,%r11,2), %r10\n add %r10, %rax\n shl $40, %r8\n xor %r8, %rax\n"
        " pmovmskb %xmm3, %r9d\n pmovmskb %xmm4, %r8d\n test %r8d, %r8d\n je 2f\n add %r9, %rax\n"
        "2: movdqu 8(%rdi,%rcx), %xmm5\n movdqa %xmm5, %xmm6\n pcmpeqb %xmm0, %xmm5\n pcmpeqb %xmm3, %xmm6\n jmp 3f\n"
        "3: pmovmskb %xmm5, %r9d\n pmovmskb %xmm6, %r10d\n lea (%r9,%r10,4), %r9\n xor %r9, %rax\n"
        " movdqu 24(%rdi,%rcx), %xmm5\n movdqu 40(%rdi,%rcx), %xmm6\n pcmpeqb %xmm0, %xmm6\n"
        " test $1, %al\n jne 4f\n pcmpeqb %xmm0, %xmm5\n"
        "4: pmovmskb %xmm5, %r9d\n pmovmskb %xmm6, %r10d\n lea (%r9,%r10,8), %r9\n add %r9, %rax\n"
        " add $16, %rcx\n cmp %rsi, %rcx\n jb 1b\n ret\n");

/* A switch through a table of offsets in writable data whose base is set before the loop
 * and bounded by the guest's own range check (cmp $5; ja): a quarter of the way in the
 * table's first two entries trade places, half way the base moves to a second table that
 * names the cases in the other order, and indexes 6 and 7 take the default. At the end the
 * first table is as it was, for the next run.
 *   base = a; for (i = 0; i < n; ++i) { if (i == n / 4) swap(a[0], a[1]); if (i == n / 2) base = b;
 *                                      x = p[i] & 7; if (x > 5) acc += 7; else case base[x]; }
 * (one case reads the index, which so stays beside the loaded offset). */
uint64_t k_tabjump(uint8_t* p, uint64_t n);
__asm__(".data\n.p2align 2\nzt_tabjump_a:\n"
        " .long zt_tabjump_c0 - zt_tabjump_a, zt_tabjump_c1 - zt_tabjump_a, zt_tabjump_c2 - zt_tabjump_a\n"
        " .long zt_tabjump_c3 - zt_tabjump_a, zt_tabjump_c4 - zt_tabjump_a, zt_tabjump_c5 - zt_tabjump_a\n"
        "zt_tabjump_b:\n"
        " .long zt_tabjump_c5 - zt_tabjump_b, zt_tabjump_c4 - zt_tabjump_b, zt_tabjump_c3 - zt_tabjump_b\n"
        " .long zt_tabjump_c2 - zt_tabjump_b, zt_tabjump_c1 - zt_tabjump_b, zt_tabjump_c0 - zt_tabjump_b\n"
        ".text\n.p2align 4\n.globl k_tabjump\nk_tabjump:\n"
        " xor %eax, %eax\n xor %ecx, %ecx\n mov $zt_tabjump_a, %r9d\n mov %rsi, %r8\n shr $2, %r8\n"
        " mov %rsi, %r10\n shr $1, %r10\n"
        "1: cmp %r8, %rcx\n jne 5f\n"
        " mov zt_tabjump_a, %edx\n mov zt_tabjump_a+4, %r11d\n mov %r11d, zt_tabjump_a\n mov %edx, zt_tabjump_a+4\n"
        "5: cmp %r10, %rcx\n jne 6f\n mov $zt_tabjump_b, %r9d\n"
        "6: movzbl (%rdi,%rcx), %edx\n and $7, %edx\n cmp $5, %edx\n ja 3f\n"
        " movslq (%r9,%rdx,4), %r11\n add %r9, %r11\n jmp *%r11\n"
        "zt_tabjump_c0: add $1, %rax\n jmp 2f\n"
        "zt_tabjump_c1: sub $3, %rax\n jmp 2f\n"
        "zt_tabjump_c2: lea 5(%rax,%rax,2), %rax\n jmp 2f\n"
        "zt_tabjump_c3: xor $0x55, %rax\n jmp 2f\n"
        "zt_tabjump_c4: add %rdx, %rax\n add %rcx, %rax\n jmp 2f\n"
        "zt_tabjump_c5: ror $3, %rax\n jmp 2f\n"
        "3: add $7, %rax\n"
        "2: add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n"
        " mov zt_tabjump_a, %edx\n mov zt_tabjump_a+4, %r11d\n mov %r11d, zt_tabjump_a\n mov %edx, zt_tabjump_a+4\n"
        " ret\n");

/* k_retflags's recursion five times as deep (1280 calls from n = 256): more than two laps of
 * the return-address stack's ring, so that pushes wrap and the oldest return points lose
 * their predictions while their flags stay pending. */
uint64_t k_retdeep(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_retdeep\nk_retdeep:\n"
        " mov %rsi, %rax\n shl $2, %rax\n add %rax, %rsi\n xor %eax, %eax\n call zt_retdeep_rec\n adc $0, %rax\n ret\n"
        "zt_retdeep_rec:\n test %rsi, %rsi\n je 1f\n push %rbx\n mov %rsi, %rbx\n dec %rsi\n"
        " call zt_retdeep_rec\n adc %rbx, %rax\n movzbl %bl, %ecx\n movzbl (%rdi,%rcx), %ecx\n"
        " lea (%rax,%rax,2), %rax\n cmp $0x80, %ecx\n pop %rbx\n ret\n"
        "1: xor %eax, %eax\n cmp %rdi, %rsi\n ret\n");

/* A switch through a read-only table of offsets whose base is set before the loop and bounded
 * by the guest's own range check (cmp $5; ja). The loop runs three times, each entered from
 * the code before it: with the base the first table's, then a second table's that names the
 * cases in the other order, then the first's again; indexes 6 and 7 take the default. One
 * case adds the jump's target register, its own address.
 *   for (pass = 0; pass < 3; ++pass) { base = pass == 1 ? b : a;
 *     for (i = 0; i < n; ++i) { x = p[i] & 7; if (x > 5) acc += 7; else case base[x]; } } */
uint64_t k_tabfixed(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 2\nzt_tabfixed_a:\n"
        " .long zt_tabfixed_c0 - zt_tabfixed_a, zt_tabfixed_c1 - zt_tabfixed_a, zt_tabfixed_c2 - zt_tabfixed_a\n"
        " .long zt_tabfixed_c3 - zt_tabfixed_a, zt_tabfixed_c4 - zt_tabfixed_a, zt_tabfixed_c5 - zt_tabfixed_a\n"
        "zt_tabfixed_b:\n"
        " .long zt_tabfixed_c5 - zt_tabfixed_b, zt_tabfixed_c4 - zt_tabfixed_b, zt_tabfixed_c3 - zt_tabfixed_b\n"
        " .long zt_tabfixed_c2 - zt_tabfixed_b, zt_tabfixed_c1 - zt_tabfixed_b, zt_tabfixed_c0 - zt_tabfixed_b\n"
        ".text\n.p2align 4\n.globl k_tabfixed\nk_tabfixed:\n"
        " xor %eax, %eax\n mov $zt_tabfixed_a, %r9d\n xor %r8d, %r8d\n"
        "0: xor %ecx, %ecx\n jmp zt_tabfixed_loop\n"
        ".p2align 4\nzt_tabfixed_loop:\n"
        " movzbl (%rdi,%rcx), %edx\n and $7, %edx\n cmp $5, %edx\n ja 3f\n"
        " movslq (%r9,%rdx,4), %r11\n add %r9, %r11\n jmp *%r11\n"
        "zt_tabfixed_c0: add $1, %rax\n jmp 2f\n"
        "zt_tabfixed_c1: sub $3, %rax\n jmp 2f\n"
        "zt_tabfixed_c2: lea 5(%rax,%rax,2), %rax\n jmp 2f\n"
        "zt_tabfixed_c3: xor $0x55, %rax\n add %r11, %rax\n jmp 2f\n"
        "zt_tabfixed_c4: add %rdx, %rax\n add %rcx, %rax\n jmp 2f\n"
        "zt_tabfixed_c5: ror $3, %rax\n jmp 2f\n"
        "3: add $7, %rax\n"
        "2: add $1, %rcx\n cmp %rsi, %rcx\n jb zt_tabfixed_loop\n"
        "zt_tabfixed_pass:\n add $1, %r8\n mov $zt_tabfixed_a, %r9d\n cmp $1, %r8\n jne 4f\n mov $zt_tabfixed_b, %r9d\n"
        "4: cmp $3, %r8\n jb 0b\n ret\n");

/* A switch through a table of sixteen absolute addresses of ten cases, placed so that no hash
 * of the target by the bits a first table takes holds them all: the first and the sixth 128
 * bytes apart, and the eighth two bytes behind the seventh (a jmp, the case that changes
 * nothing). Each other case changes the sum its own way; indexes 10 to 15 take the first.
 *   acc = 1; for (i = 0; i < n; ++i) case p[i] & 15; return acc; */
uint64_t k_hashsw(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 3\nzt_hashsw_t:\n"
        " .quad zt_hashsw_c0, zt_hashsw_c1, zt_hashsw_c2, zt_hashsw_c3, zt_hashsw_c4\n"
        " .quad zt_hashsw_c5, zt_hashsw_c6, zt_hashsw_c7, zt_hashsw_c8, zt_hashsw_c9\n"
        " .quad zt_hashsw_c0, zt_hashsw_c0, zt_hashsw_c0, zt_hashsw_c0, zt_hashsw_c0, zt_hashsw_c0\n"
        " .quad 0\n"
        ".text\n.p2align 4\n.globl k_hashsw\nk_hashsw:\n"
        " mov $1, %eax\n xor %ecx, %ecx\n"
        "1: movzbl (%rdi,%rcx), %edx\n and $15, %edx\n jmp *zt_hashsw_t(,%rdx,8)\n"
        "zt_hashsw_c0: add $7, %rax\n rol $1, %rax\n jmp 2f\n"
        "zt_hashsw_c1: add $4376, %rax\n rol $2, %rax\n jmp 2f\n"
        "zt_hashsw_c2: add $8745, %rax\n rol $3, %rax\n jmp 2f\n"
        "zt_hashsw_c3: add $13114, %rax\n rol $4, %rax\n jmp 2f\n"
        "zt_hashsw_c4: .rept 6\n movabs $0x1234567890abcdf3, %r9\n .endr\n"
        " nop\n nop\n nop\n add $17483, %rax\n rol $1, %rax\n jmp 2f\n"
        "zt_hashsw_c5: nop\n nop\n nop\n add $21852, %rax\n rol $6, %rax\n jmp 2f\n"
        "zt_hashsw_c6: jmp 2f\n"
        "zt_hashsw_c7: add $30590, %rax\n rol $1, %rax\n jmp 2f\n"
        "zt_hashsw_c8: add $34959, %rax\n rol $2, %rax\n jmp 2f\n"
        "zt_hashsw_c9: add $39328, %rax\n rol $3, %rax\n jmp 2f\n"
        "2: add $1, %rcx\n cmp %rsi, %rcx\n jb 1b\n ret\n");

/* A threaded interpreter, as a computed goto makes one: every case ends in its own copy of
 * the dispatch, a load of the next byte and a jump through one table of four absolute
 * addresses, so that the loop holds five jumps through the one table.
 *   acc = 3; i = 0; next: if (i >= n) return acc; goto case[p[i++] & 3]; */
#define ZT_THREADED_NEXT " cmp %rsi, %rcx\n jae 9f\n movzbl (%rdi,%rcx), %edx\n add $1, %rcx\n and $3, %edx\n" \
                         " jmp *zt_threaded_t(,%rdx,8)\n"
uint64_t k_threaded(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 3\nzt_threaded_t:\n"
        " .quad zt_threaded_c0, zt_threaded_c1, zt_threaded_c2, zt_threaded_c3\n"
        ".text\n.p2align 4\n.globl k_threaded\nk_threaded:\n"
        " mov $3, %eax\n xor %ecx, %ecx\n" ZT_THREADED_NEXT
        "zt_threaded_c0: add $5, %rax\n" ZT_THREADED_NEXT
        "zt_threaded_c1: imul $7, %rax, %rax\n" ZT_THREADED_NEXT
        "zt_threaded_c2: xor %rcx, %rax\n rol $3, %rax\n" ZT_THREADED_NEXT
        "zt_threaded_c3: sub $11, %rax\n ror $1, %rax\n" ZT_THREADED_NEXT
        "9: ret\n");

/* A comparator called through a pointer in a loop whose return point tests its result, so
 * that it needs none of the comparator's flags, behind a switch through a read-only table of
 * offsets in a loop of the same region (a sort's merge and the copy it tail-calls): the return
 * point is a way into the region, where the switch's table address would be made before the
 * test while the comparator's flags are still pending.
 *   for (i = 0; i < n; ++i) case p[i] & 3;
 *   for (i = 0; i + 1 < n / 4; ++i) acc = above(&w[i], w[i + 1]) ? rol(acc, 5) ^ i : acc + 3; */
uint64_t k_cbtable(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 2\nzt_cbtable_t:\n"
        " .long zt_cbtable_c0 - zt_cbtable_t, zt_cbtable_c1 - zt_cbtable_t\n"
        " .long zt_cbtable_c2 - zt_cbtable_t, zt_cbtable_c3 - zt_cbtable_t\n"
        ".data\n.p2align 3\nzt_cbtable_cmp:\n .quad k_above\n"
        ".text\n.p2align 4\n.globl k_cbtable\nk_cbtable:\n"
        " push %rbx\n push %r12\n push %r13\n push %r14\n push %r15\n"
        " mov %rdi, %rbx\n mov %rsi, %r12\n xor %r13d, %r13d\n mov $zt_cbtable_t, %r9d\n xor %ecx, %ecx\n"
        "1: movzbl (%rbx,%rcx), %edx\n and $3, %edx\n movslq (%r9,%rdx,4), %r11\n add %r9, %r11\n jmp *%r11\n"
        "zt_cbtable_c0: add $1, %r13\n jmp 2f\n"
        "zt_cbtable_c1: sub $3, %r13\n jmp 2f\n"
        "zt_cbtable_c2: lea 5(%r13,%r13,2), %r13\n jmp 2f\n"
        "zt_cbtable_c3: ror $3, %r13\n"
        "2: add $1, %rcx\n cmp %r12, %rcx\n jb 1b\n"
        " mov zt_cbtable_cmp, %r15\n shr $2, %r12\n sub $1, %r12\n xor %r14d, %r14d\n"
        "3: lea (%rbx,%r14,4), %rdi\n mov 4(%rbx,%r14,4), %esi\n call *%r15\n test %eax, %eax\n jg 4f\n"
        " add $3, %r13\n jmp 5f\n"
        "4: rol $5, %r13\n xor %r14, %r13\n"
        "5: add $1, %r14\n cmp %r12, %r14\n jb 3b\n"
        " mov %r13, %rax\n pop %r15\n pop %r14\n pop %r13\n pop %r12\n pop %rbx\n ret\n");

/* A setne behind a test of another register than the one a je just tested, as a C library
 * call's argument count adds (base != NULL) after its test of the callable: the je's edge
 * knows ZF clear, the xor and the second test write the flags again, so the setne reads the
 * second test's, which is zero for a quarter of the bytes.
 *   for (i = 0; i < n - 1; ++i) if (p[i]) s = 2 * s + ((p[i + 1] & 3) != 0) + p[i]; */
uint64_t k_setnzpair(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_setnzpair\nk_setnzpair:\n"
        " xor %eax, %eax\n xor %ecx, %ecx\n lea -1(%rsi), %r11\n"
        "1: movzbl (%rdi,%rcx), %edx\n movzbl 1(%rdi,%rcx), %esi\n and $3, %esi\n"
        " test %rdx, %rdx\n je 2f\n mov %rsi, %r9\n xor %r8d, %r8d\n test %rsi, %rsi\n mov %rdx, %r10\n"
        " setne %r8b\n lea (%r8,%rax,2), %rax\n add %r10, %rax\n"
        "2: add $1, %rcx\n cmp %r11, %rcx\n jb 1b\n ret\n");

/* The same setne where the je leaves the kernel, and with the xor, the movs and the setne of
 * object_vacall's argument count between them: the edge that stays knows only the first
 * test's ZF.
 *   for (i = 0; i < n - 1; ++i) { if (!p[i]) return 7; s = 2 * s + ((p[i + 1] & 3) != 0) + p[i]; } */
uint64_t k_setnzexit(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\nzt_setnzexit_out:\n mov $7, %eax\n ret\n"
        ".p2align 4\n.globl k_setnzexit\nk_setnzexit:\n"
        " push %rbx\n push %rbp\n sub $40, %rsp\n xor %eax, %eax\n xor %ecx, %ecx\n lea -1(%rsi), %r11\n"
        "1: movzbl (%rdi,%rcx), %edx\n movzbl 1(%rdi,%rcx), %esi\n and $3, %esi\n"
        " test %rdx, %rdx\n je 3f\n"
        " movdqu (%rdi), %xmm0\n mov (%rdi), %r8d\n mov %rdx, %rbp\n mov %rdi, %r9\n xor %edi, %edi\n"
        " test %rsi, %rsi\n mov %rsi, %r10\n mov %r9, %rbx\n movups %xmm0, 8(%rsp)\n mov 16(%r9), %rdx\n"
        " setne %dil\n mov %rdx, 24(%rsp)\n cmp $0x2f, %r8d\n"
        " lea (%rdi,%rax,2), %rax\n add %rbp, %rax\n mov %rbx, %rdi\n"
        " add $1, %rcx\n cmp %r11, %rcx\n jb 1b\n"
        "2: add $40, %rsp\n pop %rbp\n pop %rbx\n ret\n"
        "3: add $40, %rsp\n pop %rbp\n pop %rbx\n jmp zt_setnzexit_out\n");

/* A setne of a test of the second argument behind a je on a test of the first, both
 * registers as the kernel was entered, as object_vacall's argument count adds
 * (base != NULL) after its test of the callable; run with n = 0, so the setne is 0.
 *   if (!p) goto out; return 0x10 + (n != 0). */
uint64_t k_setnzlive(uint8_t* p, uint64_t n);
__asm__(".text\n.p2align 4\n.globl k_setnzlive\nk_setnzlive:\n"
        " push %rbx\n test %rdi, %rdi\n je 1f\n mov %rdi, %rbx\n xor %edi, %edi\n test %rsi, %rsi\n"
        " mov %rbx, %rdx\n setne %dil\n lea 0x10(%rdi), %rax\n pop %rbx\n ret\n"
        "1: pop %rbx\n jmp zt_setnzexit_out\n");

/* The threaded interpreter again, one of its eight cases a return straight from the
 * dispatch: the flags the index's and left (ZF and PF set) are what the caller sees, so every
 * copy of the jump reaches that case with the flags live, and the ways to the other cases with
 * them dead.
 *   acc = 3; i = 0; next: if (i >= n) return acc; k = p[i++] & 7; if (!k) return acc; goto case[k]; */
#define ZT_THREADRET_NEXT " cmp %rsi, %rcx\n jae 9f\n movzbl (%rdi,%rcx), %edx\n add $1, %rcx\n and $7, %edx\n" \
                          " jmp *zt_threadret_t(,%rdx,8)\n"
uint64_t k_threadret(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 3\nzt_threadret_t:\n"
        " .quad zt_threadret_c0, zt_threadret_c1, zt_threadret_c2, zt_threadret_c3\n"
        " .quad zt_threadret_c1, zt_threadret_c2, zt_threadret_c3, zt_threadret_c1\n"
        ".text\n.p2align 4\n.globl k_threadret\nk_threadret:\n"
        " mov $3, %eax\n xor %ecx, %ecx\n" ZT_THREADRET_NEXT
        "zt_threadret_c1: add $5, %rax\n" ZT_THREADRET_NEXT
        "zt_threadret_c2: imul $7, %rax, %rax\n" ZT_THREADRET_NEXT
        "zt_threadret_c3: xor %rcx, %rax\n rol $3, %rax\n" ZT_THREADRET_NEXT
        "zt_threadret_c0: ret\n"
        "9: ret\n");

/* Region fragments of a C library's shape, outside any loop. gotload loads a pointer from a
 * GOT-like slot and tests it: its ways out go to code that writes every flag before it reads
 * one (gotuse's add, gotnull's xor). canary is a function whose stack-protector epilogue
 * compares the saved canary with the global one.
 *   gotload: return slot ? p[0] + n : 0;   canary: return p[0] + n, the canary checked (its last
 * flags, of the add to rsp, depend on where the stack is: not compared). */
uint64_t k_gotload(uint8_t* p, uint64_t n);
uint64_t k_gotuse(uint8_t* p, uint64_t n);
uint64_t k_gotnull(uint8_t* p, uint64_t n);
uint64_t k_canary(uint8_t* p, uint64_t n);
__asm__(".data\n.p2align 3\nzt_gotslot:\n .quad zt_canaryval\nzt_canaryval:\n .quad 0x5eed0ff1ce\n"
        ".text\n.p2align 4\n.globl k_gotload\nk_gotload:\n"
        " mov zt_gotslot(%rip), %rcx\n test %rcx, %rcx\n je k_gotnull\n"
        ".globl k_gotuse\nk_gotuse:\n mov (%rdi), %rax\n add %rsi, %rax\n ret\n"
        ".globl k_gotnull\nk_gotnull:\n xor %eax, %eax\n ret\n"
        ".p2align 4\n.globl k_canary\nk_canary:\n"
        " push %rbx\n sub $16, %rsp\n mov zt_canaryval(%rip), %rax\n mov %rax, 8(%rsp)\n"
        " mov (%rdi), %rbx\n add %rsi, %rbx\n"
        " mov 8(%rsp), %rdx\n sub zt_canaryval(%rip), %rdx\n jne 1f\n"
        " add $16, %rsp\n mov %rbx, %rax\n pop %rbx\n ret\n"
        "1: ud2\n");

/* A computed goto as a C compiler makes one for a bytecode interpreter: every case ends in its
 * own copy of the dispatch, which loads the next case's address from a 256-entry table into
 * the register its index came in (mov table(,%rax,8),%rax; jmp *%rax), so that no register
 * holds the index at the jump. 24 cases, each named by several entries.
 *   acc = 3; i = 0; next: if (i >= n) return acc; goto case[p[i++]]; */
#define ZT_GOTODISP_NEXT " cmp %rsi, %rcx\n jae 9f\n movzbl (%rdi,%rcx), %eax\n add $1, %rcx\n" \
                         " mov zt_gotodisp_t(,%rax,8), %rax\n jmp *%rax\n"
uint64_t k_gotodisp(uint8_t* p, uint64_t n);
__asm__(".section .rodata\n.p2align 3\nzt_gotodisp_t:\n"
        " .quad zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1\n"
        " .quad zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9\n"
        " .quad zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17\n"
        " .quad zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2\n"
        " .quad zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10\n"
        " .quad zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18\n"
        " .quad zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3\n"
        " .quad zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11\n"
        " .quad zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19\n"
        " .quad zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4\n"
        " .quad zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12\n"
        " .quad zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20\n"
        " .quad zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5\n"
        " .quad zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13\n"
        " .quad zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21\n"
        " .quad zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6\n"
        " .quad zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14\n"
        " .quad zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22\n"
        " .quad zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7\n"
        " .quad zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15\n"
        " .quad zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23\n"
        " .quad zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8\n"
        " .quad zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9, zt_gotodisp_c16\n"
        " .quad zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0\n"
        " .quad zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2, zt_gotodisp_c9\n"
        " .quad zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10, zt_gotodisp_c17\n"
        " .quad zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18, zt_gotodisp_c1\n"
        " .quad zt_gotodisp_c9, zt_gotodisp_c16, zt_gotodisp_c23, zt_gotodisp_c6, zt_gotodisp_c13, zt_gotodisp_c20, zt_gotodisp_c3, zt_gotodisp_c10\n"
        " .quad zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11, zt_gotodisp_c18\n"
        " .quad zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19, zt_gotodisp_c2\n"
        " .quad zt_gotodisp_c10, zt_gotodisp_c17, zt_gotodisp_c0, zt_gotodisp_c7, zt_gotodisp_c14, zt_gotodisp_c21, zt_gotodisp_c4, zt_gotodisp_c11\n"
        " .quad zt_gotodisp_c18, zt_gotodisp_c1, zt_gotodisp_c8, zt_gotodisp_c15, zt_gotodisp_c22, zt_gotodisp_c5, zt_gotodisp_c12, zt_gotodisp_c19\n"
        ".text\n.p2align 4\n.globl k_gotodisp\nk_gotodisp:\n"
        " mov $3, %edx\n xor %ecx, %ecx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c0: add $1, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c1: imul $5, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c2: xor %rcx, %rdx\n rol $3, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c3: add $112, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c4: imul $11, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c5: xor %rcx, %rdx\n rol $6, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c6: add $223, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c7: imul $17, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c8: xor %rcx, %rdx\n rol $2, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c9: add $334, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c10: imul $23, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c11: xor %rcx, %rdx\n rol $5, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c12: add $445, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c13: imul $29, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c14: xor %rcx, %rdx\n rol $1, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c15: add $556, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c16: imul $35, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c17: xor %rcx, %rdx\n rol $4, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c18: add $667, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c19: imul $41, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c20: xor %rcx, %rdx\n rol $7, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c21: add $778, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c22: imul $47, %rdx, %rdx\n" ZT_GOTODISP_NEXT
        "zt_gotodisp_c23: xor %rcx, %rdx\n rol $3, %rdx\n" ZT_GOTODISP_NEXT
        "9: mov %rdx, %rax\n ret\n");

KERNEL uint64_t k_end(uint8_t* p, uint64_t n) { return (uint64_t)p + n; }

static uint8_t gBuffer[ZT_KERNEL_BYTES] __attribute__((aligned(64)));
static zt_KernelRecord gRecords[ZT_KERNEL_COUNT];

static long Syscall3(long nr, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static void Copy(void* to, const void* from, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) ((volatile uint8_t*)to)[i] = ((const uint8_t*)from)[i];
}

/* Calls the kernel and stores RFLAGS as its return left them. */
uint64_t zt_CallKernel(uint64_t (*k)(uint8_t*, uint64_t), uint8_t* p, uint64_t n, uint64_t* rflags);
__asm__(".text\n.globl zt_CallKernel\nzt_CallKernel:\n push %rbx\n mov %rcx, %rbx\n mov %rdi, %rax\n"
        " mov %rsi, %rdi\n mov %rdx, %rsi\n call *%rax\n pushfq\n pop %rcx\n mov %rcx, (%rbx)\n pop %rbx\n ret\n");

/* CF PF AF ZF SF OF: what a compare defines. */
enum { kCmpFlags = 0x8D5 };

void zt_KernelsMain(uint64_t* sp) {
  typedef uint64_t (*Kernel)(uint8_t*, uint64_t);
  /* In the order of the functions in the program: each kernel's code ends where the next
   * one's begins. */
  static const struct { const char* name; Kernel k; Kernel end; int text; uint64_t flags; int zeroLength; } kernels[] = {
      {"sum_bytes", k_sum_bytes, k_crc32, 0, kCmpFlags}, {"crc32", k_crc32, k_sort32, 0},
      {"sort32", k_sort32, k_switch, 0},      {"switch", k_switch, k_add16, 0},
      {"add16", k_add16, k_mix, 0},           {"mix", k_mix, k_calls, 0},
      {"calls", k_calls, k_strlen, 0},        {"strlen", k_strlen, k_memchr, 1},
      {"memchr", k_memchr, k_strcpy, 1},      {"strcpy", k_strcpy, k_matmul, 1},
      {"matmul", k_matmul, k_bytes8, 0},      {"bytes8", k_bytes8, k_carry, 0},
      {"carry", k_carry, k_above, 0},        {"above", k_above, k_cbsort, 0},
      {"cbsort", k_cbsort, k_halves, 0},      {"halves", k_halves, k_step, 0},
      {"step", k_step, k_oddcalls, 0},        {"oddcalls", k_oddcalls, k_deep, 0},
      {"deep", k_deep, k_shiftflags, 0},      {"shiftflags", k_shiftflags, k_tabhash, 0},
      {"tabhash", k_tabhash, k_ssescan, 0},   {"ssescan", k_ssescan, k_dot, 1},
      {"dot", k_dot, k_dmatmul, 0},           {"dmatmul", k_dmatmul, k_cvtloop, 0},
      {"cvtloop", k_cvtloop, k_x87dot, 0},    {"x87dot", k_x87dot, k_i2f, 0},
      {"i2f", k_i2f, k_bytepair, 0},         {"bytepair", k_bytepair, k_aluforms, 0},
      {"aluforms", k_aluforms, k_cmpforms, 0},   {"cmpforms", k_cmpforms, k_addrforms, 0},
      {"addrforms", k_addrforms, k_cleave, 0},   {"cleave", k_cleave, k_addwords, 0},
      {"addwords", k_addwords, k_fcmpbits, 0},   {"fcmpbits", k_fcmpbits, k_ubfxand, 0},
      {"ubfxand", k_ubfxand, k_knownbits, 0},    {"knownbits", k_knownbits, k_testbits, 0},
      {"testbits", k_testbits, k_chase, 0},
      {"chase", k_chase, k_mxcsrflags, 0},     {"mxcsrflags", k_mxcsrflags, k_deadfpflags, 0},
      {"deadfpflags", k_deadfpflags, k_flagsret, 0},
      {"flagsret", k_flagsret, k_flagsbelow, 0}, {"flagsbelow", k_flagsbelow, k_nanloop, 0},
      {"nanloop", k_nanloop, k_pmatmul, 0},      {"pmatmul", k_pmatmul, k_fnv1a, 0},
      {"fnv1a", k_fnv1a, k_fnv1an, 0, kCmpFlags}, {"fnv1an", k_fnv1an, k_leaveloop, 0, kCmpFlags},
      {"leaveloop", k_leaveloop, k_leavetail, 0, kCmpFlags}, {"leavetail", k_leavetail, k_bytephi, 0},
      {"bytephi", k_bytephi, k_rangeleave, 0}, {"rangeleave", k_rangeleave, k_flagsread, 0},
      {"flagsread", k_flagsread, k_dispatch, 0}, {"dispatch", k_dispatch, k_addexit, 0},
      {"addexit", k_addexit, k_addexitn, 0, kCmpFlags}, {"addexitn", k_addexitn, k_sha256, 0, kCmpFlags},
      {"sha256", k_sha256, k_plaincmp, 0}, {"plaincmp", k_plaincmp, k_lcgfill, 1},
      {"lcgfill", k_lcgfill, k_plainfind, 0, kCmpFlags},
      {"plainfind", k_plainfind, k_repcall, 0, kCmpFlags},
      {"repcall", k_repcall, k_repleaf, 0},        {"repleaf", k_repleaf, k_popcnts, 0},
      {"popcnts", k_popcnts, k_rotcmp, 0},       {"rotcmp", k_rotcmp, k_shiftflagsr, 1},
      {"shiftflagsr", k_shiftflagsr, k_rowmac, 0}, {"rowmac", k_rowmac, k_reload, 0},
      {"reload", k_reload, k_stackslots, 0}, {"stackslots", k_stackslots, k_pltcall, 0},
      {"pltcall", k_pltcall, k_bsfscan, 0, kCmpFlags},
      {"bsfscan", k_bsfscan, k_subjcc, 1, kCmpFlags},
      {"subjcc", k_subjcc, k_cfkeep, 0, kCmpFlags},
      {"cfkeep", k_cfkeep, k_masktest, 0, kCmpFlags},
      {"masktest", k_masktest, k_walkdown, 1, kCmpFlags},
      {"walkdown", k_walkdown, k_sxtwidx, 0},
      {"sxtwidx", k_sxtwidx, k_sxtwout, 0}, {"sxtwout", k_sxtwout, k_retflags, 0},
      {"retflags", k_retflags, k_maskrun, 0, kCmpFlags},
      {"maskrun", k_maskrun, k_tabjump, 1, kCmpFlags},
      {"tabjump", k_tabjump, k_retdeep, 0},
      {"retdeep", k_retdeep, k_tabfixed, 0, kCmpFlags},
      {"tabfixed", k_tabfixed, k_hashsw, 0},
      {"hashsw", k_hashsw, k_threaded, 0},
      {"threaded", k_threaded, k_cbtable, 0, kCmpFlags},
      {"cbtable", k_cbtable, k_setnzpair, 0, kCmpFlags},
      {"setnzpair", k_setnzpair, k_setnzexit, 0, kCmpFlags},
      {"setnzexit", k_setnzexit, k_setnzlive, 0},
      {"setnzlive", k_setnzlive, k_threadret, 0, 0, 1},
      /* CF PF ZF SF OF: the and leaves AF undefined. */
      {"threadret", k_threadret, k_gotload, 0, 0x8C5},
      {"gotload", k_gotload, k_gotuse, 0, kCmpFlags}, {"gotuse", k_gotuse, k_gotnull, 0, kCmpFlags},
      {"gotnull", k_gotnull, k_canary, 0}, {"canary", k_canary, k_gotodisp, 0},
      {"gotodisp", k_gotodisp, k_end, 0, kCmpFlags}};
  uint32_t seed = 12345;
  _Static_assert(sizeof kernels / sizeof kernels[0] == ZT_KERNEL_COUNT, "one record per kernel");
  for (int i = 0; i < ZT_KERNEL_COUNT; ++i) {
    zt_KernelRecord* r = &gRecords[i];
    for (int c = 0; c < 15 && kernels[i].name[c]; ++c) r->name[c] = kernels[i].name[c];
    for (uint32_t b = 0; b < ZT_KERNEL_BYTES; ++b) {
      seed = seed * 1103515245u + 12345u;
      gBuffer[b] = (uint8_t)(seed >> 16);
      if (kernels[i].text && gBuffer[b] < 24) gBuffer[b] = 0;
    }
    Copy(r->in, gBuffer, ZT_KERNEL_BYTES);
    r->entry = (uint64_t)kernels[i].k;
    r->end = (uint64_t)kernels[i].end;
    r->buffer = (uint64_t)gBuffer;
    r->length = kernels[i].zeroLength ? 0 : ZT_KERNEL_BYTES;
    r->result = zt_CallKernel(kernels[i].k, gBuffer, r->length, &r->rflags);
    r->rflagsMask = kernels[i].flags;
    Copy(r->out, gBuffer, ZT_KERNEL_BYTES);
  }
  const char* path = (const char*)sp[2];
  const long fd = Syscall3(2, (long)path, 01 | 0100 | 01000, 0644); /* open O_WRONLY|O_CREAT|O_TRUNC */
  long status = fd < 0;
  if (fd >= 0 && Syscall3(1, fd, (long)gRecords, sizeof gRecords) != (long)sizeof gRecords) status = 1;
  Syscall3(60, status, 0, 0);
}

__asm__(".globl _start\n_start:\n mov %rsp, %rdi\n and $-16, %rsp\n call zt_KernelsMain\n hlt\n");
