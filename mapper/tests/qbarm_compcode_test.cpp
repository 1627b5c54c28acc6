// The mapper's state machine around CompCode points, operand access and macrocall calls,
// checked on the register caches and the words they emit (both trees: natively with the
// sanitizers too). The generated code itself runs in the *_exec tests.
#include <stdint.h>
#include <string.h>

#include <random>
#include <utility>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_state.h"
#include "frontend/rgnacq_trace.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_mapper_box.h"

namespace {

constexpr int32_t kTwoArgs = 43;  // "Popcnt": two arguments, a result, returns to the block
constexpr int32_t kLeaves = 13;   // "Unimplemented": leaves translated code

zt_MapperBox gBox;

uint32_t Word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

qbarm_HostContextDesc EmptyDesc() {
  qbarm_HostContextDesc d{};
  d.condition_ = kQbarmNoCondition;
  d.flagArg1Reg_ = d.flagArg2Reg_ = -1;
  for (int32_t& r : d.guestRegs_) r = -1;
  for (int32_t& r : d.laneRegs_) r = -1;
  for (int32_t& b : d.laneBytes_) b = 4;
  return d;
}

std::vector<uint32_t> StubWords(const qbarm_HostContextDesc& d) {
  gBox.Reset(64);
  qbarm_EmitCompCodeStub(&gBox.s, d);
  std::vector<uint32_t> w;
  for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) w.push_back(Word(gBox.main + i));
  return w;
}

TEST(QbarmCompStub, ShapesOfSmallStubs) {
  qbarm_HostContextDesc d = EmptyDesc();
  EXPECT_EQ(StubWords(d), std::vector<uint32_t>{kZtRet});
  // A dirty 8-byte lane in slot 6 (XMM1, lane 2): INS V17.D[1], V5.D[0].
  d.laneRegs_[6] = 5;
  d.laneBytes_[6] = 8;
  EXPECT_EQ(StubWords(d), (std::vector<uint32_t>{qbarm_InsElementWord(8, 0, 1, 5, 17), kZtRet}));
  EXPECT_EQ((qbarm_InsElementWord(8, 0, 1, 5, 17) >> 16) & 0x1F, 0b11000u);
  // rbx and operand 1 both in X30: the save slot is read twice.
  d = EmptyDesc();
  d.guestRegs_[3] = 30;
  d.flagArg1Reg_ = 30;
  const uint32_t ldrSlot = qbarm_LoadStoreWord(8, 1, 0, 31, kQbarmStubSaveSlot, 0);
  EXPECT_EQ(StubWords(d), (std::vector<uint32_t>{ldrSlot, qbarm_SpillWord(3, 0), ldrSlot,
                                                 qbarm_LogicalReg64Word(1, 0, 31, 0, 19), kZtRet}));
}

TEST(QbarmCompStub, AKeyGivesTheStubOfItsDescription) {
  // The entry makers emit from a key whenever no lane is cached; the stub must be the one
  // the description of the same state gives. Random keys, with the registers drawn from
  // those that need care: X30 (the save slot), X19 and X20 (the flag operands' homes).
  std::mt19937_64 rng(69);
  const int8_t regs[] = {-1, -1, -1, 0, 5, 19, 20, 30};
  const uint32_t conditions[] = {0, 1, 10, 14, 15, kQbarmNoCondition};
  for (int round = 0; round < 4000; ++round) {
    qbarm_CompStubKey k;
    memset(&k, 0, sizeof k);
    for (int8_t& r : k.guestRegs_) r = rng() % 3 != 0 ? -1 : regs[rng() % 8];
    if (round % 4 == 0)
      for (int8_t& r : k.guestRegs_) r = -1;
    k.flagArg1Reg_ = regs[rng() % 8];
    k.flagArg2Reg_ = regs[rng() % 8];
    k.flagsDirty_ = uint8_t(rng() % 2);
    k.pendingOcp_ = int32_t(rng() % 300);
    k.condition_ = conditions[rng() % 6];
    k.takenTarget_ = rng() % 2 ? rng() : rng() % 0x20000;
    qbarm_HostContextDesc d = EmptyDesc();
    for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) d.guestRegs_[qg] = k.guestRegs_[qg];
    d.flagArg1Reg_ = k.flagArg1Reg_;
    d.flagArg2Reg_ = k.flagArg2Reg_;
    d.flagsDirty_ = k.flagsDirty_;
    d.pendingOcp_ = k.pendingOcp_;
    d.condition_ = k.condition_;
    d.takenTarget_ = k.takenTarget_;
    gBox.Reset(64);
    qbarm_EmitCompCodeStubOfKey(&gBox.s, k);
    std::vector<uint32_t> fromKey;
    for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) fromKey.push_back(Word(gBox.main + i));
    ASSERT_EQ(fromKey, StubWords(d)) << "round " << round;
  }
}

TEST(QbarmCompStub, ImmediatesLoadAsTheEncoderLoadsThem) {
  // A stub loads the pending OCP and a conditional exit's target itself for the values it
  // meets most, and through the encoder for the others: each load must be the encoder's
  // own sequence. Values: zero, single MOVZs, bitmask immediates, equal halves, a zero low
  // half, 32-bit guest addresses, wide values and all ones.
  const uint64_t values[] = {0, 1, 7, 0xFF, 0x1234, 0xFFFE, 0xFFFF, 0x10000, 0x10001, 0x400000,
                             0x401000, 0x401234, 0x7FFFFFFF, 0x12340000, 0x00FF00FF, 0x12341234,
                             0xFFFF0000, 0xFFFFFFFF, 0x100000000, 0x7FFFF7A01234, 0x8000000000000000,
                             ~uint64_t(0)};
  auto movWords = [](uint64_t v, uint32_t rd) {
    gBox.Reset(64);
    qbarm_EmitMovImm64(v, rd, &gBox.s);
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) w.push_back(Word(gBox.main + i));
    return w;
  };
  auto keyOf = [](const qbarm_HostContextDesc& d) {
    qbarm_CompStubKey k;
    memset(&k, 0, sizeof k);
    for (int8_t& r : k.guestRegs_) r = -1;
    k.flagArg1Reg_ = k.flagArg2Reg_ = -1;
    k.flagsDirty_ = d.flagsDirty_;
    k.pendingOcp_ = d.pendingOcp_;
    k.condition_ = d.condition_;
    k.takenTarget_ = d.takenTarget_;
    gBox.Reset(64);
    qbarm_EmitCompCodeStubOfKey(&gBox.s, k);
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) w.push_back(Word(gBox.main + i));
    return w;
  };
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    const std::vector<uint32_t> eip = movWords(v, kQbarmEipReg);
    // NE: skipped on EQ, over the load to the RET.
    qbarm_HostContextDesc d = EmptyDesc();
    d.condition_ = 1;
    d.takenTarget_ = v;
    std::vector<uint32_t> expected = {0x54000000u | uint32_t(eip.size() + 1) << 5 | 0u};
    expected.insert(expected.end(), eip.begin(), eip.end());
    expected.push_back(kZtRet);
    EXPECT_EQ(StubWords(d), expected);
    EXPECT_EQ(keyOf(d), expected);
    // Always: no skip.
    d.condition_ = 14;
    expected.erase(expected.begin());
    EXPECT_EQ(StubWords(d), expected);
    EXPECT_EQ(keyOf(d), expected);
    // The OCP, a 32-bit value, under a condition.
    d.condition_ = 1;
    d.takenTarget_ = 0x401234;
    d.flagsDirty_ = 1;
    d.pendingOcp_ = int32_t(uint32_t(v));
    expected = movWords(uint32_t(v), 0);
    expected.push_back(qbarm_StoreOcpWord(0));
    const std::vector<uint32_t> target = movWords(0x401234, kQbarmEipReg);
    expected.push_back(0x54000000u | uint32_t(target.size() + 1) << 5 | 0u);
    expected.insert(expected.end(), target.begin(), target.end());
    expected.push_back(kZtRet);
    EXPECT_EQ(StubWords(d), expected);
    EXPECT_EQ(keyOf(d), expected);
  }
}

