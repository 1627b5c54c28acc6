// Integer lowering run: every integer opcode at both widths, with register, virtual-register
// and literal operands over edge values, mapped by the block mapper, run as translated code
// and compared with the QIR test executor, which computes flags with the runtime's own
// lazy-flag routines. Where the executor has no answer (a division by zero, a literal shift
// count of the width or more) the expectation is the lowering's defined result.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "frontend/tests/zt_qir_eval.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_translate.h"

namespace {

// The one block under construction, shared by every helper here: the emitters append to it, Map
// translates it and the executor interprets it. A test must therefore build, map and run one block
// completely before Begin resets it for the next.
qir_Block gBlock;
uint64_t gNextGuest;

// Built on first use and shared by all tests. Run executes whatever the last Map translated, so a
// second Map must not come between a block's Map and its runs.
zt_Translator& Tr() {
  static zt_Translator t;
  return t;
}

// Guest address the closing jump of each block goes to. Comparing the run's exit target with it
// shows that the translated code reached the end of the block and did not leave early.
constexpr uint64_t kExit = 0x500000;
// Where zt_Translator puts the prologue that enters a translation (after the block's code).
constexpr uint32_t kHarnessPrologue = 0x10000;

// Starts a new block at guest address 0x400000, the same address the runs pass as their entry. It
// has to come before Lit and qir_NewVreg too, since literals and virtual registers are made in the
// current block.
void Begin() {
  qir_ResetBlock(&gBlock);
  gBlock.liveOutFlags_ = kQirX86Flags;
  gNextGuest = 0x400000;
}
// Gives each oper its own guest address, one byte after the last, and hands the oper back so that
// the caller can still set fields such as flagsMask_.
qir_Oper* At(qir_Oper* o) {
  o->guestAddr_ = gNextGuest++;
  return o;
}
// Closes the block and must be the last emission before Map. The jump gets a guest address of its
// own through At, while the end marker gets none from here.
void Finish() {
  At(qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, kExit), kQirNoArg));
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
}
qir_Arg QG(uint32_t r) { return qir_ArgQG(qir_GuestReg(r)); }
qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&gBlock, v); }

// Results of one input run both ways, indexed by guest register number. The want values are usable
// as they stand only when end is kDone; otherwise they are the registers where the executor
// stopped. The exit comes from the translated run alone.
struct Both {
  uint64_t got[16];
  uint64_t want[16];
  zt_RunEnd end;
  std::string error;
  uint64_t exit;
};

// The block as mapped (once, by Map) and as the executor runs it, from the same registers.
Both RunBoth(const uint64_t (&in)[16]) {
  Both b{};
  const zt_TranslatedRun r = Tr().Run(in, 0x400000);
  // The translated code leaves guest registers in their fixed host registers, so the frame is read
  // through that mapping to bring both arrays to guest numbering.
  for (uint32_t i = 0; i < 16; ++i) b.got[i] = r.frame.xOut[qbarm_FixedHostReg(i)];
  b.exit = r.exitTarget;
  zt_Machine m;
  m.memory = zt_ProcessMemory;
  for (uint32_t i = 0; i < 16; ++i) m.qg[i] = in[i];
  b.end = zt_Run(&gBlock, m);
  b.error = m.error;
  for (uint32_t i = 0; i < 16; ++i) b.want[i] = m.qg[i];
  return b;
}

// Must succeed before any run of the block. The mapper also writes into the opers (the pair test
// reads reserved32_ back), and the executor interprets those same opers afterwards.
bool Map() { return Tr().Translate(&gBlock, nullptr) == kQbarmMapOk; }

// Seventeen values, so a full cross of two operands is 289 runs. They sit on both sides of the
// signed and unsigned limits of each width and around the shift counts 32 and 64. Several have
// bits only in the upper half, such as 0x100000000, which a 32-bit oper must treat as 0.
constexpr uint64_t kValues[] = {0,
                                1,
                                2,
                                ~0ull,
                                0x7FFFFFFF,
                                0x80000000,
                                0xFFFFFFFF,
                                0xFFFFFFFE,
                                0x100000000,
                                0x7FFFFFFFFFFFFFFF,
                                0x8000000000000000,
                                0xFFFFFFFF80000000,
                                31,
                                32,
                                63,
                                64,
                                0x123456789ABCDEF0};

// Chosen around what AArch64 instructions can encode. 0xFFF, 0x1000 and 0xFFF000 fit the 12-bit
// add immediate, plain or shifted by 12, while 0x1001 does not. 0x00FF00FF00FF00FF and
// 0x5555555555555555 are repeating patterns that a logical immediate can hold, while 0 and all
// ones are not. 70 is a shift count beyond both widths.
constexpr uint64_t kLiterals[] = {0,      1,         4,          31,         32,         33,
                                  63,     64,        70,         0xFFF,      0x1000,     0x1001,
                                  0xFFF000, 0x1000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~0ull,
                                  0xFFFFFFFFFFFFF000, 0x8000000000000000, 0x00FF00FF00FF00FF,
                                  0x5555555555555555, 0xFFFFFFFF00000000};

// Cuts an operand to what the oper sees. At 32 bits 0x100000000 becomes 0, so it counts as a zero
// divisor and as a zero shift count.
uint64_t Fit(bool w, uint64_t x) { return w ? x : x & 0xFFFFFFFFu; }

struct Opcode {
  uint16_t op;
  bool wide;
};

