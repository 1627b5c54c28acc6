// Guest memory opers mapped as blocks and run on guest registers that point into a buffer
// of the test: every access size and extension, folded addresses with and without writeback,
// conditional and test-guarded stores, push and pop, ordered accesses and the inline atomics.
// Expected values come from C++'s own conversions of the buffer's bytes.
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "defs/trap_orderedldst.h"
#include "mapper/qbarm_memory.h"
#include "mapper/tests/zt_translate.h"
#include "qlibc/qlibc_crt.h"

namespace {

qir_Block gBlock;
constexpr uint64_t kGuest = 0x500000;
constexpr uint64_t kExit = 0x500100;

constexpr qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }
const qir_Arg kRax = QG(QIR_QG_RAX), kRbx = QG(QIR_QG_RBX), kRcx = QG(QIR_QG_RCX),
              kRdx = QG(QIR_QG_RDX), kRsi = QG(QIR_QG_RSI), kRsp = QG(QIR_QG_RSP);
// Host registers of the guest registers above.
constexpr uint32_t kXRax = 21, kXRbx = 27, kXRcx = 26, kXRdx = 22, kXRsp = 23;

qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&gBlock, v); }
qir_Arg NewV() { return qir_NewVreg(&gBlock); }
qir_Oper* Mem1(uint16_t opcode, qir_Arg a, qir_Arg res, uint16_t extra = 0) {
  qir_Oper* o = qir_Emit1(&gBlock, opcode, a, res);
  o->extra_ = extra;
  return o;
}
qir_Oper* Mem3(uint16_t opcode, qir_Arg a, qir_Arg b, qir_Arg c, qir_Arg res, uint16_t extra = 0) {
  qir_Oper* o = qir_Emit3(&gBlock, opcode, a, b, c, res);
  o->extra_ = extra;
  return o;
}
qir_Oper* Lea(qir_Arg base, qir_Arg op2, qir_Arg op3, uint16_t shift, qir_Arg res, bool is64 = true) {
  return Mem3(is64 ? QIR_LEA64 : QIR_LEA32, base, op2, op3, res, shift);
}

alignas(16) uint8_t gBuf[256];
const uint8_t kPattern[16] = {0x80, 0xFF, 0x7F, 0x81, 0x01, 0xFE, 0x55, 0xAA,
                              0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

// The auxiliary vector as the kernel passed it, for the runtime's own probe of the host's
// atomics (the test program is started by the C library, which keeps no pointer to it).
qlibc_AuxvEntry* const kAuxv = qlibc_CrtFindAuxv(environ);

class MemoryExec : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    qlibc_auxv = kAuxv;
    trap_ProbeCpuExtensions();
    const bool lse = (getauxval(AT_HWCAP) & HWCAP_ATOMICS) != 0;
    ASSERT_EQ((gTrapHostFeatures & kTrapHostFeatureLse) != 0, lse);
  }
  void SetUp() override {
    ASSERT_NE(t.code_, nullptr);
    qir_ResetBlock(&gBlock);
    trap_ClearOrderedLdSt();
    for (size_t i = 0; i < sizeof gBuf; ++i) gBuf[i] = kPattern[i % 16];
    for (uint64_t& r : regs_) r = 0xDEADBEEFCAFEF00Dull;
    regs_[QIR_QG_RBX] = uintptr_t(gBuf + 64);
  }
  void TearDown() override { trap_ClearOrderedLdSt(); }
  // Closes the block with a jump to kExit, maps and runs it.
  zt_TranslatedRun Run(const rgnacq_Trace* trace = nullptr) {
    qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, kExit), kQirNoArg);
    qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
    for (uint32_t i = 0; i < gBlock.operCount_; ++i) gBlock.opers_[i].guestAddr_ = kGuest;
    EXPECT_EQ(t.Translate(&gBlock, trace), kQbarmMapOk);
    const zt_TranslatedRun r = t.Run(regs_, kGuest);
    EXPECT_EQ(r.exitTarget, kExit);
    return r;
  }
  template <typename T>
  static T At(size_t offset) {
    T v;
    memcpy(&v, gBuf + offset, sizeof v);
    return v;
  }
  uint64_t regs_[16];
  static zt_Translator t;
};
zt_Translator MemoryExec::t;