// The words a stub leaves in a main buffer of `capacity` bytes, and whether it overflowed.
std::pair<std::vector<uint32_t>, bool> CappedStub(uint32_t capacity, const qbarm_CompStubKey* k,
                                                  const qbarm_HostContextDesc* d) {
  gBox.Reset(64);
  gBox.s.mainCapacity_ = capacity;
  if (k != nullptr) qbarm_EmitCompCodeStubOfKey(&gBox.s, *k);
  else qbarm_EmitCompCodeStub(&gBox.s, *d);
  std::vector<uint32_t> w;
  for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) w.push_back(Word(gBox.main + i));
  return {w, gBox.s.overflowed_};
}

TEST(QbarmCompStub, TheShortStubsOfKeysAreTheTailsWords) {
  // A key with no guest register, no condition and the flag operands absent or home makes
  // its stub (the OCP store when dirty, then RET) without the tail: every edge of that
  // shape against the description's stub, also in buffers too small for it (the same words
  // written before the overflow). OCPs: zero, single MOVZs, runs of ones (an ORR), the
  // 16-bit boundary and negative ones.
  const int32_t ocps[] = {0, 1, 2, 3, 5, 0xFF, 0x100, 0x1234, 0xFFFE, 0xFFFF, 0x10000, 0x12345, -1, INT32_MIN};
  const int8_t args1[] = {-1, 19, 20, 30, 5}, args2[] = {-1, 20, 19, 30, 5};
  const uint32_t conditions[] = {kQbarmNoCondition, 14, 0};
  const uint32_t capacities[] = {1 << 14, 0, 4, 8, 12};
  uint32_t cases = 0;
  for (int32_t ocp : ocps)
    for (uint8_t dirty = 0; dirty < 2; ++dirty)
      for (int8_t a1 : args1)
        for (int8_t a2 : args2)
          for (uint32_t condition : conditions)
            for (int guest = -1; guest < 17; guest += 16)
              for (uint32_t capacity : capacities) {
                qbarm_CompStubKey k;
                memset(&k, 0, sizeof k);
                for (int8_t& r : k.guestRegs_) r = -1;
                if (guest >= 0) k.guestRegs_[guest] = 7;
                k.flagArg1Reg_ = a1;
                k.flagArg2Reg_ = a2;
                k.flagsDirty_ = dirty;
                k.pendingOcp_ = ocp;
                k.condition_ = condition;
                k.takenTarget_ = 0x401000;
                qbarm_HostContextDesc d = EmptyDesc();
                for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) d.guestRegs_[qg] = k.guestRegs_[qg];
                d.flagArg1Reg_ = a1;
                d.flagArg2Reg_ = a2;
                d.flagsDirty_ = dirty;
                d.pendingOcp_ = ocp;
                d.condition_ = condition;
                d.takenTarget_ = k.takenTarget_;
                ASSERT_EQ(CappedStub(capacity, &k, nullptr), CappedStub(capacity, nullptr, &d))
                    << "ocp " << ocp << " dirty " << int(dirty) << " args " << int(a1) << "," << int(a2)
                    << " condition " << condition << " guest " << guest << " capacity " << capacity;
                ++cases;
              }
  EXPECT_EQ(cases, 14u * 2 * 5 * 5 * 3 * 2 * 5);
}

// The lazy-flags states and exits of the short-key tests: operands absent, at home, in each
// other's homes, in X30 and elsewhere; OCPs and targets that load as zero, one MOVZ, a
// bitmask ORR below 16 bits, a MOVZ and MOVK pair, a lone MOVK-less high half, and the
// encoder's rarer forms (bitmask immediates above 16 bits, equal halves, wider values).
struct FlagsState {
  uint8_t dirty;
  int32_t ocp;
  int32_t arg1, arg2;
  uint32_t condition;
  uint64_t target;
};
std::vector<FlagsState> FlagsStates() {
  const int32_t args[] = {-1, 19, 20, 30, 5, 0};
  const int32_t ocps[] = {0, 1, 4, 6, 0x1234, 0xFFFF, 0x10000, 0x12340000, 0x401234, 0x7FFFFFFF, -1, INT32_MIN};
  const uint32_t conditions[] = {kQbarmNoCondition, 0, 1, 11, 14, 15};
  const uint64_t targets[] = {0, 0x401000, 0x401234, 0xFFFF, 0x80, 0xFFFF0000, 0x00FF00FF, 0x7FFFF7A01234};
  std::vector<FlagsState> states;
  for (int32_t a1 : args)
    for (int32_t a2 : args)
      for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t dirty = uint8_t(i % 3 != 0);
        states.push_back({dirty, ocps[(a1 + 3 * a2 + 5 * i + 12) % 12], a1, a2, conditions[(i + uint32_t(a1 + 1)) % 6],
                          targets[(i + uint32_t(a2 + 1)) % 8]});
      }
  // Both operands swapped or absent, and each value alone in each part, with OCP 0 stored
  // and without.
  for (int32_t ocp : ocps) {
    states.push_back({1, ocp, 20, 19, kQbarmNoCondition, 0});
    states.push_back({1, ocp, -1, -1, kQbarmNoCondition, 0});
  }
  for (uint64_t t : targets)
    for (uint32_t c : conditions) {
      states.push_back({0, 0, -1, -1, c, t});
      states.push_back({1, 0, -1, -1, c, t});
      states.push_back({1, 0, 19, -1, c, t});
    }
  return states;
}

qbarm_HostContextDesc DescOf(const FlagsState& f) {
  qbarm_HostContextDesc d = EmptyDesc();
  d.flagsDirty_ = f.dirty;
  d.pendingOcp_ = f.ocp;
  d.flagArg1Reg_ = f.arg1;
  d.flagArg2Reg_ = f.arg2;
  d.condition_ = f.condition;
  d.takenTarget_ = f.target;
  return d;
}

qbarm_ShortStubKey ShortKeyOf(const FlagsState& f) {
  return qbarm_MakeShortStubKey(f.dirty, f.ocp, f.arg1, f.arg2, f.condition, f.target);
}

