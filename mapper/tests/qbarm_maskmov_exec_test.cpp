// maskmovdqu translated and run next to an unmapped page: only the bytes whose mask byte has
// its sign set are written, an unselected byte on the unmapped page neither faults nor is
// touched, and a selected one there faults inside the instruction's own code, at its own
// address. The same cases run for the legacy, VEX, REX and 32-bit address-size encodings.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x401000;
constexpr uint64_t kPage = 0x73000000;  // mapped; the page after it is not

zt_X86Runner& Runner() {
  static zt_X86Runner r;
  return r;
}

// add $1, %rax; the maskmovdqu; jmp .+0x20. The add shows that the fault is taken after
// the instruction before has completed.
struct Encoding {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t data, mask;  // xmm registers
  bool addr32;
};

const Encoding kEncodings[] = {
    {"maskmovdqu %xmm1, %xmm0", {0x48, 0x83, 0xc0, 0x01, 0x66, 0x0f, 0xf7, 0xc1, 0xeb, 0x1e}, 0, 1, false},
    {"vmaskmovdqu %xmm1, %xmm0", {0x48, 0x83, 0xc0, 0x01, 0xc5, 0xf9, 0xf7, 0xc1, 0xeb, 0x1e}, 0, 1, false},
    {"maskmovdqu %xmm9, %xmm12", {0x48, 0x83, 0xc0, 0x01, 0x66, 0x45, 0x0f, 0xf7, 0xe1, 0xeb, 0x1e}, 12, 9, false},
    {"addr32 maskmovdqu %xmm1, %xmm0",
     {0x48, 0x83, 0xc0, 0x01, 0x67, 0x66, 0x0f, 0xf7, 0xc1, 0xeb, 0x1e}, 0, 1, true},
};

struct MaskCase {
  const char* name;
  uint64_t rdi;
  uint16_t selected;  // bit i: mask byte i has its sign set
  uint64_t faultAt;   // the first selected byte on the unmapped page, else 0
};

const MaskCase kCases[] = {
    {"mixed mask, the last five bytes of the page", kPage + 0xffb, 0x0015, 0},
    {"every byte selected, the last 16 of the page", kPage + 0xff0, 0xffff, 0},
    {"every byte selected, the page's first 16", kPage, 0xffff, 0},
    {"alternate bytes, unaligned", kPage + 0x7f9, 0xaaaa, 0},
    {"zero mask, wholly in the unmapped page", kPage + 0x1000, 0, 0},
    {"zero mask, across the boundary", kPage + 0xff8, 0, 0},
    {"the first byte past the page selected", kPage + 0xffb, 0x0020, kPage + 0x1000},
    {"selected bytes on both sides", kPage + 0xff8, 0x8081, kPage + 0x1007},
};

// Mask bytes with the sign set or clear, the other bits varied so that only bit 7 counts.
void SetMask(zt_X86State* s, uint32_t reg, uint16_t selected) {
  for (int i = 0; i < 16; ++i) s->xmm[reg][i] = uint8_t(((selected >> i) & 1) ? 0x80 | (i * 9) : 0x7f & (i * 13 + 1));
}

TEST(MaskmovdquExec, StoresOnlyTheSelectedBytes) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kPage, 0x1000));
  munmap(reinterpret_cast<void*>(kPage + 0x1000), 0x1000);
  uint8_t* page = reinterpret_cast<uint8_t*>(kPage);
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(Runner().Translate(e.bytes.data(), uint32_t(e.bytes.size()), kAt), zt_X86Status::kOk);
    const zt_X86InsnCode& code = Runner().translation().insn(1);
    for (const MaskCase& c : kCases) {
      SCOPED_TRACE(c.name);
      memset(page, 0xa5, 0x1000);
      zt_X86State in{};
      in.rip = kAt;
      in.rflags = 2;
      in.gpr[0] = 41;
      // With a 32-bit address size only EDI counts.
      in.gpr[7] = e.addr32 ? c.rdi | 0xdead000000000000ull : c.rdi;
      for (int i = 0; i < 16; ++i) in.xmm[e.data][i] = uint8_t(0x10 + i);
      SetMask(&in, e.mask, c.selected);
      const zt_X86RunResult r = Runner().Run(in);
      if (c.faultAt != 0) {
        ASSERT_EQ(r.exit, zt_X86Exit::kHostFault);
        EXPECT_EQ(r.signal, SIGSEGV);
        EXPECT_EQ(r.faultAddr, c.faultAt);
        EXPECT_GE(r.faultOffset, int64_t(code.hostStart));
        EXPECT_LT(r.faultOffset, int64_t(code.hostEnd));
        EXPECT_EQ(r.out.gpr[0], 42u);
        continue;
      }
      ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
      EXPECT_EQ(r.exitGuest, kAt + e.bytes.size() + 0x1e);
      EXPECT_EQ(r.out.gpr[7], in.gpr[7]);
      for (uint64_t a = kPage; a < kPage + 0x1000; ++a) {
        const uint64_t i = a - c.rdi;
        const bool selected = a >= c.rdi && i < 16 && ((c.selected >> i) & 1) != 0;
        const uint8_t want = selected ? uint8_t(0x10 + i) : 0xa5;
        ASSERT_EQ(page[a - kPage], want) << std::hex << "at " << a;
      }
    }
  }
}

}  // namespace