// Every load size, alone and with each extension it merges, from an address whose bytes
// have the sign bit set and clear.
TEST_F(MemoryExec, LoadsOfEverySizeAndExtension) {
  struct Case {
    uint16_t load, ext;
    uint64_t (*want)(size_t);
  } cases[] = {
      {QIR_LOAD8, 0, [](size_t o) { return uint64_t(At<uint8_t>(o)); }},
      {QIR_LOAD16, 0, [](size_t o) { return uint64_t(At<uint16_t>(o)); }},
      {QIR_LOAD32, 0, [](size_t o) { return uint64_t(At<uint32_t>(o)); }},
      {QIR_LOAD64, 0, [](size_t o) { return At<uint64_t>(o); }},
      {QIR_LOAD8, QIR_SXT8_32, [](size_t o) { return uint64_t(uint32_t(int32_t(At<int8_t>(o)))); }},
      {QIR_LOAD8, QIR_SXT8_64, [](size_t o) { return uint64_t(int64_t(At<int8_t>(o))); }},
      {QIR_LOAD16, QIR_SXT16_32, [](size_t o) { return uint64_t(uint32_t(int32_t(At<int16_t>(o)))); }},
      {QIR_LOAD16, QIR_SXT16_64, [](size_t o) { return uint64_t(int64_t(At<int16_t>(o))); }},
      {QIR_LOAD32, QIR_SXT32_64, [](size_t o) { return uint64_t(int64_t(At<int32_t>(o))); }},
  };
  for (const Case& k : cases) {
    for (size_t offset : {64, 66, 67}) {  // 0x80.., 0x7F81.., 0x8101..
      SetUp();
      regs_[QIR_QG_RBX] = uintptr_t(gBuf + offset);
      if (k.ext) {
        const qir_Arg v = NewV();
        Mem1(k.load, kRbx, v);
        qir_Emit1(&gBlock, k.ext, v, kRax);
      } else {
        Mem1(k.load, kRbx, kRax);
      }
      const zt_TranslatedRun r = Run();
      EXPECT_EQ(r.frame.xOut[kXRax], k.want(offset))
          << kQirOperDescs[k.load].name_ << " " << (k.ext ? kQirOperDescs[k.ext].name_ : "") << " +" << offset;
    }
  }
}

TEST_F(MemoryExec, StoresOfEverySizeTouchOnlyTheirBytes) {
  const uint64_t value = 0x1122334455667788ull;
  for (uint32_t log2 = 0; log2 < 4; ++log2) {
    SetUp();
    regs_[QIR_QG_RAX] = value;
    Mem3(QIR_STORE8 + log2, kRbx, kRax, kQirNoArg, kQirNoArg);
    Mem3(QIR_STORE8 + log2, Lit(uintptr_t(gBuf + 128)), Lit(0), kQirNoArg, kQirNoArg);
    Run();
    uint8_t want[sizeof gBuf];
    for (size_t i = 0; i < sizeof gBuf; ++i) want[i] = kPattern[i % 16];
    memcpy(want + 64, &value, 1u << log2);
    memset(want + 128, 0, 1u << log2);
    EXPECT_EQ(memcmp(gBuf, want, sizeof gBuf), 0) << "size " << (1u << log2);
  }
}

