// REP MOVS and REP STOS translated and run: the fast routines (the flat default) against the
// element-by-element routines (chosen when the interpreter option is on), which the corpus
// compares with the CPU; large counts, close overlaps, unaligned heads and tails, both
// directions, 32-bit counts and indexes, and a copy or fill cut short by a fault in guest
// memory and then resumed from the registers the fault leaves.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "frontend/qfx86_decoder.h"
#include "mapper/tests/zt_x86run.h"
#include "option/option.h"

namespace {

constexpr int kRax = 0, kRcx = 1, kRsi = 6, kRdi = 7;
constexpr uint64_t kCodeAt = 0x401000;
// Guest memory: 64 KB of buffers, then one page that the interruption tests protect.
constexpr uint64_t kArena = 0x5a000000;
constexpr uint64_t kArenaSize = 0x10000;
constexpr uint64_t kGuard = kArena + kArenaSize;
constexpr uint64_t kDfFlag = 0x400;

enum class Op { kMovs, kStos };

// rep movs / rep stos of one element size, then jmp .+0x20 (host as: F3 [66|48] A4/A5/AA/AB).
std::vector<uint8_t> RepBytes(Op op, uint32_t size, bool code64 = true) {
  std::vector<uint8_t> b;
  if (size == 2) b.push_back(0x66);
  b.push_back(0xF3);
  if (size == 8 && code64) b.push_back(0x48);
  const uint8_t base = op == Op::kMovs ? 0xA4 : 0xAA;
  b.push_back(size == 1 ? base : uint8_t(base + 1));
  b.push_back(0xEB);
  b.push_back(0x1E);
  return b;
}

struct Outcome {
  zt_X86RunResult run;
  std::vector<uint8_t> memory;
};

class RepExec : public zt::Test {
 protected:
  static void SetUpTestSuite() { mapped_ = zt_X86Runner::MapGuest(kArena, kArenaSize + 0x1000); }
  void SetUp() override { ASSERT_TRUE(mapped_); }
  void TearDown() override { gOptionBools[OPTION_ID_interp].value = false; }

  // The arena filled with a fixed pattern, the instruction translated (fast routines or
  // element routines) and run from in.
  Outcome Run(Op op, uint32_t size, const zt_X86State& in, bool elementPath, bool code64 = true) {
    uint8_t* arena = reinterpret_cast<uint8_t*>(kArena);
    for (uint32_t i = 0; i < kArenaSize; ++i) arena[i] = uint8_t(i * 7 + (i >> 8) * 13 + 1);
    gOptionBools[OPTION_ID_interp].value = elementPath;
    zt_X86Options o;
    if (!code64) o.mode = kQfx86Mode32;
    const std::vector<uint8_t> bytes = RepBytes(op, size, code64);
    EXPECT_EQ(runner_.Translate(bytes.data(), uint32_t(bytes.size()), kCodeAt, o), zt_X86Status::kOk);
    gOptionBools[OPTION_ID_interp].value = false;
    Outcome out;
    out.run = runner_.Run(in);
    out.memory.assign(arena, arena + kArenaSize);
    return out;
  }

  static zt_X86State State(uint64_t rcx, uint64_t rsi, uint64_t rdi, uint64_t rax, bool df) {
    zt_X86State s{};
    for (int r = 0; r < 16; ++r) s.gpr[r] = 0x0101010101010101ull * uint64_t(r + 3);
    s.gpr[kRcx] = rcx;
    s.gpr[kRsi] = rsi;
    s.gpr[kRdi] = rdi;
    s.gpr[kRax] = rax;
    s.rip = kCodeAt;
    s.rflags = 0x2 | (df ? kDfFlag : 0);
    return s;
  }

