// Bookkeeping of the general- and vector-register caches and of the lazy-flags state: which
// register comes out of each search, what each operation emits, which masks change.
#include <stddef.h>

#include <string>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_encode.h"
#include "mapper/tests/qbarm_regtest.h"
#include "msem/msem_context.h"

#if defined(__aarch64__)
// The fatal stops run in a child process; the host tree has no runtime streams for it.
#include "tests/support/zt_child.h"
#define ZT_FATAL_TESTS 1
#endif

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << r; }
constexpr uint64_t VBit(uint32_t r) { return uint64_t(1) << r; }
constexpr uint32_t MovWord(uint32_t d, uint32_t n) { return 0xAA0003E0u | n << 16 | d; }

// Offsets of the guest-state fields the caches address, from the context's own layout.
constexpr uint32_t QgOffset(uint32_t qg) { return uint32_t(offsetof(msem_GuestContext, gpr_)) + 8 * qg; }
static_assert(QgOffset(QIR_QG_FS_BASE) == offsetof(msem_GuestContext, fs_));
static_assert(QgOffset(QIR_QG_FPSR_TOP) == offsetof(msem_GuestContext, fpsr_top_));
static_assert(QgOffset(QIR_QG_FLAGS_OPCODE) == offsetof(msem_GuestContext, flags_opcode_));

// STR/LDR Xr, [SP, #offset] decoded back into (load, offset, register); an STP/LDP into
// one such access per register.
struct LdSt {
  bool load;
  uint32_t offset;
  uint32_t reg;
  bool operator==(const LdSt&) const = default;
};
bool DecodeLdStX(uint32_t w, LdSt* out) {
  if ((w & 0xFFC003E0u) != 0xF90003E0u && (w & 0xFFC003E0u) != 0xF94003E0u) return false;
  *out = {(w & 0x00400000u) != 0, ((w >> 10) & 0xFFF) * 8, w & 31};
  return true;
}
bool DecodeLdStPairX(uint32_t w, LdSt* first, LdSt* second) {
  if ((w & 0xFFC003E0u) != 0xA90003E0u && (w & 0xFFC003E0u) != 0xA94003E0u) return false;
  const bool load = (w & 0x00400000u) != 0;
  const uint32_t offset = uint32_t(int32_t(w << 10) >> 25) * 8;
  *first = {load, offset, w & 31};
  *second = {load, offset + 8, (w >> 10) & 31};
  return true;
}
std::vector<LdSt> LdStList(const std::vector<uint32_t>& words) {
  std::vector<LdSt> out;
  for (uint32_t w : words) {
    LdSt l, m;
    if (DecodeLdStX(w, &l)) out.push_back(l);
    if (DecodeLdStPairX(w, &l, &m)) out.insert(out.end(), {l, m});
  }
  return out;
}

class RegCache : public zt::Test {
 protected:
  void SetUp() override {
    rig.Clear();
    rig.Start();
  }
  zt_MapperRig& rig = zt_Rig();
  qbarm_MapperState* s = &zt_Rig().st;
  // The bracket of one instruction as the instruction mapper runs it.
  void EndInsn(const qir_Oper* o) {
    qbarm_EndInstructionUses(o, s);
    qbarm_ReleaseTempRegs(s);
    rig.regs().reserved_ = 0;
  }
};

TEST_F(RegCache, BlockStartHasOnlyTheFixedRegistersEntered) {
  const qbarm_RegCache& c = rig.regs();
  uint32_t fixed = 0;
  for (uint32_t qg = 0; qg < kQirGuestRegCount; ++qg) {
    const int32_t r = c.guestMap_[qg];
    if (qg < 16 || qg == QIR_QG_EIP || qg == QIR_QG_FLAGS_ARG1 || qg == QIR_QG_FLAGS_ARG2) {
      ASSERT_GE(r, 11) << kQirGuestRegNames[qg];
      ASSERT_LE(r, 29) << kQirGuestRegNames[qg];
      EXPECT_EQ(c.reverseMap_[r], int32_t(qg));
      EXPECT_EQ(fixed & Bit(uint32_t(r)), 0u) << "two guest registers in X" << r;
      fixed |= Bit(uint32_t(r));
    } else {
      EXPECT_EQ(r, -1) << kQirGuestRegNames[qg];
    }
  }
  EXPECT_EQ(fixed, kQbarmFixedMask);
  EXPECT_EQ(c.dirty_, kQbarmFixedMask);
  EXPECT_EQ(c.free_, kQbarmAllocatableMask);
  EXPECT_EQ(c.cached_ | c.virtual_ | c.temps_ | c.reserved_ | c.flagArgRegs_ | c.cursor_, 0u);
  EXPECT_EQ(c.vec_.free_, 0xFFFFu);
  EXPECT_EQ(c.vec_.heldReg_, -1);
  EXPECT_EQ(c.vec_.laneHolding_, 0u) << "no lane slot names a register";
  EXPECT_EQ(s->flags_.state_, kQbarmFlagsInContext);
  EXPECT_EQ(s->flags_.arg1Reg_, -1);
}

TEST_F(RegCache, TemporariesRotateThroughTheAllocatableRegisters) {
  // X10 is the return-address stack's: never a temporary.
  const int32_t order[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30};
  for (int32_t r : order) EXPECT_EQ(qbarm_AllocTempReg(s), r);
  EXPECT_EQ(rig.regs().free_, 0u);
  EXPECT_EQ(rig.regs().temps_, kQbarmAllocatableMask);
  qbarm_ReleaseTempRegs(s);
  // After X30 the search wraps to X0; after X2 it goes on at X3, not back at X0.
  EXPECT_EQ(qbarm_AllocTempReg(s), 0);
  EXPECT_EQ(qbarm_AllocTempReg(s), 1);
  EXPECT_EQ(qbarm_AllocTempReg(s), 2);
  qbarm_ReleaseTempRegs(s);
  EXPECT_EQ(qbarm_AllocTempReg(s), 3);
  // Reserved registers are never handed out.
  rig.regs().reserved_ = Bit(4) | Bit(5);
  EXPECT_EQ(qbarm_AllocTempReg(s), 6);
  EXPECT_EQ(rig.Mark(), 0u) << "allocation alone emits nothing";
}