// Folded addresses: the value loaded or stored and the base register after writeback.
TEST_F(MemoryExec, FoldedAddressesReachTheRightBytes) {
  struct Case {
    const char* name;
    void (*build)();
    int64_t rbxDelta;  // the base register afterwards, relative to its start
    int64_t loadOffset;  // offset from the start base of the 64-bit value that reaches rax
  } cases[] = {
      {"base+index*8", [] { const qir_Arg v = NewV(); Lea(kRbx, kRcx, kQirNoArg, 3, v); Mem1(QIR_LOAD64, v, kRax); }, 0, 3 * 8},
      {"base+index*8+disp", [] { const qir_Arg v = NewV(); Lea(kRbx, kRcx, Lit(uint64_t(-40)), 3, v); Mem1(QIR_LOAD64, v, kRax); }, 0, 24 - 40},
      {"pre-index", [] {
         const qir_Arg v = NewV(); Lea(kRbx, Lit(16), kQirNoArg, 0, v); Mem1(QIR_LOAD64, v, kRax);
         qir_Emit1(&gBlock, QIR_MOV64, v, kRbx); }, 16, 16},
      {"post-index", [] {
         const qir_Arg v = NewV(); Lea(kRbx, Lit(uint64_t(-8)), kQirNoArg, 0, v); Mem1(QIR_LOAD64, kRbx, kRax);
         qir_Emit1(&gBlock, QIR_MOV64, v, kRbx); }, -8, 0},
      {"scaled 40", [] { const qir_Arg v = NewV(); Lea(kRbx, Lit(40), kQirNoArg, 0, v); Mem1(QIR_LOAD64, v, kRax); }, 0, 40},
      {"unscaled -61", [] { const qir_Arg v = NewV(); Lea(kRbx, Lit(uint64_t(-61)), kQirNoArg, 0, v); Mem1(QIR_LOAD64, v, kRax); }, 0, -61},
      {"register offset 4101", [] {
         const qir_Arg v = NewV(); Lea(kRbx, Lit(4101), kQirNoArg, 0, v); Mem1(QIR_LOAD64, v, kRax); }, 0, 4101},
      {"lea32 wraps at 32 bits", [] {
         const qir_Arg v = NewV(); Lea(kRsi, Lit(0xFFFFFFF8u), kQirNoArg, 0, v, false); Mem1(QIR_LOAD64, v, kRax); }, 0, 8},
  };
  static uint8_t big[8192] = {};
  for (const Case& k : cases) {
    SetUp();
    const bool lea32 = strcmp(k.name, "lea32 wraps at 32 bits") == 0;
    // The 32-bit sum points into the buffer only where the buffer's address fits 32 bits.
    if (lea32 && uintptr_t(gBuf) >> 32 != 0) continue;
    uint8_t* base = strcmp(k.name, "register offset 4101") == 0 ? big : gBuf + 64;
    for (size_t i = 0; i < sizeof big; ++i) big[i] = uint8_t(i * 7);
    regs_[QIR_QG_RBX] = uintptr_t(base);
    regs_[QIR_QG_RCX] = 3;
    // A 32-bit address computation: rsi's upper half is ignored, the sum wraps.
    regs_[QIR_QG_RSI] = 0xFFFFFFFF00000000ull | uint32_t(uintptr_t(gBuf + 64) + 16);
    k.build();
    const zt_TranslatedRun r = Run();
    if (lea32) {
      EXPECT_EQ(r.frame.xOut[kXRax], At<uint64_t>(64 + 8)) << k.name;
      continue;
    }
    uint64_t want;
    memcpy(&want, base + k.loadOffset, 8);
    EXPECT_EQ(r.frame.xOut[kXRax], want) << k.name;
    EXPECT_EQ(r.frame.xOut[kXRbx], uintptr_t(base) + uint64_t(k.rbxDelta)) << k.name;
  }
}

