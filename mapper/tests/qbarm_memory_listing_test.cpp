// Guest memory opers mapped as whole blocks and read back by objdump: the access forms,
// address folding into them, merged sign extensions, the ordered-access mode, push/pop and
// the inline atomics, each with its fault site.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/trap_orderedldst.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_memory.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_binutils.h"

namespace {

qir_Block gBlock;
rgnacq_CompiledRegion gImage;

constexpr uint64_t kGuest = 0x401000;

constexpr qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }
const qir_Arg kRax = QG(QIR_QG_RAX), kRbx = QG(QIR_QG_RBX), kRcx = QG(QIR_QG_RCX),
              kRsp = QG(QIR_QG_RSP), kRdx = QG(QIR_QG_RDX);

qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&gBlock, v); }

qir_Oper* Lea(bool is64, qir_Arg op1, qir_Arg op2, qir_Arg op3, uint16_t shift, qir_Arg res) {
  qir_Oper* o = qir_Emit3(&gBlock, is64 ? QIR_LEA64 : QIR_LEA32, op1, op2, op3, res);
  o->extra_ = shift;
  return o;
}
qir_Oper* Load(uint16_t opcode, qir_Arg addr, qir_Arg res, bool strong = false) {
  qir_Oper* o = qir_Emit1(&gBlock, opcode, addr, res);
  o->extra_ = strong;
  return o;
}
qir_Oper* Store(uint16_t opcode, qir_Arg addr, qir_Arg value, bool strong = false) {
  qir_Oper* o = qir_Emit2(&gBlock, opcode, addr, value, kQirNoArg);
  o->extra_ = strong;
  return o;
}
qir_Oper* Atomic(uint16_t opcode, uint16_t kind, qir_Arg addr, qir_Arg value, qir_Arg expected,
                 qir_Arg res) {
  qir_Oper* o = qir_Emit3(&gBlock, opcode, addr, value, expected, res);
  o->extra_ = kind;
  return o;
}

// A trace of one block covering the test's guest addresses, in the given ordering mode.
struct OneBlockTrace {
  rgnacq_TraceBlock block_{};
  rgnacq_Trace trace_{};
  explicit OneBlockTrace(uint32_t order) {
    block_.start_ = kGuest;
    block_.last_ = kGuest + 0xFFF;
    block_.insnCount_ = 1;
    trace_.blocks_ = &block_;
    trace_.blockCount_ = 1;
    trace_.memoryOrder_ = order;
  }
};

class MemoryListing : public zt::Test {
 protected:
  void SetUp() override {
    qir_ResetBlock(&gBlock);
    trap_ClearOrderedLdSt();
  }
  void TearDown() override { trap_ClearOrderedLdSt(); }

  // Maps the block (closed with `end`; every oper at kGuest) and returns main code as
  // objdump lists it.
  std::vector<std::string> Map(const rgnacq_Trace* trace = nullptr) {
    qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
    for (uint32_t i = 0; i < gBlock.operCount_; ++i) gBlock.opers_[i].guestAddr_ = kGuest;
    rgnacq_InitCompiledRegion(&gImage);
    EXPECT_EQ(qbarm_MapBlock(&gBlock, &gImage, trace), kQbarmMapOk);
    // A trace's call entry comes first: every trace's, not the listed opers'.
    from_ = trace != nullptr ? kQbarmTraceEntryOffset : 0;
    words_.assign(gImage.mainLength_ > from_ ? (gImage.mainLength_ - from_) / 4 : 0, 0);
    if (!words_.empty()) memcpy(words_.data(), Base() + gImage.mainOffset_ + from_, words_.size() * 4);
    return zt_Disassemble(words_);
  }
  const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(&gImage); }
  const qbarm_CompCodeEntry* Entries() const {
    return reinterpret_cast<const qbarm_CompCodeEntry*>(Base() + gImage.compCodeOffset_);
  }
  // True when a fault site (CompCode entry without the async mark) names main offset `at`.
  bool FaultSiteAt(uint32_t at) const {
    for (uint32_t i = 0; i < gImage.compCodeCount_; ++i)
      if (Entries()[i].mainOffset_ == at + from_ && !(Entries()[i].compOffset_ & kQbarmCompCodeAsyncMark) &&
          Entries()[i].guestAddr_ == kGuest)
        return true;
    return false;
  }
  std::vector<uint32_t> words_;
  uint32_t from_ = 0;  // main offset of words_[0]
};

