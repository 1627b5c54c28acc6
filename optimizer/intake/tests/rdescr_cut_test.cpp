// The region cut over hand-made descriptors (one table of edge cases), over descriptors made
// from real code (corpus instructions and host-assembled functions, checked against a
// linear decode of the same bytes), under any order of the block records, and over random
// descriptors that must give a context or a refusal and nothing else.
#include "tests/support/zt_test.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_tables.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "zt_intake_blocks.h"
#if defined(__aarch64__)
#include "option/option.h"
#endif

namespace {

struct Range {
  uint64_t first, last;
  uint32_t kind, flags;
  bool operator==(const Range&) const = default;
};

std::vector<Range> RangesOf(const rdescr_Region& r) {
  std::vector<Range> out;
  for (uint32_t i = 0; i < r.rangeCount_; ++i)
    out.push_back({r.ranges_[i].first_, r.ranges_[i].last_, r.ranges_[i].kind_, r.rangeFlags_[i]});
  return out;
}

std::string Show(const std::vector<Range>& ranges) {
  std::string s;
  char line[96];
  for (const Range& g : ranges) {
    snprintf(line, sizeof line, "{%#llx-%#llx kind %u flags %#x} ", (unsigned long long)g.first,
             (unsigned long long)g.last, g.kind, g.flags);
    s += line;
  }
  return s;
}

using Bytes = std::vector<uint8_t>;
constexpr uint32_t E = RDESCR_BLOCK_ENTRY, U = RDESCR_BLOCK_UNDECODED;
constexpr uint32_t P = RGNACQ_RANGE_PLAIN, J = RGNACQ_RANGE_JUMP, C = RGNACQ_RANGE_CALL,
                   R = RGNACQ_RANGE_RETURN, X = RGNACQ_RANGE_UNDECODED;

Bytes Nops(size_t n) { return Bytes(n, 0x90); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct CutCase {
  const char* name;
  std::vector<zt_RawBlock> blocks;
  std::vector<Range> ranges;  // expected
  uint32_t decoded;           // decoded range count
  Bytes copy;                 // expected code copy
};

// Instructions: 90 nop; c3 ret; b8 imm32 mov eax; 74 rel8 jz; eb rel8 jmp; e8 rel32 call;
// 66 e9 rel16 jmp with a 16-bit target.
std::vector<CutCase> Cases() {
  const Bytes movEax = {0xb8, 1, 0, 0, 0};
  return {
      {"same start twice: decoded once, the entry bit added",
       {zt_Block(0x1000, 0, {0x90, 0x90, 0xc3}), zt_Block(0x1000, E, {0x90, 0x90, 0xc3})},
       {{0x1000, 0x1002, R, E}}, 1, {0x90, 0x90, 0xc3}},
      {"same start, the second longer: it goes on where the first ended",
       {zt_Block(0x1000, E, {0x90, 0x90}), zt_Block(0x1000, 0, {0x90, 0x90, 0x90, 0xc3})},
       {{0x1000, 0x1003, R, E}}, 1, {0x90, 0x90, 0x90, 0xc3}},
      {"start inside an instruction of an earlier block: skipped",
       {zt_Block(0x1000, 0, Cat({movEax, {0xc3}})), zt_Block(0x1002, E, {0, 0, 0, 0xc3})},
       {{0x1000, 0x1005, R, E}}, 1, Cat({movEax, {0xc3}})},
      {"start inside the last instruction known: skipped",
       {zt_Block(0x1000, 0, movEax), zt_Block(0x1003, E, {0, 0, 0x90})},
       {{0x1000, 0x1004, P, E}}, 1, movEax},
      {"start at an instruction boundary: splits the earlier range",
       {zt_Block(0x1000, 0, {0x90, 0x90, 0x90, 0xc3}), zt_Block(0x1002, E, {0x90, 0xc3})},
       {{0x1000, 0x1001, P, 0}, {0x1002, 0x1003, R, E}}, 2, {0x90, 0x90, 0x90, 0xc3}},
      {"conditional jump back into the region: split at its target",
       {zt_Block(0x1000, E, {0x90, 0x90, 0x90, 0x74, 0xfd, 0xc3})},
       {{0x1000, 0x1001, P, E}, {0x1002, 0x1005, R, 0}}, 2, {0x90, 0x90, 0x90, 0x74, 0xfd, 0xc3}},
      {"jump target inside an instruction: split at the next one",
       {zt_Block(0x1000, E, Cat({movEax, {0x90, 0xeb, 0xfa}}))},
       {{0x1000, 0x1004, P, E}, {0x1005, 0x1007, J, 0}}, 2, Cat({movEax, {0x90, 0xeb, 0xfa}})},
      {"jump out of the region: no split",
       {zt_Block(0x1000, E, {0x90, 0x74, 0x70, 0x90, 0xe8, 0, 1, 0, 0})},
       {{0x1000, 0x1008, C, E}}, 1, {0x90, 0x74, 0x70, 0x90, 0xe8, 0, 1, 0, 0}},
      {"only undecoded blocks: address order, the first made the entry",
       {zt_Block(0x2000, U, {1, 2, 3}), zt_Block(0x1000, U, {9, 9}), zt_Block(0x2000, U, {7})},
       {{0x1000, 0x1001, X, E}, {0x2000, 0x2002, X, 0}}, 0, {9, 9, 1, 2, 3}},
      {"undecoded block at a decoded instruction's address: dropped",
       {zt_Block(0x1000, E, {0x90, 0xc3}), zt_Block(0x1001, U, {5, 5}), zt_Block(0x1800, U | E, {6})},
       {{0x1000, 0x1001, R, E}, {0x1800, 0x1800, X, 0}}, 1, {0x90, 0xc3, 6}},
      {"no blocks", {}, {}, 0, {}},
      {"operand-size prefix on a 64-bit jump: still rel32, target not wrapped",
       {zt_Block(0x0, 0, Nops(7)), zt_Block(0xfff0, E, {0x66, 0xe9, 0x10, 0x00, 0x00, 0x00})},
       {{0x0, 0x6, P, 0}, {0xfff0, 0xfff5, J, E}}, 2, Cat({Nops(7), {0x66, 0xe9, 0x10, 0, 0, 0}})},
      {"64-bit jump crosses 4 GB without wrapping",
       {zt_Block(0xfffffff0, E, {0xe9, 0x10, 0, 0, 0}), zt_Block(0x100000000, 0, Nops(8)),
        zt_Block(0x0, 0, Nops(8))},
       {{0x0, 0x7, P, 0}, {0xfffffff0, 0xfffffff4, J, E}, {0x100000000, 0x100000004, P, 0},
        {0x100000005, 0x100000007, P, 0}}, 4, Cat({Nops(8), {0xe9, 0x10, 0, 0, 0}, Nops(8)})},
      {"block whose last instruction runs past its bytes: stops before it",
       {zt_Block(0x1000, E, {0x90, 0xb8, 1, 0})}, {{0x1000, 0x1000, P, E}}, 1, {0x90}},
      {"block that holds no whole instruction: no range",
       {zt_Block(0x1000, E, {0x0f}), zt_Block(0x2000, 0, {0xc3})}, {{0x2000, 0x2000, R, E}}, 1, {0xc3}},
      {"last before first: skipped",
       {{0x1000, 0xfff, E, {}}, zt_Block(0x3000, 0, {0xc3})}, {{0x3000, 0x3000, R, E}}, 1, {0xc3}},
  };
}

TEST(RdescrCut, EdgeCases) {
  for (const CutCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto r = zt_FreshRegion(7);
    zt_Descriptor d(c.blocks);
    const rdescr_CutResult res = zt_Cut(r.get(), d);
    ASSERT_TRUE(res.ok()) << res.refusal_;
    EXPECT_EQ(RangesOf(*r), c.ranges) << Show(RangesOf(*r));
    EXPECT_EQ(r->decodedRangeCount_, c.decoded);
    EXPECT_EQ(Bytes(r->code_, r->code_ + r->copiedLength_), c.copy);
    EXPECT_EQ(r->regionNumber_, 7u);
    for (uint32_t i = 0; i < r->rangeCount_; ++i) EXPECT_EQ(r->rangeWords_[i], 0u);
    // Each range's bytes are contiguous in the copy, in range order.
    uint32_t offset = 0;
    for (uint32_t i = 0; i < r->rangeCount_; ++i) {
      EXPECT_EQ(r->ranges_[i].offset_, offset) << i;
      offset += uint32_t(r->ranges_[i].last_ - r->ranges_[i].first_ + 1);
    }
  }
}

// Relative targets wrap to the operand size of the jump: 16 and 32 bits where the decoder
// gives the jump that size (16- and 32-bit code), never in 64-bit code.
TEST(RdescrCut, RelativeTargetsWrapToTheOperandSize) {
  struct {
    uint32_t mode;
    Bytes bytes;
    uint64_t addr, target;
  } const kCases[] = {
      {kQfx86Mode16, {0xe9, 0x10, 0x00}, 0xfff0, 0x0003},              // 0xfff3 + 0x10
      {kQfx86Mode16, {0xeb, 0xf0}, 0x0004, 0xfff6},                    // 6 - 16 wraps
      {kQfx86Mode32, {0xe9, 0x10, 0, 0, 0}, 0xfffffff0, 0x00000005},   // 0xfffffff5 + 0x10
      {kQfx86Mode32, {0x74, 0x80}, 0x10, 0xffffff92},                  // 0x12 - 0x80
      {kQfx86Mode32, {0x66, 0xe9, 0x10, 0x00}, 0xfff0, 0x0004},        // 16-bit in 32-bit code
      {kQfx86Mode64, {0xe9, 0x10, 0, 0, 0}, 0xfffffff0, 0x100000005},  // no wrap
      {kQfx86Mode64, {0xeb, 0x80}, 0x10, 0xffffffffffffff92},
      {kQfx86Mode64, {0xe8, 0x00, 0x00, 0x00, 0x80}, 0x7fffffff0000, 0x7fff7fff0005},
  };
  for (const auto& c : kCases) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, c.mode, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, c.bytes.data(), uint32_t(c.bytes.size())), QFX86_DECODE_OK);
    ASSERT_EQ(insn.length, c.bytes.size());
    EXPECT_EQ(rdescr_RelativeTarget(insn, c.addr + insn.length), c.target)
        << std::hex << c.addr << " mode " << c.mode << " opSize " << int(insn.opSize);
  }
}