// Displacements at the limits of the folded forms: the scaled unsigned 12-bit offset ends at
// 4095 * size, so 4096 * size and one element beyond must take another form; the unscaled
// 9-bit offset ends at -256 and 255. Every access kind reads or writes exactly the bytes at
// base + displacement of a buffer whose bytes all differ from their neighbours', so an offset
// that wraps or loses a bit reads or writes the wrong ones.
TEST_F(MemoryExec, DisplacementsAtTheFoldingLimits) {
  enum Kind { kLoad, kLoadSext, kStore, kFLoad, kFStore, kPLoad, kPStore };
  struct Access {
    const char* name;
    Kind kind;
    uint32_t size;
  } accesses[] = {
      {"load8", kLoad, 1},      {"load16", kLoad, 2},     {"load32", kLoad, 4},      {"load64", kLoad, 8},
      {"load8 sxt", kLoadSext, 1}, {"load16 sxt", kLoadSext, 2}, {"load32 sxt", kLoadSext, 4},
      {"store8", kStore, 1},    {"store16", kStore, 2},   {"store32", kStore, 4},    {"store64", kStore, 8},
      {"fload32", kFLoad, 4},   {"fload64", kFLoad, 8},   {"fstore32", kFStore, 4},  {"fstore64", kFStore, 8},
      {"pload128", kPLoad, 16}, {"pstore128", kPStore, 16},
  };
  constexpr size_t kBase = 1024;
  static uint8_t buf[kBase + 4097 * 16 + 64];
  auto fill = [] {
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = uint8_t((i * 2654435761u) >> 11) ^ uint8_t(i);
  };
  for (const Access& a : accesses) {
    const int64_t s = a.size;
    const int64_t disps[] = {4095 * s, 4096 * s, 4096 * s + s, 4095 * s + 1, 255, 256, -256, -257, s, 1};
    for (int64_t d : disps) {
      SetUp();
      fill();
      uint8_t before[sizeof buf];
      memcpy(before, buf, sizeof buf);
      const uint64_t value = 0xA1B2C3D4E5F60718ull;
      regs_[QIR_QG_RBX] = uintptr_t(buf + kBase);
      regs_[QIR_QG_RCX] = value;
      regs_[QIR_QG_RAX] = 0;
      const qir_Arg addr = NewV(), v = NewV();
      Lea(kRbx, Lit(uint64_t(d)), kQirNoArg, 0, addr);
      const uint32_t log2 = a.size == 1 ? 0 : a.size == 2 ? 1 : a.size == 4 ? 2 : 3;
      switch (a.kind) {
        case kLoad: Mem1(QIR_LOAD8 + log2, addr, kRax); break;
        case kLoadSext:
          Mem1(QIR_LOAD8 + log2, addr, v);
          qir_Emit1(&gBlock, log2 == 0 ? QIR_SXT8_64 : log2 == 1 ? QIR_SXT16_64 : QIR_SXT32_64, v, kRax);
          break;
        case kStore: Mem3(QIR_STORE8 + log2, addr, kRcx, kQirNoArg, kQirNoArg); break;
        case kFLoad:
        case kFStore: {
          const qir_Arg f = NewV();
          if (a.kind == kFLoad) {
            Mem1(a.size == 4 ? QIR_FLOAD32 : QIR_FLOAD64, addr, f);
            Mem3(a.size == 4 ? QIR_FSTORE32 : QIR_FSTORE64, Lit(uintptr_t(gBuf)), f, kQirNoArg, kQirNoArg);
          } else {
            Mem1(a.size == 4 ? QIR_FLOAD32 : QIR_FLOAD64, Lit(uintptr_t(gBuf)), f);
            Mem3(a.size == 4 ? QIR_FSTORE32 : QIR_FSTORE64, addr, f, kQirNoArg, kQirNoArg);
          }
          break;
        }
        case kPLoad:
        case kPStore: {
          const qir_Arg q = NewV();
          if (a.kind == kPLoad) {
            qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0x4014, addr, q);
            qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x4014, Lit(uintptr_t(gBuf)), q, kQirNoArg);
          } else {
            qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0x4014, Lit(uintptr_t(gBuf)), q);
            qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x4014, addr, q, kQirNoArg);
          }
          break;
        }
      }
      if (a.kind == kFStore || a.kind == kPStore) memcpy(gBuf, &value, 8), memcpy(gBuf + 8, &value, 8);
      const zt_TranslatedRun r = Run();
      const std::string what = std::string(a.name) + " disp " + std::to_string(d);
      uint8_t* at = buf + kBase + d;
      switch (a.kind) {
        case kLoad: {
          uint64_t want = 0;
          memcpy(&want, at, a.size);
          EXPECT_EQ(r.frame.xOut[kXRax], want) << what;
          break;
        }
        case kLoadSext: {
          uint64_t raw = 0;
          memcpy(&raw, at, a.size);
          const uint32_t bits = 8 * a.size;
          EXPECT_EQ(r.frame.xOut[kXRax], uint64_t(int64_t(raw << (64 - bits)) >> (64 - bits))) << what;
          break;
        }
        case kFLoad:
        case kPLoad: EXPECT_EQ(memcmp(gBuf, at, a.size), 0) << what; break;
        case kStore:
        case kFStore:
        case kPStore: {
          uint8_t want[sizeof buf];
          memcpy(want, before, sizeof buf);
          memcpy(want + kBase + d, a.kind == kStore ? reinterpret_cast<const uint8_t*>(&value) : gBuf, a.size);
          EXPECT_EQ(memcmp(buf, want, sizeof buf), 0) << what;
          break;
        }
      }
    }
  }
}

