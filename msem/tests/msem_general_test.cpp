// The BCD, stack, bit-manipulation, BOUND and atomic routines called directly on a guest
// context. The bit scans run against the host CPU in the host tree; the corpus compares the
// other bit-manipulation routines with the CPU through translated code. The BCD, PUSHA/POPA
// and BOUND instructions do not exist in 64-bit mode, and this build machine cannot run
// 32-bit code, so they are checked against the processor manual's worked examples and the
// documented edge cases.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "msem/msem_atomic.h"
#include "msem/msem_context.h"
#include "msem/msem_general.h"
#include "msem/msem_segment.h"
#if defined(__aarch64__)
#include <setjmp.h>
#include <sys/auxv.h>

#include "defs/trap_cpu.h"

#include "apl/apl_statics.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#endif

namespace {

constexpr int kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRbp = 5;

struct Flags {
  int cf, af, zf, sf, pf;
};

msem_GuestContext* Ctx(uint64_t rax, Flags f) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->gpr_[kRax] = rax;
  ctx->cf_ = uint8_t(f.cf);
  ctx->af_ = uint8_t(f.af);
  ctx->zf_ = uint8_t(f.zf);
  ctx->sf_ = uint8_t(f.sf);
  ctx->pf_ = uint8_t(f.pf);
  ctx->flags_opcode_ = 0;
  return ctx;
}

// Flat segments over the whole address space and a 64-bit stack, as a 64-bit thread has.
void FlatSegments(msem_GuestContext* ctx, uint64_t spMask = ~uint64_t(0)) {
  msem_SegmentRecord* segs[] = {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_};
  for (msem_SegmentRecord* s : segs) *s = {0, ~uint64_t(0), 0};
  ctx->sp_mask_ = spMask;
}

TEST(Bcd, MatchesTheManualsExamplesAndEdgeCases) {
  // 79 + 35 = AE: DAA gives 14 and a decimal carry.
  msem_GuestContext* ctx = Ctx(0xABCD00AE, {0, 0, 0, 0, 0});
  msemx86_Daa();
  EXPECT_EQ(ctx->gpr_[kRax], 0xABCD0014u);
  EXPECT_EQ(ctx->cf_ + 2 * ctx->af_, 3);
  // 9A, no carries: 00 with CF, AF and ZF.
  ctx = Ctx(0x9A, {0, 0, 0, 1, 0});
  msemx86_Daa();
  EXPECT_EQ(ctx->gpr_[kRax], 0x00u);
  EXPECT_EQ(ctx->cf_ + 2 * ctx->af_ + 4 * ctx->zf_ + 8 * ctx->sf_ + 16 * ctx->pf_, 1 + 2 + 4 + 16);
  // 35 - 47 = EE with a borrow: DAS gives 88 and CF.
  ctx = Ctx(0xEE, {1, 1, 0, 0, 0});
  msemx86_Das();
  EXPECT_EQ(ctx->gpr_[kRax], 0x88u);
  EXPECT_EQ(ctx->cf_, 1);
  EXPECT_EQ(ctx->sf_, 1);
  // 03 with AF: FD, CF from the first step's borrow.
  ctx = Ctx(0x03, {0, 1, 0, 0, 0});
  msemx86_Das();
  EXPECT_EQ(ctx->gpr_[kRax], 0xFDu);
  EXPECT_EQ(ctx->cf_, 1);
  // AAA of 0x010A: 0x0200 with CF and AF; a decimal digit only masks AL.
  ctx = Ctx(0x7777010A, {0, 0, 0, 0, 0});
  msemx86_Aaa();
  EXPECT_EQ(ctx->gpr_[kRax], 0x77770200u);
  EXPECT_EQ(ctx->cf_ + ctx->af_, 2);
  ctx = Ctx(0x0135, {1, 0, 0, 0, 0});
  msemx86_Aaa();
  EXPECT_EQ(ctx->gpr_[kRax], 0x0105u);
  EXPECT_EQ(ctx->cf_ + ctx->af_, 0);
  // AAS of 0x0208 with AF: 0x0102.
  ctx = Ctx(0x0208, {0, 1, 0, 0, 0});
  msemx86_Aas();
  EXPECT_EQ(ctx->gpr_[kRax], 0x0102u);
  EXPECT_EQ(ctx->cf_ + ctx->af_, 2);
  // AAM: 63 = 6 * 10 + 3; base 16 splits the nibbles.
  ctx = Ctx(0xFF3F, {0, 0, 1, 1, 0});
  msemx86_Aam(10);
  EXPECT_EQ(ctx->gpr_[kRax], 0x0603u);
  EXPECT_EQ(ctx->zf_ + ctx->sf_, 0);
  EXPECT_EQ(ctx->pf_, 1);  // 03 has two set bits
  ctx = Ctx(0xA7, {0, 0, 0, 0, 0});
  msemx86_Aam(16);
  EXPECT_EQ(ctx->gpr_[kRax], 0x0A07u);
  // AAD: 06 03 in base 10 is 63 = 0x3F, AH cleared; AL wraps at 8 bits.
  ctx = Ctx(0x5555000000000603ull, {0, 0, 0, 0, 0});
  msemx86_Aad(10);
  EXPECT_EQ(ctx->gpr_[kRax], 0x555500000000003Full);
  ctx = Ctx(0xFFFF, {0, 0, 0, 0, 0});
  msemx86_Aad(255);
  EXPECT_EQ(ctx->gpr_[kRax], 0x0000u);  // FF + FF * FF = 0xFF00
  EXPECT_EQ(ctx->zf_, 1);
}

