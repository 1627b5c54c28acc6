// Deep and wide recursion: a naive Fibonacci and Ackermann's function, nearly all calls
// and returns.
#include <stdint.h>

__attribute__((noipa)) static uint32_t Fib(uint32_t n) { return n < 2 ? n : Fib(n - 1) + Fib(n - 2); }

__attribute__((noipa)) static uint32_t Ack(uint32_t m, uint32_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return Ack(m - 1, 1);
  return Ack(m - 1, Ack(m, n - 1));
}

int main(void) {
  uint32_t r = Fib(26);
  r += Ack(2, 300);
  r += Ack(3, 6);
  return (int)(r & 0x7F);
}
