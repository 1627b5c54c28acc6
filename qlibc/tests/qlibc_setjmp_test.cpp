// Non-local jumps: the value setjmp returns the second time, and every callee-saved
// register (x19-x29, d8-d15) and sp as they were at the mark, checked from assembly that
// loads known patterns and destroys them between the mark and the jump.
#include "tests/support/zt_test.h"

#include "qlibc/qlibc_setjmp.h"

extern "C" void zt_SetjmpProbe(uint64_t* out, qlibc_jmp_buf* buf,
                               void (*jump)(qlibc_jmp_buf*));

namespace {

uint64_t gJumpValue;

void Jump(qlibc_jmp_buf* buf) { qlibc_longjmp(buf, gJumpValue); }

TEST(QlibcSetjmp, LongjmpRestoresCalleeSavedRegistersAndSp) {
  struct Case {
    uint64_t value, returned;
  } cases[] = {{0, 1}, {1, 1}, {5, 5}, {0xffffffffffffffffull, 0xffffffffffffffffull}};
  for (const Case& c : cases) {
    gJumpValue = c.value;
    uint64_t out[22] = {};
    qlibc_jmp_buf buf;
    zt_SetjmpProbe(out, &buf, &Jump);
    EXPECT_EQ(out[0], c.returned) << c.value;
    const uint64_t unit = 0x0101010101010101ull;
    for (int r = 19; r <= 29; ++r) EXPECT_EQ(out[1 + r - 19], unit * r) << "x" << r;
    EXPECT_EQ(out[12], out[21]) << "sp";
    for (int d = 8; d <= 15; ++d) EXPECT_EQ(out[13 + d - 8], unit * d) << "d" << d;
    // The buffer holds the layout its users rely on.
    EXPECT_EQ(buf.x19_x28[0], unit * 19);
    EXPECT_EQ(buf.fp, unit * 29);
    EXPECT_EQ(buf.sp, out[21]);
    EXPECT_EQ(buf.d8_d15[7], unit * 15);
  }
}

// From C++: the mark survives deep calls, and setjmp's caller keeps running normally.
int Depth(qlibc_jmp_buf* buf, int n);
int (*volatile gDepth)(qlibc_jmp_buf*, int) = &Depth;
int Depth(qlibc_jmp_buf* buf, int n) {
  volatile char pad[512];
  pad[0] = char(n);
  if (n == 0) qlibc_longjmp(buf, 77);
  return gDepth(buf, n - 1) + pad[0];
}

TEST(QlibcSetjmp, JumpsOutOfDeepRecursion) {
  qlibc_jmp_buf buf;
  volatile int passes = 0;
  int r = qlibc_setjmp(&buf);
  passes = passes + 1;
  if (r == 0) gDepth(&buf, 100);
  EXPECT_EQ(r, 77);
  EXPECT_EQ(passes, 2);
}

TEST(QlibcSetjmpDeathTest, OversizedStoreIsFatal) {
  qlibc_CheckJmpBufSize(168);
  EXPECT_EXIT(qlibc_CheckJmpBufSize(169), zt::ExitedWithCode(1),
              "qlibc_CheckJmpBufSize: check failed\n\n\\[Pid [0-9]+\\] zor_Error at qlibc_setjmp:18");
}

}  // namespace