TEST(QbarmCompStub, AShortKeyGivesTheStubOfItsStateAndOnlyItsStubs) {
  // A short key's words are the description's stub, or none only where an immediate takes
  // the encoder's rarer forms, and then the full key made from it gives that stub; and two
  // states have equal keys exactly when their stubs are the same words.
  const std::vector<FlagsState> states = FlagsStates();
  std::vector<std::vector<uint32_t>> stubs;
  uint32_t rare = 0;
  for (const FlagsState& f : states) {
    SCOPED_TRACE(zt::Message() << "ocp " << f.ocp << " dirty " << int(f.dirty) << " args " << f.arg1 << ","
                                    << f.arg2 << " condition " << f.condition << " target " << f.target);
    const std::vector<uint32_t> expected = StubWords(DescOf(f));
    stubs.push_back(expected);
    const qbarm_ShortStubKey k = ShortKeyOf(f);
    uint32_t out[kQbarmShortStubMaxWords + 1];
    out[kQbarmShortStubMaxWords] = 0xDEADBEEF;
    const uint32_t n = qbarm_ShortStubWords(k, out);
    EXPECT_EQ(out[kQbarmShortStubMaxWords], 0xDEADBEEFu);
    if (n != 0) {
      EXPECT_EQ(std::vector<uint32_t>(out, out + n), expected);
    } else {
      ++rare;
      // Rare only for a value the stub loads past 16 bits that is no MOVZ and MOVK pair.
      auto pair = [](uint64_t v) {
        const uint32_t w = uint32_t(v);
        return v < 0x10000 || (v >> 32 == 0 && (w >> 16) != (w & 0xFFFF) && qbarm_EncodeLogicalImm(v, false) < 0);
      };
      EXPECT_FALSE((!f.dirty || pair(uint32_t(f.ocp))) && (f.condition == kQbarmNoCondition || pair(f.target)));
      qbarm_CompStubKey full;
      qbarm_FullStubKeyOf(k, &full);
      gBox.Reset(64);
      qbarm_EmitCompCodeStubOfKey(&gBox.s, full);
      std::vector<uint32_t> fromFull;
      for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) fromFull.push_back(Word(gBox.main + i));
      EXPECT_EQ(fromFull, expected);
    }
  }
  EXPECT_GT(rare, 0u);
  EXPECT_LT(rare, states.size() / 2);
  for (size_t i = 0; i < states.size(); ++i)
    for (size_t j = i + 1; j < states.size(); ++j) {
      const qbarm_ShortStubKey a = ShortKeyOf(states[i]), b = ShortKeyOf(states[j]);
      ASSERT_EQ(a.flags_ == b.flags_ && a.target_ == b.target_, stubs[i] == stubs[j]) << "states " << i << ", " << j;
    }
}

TEST(QbarmCompCode, EntriesKeepOrderShareStubsAndMarkAsyncPoints) {
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  qbarm_EmitWord(s, 0xD503201F);  // some main code
  qbarm_AddCompCodeEntry(s, 0x1000);
  qbarm_EmitWord(s, 0xD503201F);
  qbarm_AddCompCodePoint(s);  // nothing changed: same stub, one copy
  ASSERT_EQ(s->compCodeCount_, 2u);
  EXPECT_EQ(s->compCode_[0].mainOffset_, 4u);
  EXPECT_EQ(s->compCode_[1].mainOffset_, 8u);
  EXPECT_EQ(s->compCode_[0].compOffset_, kQbarmCompCodeAsyncMark | 0);
  EXPECT_EQ(s->compCode_[1].compOffset_, kQbarmCompCodeAsyncMark | 0);
  EXPECT_EQ(s->compCode_[1].length_, 4u);
  EXPECT_EQ(s->compCode_[0].guestAddr_, 0x1000u);
  EXPECT_EQ(s->compCode_[1].guestAddr_, 0u);
  EXPECT_EQ(s->compLength_, 4u);
  EXPECT_EQ(s->lastCompCodeOffset_, 8u);
  // QG 16 dirty in a register: a new stub, not marked, and the periodic-entry offset stays.
  const uint32_t r = uint32_t(qbarm_AllocGuestReg(16, s));
  s->regs_.dirty_ |= zt_Bit(r);
  qbarm_EmitWord(s, 0xD503201F);
  const qbarm_CompCodeStubRef stub = qbarm_AddCompCodeStub(s, 0x2000);
  EXPECT_EQ(stub.offset_, 4u);
  EXPECT_EQ(stub.length_, 8u);
  EXPECT_EQ(Word(gBox.comp + 4), qbarm_SpillWord(16, r));
  EXPECT_EQ(s->compCode_[2].compOffset_, 4u);
  EXPECT_EQ(s->compCode_[2].mainOffset_, 12u);
  EXPECT_EQ(s->lastCompCodeOffset_, 8u);
  // The same state again, as an async entry: it shares the stub just made.
  qbarm_AddCompCodeEntry(s, 0x2004);
  EXPECT_EQ(s->compCode_[3].compOffset_, kQbarmCompCodeAsyncMark | 4u);
  EXPECT_EQ(s->compLength_, 12u);
  EXPECT_EQ(s->lastCompCodeOffset_, 12u);
  // A conditional exit: the stub sets eip on the condition; the next identical exit shares.
  const int32_t x = qbarm_AddExitCompCodeEntry(s, 0x2008, 0x3000, 1);
  ASSERT_EQ(x, 4);
  EXPECT_EQ(s->compCode_[4].compOffset_, kQbarmCompCodeAsyncMark | 12u);
  EXPECT_EQ(s->compCode_[4].guestAddr_, 0x2008u);
  // B.EQ (the inverse of NE) over the one-word eip load.
  EXPECT_EQ(Word(gBox.comp + 16), 0x54000000u | 2u << 5 | 0u);
  const uint32_t lengthAfterExit = s->compLength_;
  EXPECT_EQ(qbarm_AddExitCompCodeEntry(s, 0x200c, 0x3000, 1), 5);
  EXPECT_EQ(s->compCode_[5].compOffset_, s->compCode_[4].compOffset_);
  EXPECT_EQ(s->compLength_, lengthAfterExit);
  // Entries are ascending in main offset, in the order made.
  for (uint32_t i = 1; i < s->compCodeCount_; ++i)
    EXPECT_GE(s->compCode_[i].mainOffset_, s->compCode_[i - 1].mainOffset_);
  // A full array is refused and marks the output unusable.
  while (s->compCodeCount_ < kQbarmMaxCompCodeEntries) qbarm_AddCompCodePoint(s);
  EXPECT_FALSE(qbarm_Overflowed(s));
  qbarm_AddCompCodePoint(s);
  EXPECT_EQ(s->compCodeCount_, kQbarmMaxCompCodeEntries);
  EXPECT_TRUE(qbarm_Overflowed(s));
}

// The stub the current state describes, emitted past the end of the comp code buffer and
// taken back.
std::vector<uint8_t> StubOfState(qbarm_MapperState* s, uint64_t target, uint32_t condition) {
  qbarm_HostContextDesc d;
  qbarm_BuildHostContextDesc(s, &d);
  d.takenTarget_ = target;
  d.condition_ = condition;
  const uint32_t c0 = s->compLength_, mode = s->mode_;
  s->mode_ = 1;
  qbarm_EmitCompCodeStub(s, d);
  s->mode_ = mode;
  std::vector<uint8_t> bytes(gBox.comp + c0, gBox.comp + s->compLength_);
  s->compLength_ = c0;
  return bytes;
}

std::vector<uint8_t> StubOfEntry(const qbarm_MapperState* s, int32_t i) {
  const qbarm_CompCodeEntry& e = s->compCode_[i];
  const uint32_t offset = e.compOffset_ & ~kQbarmCompCodeAsyncMark;
  return std::vector<uint8_t>(gBox.comp + offset, gBox.comp + offset + e.length_);
}

