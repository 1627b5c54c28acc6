// Call and return microbenchmarks: CALLS ITERATIONS [indirect] runs ITERATIONS direct (or
// indirect, through a function pointer) calls of a function that returns at once. The
// suite runs it twice, with the iterations and with none, and divides the difference.
#include <stdlib.h>

__attribute__((noipa)) static long Leaf(long x) { return x + 1; }
__attribute__((noipa)) static long Other(long x) { return x + 2; }

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 0;
  long (*volatile pick)(long) = Leaf;
  long (*const f)(long) = argc > 2 ? pick : Other;
  long x = 0;
  if (argc > 2) {
    for (long i = 0; i < n; ++i) x = f(x);
  } else {
    for (long i = 0; i < n; ++i) x = Leaf(x);
  }
  return (int)(x & 0x7F);
}