using Lines = std::vector<std::string>;

// Each access form on its own, with the extension a load merges.
TEST_F(MemoryListing, LoadsAndStoresOfEverySizeAndExtension) {
  struct Case {
    uint16_t access, ext;  // ext 0: none
    const char* want;
  } cases[] = {
      {QIR_LOAD8, 0, "ldrb w21, [x27]"},       {QIR_LOAD16, 0, "ldrh w21, [x27]"},
      {QIR_LOAD32, 0, "ldr w21, [x27]"},       {QIR_LOAD64, 0, "ldr x21, [x27]"},
      {QIR_LOAD8, QIR_SXT8_32, "ldrsb w21, [x27]"}, {QIR_LOAD8, QIR_SXT8_64, "ldrsb x21, [x27]"},
      {QIR_LOAD16, QIR_SXT16_32, "ldrsh w21, [x27]"}, {QIR_LOAD16, QIR_SXT16_64, "ldrsh x21, [x27]"},
      {QIR_LOAD32, QIR_SXT32_64, "ldrsw x21, [x27]"},
      {QIR_STORE8, 0, "strb w21, [x27]"},      {QIR_STORE16, 0, "strh w21, [x27]"},
      {QIR_STORE32, 0, "str w21, [x27]"},      {QIR_STORE64, 0, "str x21, [x27]"},
      {QIR_LOAD64H, 0, "ldr x21, [x27]"},      {QIR_STORE16H, 0, "strh w21, [x27]"},
  };
  for (const Case& k : cases) {
    SetUp();
    const bool load = (k.access >= QIR_LOAD8 && k.access <= QIR_LOAD64) ||
                      (k.access >= QIR_LOAD16H && k.access <= QIR_LOAD64H);
    if (!load) {
      Store(k.access, kRbx, kRax);
    } else if (k.ext) {
      const qir_Arg v = qir_NewVreg(&gBlock);
      Load(k.access, kRbx, v);
      qir_Emit1(&gBlock, k.ext, v, kRax);
    } else {
      Load(k.access, kRbx, kRax);
    }
    EXPECT_EQ(Map(), Lines{k.want}) << kQirOperDescs[k.access].name_;
    const bool host = k.access >= QIR_LOAD16H && k.access <= QIR_LOAD64H;
    const bool hostStore = k.access >= QIR_STORE16H && k.access <= QIR_STORE64H;
    EXPECT_EQ(FaultSiteAt(0), !host && !hostStore) << kQirOperDescs[k.access].name_;
    EXPECT_EQ(gBlock.opers_[k.ext ? 1 : 0].reserved32_, 0u);
    if (k.ext) {
      EXPECT_EQ(gBlock.opers_[1].hostOffset_, gBlock.opers_[0].hostOffset_);
    }
  }
}

TEST_F(MemoryListing, StoringTheLiteralZeroUsesTheZeroRegister) {
  Store(QIR_STORE32, kRbx, qir_ArgS(0));
  Store(QIR_STORE64, kRbx, qir_ArgS(0));
  EXPECT_EQ(Map(), (Lines{"str wzr, [x27]", "str xzr, [x27]"}));
}

// A load whose result is used again, or whose extension reads another value, stays apart:
// the lowering consumes the load alone.
TEST_F(MemoryListing, ExtensionsMergeOnlyIntoTheirOnlyUse) {
  zt_MapperRig& rig = zt_Rig();
  for (int shape = 0; shape < 2; ++shape) {
    rig.Clear();
    qir_Block* b = &rig.block;
    const qir_Arg v = qir_NewVreg(b);
    const qir_Arg w = qir_NewVreg(b);
    qir_Oper* load = qir_Emit1(b, QIR_LOAD8, kRbx, v);
    qir_Emit1(b, QIR_SXT8_64, shape == 0 ? v : w, kRax);
    qir_Emit1(b, QIR_MOV64, v, kRdx);
    rig.Start();
    EXPECT_EQ(qbarm_MapQirLoad(load, 1, false, &rig.st), 1u) << shape;
    EXPECT_EQ(zt_Disassemble(rig.WordsSince(0)), Lines{"ldrb w0, [x27]"}) << shape;
  }
}