TEST_F(MemoryExec, WritebackStoresAndMergedExtension) {
  // push-like: [rbx-8]! = rax; then a folded load with a merged sign extension.
  regs_[QIR_QG_RAX] = 0x0102030405060708ull;
  const qir_Arg v = NewV(), w = NewV(), x = NewV();
  Lea(kRbx, Lit(uint64_t(-8)), kQirNoArg, 0, v);
  Mem3(QIR_STORE64, v, kRax, kQirNoArg, kQirNoArg);
  qir_Emit1(&gBlock, QIR_MOV64, v, kRbx);
  Lea(kRbx, Lit(24), kQirNoArg, 0, w);
  Mem1(QIR_LOAD16, w, x);
  qir_Emit1(&gBlock, QIR_SXT16_64, x, kRdx);
  const zt_TranslatedRun r = Run();
  EXPECT_EQ(r.frame.xOut[kXRbx], uintptr_t(gBuf + 56));
  EXPECT_EQ(At<uint64_t>(56), 0x0102030405060708ull);
  EXPECT_EQ(r.frame.xOut[kXRdx], uint64_t(int64_t(At<int16_t>(56 + 24))));
}

// Floating-point accesses take folded addresses too: a double copied from [rbx+8] to
// [rbx+16] and a float from [rbx-4] to [rbx+4*rcx], bit for bit.
TEST_F(MemoryExec, FoldedFloatingPointAccesses) {
  regs_[QIR_QG_RCX] = 9;
  const qir_Arg a = NewV(), d = NewV(), b = NewV(), c = NewV(), f = NewV(), e = NewV();
  Lea(kRbx, Lit(8), kQirNoArg, 0, a);
  Mem1(QIR_FLOAD64, a, d);
  Lea(kRbx, Lit(16), kQirNoArg, 0, b);
  Mem3(QIR_FSTORE64, b, d, kQirNoArg, kQirNoArg);
  Lea(kRbx, Lit(uint64_t(-4)), kQirNoArg, 0, c);
  Mem1(QIR_FLOAD32, c, f);
  Lea(kRbx, kRcx, kQirNoArg, 2, e);
  Mem3(QIR_FSTORE32, e, f, kQirNoArg, kQirNoArg);
  Run();
  EXPECT_EQ(At<uint64_t>(64 + 16), At<uint64_t>(64 + 8));
  EXPECT_EQ(At<uint32_t>(64 + 36), At<uint32_t>(60));
  for (size_t neighbour : {64 + 32, 64 + 40}) {
    uint32_t before;
    memcpy(&before, kPattern + neighbour % 16, 4);
    EXPECT_EQ(At<uint32_t>(neighbour), before) << neighbour;
  }
}

// Packed accesses with folded addresses: a whole register copied, and a zeroing 8-byte load
// stored as a whole register (its upper half cleared).
TEST_F(MemoryExec, FoldedPackedAccesses) {
  regs_[QIR_QG_RCX] = 96;
  const qir_Arg a = NewV(), q = NewV(), b = NewV(), c = NewV(), d = NewV(), e = NewV();
  Lea(kRbx, Lit(16), kQirNoArg, 0, a);
  qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0x4014, a, q);
  Lea(kRbx, kRcx, kQirNoArg, 0, b);
  qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x4014, b, q, kQirNoArg);
  Lea(kRbx, Lit(uint64_t(-8)), kQirNoArg, 0, c);
  qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0xB01C, c, d);
  Lea(kRbx, Lit(128), kQirNoArg, 0, e);
  qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x4014, e, d, kQirNoArg);
  uint8_t want[16], zero[8] = {};
  memcpy(want, gBuf + 80, 16);
  Run();
  EXPECT_EQ(memcmp(gBuf + 160, want, 16), 0);
  EXPECT_EQ(memcmp(gBuf + 192, gBuf + 56, 8), 0);
  EXPECT_EQ(memcmp(gBuf + 200, zero, 8), 0);
}