TEST_F(RegCache, EvictionStoresOnlyDirtyRegistersAtTheirGuestSlot) {
  // Eleven guest registers cached, as eleven fills; all between uses (evictable).
  for (uint32_t i = 0; i < 11; ++i) {
    const uint32_t m = rig.Mark();
    const int32_t r = qbarm_GetSourceReg(qir_ArgQG(qir_GuestReg(QIR_QG_ES_BASE + i)), s, true);
    EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{qbarm_FillWord(QIR_QG_ES_BASE + i, uint32_t(r))});
    EXPECT_EQ(LdStList(rig.WordsSince(m))[0], (LdSt{true, QgOffset(QIR_QG_ES_BASE + i), uint32_t(r)}));
  }
  qbarm_RegCache& c = rig.regs();
  EXPECT_EQ(c.cached_, kQbarmAllocatableMask);
  EXPECT_EQ(c.free_, 0u);
  c.evictable_ = c.cached_;
  // The cursor has wrapped to X0: X0 (es.base, clean) goes first, without a store.
  uint32_t m = rig.Mark();
  EXPECT_EQ(qbarm_AllocTempReg(s), 0);
  EXPECT_TRUE(rig.WordsSince(m).empty());
  EXPECT_EQ(c.guestMap_[QIR_QG_ES_BASE], -1);
  // X1 (es.limit) made dirty: exactly one STR to its slot.
  c.dirty_ |= Bit(1);
  m = rig.Mark();
  EXPECT_EQ(qbarm_AllocTempReg(s), 1);
  EXPECT_EQ(LdStList(rig.WordsSince(m)), (std::vector<LdSt>{{false, QgOffset(QIR_QG_ES_LIMIT), 1}}));
  EXPECT_EQ(rig.WordsSince(m).size(), 1u);
  // A register the current instruction uses is not evictable.
  c.evictable_ &= ~Bit(2);
  EXPECT_EQ(qbarm_AllocTempReg(s), 3);
}

TEST_F(RegCache, GuestRegistersAbove16AreStoredAtEachDefinition) {
  qir_Block* b = &rig.block;
  rig.Clear();
  qir_Oper* o1 = qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_RAX), qir_ArgQG(QIR_QG_FS_BASE));
  qir_Oper* o2 = qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_FS_BASE), qir_ArgQG(QIR_QG_RBX));
  rig.Start();
  uint32_t m = rig.Mark();
  qbarm_MapByteReverse(o1, true, s);
  EndInsn(o1);
  const int32_t r = rig.regs().guestMap_[QIR_QG_FS_BASE];
  ASSERT_GE(r, 0);
  auto words = rig.WordsSince(m);
  ASSERT_EQ(words.size(), 2u) << "REV, then the store of the definition";
  EXPECT_EQ(words[0], 0xDAC00C00u | 21u << 5 | uint32_t(r));
  EXPECT_EQ(LdStList(words), (std::vector<LdSt>{{false, QgOffset(QIR_QG_FS_BASE), uint32_t(r)}}));
  EXPECT_EQ(rig.regs().dirty_ & Bit(uint32_t(r)), 0u);
  EXPECT_NE(rig.regs().evictable_ & Bit(uint32_t(r)), 0u);
  // Its last use unmaps it; nothing more is stored.
  m = rig.Mark();
  qbarm_MapByteReverse(o2, true, s);
  EndInsn(o2);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0xDAC00C00u | uint32_t(r) << 5 | 27});
  EXPECT_EQ(rig.regs().guestMap_[QIR_QG_FS_BASE], -1);
  EXPECT_EQ(rig.regs().cached_, 0u);
  EXPECT_EQ(rig.regs().free_, kQbarmAllocatableMask);
  EXPECT_NE(rig.regs().dirty_ & Bit(27), 0u) << "the fixed rbx is newer than its slot";
}

TEST_F(RegCache, GuestRegister16StaysDirtyUntilWriteBackOrItsLastReference) {
  qir_Block* b = &rig.block;
  rig.Clear();
  const qir_Arg top = qir_ArgQG(QIR_QG_FPSR_TOP);
  qir_Oper* o1 = qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_RAX), top);
  qir_Oper* o2 = qir_Emit1(b, QIR_REV64, top, qir_ArgQG(QIR_QG_RBX));
  qir_Oper* o3 = qir_Emit1(b, QIR_REV64, qir_ArgQG(QIR_QG_RCX), top);
  rig.Start();
  qbarm_MapByteReverse(o1, true, s);
  EndInsn(o1);
  const uint32_t r = uint32_t(rig.regs().guestMap_[QIR_QG_FPSR_TOP]);
  EXPECT_TRUE(LdStList(rig.WordsSince(0)).empty()) << "no store per definition";
  EXPECT_NE(rig.regs().dirty_ & Bit(r), 0u);
  // A write-back before an exit stores it and keeps it mapped, clean.
  uint32_t m = rig.Mark();
  qbarm_WriteBackDirtyRegs(s);
  EXPECT_EQ(LdStList(rig.WordsSince(m)), (std::vector<LdSt>{{false, QgOffset(QIR_QG_FPSR_TOP), r}}));
  EXPECT_EQ(rig.regs().guestMap_[QIR_QG_FPSR_TOP], int32_t(r));
  EXPECT_EQ(rig.regs().dirty_ & Bit(r), 0u);
  m = rig.Mark();
  qbarm_WriteBackDirtyRegs(s);
  EXPECT_EQ(rig.Mark(), m) << "nothing dirty left";
  qbarm_MapByteReverse(o2, true, s);
  EndInsn(o2);
  // The last definition: nothing remains, so it is stored now and the register freed.
  m = rig.Mark();
  qbarm_MapByteReverse(o3, true, s);
  EndInsn(o3);
  EXPECT_EQ(LdStList(rig.WordsSince(m)), (std::vector<LdSt>{{false, QgOffset(QIR_QG_FPSR_TOP), r}}));
  EXPECT_EQ(rig.regs().guestMap_[QIR_QG_FPSR_TOP], -1);
  EXPECT_EQ(rig.regs().free_, kQbarmAllocatableMask);
}