// Every binary opcode of the integer lowering (the multiply-high, division and shift
// families included), both widths.
std::vector<Opcode> BinaryOpcodes() {
  std::vector<Opcode> v;
  // The 32-bit and 64-bit forms alternate in the enumeration, so an odd distance from the first
  // opcode of a range means the 64-bit form.
  for (uint16_t op = QIR_ADD32; op <= QIR_AND64; ++op) v.push_back({op, (op - QIR_ADD32) % 2 == 1});
  for (uint16_t op = QIR_SMMUL32; op <= QIR_ROR64; ++op) v.push_back({op, (op - QIR_SMMUL32) % 2 == 1});
  return v;
}
// Pins the ranges walked above: ten opcodes in the first and twenty-two in the second, each ending
// on an odd offset and so on a 64-bit form. A change to the enumeration that breaks this stops the
// build instead of giving opcodes the wrong width.
static_assert(QIR_AND64 == QIR_ADD32 + 9 && QIR_ROR64 == QIR_SMMUL32 + 21 && QIR_SMMUL32 == QIR_MUL64 + 1);

// Both tests rely on the division opcodes being contiguous, with the remainders after the
// quotients.
bool IsDivision(uint16_t op) { return op >= QIR_SDIV32 && op <= QIR_UMOD64; }
bool IsRemainder(uint16_t op) { return op >= QIR_SMOD32 && op <= QIR_UMOD64; }

// What the executor cannot say: a division by zero gives the quotient 0 (so the remainder
// is the dividend), and a literal shl/shr count of the width or more clears the value while
// sar fills it with the sign.
bool Override(uint16_t op, bool wide, uint64_t a, uint64_t b, bool literalCount, const Both& r,
              uint64_t* want) {
  // The divisor is judged at the oper's width. For a 32-bit remainder with a = 0x123456789ABCDEF0
  // and b = 0x100000000 the divisor is 0 and the expected result is 0x9ABCDEF0.
  if (IsDivision(op) && Fit(wide, b) == 0) {
    EXPECT_EQ(r.end, zt_RunEnd::kUnsupported);
    *want = IsRemainder(op) ? Fit(wide, a) : 0;
    return true;
  }
  const uint32_t width = wide ? 64 : 32;
  const uint64_t count = Fit(wide, b);
  // Counts held in registers, and literal counts below the width, are left to the executor. The
  // flag only says that op2 is a literal, so opers other than these shifts also get past this line
  // and fall to the default case. A 32-bit shift by literal 0x8000000000000000 has count 0 and
  // returns here.
  if (!literalCount || count < width) return false;
  switch (op) {
    case QIR_SHL32: case QIR_SHL64: case QIR_SHR32: case QIR_SHR64: *want = 0; return true;
    // The outer cast clears the upper half, as a 32-bit result must: a = 0x80000000 gives
    // 0xFFFFFFFF, not sixty-four ones.
    case QIR_SAR32: *want = uint32_t(int32_t(uint32_t(a)) >> 31); return true;
    case QIR_SAR64: *want = uint64_t(int64_t(a) >> 63); return true;
    default: return false;
  }
}

std::string Hex(uint64_t x) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)x);
  return buf;
}

class IntOpsExec : public zt::Test {
 protected:
  // The tests jump into this buffer, so none may start without it.
  void SetUp() override { ASSERT_NE(Tr().code_, nullptr); }

  // Runs the mapped block for a, b in rax, rbx and checks every guest register.
  void Expect(const std::string& what, uint64_t a, uint64_t b, uint16_t op, bool wide, bool literal,
              uint32_t dst) {
    uint64_t in[16];
    // Each register starts with a different filler, from 0x0101010101010101 for number 0 to
    // 0x1010101010101010 for number 15, so a stray write or a swapped register shows up in the
    // final comparison.
    for (uint32_t i = 0; i < 16; ++i) in[i] = 0x0101010101010101ull * (i + 1);
    in[QIR_QG_RAX] = a;
    in[QIR_QG_RBX] = b;
    Both r = RunBoth(in);
    ASSERT_EQ(r.exit, kExit) << what;
    uint64_t fixed;
    // Override has to run before the end state is checked, because a division by zero ends the
    // executor with kUnsupported and would fail the kDone assertion. Only the destination is
    // replaced; the other fifteen registers are still compared with what the executor left.
    if (Override(op, wide, a, b, literal, r, &fixed)) {
      r.want[dst] = fixed;
    } else {
      ASSERT_EQ(r.end, zt_RunEnd::kDone) << what << ": " << r.error;
    }
    for (uint32_t i = 0; i < 16; ++i)
      ASSERT_EQ(r.got[i], r.want[i]) << what << " a=" << Hex(a) << " b=" << Hex(b) << " reg " << i;
    // Reached only when every assertion above has passed, so the count covers completed
    // comparisons only.
    ++runs_;
  }
  uint32_t runs_ = 0;
};

TEST_F(IntOpsExec, EveryBinaryOpcodeWithRegisterOperands) {
  for (const Opcode& o : BinaryOpcodes()) {
    const char* name = kQirOperDescs[o.op].name_;
    // rcx = rax op rbx; rax = rax op rax (result over both sources); the same through V.
    for (int form = 0; form < 3; ++form) {
      Begin();
      if (form == 0) {
        At(qir_Emit2(&gBlock, o.op, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)));
      } else if (form == 1) {
        At(qir_Emit2(&gBlock, o.op, QG(QIR_QG_RAX), QG(QIR_QG_RAX), QG(QIR_QG_RAX)));
      } else {
        // The copies are 64-bit moves even for 32-bit opcodes, so the upper halves of the inputs
        // reach the oper, and the move to rdx exposes the upper half of its result.
        const qir_Arg v0 = qir_NewVreg(&gBlock), v1 = qir_NewVreg(&gBlock), v2 = qir_NewVreg(&gBlock);
        At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), v0));
        At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RBX), v1));
        At(qir_Emit2(&gBlock, o.op, v0, v1, v2));
        At(qir_Emit1(&gBlock, QIR_MOV64, v2, QG(QIR_QG_RDX)));
      }
      Finish();
      ASSERT_TRUE(Map()) << name;
      // Tells Expect which register to patch when the expected value comes from Override, so it
      // must name the register in which the form finally leaves its result.
      const uint32_t dst = form == 0 ? QIR_QG_RCX : form == 1 ? QIR_QG_RAX : QIR_QG_RDX;
      for (uint64_t a : kValues)
        for (uint64_t b : kValues) {
          // form 1 divides by itself: the second source is the first.
          Expect(std::string(name) + " form " + std::to_string(form), a, form == 1 ? a : b, o.op, o.wide,
                 false, dst);
          // A failed ASSERT inside Expect returns only from Expect. Without this check the loops
          // would go on and repeat the failure for the remaining values.
          if (HasFatalFailure()) return;
        }
    }
  }
  // Guards against loops that silently shrink: 32 opcodes, 3 forms and 289 value pairs make 27744
  // runs.
  EXPECT_GT(runs_, 20000u);
}

