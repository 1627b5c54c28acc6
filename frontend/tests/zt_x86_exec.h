#pragma once
// A small executor of the QIR that the stack, control-transfer and string handlers append,
// for tests that compare translations with the CPU (the semantic corpus) or with the x86
// rules for cases the CPU cannot run here (non-flat stacks). Covered: the ALU pairs, shl,
// lea, loads and stores, loadia/storedb, insf, getf32, zxt16, moves, getflag, calcflags,
// the "Get Full Flags" routine, and every exit (jmp, jmpcc, jmpz, jmpnz, call, dcall,
// mjmp).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "ir/qir.h"
#include "msem/msem_calcflags.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"

// The error of a block that calls a runtime routine the executor does not have.
inline constexpr const char* kZtX86ExecNoRoutine = "a runtime routine the executor does not have";

// Runs the QIR of a translation over sixteen registers, the other guest registers it
// touches, and memory windows; flags live in the thread's guest context and are computed
// with the runtime's own lazy-flag routines. It follows the block to its exit and records
// the next rip. Anything it does not know is reported, not guessed.
class zt_X86Exec {
 public:
  struct Window {
    uint64_t addr_;
    std::vector<uint8_t> bytes_;
  };

  // `rflags` is the guest's EFLAGS before the block (IF and bit 1 are added, as a user
  // process has them).
  zt_X86Exec(const qir_Block* b, const uint64_t (&regs)[16], uint64_t rflags, std::vector<Window> windows)
      : windows_(std::move(windows)), b_(b) {
    memcpy(regs_, regs, sizeof regs_);
    msemx86_SetFullFlags(rflags | kMsemEflagsIf | kMsemEflagsFixed);
  }

  // Guest registers from QG 16 on (segment bases, sp_mask ...); eflags.d is the context's.
  void SetOther(uint32_t qg, uint64_t v) { qg_[qg] = v; }

  // Runs the block; false (with a failure recorded) when it does something the executor
  // cannot follow.
  bool Run() {
    for (const qir_Oper& o : qir_LiveOpers(b_)) {
      if (exited_) break;
      if (!Step(o)) return false;
    }
    if (!exited_) return Fail("the block ends without an exit");
    return error_.empty();
  }

  uint64_t regs_[16];
  uint64_t rip_ = 0;
  std::string error_;
  std::vector<Window> windows_;

 private:
  // Macrocall "Get Full Flags" (pushf).
  static constexpr uint32_t kGetFullFlags = 179;

  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  uint8_t* At(uint64_t addr, uint32_t size) {
    for (Window& w : windows_)
      if (addr >= w.addr_ && addr + size <= w.addr_ + w.bytes_.size()) return &w.bytes_[addr - w.addr_];
    char buf[96];
    snprintf(buf, sizeof buf, "access of %u bytes at 0x%llx outside the case's windows", size,
             (unsigned long long)addr);
    Fail(buf);
    return nullptr;
  }

  uint64_t Val(qir_Arg a) const {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG: {
        const uint32_t n = qir_ArgNumber(a);
        if (n < 16) return regs_[n];
        if (n == QIR_QG_EFLAGS_D) return msem_CurrentContext()->eflags_d_;
        return qg_[n];
      }
      case QIR_ARG_V: return v_[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L: return qir_GetArgValue(b_, a);
      default: return 0;
    }
  }

