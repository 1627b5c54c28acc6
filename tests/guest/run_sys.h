// The raw system call and decimal output of the guest programs built without a C library.
#pragma once

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  long r;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return r;
}

__attribute__((unused)) static int length(const char* s) {
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

__attribute__((unused)) static void put(const char* s) { sys6(1, 1, (long)s, length(s), 0, 0, 0); }

// The label and v in decimal, one line on standard output (x86-64 write is 1).
__attribute__((unused)) static void put_line(const char* label, long v) {
  char text[96];
  int n = 0;
  for (const char* p = label; *p != 0; ++p) text[n++] = *p;
  if (v < 0) {
    text[n++] = '-';
    v = -v;
  }
  char digits[24];
  int k = 0;
  do digits[k++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  while (k > 0) text[n++] = digits[--k];
  text[n++] = '\n';
  sys6(1, 1, (long)text, n, 0, 0, 0);
}