TEST_F(IntOpsExec, EveryBinaryOpcodeWithLiteralOperands) {
  for (const Opcode& o : BinaryOpcodes()) {
    const char* name = kQirOperDescs[o.op].name_;
    for (uint64_t k : kLiterals) {
      for (int first = 0; first < 2; ++first) {
        // The literal as op2, and as op1 (materialised) for a few.
        if (first && k != 1 && k != 0xFFFFFFFF && k != 0x8000000000000000) continue;
        Begin();
        if (first)
          At(qir_Emit2(&gBlock, o.op, Lit(k), QG(QIR_QG_RBX), QG(QIR_QG_RCX)));
        else
          At(qir_Emit2(&gBlock, o.op, QG(QIR_QG_RAX), Lit(k), QG(QIR_QG_RCX)));
        Finish();
        ASSERT_TRUE(Map()) << name << " " << Hex(k);
        for (uint64_t x : kValues) {
          const std::string what = std::string(name) + (first ? " lit op1 " : " lit op2 ") + Hex(k);
          // The literal is passed as a although the block does not read rax, because Override
          // needs the dividend: umod32 of 0xFFFFFFFF by x = 0 expects 0xFFFFFFFF. The literal flag
          // is false here since op2, the possible shift count, is a register.
          if (first)
            Expect(what, k, x, o.op, o.wide, false, QIR_QG_RCX);
          else
            Expect(what, x, k, o.op, o.wide, true, QIR_QG_RCX);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Flags of add, sub and the logical opers, read by getflag in two orders (inline
// evaluations first; the auxiliary flag first, which materialises everything) and by a
// later flag definition that keeps CF (inc), against the runtime's flag routines.
TEST_F(IntOpsExec, LazyFlagsOfEveryFlagDefiningOpcode) {
  const uint16_t ops[] = {QIR_ADD32, QIR_ADD64, QIR_SUB32, QIR_SUB64, QIR_AND32,
                          QIR_AND64, QIR_OR32,  QIR_OR64,  QIR_XOR32, QIR_XOR64};
  // Flag numbers for getflag. The mask 0x7d used below has bits 0 and 2 to 6 set, which are these
  // same six numbers.
  const uint32_t order[2][6] = {{0, 2, 3, 4, 5, 6}, {6, 0, 2, 3, 4, 5}};
  const uint32_t dst[6] = {QIR_QG_RDX, QIR_QG_RSI, QIR_QG_RDI, QIR_QG_RBP, QIR_QG_R8, QIR_QG_R9};
  for (uint16_t op : ops) {
    const bool wide = (op - QIR_ADD32) % 2 == 1;
    // op2: rbx, the result register itself, literals (encodable, negatable, neither).
    for (int form = 0; form < 6; ++form) {
      for (int k = 0; k < 3; ++k) {
        Begin();
        qir_Arg b = QG(QIR_QG_RBX);
        qir_Arg res = QG(QIR_QG_RCX);
        // The result overwrites op2, so flags evaluated later can no longer find that operand in
        // its register.
        if (form == 1) res = b;
        if (form == 2) b = Lit(0xFFF000);
        // All ones at the oper's width is -1, so an addition can be encoded as a subtraction of 1
        // and the reverse. The carry must still be that of the original oper: add32 of 0 and
        // 0xFFFFFFFF carries nothing, although 0 - 1 borrows.
        if (form == 3) b = Lit(wide ? ~0ull : 0xFFFFFFFF);
        if (form == 4) b = Lit(0x12345);
        if (form == 5) b = Lit(0);
        At(qir_Emit2Flags(&gBlock, op, QG(QIR_QG_RAX), b, res, 0x7d));
        if (k < 2) {
          // The index sends a flag to the same register in either order: flag 0 goes to rdx, flag
          // 2 to rsi and flag 6 to r9. Each flag thus has its own destination and the final
          // register comparison checks all six.
          for (uint32_t i = 0; i < 6; ++i)
            At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(order[k][i]), QG(dst[order[k][i] == 0 ? 0 : order[k][i] - 1])));
        } else {
          // The second definition replaces the other flags but has to carry the first oper's CF
          // along. With add32 of 0xFFFFFFFF and 1, flag 0 must still read 1 afterwards, while
          // flags 2 and 4 describe the increment.
          At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(wide ? QIR_OCP_X86_INC64 : QIR_OCP_X86_INC32), res,
                            kQirNoArg, kQirNoArg, 0x7d));
          At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(0), QG(QIR_QG_RDX)));
          At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(2), QG(QIR_QG_RSI)));
          At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(4), QG(QIR_QG_RDI)));
        }
        Finish();
        const std::string what =
            std::string(kQirOperDescs[op].name_) + " form " + std::to_string(form) + " reads " + std::to_string(k);
        ASSERT_TRUE(Map()) << what;
        for (uint64_t a : kValues)
          for (uint64_t bv : kValues) {
            Expect(what, a, bv, op, wide, false, QIR_QG_RCX);
            if (HasFatalFailure()) return;
          }
      }
    }
  }
}

