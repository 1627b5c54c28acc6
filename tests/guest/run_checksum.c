// Integer code of every common shape without a C library: counted and nested loops, calls
// and returns, a switch compiled to a jump table, calls through a table of function
// pointers, conditional moves and flag-heavy arithmetic (carries, borrows, rotates, shifts,
// multiplies, divisions, bit scans) over a 1 MB buffer in .bss. Prints the checksum in hex
// and exits with its low byte.
typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned char u8;

#define BUFFER_BYTES (1u << 20)
static u8 buffer[BUFFER_BYTES];

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static void put_hex(const char* label, u64 v) {
  char text[64];
  int n = 0;
  while (label[n] != 0) {
    text[n] = label[n];
    ++n;
  }
  for (int shift = 60; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(v >> shift) & 15];
  text[n++] = '\n';
  sys3(1, 1, (long)text, n);
}

// A generator whose every step sets and reads flags.
static u64 state = 0x9e3779b97f4a7c15ul;
static __attribute__((noinline)) u64 next(void) {
  u64 x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

static __attribute__((noinline)) u64 rotl(u64 v, unsigned k) { return (v << (k & 63)) | (v >> ((64 - k) & 63)); }

static u32 bit_count(u64 v) {
  u32 n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// Dense cases: a jump table at -O2.
static __attribute__((noinline)) u64 mix(u32 op, u64 a, u64 b) {
  switch (op & 15) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a ^ rotl(b, 7);
    case 3: return a * (b | 1);
    case 4: return a / ((b & 0xffff) | 1);
    case 5: return a % ((b & 0xfff) | 3);
    case 6: return (a >> (b & 31)) | (a << 3);
    case 7: return (long)a >> (b & 15);
    case 8: return a > b ? a - b : b - a;
    case 9: return (u64)bit_count(a) << 8 | (u64)__builtin_ctzl(b | 1);
    case 10: return (u64)(63 - __builtin_clzl(a | 1)) * 0x0101010101010101ul;
    case 11: return ~a & b;
    case 12: return (u32)a * (u64)(u32)b;
    case 13: return (long)(int)a * (long)(int)b;
    case 14: return a == b ? 1 : (a < b ? 2 : 3);
    default: return a + (b << 1) + 1;
  }
}

static u64 add_carry(u64 a, u64 b) {
  u64 s;
  return __builtin_add_overflow(a, b, &s) ? s + 0x1000 : s;
}
static u64 sub_borrow(u64 a, u64 b) {
  u64 d;
  return __builtin_sub_overflow(a, b, &d) ? d ^ 0xff : d;
}
static u64 min_u(u64 a, u64 b) { return a < b ? a : b; }
static u64 max_s(u64 a, u64 b) { return (long)a > (long)b ? a : b; }

typedef u64 (*binary_fn)(u64, u64);
static binary_fn const table[] = {add_carry, sub_borrow, min_u, max_s};

static __attribute__((noinline)) u64 sum_bytes(const u8* p, u32 n) {
  u64 s = 0;
  for (u32 i = 0; i < n; ++i) s += p[i] * (u64)(i | 1);
  return s;
}

static __attribute__((noinline)) u64 run(void) {
  for (u32 i = 0; i < BUFFER_BYTES; i += 8) {
    const u64 v = next();
    for (int k = 0; k < 8; ++k) buffer[i + k] = (u8)(v >> (8 * k));
  }
  u64 h = 0xcbf29ce484222325ul;
  for (u32 i = 0; i < BUFFER_BYTES; ++i) {
    h ^= buffer[i];
    h *= 0x100000001b3ul;
    // A conditional move per byte.
    h = (buffer[i] & 1) ? rotl(h, buffer[i] & 63) : h;
  }
  u64 acc = h;
  for (u32 round = 0; round < 4096; ++round) {
    const u64 a = next(), b = next();
    acc = mix(round, acc ^ a, b);
    acc = table[(a >> 3) & 3](acc, b);
    // Signed comparisons and carries through the flags.
    if ((long)acc < 0) acc = -acc;
    acc += (acc > b) + (acc == a);
  }
  for (u32 block = 0; block < BUFFER_BYTES; block += 65536) acc ^= sum_bytes(buffer + block, 4096);
  return acc ^ h;
}

void __attribute__((noreturn)) start_c(void) {
  const u64 sum = run();
  put_hex("checksum 0x", sum);
  sys3(231, (long)(sum & 0xff), 0, 0);
  for (;;) {
  }
}

__asm__(".globl _start\n_start:\n  xor %ebp, %ebp\n  and $-16, %rsp\n  call start_c\n  hlt\n");