struct FoldCase {
  const char* name;
  void (*build)();
  Lines want;
};

const qir_Arg kV0 = qir_MakeArg(QIR_ARG_V, 0);
const qir_Arg kV1 = qir_MakeArg(QIR_ARG_V, 1);

void NewVregs(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) qir_NewVreg(&gBlock);
}

// The folding shapes, and the ones that must not fold.
TEST_F(MemoryListing, LeaFoldsIntoTheAccessWhereAnAddressingModeFits) {
  const FoldCase cases[] = {
      {"index*8 into load64", [] { NewVregs(1); Lea(true, kRbx, kRcx, kQirNoArg, 3, kV0); Load(QIR_LOAD64, kV0, kRax); },
       {"ldr x21, [x27, x26, lsl #3]"}},
      {"index*2 mismatching load64", [] { NewVregs(1); Lea(true, kRbx, kRcx, kQirNoArg, 2, kV0); Load(QIR_LOAD64, kV0, kRax); },
       {"add x0, x27, x26, lsl #2", "ldr x21, [x0]"}},
      {"index unscaled into load16", [] { NewVregs(1); Lea(true, kRbx, kRcx, kQirNoArg, 0, kV0); Load(QIR_LOAD16, kV0, kRax); },
       {"ldrh w21, [x27, x26]"}},
      {"index and displacement", [] { NewVregs(1); Lea(true, kRbx, kRcx, Lit(40), 2, kV0); Store(QIR_STORE32, kV0, kRax); },
       {"add x0, x27, #0x28", "str w21, [x0, x26, lsl #2]"}},
      {"pre-index", [] {
         NewVregs(1); Lea(true, kRbx, Lit(16), kQirNoArg, 0, kV0); Load(QIR_LOAD64, kV0, kRax);
         qir_Emit1(&gBlock, QIR_MOV64, kV0, kRbx); },
       {"ldr x21, [x27, #16]!"}},
      {"post-index", [] {
         NewVregs(1); Lea(true, kRbx, Lit(16), kQirNoArg, 0, kV0); Load(QIR_LOAD64, kRbx, kRax);
         qir_Emit1(&gBlock, QIR_MOV64, kV0, kRbx); },
       {"ldr x21, [x27], #16"}},
      {"post-index store, negative", [] {
         NewVregs(1); Lea(true, kRbx, Lit(uint64_t(-8)), kQirNoArg, 0, kV0); Store(QIR_STORE64, kRbx, kRax);
         qir_Emit1(&gBlock, QIR_MOV64, kV0, kRbx); },
       {"str x21, [x27], #-8"}},
      {"scaled offset 300", [] { NewVregs(1); Lea(true, kRbx, Lit(300), kQirNoArg, 0, kV0); Store(QIR_STORE32, kV0, kRax); },
       {"str w21, [x27, #300]"}},
      {"offset 302 not a multiple of 4", [] { NewVregs(1); Lea(true, kRbx, Lit(302), kQirNoArg, 0, kV0); Store(QIR_STORE32, kV0, kRax); },
       {"mov x0, #0x12e", "str w21, [x27, x0]"}},
      {"unscaled negative", [] { NewVregs(1); Lea(true, kRbx, Lit(uint64_t(-24)), kQirNoArg, 0, kV0); Load(QIR_LOAD32, kV0, kRax); },
       {"ldur w21, [x27, #-24]"}},
      {"unscaled odd", [] { NewVregs(1); Lea(true, kRbx, Lit(7), kQirNoArg, 0, kV0); Load(QIR_LOAD64, kV0, kRax); },
       {"ldur x21, [x27, #7]"}},
      {"largest scaled offset", [] { NewVregs(1); Lea(true, kRbx, Lit(4095 * 8), kQirNoArg, 0, kV0); Load(QIR_LOAD64, kV0, kRax); },
       {"ldr x21, [x27, #32760]"}},
      {"load merges the extension", [] {
         NewVregs(2); Lea(true, kRbx, Lit(8), kQirNoArg, 0, kV0); Load(QIR_LOAD16, kV0, kV1);
         qir_Emit1(&gBlock, QIR_SXT16_64, kV1, kRax); },
       {"ldursh x21, [x27, #8]"}},
      {"result used twice: no fold", [] {
         NewVregs(1); Lea(true, kRbx, Lit(8), kQirNoArg, 0, kV0); Load(QIR_LOAD64, kV0, kRax);
         Load(QIR_LOAD64, kV0, kRdx); },
       {"add x0, x27, #0x8", "ldr x21, [x0]", "ldr x22, [x0]"}},
      {"fload64 scaled", [] { NewVregs(2); Lea(true, kRbx, Lit(264), kQirNoArg, 0, kV0); Load(QIR_FLOAD64, kV0, kV1); },
       {"ldr d0, [x27, #264]"}},
      {"fload32 unscaled, fstore32 indexed", [] {
         NewVregs(3); const qir_Arg v2 = qir_MakeArg(QIR_ARG_V, 2);
         Lea(true, kRbx, Lit(uint64_t(-4)), kQirNoArg, 0, kV0); Load(QIR_FLOAD32, kV0, kV1);
         Lea(true, kRbx, kRcx, kQirNoArg, 2, v2); Store(QIR_FSTORE32, v2, kV1); },
       {"ldur s0, [x27, #-4]", "str s0, [x27, x26, lsl #2]"}},
      // Packed formats: vector bytes log2 in bits 0-2, element log2 in 3-5, access size log2
      // in 12-14, the zeroing mode in bit 15.
      {"pload 16 bytes, pstore indexed", [] {
         NewVregs(3); const qir_Arg v2 = qir_MakeArg(QIR_ARG_V, 2);
         Lea(true, kRbx, Lit(272), kQirNoArg, 0, kV0); qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0x4014, kV0, kV1);
         Lea(true, kRbx, kRcx, kQirNoArg, 0, v2); qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x4014, v2, kV1, kQirNoArg); },
       {"ldr q0, [x27, #272]", "str q0, [x27, x26]"}},
      {"pload zeroing 8 bytes, pstore 4 bytes", [] {
         NewVregs(3); const qir_Arg v2 = qir_MakeArg(QIR_ARG_V, 2);
         Lea(true, kRbx, Lit(uint64_t(-8)), kQirNoArg, 0, kV0); qir_Emit1Fmt(&gBlock, QIR_PLOAD, 0xB01C, kV0, kV1);
         Lea(true, kRbx, Lit(400), kQirNoArg, 0, v2); qir_Emit2Fmt(&gBlock, QIR_PSTORE, 0x2014, v2, kV1, kQirNoArg); },
       {"ldur d0, [x27, #-8]", "str s0, [x27, #400]"}},
      {"lea32 without the address flag", [] { NewVregs(1); Lea(false, kRbx, Lit(8), kQirNoArg, 0, kV0); Load(QIR_LOAD32, kV0, kRax); },
       {"add w0, w27, #0x8", "ldr w21, [x0]"}},
      {"lea into a copy", [] { NewVregs(1); Lea(true, kRbx, kRcx, Lit(uint64_t(-16)), 1, kV0); qir_Emit1(&gBlock, QIR_MOV64, kV0, kRdx); },
       {"sub x0, x27, #0x10", "add x22, x0, x26, lsl #1"}},
      {"lea64 into a 32-bit copy", [] { NewVregs(1); Lea(true, kRbx, Lit(0x1000), kQirNoArg, 0, kV0); qir_Emit1(&gBlock, QIR_MOV32, kV0, kRdx); },
       {"add w22, w27, #0x1, lsl #12"}},
  };
  for (const FoldCase& k : cases) {
    SetUp();
    k.build();
    EXPECT_EQ(Map(), k.want) << k.name;
    // The access carries its fault site and its offset; fused opers share the lea's offset.
    uint32_t access = 0;
    for (size_t i = 0; i < k.want.size(); ++i)
      if (k.want[i].rfind("ld", 0) == 0 || k.want[i].rfind("st", 0) == 0) access = uint32_t(4 * i);
    if (access != 0 || k.want[0].rfind("ld", 0) == 0 || k.want[0].rfind("st", 0) == 0) {
      EXPECT_TRUE(FaultSiteAt(access)) << k.name;
    }
  }
}