// Every x86 condition selected on the flags of each flag-defining opcode, the lazy state
// kept across the selects that still have live flags after them.
TEST_F(IntOpsExec, SelectsOnEveryConditionOfTheLazyFlags) {
  const uint16_t ops[] = {QIR_ADD32, QIR_ADD64, QIR_SUB32, QIR_SUB64, QIR_AND32, QIR_XOR64};
  const uint32_t dst[8] = {QIR_QG_RDX, QIR_QG_RSI, QIR_QG_RDI, QIR_QG_RBP,
                           QIR_QG_R8,  QIR_QG_R9,  QIR_QG_R10, QIR_QG_R11};
  for (uint16_t op : ops) {
    // Sixteen conditions are split into two blocks of eight because each select needs a
    // destination register of its own.
    for (uint32_t half = 0; half < 2; ++half) {
      Begin();
      At(qir_Emit2Flags(&gBlock, op, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), 0x7d));
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t cond = half * 8 + i;
        const uint16_t sel = i % 2 ? QIR_MERGECC64 : QIR_MERGECC32;
        // Selects between the fillers of r14 and r15, which differ, so a wrongly evaluated
        // condition gives a wrong value. The fourth select of each half takes literal 1 instead,
        // to cover a constant operand.
        qir_Oper* o = At(qir_Emit3(&gBlock, sel, QG(QIR_QG_R14), i == 3 ? Lit(1) : QG(QIR_QG_R15),
                                   qir_ArgS(cond), QG(dst[i])));
        // The last select has nothing after it that reads flags, so its mask is 0 and the mapper
        // may drop the lazy state there.
        o->flagsMask_ = i < 7 ? 0x7d : 0;
      }
      Finish();
      ASSERT_TRUE(Map());
      // The mask is the mapper's "flags still live" mark; the executor would read it as a
      // definition.
      for (uint32_t i = 0; i < gBlock.operCount_; ++i)
        if (gBlock.opers_[i].opcode_ == QIR_MERGECC32 || gBlock.opers_[i].opcode_ == QIR_MERGECC64)
          gBlock.opers_[i].flagsMask_ = 0;
      for (uint64_t a : kValues)
        for (uint64_t b : kValues) {
          // The width passed here does not matter: Override looks at it only for divisions and
          // literal shift counts, and neither occurs in this test.
          Expect(std::string(kQirOperDescs[op].name_) + " conditions from " + std::to_string(half * 8), a, b,
                 op, false, false, QIR_QG_RCX);
          if (HasFatalFailure()) return;
        }
    }
  }
}

// Selects, compares, extensions and extracts: one block each, operands from rax, rbx and
// rcx, over all value triples that matter for them.
TEST_F(IntOpsExec, SelectsComparesExtensionsAndExtracts) {
  // A named emitter for the single oper of a block. The lambdas capture nothing and so convert to
  // plain function pointers; they reach the block through gBlock and must run between Begin and
  // Finish.
  struct Shape {
    const char* name;
    void (*build)();
  };
  // Besides the plain forms, the table has results written over a source, selects whose two
  // choices are the same operand, and constant extract counts of 0, of exactly the width and above
  // it (40 and 100).
  static const Shape shapes[] = {
      {"mergez32", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergez64", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergez64 1/0", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ64, qir_ArgS(1), qir_ArgS(0), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergez32 0/1", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ32, qir_ArgS(0), qir_ArgS(1), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergez32 0/lit", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ32, qir_ArgS(0), Lit(0xFFFFFFFF80000000), QG(QIR_QG_RCX), QG(QIR_QG_RAX))); }},
      {"mergez32 same", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ32, QG(QIR_QG_RAX), QG(QIR_QG_RAX), QG(QIR_QG_RCX), QG(QIR_QG_RAX))); }},
      {"mergez64 same", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ64, QG(QIR_QG_RBX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergez32 same lit", [] { At(qir_Emit3(&gBlock, QIR_MERGEZ32, Lit(~0ull), Lit(~0ull), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"mergecc32 same", [] { At(qir_Emit3(&gBlock, QIR_MERGECC32, QG(QIR_QG_RAX), QG(QIR_QG_RAX), qir_ArgS(QIR_COND_Z_X86), QG(QIR_QG_RAX))); }},
      {"extr32 imm", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(7), QG(QIR_QG_RDX))); }},
      {"extr64 imm", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(63), QG(QIR_QG_RBX))); }},
      {"extr32 0", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(0), QG(QIR_QG_RDX))); }},
      {"extr64 0 same", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(0), QG(QIR_QG_RBX))); }},
      {"extr32 32", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(32), QG(QIR_QG_RAX))); }},
      {"extr64 64", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(64), QG(QIR_QG_RDX))); }},
      {"extr32 40", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(40), QG(QIR_QG_RDX))); }},
      {"extr64 100", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), qir_ArgS(100), QG(QIR_QG_RDX))); }},
      {"sxt8_32", [] { At(qir_Emit1(&gBlock, QIR_SXT8_32, QG(QIR_QG_RAX), QG(QIR_QG_RDX))); }},
      {"sxt8_64", [] { At(qir_Emit1(&gBlock, QIR_SXT8_64, QG(QIR_QG_RAX), QG(QIR_QG_RDX))); }},
      {"sxt16_32", [] { At(qir_Emit1(&gBlock, QIR_SXT16_32, QG(QIR_QG_RAX), QG(QIR_QG_RAX))); }},
      {"sxt16_64", [] { At(qir_Emit1(&gBlock, QIR_SXT16_64, QG(QIR_QG_RAX), QG(QIR_QG_RDX))); }},
      {"sxt32_64", [] { At(qir_Emit1(&gBlock, QIR_SXT32_64, QG(QIR_QG_RAX), QG(QIR_QG_RDX))); }},
      {"zxt8", [] { At(qir_Emit1(&gBlock, QIR_ZXT8, QG(QIR_QG_RAX), QG(QIR_QG_RDX))); }},
      {"zxt16", [] { At(qir_Emit1(&gBlock, QIR_ZXT16, QG(QIR_QG_RAX), QG(QIR_QG_RAX))); }},
      {"sxt8_64 lit", [] { At(qir_Emit1(&gBlock, QIR_SXT8_64, qir_ArgS(0x80), QG(QIR_QG_RDX))); }},
  };
  // Register-count extracts, counts 0 .. width (the front end's range).
  static const Shape counted[] = {
      {"extr32 reg", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"extr64 reg", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RDX))); }},
      {"extr64 reg into op1", [] { At(qir_Emit3(&gBlock, QIR_EXTR64, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RAX))); }},
      {"extr32 reg into count", [] { At(qir_Emit3(&gBlock, QIR_EXTR32, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX), QG(QIR_QG_RCX))); }},
  };
  // 0x100000000 and 0xFFFFFFFF00000000 are zero in the low 32 bits but not as a whole, which
  // separates a 32-bit test against zero from a 64-bit one.
  const uint64_t thirds[] = {0, 1, ~0ull, 0x80000000, 0x100000000, 0xFFFFFFFF00000000};
  // Maps the shape once and then runs it over all pairs of rax and rbx with each third value in
  // rcx. Its assertions return only from the lambda, so the callers check for a fatal failure
  // after each call.
  auto run = [&](const Shape& sh, bool countsOnly) {
    Begin();
    sh.build();
    Finish();
    ASSERT_TRUE(Map()) << sh.name;
    for (uint64_t a : kValues)
      for (uint64_t b : kValues) {
        std::vector<uint64_t> cs;
        if (countsOnly) {
          // The width is read from the shape's name, so a 64-bit entry in the counted table must
          // have 64 in its name and a 32-bit one must not. For 32 bits the counts are 0, 1, 7, 31
          // and 32.
          const uint64_t width = strstr(sh.name, "64") ? 64 : 32;
          for (uint64_t c : {uint64_t(0), uint64_t(1), uint64_t(7), width - 1, width}) cs.push_back(c);
        } else {
          cs.assign(std::begin(thirds), std::end(thirds));
        }
        for (uint64_t c : cs) {
          uint64_t in[16];
          for (uint32_t i = 0; i < 16; ++i) in[i] = 0x0101010101010101ull * (i + 1);
          in[QIR_QG_RAX] = a;
          in[QIR_QG_RBX] = b;
          in[QIR_QG_RCX] = c;
          const Both r = RunBoth(in);
          ASSERT_EQ(r.end, zt_RunEnd::kDone) << sh.name << ": " << r.error;
          for (uint32_t i = 0; i < 16; ++i)
            ASSERT_EQ(r.got[i], r.want[i]) << sh.name << " a=" << Hex(a) << " b=" << Hex(b) << " c=" << Hex(c)
                                           << " reg " << i;
        }
      }
  };
  for (const Shape& sh : shapes) {
    run(sh, false);
    if (HasFatalFailure()) return;
  }
  for (const Shape& sh : counted) {
    run(sh, true);
    if (HasFatalFailure()) return;
  }
}