TEST_F(RegCache, CallsStoreOnlyDirtyCallClobberedFixedRegistersAndReloadAll) {
  // At block start every fixed register is dirty: the eight X11-X18 are stored, after the
  // return-address stack's top (X10), which every call stores and reloads.
  uint32_t m = rig.Mark();
  qbarm_SaveFixedRegs(s);
  std::vector<LdSt> expected{{false, MSEM_CTX_RAS_TOP, kQbarmRasReg}};
  for (uint32_t i = 11; i < 19; ++i) {
    const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[i];
    expected.push_back({false, QgOffset(f.qg_), f.host_});
  }
  EXPECT_EQ(LdStList(rig.WordsSince(m)), expected);
  EXPECT_EQ(rig.regs().dirty_, kQbarmFixedMask & ~0x7F800u) << "X19-X29 are never stored here";
  // Only r9 (X17) defined since: one store. All eight are reloaded.
  rig.Clear();
  qir_Oper* o = qir_Emit1(&rig.block, QIR_REV64, qir_ArgQG(QIR_QG_RAX), qir_ArgQG(QIR_QG_R9));
  qbarm_MapByteReverse(o, true, s);
  EndInsn(o);
  m = rig.Mark();
  qbarm_SaveFixedRegs(s);
  EXPECT_EQ(LdStList(rig.WordsSince(m)),
            (std::vector<LdSt>{{false, MSEM_CTX_RAS_TOP, kQbarmRasReg}, {false, QgOffset(QIR_QG_R9), 17}}));
  m = rig.Mark();
  qbarm_ReloadFixedRegs(s);
  for (LdSt& e : expected) e.load = true;
  EXPECT_EQ(LdStList(rig.WordsSince(m)), expected);
  // Neighbouring slots go in pairs: X10, X17-X16, X15-X14, X13-X12, X11, X18 (eip's slot
  // has no neighbour among them).
  EXPECT_EQ(rig.WordsSince(m).size(), 6u);
}

// A definition of a fixed guest register marks its own home dirty and no other: after a
// call's save every call-clobbered home is clean, so each definition shows alone.
TEST_F(RegCache, FixedDefinitionDirtiesOnlyItsOwnHome) {
  constexpr uint32_t kClobbered = 0x7F800u;
  for (uint32_t i = 0; i < kQbarmFixedRegs.callerSavedCount_; ++i) {
    const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[kQbarmFixedRegs.firstCallerSaved_ + i];
    rig.Clear();
    qir_Oper* o = qir_Emit1(&rig.block, QIR_REV64, qir_ArgQG(QIR_QG_RAX), qir_ArgQG(qir_GuestReg(f.qg_)));
    rig.Start();
    qbarm_SaveFixedRegs(s);
    ASSERT_EQ(rig.regs().dirty_ & kClobbered, 0u);
    qbarm_MapByteReverse(o, true, s);
    EndInsn(o);
    EXPECT_EQ(rig.regs().dirty_ & kClobbered, Bit(f.host_)) << kQirGuestRegNames[f.qg_];
    EXPECT_EQ(rig.regs().guestMap_[f.qg_], int32_t(f.host_)) << kQirGuestRegNames[f.qg_];
  }
}

TEST_F(RegCache, FlushForgetsEveryCachedRegisterStoringTheDirtyOnes) {
  const int32_t a = qbarm_AllocGuestReg(QIR_QG_CS_BASE, s);
  const int32_t b = qbarm_AllocGuestReg(QIR_QG_FPSR_TOP, s);
  const int32_t c = qbarm_AllocGuestReg(QIR_QG_GS_BASE, s);
  rig.regs().dirty_ |= Bit(uint32_t(b)) | Bit(uint32_t(c));
  const uint32_t m = rig.Mark();
  qbarm_FlushCachedRegs(s);
  EXPECT_EQ(LdStList(rig.WordsSince(m)),
            (std::vector<LdSt>{{false, QgOffset(QIR_QG_FPSR_TOP), uint32_t(b)},
                               {false, QgOffset(QIR_QG_GS_BASE), uint32_t(c)}}));
  EXPECT_EQ(rig.regs().cached_, 0u);
  EXPECT_EQ(rig.regs().free_, kQbarmAllocatableMask);
  for (uint32_t qg : {QIR_QG_CS_BASE, QIR_QG_FPSR_TOP, QIR_QG_GS_BASE}) EXPECT_EQ(rig.regs().guestMap_[qg], -1);
  (void)a;
}

TEST_F(RegCache, FreeingX0MovesItsValueToAnotherRegister) {
  qir_Block* b = &rig.block;
  rig.Clear();
  const qir_Arg v = qir_NewVreg(b);
  qir_Oper* def = qir_Emit1(b, QIR_LZCNT64, qir_ArgQG(QIR_QG_RAX), v);
  qir_Emit1(b, QIR_REV64, v, qir_ArgQG(QIR_QG_RBX));
  rig.Start();
  qbarm_MapCountLeadingZeros(def, true, s);
  EndInsn(def);
  ASSERT_EQ(rig.regs().vregs_[0].kind_, uint32_t(kQbarmVregGpr));
  ASSERT_EQ(rig.regs().vregs_[0].reg_, 0u);
  uint32_t m = rig.Mark();
  EXPECT_EQ(qbarm_FreeHostReg(0, s), 1);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{MovWord(1, 0)});
  EXPECT_EQ(rig.regs().vregs_[0].reg_, 1u);
  EXPECT_EQ(rig.regs().virtual_, Bit(1));
  EXPECT_EQ(rig.regs().reverseMap_[1], 0);
  EXPECT_NE(rig.regs().free_ & Bit(0), 0u);
  // A cached, dirty guest register is written back instead.
  const int32_t r = qbarm_AllocGuestReg(QIR_QG_FS_BASE, s);
  rig.regs().dirty_ |= Bit(uint32_t(r));
  m = rig.Mark();
  EXPECT_EQ(qbarm_FreeHostReg(uint32_t(r), s), 1);
  EXPECT_EQ(LdStList(rig.WordsSince(m)), (std::vector<LdSt>{{false, QgOffset(QIR_QG_FS_BASE), uint32_t(r)}}));
  EXPECT_EQ(rig.regs().guestMap_[QIR_QG_FS_BASE], -1);
  // Nothing can take the V over: reported, not emitted.
  rig.regs().free_ = 0;
  m = rig.Mark();
  EXPECT_EQ(qbarm_FreeHostReg(1, s), 0);
  EXPECT_EQ(rig.Mark(), m);
}

TEST_F(RegCache, ConstantsComeInTemporariesWithTheirWidth) {
  rig.Clear();
  const qir_Arg big = qir_MakeLiteral(&rig.block, 0x123456789ABCDEF0ull);
  rig.Start();
  uint32_t m = rig.Mark();
  const int32_t t = qbarm_GetSourceReg(big, s, false);
  EXPECT_NE(rig.regs().temps_ & Bit(uint32_t(t)), 0u);
  // 32 bits: 0x9ABCDEF0 = MOVZ #0xDEF0; MOVK #0x9ABC, LSL #16.
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{0xD29BDE00u | uint32_t(t), 0xF2B35780u | uint32_t(t)}));
  m = rig.Mark();
  EXPECT_EQ(qbarm_GetSourceRegInto(big, s, 7), 7);
  EXPECT_EQ(rig.WordsSince(m).size(), 4u) << "all 64 bits into the preferred register";
  // An unmapped guest register filled into the preferred register stays unmapped.
  m = rig.Mark();
  EXPECT_EQ(qbarm_GetSourceRegInto(qir_ArgQG(QIR_QG_SS_BASE), s, 9), 9);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{qbarm_FillWord(QIR_QG_SS_BASE, 9)});
  EXPECT_EQ(rig.regs().guestMap_[QIR_QG_SS_BASE], -1);
  EXPECT_EQ(qbarm_GetSourceReg(qir_ArgSimdG(1), s, true), -1);
}

