// The emitters' QIR against the x86-64 CPU: qfx86_emit_oracle ran every native case on the
// build machine and wrote what each round left in the registers, the flags and the sandbox
// memory; here the same rounds run through a small evaluator of the opers the emitters
// append (integer opers, loads and stores, inline atomics, the atomic routines, and the
// lazy flags through the runtime's own flag routines), under both atomic routes. The
// registers, the memory and every flag the instruction defines must agree.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "frontend/tests/qfx86_emit_cases.h"
#include "frontend/tests/zt_emit_route.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"

namespace {

using namespace zt_emit;

// EFLAGS bit of each QIR flag number (CF, -, ZF, SF, OF, PF, AF) and the decoder's mask bit.
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};
constexpr uint8_t kDecoderBit[7] = {0x01, 0, 0x02, 0x04, 0x08, 0x10, 0x20};
constexpr int kFlagNumbers[6] = {0, 2, 3, 4, 5, 6};

uint64_t Masked(uint64_t v, uint32_t size) {
  return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
}

// The sandbox memory as the guest sees it at kSandboxAddr.
uint8_t gMem[kSandboxSize];

uint8_t* At(uint64_t addr, uint32_t size) {
  if (addr < kSandboxAddr || addr + size > kSandboxAddr + kSandboxSize) {
    ADD_FAILURE() << "access outside the sandbox at 0x" << std::hex << addr;
    return gMem;
  }
  return gMem + (addr - kSandboxAddr);
}

uint64_t Load(uint64_t addr, uint32_t size) {
  uint64_t v = 0;
  memcpy(&v, At(addr, size), size);
  return v;
}

void Store(uint64_t addr, uint64_t v, uint32_t size) { memcpy(At(addr, size), &v, size); }

// OCP code of a flag-defining ALU oper: the flags of its own width.
uint32_t OcpOfAlu(uint32_t opcode) {
  switch (opcode) {
    case QIR_ADD32: return QIR_OCP_ADD32;
    case QIR_ADD64: return QIR_OCP_ADD64;
    case QIR_SUB32: return QIR_OCP_SUB32;
    case QIR_SUB64: return QIR_OCP_SUB64;
    case QIR_AND32: case QIR_OR32: case QIR_XOR32: return QIR_OCP_LOGIC32;
    case QIR_AND64: case QIR_OR64: case QIR_XOR64: return QIR_OCP_LOGIC64;
  }
  ADD_FAILURE() << "flags on " << kQirOperDescs[opcode].name_;
  return QIR_OCP_INOCP;
}

// The read-modify-write of an atomic routine or an inline atomic kind; returns the new value.
uint64_t AtomicOp(int kind, uint64_t addr, uint64_t value, uint32_t size) {
  uint64_t old = Load(addr, size), now = 0;
  switch (kind) {
    case kQfx86AtomicAdd: now = old + value; break;
    case kQfx86AtomicSub: now = old - value; break;
    case kQfx86AtomicAnd: now = old & value; break;
    case kQfx86AtomicOr: now = old | value; break;
    case kQfx86AtomicXor: now = old ^ value; break;
    default: ADD_FAILURE() << "atomic kind " << kind;
  }
  Store(addr, now, size);
  return Masked(now, size);
}

// Runs the block's opers over the guest registers; memory is this process's memory.
class Evaluator {
 public:
  Evaluator(const qir_Block* b, uint64_t* regs) : b_(b), regs_(regs) {}

  void Run() {
    for (const qir_Oper& o : qir_LiveOpers(b_)) Step(o);
  }