// A lane load that keeps the rest of a guest XMM register, or one of another lane, is left
// to the packed lowering: the lea is computed on its own.
TEST_F(MemoryListing, PackedLaneAccessesIntoGuestRegistersDoNotFold) {
  zt_MapperRig& rig = zt_Rig();
  for (uint16_t fmt : {uint16_t(0x3014), uint16_t(0x0114)}) {
    rig.Clear();
    qir_Block* b = &rig.block;
    const qir_Arg v = qir_NewVreg(b), w = qir_NewVreg(b);
    qir_Oper* lea = qir_Emit3(b, QIR_LEA64, kRbx, qir_ArgS(8), kQirNoArg, v);
    qir_Emit1Fmt(b, QIR_PLOAD, fmt, v, fmt == 0x3014 ? qir_ArgSimdG(2) : w);
    rig.Start();
    EXPECT_EQ(qbarm_MapQirLea(lea, true, &rig.st), 1u) << std::hex << fmt;
    EXPECT_EQ(zt_Disassemble(rig.WordsSince(0)), Lines{"add x0, x27, #0x8"}) << std::hex << fmt;
  }
}

TEST_F(MemoryListing, Lea32FoldsWithTheAddressFlag) {
  OneBlockTrace t(RGNACQ_ORDER_NONE);
  NewVregs(1);
  Lea(false, kRbx, Lit(0xFFFFFFF8u), kQirNoArg, 0, kV0);
  Load(QIR_LOAD32, kV0, kRax);
  EXPECT_EQ(Map(&t.trace_), Lines{"ldur w21, [x27, #-8]"});
}