TEST(QbarmCompCode, EveryEntryGetsTheStubOfItsStateWhetherMadeOrShared) {
  // Between two entries the state changes in one of the ways a stub depends on, or the comp
  // code buffer changes under the previous stub: the entry after the change must carry
  // exactly the stub the state then describes, and share the previous one only when the
  // state is the same (sameState: whatever else was emitted in between).
  struct Step {
    const char* what;
    void (*change)(qbarm_MapperState* s);
    bool sameState;
  };
  static uint32_t vec = 0;
  const Step steps[] = {
      {"nothing", [](qbarm_MapperState*) {}, true},
      {"lazy flags pending", [](qbarm_MapperState* s) { s->flags_.dirty_ = 1; s->flags_.pendingOcp_ = 7; }, false},
      {"another pending OCP", [](qbarm_MapperState* s) { s->flags_.pendingOcp_ = 9; }, false},
      {"flag operand 1 in X4", [](qbarm_MapperState* s) { s->flags_.arg1Reg_ = 4; }, false},
      {"flag operand 2 in X19", [](qbarm_MapperState* s) { s->flags_.arg2Reg_ = 19; }, false},
      {"QG 16 dirty in a register",
       [](qbarm_MapperState* s) {
         const int32_t r = qbarm_AllocGuestReg(16, s);
         s->regs_.dirty_ |= zt_Bit(uint32_t(r));
       }, false},
      {"flags committed", [](qbarm_MapperState* s) { s->flags_.dirty_ = 0; }, false},
      {"an XMM lane cached",
       [](qbarm_MapperState* s) {
         vec = qbarm_AllocVectorTemp(&s->regs_.vec_);
         qbarm_SetXmmLaneSlot(&s->regs_.vec_, 2, vec, 8);
       }, false},
      {"the lane written back", [](qbarm_MapperState* s) { qbarm_FlushXmmSlots(&s->regs_.vec_, 2); }, false},
      {"a word after the previous stub",
       [](qbarm_MapperState* s) {
         s->mode_ = 1;
         qbarm_EmitWord(s, 0xD503201F);
         s->mode_ = 0;
       },
       true},
      {"an entry from an explicit description",
       [](qbarm_MapperState* s) { qbarm_MakeCompCodeEntry(s, EmptyDesc(), 0x5000, true); }, true},
  };
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  auto off = [&](uint32_t i) { return s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark; };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Conditional exits first: the condition and the target are part of the stub; the
    // second of two equal exits shares, each different one has a stub of its own.
    const struct { uint64_t target; uint32_t condition; } exits[] = {
        {0x3000, 1}, {0x3000, 1}, {0x3008, 1}, {0x3008, 0}, {0x3008, 14}};
    for (const auto& x : exits) {
      const int32_t i = qbarm_AddExitCompCodeEntry(s, 0x2000, x.target, x.condition);
      ASSERT_GE(i, 0);
      EXPECT_EQ(StubOfEntry(s, i), StubOfState(s, x.target, x.condition));
    }
    const uint32_t n = s->compCodeCount_;
    EXPECT_EQ(off(n - 4), off(n - 5));
    EXPECT_NE(off(n - 3), off(n - 4));
    EXPECT_NE(off(n - 2), off(n - 3));
    EXPECT_NE(off(n - 1), off(n - 2));
    qbarm_EmitWord(s, 0xD503201F);
    qbarm_AddCompCodeEntry(s, 0x1000);
    const uint32_t before = s->compCodeCount_ - 1;
    EXPECT_EQ(StubOfEntry(s, int32_t(before)), StubOfState(s, 0, kQbarmNoCondition));
    step.change(s);
    qbarm_EmitWord(s, 0xD503201F);
    const qbarm_CompCodeStubRef ref = qbarm_AddCompCodeStub(s, 0x1004);
    const uint32_t after = s->compCodeCount_ - 1;
    EXPECT_EQ(StubOfEntry(s, int32_t(after)), StubOfState(s, 0, kQbarmNoCondition));
    EXPECT_EQ(ref.offset_, off(after));
    EXPECT_EQ(off(after) == off(before), step.sameState);
    qbarm_AddCompCodeEntry(s, 0x1008);
    EXPECT_EQ(off(after + 1), off(after));
  }
  EXPECT_FALSE(qbarm_Overflowed(s));
}

TEST(QbarmCompCode, AStateSeenBeforeSharesItsStubWhereverItLies) {
  // States alternate (flags pending, committed, a conditional exit in between): each entry
  // carries its state's stub, and a state met again takes the stub made for it first, not
  // a new copy. The block keeps one stub per slot of the key's hash: these four states
  // take four slots.
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  auto off = [&](uint32_t i) { return s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark; };
  auto entry = [&](uint32_t ocpOrClean) {
    s->flags_.dirty_ = ocpOrClean != 0;
    s->flags_.pendingOcp_ = int32_t(ocpOrClean);
    qbarm_EmitWord(s, 0xD503201F);
    qbarm_AddCompCodeEntry(s, 0x1000);
    const uint32_t i = s->compCodeCount_ - 1;
    EXPECT_EQ(StubOfEntry(s, int32_t(i)), StubOfState(s, 0, kQbarmNoCondition));
    return off(i);
  };
  const uint32_t clean = entry(0), pending2 = entry(2);
  const int32_t x = qbarm_AddExitCompCodeEntry(s, 0x1004, 0x3000, 1);
  ASSERT_GE(x, 0);
  const uint32_t exit2 = off(uint32_t(x));
  EXPECT_EQ(entry(0), clean);
  const uint32_t pending1 = entry(1);
  EXPECT_EQ(entry(2), pending2);
  EXPECT_EQ(entry(0), clean);
  EXPECT_EQ(entry(1), pending1);
  const uint32_t length = s->compLength_;
  s->flags_.dirty_ = 1;
  s->flags_.pendingOcp_ = 2;
  EXPECT_EQ(off(uint32_t(qbarm_AddExitCompCodeEntry(s, 0x1008, 0x3000, 1))), exit2);
  EXPECT_EQ(s->compLength_, length);
  EXPECT_NE(off(uint32_t(qbarm_AddExitCompCodeEntry(s, 0x100c, 0x3008, 1))), exit2);
  EXPECT_GT(s->compLength_, length);
  // The four stubs made lie apart.
  const std::vector<uint32_t> distinct = {clean, pending2, pending1, exit2};
  for (uint32_t i = 0; i < distinct.size(); ++i)
    for (uint32_t j = i + 1; j < distinct.size(); ++j) EXPECT_NE(distinct[i], distinct[j]);
  EXPECT_FALSE(qbarm_Overflowed(s));
}

// Sets the lazy flags of state f and makes its entry (a conditional exit's when it has a
// condition); returns the entry's index.
int32_t EntryOf(qbarm_MapperState* s, const FlagsState& f, uint64_t guestAddr) {
  s->flags_.dirty_ = f.dirty;
  s->flags_.pendingOcp_ = f.ocp;
  s->flags_.arg1Reg_ = f.arg1;
  s->flags_.arg2Reg_ = f.arg2;
  qbarm_EmitWord(s, 0xD503201F);
  if (f.condition != kQbarmNoCondition) return qbarm_AddExitCompCodeEntry(s, guestAddr, f.target, f.condition);
  qbarm_AddCompCodeEntry(s, guestAddr);
  return int32_t(s->compCodeCount_) - 1;
}

