// The SIMD layout scans as a table of small QIR blocks: each case builds a few packed opers,
// runs one scan from a given table, and names the table entries and the opers' used or
// nonzero bytes the rules give (every entry not named must keep its starting value).
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir.h"
#include "regions/rgnacq_acquire.h"

namespace {

constexpr uint8_t kU = 0x20;

qir_Arg X(uint32_t n) { return qir_ArgSimdG(n); }

// 128-bit format: element size code (0 byte ... 4 whole register), second size code,
// selector, mode bit 15, scalar.
uint16_t Fmt(uint32_t e, uint32_t second = 0, uint32_t selector = 0, uint32_t mode = 0, uint32_t scalar = 0) {
  return qir_MakeSimdFormatArg(e, 0, second, selector, mode, scalar);
}

struct Builder {
  qir_Block* b;
  qir_Oper* Op(uint16_t opcode, uint16_t fmt, qir_Arg op1, qir_Arg op2, qir_Arg res, qir_Arg op3 = kQirNoArg) {
    qir_Oper* o = qir_Emit3(b, opcode, op1, op2, op3, res);
    o->extra_ = fmt;
    o->used_ = o->nonzero_ = kQirSimdBytesNotComputed;
    return o;
  }
  qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(b, v); }
};

struct Expect {
  uint32_t reg;  // kAll: every register, before the entries that follow
  uint8_t value;
};
constexpr uint32_t kAll = ~0u;
struct OperByte {
  uint32_t oper;  // index of the oper, in emission order
  uint8_t value;  // used_ (backward) or nonzero_ (forward)
};

struct ScanCase {
  const char* what;
  bool backward;
  uint8_t start;  // every entry of the starting table
  std::function<void(Builder&)> build;
  std::vector<Expect> table;
  std::vector<OperByte> bytes;
};

// The pmov literal: format in the low 16 bits, the lane map above (nibble i: source in bit
// 0, source lane in bits 1-3).
uint64_t Pmov(uint16_t fmt, uint32_t map) { return uint64_t(fmt) | uint64_t(map) << 32; }
constexpr uint32_t kIdentity4 = 0x6420;  // four 4-byte lanes, each its own, from source 0
constexpr uint32_t kSwapped4 = 0x6402;   // lanes 0 and 1 exchanged