TEST_F(MemoryListing, PlainLeaForms) {
  struct Case {
    const char* name;
    void (*build)();
    Lines want;
  } cases[] = {
      {"base only", [] { Lea(true, kRbx, kQirNoArg, kQirNoArg, 0, kRdx); }, {"mov x22, x27"}},
      {"base only, 32-bit", [] { Lea(false, kRbx, kQirNoArg, kQirNoArg, 0, kRdx); }, {"mov w22, w27"}},
      {"literal", [] { Lea(true, Lit(0x12345678), kQirNoArg, kQirNoArg, 0, kRdx); },
       {"mov x22, #0x5678", "movk x22, #0x1234, lsl #16"}},
      {"negative displacement", [] { Lea(true, kRbx, Lit(uint64_t(-0x20)), kQirNoArg, 0, kRdx); },
       {"sub x22, x27, #0x20"}},
      {"32-bit negative displacement", [] { Lea(false, kRbx, Lit(0xFFFFF000u), kQirNoArg, 0, kRdx); },
       {"sub w22, w27, #0x1, lsl #12"}},
      {"large displacement", [] { Lea(true, kRbx, Lit(0x12345), kQirNoArg, 0, kRdx); },
       {"mov x0, #0x2345", "movk x0, #0x1, lsl #16", "add x22, x27, x0"}},
      {"index", [] { Lea(true, kRbx, kRcx, kQirNoArg, 3, kRdx); }, {"add x22, x27, x26, lsl #3"}},
      {"literal plus index", [] { Lea(true, Lit(0x600), kRcx, kQirNoArg, 2, kRdx); },
       {"orr w0, wzr, #0x600", "add x22, x0, x26, lsl #2"}},
  };
  for (const auto& k : cases) {
    SetUp();
    k.build();
    EXPECT_EQ(Map(), k.want) << k.name;
  }
}

TEST_F(MemoryListing, PushAndPop) {
  Store(QIR_STOREDB64, kRsp, kRax);
  Store(QIR_STOREDB32, kRsp, kRcx);
  Store(QIR_STOREDB64, kRsp, kRsp);  // push rsp: the old value is stored
  Load(QIR_LOADIA64, kRsp, kRax);
  Load(QIR_LOADIA32, kRsp, kRcx);
  Load(QIR_LOADIA64, kRsp, kRsp);  // pop rsp: the loaded value wins
  EXPECT_EQ(Map(), (Lines{"str x21, [x23, #-8]!", "str w26, [x23, #-4]!", "stur x23, [x23, #-8]",
                          "sub x23, x23, #0x8", "ldr x21, [x23], #8", "ldr w26, [x23], #4",
                          "ldr x23, [x23]"}));
  for (uint32_t at : {0u, 4u, 8u, 16u, 20u, 24u}) EXPECT_TRUE(FaultSiteAt(at)) << at;
}