#if ZT_FATAL_TESTS
// ---- The mend: an exhausted register file stops the translation -----------------------------

TEST_F(RegCache, AnExhaustedRegisterFileIsFatalNotRegisterMinusOne) {
  struct Case {
    const char* what;
    void (*run)(qbarm_MapperState*);
    const char* message;
  };
  const Case cases[] = {
      {"temporary", [](qbarm_MapperState* st) { qbarm_AllocTempReg(st); },
       "qbarm: no allocatable general register left"},
      {"guest register", [](qbarm_MapperState* st) { qbarm_AllocGuestReg(QIR_QG_FS_BASE, st); },
       "qbarm: no allocatable general register left"},
      {"vector temporary", [](qbarm_MapperState* st) { qbarm_AllocVectorTemp(&st->regs_.vec_); },
       "qbarm: no allocatable vector register left"},
  };
  for (const Case& k : cases) {
    zt_ChildResult r = zt_RunChild([&] {
      qbarm_RegCache& c = s->regs_;
      // Everything taken: V values in X0-X5, the instruction's own cached operands in
      // X6-X9 (not evictable), a reserved X30 (X10 is the return-address stack's, outside
      // the pool); V0-V15 hold V values.
      c.free_ = 0;
      c.virtual_ = 0x3F;
      c.cached_ = 0x3C0;
      c.evictable_ = 0;
      c.reserved_ = Bit(30);
      c.vec_.free_ = 0;
      c.vec_.virtual_ = 0xFFFF;
      k.run(s);
    });
    EXPECT_EQ(r.status, 1) << k.what;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << k.what << ": " << r.out;
    EXPECT_NE(r.out.find("zor_Error at mapper/qbarm_"), std::string::npos) << r.out;
  }
}

TEST_F(RegCache, AVirtualRegisterWithoutARegisterIsFatal) {
  rig.Clear();
  const qir_Arg v = qir_NewVreg(&rig.block);
  rig.Start();
  zt_ChildResult r = zt_RunChild([&] { qbarm_GetSourceReg(v, s, true); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qbarm: virtual register V0 read without a general register"), std::string::npos) << r.out;
}

#endif

// ---- Lazy flags ------------------------------------------------------------------------------

class LazyFlags : public RegCache {};

TEST_F(LazyFlags, ATemporaryOperandGoesHomeACachedOneStaysUntilItsRegisterIsTaken) {
  qbarm_LazyFlags& f = s->flags_;
  const int32_t t = qbarm_AllocTempReg(s);
  const int32_t g = qbarm_AllocGuestReg(QIR_QG_FS_BASE, s);
  uint32_t m = rig.Mark();
  qbarm_SetLazyFlags(QIR_OCP_SUB64, nullptr, t, g, s);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{MovWord(19, uint32_t(t))});
  EXPECT_EQ(f.state_, kQbarmFlagsPending);
  EXPECT_EQ(f.pendingOcp_, int32_t(QIR_OCP_SUB64));
  EXPECT_EQ(f.dirty_, 1);
  EXPECT_EQ(f.arg1Reg_, 19);
  EXPECT_EQ(f.arg2Reg_, g);
  EXPECT_EQ(rig.regs().flagArgRegs_, Bit(19) | Bit(uint32_t(g)));
  // The cached register taken for something else: its operand is copied home first (after
  // the write-back of the guest register, which reads the same register).
  rig.regs().evictable_ = Bit(uint32_t(g));
  rig.regs().dirty_ |= Bit(uint32_t(g));
  rig.regs().free_ = 0;
  m = rig.Mark();
  EXPECT_EQ(qbarm_AllocTempReg(s), g);
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{qbarm_SpillWord(QIR_QG_FS_BASE, uint32_t(g)),
                                                      MovWord(20, uint32_t(g))}));
  EXPECT_EQ(f.arg2Reg_, 20);
  EXPECT_EQ(rig.regs().flagArgRegs_, Bit(19) | Bit(20));
}

TEST_F(LazyFlags, OperandsInLastingRegistersAreRecordedWhereTheyAre) {
  rig.Clear();
  const qir_Arg v = qir_NewVreg(&rig.block);
  qir_Oper* def = qir_Emit1(&rig.block, QIR_LZCNT64, qir_ArgQG(QIR_QG_RAX), v);
  qir_Emit1(&rig.block, QIR_REV64, v, qir_ArgQG(QIR_QG_RBX));
  rig.Start();
  qbarm_MapCountLeadingZeros(def, true, s);
  const uint32_t m = rig.Mark();
  // rax (fixed X21) and a V: no copies. A logic OCP has one operand: operand 2 stays unset.
  qbarm_SetLazyFlags(QIR_OCP_ADD64, nullptr, 21, int32_t(rig.regs().vregs_[0].reg_), s);
  EXPECT_EQ(rig.Mark(), m);
  EXPECT_EQ(s->flags_.arg1Reg_, 21);
  EXPECT_EQ(s->flags_.arg2Reg_, int32_t(rig.regs().vregs_[0].reg_));
  qbarm_SetLazyFlags(QIR_OCP_LOGIC32, nullptr, 21, 5, s);
  EXPECT_EQ(s->flags_.arg2Reg_, -1);
  EXPECT_EQ(rig.regs().flagArgRegs_, Bit(21));
  // Overwriting rax moves the operand home first.
  qbarm_MoveFlagArgOff(21, s);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{MovWord(19, 21)});
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
}

TEST_F(LazyFlags, AResultWrittenOverAnOperandMovesTheOperandHomeFirst) {
  rig.Clear();
  qir_Oper* o = qir_Emit1(&rig.block, QIR_REV64, qir_ArgQG(QIR_QG_RBX), qir_ArgQG(QIR_QG_RAX));
  rig.Start();
  qbarm_SetLazyFlags(QIR_OCP_ADD64, nullptr, 21, 22, s);  // rax, rdx
  const uint32_t m = rig.Mark();
  qbarm_MapByteReverse(o, true, s);
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{MovWord(19, 21), 0xDAC00C00u | 27u << 5 | 21}));
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  EXPECT_EQ(s->flags_.arg2Reg_, 22);
}

