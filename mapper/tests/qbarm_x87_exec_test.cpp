// x87 and MMX blocks through the whole translation path and run: what the register-stack
// cache leaves in the guest CPU state at the block's end (popped registers as +0.0, TOP,
// the mode switches, the model started afresh after fninit), and maskmovq next to an
// unmapped page. The expected states follow the translator's own rules (registers are
// doubles or 64-bit MMX values, a popped register is +0.0): the corpus holds the
// comparisons with the CPU for single instructions.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x401000;

zt_X86Runner& Runner() {
  static zt_X86Runner r;
  return r;
}

// Every slot a distinct value, TOP 0, control word 0x37f.
zt_X86State StartState() {
  zt_X86State in{};
  in.rip = kAt;
  in.rflags = 2;
  for (int p = 0; p < 8; ++p) in.x87[p] = 0x0101010101010101ull * uint64_t(p + 1) + 0x1000;
  return in;
}

uint64_t AddBytes(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 64; i += 8) r |= ((((a >> i) & 0xff) + ((b >> i) & 0xff)) & 0xff) << i;
  return r;
}

zt_X86RunResult RunBlock(const uint8_t* bytes, uint32_t length, const zt_X86State& in) {
  zt_X86RunResult r{};
  EXPECT_EQ(Runner().Translate(bytes, length, kAt), zt_X86Status::kOk);
  r = Runner().Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.exitGuest, kAt + length + 0x1e) << "left through the block's jmp";
  return r;
}

// Blocks of the host assembler's bytes, each ending in jmp .+0x20.
struct CacheCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t top;                 // TOP afterwards
  uint64_t slots[8];            // slot values afterwards; kSame keeps the start value
  uint16_t fcw;  // the control word afterwards (0x7f before)
};
constexpr uint64_t kSame = ~0ull;
constexpr uint64_t kSum01 = 1;  // marker: slot 0 + slot 1 bytewise
constexpr uint64_t kSum011 = 2;  // marker: slot 0 + 2 * slot 1 bytewise
constexpr uint64_t kSum23 = 3;  // marker: slot 2 + slot 3 bytewise

const CacheCase kCacheCases[] = {
    // ffreep st(0) twice: two popped registers written as +0.0 at the block end.
    {"two pops flushed at the block end", {0xdf, 0xc0, 0xdf, 0xc0, 0xeb, 0x1e}, 2,
     {0, 0, kSame, kSame, kSame, kSame, kSame, kSame}, 0x7f},
    // ffreep st(0); paddb mm3, mm2: the pop is flushed before MMX mode sets TOP to 0.
    {"a pop flushed as MMX mode begins", {0xdf, 0xc0, 0x0f, 0xfc, 0xd3, 0xeb, 0x1e}, 0,
     {0, kSame, kSum23, kSame, kSame, kSame, kSame, kSame}, 0x7f},
    // paddb mm1, mm0; fincstp; fincstp: x87 after MMX moves TOP from 0.
    {"x87 after MMX", {0x0f, 0xfc, 0xc1, 0xd9, 0xf7, 0xd9, 0xf7, 0xeb, 0x1e}, 2,
     {kSum01, kSame, kSame, kSame, kSame, kSame, kSame, kSame}, 0x7f},
    // ffreep st(0); fninit; ffreep st(0): the first pop is written before fninit resets TOP,
    // and the second pops the register fninit's TOP names.
    {"the model starts afresh after fninit", {0xdf, 0xc0, 0xdb, 0xe3, 0xdf, 0xc0, 0xeb, 0x1e}, 1,
     {0, kSame, kSame, kSame, kSame, kSame, kSame, kSame}, 0x37f},
    // fld1; fldz; fxch st(1); fstp st(1): the values are written through as they change,
    // the register popped last is +0.0 at the block end.
    {"pushes, an exchange and a pop", {0xd9, 0xe8, 0xd9, 0xee, 0xd9, 0xc9, 0xdd, 0xd9, 0xeb, 0x1e}, 7,
     {kSame, kSame, kSame, kSame, kSame, kSame, 0, 0x3ff0000000000000ull}, 0x7f},
    // paddb mm1, mm0; emms; paddb mm1, mm0.
    {"emms between MMX instructions", {0x0f, 0xfc, 0xc1, 0x0f, 0x77, 0x0f, 0xfc, 0xc1, 0xeb, 0x1e}, 0,
     {kSum011, kSame, kSame, kSame, kSame, kSame, kSame, kSame}, 0x7f},
};