TEST_F(MemoryListing, StoreZSkipsTheStoreOnANonZeroTest) {
  Atomic(QIR_STOREZ64, 0, kRbx, kRax, kRcx, kQirNoArg);
  EXPECT_EQ(Map(), (Lines{"cbnz x26, 0x8", "str x21, [x27]"}));
  EXPECT_TRUE(FaultSiteAt(4));
}

// Strong accesses in ordering mode 1 are acquire/release, until the address is listed as
// having faulted that way; weak ones and other modes stay plain.
TEST_F(MemoryListing, OrderedAccesses) {
  OneBlockTrace ordered(RGNACQ_ORDER_LOAD_STORE), plain(RGNACQ_ORDER_NONE);
  auto build = [] {
    Store(QIR_STORE32, kRbx, kRax, true);
    Load(QIR_LOAD16, kRbx, kRcx, true);
    Load(QIR_LOAD64, kRbx, kRdx, false);
    NewVregs(1);
    Lea(true, kRbx, Lit(8), kQirNoArg, 0, kV0);
    Store(QIR_STORE8, kV0, kRax, true);
  };
  build();
  EXPECT_EQ(Map(&ordered.trace_), (Lines{"stlr w21, [x27]", "ldarh w26, [x27]", "ldr x22, [x27]",
                                         "add x0, x27, #0x8", "stlrb w21, [x0]"}));
  SetUp();
  build();
  EXPECT_EQ(Map(&plain.trace_), (Lines{"str w21, [x27]", "ldrh w26, [x27]", "ldr x22, [x27]",
                                       "sturb w21, [x27, #8]"}));
  SetUp();
  trap_AddOrderedLdSt(kGuest);
  build();
  EXPECT_EQ(Map(&ordered.trace_),
            (Lines{"str w21, [x27]", "dmb st", "ldrh w26, [x27]", "dmb sy", "ldr x22, [x27]",
                   "sturb w21, [x27, #8]", "dmb st"}));
}

// Under the barriers mode every plain access, strong or not, is followed by its barrier: a
// load by dmb sy, a store by dmb st, an access a lea folded into by the access's own.
TEST_F(MemoryListing, BarriersModeFollowsEveryPlainAccess) {
  OneBlockTrace barriers(RGNACQ_ORDER_BARRIERS);
  Store(QIR_STORE32, kRbx, kRax, true);
  Load(QIR_LOAD16, kRbx, kRcx, true);
  Load(QIR_LOAD64, kRbx, kRdx, false);
  NewVregs(2);
  Lea(true, kRbx, Lit(8), kQirNoArg, 0, kV0);
  Store(QIR_STORE8, kV0, kRax, false);
  Lea(true, kRbx, Lit(16), kQirNoArg, 0, kV1);
  Load(QIR_LOAD32, kV1, kRcx, false);
  EXPECT_EQ(Map(&barriers.trace_),
            (Lines{"str w21, [x27]", "dmb st", "ldrh w26, [x27]", "dmb sy", "ldr x22, [x27]", "dmb sy",
                   "sturb w21, [x27, #8]", "dmb st", "ldur w26, [x27, #16]", "dmb sy"}));
}