TEST(QbarmCompCode, ShortKeyEntriesMakeEachStubOnceWhileTheRingHoldsIt) {
  // Entries of the lazy-flags states above in a random order: each carries its state's
  // stub. While a block has met no more different stubs than the ring holds, each is made
  // once (every entry of a stub shares one place) and the comp code holds nothing else (a
  // stub that ends the one before it takes that one's tail); past that, older ones may be
  // made again, never a wrong one.
  std::mt19937_64 rng(7);
  const std::vector<FlagsState> states = FlagsStates();
  qbarm_MapperState* s = &gBox.s;
  for (uint32_t round = 0; round < 60; ++round) {
    gBox.Reset(64);
    std::vector<FlagsState> pool;
    const uint32_t kinds = round % 2 == 0 ? kQbarmShortStubSlots : 3 + uint32_t(rng() % 20);
    std::vector<std::vector<uint8_t>> distinct;
    while (pool.size() < kinds) {
      const FlagsState& f = states[rng() % states.size()];
      s->flags_.dirty_ = f.dirty;
      s->flags_.pendingOcp_ = f.ocp;
      s->flags_.arg1Reg_ = f.arg1;
      s->flags_.arg2Reg_ = f.arg2;
      const std::vector<uint8_t> words = StubOfState(s, f.target, f.condition);
      bool seen = false;
      for (const std::vector<uint8_t>& d : distinct) seen |= d == words;
      if (seen) continue;
      distinct.push_back(words);
      pool.push_back(f);
    }
    std::vector<uint32_t> placeOf(distinct.size(), ~0u);
    for (uint32_t e = 0; e < 250; ++e) {
      const uint32_t which = uint32_t(rng() % pool.size());
      const FlagsState& f = pool[which];
      const int32_t i = EntryOf(s, f, 0x1000 + e);
      ASSERT_GE(i, 0);
      ASSERT_EQ(StubOfEntry(s, i), distinct[which]) << "round " << round << " entry " << e;
      const uint32_t place = s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark;
      if (kinds <= kQbarmShortStubSlots && placeOf[which] != ~0u) {
        EXPECT_EQ(place, placeOf[which]);
      }
      placeOf[which] = place;
    }
    ASSERT_FALSE(qbarm_Overflowed(s));
    if (kinds <= kQbarmShortStubSlots) {
      size_t bytes = 0;
      for (const std::vector<uint8_t>& d : distinct) bytes += d.size();
      EXPECT_LE(s->compLength_, bytes) << "round " << round;
    }
  }
}

TEST(QbarmCompCode, ConditionalExitsLeaveTheLastStateStubToTheEntriesAfterThem) {
  // More conditional exits than the ring holds, each to its own target, between entries of
  // one state: the entries after them still share the stub made before them, and an exit
  // whose flags match that state keeps a stub of its own (which sets eip).
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  auto place = [&](int32_t i) { return s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark; };
  const FlagsState pending = {1, 7, 5, -1, kQbarmNoCondition, 0};
  const int32_t first = EntryOf(s, pending, 0x1000);
  for (uint32_t k = 0; k < kQbarmShortStubSlots + 2; ++k) {
    const FlagsState exit = {1, 7, 5, -1, 1 + k % 2, 0x3000 + 8 * k};
    const int32_t i = EntryOf(s, exit, 0x1004 + k);
    EXPECT_EQ(StubOfEntry(s, i), StubOfState(s, exit.target, exit.condition));
    EXPECT_NE(place(i), place(first));
  }
  const uint32_t length = s->compLength_;
  const int32_t after = EntryOf(s, pending, 0x2000);
  EXPECT_EQ(place(after), place(first));
  EXPECT_EQ(StubOfEntry(s, after), StubOfState(s, 0, kQbarmNoCondition));
  EXPECT_EQ(s->compLength_, length);
  const qbarm_CompCodeStubRef ref = qbarm_AddCompCodeStub(s, 0x2004);
  EXPECT_EQ(ref.offset_, place(first));
  EXPECT_FALSE(qbarm_Overflowed(s));
}

TEST(QbarmCompCode, ADirectExitMakesTheEntriesOfItsAdrAndBOneByOne) {
  // A direct exit's two entries and words, made at once where there is room, against the
  // entry, ADR, copied entry and B made one after another: the same entries, code, stubs,
  // relocations and overflow mark with the entry array and the main buffer full or short
  // of room for one, and in a state the last entry had or a new one.
  static zt_MapperBox oracle;
  alignas(8) static uint8_t gaddrRelocs[2][qbarm_RelocListBytes(4)];
  constexpr uint32_t kAdr = 0x1000003Eu, kB = 0x14000000u;
  const uint32_t fills[] = {0, 1, kQbarmMaxCompCodeEntries - 3, kQbarmMaxCompCodeEntries - 2,
                            kQbarmMaxCompCodeEntries - 1, kQbarmMaxCompCodeEntries};
  const uint32_t rooms[] = {0, 4, 8, 64};
  for (uint32_t fill : fills)
    for (uint32_t room : rooms)
      for (bool newState : {false, true}) {
        SCOPED_TRACE(zt::Message() << "fill " << fill << " room " << room << " new state " << newState);
        zt_MapperBox* boxes[] = {&gBox, &oracle};
        qbarm_RelocList* lists[2];
        for (uint32_t i = 0; i < 2; ++i) {
          boxes[i]->Reset(64);
          qbarm_MapperState* s = &boxes[i]->s;
          lists[i] = reinterpret_cast<qbarm_RelocList*>(gaddrRelocs[i]);
          *lists[i] = qbarm_RelocList{};
          s->gaddrRelocs_ = lists[i];
          s->gaddrRelocCapacity_ = 4;
          s->flags_.dirty_ = 1;
          s->flags_.pendingOcp_ = 5;
          while (s->compCodeCount_ < fill) {
            qbarm_EmitWord(s, 0xD503201F);
            qbarm_AddCompCodePoint(s);
          }
          if (newState) s->flags_.pendingOcp_ = 6;
          s->mainCapacity_ = s->mainLength_ + room;
        }
        qbarm_EmitDirectExit(0x403000, 0x401000, &gBox.s);
        qbarm_MapperState* o = &oracle.s;
        qbarm_AppendGaddrReloc(o, 0x403000, 0x401000, o->mainLength_, 0, kQbarmPatchLongJump);
        qbarm_AddCompCodeEntry(o, 0x403000);
        qbarm_EmitWord(o, kAdr);
        o->lastCompCodeOffset_ = o->mainLength_;
        qbarm_CopyLastCompCodeEntry(o);
        qbarm_EmitWord(o, kB);
        qbarm_NoteExitAlignment(o);
        const qbarm_MapperState* s = &gBox.s;
        EXPECT_EQ(qbarm_Overflowed(s), qbarm_Overflowed(o));
        EXPECT_EQ(qbarm_Overflowed(s), fill + 2 > kQbarmMaxCompCodeEntries || room < 8);
        ASSERT_EQ(s->compCodeCount_, o->compCodeCount_);
        EXPECT_EQ(memcmp(s->compCode_, o->compCode_, sizeof(qbarm_CompCodeEntry) * s->compCodeCount_), 0);
        ASSERT_EQ(s->mainLength_, o->mainLength_);
        EXPECT_EQ(memcmp(gBox.main, oracle.main, s->mainLength_), 0);
        ASSERT_EQ(s->compLength_, o->compLength_);
        EXPECT_EQ(memcmp(gBox.comp, oracle.comp, s->compLength_), 0);
        EXPECT_EQ(s->lastCompCodeOffset_, o->lastCompCodeOffset_);
        EXPECT_EQ(s->preferredAlignment_, o->preferredAlignment_);
        ASSERT_EQ(lists[0]->count, 1u);
        ASSERT_EQ(lists[1]->count, 1u);
        EXPECT_EQ(memcmp(lists[0]->records(), lists[1]->records(), sizeof(qbarm_McallReloc)), 0);
      }
}