  static bool mapped_;
  static zt_X86Runner runner_;
};
bool RepExec::mapped_;
zt_X86Runner RepExec::runner_;

std::string Where(Op op, uint32_t size, bool df, uint64_t rsi, uint64_t rdi, uint64_t count) {
  char text[160];
  snprintf(text, sizeof text, "%s size %u df %d rsi %#llx rdi %#llx count %llu",
           op == Op::kMovs ? "movs" : "stos", size, df ? 1 : 0, static_cast<unsigned long long>(rsi),
           static_cast<unsigned long long>(rdi), static_cast<unsigned long long>(count));
  return text;
}

// The fast routines must leave exactly what element-by-element work leaves: memory, RCX,
// RSI, RDI, the other registers and the way out.
TEST_F(RepExec, FastRoutinesMatchTheElementPath) {
  constexpr int64_t kDeltas[] = {-17, -16, -15, -1, 1, 2, 15, 16, 17, 0x3000};
  constexpr uint32_t kHeads[] = {0, 1, 3, 6, 8, 15};
  constexpr uint64_t kCounts[] = {0, 1, 2, 7, 31, 32, 33, 257};
  uint32_t compared = 0, failures = 0;
  for (Op op : {Op::kMovs, Op::kStos})
    for (uint32_t size : {1u, 2u, 4u, 8u})
      for (bool df : {false, true})
        for (uint32_t head : kHeads)
          for (int64_t delta : kDeltas) {
            if (op == Op::kStos && delta != kDeltas[0]) continue;  // STOS reads no source
            for (uint64_t count : kCounts) {
              // Room for 257 eight-byte elements either way of both pointers.
              const uint64_t rdi = kArena + 0x6000 + head;
              const uint64_t rsi = uint64_t(int64_t(rdi) - delta);
              const zt_X86State in = State(count, rsi, rdi, 0x8877665544332211ull, df);
              const Outcome fast = Run(op, size, in, false);
              const Outcome slow = Run(op, size, in, true);
              ++compared;
              const bool same = fast.run.exit == slow.run.exit && fast.run.exitGuest == slow.run.exitGuest &&
                                memcmp(fast.run.out.gpr, slow.run.out.gpr, sizeof fast.run.out.gpr) == 0 &&
                                fast.memory == slow.memory;
              if (!same && failures++ < 10)
                ADD_FAILURE() << Where(op, size, df, rsi, rdi, count) << ": rcx " << fast.run.out.gpr[kRcx]
                              << "/" << slow.run.out.gpr[kRcx] << " rdi " << std::hex
                              << fast.run.out.gpr[kRdi] << "/" << slow.run.out.gpr[kRdi];
              EXPECT_EQ(slow.run.exit, zt_X86Exit::kDirect);
            }
          }
  printf("fast and element REP compared in %u cases\n", compared);
}

// Byte copies closer than 16 bytes propagate as x86 does; 16 apart the block copies give the
// same periodic pattern. Checked against the definition, not only the element routine.
TEST_F(RepExec, CloseOverlapsCopyInX86ElementOrder) {
  for (int64_t delta : {1, 3, 16}) {
    const uint64_t rsi = kArena + 0x2000, rdi = rsi + uint64_t(delta), count = 200;
    const Outcome o = Run(Op::kMovs, 1, State(count, rsi, rdi, 0, false), false);
    std::vector<uint8_t> want(kArenaSize);
    for (uint32_t i = 0; i < kArenaSize; ++i) want[i] = uint8_t(i * 7 + (i >> 8) * 13 + 1);
    for (uint64_t i = 0; i < count; ++i) want[rdi - kArena + i] = want[rsi - kArena + i];
    EXPECT_TRUE(o.memory == want) << delta;
    EXPECT_EQ(o.run.out.gpr[kRcx], 0u);
    EXPECT_EQ(o.run.out.gpr[kRdi], rdi + count);
  }
}

// STOSW with the destination 6 bytes past a 16-byte boundary: head elements, 32-byte
// blocks of the repeated pattern and a tail, exactly as the elements would be stored.
TEST_F(RepExec, StoreFillsThePatternAroundTheBlocks) {
  const uint64_t rdi = kArena + 0x4006, count = 101;
  const Outcome o = Run(Op::kStos, 2, State(count, 0, rdi, 0xFFFF1234, false), false);
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t v;
    memcpy(&v, &o.memory[rdi - kArena + 2 * i], 2);
    ASSERT_EQ(v, 0x1234) << i;
  }
  EXPECT_NE(o.memory[rdi - kArena + 2 * count], 0x34);  // nothing past the last element
  EXPECT_EQ(o.run.out.gpr[kRdi], rdi + 2 * count);
}