// The code copy holds 122,880 bytes: a region that needs one more is refused, whether the
// bytes are instructions or undecoded, and nothing is written past the copy.
TEST(RdescrCut, RefusesCodeBeyondTheCopy) {
  struct {
    uint32_t flags;
    size_t bytes;
    bool fits;
  } const kCases[] = {
      {E, kRdescrCodeCopySize, true},
      {E, kRdescrCodeCopySize + 1, false},
      {U, kRdescrCodeCopySize, true},
      {U, kRdescrCodeCopySize + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(zt::Message() << "flags " << c.flags << ", " << c.bytes << " bytes");
    auto r = zt_FreshRegion();
    zt_Descriptor d({zt_Block(0x10000, c.flags, Nops(c.bytes))});
    const rdescr_CutResult res = zt_Cut(r.get(), d);
    EXPECT_EQ(res.ok(), c.fits);
    if (!c.fits) {
      EXPECT_STREQ(res.refusal_, "Region code does not fit the code copy.");
    } else {
      EXPECT_EQ(r->copiedLength_, kRdescrCodeCopySize);
    }
    EXPECT_LE(r->copiedLength_, kRdescrCodeCopySize);
  }
  // Split over two blocks, the second overflowing.
  auto r = zt_FreshRegion();
  zt_Descriptor d({zt_Block(0x10000, E, Nops(kRdescrCodeCopySize - 2)), zt_Block(0x90000, U, {1, 2, 3})});
  EXPECT_FALSE(zt_Cut(r.get(), d).ok());
}

TEST(RdescrCut, RefusesBytesOutsideTheDescriptor) {
  zt_Descriptor d({zt_Block(0x1000, E, {0x90, 0xc3}), zt_Block(0x2000, 0, {0xc3})});
  struct {
    const char* name;
    uint64_t available;
    int32_t countDelta, codeDelta;
    const char* refusal;
  } const kCases[] = {
      {"whole", d.size, 0, 0, nullptr},
      {"last byte missing", d.size - 1, 0, 0, "Block bytes run past the region descriptor."},
      {"code length one short", d.size, 0, -1, "Block bytes run past the region descriptor."},
      {"second record cut", 22 + 10, 0, 0, "Region descriptor ends inside a block record."},
      {"one block more than there is", d.size, 1, 0, "Region descriptor ends inside a block record."},
      {"no bytes at all", 0, 0, 0, "Region descriptor ends inside a block record."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = zt_FreshRegion();
    rdescr_RawHeader h{d.header.blockCount_ + c.countDelta, d.header.codeLength_ + c.codeDelta};
    const rdescr_CutResult res = rdescr_CutRegion(r.get(), &h, d.data.get(), c.available);
    if (c.refusal)
      EXPECT_STREQ(res.refusal_, c.refusal);
    else
      EXPECT_TRUE(res.ok()) << res.refusal_;
  }
  // A last address far below the first claims more bytes than any descriptor has.
  auto r = zt_FreshRegion();
  zt_Descriptor bogus({{0x2000, 0x1000, E, {0x90}}});
  EXPECT_STREQ(zt_Cut(r.get(), bogus).refusal_, "Block bytes run past the region descriptor.");
}

TEST(RdescrCut, KeepsAtMost255RangesButCopiesEveryByte) {
  std::vector<zt_RawBlock> blocks;
  for (uint32_t i = 0; i < 300; ++i) blocks.push_back(zt_Block(0x1000 + 16 * i, i == 0 ? E : 0, {0x90, 0xc3}));
  blocks.push_back(zt_Block(0x90000, U, {1, 2}));
  auto r = zt_FreshRegion();
  ASSERT_TRUE(zt_Cut(r.get(), zt_Descriptor(blocks)).ok());
  EXPECT_EQ(r->rangeCount_, kRdescrMaxRanges);
  EXPECT_EQ(r->decodedRangeCount_, kRdescrMaxRanges);
  EXPECT_EQ(r->copiedLength_, 602u);
  EXPECT_EQ(r->ranges_[254].first_, 0x1000u + 16 * 254);
}

// ---- Real code ------------------------------------------------------------------------

struct Insn {
  uint64_t addr;
  uint32_t length;
  uint32_t kind;
};

uint32_t KindOfForm(uint32_t form) {
  const uint32_t a = kQfx86FormAttrs[form];
  if (a & QFX86_ATTR_RETURN) return R;
  if (a & (QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL)) return C;
  if (a & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP)) return J;
  return P;
}

// The instructions of a code buffer decoded one after the other from its start.
std::vector<Insn> LinearDecode(const uint8_t* code, size_t size, uint64_t base) {
  std::vector<Insn> out;
  for (size_t at = 0; at < size;) {
    qfx86_DecodedInsn insn;
    qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
    qfx86_DecodeInstruction(&insn, code + at, uint32_t(std::min<size_t>(size - at, 15)));
    if (insn.length == 0 || at + insn.length > size) break;
    out.push_back({base + at, insn.length, KindOfForm(insn.form)});
    at += insn.length;
  }
  return out;
}

// Every range of the context holds whole instructions of the linear decode, ends with the
// kind of its last one, and has the buffer's bytes in the copy; the ranges together cover
// exactly the instructions of the blocks.
void CheckAgainstLinearDecode(const rdescr_Region& r, const uint8_t* code, size_t size, uint64_t base,
                              const std::vector<Insn>& insns, const std::set<uint64_t>& covered) {
  std::map<uint64_t, Insn> at;
  for (const Insn& i : insns) at[i.addr] = i;
  std::set<uint64_t> seen;
  uint64_t prevLast = 0;
  for (uint32_t k = 0; k < r.decodedRangeCount_; ++k) {
    const rgnacq_GuestRange& g = r.ranges_[k];
    SCOPED_TRACE(zt::Message() << "range " << k << " at " << std::hex << g.first_);
    if (k > 0) {
      EXPECT_GT(g.first_, prevLast);
    }
    prevLast = g.last_;
    ASSERT_GE(g.first_, base);
    ASSERT_LT(g.last_, base + size);
    ASSERT_LE(g.offset_ + (g.last_ - g.first_ + 1), r.copiedLength_);
    EXPECT_EQ(memcmp(r.code_ + g.offset_, code + (g.first_ - base), g.last_ - g.first_ + 1), 0);
    uint64_t pc = g.first_;
    uint32_t kind = ~0u;
    while (pc <= g.last_) {
      auto it = at.find(pc);
      ASSERT_NE(it, at.end()) << "no instruction starts at " << std::hex << pc;
      seen.insert(pc);
      kind = it->second.kind;
      pc += it->second.length;
    }
    EXPECT_EQ(pc, g.last_ + 1);
    EXPECT_EQ(g.kind_, kind);
  }
  EXPECT_EQ(seen, covered);
}

// Blocks over a linear decode: each starts at an instruction and takes a few of them.
std::vector<zt_RawBlock> BlocksOver(const uint8_t* code, const std::vector<Insn>& insns, uint64_t base,
                                    std::mt19937& rng, std::set<uint64_t>* covered) {
  std::vector<zt_RawBlock> blocks;
  for (size_t i = 0; i < insns.size();) {
    const size_t n = 1 + rng() % 12;
    const size_t end = std::min(insns.size(), i + n);
    if (rng() % 4 != 0) {  // leave gaps between some blocks
      const uint64_t first = insns[i].addr, last = insns[end - 1].addr + insns[end - 1].length - 1;
      blocks.push_back({first, last, rng() % 3 == 0 ? E : 0u,
                        Bytes(code + (first - base), code + (last - base) + 1)});
      for (size_t k = i; k < end; ++k) covered->insert(insns[k].addr);
      // Sometimes a second block from an instruction inside the first.
      if (end - i > 2 && rng() % 3 == 0) {
        const size_t j = i + 1 + rng() % (end - i - 1);
        blocks.push_back({insns[j].addr, last, E, Bytes(code + (insns[j].addr - base), code + (last - base) + 1)});
      }
    }
    i = end;
  }
  return blocks;
}

void CutAndCheck(const uint8_t* code, size_t size, uint64_t base, uint32_t seed) {
  const std::vector<Insn> insns = LinearDecode(code, size, base);
  ASSERT_FALSE(insns.empty());
  std::mt19937 rng(seed);
  std::set<uint64_t> covered;
  const std::vector<zt_RawBlock> blocks = BlocksOver(code, insns, base, rng, &covered);
  auto r = zt_FreshRegion();
  const rdescr_CutResult res = zt_Cut(r.get(), zt_Descriptor(blocks));
  ASSERT_TRUE(res.ok()) << res.refusal_;
  CheckAgainstLinearDecode(*r, code, size, base, insns, covered);
}

TEST(RdescrCut, CorpusCodeCutsIntoItsLinearDecode) {
  std::vector<zt_CorpusInstance> instances;
  ASSERT_TRUE(zt_CorpusInstances(&instances));
  // The corpus instructions back to back, a few thousand bytes per region.
  Bytes code;
  uint32_t regions = 0;
  for (size_t i = 0; i < instances.size(); ++i) {
    const zt_CorpusInstance& inst = instances[i];
    if (inst.mode != 64) continue;
    code.insert(code.end(), inst.bytes, inst.bytes + inst.length);
    if (code.size() > 6000 || i + 1 == instances.size()) {
      SCOPED_TRACE(zt::Message() << "region ending at instance " << i << " (" << inst.form << ")");
      CutAndCheck(code.data(), code.size(), 0x7f0000001000 + 0x10000 * regions, uint32_t(i));
      code.clear();
      ++regions;
    }
  }
  EXPECT_GT(regions, 5u);
}

TEST(RdescrCut, AssembledFunctionsCutIntoTheirLinearDecode) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    CutAndCheck(kZtGuestCode, sizeof kZtGuestCode, 0x401000, seed);
  }
}