// ENTER with nesting levels, PUSHA and POPA on a stack of their own.
TEST(StackRoutines, EnterPushaPopaFollowTheStackSize) {
  // Below 4 GB, so that a 32-bit stack can address it.
  uint8_t* stack = static_cast<uint8_t*>(mmap(reinterpret_cast<void*>(0x30000000), 0x4000,
                                              PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
  ASSERT_EQ(stack, reinterpret_cast<uint8_t*>(0x30000000));
  const uint64_t top = 0x30002000, rbp = 0x30003000;
  msem_GuestContext* ctx = msem_CurrentContext();
  FlatSegments(ctx);
  uint64_t frames[3] = {0x1111, 0x2222, 0x3333};
  memcpy(stack + 0x3000 - 24, frames, sizeof frames);  // the enclosing frames' pointers
  for (uint64_t level : {2u, 3u}) {
    ctx->gpr_[kRsp] = top;
    ctx->gpr_[kRbp] = rbp;
    msemx86_Enter(8, level, 0x40);
    const uint64_t frameTemp = top - 8;
    EXPECT_EQ(ctx->gpr_[kRbp], frameTemp);
    EXPECT_EQ(ctx->gpr_[kRsp], top - 8 * (level + 1) - 0x40) << level;
    uint64_t slots[4];
    memcpy(slots, stack + 0x2000 - 32, 32);  // slots[3] = saved rbp, then downwards
    EXPECT_EQ(slots[3], rbp);
    EXPECT_EQ(slots[2], 0x3333u);  // RBP - 8
    if (level == 3) {
      EXPECT_EQ(slots[1], 0x2222u);  // RBP - 16
      EXPECT_EQ(slots[0], frameTemp);
    } else {
      EXPECT_EQ(slots[1], frameTemp);
    }
  }
  // PUSHA with 4-byte operands on a 32-bit stack stores the ESP before the first push.
  FlatSegments(ctx, 0xFFFFFFFF);
  for (int r = 0; r < 8; ++r) ctx->gpr_[r] = 0xAAAA000000000000ull | uint64_t(r) * 0x01010101;
  ctx->gpr_[kRsp] = 0xAAAA000000000000ull | top;
  msemx86_Pusha(4);
  EXPECT_EQ(ctx->gpr_[kRsp], top - 32);  // the upper half cleared with a 32-bit stack
  uint32_t pushed[8];
  memcpy(pushed, stack + 0x2000 - 32, 32);
  EXPECT_EQ(pushed[7], 0u);             // EAX deepest
  EXPECT_EQ(pushed[3], uint32_t(top));  // the original ESP
  EXPECT_EQ(pushed[0], 0x07070707u);    // EDI on top
  // POPA with 2-byte operands replaces the low 16 bits only and skips the saved SP.
  uint16_t words[8] = {0x1007, 0x1006, 0x1005, 0x9999, 0x1003, 0x1002, 0x1001, 0x1000};
  memcpy(stack + 0x1000, words, sizeof words);
  for (int r = 0; r < 8; ++r) ctx->gpr_[r] = 0x5555555555550000ull;
  ctx->gpr_[kRsp] = 0x30001000;
  msemx86_Popa(2);
  for (int r = 0; r < 8; ++r) {
    if (r == kRsp) continue;
    EXPECT_EQ(ctx->gpr_[r], 0x5555555555550000ull | (0x1000u + uint64_t(r))) << r;
  }
  EXPECT_EQ(ctx->gpr_[kRsp], 0x30001010u);
  munmap(stack, 0x4000);
}

TEST(BitRoutines, CountsScansAndFields) {
  msem_GuestContext* ctx = Ctx(0, {1, 1, 0, 1, 1});
  EXPECT_EQ(msemx86_Popcnt(0xFFFFFFFFFFFF0000ull, 2), 0u);  // size 2 ignores bits 16-63
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(ctx->cf_ + ctx->af_ + ctx->sf_ + ctx->pf_, 0);
  EXPECT_EQ(msemx86_Popcnt(0x8000000000000001ull, 8), 2u);
  EXPECT_EQ(ctx->zf_, 0);
  // An 8-byte CRC32 is two 4-byte steps, low half first.
  const uint64_t data = 0x0123456789ABCDEFull;
  EXPECT_EQ(msemx86_Crc32(data, 0x12345678, 8),
            msemx86_Crc32(data >> 32, msemx86_Crc32(uint32_t(data), 0x12345678, 4), 4));
  // The CRC-32C check value: "123456789" with the usual inversions around the instruction's.
  uint64_t eight;
  memcpy(&eight, "12345678", 8);
  EXPECT_EQ(msemx86_Crc32('9', msemx86_Crc32(eight, 0xFFFFFFFF, 8), 1) ^ 0xFFFFFFFFu, 0xE3069283u);
  // BSF of 0 keeps the destination and sets ZF and PF.
  EXPECT_EQ(msemx86_Bsf(0, 0xDEADBEEFCAFEull, 8), 0xDEADBEEFCAFEull);
  EXPECT_EQ(ctx->zf_ + ctx->pf_, 2);
  // BEXTR starting past the operand gives 0 and ZF.
  EXPECT_EQ(msemx86_Bextr(~uint64_t(0), 70 | 8 << 8, 8), 0u);
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(msemx86_Bextr(0xF0F0, 4 | 200 << 8, 4), 0xF0Fu);
  EXPECT_EQ(msemx86_Pdep(0b101, 0xF0, 8), 0x50u);
  EXPECT_EQ(msemx86_Pext(0xABCD, 0xFF00, 8), 0xABu);
  EXPECT_EQ(msemx86_Pdep(~uint64_t(0), ~uint64_t(0), 4), 0xFFFFFFFFu);  // size 4: 32 bits
}

#if !defined(__aarch64__)
// Against this machine's BSF and BSR (and their flags): random values of every size.
TEST(BitRoutines, ScansMatchTheHostCpu) {
  uint64_t x = 0x243F6A8885A308D3ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const uint64_t v = x >> (x & 63);
    for (uint64_t size : {2u, 4u, 8u}) {
      const uint64_t mask = size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
      if ((v & mask) == 0) continue;  // the destination of a zero scan is not defined alike
      uint64_t f, r, want;
      asm("bsf %2, %0\n\tpushfq\n\tpop %1" : "=r"(r), "=r"(f) : "r"(v & mask) : "cc");
      want = r;
      EXPECT_EQ(msemx86_Bsf(v, 0, size), want);
      EXPECT_EQ(msem_CurrentContext()->zf_, (f >> 6) & 1);
      asm("bsr %2, %0\n\tpushfq\n\tpop %1" : "=r"(r), "=r"(f) : "r"(v & mask) : "cc");
      ASSERT_EQ(msemx86_Bsr(v, 0, size), r) << std::hex << v << " " << size;
    }
  }
}
#endif

TEST(Bound, AcceptsTheUpperBoundItself) {
  msem_GuestContext* ctx = msem_CurrentContext();
  FlatSegments(ctx);
  int32_t bounds[2] = {-5, 100};
  ctx->mcall_arg4_ = 4;
  msemx86_Bound(uint64_t(100), uintptr_t(bounds), kMsemSegmentDs);
  msemx86_Bound(uint64_t(int64_t(-5)), uintptr_t(bounds), kMsemSegmentDs);
  int16_t words[2] = {-1, 1};
  ctx->mcall_arg4_ = 2;
  msemx86_Bound(0xFFFF, uintptr_t(words), kMsemSegmentDs);  // -1 as a 16-bit index
}

// The atomic routines' documented results, one thread.
TEST(AtomicRoutines, SingleThreadResults) {
  alignas(16) uint8_t m[32] = {};
  m[0] = 0xFF;
  EXPECT_EQ(msemx86_AtomicRmw(kMsemAtomicAdd, 0, uintptr_t(m), 1), 0x100u);  // new value, 32-bit
  EXPECT_EQ(m[0], 0);
  uint32_t five = 5;
  EXPECT_EQ(uint32_t(msemx86_AtomicRmw(kMsemAtomicRsub, 2, uintptr_t(&five), 0)), uint32_t(-5));
  EXPECT_EQ(five, uint32_t(-5));
  // A misaligned compare-exchange that fails writes nothing and returns the old value.
  memcpy(m + 2, "\x11\x22\x33\x44", 4);
  EXPECT_EQ(msemx86_LockCmpxchg(2, uintptr_t(m + 2), 0, 7), 0x44332211u);
  EXPECT_EQ(memcmp(m + 2, "\x11\x22\x33\x44", 4), 0);
  // Btr of a 16-bit operand takes the index modulo 16.
  uint16_t w = 0xFFFF;
  EXPECT_EQ(msemx86_LockBitOpMem(kMsemLockBtr, uintptr_t(&w), 2, 19), 0xFFFFu);
  EXPECT_EQ(w, 0xFFF7);
  // A failing CMPXCHG8B loads EDX:EAX with the upper halves cleared, leaves the rest.
  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t q = 0x0123456789ABCDEFull;
  ctx->gpr_[kRax] = ctx->gpr_[kRdx] = ctx->gpr_[kRbx] = ctx->gpr_[kRcx] = ~uint64_t(0);
  msemx86_LockCmpxchg8b(uintptr_t(&q));
  EXPECT_EQ(ctx->gpr_[kRax], 0x89ABCDEFu);
  EXPECT_EQ(ctx->gpr_[kRdx], 0x01234567u);
  EXPECT_EQ(ctx->gpr_[kRbx], ~uint64_t(0));
  EXPECT_EQ(ctx->zf_, 0);
  EXPECT_EQ(q, 0x0123456789ABCDEFull);
  // The plain forms go through the segment; equal operands are replaced.
  FlatSegments(ctx);
  ctx->gpr_[kRax] = 0x89ABCDEF;
  ctx->gpr_[kRdx] = 0x01234567;
  ctx->gpr_[kRbx] = 0x1;
  ctx->gpr_[kRcx] = 0x2;
  msemx86_Cmpxchg8b(uintptr_t(&q), kMsemSegmentDs);
  EXPECT_EQ(q, 0x0000000200000001ull);
  EXPECT_EQ(ctx->zf_, 1);
}

#if defined(__aarch64__)
// CMPXCHG16B swaps a 16-byte aligned operand; on one aligned to 8 bytes only, locked or not,
// the CPU raises #GP without touching memory (a native run gives SIGSEGV with SI_KERNEL).
TEST(AtomicRoutines, Cmpxchg16bSwapsAnAlignedOperandAndRaisesGpOnAnyOther) {
  if ((getauxval(AT_HWCAP) & HWCAP_ATOMICS) == 0) GTEST_SKIP() << "no 16-byte compare-and-swap on this host";
  const uint32_t features = gTrapHostFeatures;
  gTrapHostFeatures = kTrapHostFeatureLse;
  msem_GuestContext* ctx = msem_CurrentContext();
  alignas(16) static uint64_t m[6] = {};
  m[0] = 10, m[1] = 20;
  ctx->gpr_[kRax] = 10, ctx->gpr_[kRdx] = 21, ctx->gpr_[kRbx] = 1, ctx->gpr_[kRcx] = 2;
  msemx86_LockCmpxchg16b(uintptr_t(m));
  EXPECT_EQ(ctx->zf_, 0);
  EXPECT_EQ(ctx->gpr_[kRdx], 20u);
  EXPECT_EQ(m[0] + m[1], 30u);
  msemx86_LockCmpxchg16b(uintptr_t(m));
  EXPECT_EQ(ctx->zf_, 1);
  EXPECT_EQ(m[0], 1u);
  EXPECT_EQ(m[1], 2u);

  for (bool locked : {true, false}) {
    const zt_ChildResult r = zt_RunChild([locked] {
      msem_GuestContext* c = msem_CurrentContext();
      FlatSegments(c);
      c->gpr_[kRax] = 10, c->gpr_[kRdx] = 20, c->gpr_[kRbx] = 1, c->gpr_[kRcx] = 2;
      if (locked)
        msemx86_LockCmpxchg16b(uintptr_t(m + 3));
      else
        msemx86_Cmpxchg16b(uintptr_t(m + 3), kMsemSegmentDs);
      printf("no fault\n");
    });
    EXPECT_NE(r.out.find("x86 exception 13 (guest signal 11, code 128)"), std::string::npos)
        << (locked ? "locked: " : "plain: ") << r.out;
  }
  gTrapHostFeatures = features;
}

TEST(Faults, AamOfZeroRaisesDivideErrorAndBoundOutsideRaisesBr) {
  zt_ChildResult r = zt_RunChild([] { msemx86_Aam(0); });
  EXPECT_NE(r.out.find("x86 exception 0 (guest signal 8"), std::string::npos) << r.out;
  r = zt_RunChild([] {
    FlatSegments(msem_CurrentContext());
    static int32_t bounds[2] = {0, 100};
    msem_CurrentContext()->mcall_arg4_ = 4;
    msemx86_Bound(101, uintptr_t(bounds), kMsemSegmentDs);
  });
  EXPECT_NE(r.out.find("x86 exception 5 "), std::string::npos) << r.out;
}

// A misaligned atomic on an unmapped address faults with the lock held and pending_lock_
// naming it; once the fault is handled (the internal-event handler releases what
// pending_lock_ names), another thread's misaligned atomic goes through.
sigjmp_buf gEscape;
void Escape(int) { siglongjmp(gEscape, 1); }
struct FaultRecord {
  uint64_t pendingAtFault = 0;
  uint64_t pendingAfter = 1;
};
void FaultingAtomic(void* arg) {
  FaultRecord* rec = static_cast<FaultRecord*>(arg);
  struct sigaction sa {}, old {};
  sa.sa_handler = Escape;
  sa.sa_flags = SA_NODEFER;
  sigaction(SIGSEGV, &sa, &old);
  void* hole = mmap(nullptr, 0x2000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (sigsetjmp(gEscape, 1) == 0) {
    msemx86_AtomicRmw(kMsemAtomicAdd, 2, uintptr_t(hole) + 0x101, 1);
  } else {
    rec->pendingAtFault = msem_CurrentThreadArea()->pending_lock_;
    msemx86_ReleasePendingAtomicLock();
    rec->pendingAfter = msem_CurrentThreadArea()->pending_lock_;
  }
  sigaction(SIGSEGV, &old, nullptr);
  munmap(hole, 0x2000);
}
void MisalignedAdd(void* arg) { msemx86_AtomicRmw(kMsemAtomicAdd, 3, uintptr_t(arg), 5); }

TEST(AtomicRoutines, AFaultingMisalignedAtomicLeavesTheLockToTheEventHandler) {
  FaultRecord rec;
  zt_BlockThread t;
  zt_StartThreadOnBlock(&t, FaultingAtomic, &rec);
  zt_JoinThreadOnBlock(&t);
  EXPECT_EQ(rec.pendingAtFault, uintptr_t(&gAplUnalignedAtomicLock));
  EXPECT_EQ(rec.pendingAfter, 0u);
  alignas(8) static uint8_t m[16] = {};
  zt_StartThreadOnBlock(&t, MisalignedAdd, m + 3);
  zt_JoinThreadOnBlock(&t);
  uint64_t v;
  memcpy(&v, m + 3, 8);
  EXPECT_EQ(v, 5u);
}
#endif

}  // namespace