// A V recorded as an operand dies; its register is free but still holds the operand. Moving
// another V into it (to empty X1 for a call) must first take the operand home.
TEST_F(LazyFlags, FreeingARegisterNeverOverwritesAnOperand) {
  rig.Clear();
  const qir_Arg v0 = qir_NewVreg(&rig.block), v1 = qir_NewVreg(&rig.block);
  qir_Oper* d0 = qir_Emit1(&rig.block, QIR_LZCNT64, qir_ArgQG(QIR_QG_RAX), v0);
  qir_Oper* d1 = qir_Emit1(&rig.block, QIR_LZCNT64, qir_ArgQG(QIR_QG_RCX), v1);
  qir_Emit1(&rig.block, QIR_REV64, v1, qir_ArgQG(QIR_QG_RBX));
  rig.Start();
  qbarm_MapCountLeadingZeros(d0, true, s);  // V0 in X0
  qbarm_SetLazyFlags(QIR_OCP_LOGIC64, d0, 0, -1, s);
  EXPECT_EQ(s->flags_.arg1Reg_, 0) << "a V keeps its value: recorded where it is";
  qbarm_EndInstructionUses(d0, s);  // V0 has no uses: X0 is free again
  EXPECT_NE(rig.regs().free_ & Bit(0), 0u);
  qbarm_MapCountLeadingZeros(d1, true, s);  // V1 in X1
  qbarm_EndInstructionUses(d1, s);
  rig.regs().cursor_ = 0;
  const uint32_t m = rig.Mark();
  EXPECT_EQ(qbarm_FreeHostReg(1, s), 1);
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{MovWord(19, 0), MovWord(0, 1)}));
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  EXPECT_EQ(rig.regs().vregs_[1].reg_, 0u);
}

TEST_F(LazyFlags, CommittingTwiceStoresTheCodeOnce) {
  qbarm_SetLazyFlags(QIR_OCP_ADD32, nullptr, 21, 22, s);
  uint32_t m = rig.Mark();
  qbarm_CommitLazyFlags(s);
  auto words = rig.WordsSince(m);
  ASSERT_EQ(words.size(), 4u) << "MOVZ of the code, STR to the OCP slot, both operands home";
  const uint32_t t = words[1] & 31;
  EXPECT_EQ(words[0] & 31, t) << "the code is loaded into the register stored";
  EXPECT_EQ(LdStList({words[1]}), (std::vector<LdSt>{{false, uint32_t(offsetof(msem_GuestContext, flags_opcode_)), t}}));
  EXPECT_EQ(words[2], MovWord(19, 21));
  EXPECT_EQ(words[3], MovWord(20, 22));
  EXPECT_EQ(s->flags_.dirty_, 0);
  EXPECT_EQ(s->flags_.state_, kQbarmFlagsPending) << "a commit leaves the state as it is";
  EXPECT_EQ(rig.regs().temps_, 0u) << "the code's temporary is released";
  m = rig.Mark();
  qbarm_CommitLazyFlags(s);
  EXPECT_EQ(rig.Mark(), m);
}

TEST_F(LazyFlags, SetflagWritesItsByteAndMaterialises) {
  rig.Clear();
  qir_Oper* o = qir_Emit3(&rig.block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SETFLAG), qir_ArgS(2), kQirNoArg, kQirNoArg);
  rig.Start();
  qbarm_SetLazyFlags(QIR_OCP_SUB64, nullptr, 21, 22, s);
  const uint32_t m = rig.Mark();
  qbarm_SetLazyFlags(QIR_OCP_SETFLAG, o, 3, 7, s);
  // STRB W7, [SP, #0x422]
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0x39000000u | 0x422u << 10 | 0x3E0u | 7});
  EXPECT_EQ(s->flags_.state_, kQbarmFlagsMaterialized);
  EXPECT_EQ(s->flags_.pendingOcp_, 0);
  EXPECT_EQ(s->flags_.dirty_, 1);
  EXPECT_EQ(s->flags_.arg1Reg_, -1);
  EXPECT_EQ(s->flags_.arg2Reg_, -1);
  EXPECT_EQ(rig.regs().flagArgRegs_, 0u);
}

TEST_F(LazyFlags, ACalcflagsOperRecordsItsThirdOperand) {
  rig.Clear();
  const qir_Arg count = qir_ArgS(5);
  qir_Oper* o = qir_Emit3(&rig.block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_X86_SHL32), qir_ArgQG(QIR_QG_RAX), count, kQirNoArg);
  rig.Start();
  qbarm_SetLazyFlags(QIR_OCP_X86_SHL32, o, 21, 26, s);
  EXPECT_EQ(s->flags_.calcflagsOperand_, count);
  qbarm_SetLazyFlags(QIR_OCP_ADD64, nullptr, 21, 26, s);
  EXPECT_EQ(s->flags_.calcflagsOperand_, 0u);
}

TEST_F(LazyFlags, AnOperandUnderEvaluationIsReserved) {
  const int32_t t = qbarm_AllocGuestReg(QIR_QG_FS_BASE, s);  // X0
  qbarm_SetFlagArg1Reg(t, s);
  EXPECT_EQ(qbarm_GetFlagArg1Reg(s), t);
  EXPECT_EQ(rig.regs().reserved_, Bit(uint32_t(t)));
#if ZT_FATAL_TESTS
  rig.regs().evictable_ = Bit(uint32_t(t));
  rig.regs().free_ = 0;
  rig.regs().temps_ = kQbarmAllocatableMask & ~Bit(uint32_t(t));
  zt_ChildResult r = zt_RunChild([&] { qbarm_AllocTempReg(s); });
  EXPECT_EQ(r.status, 1) << "the reserved operand register is not evicted";
#endif
  // Home, it needs no reservation.
  rig.Start();
  qbarm_SetFlagArg1Reg(19, s);
  EXPECT_EQ(qbarm_GetFlagArg1Reg(s), 19);
  EXPECT_EQ(rig.regs().reserved_, 0u);
}

TEST_F(LazyFlags, OperandsSittingInEachOthersHomeAreExchanged) {
  // The guest's own flag-operand registers read as sources: operand 1 in X20, operand 2 in X19.
  qbarm_SetLazyFlags(QIR_OCP_SUB64, nullptr, 20, 19, s);
  EXPECT_EQ(s->flags_.arg1Reg_, 20);
  EXPECT_EQ(s->flags_.arg2Reg_, 19);
  const uint32_t m = rig.Mark();
  qbarm_HomeFlagArgs(s);
  const uint32_t eor = 0xCA000000u;
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{eor | 20u << 16 | 19u << 5 | 19, eor | 19u << 16 | 20u << 5 | 20,
                                                      eor | 20u << 16 | 19u << 5 | 19}));
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  EXPECT_EQ(s->flags_.arg2Reg_, 20);
}