// bcmp over every integer condition against the executor, the carry and overflow conditions
// and the float ones against C++'s own arithmetic.
TEST_F(IntOpsExec, BooleanComparesOfEveryCondition) {
  for (uint32_t cond = 0; cond < 10; ++cond) {
    for (int wide = 0; wide < 2; ++wide) {
      for (int literal = 0; literal < 3; ++literal) {
        Begin();
        // Three kinds of second operand: a register, a small constant held in the argument itself,
        // and a literal made through the block.
        const qir_Arg b = literal == 0 ? QG(QIR_QG_RBX) : literal == 1 ? qir_ArgS(5) : Lit(0x80000000);
        At(qir_Emit3(&gBlock, wide ? QIR_BCMP64 : QIR_BCMP32, qir_ArgS(cond), QG(QIR_QG_RAX), b, QG(QIR_QG_RDX)));
        Finish();
        ASSERT_TRUE(Map());
        for (uint64_t x : kValues)
          for (uint64_t y : kValues) {
            uint64_t in[16] = {};
            in[QIR_QG_RAX] = x;
            in[QIR_QG_RBX] = y;
            const Both r = RunBoth(in);
            const uint64_t bv = literal == 0 ? y : literal == 1 ? 5 : 0x80000000;
            uint64_t want;
            if (cond < 8) {
              ASSERT_EQ(r.end, zt_RunEnd::kDone) << r.error;
              want = r.want[QIR_QG_RDX];
            } else {
              // Conditions 8 and 9 are the carry and signed overflow of the sum, not of a
              // difference. At 32 bits, 0xFFFFFFFF + 1 wraps to 0, which is below p, so the carry
              // is 1. For 0x7FFFFFFF + 1 the sum 0x80000000 differs in sign from both operands, so
              // bit 31 of the AND is 1 and overflow is set.
              const uint64_t p = Fit(wide, x), q = Fit(wide, bv), sum = Fit(wide, p + q);
              const uint64_t sign = wide ? 63 : 31;
              want = cond == 8 ? sum < p : (((p ^ sum) & (q ^ sum)) >> sign) & 1;
            }
            ASSERT_EQ(r.got[QIR_QG_RDX], want) << "cond " << cond << " wide " << wide << " " << Hex(x) << " " << Hex(bv);
          }
      }
    }
  }
}

