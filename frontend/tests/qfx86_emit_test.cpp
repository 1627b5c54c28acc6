// The arithmetic emitters: the rules they follow, checked case by case on the opers they
// append (flag-defining ALU opers against `calcflags`, store before flags, the adc/sbb
// temporary, immediates, the two atomic routes), and the fatal stop on an atomic opcode
// outside the kind table.
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "frontend/tests/qfx86_emit_cases.h"
#include "frontend/tests/zt_emit_route.h"
#include "frontend/tests/zt_qir_eval.h"
#include "tests/support/zt_child.h"

namespace {

using namespace zt_emit;

std::string ArgText(const qir_Block* b, qir_Arg a) {
  char buf[48];
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_NONE: return "-";
    case QIR_ARG_QG: snprintf(buf, sizeof buf, "QG%u", qir_ArgNumber(a)); break;
    case QIR_ARG_V: snprintf(buf, sizeof buf, "V%u", qir_ArgNumber(a)); break;
    case QIR_ARG_S: snprintf(buf, sizeof buf, "S%x", qir_ArgNumber(a)); break;
    case QIR_ARG_L:
      snprintf(buf, sizeof buf, "%s%llx", qir_IsCodeLiteral(a) ? "C" : "L",
               (unsigned long long)qir_GetArgValue(b, a));
      break;
    default: snprintf(buf, sizeof buf, "?%x", a); break;
  }
  return buf;
}

// "name(op1,op2,op3)->res" per live oper, "/mask" when a flags mask is set and "#extra"
// for the opers whose extra word means something here (memory mark, atomic kind).
std::vector<std::string> Opers(const qir_Block* b) {
  std::vector<std::string> out;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    std::string s = kQirOperDescs[o.opcode_].name_;
    s += "(" + ArgText(b, o.op1_) + "," + ArgText(b, o.op2_) + "," + ArgText(b, o.op3_) + ")";
    s += "->" + ArgText(b, o.res_);
    char buf[16];
    if (o.flagsMask_ != 0) {
      snprintf(buf, sizeof buf, "/%x", o.flagsMask_);
      s += buf;
    }
    uint32_t cls = kQirOperDescs[o.opcode_].operClass_;
    if (cls == QIR_CLASS_MEMORY || cls == QIR_CLASS_ATOMIC) {
      snprintf(buf, sizeof buf, "#%u", o.extra_);
      s += buf;
    }
    out.push_back(s);
  }
  return out;
}

const Case& Find(const char* what) {
  for (const Case& c : kCases)
    if (std::string(c.what) == what) return c;
  ADD_FAILURE() << "no case " << what;
  return kCases[0];
}

struct Expect {
  const char* what;
  bool inlineAtomics;
  std::vector<std::string> opers;
};