// The context depends on the blocks, not on the order of their records.
TEST(RdescrCut, AnyOrderOfTheRecordsGivesTheSameContext) {
  std::mt19937 rng(11);
  const uint64_t base = 0x401000;
  const std::vector<Insn> insns = LinearDecode(kZtGuestCode, sizeof kZtGuestCode, base);
  for (int round = 0; round < 20; ++round) {
    std::set<uint64_t> covered;
    std::vector<zt_RawBlock> blocks = BlocksOver(kZtGuestCode, insns, base, rng, &covered);
    // Undecoded blocks too, at starts of their own.
    for (uint64_t i = 0; i < 3; ++i) blocks.push_back(zt_Block(0x900000 + 0x100 * i, U, Bytes(5 + i, uint8_t(i))));
    auto first = zt_FreshRegion();
    ASSERT_TRUE(zt_Cut(first.get(), zt_Descriptor(blocks)).ok());
    for (int perm = 0; perm < 10; ++perm) {
      std::shuffle(blocks.begin(), blocks.end(), rng);
      auto again = zt_FreshRegion();
      ASSERT_TRUE(zt_Cut(again.get(), zt_Descriptor(blocks)).ok());
      EXPECT_EQ(RangesOf(*again), RangesOf(*first));
      EXPECT_EQ(again->decodedRangeCount_, first->decodedRangeCount_);
      ASSERT_EQ(again->copiedLength_, first->copiedLength_);
      EXPECT_EQ(memcmp(again->code_, first->code_, first->copiedLength_), 0);
      for (uint32_t i = 0; i < first->rangeCount_; ++i)
        EXPECT_EQ(again->ranges_[i].offset_, first->ranges_[i].offset_);
    }
  }
}