TEST_F(IntOpsExec, FloatBooleanCompares) {
  const double nan = __builtin_nan("");
  // Conversion to float keeps the order of these values: 1e300 becomes infinity, still the largest
  // and equal to itself. The expectation can therefore be computed from the doubles at both
  // widths.
  const double values[] = {0.0, -0.0, 1.0, -1.5, 1e300, nan};
  for (uint32_t cond = 10; cond < 20; ++cond) {
    for (int wide = 0; wide < 2; ++wide) {
      Begin();
      At(qir_Emit3(&gBlock, wide ? QIR_BCMP64 : QIR_BCMP32, qir_ArgS(cond), qir_ArgSimdG(1), qir_ArgSimdG(2),
                   QG(QIR_QG_RDX)));
      Finish();
      ASSERT_TRUE(Map());
      for (double x : values)
        for (double y : values) {
          // Only the low 8 or 4 bytes are written. The rest of each register keeps what was there
          // before, so the result must depend on the low element alone.
          if (wide) {
            memcpy(&Tr().ctx_->xmm_[1], &x, 8);
            memcpy(&Tr().ctx_->xmm_[2], &y, 8);
          } else {
            const float fx = float(x), fy = float(y);
            memcpy(&Tr().ctx_->xmm_[1], &fx, 4);
            memcpy(&Tr().ctx_->xmm_[2], &fy, 4);
          }
          // Entered through the harness's prologue with XMM1 and XMM2 in their vector homes.
          zt_ContextFrame f{};
          memcpy(f.v[kQbarmXmmHomeBase + 1], &Tr().ctx_->xmm_[1], 16);
          memcpy(f.v[kQbarmXmmHomeBase + 2], &Tr().ctx_->xmm_[2], 16);
          // The frame is filled by hand because the vector registers must be set as well as the
          // integer ones. The start address has to match the one Begin gave the block.
          f.x[kQbarmEipReg] = 0x400000;
          f.code = uintptr_t(Tr().code_) + kHarnessPrologue;
          f.context = uintptr_t(Tr().ctx_);
          zt_RunOnContext(&f);
          zt_TranslatedRun r{};
          r.frame = f;
          // NaN is the only value unequal to itself. Less-than and greater-or-equal are both false
          // for an unordered pair, so 13 and 17 are not the plain negation of 12 and 16. 0.0 and
          // -0.0 compare equal.
          const bool unordered = x != x || y != y;
          bool want;
          switch (cond) {
            case 10: case 14: want = !unordered && x == y; break;
            case 11: case 15: want = unordered || x != y; break;
            case 12: case 16: want = !unordered && x < y; break;
            case 13: case 17: want = !unordered && x >= y; break;
            case 18: want = unordered; break;
            default: want = !unordered; break;
          }
          EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RDX)], uint64_t(want))
              << "cond " << cond << " wide " << wide << " " << x << " " << y;
        }
    }
  }
}

// The quotient and the remainder of the same operands from one division, in both orders,
// with the result over a source as the front end writes it (rdx = rax % x; rax = rax / x).
TEST_F(IntOpsExec, DivisionAndRemainderFusedAgreeWithTheExecutor) {
  for (int sign = 0; sign < 2; ++sign)
    for (int wide = 0; wide < 2; ++wide)
      for (int order = 0; order < 3; ++order) {
        // Adding the width flag moves from the 32-bit opcode to the 64-bit one directly after it.
        const uint16_t div = uint16_t((sign ? QIR_SDIV32 : QIR_UDIV32) + wide);
        const uint16_t mod = uint16_t((sign ? QIR_SMOD32 : QIR_UMOD32) + wide);
        Begin();
        // In the register forms only the second oper writes over a source, so both still divide
        // the same operands. If the first one overwrote rax or rbx, the second would compute
        // something else.
        if (order == 0) {
          At(qir_Emit2(&gBlock, mod, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RDX)));
          At(qir_Emit2(&gBlock, div, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RAX)));
        } else if (order == 1) {
          At(qir_Emit2(&gBlock, div, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RCX)));
          At(qir_Emit2(&gBlock, mod, QG(QIR_QG_RAX), QG(QIR_QG_RBX), QG(QIR_QG_RBX)));
        } else {
          const qir_Arg v0 = qir_NewVreg(&gBlock), v1 = qir_NewVreg(&gBlock), q = qir_NewVreg(&gBlock),
                        m = qir_NewVreg(&gBlock);
          At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RAX), v0));
          At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RBX), v1));
          At(qir_Emit2(&gBlock, div, v0, v1, q));
          At(qir_Emit2(&gBlock, mod, v0, v1, m));
          At(qir_Emit1(&gBlock, QIR_MOV64, q, QG(QIR_QG_RSI)));
          At(qir_Emit1(&gBlock, QIR_MOV64, m, QG(QIR_QG_RDI)));
        }
        Finish();
        ASSERT_TRUE(Map());
        for (uint64_t a : kValues)
          for (uint64_t b : kValues) {
            // The executor has no result for a zero divisor. The overflowing signed case,
            // 0x8000000000000000 by all ones, is not skipped and is compared like any other pair.
            if (Fit(wide, b) == 0) continue;
            uint64_t in[16] = {};
            in[QIR_QG_RAX] = a;
            in[QIR_QG_RBX] = b;
            // Orders 1 and 2 never write rdx, so this value must come through them unchanged.
            in[QIR_QG_RDX] = 0x5A5A;
            const Both r = RunBoth(in);
            ASSERT_EQ(r.end, zt_RunEnd::kDone) << r.error;
            for (uint32_t i = 0; i < 16; ++i)
              ASSERT_EQ(r.got[i], r.want[i]) << kQirOperDescs[div].name_ << " order " << order << " " << Hex(a)
                                             << " / " << Hex(b) << " reg " << i;
          }
      }
}