TEST(QbarmCompCode, ABlocksFirstEntryGetsTheStubAndRingSlotOfAnyOther) {
  // The first entry of a block, in the state "nothing live" (OCP 0 to store, no operand)
  // or another, first or after a conditional exit or a description's stub: its state's
  // stub, which an entry back in that state after another one shares.
  const FlagsState opening = {1, 0, -1, -1, kQbarmNoCondition, 0};
  const FlagsState other = {1, 5, 4, -1, kQbarmNoCondition, 0};
  const struct {
    const char* what;
    FlagsState state;
    int before;  // 0 nothing, 1 a conditional exit, 2 an entry from a description
  } cases[] = {{"nothing live", opening, 0},
               {"operands at home", {1, 0, 19, 20, kQbarmNoCondition, 0}, 0},
               {"after an exit", opening, 1},
               {"after a description's stub", opening, 2},
               {"flags clean", {0, 0, -1, -1, kQbarmNoCondition, 0}, 0},
               {"another OCP", {1, 1, -1, -1, kQbarmNoCondition, 0}, 0}};
  qbarm_MapperState* s = &gBox.s;
  auto place = [&](int32_t i) { return s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gBox.Reset(64);
    if (c.before == 1) EntryOf(s, {1, 0, -1, -1, 1, 0x3000}, 0x1000);
    if (c.before == 2) {
      qbarm_HostContextDesc d = EmptyDesc();
      d.flagsDirty_ = 1;
      d.pendingOcp_ = 9;
      qbarm_MakeCompCodeEntry(s, d, 0x1000, true);
    }
    const uint32_t length = s->compLength_;
    const int32_t first = EntryOf(s, c.state, 0x1004);
    EXPECT_EQ(StubOfEntry(s, first), StubOfState(s, 0, kQbarmNoCondition));
    EXPECT_EQ(place(first), length);
    EXPECT_EQ(s->compLength_, length + s->compCode_[first].length_);
    const int32_t next = EntryOf(s, other, 0x1008);
    EXPECT_EQ(StubOfEntry(s, next), StubOfState(s, 0, kQbarmNoCondition));
    const int32_t back = EntryOf(s, c.state, 0x100c);
    EXPECT_EQ(place(back), place(first));
    EXPECT_EQ(s->compCode_[back].length_, s->compCode_[first].length_);
    EXPECT_FALSE(qbarm_Overflowed(s));
  }
}

TEST(QbarmCompCode, AStubThatEndsTheLastOneTakesItsTail) {
  // Pending flags with both operands out of their homes: MOV X19, MOV X20, the OCP's MOVZ
  // and store, RET. The OCP alone and a lone RET are that stub's tail; operand 1 alone and
  // a conditional exit's stub are not.
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  auto place = [&](int32_t i) { return s->compCode_[i].compOffset_ & ~kQbarmCompCodeAsyncMark; };
  const FlagsState full = {1, 7, 5, 6, kQbarmNoCondition, 0};
  EntryOf(s, full, 0x1000);
  const uint32_t length = s->compLength_;
  ASSERT_EQ(length, 20u);
  const struct {
    FlagsState state;
    int32_t place;  // -1: a new stub
  } cases[] = {{{0, 0, -1, -1, kQbarmNoCondition, 0}, 16},
               {{1, 7, 19, 20, kQbarmNoCondition, 0}, 8},
               {{1, 7, 5, -1, kQbarmNoCondition, 0}, -1},
               {{1, 7, -1, -1, 1, 0x3000}, -1}};
  for (const auto& c : cases) {
    gBox.Reset(64);
    EntryOf(s, full, 0x1000);
    const int32_t i = EntryOf(s, c.state, 0x1004);
    EXPECT_EQ(StubOfEntry(s, i), StubOfState(s, c.state.target, c.state.condition));
    if (c.place >= 0) {
      EXPECT_EQ(place(i), uint32_t(c.place));
      EXPECT_EQ(s->compLength_, length);
    } else {
      EXPECT_EQ(place(i), length);
    }
  }
}

TEST(QbarmCompCode, AShortStubNearTheBufferEndIsWholeOrTheBlockOverflows) {
  // Stubs of one to eleven words (the most a short key has) with the comp code buffer's
  // room from none to more than the longest stub: written whole, or the block is marked
  // overflowed (and dropped), never written past the buffer's capacity.
  const FlagsState longest = {1, 0x401234, 30, 30, 1, 0x401234};
  const FlagsState shapes[] = {{0, 0, -1, -1, kQbarmNoCondition, 0}, {1, 7, -1, -1, kQbarmNoCondition, 0},
                               {1, 0x401234, 20, 19, 11, 0x401000}, longest};
  qbarm_MapperState* s = &gBox.s;
  for (const FlagsState& f : shapes)
    for (uint32_t room = 0; room <= 4 * kQbarmShortStubMaxWords + 8; room += 4) {
      gBox.Reset(64);
      s->flags_.dirty_ = f.dirty;
      s->flags_.pendingOcp_ = f.ocp;
      s->flags_.arg1Reg_ = f.arg1;
      s->flags_.arg2Reg_ = f.arg2;
      const std::vector<uint8_t> words = StubOfState(s, f.target, f.condition);
      // Some stub first, so that the room left is not at the buffer's start.
      EntryOf(s, {1, 3, 5, 6, kQbarmNoCondition, 0}, 0x1000);
      s->compCapacity_ = s->compLength_ + room;
      const int32_t i = EntryOf(s, f, 0x1004);
      SCOPED_TRACE(zt::Message() << "stub of " << words.size() << " bytes, room " << room);
      EXPECT_EQ(qbarm_Overflowed(s), words.size() > room);
      EXPECT_LE(s->compLength_, s->compCapacity_);
      if (!qbarm_Overflowed(s)) {
        EXPECT_EQ(StubOfEntry(s, i), words);
      }
    }
  EXPECT_EQ(qbarm_ShortStubWords(ShortKeyOf(longest), std::vector<uint32_t>(kQbarmShortStubMaxWords).data()),
            kQbarmShortStubMaxWords);
}

qir_Oper PackedOper(uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2, qir_Arg res,
                    uint8_t used) {
  qir_Oper o{};
  o.opcode_ = opcode;
  o.extra_ = format;
  o.op1_ = op1;
  o.op2_ = op2;
  o.res_ = res;
  o.used_ = used;
  o.nonzero_ = used;
  return o;
}

// Format word: log2 vector bytes 4, element code, float, scalar.
constexpr uint16_t Format(uint32_t elementCode, bool isFloat, bool scalar) {
  return uint16_t(4 | elementCode << 3 | (isFloat ? 0x40 : 0) | (scalar ? 0x80 : 0));
}