TEST_F(MemoryListing, AtomicsAreTheAcquireReleaseLseForms) {
  struct Case {
    uint16_t opcode, kind;
    bool result;
    Lines want;
  } cases[] = {
      {QIR_ATOMIC_ARG_64, 0, true, {"swpal x26, x21, [x27]"}},
      {QIR_ATOMIC_ARG_8, 0, true, {"swpalb w26, w21, [x27]"}},
      {QIR_ATOMIC_ARG_32, 1, true, {"mov x21, x22", "casal w21, w26, [x27]"}},
      {QIR_ATOMIC_RES_16, 1, true, {"mov x0, x22", "casalh w0, w26, [x27]", "mov x21, x0"}},
      {QIR_ATOMIC_ARG_64, 2, true, {"ldaddal x26, x21, [x27]"}},
      {QIR_ATOMIC_RES_32, 2, true, {"ldaddal w26, w0, [x27]", "add x21, x0, x26"}},
      {QIR_ATOMIC_RES_32, 3, true, {"neg x1, x26", "ldaddal w1, w0, [x27]", "sub x21, x0, x26"}},
      {QIR_ATOMIC_RES_8, 5, true, {"mvn x1, x26", "ldclralb w1, w0, [x27]", "and x21, x0, x26"}},
      {QIR_ATOMIC_RES_64, 6, true, {"ldsetal x26, x0, [x27]", "orr x21, x0, x26"}},
      {QIR_ATOMIC_RES_16, 7, true, {"ldeoralh w26, w0, [x27]", "eor x21, x0, x26"}},
      {QIR_ATOMIC_ARG_32, 7, false, {"ldeoral w26, w0, [x27]"}},
  };
  for (const Case& k : cases) {
    SetUp();
    Atomic(k.opcode, k.kind, kRbx, kRcx, k.kind == 1 ? kRdx : kQirNoArg, k.result ? kRax : kQirNoArg);
    const Lines l = Map();
    EXPECT_EQ(l, k.want) << kQirOperDescs[k.opcode].name_ << " kind " << k.kind;
    // The atomic is the instruction the fault site names, and the trap side tells it apart.
    for (size_t i = 0; i < words_.size(); ++i) {
      const bool atomic = qbarm_IsInlineAtomicWord(words_[i]);
      EXPECT_EQ(atomic, l[i].find("al") != std::string::npos && l[i][0] != 'm') << l[i];
      if (atomic) {
        EXPECT_TRUE(FaultSiteAt(uint32_t(4 * i))) << l[i];
        EXPECT_EQ(gBlock.opers_[0].reserved32_, uint32_t(4 * i));
      }
    }
  }
}

TEST_F(MemoryListing, InlineAtomicWordsAreToldApartFromOtherAccesses) {
  std::string error;
  const std::vector<uint32_t> atomics = zt_Assemble(
      ".arch armv8.1-a\n casal x1, x2, [x3]\n casb w1, w2, [x3]\n swpal w0, w1, [sp]\n"
      " ldaddal x0, x1, [x2]\n ldclralb w0, w1, [x2]\n ldeoralh w0, w1, [x2]\n ldsetal w0, w1, [x2]\n",
      &error);
  ASSERT_EQ(atomics.size(), 7u) << error;
  const bool want[] = {true, false, true, true, true, true, true};
  for (size_t i = 0; i < atomics.size(); ++i) EXPECT_EQ(qbarm_IsInlineAtomicWord(atomics[i]), want[i]) << i;
  const std::vector<uint32_t> others = zt_Assemble(
      ".arch armv8.1-a\n ldar x0, [x1]\n stlr w0, [x1]\n ldr x0, [x1, #8]!\n ldaxr x0, [x1]\n"
      " stlxr w2, x0, [x1]\n ldadd x0, x1, [x2]\n ldumaxal x0, x1, [x2]\n ldr x0, [x1, x2]\n",
      &error);
  ASSERT_EQ(others.size(), 8u) << error;
  for (uint32_t w : others) EXPECT_FALSE(qbarm_IsInlineAtomicWord(w)) << std::hex << w;
}

TEST_F(MemoryListing, ThreadAreaAddresses) {
  struct Case {
    uint64_t offset;
    Lines want;
  } cases[] = {
      {0x10, {"add x22, sp, #0x10"}},
      {0x75000, {"add x22, sp, #0x75, lsl #12"}},
      {0x75008, {"mov x22, #0x5008", "movk x22, #0x7, lsl #16", "mov x0, sp",
                 "add x22, x22, x0"}},
  };
  for (const Case& k : cases) {
    SetUp();
    qir_Emit1(&gBlock, QIR_OCPOFFSET, Lit(k.offset), kRdx);
    EXPECT_EQ(Map(), k.want) << std::hex << k.offset;
  }
}

}  // namespace