  void Set(qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_V) v_[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_QG) {
      const uint32_t n = qir_ArgNumber(r);
      if (n < 16)
        regs_[n] = x;
      else
        qg_[n] = x;
    }
  }

  // An x86 condition of kQirConds over the context's flag bytes.
  static bool CondHolds(uint32_t cond) {
    msem_GuestContext* ctx = msem_CurrentContext();
    const bool cf = ctx->flagByte(0), zf = ctx->flagByte(2), sf = ctx->flagByte(3),
               of = ctx->flagByte(4), pf = ctx->flagByte(5);
    bool r = false;
    switch (cond >> 1) {
      case 0: r = zf; break;
      case 1: r = of; break;
      case 2: r = sf; break;
      case 3: r = cf; break;
      case 4: r = !cf && !zf; break;
      case 5: r = sf != of; break;
      case 6: r = !zf && sf == of; break;
      case 7: r = pf; break;
    }
    return (cond & 1) ? !r : r;
  }

  void Exit(uint64_t target) {
    rip_ = target;
    exited_ = true;
  }

  bool Step(const qir_Oper& o) {
    const uint64_t a = Val(o.op1_), c = Val(o.op2_), d = Val(o.op3_);
    uint64_t r = 0;
    switch (o.opcode_) {
      case QIR_ENTER:
      case QIR_PUTRC:
      case QIR_GETDJHE:
      case QIR_GETRC_RET:
        return true;
      case QIR_ADD32: case QIR_ADD64: r = a + c; break;
      case QIR_SUB32: case QIR_SUB64: r = a - c; break;
      case QIR_AND32: case QIR_AND64: r = a & c; break;
      case QIR_OR32: case QIR_OR64: r = a | c; break;
      case QIR_XOR32: case QIR_XOR64: r = a ^ c; break;
      case QIR_SHL32: r = a << (c & 31); break;
      case QIR_SHL64: r = a << (c & 63); break;
      case QIR_LEA32: case QIR_LEA64: r = a + (c << o.extra_) + d; break;
      case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64: {
        const uint32_t size = 1u << (o.opcode_ - QIR_LOAD8);
        uint64_t x = 0;
        if (const uint8_t* p = At(a, size)) memcpy(&x, p, size);
        Set(o.res_, x);
        return error_.empty();
      }
      case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64: {
        const uint32_t size = 1u << (o.opcode_ - QIR_STORE8);
        if (uint8_t* p = At(a, size)) memcpy(p, &c, size);
        return error_.empty();
      }
      case QIR_LOADIA32: case QIR_LOADIA64: {
        const uint32_t size = o.opcode_ == QIR_LOADIA64 ? 8 : 4;
        uint64_t x = 0;
        if (const uint8_t* p = At(a, size)) memcpy(&x, p, size);
        // The stack pointer moves first, so `pop rsp` keeps the popped value.
        Set(o.op1_, size == 8 ? a + 8 : uint32_t(a + 4));
        Set(o.res_, x);
        return error_.empty();
      }
      case QIR_STOREDB32: case QIR_STOREDB64: {
        const uint32_t size = o.opcode_ == QIR_STOREDB64 ? 8 : 4;
        const uint64_t slot = size == 8 ? a - 8 : uint32_t(a - 4);
        if (uint8_t* p = At(slot, size)) memcpy(p, &c, size);
        Set(o.op1_, slot);
        return error_.empty();
      }
      case QIR_INSF: {
        const uint32_t src = a & 0xFF, dst = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        const uint64_t m = len >= 64 ? ~0ull : (1ull << len) - 1;
        Set(o.res_, (d & ~(m << dst)) | (((c >> src) & m) << dst));
        return true;
      }
      case QIR_GETF32: {
        const uint32_t start = a & 0xFF, len = (a >> 16) & 0xFF;
        Set(o.res_, (c >> start) & ((1ull << len) - 1));
        return true;
      }
      case QIR_ZXT16: Set(o.res_, a & 0xFFFF); return true;
      case QIR_MOV32: Set(o.res_, uint32_t(a)); return true;
      case QIR_MOV64: Set(o.res_, a); return true;
      case QIR_GETFLAG: Set(o.res_, msem_CurrentContext()->flagByte(int(a))); return true;
      case QIR_CALCFLAGS: kCalcFlagsTable.materialise_[a](c, d, o.flagsMask_); return true;
      case QIR_PUTARG: args_[c & 7] = a; return true;
      case QIR_MCALL:
        if (a != kGetFullFlags) return Fail(kZtX86ExecNoRoutine);
        result_ = msemx86_GetFullFlags();
        return true;
      case QIR_GETRES: Set(o.res_, result_); return true;
      case QIR_JMP:
      case QIR_CALL:
        Exit(a);
        return true;
      case QIR_JMPCC:
        if (CondHolds(uint32_t(d))) Exit(a);
        return true;
      case QIR_JMPZ:
        if (d == 0) Exit(a);
        return true;
      case QIR_JMPNZ:
        if (d != 0) Exit(a);
        return true;
      case QIR_GETDCHE_ADDR: Set(o.res_, a); return true;
      case QIR_DCALL:
        Exit(a);
        return true;
      case QIR_MJMP:
        Exit(qg_[QIR_QG_EIP]);
        return true;
      default:
        return Fail(std::string("no evaluation of ") + kQirOperDescs[o.opcode_].name_);
    }
    // 32-bit ALU results clear the upper half.
    const bool w32 = o.opcode_ % 2 == 0 && o.opcode_ != QIR_LEA64;
    Set(o.res_, w32 ? uint32_t(r) : r);
    return true;
  }

  const qir_Block* b_;
  uint64_t qg_[kQirGuestRegCount] = {};
  uint64_t v_[kQirMaxVregs] = {};
  uint64_t args_[8] = {};
  uint64_t result_ = 0;
  bool exited_ = false;
};