TEST(QbarmOperand, ScalarResultsStayInLanesOnlyWhenTheUpperBytesMatter) {
  // A scalar single padd on XMM3 whose whole 16 bytes are used later: a fresh register,
  // recorded as lane slot 12 of 4 bytes.
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  qir_Oper o = PackedOper(QIR_PADD, Format(2, true, true), qir_ArgSimdG(3), qir_ArgSimdG(4),
                          qir_ArgSimdG(3), 16);
  const uint32_t r = qbarm_GetVectorResultReg(&o, 16, s, false);
  EXPECT_LT(r, 16u);
  EXPECT_EQ(s->regs_.lanes_[12].reg_, int32_t(r));
  EXPECT_EQ(s->regs_.lanes_[12].bytes_, 4);
  EXPECT_EQ(s->regs_.lanes_[12].dirty_, 1);
  EXPECT_NE(s->regs_.vec_.laneHolding_ & (1ull << r), 0u);
  EXPECT_NE(s->regs_.vec_.inUse_ & (1ull << r), 0u);
  EXPECT_EQ(s->regs_.vec_.free_ & (1ull << r), 0u);
  // The same oper reading XMM3 next time gets the lane register back, not V19.
  qir_Oper next = PackedOper(QIR_PMUL, Format(2, true, true), qir_ArgSimdG(5), qir_ArgSimdG(3),
                             qir_ArgSimdG(5), 4);
  EXPECT_EQ(qbarm_GetVectorSourceReg(&next, 1, s), int32_t(r));
  // Only 4 bytes used: straight into V19.
  gBox.Reset(64);
  o.used_ = o.nonzero_ = 4;
  EXPECT_EQ(qbarm_GetVectorResultReg(&o, 16, s, false), 19u);
  EXPECT_EQ(s->regs_.vec_.laneHolding_, 0u) << "no slot holds a lane";
  // An integer packed oper and a vector float oper always write the home register.
  gBox.Reset(64);
  qir_Oper i = PackedOper(QIR_PADD, Format(2, false, true), qir_ArgSimdG(3), qir_ArgSimdG(4),
                          qir_ArgSimdG(3), 16);
  EXPECT_EQ(qbarm_GetVectorResultReg(&i, 16, s, false), 19u);
  qir_Oper vec = PackedOper(QIR_PADD, Format(2, true, false), qir_ArgSimdG(3), qir_ArgSimdG(4),
                            qir_ArgSimdG(3), 16);
  EXPECT_EQ(qbarm_GetVectorResultReg(&vec, 16, s, false), 19u);
  // Reading XMM3 as a whole vector inserts a dirty lane into V19 first.
  gBox.Reset(64);
  o.used_ = o.nonzero_ = 16;
  const uint32_t held = qbarm_GetVectorResultReg(&o, 16, s, false);
  const uint32_t before = s->mainLength_;
  EXPECT_EQ(qbarm_GetVectorSourceReg(&vec, 0, s), 19);
  ASSERT_EQ(s->mainLength_, before + 4);
  uint32_t w;
  memcpy(&w, gBox.main + before, 4);
  EXPECT_EQ(w, qbarm_InsElementWord(4, 0, 0, held, 19));
  EXPECT_EQ(s->regs_.lanes_[12].reg_, -1);
  EXPECT_EQ(s->regs_.vec_.laneHolding_, 0u);
}

TEST(QbarmOperand, ResultRegistersLeaveTheFreeSetAndMoveFlagOperandsHome) {
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  // Two V results of one instruction never share a register.
  const int32_t a = qbarm_GetResultReg(qir_MakeArg(QIR_ARG_V, 1), s);
  const int32_t b = qbarm_GetResultReg(qir_MakeArg(QIR_ARG_V, 2), s);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(s->regs_.free_ & (1u << a), 0u);
  EXPECT_NE(s->regs_.virtual_ & (1u << a), 0u);
  EXPECT_EQ(s->regs_.vregs_[1].reg_, uint32_t(a));
  // A fixed guest register result is its home.
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgQG(QIR_QG_RAX), s), 21);
  // A result written over lazy-flag operand 1's register: the operand goes home first.
  gBox.Reset(64);
  qir_Oper add{};
  add.opcode_ = QIR_ADD64;
  uint32_t ocp = 0;
  while (kQirOcpDescs[ocp].operands_ != 2 || ocp == QIR_OCP_SETFLAG) ++ocp;
  qbarm_SetLazyFlags(ocp, &add, 21, 22, s);  // rax and rdx stay where they are
  const uint32_t before = s->mainLength_;
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgQG(QIR_QG_RAX), s), 21);
  ASSERT_EQ(s->mainLength_, before + 4);
  uint32_t w;
  memcpy(&w, gBox.main + before, 4);
  EXPECT_EQ(w, qbarm_LogicalReg64Word(1, 0, 31, 21, 19));  // MOV X19, X21
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  // Other kinds have no result register.
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgS(5), s), -1);
}

uint32_t WordAt(uint32_t off) {
  uint32_t w;
  memcpy(&w, gBox.main + off, 4);
  return w;
}

// A macrocall that leaves translated code gets a CompCode point at its BLR and no pushes;
// one that returns brackets the BLR with pushes and pops in mirror order, padded with the
// address register when the count is odd.
TEST(QbarmMacrocall, LeavingCallsGetAPointReturningCallsSaveLiveValues) {
  for (int32_t id : {kLeaves, kTwoArgs}) {
    gBox.Reset(64);
    qbarm_MapperState* s = &gBox.s;
    zt_BindVreg(s, 1, 3);
    zt_BindVreg(s, 2, 5);
    zt_BindVreg(s, 3, 30);
    qbarm_EmitMacrocall(id, s, false);
    std::vector<uint32_t> stp, ldp;
    uint32_t blrAt = 0;
    for (uint32_t off = 0; off < s->mainLength_; off += 4) {
      const uint32_t w = WordAt(off);
      if ((w & 0xFFC003E0u) == 0xA98003E0u) stp.push_back(w);
      if ((w & 0xFFC003E0u) == 0xA8C003E0u) ldp.push_back(w);
      if ((w & 0xFFFFFC1Fu) == 0xD63F0000u) blrAt = off;
    }
    const uint32_t a = (WordAt(blrAt) >> 5) & 31;
    if (id == kLeaves) {
      EXPECT_TRUE(stp.empty());
      EXPECT_TRUE(ldp.empty());
      ASSERT_EQ(s->compCodeCount_, 1u);
      EXPECT_EQ(s->compCode_[0].mainOffset_, blrAt);
      EXPECT_EQ(s->compCode_[0].compOffset_ & kQbarmCompCodeAsyncMark, kQbarmCompCodeAsyncMark);
      EXPECT_EQ(s->pollPending_, 0u);
    } else {
      EXPECT_EQ(s->compCodeCount_, 0u);
      ASSERT_EQ(stp.size(), 2u);
      ASSERT_EQ(ldp.size(), 2u);
      EXPECT_EQ(stp[0], qbarm_LdpStpXWord(0, 3, 31, -16, 3, 5));
      EXPECT_EQ(stp[1], qbarm_LdpStpXWord(0, 3, 31, -16, 30, a));
      EXPECT_EQ(ldp[0], qbarm_LdpStpXWord(1, 1, 31, 16, 30, a));
      EXPECT_EQ(ldp[1], qbarm_LdpStpXWord(1, 1, 31, 16, 3, 5));
      EXPECT_EQ(s->pollPending_, 1u);
    }
  }
}