// add32 V1 = base + 4 then two 32-bit loads (stores) from base and V1: one LDP (STP) that
// both opers point at, with its fault site under the addition's guest address.
TEST_F(IntOpsExec, AdjacentAccessesBecomeOnePairAccess) {
  static uint32_t mem[4];
  // The second address is computed by a 32-bit addition, which would cut an address above 4 GB and
  // make the access miss mem[1].
  ASSERT_LT(uintptr_t(mem), uintptr_t(1) << 32);
  for (int store = 0; store < 2; ++store) {
    for (int viaV = 0; viaV < 2; ++viaV) {
      Begin();
      qir_Arg base = QG(QIR_QG_RSI);
      if (viaV) {
        base = qir_NewVreg(&gBlock);
        At(qir_Emit1(&gBlock, QIR_MOV64, QG(QIR_QG_RSI), base));
      }
      const qir_Arg next = qir_NewVreg(&gBlock);
      qir_Oper* add = At(qir_Emit2(&gBlock, QIR_ADD32, base, qir_ArgS(4), next));
      qir_Oper *p, *q;
      if (store) {
        p = qir_Emit2(&gBlock, QIR_STORE32, base, QG(QIR_QG_RAX), kQirNoArg);
        q = qir_Emit2(&gBlock, QIR_STORE32, next, Lit(0xCAFEF00D), kQirNoArg);
      } else {
        p = qir_Emit1(&gBlock, QIR_LOAD32, base, QG(QIR_QG_RAX));
        // In the virtual-register form the second load overwrites rsi, the register the base was
        // copied from. The result must still be right when a destination is also the origin of the
        // address.
        q = qir_Emit1(&gBlock, QIR_LOAD32, next, viaV ? QG(QIR_QG_RSI) : QG(QIR_QG_RBX));
      }
      // These two opers are emitted without At and take the address of the addition, so all three
      // belong to one guest instruction. The fault site looked up below depends on this.
      p->guestAddr_ = q->guestAddr_ = add->guestAddr_;
      Finish();
      ASSERT_TRUE(Map());
      const rgnacq_CompiledRegion& img = Tr().image_;
      const uint32_t* code = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&img) + img.mainOffset_);
      // Scans the generated code for the pair instruction. The mask keeps the top ten bits, which
      // identify a 32-bit STP or LDP with a signed offset, and ignores the offset and register
      // fields. The byte offset of the match is kept for the checks after it.
      uint32_t pairs = 0, at = 0;
      for (uint32_t i = 0; i < img.mainLength_ / 4; ++i)
        if ((code[i] & 0xFFC00000u) == (store ? 0x29000000u : 0x29400000u)) {
          ++pairs;
          at = 4 * i;
        }
      ASSERT_EQ(pairs, 1u);
      EXPECT_EQ(p->reserved32_, at);
      EXPECT_EQ(q->reserved32_, at);
      const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(reinterpret_cast<const uint8_t*>(&img) +
                                                                    img.compCodeOffset_);
      bool site = false;
      for (uint32_t i = 0; i < img.compCodeCount_; ++i)
        site |= cc[i].mainOffset_ == at && cc[i].guestAddr_ == add->guestAddr_;
      EXPECT_TRUE(site);
      uint64_t in[16] = {};
      in[QIR_QG_RSI] = uintptr_t(mem);
      // The upper half is nonzero on purpose: a load must clear it, and a store must write only
      // 0x55667788.
      in[QIR_QG_RAX] = 0x1122334455667788;
      in[QIR_QG_RBX] = 0x99;
      mem[0] = 0xA1A2A3A4;
      mem[1] = 0xB1B2B3B4;
      // Lies just past the eight bytes of the pair, so a store that is too wide would change it.
      mem[2] = 0xC1C2C3C4;
      // The translated run is done alone here. The executor works on the same array, so running
      // both at once would hide which of them wrote the values.
      const zt_TranslatedRun r = Tr().Run(in, 0x400000);
      const uint64_t* x = r.frame.xOut;
      if (store) {
        EXPECT_EQ(mem[0], 0x55667788u);
        EXPECT_EQ(mem[1], 0xCAFEF00Du);
        EXPECT_EQ(mem[2], 0xC1C2C3C4u);
      } else {
        EXPECT_EQ(x[qbarm_FixedHostReg(QIR_QG_RAX)], 0xA1A2A3A4u);
        EXPECT_EQ(x[qbarm_FixedHostReg(viaV ? QIR_QG_RSI : QIR_QG_RBX)], 0xB1B2B3B4u);
      }
      // The executor agrees.
      mem[0] = 0xA1A2A3A4;
      mem[1] = 0xB1B2B3B4;
      // The array was refilled first because the translated stores have already changed it and the
      // executor reads and writes the same memory.
      zt_Machine m;
      m.memory = zt_ProcessMemory;
      for (uint32_t i = 0; i < 16; ++i) m.qg[i] = in[i];
      ASSERT_EQ(zt_Run(&gBlock, m), zt_RunEnd::kDone) << m.error;
      if (!store) {
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(x[qbarm_FixedHostReg(i)], m.qg[i]) << "reg " << i;
      }
    }
  }
}

}  // namespace