// The Part's worked examples and the rules they stand for, oper by oper.
const Expect kExpects[] = {
    // 32/64-bit register results carry their flags: one oper, no calcflags.
    {"add eax, ebx", true, {"add32(QG0,QG3,-)->QG0/7d"}},
    {"add rax, rbx", true, {"add64(QG0,QG3,-)->QG0/7d"}},
    // Narrow results: a V, calcflags of the size's code, then the merge.
    {"add al, bl", true,
     {"add32(QG0,QG3,-)->V0", "calcflags(S1,V0,QG3)->-/7d", "insf(L80000,V0,QG0)->QG0"}},
    {"add ax, bx", true,
     {"add32(QG0,QG3,-)->V0", "calcflags(S2,V0,QG3)->-/7d", "insf(L100000,V0,QG0)->QG0"}},
    // A high-byte destination is read as bits 8-31 and merged back at bit 8.
    {"add ah, bl", true,
     {"shr32(QG0,S8,-)->V0", "add32(V0,QG3,-)->V1", "calcflags(S1,V1,QG3)->-/7d",
      "insf(L80800,V1,QG0)->QG0"}},
    // Memory: load, ALU into a V, store, then calcflags.
    {"add dword [rbx+8], eax", true,
     {"lea64(QG3,S8,-)->V0", "load32(V0,-,-)->V1#1", "add32(V1,QG0,-)->V2",
      "store32(V0,V2,-)->-#1", "calcflags(S3,V2,QG0)->-/7d"}},
    // Logic codes record one operand.
    {"or byte [rbx], cl", true,
     {"load8(QG3,-,-)->V0#1", "or32(V0,QG1,-)->V1", "store8(QG3,V1,-)->-#1",
      "calcflags(S9,V1,-)->-/7d"}},
    // Immediates: up to 0xffff fit an S literal; -1 takes a pool entry of all 64 bits.
    {"sub ecx, 0x7fff", true, {"sub32(QG1,S7fff,-)->QG1/7d"}},
    {"sub ecx, 0x8000", true, {"sub32(QG1,S8000,-)->QG1/7d"}},
    {"and rax, -1", true, {"and64(QG0,Lffffffffffffffff,-)->QG0/7d"}},
    // sbb of a register with itself goes through a temporary so calcflags reads the source.
    // The carry in goes back to CF's byte (setflag, S5e) for the lazy flags to read.
    {"sbb eax, eax", true,
     {"getflag(S0,-,-)->V1", "calcflags(S5e,S0,V1)->-/1", "sub32(QG0,QG0,-)->V0",
      "sub32(V0,V1,-)->V2", "calcflags(S3b,V2,QG0)->-/7d", "mov32(V2,-,-)->QG0"}},
    {"sbb rdx, rcx", true,
     {"getflag(S0,-,-)->V1", "calcflags(S5e,S0,V1)->-/1", "sub64(QG2,QG1,-)->V0",
      "sub64(V0,V1,-)->QG2", "calcflags(S3c,QG2,QG1)->-/7d"}},
    {"adc dword [rbx], eax", true,
     {"load32(QG3,-,-)->V0#1", "getflag(S0,-,-)->V2", "add32(QG0,V2,-)->V3",
      "add32(V0,V3,-)->V1", "store32(QG3,V1,-)->-#1", "calcflags(S37,V1,QG0)->-/7d"}},
    // LOCK: the inline atomic returns the new value; the runtime route syncs eip first.
    {"lock add dword [rbx], 1", true,
     {"atomic_res_32(QG3,S1,-)->V0#2", "calcflags(S3,V0,S1)->-/7d"}},
    {"lock add dword [rbx], 1", false,
     {"mov64(C401000,-,-)->QG17", "putarg(QG3,S0,-)->-", "putarg(S1,S1,-)->-",
      "mcall(S104,-,-)->-", "getres(-,-,-)->V0", "calcflags(S3,V0,S1)->-/7d"}},
    {"lock xor qword [rbx], rax", true,
     {"atomic_res_64(QG3,QG0,-)->V0#7", "calcflags(Sc,V0,-)->-/7d"}},
    {"lock xor qword [rbx], rax", false,
     {"mov64(C401000,-,-)->QG17", "putarg(QG3,S0,-)->-", "putarg(QG0,S1,-)->-",
      "mcall(S119,-,-)->-", "getres(-,-,-)->V0", "calcflags(Sc,V0,-)->-/7d"}},
    {"lock adc dword [rbx], 1", true,
     {"getflag(S0,-,-)->V1", "add32(S1,V1,-)->V2", "atomic_res_32(QG3,V2,-)->V0#2",
      "calcflags(S37,V0,S1)->-/7d"}},
    {"lock sbb qword [rbx], rcx", false,
     {"getflag(S0,-,-)->V1", "add64(QG1,V1,-)->V2", "mov64(C401000,-,-)->QG17",
      "putarg(QG3,S0,-)->-", "putarg(V2,S1,-)->-", "mcall(S109,-,-)->-", "getres(-,-,-)->V0",
      "calcflags(S3c,V0,QG1)->-/7d"}},
    // xor/or on the whole rax: no merge; the narrow size still gets its calcflags.
    {"xor al, 0x80 (direct)", true, {"xor64(QG0,S80,-)->QG0", "calcflags(S9,QG0,-)->-/7d"}},
    {"xor rax, -1 (direct)", true, {"xor64(QG0,Lffffffffffffffff,-)->QG0/7d"}},
    {"or al, 1 (direct, 32-bit code)", true, {"or32(QG0,S1,-)->QG0", "calcflags(S9,QG0,-)->-/7d"}},
    {"add eax, 0x10 (accumulator)", true, {"add32(QG0,S10,-)->QG0/7d"}},
    {"add al, 0xff (accumulator)", true,
     {"add32(QG0,Lffffffffffffffff,-)->V0", "calcflags(S1,V0,Lffffffffffffffff)->-/7d",
      "insf(L80000,V0,QG0)->QG0"}},
    {"and al, 0x0f (accumulator)", true,
     {"and32(QG0,Sf,-)->V0", "calcflags(S9,V0,-)->-/7d", "insf(L80000,V0,QG0)->QG0"}},
    {"sub rax, 0x10 (accumulator)", true, {"sub64(QG0,S10,-)->QG0/7d"}},
    // The string step is (eflags.d << (log2 size + 1)) - size.
    {"movsd", true, {"shl64(QG18,S3,-)->V0", "sub64(V0,S4,-)->V1"}},
    {"movsw (32-bit code)", true, {"shl32(QG18,S2,-)->V0", "sub32(V0,S2,-)->V1"}},
    // The stack-top load is weak; non-flat code masks esp and adds the ss base.
    {"pop rax", true, {"load64(QG4,-,-)->V0#0"}},
    {"pop eax (32-bit non-flat)", true,
     {"and32(QG4,QG38,-)->V1", "lea32(V1,-,-)->V2", "add64(QG46,V2,-)->V3",
      "load32(V3,-,-)->V0#0"}},
    // Zero-extending reads of narrow registers.
    {"r/m read: shr ah, 1", true, {"getf32(L80008,QG0,-)->V0"}},
    {"r/m read: shr cx, 1", true, {"zxt16(QG1,-,-)->V0"}},
    {"r/m read: shr esi, 1", true, {}},
    {"runtime call without eip: popcnt eax, dword [rbx]", true,
     {"putarg(QG3,S0,-)->-", "putarg(S4,S1,-)->-", "mcall(S2b,-,-)->-", "getres(-,-,-)->V0"}},
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

TEST(Emit, FollowsTheRulesCaseByCase) {
  for (const Expect& e : kExpects) {
    const Case& c = Find(e.what);
    zt_InlineAtomicsScope route(e.inlineAtomics);
    auto b = Emit(c);
    EXPECT_EQ(Joined(Opers(b.get())), Joined(e.opers))
        << e.what << (e.inlineAtomics ? " (inline atomics)" : " (runtime call)");
    EXPECT_EQ(zt_CheckCounts(b.get()), "") << e.what;
  }
}

// Every case keeps the block's use and def counts right and leaves no failure, under both
// routes.
TEST(Emit, EveryCaseKeepsTheBlockConsistent) {
  for (bool inlineAtomics : {true, false}) {
    zt_InlineAtomicsScope route(inlineAtomics);
    for (const Case& c : kCases) {
      qfx86_DecodedInsn insn = Decode(c);
      ASSERT_NE(insn.form, uint32_t(QFX86_UNDEFINED)) << c.what;
      auto b = Emit(c);
      EXPECT_EQ(zt_CheckCounts(b.get()), "") << c.what;
    }
  }
}

// The flags of every calcflags and flag-defining oper are the six x86 status flags; a
// calcflags of a one-operand code has no op3, one of a two-operand code has one.
TEST(Emit, CalcflagsOperandsFollowTheOcpRows) {
  for (bool inlineAtomics : {true, false}) {
    zt_InlineAtomicsScope route(inlineAtomics);
    for (const Case& c : kCases) {
      auto b = Emit(c);
      for (const qir_Oper& o : qir_LiveOpers(b.get())) {
        const uint32_t ocp = o.opcode_ == QIR_CALCFLAGS ? uint32_t(qir_GetArgValue(b.get(), o.op1_)) : 0;
        // A setflag (adc and sbb store their carry in back) defines its one flag.
        if (o.flagsMask_ != 0) {
          EXPECT_EQ(o.flagsMask_, ocp == QIR_OCP_SETFLAG ? uint32_t(QIR_FLAG_XC) : kQirX86Flags) << c.what;
        }
        if (o.opcode_ != QIR_CALCFLAGS) continue;
        ASSERT_LT(ocp, kQirOcpCount) << c.what;
        EXPECT_EQ(o.op3_ != kQirNoArg, kQirOcpDescs[ocp].operands_ >= 2) << c.what;
      }
    }
  }
}

// A LOCK-prefixed read-modify-write is one inline atomic oper exactly when
// qfx86_CanInlineAtomic allows it; any one of the four conditions that forbid it gives the
// call of the size's atomic routine instead.
TEST(Emit, LockFormsTakeTheRouteCanInlineAtomicChooses) {
  struct Family {
    Driver driver;
    uint32_t op32;
    uint32_t mcall8;  // "Atomic Add8" .. "Atomic Xor8"
    uint16_t kind;
  };
  const Family kFamilies[] = {
      {kRmw, QIR_ADD32, 258, 2}, {kRmw, QIR_SUB32, 262, 3}, {kRmw, QIR_AND32, 270, 5},
      {kRmw, QIR_OR32, 274, 6},  {kRmw, QIR_XOR32, 278, 7}, {kAdcRmw, QIR_ADD32, 258, 2},
      {kSbbRmw, QIR_SUB32, 262, 3},
  };
  const std::pair<zt_AtomicBlocker, const char*> kBlockers[] = {
      {kZtNoBlocker, "none"},
      {kZtNoLse, "no large-system atomics"},
      {kZtInterpretNext, "interpret-next byte"},
      {kZtTrapFlag, "trap-flag byte"},
      {kZtInterpOption, "interp option"},
  };
  int lockCases = 0;
  for (const Case& c : kCases) {
    const qfx86_DecodedInsn insn = Decode(c);
    if ((insn.flags & QFX86_INSN_LOCK) == 0) continue;
    ++lockCases;
    const Family* f = nullptr;
    for (const Family& x : kFamilies)
      if (x.driver == c.driver && x.op32 == c.op) f = &x;
    ASSERT_NE(f, nullptr) << c.what;
    const uint32_t log2 = qfx86_Log2Size(insn.opSize);
    for (const auto& [blocker, name] : kBlockers) {
      zt_InlineAtomicsScope route(blocker);
      EXPECT_EQ(qfx86_CanInlineAtomic(), blocker == kZtNoBlocker) << name;
      auto b = Emit(c);
      int atomics = 0, mcalls = 0, getres = 0;
      for (const qir_Oper& o : qir_LiveOpers(b.get())) {
        if (kQirOperDescs[o.opcode_].operClass_ == QIR_CLASS_ATOMIC) {
          ++atomics;
          EXPECT_EQ(o.opcode_, QIR_ATOMIC_RES_8 + log2) << c.what;
          EXPECT_EQ(o.extra_, f->kind) << c.what;
        }
        if (o.opcode_ == QIR_MCALL) {
          ++mcalls;
          EXPECT_EQ(qir_GetArgValue(b.get(), o.op1_), f->mcall8 + log2) << c.what << ", " << name;
        }
        getres += o.opcode_ == QIR_GETRES;
      }
      const bool inlined = blocker == kZtNoBlocker;
      EXPECT_EQ(atomics, inlined ? 1 : 0) << c.what << ", " << name;
      EXPECT_EQ(mcalls, inlined ? 0 : 1) << c.what << ", " << name;
      EXPECT_EQ(getres, inlined ? 0 : 1) << c.what << ", " << name;
    }
  }
  EXPECT_GE(lockCases, 8);
}

// The kind table guards both routes: an opcode without an atomic form stops the process.
TEST(Emit, AtomicRmwOfAnotherOpcodeIsFatal) {
  for (bool inlineAtomics : {true, false}) {
    zt_ChildResult r = zt_RunChild([inlineAtomics] {
      zt_InlineAtomicsScope route(inlineAtomics);
      Case c = Find("lock add dword [rbx], 1");
      c.op = QIR_MUL32;
      Emit(c);
    });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Unknown atomic type."), std::string::npos) << r.out;
  }
}

TEST(Emit, ImmediateRules) {
  struct Imm {
    int8_t len;
    uint8_t bytes[8];
    uint64_t sext, zext;
  };
  const Imm kImms[] = {
      {1, {0x7F}, 0x7F, 0x7F},
      {1, {0x80}, 0xFFFFFFFFFFFFFF80ull, 0x80},
      {2, {0xFF, 0x7F}, 0x7FFF, 0x7FFF},
      {2, {0x00, 0x80}, 0xFFFFFFFFFFFF8000ull, 0x8000},
      {4, {0x00, 0x00, 0x01, 0x00}, 0x10000, 0x10000},
      {4, {0xFF, 0xFF, 0xFF, 0xFF}, ~0ull, 0xFFFFFFFF},
      {8, {1, 2, 3, 4, 5, 6, 7, 0x88}, 0, 0x8807060504030201ull},
      {3, {1, 2, 3}, 0, 0},
      {0, {}, 0, 0},
  };
  for (const Imm& t : kImms) {
    qfx86_DecodedInsn insn{};
    insn.immLen = t.len;
    memcpy(insn.imm, t.bytes, sizeof insn.imm);
    EXPECT_EQ(qfx86_ImmValueSext(&insn), t.sext) << int(t.len);
    EXPECT_EQ(qfx86_ImmValueZext(&insn), t.zext) << int(t.len);
    auto b = zt_NewBlock();
    for (bool zext : {false, true}) {
      uint64_t v = zext ? t.zext : t.sext;
      qir_Arg a = zext ? qfx86_MakeImmZext(b.get(), &insn) : qfx86_MakeImm(b.get(), &insn);
      EXPECT_EQ(qir_ArgKindOf(a), v < 0x10000 ? QIR_ARG_S : QIR_ARG_L) << int(t.len);
      EXPECT_EQ(qir_GetArgValue(b.get(), a), v) << int(t.len);
    }
  }
}

// The string step is -size with the direction flag clear and +size with it set, at the
// width of the address size.
TEST(Emit, StringStepFollowsTheDirectionFlag) {
  for (const Case& c : kCases) {
    if (c.driver != kStringStep) continue;
    const qfx86_DecodedInsn insn = Decode(c);
    auto b = zt_NewBlock();
    const qir_Arg step = qfx86_EmitStringStep(b.get(), &insn);
    const uint64_t size = insn.opSize;
    const bool wide = qfx86_InsnAddrSize(&insn) == 8;
    for (uint64_t d : {0, 1}) {
      // The step is read back through a move into rax.
      auto r = zt_NewBlock();
      *r = *b;
      qir_Emit1(r.get(), QIR_MOV64, step, qir_ArgQG(QIR_QG_RAX));
      zt_Machine m;
      m.qg[QIR_QG_EFLAGS_D] = d;
      ASSERT_EQ(zt_Run(r.get(), m), zt_RunEnd::kDone) << c.what << ": " << m.error;
      EXPECT_TRUE(m.accesses.empty()) << c.what;
      uint64_t want = d ? size : 0 - size;
      if (!wide) want = uint32_t(want);
      EXPECT_EQ(m.qg[QIR_QG_RAX], want) << c.what << ", eflags.d " << d;
    }
  }
}

TEST(Emit, MergeRaxAppendsNothingForWideSizes) {
  auto b = zt_NewBlock();
  qfx86_Context ctx{};
  qfx86_DecodedInsn insn{};
  const qfx86_HandlerArgs a{b.get(), &insn, &ctx};
  qir_Arg v = qir_NewVreg(b.get());
  qfx86_MergeRaxDst(a, 4, v);
  qfx86_MergeRaxDst(a, 8, v);
  EXPECT_EQ(b->operCount_, 0u);
  EXPECT_EQ(qfx86_AllocRaxDst(a, 8), qir_ArgQG(QIR_QG_RAX));
  EXPECT_EQ(qfx86_AllocRaxDst(a, 4), qir_ArgQG(QIR_QG_RAX));
  EXPECT_EQ(qir_ArgKindOf(qfx86_AllocRaxDst(a, 2)), QIR_ARG_V);
  EXPECT_EQ(qfx86_RaxArg(a), qir_ArgQG(QIR_QG_RAX));
}

// The tables: the five ALU opcodes and nothing else, and each family's four sizes in order.
TEST(Emit, PerOpcodeTables) {
  int ocps = 0, mcalls = 0;
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    ocps += gQfx86AluOcpBase[op] != kQfx86NoOcp;
    mcalls += gQfx86AtomicMcallBase[op] != kQfx86NoMcall;
  }
  EXPECT_EQ(ocps, 5);
  EXPECT_EQ(mcalls, 5);
  EXPECT_STREQ(kMacrocallDescs[gQfx86AtomicMcallBase[QIR_ADD32] + 2].name_, "Atomic Add32");
  EXPECT_STREQ(kMacrocallDescs[gQfx86AtomicMcallBase[QIR_XOR32] + 3].name_, "Atomic Xor64");
  EXPECT_STREQ(kMacrocallDescs[gQfx86AtomicMcallBase[QIR_AND32]].name_, "Atomic And8");
  EXPECT_STREQ(kQirOcpDescs[gQfx86AluOcpBase[QIR_XOR32] + 1].name_, "logic16");
  EXPECT_STREQ(kQirOcpDescs[gQfx86AluOcpBase[QIR_SUB32] + 3].name_, "sub64");
  EXPECT_EQ(qfx86_AtomicKindOf(QIR_MUL32), -1);
  EXPECT_EQ(qfx86_AtomicKindOf(QIR_ADD64), -1);
}

}  // namespace
