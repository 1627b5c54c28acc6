// Block mapping: capacities of the image and of the mapper's lists (an overflowing block is
// dropped cleanly for a shorter retry), the code check that must leave eip alone, the
// return-address push that stays within its stack, exit alignment, and the fatal reports.
#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_control.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/qbarm_regtest.h"
#if defined(__aarch64__)
// The fatal stops run in a child process; the host tree has no runtime streams for it.
#include "tests/support/zt_child.h"
#define ZT_FATAL_TESTS 1
#endif

namespace {

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

qir_Arg Code(uint64_t a) { return qir_MakeCodeLiteral(&gBlock, a); }
qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }

qir_Oper* At(qir_Oper* o, uint64_t guest) {
  o->guestAddr_ = guest;
  return o;
}

qbarm_MapResult Map(const rgnacq_Trace* trace = nullptr) {
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  return qbarm_MapBlock(&gBlock, &gImage, trace);
}

std::vector<uint32_t> MainWords() {
  std::vector<uint32_t> w(gImage.mainLength_ / 4);
  memcpy(w.data(), reinterpret_cast<uint8_t*>(&gImage) + gImage.mainOffset_, w.size() * 4);
  return w;
}

void ExpectEmptyImage(const char* what) {
  EXPECT_EQ(gImage.mainLength_, 0u) << what;
  EXPECT_EQ(gImage.compLength_, 0u) << what;
  EXPECT_EQ(gImage.compCodeCount_, 0u) << what;
  EXPECT_EQ(gImage.geCount_, 0u) << what;
  EXPECT_EQ(gImage.mcallRelocs_.count, 0u) << what;
  EXPECT_EQ(gImage.gaddrRelocs_.count, 0u) << what;
}

class MapBlock : public zt::Test {
 protected:
  void SetUp() override {
    qir_ResetBlock(&gBlock);
    rgnacq_InitCompiledRegion(&gImage);
  }
};

TEST_F(MapBlock, AnOverflowingBlockIsDroppedWithoutWritingPastItsParts) {
  struct Case {
    const char* what;
    std::function<void()> build;
    std::function<void()> header;  // narrows the image's capacities
  };
  auto jmps = [](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      At(qir_Emit1(&gBlock, QIR_JMP, Code(0x1000 + 16 * i), kQirNoArg), 0x1000 + 4 * i);
  };
  const Case cases[] = {
      {"101 conditional exits",
       [] {
         for (uint32_t i = 0; i < 101; ++i)
           At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x9000 + i), Code(0x1000 + i), QG(QIR_QG_RCX), kQirNoArg),
              0x1000 + i);
       },
       [] {}},
      {"6 guest-address literals",
       [] {
         for (uint32_t i = 0; i < 6; ++i)
           At(qir_Emit2(&gBlock, QIR_PUTRC, Code(0x2000 + i), qir_ArgS(0), kQirNoArg), 0x1000 + i);
       },
       [] {}},
      {"6 return points",
       [] {
         for (uint32_t i = 1; i <= 6; ++i) {
           At(qir_Emit2(&gBlock, QIR_PUTRC, QG(QIR_QG_RAX), qir_ArgS(i), kQirNoArg), 0x1000 + i);
           // Indirect: a direct call's callee pushes and needs no return point.
           At(qir_Emit2(&gBlock, QIR_DCALL, QG(QIR_QG_RAX), qir_ArgS(i), kQirNoArg), 0x1000 + i);
         }
       },
       [] {}},
      {"12 entry points in a table of 11",
       [] {
         for (uint32_t i = 0; i < 12; ++i)
           At(qir_Emit1(&gBlock, QIR_ENTER, Code(0x1000 + i), kQirNoArg), 0x1000 + i);
       },
       [] {}},
      {"301 CompCode entries", [&] { jmps(151); }, [] {}},
      {"CompCode entries beyond the image's table", [&] { jmps(10); },
       [] { gImage.compCodeBytes_ = 19 * sizeof(qbarm_CompCodeEntry); }},
      {"main code beyond its capacity", [&] { jmps(10); }, [] { gImage.mainCapacity_ = 64; }},
      {"comp code beyond its capacity",
       [] {
         for (uint32_t i = 0; i < 4; ++i)
           At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x9000 + i), Code(0x1000 + i), QG(QIR_QG_RCX), kQirNoArg),
              0x1000 + i);
       },
       [] { gImage.compCapacity_ = 40; }},
  };
  for (const Case& k : cases) {
    SetUp();
    k.build();
    k.header();
    uint8_t* base = reinterpret_cast<uint8_t*>(&gImage);
    // Guard bytes right after the main and comp code parts.
    const uint32_t mainEnd = gImage.mainOffset_ + gImage.mainCapacity_;
    const uint32_t compEnd = gImage.compOffset_ + gImage.compCapacity_;
    const uint32_t entriesEnd = gImage.compCodeOffset_ + gImage.compCodeBytes_;
    memset(base + mainEnd, 0xA5, 16);
    memset(base + compEnd, 0x5A, 16);
    memset(base + entriesEnd, 0xC3, 16);
    EXPECT_EQ(Map(), kQbarmMapOverflow) << k.what;
    ExpectEmptyImage(k.what);
    for (uint32_t i = 0; i < 16; ++i) {
      if (mainEnd + i < gImage.compOffset_) {
        EXPECT_EQ(base[mainEnd + i], 0xA5) << k.what;
      }
      if (compEnd + i < gImage.compCodeOffset_) {
        EXPECT_EQ(base[compEnd + i], 0x5A) << k.what;
      }
      // A narrowed entry part ends before the GE part, which entry points write.
      if (gImage.compCodeBytes_ < kRgnacqCompCodeBytes) {
        EXPECT_EQ(base[entriesEnd + i], 0xC3) << k.what;
      }
    }
  }
  // The same kinds of block within the limits map.
  SetUp();
  jmps(150);
  EXPECT_EQ(Map(), kQbarmMapOk);
  EXPECT_EQ(gImage.compCodeCount_, 300u);
}