namespace {

// Random blocks of integer opers over guest registers, virtual registers and literals, with
// lazy flags defined, read and kept across selects, so that the lowerings meet each other's
// register and flag state; each against the executor over random register files.
TEST_F(IntOpsExec, RandomBlocksAgreeWithTheExecutor) {
  // A fixed seed lets a failing program number be reproduced. It must not be zero, since this
  // xorshift generator would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  static const uint16_t kOps[] = {QIR_ADD32, QIR_ADD64,  QIR_SUB32,   QIR_SUB64,   QIR_AND32,  QIR_OR64,
                                  QIR_XOR32, QIR_AND64,  QIR_SHL32,   QIR_SHR64,   QIR_SAR32,  QIR_ROL64,
                                  QIR_ROR32, QIR_UDIV64, QIR_SMOD32,  QIR_SDIV64,  QIR_UMOD32, QIR_SMMUL32,
                                  QIR_UMMUL64, QIR_MERGEZ32, QIR_MERGECC64, QIR_BCMP32, QIR_EXTR64,
                                  QIR_SXT16_64, QIR_ZXT8, QIR_GETFLAG};
  uint32_t programs = 0, runs = 0;
  for (uint32_t n = 0; n < 400; ++n) {
    Begin();
    // Everything a later oper may read: at first the guest registers except rsp, then each virtual
    // register once it has a definition.
    std::vector<qir_Arg> values;
    for (uint32_t r = 0; r < 16; ++r)
      if (r != QIR_QG_RSP) values.push_back(QG(r));
    // Stays false until some oper of this block defines flags. Selects on conditions and flag
    // reads are skipped until then, so a program can end up with fewer opers than count.
    bool flagsKnown = false;
    // One draw in eight gives a small constant, one in eight an entry of kLiterals, and the rest
    // an existing value. With literals disallowed it always returns a register.
    auto source = [&](bool allowLiteral) -> qir_Arg {
      const uint64_t k = rnd() % 8;
      if (allowLiteral && k == 0) return qir_ArgS(uint32_t(rnd() % 0x10000));
      if (allowLiteral && k == 1) return Lit(kLiterals[rnd() % (sizeof kLiterals / 8)]);
      return values[rnd() % values.size()];
    };
    // Adds a new virtual register to the readable values at once, so an oper's sources must be
    // drawn before its result. Otherwise it could read the register it is about to define. A draw
    // of rsp is turned into rbp, which keeps rsp unwritten.
    auto result = [&]() -> qir_Arg {
      if (rnd() % 2) {
        const qir_Arg v = qir_NewVreg(&gBlock);
        values.push_back(v);
        return v;
      }
      const uint32_t r = uint32_t(rnd() % 16);
      return QG(r == QIR_QG_RSP ? QIR_QG_RBP : r);
    };
    const uint32_t count = 4 + uint32_t(rnd() % 12);
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t op = kOps[rnd() % (sizeof kOps / sizeof kOps[0])];
      if ((op == QIR_MERGECC64 || op == QIR_GETFLAG) && !flagsKnown) continue;
      if (op >= QIR_ADD32 && op <= QIR_AND64) {
        const qir_Arg a = source(true), b = source(true);
        const bool flags = rnd() % 2;
        // Without the mask the flags of an earlier oper stay current, and a later read must still
        // find them even if that oper's sources have been overwritten since.
        At(qir_Emit2Flags(&gBlock, op, a, b, result(), flags ? 0x7d : 0));
        flagsKnown |= flags;
      } else if (op >= QIR_SHL32 && op <= QIR_ROR64) {
        const bool wide = (op - QIR_SHL32) % 2;
        const qir_Arg a = source(true);
        // Literal counts stay below the width because the executor cannot answer larger ones.
        // Counts from registers may have any value.
        const qir_Arg b = rnd() % 2 ? qir_ArgS(uint32_t(rnd() % (wide ? 64 : 32))) : source(false);
        At(qir_Emit2(&gBlock, op, a, b, result()));
      } else if (op == QIR_MERGEZ32) {
        const qir_Arg a = source(true), b = source(true), c = source(false);
        At(qir_Emit3(&gBlock, op, a, b, c, result()));
      } else if (op == QIR_MERGECC64) {
        const qir_Arg a = source(true), b = source(true);
        qir_Oper* o = At(qir_Emit3(&gBlock, op, a, b, qir_ArgS(uint32_t(rnd() % 16)), result()));
        o->flagsMask_ = 0x7d;  // flags may be read again later: the mapper keeps them
      } else if (op == QIR_GETFLAG) {
        static const uint32_t kFlags[] = {0, 2, 3, 4, 5, 6};
        At(qir_Emit1(&gBlock, op, qir_ArgS(kFlags[rnd() % 6]), result()));
      } else if (op == QIR_BCMP32) {
        const qir_Arg a = source(false), b = source(true);
        At(qir_Emit3(&gBlock, op, qir_ArgS(uint32_t(rnd() % 10)), a, b, result()));
      } else if (op == QIR_EXTR64) {
        const qir_Arg a = source(true), b = source(false);
        // Counts run from 0 to 127, so about half of them are at or beyond the 64-bit width.
        At(qir_Emit3(&gBlock, op, a, b, qir_ArgS(uint32_t(rnd() % 128)), result()));
      } else if (op == QIR_SXT16_64 || op == QIR_ZXT8) {
        const qir_Arg a = source(false);
        At(qir_Emit1(&gBlock, op, a, result()));
      } else {
        const qir_Arg a = source(true), b = source(true);
        At(qir_Emit2(&gBlock, op, a, b, result()));
      }
    }
    Finish();
    ASSERT_TRUE(Map()) << "program " << n;
    // As in the select test, this comes after Map and before the first executor run.
    for (uint32_t i = 0; i < gBlock.operCount_; ++i)
      if (gBlock.opers_[i].opcode_ == QIR_MERGECC64) gBlock.opers_[i].flagsMask_ = 0;
    ++programs;
    for (uint32_t k = 0; k < 24; ++k) {
      uint64_t in[16];
      // About a third of the registers get an edge value and the others random bits. rsp may hold
      // anything, since no oper reads or writes it and it only has to survive.
      for (uint64_t& x : in) x = rnd() % 3 == 0 ? kValues[rnd() % (sizeof kValues / 8)] : rnd();
      const Both r = RunBoth(in);
      ASSERT_EQ(r.exit, kExit) << "program " << n;
      // A division by zero has no executor result; the bcmp carry and overflow
      // conditions are checked on their own above.
      if (r.end == zt_RunEnd::kUnsupported &&
          (r.error == "division by zero" || r.error == "bcmp condition"))
        continue;
      ASSERT_EQ(r.end, zt_RunEnd::kDone) << "program " << n << ": " << r.error;
      for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(r.got[i], r.want[i]) << "program " << n << " reg " << i;
      ++runs;
    }
  }
  // The 400 programs make at most 9600 runs. The lower bound leaves room for runs dropped because
  // the executor had no answer, but fails if these become too many to make the test meaningful.
  EXPECT_EQ(programs, 400u);
  EXPECT_GT(runs, 6000u);
}

}  // namespace