TEST_F(LazyFlags, StatesAcrossAnInstructionSequence) {
  rig.Clear();
  qir_Oper* setflag = qir_Emit3(&rig.block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SETFLAG), qir_ArgS(0), kQirNoArg, kQirNoArg);
  rig.Start();
  struct Step {
    const char* what;
    void (*run)(qbarm_MapperState*, qir_Oper*);
    int32_t state, ocp;
    uint8_t dirty;
  };
  const Step steps[] = {
      {"block start", [](qbarm_MapperState*, qir_Oper*) {}, kQbarmFlagsInContext, 0, 0},
      {"add64", [](qbarm_MapperState* st, qir_Oper*) { qbarm_SetLazyFlags(QIR_OCP_ADD64, nullptr, 21, 22, st); },
       kQbarmFlagsPending, QIR_OCP_ADD64, 1},
      {"commit", [](qbarm_MapperState* st, qir_Oper*) { qbarm_CommitLazyFlags(st); }, kQbarmFlagsPending,
       QIR_OCP_ADD64, 0},
      {"inc32", [](qbarm_MapperState* st, qir_Oper*) { qbarm_SetLazyFlags(QIR_OCP_X86_INC32, nullptr, 26, -1, st); },
       kQbarmFlagsPending, QIR_OCP_X86_INC32, 1},
      {"setflag", [](qbarm_MapperState* st, qir_Oper* o) { qbarm_SetLazyFlags(QIR_OCP_SETFLAG, o, -1, 4, st); },
       kQbarmFlagsMaterialized, 0, 1},
      {"commit of materialised flags", [](qbarm_MapperState* st, qir_Oper*) { qbarm_CommitLazyFlags(st); },
       kQbarmFlagsMaterialized, 0, 0},
      {"enter with no live flags", [](qbarm_MapperState* st, qir_Oper*) { qbarm_EnterLazyFlags(0, st); },
       kQbarmFlagsMaterialized, 0, 1},
      {"enter with the live-out flags", [](qbarm_MapperState* st, qir_Oper*) { qbarm_EnterLazyFlags(kQirX86Flags, st); },
       kQbarmFlagsInContext, 0, 0},
      {"enter with some flags", [](qbarm_MapperState* st, qir_Oper*) { qbarm_EnterLazyFlags(QIR_FLAG_Z, st); },
       kQbarmFlagsMaterialized, 0, 1},
  };
  rig.block.liveOutFlags_ = kQirX86Flags;
  for (const Step& step : steps) {
    step.run(s, setflag);
    EXPECT_EQ(s->flags_.state_, step.state) << step.what;
    EXPECT_EQ(s->flags_.pendingOcp_, step.ocp) << step.what;
    EXPECT_EQ(s->flags_.dirty_, step.dirty) << step.what;
  }
}

TEST_F(LazyFlags, EnterWithTheLiveOutMaskLeavesTheFlagsInTheGuestState) {
  rig.block.liveOutFlags_ = kQirX86Flags;
  const uint32_t m = rig.Mark();
  qbarm_EnterLazyFlags(kQirX86Flags, s);
  EXPECT_EQ(rig.Mark(), m);
  EXPECT_EQ(s->flags_.state_, kQbarmFlagsInContext);
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  EXPECT_EQ(s->flags_.arg2Reg_, 20);
  EXPECT_EQ(s->flags_.dirty_, 0);
  EXPECT_EQ(rig.regs().flagArgRegs_, Bit(19) | Bit(20));
  // Any other mask computes those flags now: one macrocall with the operands as arguments.
  qbarm_EnterLazyFlags(QIR_FLAG_XC, s);
  const qbarm_RelocList* relocs = reinterpret_cast<const qbarm_RelocList*>(rig.relocs);
  ASSERT_EQ(relocs->count, 1u);
  EXPECT_EQ(relocs->records()[0].target, 289);
  EXPECT_EQ(s->flags_.arg1Reg_, -1);
  EXPECT_EQ(rig.regs().flagArgRegs_, 0u);
  EXPECT_EQ(rig.regs().reserved_, 0u) << "X0 was stored to the flag byte; nothing holds it";
}

TEST_F(LazyFlags, TestFlagByteComparesTheStoredByteWithOne) {
  const uint32_t m = rig.Mark();
  qbarm_TestFlagByte(4, s);
  auto w = rig.WordsSince(m);
  ASSERT_EQ(w.size(), 2u);
  const uint32_t t = w[0] & 31;
  EXPECT_EQ(w[0], 0x39400000u | uint32_t(offsetof(msem_GuestContext, of_)) << 10 | 0x3E0u | t);
  EXPECT_EQ(w[1], 0xF100041Fu | t << 5);
  EXPECT_EQ(rig.regs().temps_, 0u);
  EXPECT_EQ(rig.regs().free_, kQbarmAllocatableMask);
}

// ---- Vector-register cache ---------------------------------------------------------------------

class VectorCache : public RegCache {
 protected:
  const qbarm_LaneSlot& Slot(uint32_t k, uint32_t j) { return rig.regs().lanes_[4 * k + j]; }
  // A vector temporary recorded as the scalar result in lane 0 of XMMk.
  uint32_t ScalarWrite(uint32_t k, uint32_t bytes) {
    const uint32_t r = qbarm_AllocVectorTemp(&rig.vec());
    qbarm_DiscardXmmLanes(&rig.vec(), k, bytes);
    qbarm_SetXmmLaneSlot(&rig.vec(), k, r, bytes);
    return r;
  }
};

TEST_F(VectorCache, ADoubleOverACachedSingleDiscardsItWithoutWriteBack) {
  const uint32_t single = ScalarWrite(3, 4);
  EXPECT_EQ(Slot(3, 0).reg_, int32_t(single));
  EXPECT_EQ(rig.vec().laneHolding_, VBit(single));
  const uint32_t m = rig.Mark();
  const uint32_t dbl = ScalarWrite(3, 8);
  EXPECT_EQ(rig.Mark(), m) << "no insert of the single";
  EXPECT_EQ(Slot(3, 0).reg_, int32_t(dbl));
  EXPECT_EQ(Slot(3, 0).bytes_, 8);
  EXPECT_EQ(rig.vec().laneHolding_, VBit(dbl));
  EXPECT_NE(rig.vec().free_ & VBit(single), 0u);
}