TEST(X87Exec, TheCacheLeavesTheGuestStateAsTheModelSays) {
  for (const CacheCase& c : kCacheCases) {
    SCOPED_TRACE(c.name);
    zt_X86State in = StartState();
    in.fcw = 0x7f;
    const zt_X86RunResult r = RunBlock(c.bytes.data(), uint32_t(c.bytes.size()), in);
    EXPECT_EQ(r.out.x87Top, c.top);
    EXPECT_EQ(r.out.fcw, c.fcw);
    for (int p = 0; p < 8; ++p) {
      uint64_t want = c.slots[p];
      if (want == kSame) want = in.x87[p];
      if (want == kSum01) want = AddBytes(in.x87[0], in.x87[1]);
      if (want == kSum011) want = AddBytes(AddBytes(in.x87[0], in.x87[1]), in.x87[1]);
      if (want == kSum23) want = AddBytes(in.x87[2], in.x87[3]);
      EXPECT_EQ(r.out.x87[p], want) << "slot " << p;
    }
  }
}

// maskmovq mm1, mm0 (data mm0, mask mm1); jmp .+0x20.
constexpr uint8_t kMaskmovq[] = {0x0f, 0xf7, 0xc1, 0xeb, 0x1e};
constexpr uint64_t kPage = 0x72000000;

struct MaskCase {
  const char* name;
  uint64_t rdi;
  uint64_t mask;
  bool faults;
};

// Only the selected bytes are stored: an unselected byte in the unmapped page next door
// neither faults nor is touched, a selected one there faults as the CPU's store does.
TEST(X87Exec, MaskmovqStoresOnlyTheSelectedBytes) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kPage, 0x1000));
  munmap(reinterpret_cast<void*>(kPage + 0x1000), 0x1000);
  const uint64_t data = 0x1122334455667788ull;
  const MaskCase cases[] = {
      {"mixed mask, last three bytes of the page", kPage + 0xffd, 0x0000000000ff0080ull, false},
      {"every byte of the page selected", kPage + 0xff8, 0x8080808080808080ull, false},
      {"zero mask, wholly in the unmapped page", kPage + 0x1000, 0, false},
      {"a selected byte in the unmapped page", kPage + 0xffd, 0x0000000080000000ull, true},
  };
  uint8_t* page = reinterpret_cast<uint8_t*>(kPage);
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    memset(page, 0xa5, 0x1000);
    zt_X86State in = StartState();
    in.x87[0] = data;
    in.x87[1] = c.mask;
    in.gpr[7] = c.rdi;
    ASSERT_EQ(Runner().Translate(kMaskmovq, sizeof kMaskmovq, kAt), zt_X86Status::kOk);
    const zt_X86RunResult r = Runner().Run(in);
    if (c.faults) {
      EXPECT_EQ(r.exit, zt_X86Exit::kHostFault);
      EXPECT_EQ(r.signal, SIGSEGV);
      EXPECT_EQ(r.faultAddr, kPage + 0x1000);
      continue;
    }
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    for (uint64_t a = kPage; a < kPage + 0x1000; ++a) {
      const uint64_t i = a - c.rdi;
      const bool selected = a >= c.rdi && i < 8 && ((c.mask >> (8 * i + 7)) & 1) != 0;
      const uint8_t want = selected ? uint8_t(data >> (8 * i)) : 0xa5;
      ASSERT_EQ(page[a - kPage], want) << std::hex << "at " << a;
    }
  }
}

}  // namespace