// X1 and X0 swapped: three EORs and no MOV.
TEST(QbarmMacrocall, SwappedArgumentsAreExchangedWithThreeEors) {
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  qbarm_EmitMacrocallArgs(kTwoArgs, 1, 0, 0, s);
  EXPECT_EQ(WordAt(0), qbarm_LogicalReg64Word(2, 0, 1, 0, 1));
  EXPECT_EQ(WordAt(4), qbarm_LogicalReg64Word(2, 0, 0, 1, 0));
  EXPECT_EQ(WordAt(8), qbarm_LogicalReg64Word(2, 0, 1, 0, 1));
  for (uint32_t off = 12; off < s->mainLength_; off += 4)
    EXPECT_NE(WordAt(off) & 0xFFE0FFE0u, 0xAA0003E0u) << "a MOV at " << off;
}

}  // namespace

namespace {

// A return point's code whose stubs call the callee's continuation (pinned in X30), with
// the flags in the guest state.
void PinContinuationWithFlagsInGuestState(qbarm_MapperState* s) {
  s->calleeContinuation_ = true;
  s->regs_.pinned_ |= 1u << 30;
  s->flags_.state_ = kQbarmFlagsMaterialized;
  s->flags_.pendingOcp_ = 0;
  s->flags_.dirty_ = 1;
}

// Whether a point's completion calls the continuation: LDR X30, [SP, #1368] at its seventh word.
bool CallsX30(const qbarm_CompCodeEntry& e) {
  constexpr uint32_t kLoadContinuation = 0xF942AFFEu;
  uint8_t out[1024];
  const uint32_t n =
      qbarm_ExpandCompletion(gBox.comp + (e.compOffset_ & ~kQbarmCompCodeAsyncMark), e.length_, out, sizeof out);
  return n >= 28 && Word(out + 24) == kLoadContinuation;
}

// A division's check in a return point's code whose stubs call the callee's continuation:
// the path into the fallback calls the continuation itself and then loads the guest address
// into X30. The point at the check's branch calls the continuation (X30 is still it there);
// the point at the fallback's call must not (a stop there would call the guest address).
TEST(QbarmMacrocall, FallbackCallPointOfAReturnPointDoesNotCallX30) {
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  qir_Oper* fallback = gBox.Add(QIR_MFALLBACKNZ, qir_ArgS(0x33), qir_ArgQG(QIR_QG_RDX), kQirNoArg);
  fallback->op3_ = qir_ArgS(0x1952);
  PinContinuationWithFlagsInGuestState(s);
  ASSERT_EQ(qbarm_MapQirMFallback(fallback, s), 1u);
  EXPECT_TRUE(s->calleeContinuation_) << "the path that skips the fallback keeps the continuation";
  ASSERT_EQ(s->compCodeCount_, 2u);
  EXPECT_TRUE(CallsX30(s->compCode_[0]));
  const qbarm_CompCodeEntry& call = s->compCode_[1];
  ASSERT_EQ(call.mainOffset_ + 4, s->mainLength_);
  EXPECT_NE(call.compOffset_ & kQbarmCompCodeAsyncMark, 0u);
  EXPECT_FALSE(CallsX30(call));
  // X30 is the guest address at the call: MOVZ X30, #0x1952 just before it.
  EXPECT_EQ(WordAt(call.mainOffset_ - 4), 0xD2800000u | 0x1952u << 5 | 30u);
}

// A code check (self-modifying code) as the first oper of such a return point's code that
// does not keep the continuation, mapped with its stubs still calling it: the points of the
// loads and of the compare's branch do (X30 is the continuation there); the point at the
// failure's branch, behind the ADR that set X30 to that branch, must not (a stop there would
// run the invalidation's branch as the continuation).
TEST(QbarmMacrocall, CodeCheckFailurePointOfAReturnPointDoesNotCallX30) {
  static uint8_t code[4] = {0x90, 0x90, 0x90, 0xc3};
  static rgnacq_TraceBlock block = {0x400000, 0x400003, code, nullptr, 1, 0, 0};
  static const rgnacq_Trace trace = {&block, 1, 1, RGNACQ_ORDER_NONE, nullptr};
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  s->trace_ = &trace;
  qir_Oper* check = gBox.Add(QIR_CHECKCODE, qir_ArgQG(QIR_QG_EIP), qir_ArgS(4), kQirNoArg);
  check->op3_ = qir_MakeCodeLiteral(&gBox.block, 0x400000);
  check->guestAddr_ = 0x400000;
  PinContinuationWithFlagsInGuestState(s);
  ASSERT_EQ(qbarm_MapQirCheckCode(check, s), 1u);
  EXPECT_TRUE(s->calleeContinuation_) << "the way on past an unchanged check keeps the continuation";
  ASSERT_GE(s->compCodeCount_, 3u);
  const uint32_t last = s->compCodeCount_ - 1;
  for (uint32_t i = 0; i < last; ++i) EXPECT_TRUE(CallsX30(s->compCode_[i])) << i;
  const qbarm_CompCodeEntry& fail = s->compCode_[last];
  ASSERT_EQ(fail.mainOffset_ + 4, s->mainLength_);
  EXPECT_EQ(WordAt(fail.mainOffset_ - 4), 0x1000003Eu);  // ADR X30, .+4 right before it
  EXPECT_FALSE(CallsX30(fail));
}

}  // namespace

namespace {

// A trace that ends right behind a call jumps on to the return address: the return through
// the stack came back through the callee's continuation (BLR X30), which left the callee's
// flags in the guest state. A stop from there on must leave them: a stub that stored the
// caller's flags from before the call (still pending in the mapper) over them showed the
// return point's code stale flags (a SETB there read the caller's carry).
TEST(QbarmMacrocall, StopBehindACutReturnPointLeavesTheCalleesFlags) {
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  qir_Oper* call = gBox.Add(QIR_CALL, qir_ArgS(0x401780), qir_ArgS(1), kQirNoArg);
  call->guestAddr_ = 0x401a1e;
  gBox.Add(QIR_JMP, qir_ArgS(0x401a23), kQirNoArg, kQirNoArg)->guestAddr_ = 0x401a1e;
  // The caller's flags pending: an add whose operands are RAX and RDX.
  qir_Oper add{};
  add.opcode_ = QIR_ADD64;
  uint32_t ocp = 0;
  while (kQirOcpDescs[ocp].operands_ != 2 || ocp == QIR_OCP_SETFLAG) ++ocp;
  qbarm_SetLazyFlags(ocp, &add, 21, 22, s);
  s->returnPoints_[s->returnPointCount_++] = {1, 0, 0, 0};
  ASSERT_EQ(qbarm_MapQirCall(call, s), 1u);
  ASSERT_EQ(WordAt(s->mainLength_ - 4), qbarm_BlrWord(30));
  EXPECT_EQ(s->flags_.state_, kQbarmFlagsInContext);
  EXPECT_EQ(s->flags_.dirty_, 0);
  // The jump's point: its stub writes no OCP.
  const uint32_t n = s->compCodeCount_;
  qbarm_AddCompCodePoint(s);
  ASSERT_EQ(s->compCodeCount_, n + 1);
  const qbarm_CompCodeEntry& e = s->compCode_[n];
  const uint8_t* stub = gBox.comp + (e.compOffset_ & ~kQbarmCompCodeAsyncMark);
  for (uint32_t i = 0; i + 4 <= e.length_; i += 4)
    EXPECT_NE(Word(stub + i) & ~31u, qbarm_StoreOcpWord(0)) << "the stub stores an OCP at +" << i;
}

}  // namespace