// The entries are made in the image's part when it holds the mapper's maximum, aligned,
// else in the mapper's own array and copied: the same entries either way.
TEST_F(MapBlock, CompCodeEntriesAreTheSameWhereverTheyAreMade) {
  auto build = [] {
    for (uint32_t i = 0; i < 6; ++i) {
      At(qir_Emit1(&gBlock, QIR_JMP, Code(0x1000 + 16 * i), kQirNoArg), 0x1000 + 4 * i);
      At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x9000 + i), Code(0x1000 + i), QG(QIR_QG_RCX), kQirNoArg),
         0x2000 + i);
    }
  };
  auto entries = [] {
    std::vector<uint8_t> e(gImage.compCodeCount_ * sizeof(qbarm_CompCodeEntry));
    memcpy(e.data(), reinterpret_cast<uint8_t*>(&gImage) + gImage.compCodeOffset_, e.size());
    return e;
  };
  // Over an image holding garbage: every entry's reserved bytes still come out zero.
  SetUp();
  memset(reinterpret_cast<uint8_t*>(&gImage) + gImage.compCodeOffset_, 0x77, gImage.compCodeBytes_);
  build();
  ASSERT_EQ(Map(), kQbarmMapOk);
  const std::vector<uint8_t> inPlace = entries();
  EXPECT_EQ(inPlace.size(), 30 * sizeof(qbarm_CompCodeEntry));
  for (size_t i = 0; i < inPlace.size(); i += sizeof(qbarm_CompCodeEntry))
    for (size_t z = offsetof(qbarm_CompCodeEntry, zero_); z < offsetof(qbarm_CompCodeEntry, guestAddr_); ++z)
      ASSERT_EQ(inPlace[i + z], 0) << "entry " << i / sizeof(qbarm_CompCodeEntry);
  const std::function<void()> headers[] = {
      // One entry fewer than the mapper's maximum.
      [] { gImage.compCodeBytes_ -= sizeof(qbarm_CompCodeEntry); },
      // Not aligned for the guest addresses.
      [] {
        gImage.compCapacity_ -= 8;
        gImage.compCodeOffset_ -= 4;
      },
  };
  for (const auto& h : headers) {
    SetUp();
    build();
    h();
    ASSERT_EQ(Map(), kQbarmMapOk);
    EXPECT_EQ(entries(), inPlace);
  }
}