// 32-bit code: the count is ECX and the indexes ESI and EDI, all written back zero-extended,
// through the fast routines and the element ones alike; in 64-bit code the address-size
// prefix gives the same through the element routines.
TEST_F(RepExec, ThirtyTwoBitCountsAndIndexesWrapAndClearTheUpperHalves) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(0xFFFFF000, 0x1000));
  for (bool element : {false, true}) {
    // 2 elements in ECX; EDI starts 2 bytes below 2^32 and wraps to 0 after the copy.
    const zt_X86State in = State(0xABCD00000002ull, kArena + 0x100, 0x00000000FFFFFFFEull, 0x5A, false);
    const Outcome o = Run(Op::kMovs, 1, in, element, false);
    EXPECT_EQ(o.run.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(o.run.out.gpr[kRcx], 0u) << element;
    EXPECT_EQ(o.run.out.gpr[kRdi], 0u) << element;
    EXPECT_EQ(o.run.out.gpr[kRsi], kArena + 0x102) << element;
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(0xFFFFFFFFull), o.memory[0x101]) << element;
    const Outcome s = Run(Op::kStos, 1, State(0xFFFF000000000001ull, 0, 0x1FFFFFFFFull, 0x5A, false),
                          element, false);
    EXPECT_EQ(s.run.out.gpr[kRcx], 0u) << element;
    EXPECT_EQ(s.run.out.gpr[kRdi], 0u) << element;  // 0xFFFFFFFF + 1 wraps
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(0xFFFFFFFFull), 0x5A) << element;
  }
  // The address-size prefix in 64-bit code: the element routine of 32-bit addressing.
  static const uint8_t kAddr32Movsb[] = {0x67, 0xF3, 0xA4, 0xEB, 0x1E};
  ASSERT_EQ(runner_.Translate(kAddr32Movsb, sizeof kAddr32Movsb, kCodeAt), zt_X86Status::kOk);
  const zt_X86RunResult r =
      runner_.Run(State(0xABCD00000002ull, 0x700000000ull + kArena + 0x100, 0xFFFFFFFEull, 0, false));
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.out.gpr[kRcx], 0u);
  EXPECT_EQ(r.out.gpr[kRdi], 0u);
  EXPECT_EQ(r.out.gpr[kRsi], kArena + 0x102);  // the upper half cleared
  munmap(reinterpret_cast<void*>(0xFFFFF000), 0x1000);
}

// A copy or fill running into a protected page stops with the registers at an element (or
// block) boundary, everything below the destination index done; with the page open again
// the instruction resumes from those registers and completes the copy, every byte once.
TEST_F(RepExec, FaultInTheMiddleResumesWithExactRegisters) {
  void* guard = reinterpret_cast<void*>(kGuard);
  for (Op op : {Op::kMovs, Op::kStos})
    for (uint32_t size : {1u, 8u})
      for (bool element : {false, true}) {
        const std::string where = std::string(op == Op::kMovs ? "movs" : "stos") + " size " +
                                  std::to_string(size) + (element ? " element" : " fast");
        const uint64_t count = 4096 / size;
        const uint64_t rsi = kArena + 0x1000, rdi = kGuard - 2048;  // the second half faults
        ASSERT_EQ(mprotect(guard, 0x1000, PROT_NONE), 0);
        const zt_X86State in = State(count, rsi, rdi, 0xC3C3C3C3C3C3C3C3ull, false);
        const Outcome cut = Run(op, size, in, element);
        ASSERT_EQ(cut.run.exit, zt_X86Exit::kHostFault) << where;
        EXPECT_EQ(cut.run.signal, SIGSEGV) << where;
        EXPECT_EQ(cut.run.faultInRoutine, element) << where;
        EXPECT_EQ(cut.run.out.rip, kCodeAt) << where;
        const uint64_t doneRdi = cut.run.out.gpr[kRdi];
        const uint64_t done = (doneRdi - rdi) / size;
        EXPECT_LE(doneRdi, kGuard) << where;
        EXPECT_GE(doneRdi + 32, kGuard) << where;  // at most one block short of the page
        EXPECT_EQ(cut.run.out.gpr[kRcx], count - done) << where;
        if (op == Op::kMovs) {
          EXPECT_EQ(cut.run.out.gpr[kRsi], rsi + done * size) << where;
        }
        if (element) {
          EXPECT_EQ(doneRdi, kGuard) << where;  // elements never straddle the page
        }
        ASSERT_EQ(mprotect(guard, 0x1000, PROT_READ | PROT_WRITE), 0);
        // Resume: the same instruction from the registers the fault left, memory as it was.
        zt_X86State again = in;
        memcpy(again.gpr, cut.run.out.gpr, sizeof again.gpr);
        memcpy(reinterpret_cast<void*>(kArena), cut.memory.data(), kArenaSize);
        const zt_X86RunResult r = runner_.Run(again);
        EXPECT_EQ(r.exit, zt_X86Exit::kDirect) << where;
        EXPECT_EQ(r.out.gpr[kRcx], 0u) << where;
        EXPECT_EQ(r.out.gpr[kRdi], rdi + count * size) << where;
        const uint8_t* dst = reinterpret_cast<const uint8_t*>(rdi);
        const uint8_t* src = reinterpret_cast<const uint8_t*>(rsi);
        for (uint64_t i = 0; i < count * size; ++i) {
          const uint8_t want = op == Op::kMovs ? src[i] : 0xC3;
          if (dst[i] != want) {
            ADD_FAILURE() << where << ": byte " << i << " is " << int(dst[i]) << ", not " << int(want);
            break;
          }
        }
      }
}

}  // namespace