 private:
  uint64_t Val(qir_Arg a) {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: return qir_ArgNumber(a) < 16 ? regs_[qir_ArgNumber(a)] : qg_[qir_ArgNumber(a)];
      case QIR_ARG_V: return v_[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b_, a);
      default: return 0;
    }
  }
  void Set(qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_V) v_[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_QG) {
      if (qir_ArgNumber(r) < 16)
        regs_[qir_ArgNumber(r)] = x;
      else
        qg_[qir_ArgNumber(r)] = x;
    }
  }

  void Step(const qir_Oper& o) {
    const uint64_t a = Val(o.op1_), c = Val(o.op2_), d = Val(o.op3_);
    const bool w32 = o.opcode_ % 2 == 0;  // the 32-bit member of each ALU pair is even
    uint64_t r = 0;
    msem_GuestContext* ctx = msem_CurrentContext();
    switch (o.opcode_) {
      case QIR_ADD32: case QIR_ADD64: r = a + c; break;
      case QIR_SUB32: case QIR_SUB64: r = a - c; break;
      case QIR_AND32: case QIR_AND64: r = a & c; break;
      case QIR_OR32: case QIR_OR64: r = a | c; break;
      case QIR_XOR32: case QIR_XOR64: r = a ^ c; break;
      case QIR_SHL32: r = uint32_t(a << (c & 31)); break;
      case QIR_SHR32: r = uint32_t(a) >> (c & 31); break;
      case QIR_LEA32: case QIR_LEA64: r = a + (c << o.extra_) + d; break;
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
        Set(o.res_, Load(a, 1u << (o.opcode_ - QIR_LOAD8)));
        return;
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
        Store(a, c, 1u << (o.opcode_ - QIR_STORE8));
        return;
      case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32: case QIR_ATOMIC_RES_64:
        Set(o.res_, AtomicOp(o.extra_, a, c, 1u << (o.opcode_ - QIR_ATOMIC_RES_8)));
        return;
      case QIR_INSF: {
        uint32_t src = a & 0xFF, dst = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        uint64_t field = ((c >> src) & ((1ull << len) - 1)) << dst;
        Set(o.res_, (d & ~(((1ull << len) - 1) << dst)) | field);
        return;
      }
      case QIR_GETF32: {
        uint32_t start = a & 0xFF, len = (a >> 16) & 0xFF;
        Set(o.res_, (c >> start) & ((1ull << len) - 1));
        return;
      }
      case QIR_ZXT16: Set(o.res_, a & 0xFFFF); return;
      case QIR_MOV32: Set(o.res_, uint32_t(a)); return;
      case QIR_MOV64: Set(o.res_, a); return;
      case QIR_GETFLAG: Set(o.res_, ctx->flagByte(int(a))); return;
      case QIR_CALCFLAGS:
        kCalcFlagsTable.materialise_[a](c, d, o.flagsMask_);
        return;
      case QIR_PUTARG: args_[c] = a; return;
      case QIR_MCALL: {
        uint32_t id = uint32_t(a);
        ASSERT_GE(id, kQfx86McallAtomicAdd8);
        ASSERT_LT(id, kQfx86McallAtomicXchg8);
        uint32_t family = (id - kQfx86McallAtomicAdd8) / 4, log2 = (id - kQfx86McallAtomicAdd8) % 4;
        const int kinds[] = {kQfx86AtomicAdd, kQfx86AtomicSub, -1, kQfx86AtomicAnd,
                             kQfx86AtomicOr, kQfx86AtomicXor};
        result_ = AtomicOp(kinds[family], args_[0], args_[1], 1u << log2);
        return;
      }
      case QIR_GETRES: Set(o.res_, result_); return;
      default:
        ADD_FAILURE() << "no evaluation of " << kQirOperDescs[o.opcode_].name_;
        return;
    }
    // ALU and shift results: 32-bit opers clear the upper half.
    if (w32 && o.opcode_ != QIR_LEA64) r = uint32_t(r);
    Set(o.res_, r);
    if (o.flagsMask_ != 0) kCalcFlagsTable.materialise_[OcpOfAlu(o.opcode_)](r, c, o.flagsMask_);
  }

  const qir_Block* b_;
  uint64_t* regs_;
  uint64_t qg_[kQirGuestRegCount] = {};
  uint64_t v_[kQirMaxVregs] = {};
  uint64_t args_[5] = {};
  uint64_t result_ = 0;
};

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

struct Native {
  uint64_t regs[16];
  uint64_t rflags;
  uint64_t memHash;
};

// (case, round) -> what the CPU left.
std::map<std::pair<uint32_t, uint32_t>, Native> ReadOracle() {
  std::map<std::pair<uint32_t, uint32_t>, Native> rounds;
  FILE* f = fopen(ZT_EMIT_NATIVE, "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << ZT_EMIT_NATIVE;
    return rounds;
  }
  unsigned c, r;
  while (fscanf(f, "%u %u", &c, &r) == 2) {
    Native n;
    unsigned long long v;
    for (uint64_t& x : n.regs) x = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.rflags = fscanf(f, "%llx", &v) == 1 ? v : 0;
    n.memHash = fscanf(f, "%llx", &v) == 1 ? v : 0;
    rounds[{c, r}] = n;
  }
  fclose(f);
  return rounds;
}

TEST(EmitSemantics, AluCasesMatchTheHostCpu) {
  const auto oracle = ReadOracle();
  int checked = 0;
  static Inputs in;
  for (uint32_t i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    if (!c.native) continue;
    const qfx86_DecodedInsn insn = Decode(c);
    const uint8_t defined = insn.flagsWritten & ~insn.flagsUndefined;
    for (bool inlineAtomics : {true, false}) {
      zt_InlineAtomicsScope route(inlineAtomics);
      auto block = Emit(c);
      const std::string what =
          std::string(c.what) + (inlineAtomics ? " (inline atomics)" : " (runtime call)");
      for (uint32_t round = 0; round < kRounds; ++round) {
        auto it = oracle.find({i, round});
        ASSERT_NE(it, oracle.end()) << what << ": no native round " << round;
        const Native& cpu = it->second;
        MakeInputs(i, round, &in);
        memcpy(gMem, in.mem, kSandboxSize);
        uint64_t regs[16];
        memcpy(regs, in.regs, sizeof regs);
        msem_GuestContext* ctx = msem_CurrentContext();
        for (int n : kFlagNumbers) ctx->flagByte(n) = (in.rflags >> kEflagsBit[n]) & 1;

        Evaluator(block.get(), regs).Run();

        for (int r = 0; r < 16; ++r)
          ASSERT_EQ(Hex(regs[r]), Hex(cpu.regs[r]))
              << what << ": register " << r << ", round " << round;
        ASSERT_EQ(Hex(MemHash(gMem)), Hex(cpu.memHash)) << what << ": memory, round " << round;
        for (int n : kFlagNumbers) {
          if ((defined & kDecoderBit[n]) == 0) continue;
          ASSERT_EQ(ctx->flagByte(n), (cpu.rflags >> kEflagsBit[n]) & 1)
              << what << ": flag " << kQirFlagNames[n] << ", round " << round;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

}  // namespace