TEST_F(MemoryExec, StoreZStoresOnlyWhenTheTestIsZero) {
  for (uint64_t test : {0ull, 1ull, 0x100000000ull}) {
    SetUp();
    regs_[QIR_QG_RAX] = 0x5A5A5A5A5A5A5A5Aull;
    regs_[QIR_QG_RCX] = test;
    Mem3(QIR_STOREZ64, kRbx, kRax, kRcx, kQirNoArg);
    Mem3(QIR_STOREZ16, Lit(uintptr_t(gBuf + 8)), Lit(0x1234), Lit(test), kQirNoArg);
    Run();
    EXPECT_EQ(At<uint64_t>(64), test == 0 ? 0x5A5A5A5A5A5A5A5Aull : 0xAA55FE01817FFF80ull) << test;
    EXPECT_EQ(At<uint16_t>(8), test == 0 ? 0x1234 : 0x3412) << test;
  }
}

// Conditional accesses on the flags of a 64-bit compare of rdx and rsi.
TEST_F(MemoryExec, ConditionalLoadsAndStores) {
  const struct {
    uint64_t rdx, rsi;
    bool less;
  } cases[] = {{1, 2, true}, {2, 1, false}, {uint64_t(-1), 0, true}, {5, 5, false}};
  for (const auto& k : cases) {
    SetUp();
    regs_[QIR_QG_RDX] = k.rdx;
    regs_[QIR_QG_RSI] = k.rsi;
    regs_[QIR_QG_RAX] = 0x77;
    qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), kRdx, kRsi, kQirNoArg, 0x7d);
    // Dead-flags elimination marks the flags live past the first reader.
    Mem3(QIR_LOADCC32, kRbx, kRax, qir_ArgS(QIR_COND_L_X86), kRcx)->flagsMask_ = 0x7d;
    const qir_Arg v = NewV();
    Lea(kRbx, Lit(8), kQirNoArg, 0, v);
    Mem3(QIR_STORECC8, v, kRax, qir_ArgS(QIR_COND_L_X86), kQirNoArg);
    const zt_TranslatedRun r = Run();
    EXPECT_EQ(r.frame.xOut[kXRcx], k.less ? uint64_t(At<uint32_t>(64)) : 0x77u) << k.rdx << " " << k.rsi;
    EXPECT_EQ(At<uint8_t>(72), k.less ? 0x77 : kPattern[8]) << k.rdx << " " << k.rsi;
  }
}

TEST_F(MemoryExec, PushAndPop) {
  regs_[QIR_QG_RSP] = uintptr_t(gBuf + 128);
  regs_[QIR_QG_RAX] = 0x1111111122222222ull;
  regs_[QIR_QG_RCX] = 0x33333333;
  Mem3(QIR_STOREDB64, kRsp, kRax, kQirNoArg, kQirNoArg);  // push rax
  Mem3(QIR_STOREDB64, kRsp, kRsp, kQirNoArg, kQirNoArg);  // push rsp: the value before
  Mem3(QIR_STOREDB32, kRsp, kRcx, kQirNoArg, kQirNoArg);
  Mem1(QIR_LOADIA32, kRsp, kRdx);                          // pop edx
  Mem1(QIR_LOADIA64, kRsp, kRcx);                          // pop rcx: the pushed rsp
  Mem1(QIR_LOADIA64, kRsp, kRsp);                          // pop rsp: the loaded value wins
  const zt_TranslatedRun r = Run();
  EXPECT_EQ(At<uint64_t>(120), 0x1111111122222222ull);
  EXPECT_EQ(At<uint64_t>(112), uintptr_t(gBuf + 120));
  EXPECT_EQ(r.frame.xOut[kXRdx], 0x33333333u);
  EXPECT_EQ(r.frame.xOut[kXRcx], uintptr_t(gBuf + 120));
  EXPECT_EQ(r.frame.xOut[kXRsp], 0x1111111122222222ull);
}