TEST_F(MapBlock, AHeaderNamingPartsOutsideTheImageIsRefused) {
  const std::function<void()> headers[] = {
      [] { gImage.mainOffset_ = 0x20; },
      [] { gImage.mainCapacity_ = 0x7FFFFFFF; },
      [] { gImage.geOffset_ = sizeof(rgnacq_CompiledRegion) - 8; },
      [] { gImage.compOffset_ = 0xFFFFFFF0u; },
  };
  for (const auto& h : headers) {
    SetUp();
    At(qir_Emit1(&gBlock, QIR_JMP, Code(0x2000), kQirNoArg), 0x1000);
    h();
    EXPECT_EQ(Map(), kQbarmMapBadImage);
    ExpectEmptyImage("bad header");
  }
}

// Over more than 4095 bytes the loads walk on from a copy of the address, never from eip
// (X18) itself, which the code after the check still reads. (So long a check needs more
// CompCode entries than a block has, so the lowering runs on its own here.)
TEST_F(MapBlock, ALongCodeCheckLeavesEipAlone) {
  static uint8_t code[5000];
  static uint8_t mask[5000];
  for (uint32_t i = 0; i < sizeof code; ++i) code[i] = uint8_t(i * 7);
  static rgnacq_TraceBlock block = {0x400000, 0x400000 + sizeof code - 1, code, nullptr, 1, 0, 0};
  static const rgnacq_Trace trace = {&block, 1, 1, RGNACQ_ORDER_NONE, mask};
  constexpr uint32_t kLength = 4100;
  zt_MapperRig& rig = zt_Rig();
  rig.Clear();
  qir_Oper* o = At(qir_Emit3(&rig.block, QIR_CHECKCODE, QG(QIR_QG_EIP), qir_ArgS(kLength),
                             qir_MakeCodeLiteral(&rig.block, 0x400000), kQirNoArg),
                   0x400000);
  rig.Start();
  rig.st.trace_ = &trace;
  EXPECT_EQ(qbarm_MapInstruction(o, &rig.st), 1u);
  const std::vector<uint32_t> w = rig.WordsSince(0);
  uint32_t loads = 0, bytes = 0, advances = 0;
  int32_t base = 18;
  for (uint32_t word : w) {
    // Nothing writes X18.
    const bool writesRd = (word & 0x1F000000u) == 0x11000000u ||  // add/sub immediate
                          (word & 0x1F000000u) == 0x0B000000u ||  // add/sub register
                          (word & 0x1F800000u) == 0x12800000u ||  // move wide
                          (word & 0x1F000000u) == 0x0A000000u ||  // logical register
                          (word & 0x3B000000u) == 0x39000000u;    // load (Rt)
    if (writesRd) {
      EXPECT_NE(word & 31, 18u) << std::hex << word;
    }
    if ((word & 0xFF800000u) == 0x91000000u && ((word >> 5) & 31) == 18) {
      // ADD Xt, X18, #imm: the one advance, by 4096, into a temporary.
      ++advances;
      base = int32_t(word & 31);
      EXPECT_EQ((word >> 10) & 0x1FFF, 0x1001u) << std::hex << word;  // #1, LSL #12
    }
    if ((word & 0x3FC00000u) == 0x39400000u) {  // LDR/LDRB/LDRH/LDR W unsigned offset
      EXPECT_EQ((word >> 5) & 31, uint32_t(base)) << std::hex << word;
      ++loads;
      bytes += 1u << (word >> 30);
    }
  }
  EXPECT_EQ(advances, 1u);
  EXPECT_NE(base, 18);
  EXPECT_EQ(bytes, kLength);
  EXPECT_EQ(loads, kLength / 8 + 1);
}

// The same check through the block mapper cannot get its CompCode entries: it is dropped
// for a shorter trace rather than mapped with entries missing.
TEST_F(MapBlock, ACodeCheckBeyondTheCompCodeTableIsDropped) {
  static uint8_t code[4200];
  static uint8_t mask[4200];
  static rgnacq_TraceBlock block = {0x400000, 0x400000 + sizeof code - 1, code, nullptr, 1, 0, 0};
  static const rgnacq_Trace trace = {&block, 1, 1, RGNACQ_ORDER_NONE, mask};
  At(qir_Emit3(&gBlock, QIR_CHECKCODE, QG(QIR_QG_EIP), qir_ArgS(4100), Code(0x400000), kQirNoArg),
     0x400000);
  EXPECT_EQ(Map(&trace), kQbarmMapOverflow);
  ExpectEmptyImage("long code check");
}

