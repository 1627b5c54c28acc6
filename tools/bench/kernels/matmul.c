// Scalar double-precision matrix multiply, the inner loop a multiply-add chain.
#include <stdint.h>

enum { kN = 110 };
static double a[kN][kN], b[kN][kN], c[kN][kN];

int main(void) {
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      a[i][j] = (double)((i * 7 + j * 3) % 17) * 0.25 - 1.5;
      b[i][j] = (double)((i * 5 + j * 11) % 13) * 0.5 + 0.125;
    }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kN; ++i)
      for (int j = 0; j < kN; ++j) {
        double s = 0;
        for (int k = 0; k < kN; ++k) s += a[i][k] * b[k][j];
        c[i][j] = s + c[i][j] * 0.5;
      }
  double t = 0;
  for (int i = 0; i < kN; ++i) t += c[i][(i * 13) % kN];
  return (int)((int64_t)t & 0x7F);
}