const ScanCase kCases[] = {
    // ---- forward, from an unknown layout ----
    {"pxor of a register with itself zeroes it", false, kU,
     [](Builder& q) { q.Op(QIR_PXOR, Fmt(2), X(1), X(1), X(1)); }, {{1, 0}}, {}},
    {"scalar add after a zeroing: nonzero byte 0, then 4-byte layout", false, kU,
     [](Builder& q) {
       q.Op(QIR_PXOR, Fmt(2), X(1), X(1), X(1));
       q.Op(QIR_PADD, Fmt(2, 0, 0, 0, 1), X(1), X(2), X(1));
     },
     {{1, 4}}, {{1, 0}}},
    {"scalar add on an unknown register keeps it unknown", false, kU,
     [](Builder& q) { q.Op(QIR_PMUL, Fmt(3, 0, 0, 0, 1), X(4), X(5), X(4)); }, {{4, kU}}, {{0, kU}}},
    {"imov of literal 0 zeroes, of 1 does not", false, kU,
     [](Builder& q) {
       q.Op(QIR_IMOV, Fmt(3), qir_ArgS(0), kQirNoArg, X(3));
       q.Op(QIR_IMOV, Fmt(3), qir_ArgS(0), kQirNoArg, X(6));
       q.Op(QIR_IMOV, Fmt(3), qir_ArgS(1), kQirNoArg, X(6));
     },
     {{3, 0}, {6, kU}}, {}},
    {"a zero-extending 8-byte load gives an 8-byte layout", false, kU,
     [](Builder& q) { q.Op(QIR_PLOAD, Fmt(3, 3, 0, 1), qir_ArgS(0), kQirNoArg, X(7)); }, {{7, 8}}, {}},
    {"a vector add is not a layout the scan knows", false, 0,
     [](Builder& q) { q.Op(QIR_PADD, Fmt(2), X(1), X(2), X(2)); }, {{2, kU}}, {}},
    {"smov raises to its element unless it selects", false, 0,
     [](Builder& q) {
       q.Op(QIR_SMOV, Fmt(2), qir_ArgS(5), kQirNoArg, X(8));
       q.Op(QIR_SMOV, Fmt(2, 0, 1), qir_ArgS(5), kQirNoArg, X(9));
     },
     {{8, 4}, {9, kU}}, {}},
    {"scalar conversion raises to its source width", false, 0,
     [](Builder& q) { q.Op(QIR_PCVT, Fmt(2, 3, 0, 0, 1), X(11), X(10), X(10)); }, {{10, 8}}, {{0, 0}}},
    {"identity pmov of 4-byte lanes copies the layout, a shuffle does not", false, kU,
     [](Builder& q) {
       q.Op(QIR_PXOR, Fmt(2), X(1), X(1), X(1));
       q.Op(QIR_PMOV, Fmt(2), X(1), kQirNoArg, X(2), q.Lit(Pmov(Fmt(2), kIdentity4)));
       q.Op(QIR_PMOV, Fmt(2), X(1), kQirNoArg, X(3), q.Lit(Pmov(Fmt(2), kSwapped4)));
     },
     {{1, 0}, {2, 0}, {3, kU}}, {}},
    {"a macrocall forgets every layout", false, 0,
     [](Builder& q) { qir_Emit1(q.b, QIR_MCALL, qir_ArgS(12), kQirNoArg); },
     {{kAll, kU}}, {}},

    // ---- backward, from "nothing needed" ----
    {"a whole-register load needs nothing before it", true, 0,
     [](Builder& q) {
       q.Op(QIR_PLOAD, Fmt(2, 2, 0, 1), qir_ArgS(0), kQirNoArg, X(1));
       q.Op(QIR_PSTORE, Fmt(2, 2), X(1), qir_ArgS(0), kQirNoArg);
     },
     {{1, 0}}, {{0, 4}}},
    {"a store with a selector needs the whole register", true, 0,
     [](Builder& q) { q.Op(QIR_PSTORE, Fmt(2, 2, 3), X(1), qir_ArgS(0), kQirNoArg); }, {{1, kU}}, {}},
    {"a scalar add needs its element of both sources", true, 0,
     [](Builder& q) { q.Op(QIR_PADD, Fmt(2, 0, 0, 0, 1), X(1), X(2), X(1)); }, {{1, 4}, {2, 4}}, {{0, 0}}},
    {"a vector add needs whole sources and overwrites its result", true, 0,
     [](Builder& q) { q.Op(QIR_PADD, Fmt(2), X(3), X(4), X(5)); }, {{3, kU}, {4, kU}, {5, 0}}, {}},
    {"pxor of a register with itself needs nothing", true, kU,
     [](Builder& q) { q.Op(QIR_PXOR, Fmt(2), X(6), X(6), X(6)); }, {{6, 0}}, {}},
    {"smov out of a register: 4 bytes of element 0, else all", true, 0,
     [](Builder& q) {
       q.Op(QIR_SMOV, Fmt(2), X(1), kQirNoArg, qir_MakeArg(QIR_ARG_V, 1));
       q.Op(QIR_SMOV, Fmt(2, 0, 2), X(2), kQirNoArg, qir_MakeArg(QIR_ARG_V, 2));
     },
     {{1, 4}, {2, kU}}, {}},
    {"scalar conversion: result need within its source width clears it", true, 0,
     [](Builder& q) {
       q.Op(QIR_PCVT, Fmt(3, 2, 0, 0, 1), X(2), kQirNoArg, X(1));
       q.Op(QIR_PSTORE, Fmt(3, 3), X(1), qir_ArgS(0), kQirNoArg);
     },
     {{1, 8}, {2, 8}}, {{0, 8}}},
    {"a narrowing vector conversion keeps its result's upper lanes", true, 0,
     [](Builder& q) {
       // Four 4-byte source lanes into a 64-bit destination of two.
       qir_Oper* o = q.Op(QIR_PCVT, Fmt(2, 2), X(2), kQirNoArg, X(1));
       o->extra_ = uint16_t((o->extra_ & ~7u) | 3);
       q.Op(QIR_PSTORE, Fmt(2, 4), X(1), qir_ArgS(0), kQirNoArg);
     },
     {{1, 16}, {2, kU}}, {}},
    {"identity pmov passes the need to its source; a shuffle needs everything", true, 0,
     [](Builder& q) {
       q.Op(QIR_PMOV, Fmt(2), X(1), kQirNoArg, X(2), q.Lit(Pmov(Fmt(2), kIdentity4)));
       q.Op(QIR_PMOV, Fmt(2), X(3), kQirNoArg, X(4), q.Lit(Pmov(Fmt(2), kSwapped4)));
       q.Op(QIR_PSTORE, Fmt(2, 2), X(2), qir_ArgS(0), kQirNoArg);
     },
     {{1, 4}, {2, 0}, {3, kU}, {4, kU}}, {}},
    {"a control transfer needs every register", true, 0,
     [](Builder& q) {
       q.Op(QIR_PXOR, Fmt(2), X(6), X(6), X(6));
       qir_Emit1(q.b, QIR_JMP, qir_MakeCodeLiteral(q.b, 0x401000), kQirNoArg);
     },
     {{kAll, kU}, {6, 0}}, {}},
};