#if defined(__aarch64__)
// With --verbose the cut names the region by its lowest decoded block and its number; the
// blocks arrive out of order, so the name shows the sort ran first.
TEST(RdescrCut, VerboseNamesTheRegionAfterTheSort) {
  struct {
    bool verbose;
    const char* want;
  } const kCases[] = {{true, "Cut region 0000000000401000_7_region ...\n"}, {false, ""}};
  for (const auto& c : kCases) {
    auto r = zt_FreshRegion(7);
    zt_Descriptor d({zt_Block(0x500000, U, {1, 2}), zt_Block(0x402000, 0, {0xc3}), zt_Block(0x401000, E, {0xc3})});
    gOptionBools[OPTION_ID_verbose].value = c.verbose;
    zt::CaptureStderr();
    const bool ok = zt_Cut(r.get(), d).ok();
    const std::string err = zt::GetCapturedStderr();
    gOptionBools[OPTION_ID_verbose].value = false;
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, c.want);
  }
}
#endif

// ---- Robustness -----------------------------------------------------------------------

uint32_t FuzzCount() {
  if (const char* s = getenv("ZT_CUT_FUZZ_COUNT")) return uint32_t(strtoul(s, nullptr, 0));
#if defined(__aarch64__)
  return 10000;  // under qemu; the host tree runs the full count
#else
  return 100000;
#endif
}