TEST_F(VectorCache, ASingleOverACachedDoubleInsertsTheDoubleFirst) {
  const uint32_t dbl = ScalarWrite(3, 8);
  const uint32_t m = rig.Mark();
  const uint32_t single = ScalarWrite(3, 4);
  // INS V19.D[0], Vdbl.D[0]
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0x6E080400u | dbl << 5 | 19});
  EXPECT_EQ(Slot(3, 0).reg_, int32_t(single));
  EXPECT_EQ(Slot(3, 0).bytes_, 4);
}

TEST_F(VectorCache, UsingTheWholeRegisterInsertsEveryDirtyLane) {
  const uint32_t a = ScalarWrite(3, 4);
  rig.Clear();
  qir_Oper* o = qir_Emit2Fmt(&rig.block, QIR_PXOR, qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0), qir_ArgSimdG(3),
                             qir_ArgSimdG(4), qir_ArgSimdG(3));
  const uint32_t m = rig.Mark();
  EXPECT_EQ(qbarm_GetVectorOperandReg(o, s), 19);
  // INS V19.S[0], Va.S[0]
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0x6E040400u | a << 5 | 19});
  EXPECT_EQ(Slot(3, 0).reg_, -1);
  EXPECT_EQ(rig.vec().laneHolding_, 0u);
  EXPECT_NE(rig.vec().free_ & VBit(a), 0u);
}

TEST_F(VectorCache, AScalarOperationReadsItsLaneFromTheSlot) {
  const uint32_t a = ScalarWrite(5, 8);
  qbarm_ReleaseVectorTemps(&rig.vec());
  rig.Clear();
  // A scalar double add (element code 3, float, scalar) reading XMM5.
  qir_Oper* o = qir_Emit2Fmt(&rig.block, QIR_PADD, qir_MakeSimdFormatArg(3, 1, 0, 0, 0, 1), qir_ArgSimdG(5),
                             qir_ArgSimdG(6), qir_ArgSimdG(5));
  const uint32_t m = rig.Mark();
  EXPECT_EQ(qbarm_GetVectorOperandReg(o, s), int32_t(a));
  EXPECT_EQ(rig.Mark(), m);
  EXPECT_EQ(rig.vec().inUse_, VBit(a));
  // Its result replaces the lane while the old value is still being read: the register is
  // freed only at the end of the instruction.
  qbarm_DiscardXmmLanes(&rig.vec(), 5, 8);
  EXPECT_EQ(rig.vec().free_ & VBit(a), 0u);
  EXPECT_EQ(rig.vec().deferredFree_, VBit(a));
  qbarm_ReleaseVectorTemps(&rig.vec());
  EXPECT_NE(rig.vec().free_ & VBit(a), 0u);
  // A single-precision read of a double slot takes the home register instead.
  ScalarWrite(5, 8);
  qir_Oper* single = qir_Emit2Fmt(&rig.block, QIR_PADD, qir_MakeSimdFormatArg(2, 1, 0, 0, 0, 1), qir_ArgSimdG(5),
                                  qir_ArgSimdG(6), qir_ArgSimdG(5));
  EXPECT_EQ(qbarm_GetVectorOperandReg(single, s), 21);
}

TEST_F(VectorCache, AFullFileSpillsTheFirstRegisterNamedByFewerThanTwoSlots) {
  qbarm_VectorMasks& v = rig.vec();
  // V0-V12 hold V values; V13 holds XMM1 and XMM2 (two slots); V14 holds XMM7; V15 is a
  // temporary of the current instruction.
  for (uint32_t r = 0; r < 13; ++r) {
    v.free_ &= ~VBit(r);
    v.virtual_ |= VBit(r);
  }
  ScalarWrite(1, 4);
  qbarm_SetXmmLaneSlot(&v, 2, 13, 4);
  ScalarWrite(7, 16);
  EXPECT_EQ(qbarm_AllocVectorTemp(&v), 15u);
  EXPECT_EQ(rig.regs().vecRefCounts_[13], 2u);
  ASSERT_EQ(v.free_, 0u);
  const uint32_t m = rig.Mark();
  const uint32_t r = qbarm_AllocVectorTemp(&v);
  EXPECT_EQ(r, 14u);
  // ORR V23.16B, V14.16B, V14.16B
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0x4EA01C00u | 14u << 16 | 14u << 5 | 23});
  EXPECT_EQ(Slot(7, 0).reg_, -1);
  EXPECT_EQ(v.laneHolding_, VBit(13));
}

TEST_F(VectorCache, FlushingWritesEachDirtySlotOnceAndEmptiesAll) {
  const uint32_t a = ScalarWrite(0, 4), b = ScalarWrite(9, 8), c = ScalarWrite(15, 16);
  uint32_t m = rig.Mark();
  qbarm_FlushVectorSlots(&rig.vec());
  EXPECT_EQ(rig.WordsSince(m), (std::vector<uint32_t>{0x6E040400u | a << 5 | 16, 0x6E080400u | b << 5 | 25,
                                                      0x4EA01C00u | c << 16 | c << 5 | 31}));
  EXPECT_EQ(rig.vec().laneHolding_, 0u);
  for (uint32_t r : {a, b, c}) EXPECT_EQ(rig.regs().vecRefCounts_[r], 0u);
  m = rig.Mark();
  qbarm_FlushVectorSlots(&rig.vec());
  EXPECT_EQ(rig.Mark(), m);
}

TEST_F(VectorCache, TheLastUseOfAGuestVectorRegisterFlushesItsSlots) {
  rig.Clear();
  qir_Oper* o = qir_Emit2Fmt(&rig.block, QIR_PXOR, qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0), qir_ArgSimdG(2),
                             qir_ArgSimdG(2), qir_ArgSimdG(2));
  rig.Start();
  rig.block.simdgDefCounts_[2] = 0;  // this oper's definition already counted down
  const uint32_t a = ScalarWrite(2, 4);
  const uint32_t m = rig.Mark();
  qbarm_EndInstructionUses(o, s);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0x6E040400u | a << 5 | 18});
  EXPECT_EQ(rig.vec().laneHolding_, 0u);
}

