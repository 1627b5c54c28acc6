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

void zt_KernelsMain(uint64_t* sp) {
  typedef uint64_t (*Kernel)(uint8_t*, uint64_t);
  static const struct { const char* name; Kernel k; Kernel end; } kernels[] = {
      {"sum_bytes", k_sum_bytes, k_crc32}, {"crc32", k_crc32, k_sort32}, {"sort32", k_sort32, k_switch},
      {"switch", k_switch, k_add16},       {"add16", k_add16, k_mix},          {"mix", k_mix, k_calls},
      {"calls", k_calls, k_end}};
  uint32_t seed = 12345;
  _Static_assert(sizeof kernels / sizeof kernels[0] == ZT_KERNEL_COUNT, "one record per kernel");
  for (int i = 0; i < ZT_KERNEL_COUNT; ++i) {
    zt_KernelRecord* r = &gRecords[i];
    for (int c = 0; c < 15 && kernels[i].name[c]; ++c) r->name[c] = kernels[i].name[c];
    for (uint32_t b = 0; b < ZT_KERNEL_BYTES; ++b) {
      seed = seed * 1103515245u + 12345u;
      gBuffer[b] = (uint8_t)(seed >> 16);
    }
    Copy(r->in, gBuffer, ZT_KERNEL_BYTES);
    r->entry = (uint64_t)kernels[i].k;
    r->end = (uint64_t)kernels[i].end;
    r->buffer = (uint64_t)gBuffer;
    r->length = ZT_KERNEL_BYTES;
    r->result = kernels[i].k(gBuffer, ZT_KERNEL_BYTES);
    Copy(r->out, gBuffer, ZT_KERNEL_BYTES);
  }
  const char* path = (const char*)sp[2];
  const long fd = Syscall3(2, (long)path, 01 | 0100 | 01000, 0644); /* open O_WRONLY|O_CREAT|O_TRUNC */
  long status = fd < 0;
  if (fd >= 0 && Syscall3(1, fd, (long)gRecords, sizeof gRecords) != (long)sizeof gRecords) status = 1;
  Syscall3(60, status, 0, 0);
}

__asm__(".globl _start\n_start:\n mov %rsp, %rdi\n and $-16, %rsp\n call zt_KernelsMain\n hlt\n");