// Ordered accesses run as acquire/release, and as plain access plus barrier once listed.
TEST_F(MemoryExec, OrderedAccessesLoadAndStoreTheSameValues) {
  rgnacq_TraceBlock tb{};
  tb.start_ = kGuest;
  tb.last_ = kExit;
  tb.insnCount_ = 1;
  rgnacq_Trace trace{};
  trace.blocks_ = &tb;
  trace.blockCount_ = 1;
  trace.memoryOrder_ = RGNACQ_ORDER_LOAD_STORE;
  for (int listed = 0; listed < 2; ++listed) {
    SetUp();
    if (listed) trap_AddOrderedLdSt(kGuest);
    regs_[QIR_QG_RAX] = 0xABCDEF0123456789ull;
    Mem3(QIR_STORE32, kRbx, kRax, kQirNoArg, kQirNoArg, 1);
    Mem1(QIR_LOAD16, kRbx, kRcx, 1);
    const qir_Arg v = NewV();
    Lea(kRbx, Lit(8), kQirNoArg, 0, v);
    Mem1(QIR_LOAD64, v, kRdx, 1);
    const zt_TranslatedRun r = Run(&trace);
    EXPECT_EQ(At<uint32_t>(64), 0x23456789u) << listed;
    EXPECT_EQ(r.frame.xOut[kXRcx], 0x6789u) << listed;
    EXPECT_EQ(r.frame.xOut[kXRdx], At<uint64_t>(72)) << listed;
  }
}

// The inline atomics against C++'s arithmetic at every size: the memory afterwards, the old
// value for atomic_arg, the new one for atomic_res.
TEST_F(MemoryExec, InlineAtomicsOfEveryKindAndSize) {
  if (!(gTrapHostFeatures & kTrapHostFeatureLse)) GTEST_SKIP() << "the host has no LSE atomics";
  const uint64_t mem0 = 0x8877665544332211ull, operand = 0x0123456789ABCDEFull, expected = 0x8877665544332211ull;
  for (uint16_t kind : {0, 1, 2, 3, 5, 6, 7}) {
    for (uint32_t log2 = 0; log2 < 4; ++log2) {
      for (bool res : {false, true}) {
        if (res && kind == 0) continue;
        for (int miss = 0; miss < (kind == 1 ? 2 : 1); ++miss) {
          SetUp();
          const uint32_t bits = 8u << log2;
          const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
          memcpy(gBuf + 64, &mem0, 8);
          regs_[QIR_QG_RCX] = operand;
          regs_[QIR_QG_RDX] = miss ? expected + 1 : expected;
          Mem3((res ? QIR_ATOMIC_RES_8 : QIR_ATOMIC_ARG_8) + log2, kRbx, kRcx,
               kind == 1 ? kRdx : kQirNoArg, kRax, kind);
          const zt_TranslatedRun r = Run();
          const uint64_t old = mem0 & mask, v = operand & mask;
          uint64_t next = 0;
          switch (kind) {
            case 0: next = v; break;
            case 1: next = old == (regs_[QIR_QG_RDX] & mask) ? v : old; break;
            case 2: next = old + v; break;
            case 3: next = old - v; break;
            case 5: next = old & v; break;
            case 6: next = old | v; break;
            case 7: next = old ^ v; break;
          }
          uint64_t after;
          memcpy(&after, gBuf + 64, 8);
          const std::string what = "kind " + std::to_string(kind) + " bits " + std::to_string(bits) +
                                   (res ? " res" : " arg") + (miss ? " miss" : "");
          EXPECT_EQ(after & mask, next & mask) << what;
          EXPECT_EQ(after & ~mask, mem0 & ~mask) << what;
          const uint64_t got = r.frame.xOut[kXRax];
          if (res && kind != 1) EXPECT_EQ(got & mask, next & mask) << what;
          else EXPECT_EQ(got & mask, old) << what;
        }
      }
    }
  }
}

}  // namespace