// The alignment an exit site asks for, by the length of main code after its placeholder.
TEST_F(MapBlock, ExitSitesRaiseThePreferredAlignment) {
  const struct {
    uint32_t movesBefore;
    uint32_t alignment;
  } cases[] = {{0, 8}, {3, 32}, {6, 0}, {2, 16}, {8, 8}, {9, 16}};
  for (const auto& k : cases) {
    SetUp();
    for (uint32_t i = 0; i < k.movesBefore; ++i)
      At(qir_Emit1(&gBlock, QIR_MOV32, QG(QIR_QG_RCX), QG(QIR_QG_RCX)), 0x1000 + i);
    At(qir_Emit3(&gBlock, QIR_JMPZ, Code(0x2000), Code(0x1100), QG(QIR_QG_RDX), kQirNoArg), 0x1100);
    ASSERT_EQ(Map(), kQbarmMapOk);
    EXPECT_EQ(gImage.preferredAlignment_, k.alignment) << k.movesBefore;
  }
}

#if ZT_FATAL_TESTS
TEST_F(MapBlock, OpersWithoutLoweringStopTheTranslationNamingTheOpcode) {
  const struct {
    uint16_t opcode;
    const char* message;
  } cases[] = {
      {QIR_LOAD8H, "qbarm: unsupported QIR instruction load8h\n"},
      {QIR_STORE8H, "qbarm: unsupported QIR instruction store8h\n"},
  };
  for (const auto& k : cases) {
    zt_ChildResult r = zt_RunChild([&] {
      SetUp();
      At(qir_Emit2(&gBlock, k.opcode, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)), 0x1000);
      Map();
    });
    EXPECT_EQ(r.status, 1) << k.message;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << r.out;
  }
  zt_ChildResult r = zt_RunChild([&] {
    SetUp();
    At(qir_Emit2(&gBlock, QIR_PUTRC, QG(QIR_QG_RAX), qir_ArgS(0), kQirNoArg), 0x1000);
    Map();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qbarm_MapPutrc: gaddr == 0\n"), std::string::npos) << r.out;
}
#endif

TEST_F(MapBlock, ACallCompletesOnlyTheReturnPointOfItsIndex) {
  At(qir_Emit2(&gBlock, QIR_PUTRC, QG(QIR_QG_RAX), qir_ArgS(1), kQirNoArg), 0x1000);
  At(qir_Emit2(&gBlock, QIR_PUTRC, QG(QIR_QG_RBX), qir_ArgS(2), kQirNoArg), 0x1001);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x5000), qir_ArgS(2), kQirNoArg), 0x1002);
  At(qir_Emit2(&gBlock, QIR_CALL, Code(0x6000), qir_ArgS(1), kQirNoArg), 0x1003);
  ASSERT_EQ(Map(), kQbarmMapOk);
  const std::vector<uint32_t> w = MainWords();
  std::vector<uint32_t> adrTargets, blSites;
  for (uint32_t i = 0; i < w.size(); ++i) {
    if ((w[i] & 0x9F000000u) == 0x10000000u && (w[i] & 31) != 30) {
      const int32_t imm = int32_t(((w[i] >> 5) & 0x7FFFF) << 2 | ((w[i] >> 29) & 3)) << 11 >> 11;
      adrTargets.push_back(uint32_t(int32_t(4 * i) + imm));
    }
    if (w[i] == 0x94000000u) blSites.push_back(4 * i);
  }
  ASSERT_EQ(adrTargets.size(), 2u);
  ASSERT_EQ(blSites.size(), 2u);
  // The first putrc (index 1) returns after the second call, the second after the first.
  EXPECT_EQ(adrTargets[0], blSites[1] + 4);
  EXPECT_EQ(adrTargets[1], blSites[0] + 4);
}

}  // namespace