// Random descriptors: overlapping blocks of random bytes or real instructions, bogus
// lengths and counts, cut buffers. Each gives a context that keeps the context's own
// rules, or a refusal; the sanitizers catch any access outside the buffers.
TEST(RdescrCut, RandomDescriptorsGiveAContextOrARefusal) {
  std::mt19937_64 rng(2026);
  const uint32_t count = FuzzCount();
  uint32_t refused = 0;
  // The cut gives back everything it takes, so one arena serves every descriptor.
  auto r = zt_FreshRegion();
  const uint64_t arenaUsed = mem_ArenaUsed();
  for (uint32_t iter = 0; iter < count; ++iter) {
    const uint32_t n = rng() % 9;
    std::vector<zt_RawBlock> blocks;
    const uint64_t window = rng() % 2 ? 0x40 : 0x1000;
    const uint64_t origin = rng() % 4 == 0 ? ~uint64_t(0) - window : 0x400000;
    for (uint32_t i = 0; i < n; ++i) {
      Bytes bytes(rng() % 48);
      if (rng() % 2) {
        for (uint8_t& b : bytes) b = uint8_t(rng());
      } else {
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = kZtGuestCode[(k + rng() % 64) % sizeof kZtGuestCode];
      }
      zt_RawBlock b{origin + rng() % window, 0, uint32_t(rng() % 8), bytes};
      b.last = b.first + bytes.size() - 1;
      if (rng() % 16 == 0) b.last = b.first + rng() % 64 - 8;  // bogus length
      blocks.push_back(std::move(b));
    }
    zt_Descriptor d(blocks);
    // Bytes after the last record, or a header that disagrees with the buffer.
    rdescr_RawHeader h = d.header;
    uint64_t available = d.size;
    switch (rng() % 8) {
      case 0: h.blockCount_ += uint32_t(rng() % 3); break;
      case 1: h.codeLength_ = uint32_t(rng()); break;
      case 2: available = d.size ? rng() % d.size : 0; break;
      default: break;
    }
    r->rangeCount_ = r->copiedLength_ = r->decodedRangeCount_ = 0;
    r->rangeFlags_[0] = 0;
    const rdescr_CutResult res = rdescr_CutRegion(r.get(), &h, d.data.get(), available);
    if (!res.ok()) {
      ++refused;
      continue;
    }
    ASSERT_LE(r->rangeCount_, kRdescrMaxRanges);
    ASSERT_LE(r->decodedRangeCount_, r->rangeCount_);
    ASSERT_LE(r->copiedLength_, kRdescrCodeCopySize);
    for (uint32_t k = 0; k < r->rangeCount_; ++k) {
      const rgnacq_GuestRange& g = r->ranges_[k];
      const uint64_t len = g.last_ - g.first_ + 1;
      ASSERT_LE(g.offset_ + len, r->copiedLength_) << iter;
      if (k < r->decodedRangeCount_) {
        ASSERT_LT(g.kind_, uint32_t(RGNACQ_RANGE_UNDECODED));
        if (k > 0) {
          ASSERT_GT(g.first_, r->ranges_[k - 1].last_) << iter;
        }
      } else {
        ASSERT_EQ(g.kind_, uint32_t(RGNACQ_RANGE_UNDECODED));
      }
    }
    bool entry = false;
    for (uint32_t k = 0; k < r->rangeCount_; ++k) entry |= (r->rangeFlags_[k] & E) != 0;
    ASSERT_TRUE(entry || r->rangeCount_ == 0) << iter;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, count);
  EXPECT_LT(mem_ArenaUsed() - arenaUsed, uint64_t(1) << 20);
}

}  // namespace