TEST_F(VectorCache, AVectorValueReleasedKeepsARegisterTheLanesStillName) {
  qbarm_VectorMasks& v = rig.vec();
  const uint32_t a = qbarm_AllocVectorTemp(&v), b = qbarm_AllocVectorTemp(&v);
  qbarm_ReleaseVectorTemps(&v);
  for (uint32_t r : {a, b}) {
    v.free_ &= ~VBit(r);
    v.virtual_ |= VBit(r);
  }
  rig.regs().vregs_[0] = {kQbarmVregVec16, a};
  rig.regs().vregs_[1] = {kQbarmVregVec4, b};
  qbarm_SetXmmLaneSlot(&v, 4, b, 4);  // the scalar result V1 is also lane 0 of XMM4
  qbarm_ReleaseVreg(0, s);
  qbarm_ReleaseVreg(1, s);
  EXPECT_EQ(rig.regs().vregs_[0].kind_, uint32_t(kQbarmVregNone));
  EXPECT_EQ(v.virtual_, 0u);
  EXPECT_NE(v.free_ & VBit(a), 0u);
  EXPECT_EQ(v.free_ & VBit(b), 0u) << "still lane-holding";
  qbarm_FlushXmmSlots(&v, 4);
  EXPECT_NE(v.free_ & VBit(b), 0u);
}

// A fresh state leaves the lane slots as the record held them: every reader must see them
// empty, and the first slot filled must find the others empty and every count zero.
TEST_F(VectorCache, StaleSlotsOfAFreshStateReadAsEmpty) {
  rig.Clear();
  qir_Oper* whole = qir_Emit2Fmt(&rig.block, QIR_PXOR, qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0), qir_ArgSimdG(3),
                                 qir_ArgSimdG(4), qir_ArgSimdG(3));
  qir_Oper* scalar = qir_Emit2Fmt(&rig.block, QIR_PADD, qir_MakeSimdFormatArg(3, 1, 0, 0, 0, 1), qir_ArgSimdG(3),
                                  qir_ArgSimdG(6), qir_ArgSimdG(3));
  // Slots naming V5 dirty, counts of 1: what a block that used lanes leaves behind.
  for (qbarm_LaneSlot& l : rig.regs().lanes_) l = {5, 8, 1, {}};
  for (uint32_t& n : rig.regs().vecRefCounts_) n = 1;
  rig.Start();
  const uint32_t m = rig.Mark();
  qbarm_FlushVectorSlots(&rig.vec());
  qbarm_FlushXmmSlots(&rig.vec(), 3);
  qbarm_DiscardXmmLanes(&rig.vec(), 3, 8);
  EXPECT_EQ(qbarm_GetVectorOperandReg(scalar, s), 19) << "the home register, not a stale lane";
  EXPECT_EQ(qbarm_GetVectorOperandReg(whole, s), 19);
  qbarm_ReleaseVectorTemps(&rig.vec());
  EXPECT_EQ(rig.Mark(), m) << "nothing written back";
  EXPECT_EQ(rig.vec().free_, 0xFFFFu);
  const uint32_t a = ScalarWrite(3, 8);
  for (uint32_t slot = 0; slot < kQbarmLaneSlotCount; ++slot) {
    const qbarm_LaneSlot& l = rig.regs().lanes_[slot];
    if (slot == 12) {
      EXPECT_TRUE(l.reg_ == int32_t(a) && l.bytes_ == 8 && l.dirty_);
    } else {
      EXPECT_TRUE(l.reg_ == -1 && l.bytes_ == 4 && !l.dirty_) << "slot " << slot;
    }
  }
  for (uint32_t r = 0; r < 32; ++r) EXPECT_EQ(rig.regs().vecRefCounts_[r], r == a ? 1u : 0u) << "V" << r;
  EXPECT_EQ(rig.vec().laneHolding_, VBit(a));
  // A reset after a fill empties the slots again.
  qbarm_ResetRegCache(s);
  EXPECT_EQ(rig.regs().lanes_[12].reg_, -1);
  EXPECT_EQ(rig.regs().vecRefCounts_[a], 0u);
}

TEST_F(VectorCache, LaneGroupClear) {
  struct Case {
    uint32_t format, lanes;
    bool clear;
  };
  const Case cases[] = {
      {4 | 2 << 3, 0x0000, true},   {4 | 2 << 3, 0x0001, false}, {4 | 2 << 3, 0x1000, false},
      {4 | 2 << 3, 0x10000, true},  {4 | 2 << 3, 0xEEEE, true},  {4 | 3 << 3, 0x0010, false},
      {4 | 3 << 3, 0x0100, true},   {4 | 4 << 3, 0x0010, true},  {4 | 0 << 3, 0x10000000, false},
      {3 | 0 << 3, 0x10000000, false}, {3 | 1 << 3, 0x00010000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qbarm_IsLaneGroupClear(c.format, c.lanes), c.clear) << std::hex << c.format << " " << c.lanes;
}

TEST_F(VectorCache, FputargStoresTheLowBytesToTheArgumentSlot) {
  rig.Clear();
  const qir_Arg v = qir_NewVreg(&rig.block);
  qir_Oper* o = qir_Emit2(&rig.block, QIR_FPUTARG64, v, qir_ArgS(2), kQirNoArg);
  rig.Start();
  rig.regs().vregs_[0] = {kQbarmVregVec8, 6};
  uint32_t m = rig.Mark();
  qbarm_MapFputarg(o, true, s);
  // STR D6, [SP, #(0x210 + 32)]
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0xFD000000u | ((0x210u + 32) / 8) << 10 | 0x3E0u | 6});
  m = rig.Mark();
  qbarm_MapFputarg(o, false, s);
  EXPECT_EQ(rig.WordsSince(m), std::vector<uint32_t>{0xBD000000u | ((0x210u + 32) / 4) << 10 | 0x3E0u | 6});
}

}  // namespace

// The inline drop of a V's use agrees with qir_DecArgUse, the failure mark included, on a
// counted use, the last one, one never counted and a V past the counts.
TEST(DropVregUse, AgreesWithTheGeneralDrop) {
  struct Case {
    uint32_t v;
    uint16_t count;
  };
  const Case cases[] = {{5, 2}, {5, 1}, {5, 0}, {kQirMaxVregs - 1, 1}, {kQirMaxVregs, 0}, {0xFFFF, 0}};
  static qir_Block inlineBlock, generalBlock;
  for (const Case& k : cases) {
    qir_ResetBlock(&inlineBlock);
    qir_ResetBlock(&generalBlock);
    if (k.v < kQirMaxVregs) inlineBlock.vUseCounts_[k.v] = generalBlock.vUseCounts_[k.v] = k.count;
    const qir_Arg a = qir_MakeArg(QIR_ARG_V, k.v);
    qbarm_DropVregUse(&inlineBlock, a);
    qir_DecArgUse(&generalBlock, a);
    EXPECT_EQ(inlineBlock.failures_, generalBlock.failures_) << "V" << k.v << " count " << k.count;
    if (k.v < kQirMaxVregs) {
      EXPECT_EQ(inlineBlock.vUseCounts_[k.v], generalBlock.vUseCounts_[k.v]) << "V" << k.v << " count " << k.count;
    }
  }
}