TEST(RgnacqSimdScan, RulesTable) {
  std::unique_ptr<qir_Block> block(new qir_Block());
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.what);
    qir_ResetBlock(block.get());
    Builder q{block.get()};
    c.build(q);
    ASSERT_EQ(qir_BlockFailures(block.get()), 0u);
    uint8_t t[kRgnacqSimdRegs];
    memset(t, c.start, sizeof t);
    if (c.backward) rgnacq_ScanSimdFormatsBackward(block.get(), t);
    else rgnacq_ScanSimdFormatsForward(block.get(), t);
    uint8_t expect[kRgnacqSimdRegs];
    memset(expect, c.start, sizeof expect);
    for (const Expect& e : c.table) {
      if (e.reg == kAll) memset(expect, e.value, sizeof expect);
      else expect[e.reg] = e.value;
    }
    for (uint32_t r = 0; r < kRgnacqSimdRegs; ++r) EXPECT_EQ(int(t[r]), int(expect[r])) << "register " << r;
    for (const OperByte& ob : c.bytes) {
      const qir_Oper& o = block->opers_[ob.oper];
      EXPECT_EQ(int(c.backward ? o.used_ : o.nonzero_), int(ob.value)) << "oper " << ob.oper;
    }
  }
}

// The question that lets a trace skip both scans: a packed oper, or an oper writing a guest
// vector register, at any position of blocks of 1 to 9 opers (across the four-oper steps
// and their tail), deleted or not, says yes; plain opers alone say no.
TEST(RgnacqSimdScan, AnyPackedOperAtAnyPositionIsSeen) {
  std::unique_ptr<qir_Block> block(new qir_Block());
  enum Kind { kPacked, kWritesXmm, kDeletedPacked };
  for (uint32_t n = 1; n <= 9; ++n) {
    for (uint32_t at = 0; at <= n; ++at) {  // at == n: none
      for (Kind kind : {kPacked, kWritesXmm, kDeletedPacked}) {
        SCOPED_TRACE(std::to_string(n) + " opers, the SIMD one at " + std::to_string(at) + ", kind " +
                     std::to_string(int(kind)));
        qir_ResetBlock(block.get());
        Builder q{block.get()};
        for (uint32_t i = 0; i < n; ++i) {
          if (i != at) {
            qir_Emit2(q.b, QIR_ADD64, qir_ArgQG(QIR_QG_RAX), qir_ArgS(1), qir_ArgQG(QIR_QG_RAX));
          } else if (kind == kWritesXmm) {
            qir_Emit1(q.b, QIR_MOV64, qir_ArgQG(QIR_QG_RAX), X(3));
          } else {
            qir_Oper* o = q.Op(QIR_PXOR, Fmt(2), X(1), X(2), X(1));
            if (kind == kDeletedPacked) o->opcode_ = QIR_DELETED;
          }
        }
        ASSERT_EQ(qir_BlockFailures(block.get()), 0u);
        // A deleted packed oper keeps its vector result, which still counts.
        EXPECT_EQ(rgnacq_BlockHasSimdOpers(block.get()), at < n);
      }
    }
  }
}

}  // namespace
