// long double arithmetic and the C library's long double functions (x87 code), printed to
// 15 significant digits, so that a run whose x87 registers hold doubles prints what the
// CPU prints.
#include <math.h>
#include <stdio.h>

static volatile long double gInputs[] = {0.5L, 1.25L, -2.75L, 3.0L, 10.0L, 0.1L, 100.5L};

int main(void) {
  long double sum = 0, product = 1;
  for (unsigned i = 0; i < sizeof gInputs / sizeof gInputs[0]; ++i) {
    const long double x = gInputs[i];
    sum += x * x / 3;
    product *= x + 1;
    printf("x=%.15Lg sin=%.15Lg exp=%.15Lg pow=%.15Lg fmod=%.15Lg\n", x, sinl(x), expl(x / 4),
           powl(fabsl(x), 1.5L), fmodl(x * 7, 2.5L));
  }
  printf("sum=%.15Lg product=%.15Lg\n", sum, product);
  printf("fixed %.6Lf %.3Lf %Lf\n", sum, product / 1000, 1.0L / 3);
  // A 64-bit integer through the x87 stack and back: exact beyond 2^53.
  volatile long long big = 9007199254740993LL;
  long double widened = (long double)big;
  printf("integer %lld %.15Lg\n", (long long)widened, widened);
  return 0;
}
