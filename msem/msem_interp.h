#pragma once
// The QIR interpreter: runs guest code without generating host code. It takes the trace at
// the guest RIP, builds its QIR with the same acquisition and front end as a translation,
// and executes the opers one by one on the guest state in place. Used in interpreter mode,
// while single-stepping (one instruction per call, then the x86 single-step trap) and for
// the one-shot interpretation the execution engine asks for after a host fault that
// translated code cannot recover from (a misaligned inline atomic, for one).
//
// x86 flags are never lazy here: every flag-defining oper stores its flags into the
// context's flag bytes at once, so conditions read plain bytes. Guest memory is accessed
// with the guest address as the host address, each access between full barriers and with
// RIP at the instruction, so a host fault is reported at the interpreted instruction.
#include <stdint.h>

#include "ir/qir.h"

struct rgnacq_Trace;

// One virtual register: integers in the low 8 bytes, scalar floats in the low 4 or 8,
// packed values in all 16.
struct alignas(16) msem_InterpSlot {
  uint64_t lo_;
  uint64_t hi_;
};

// All working storage of one interpretation; it lives on the calling thread's stack and
// nothing of it survives the call.
struct msem_InterpState {
  qir_Block* block_;
  const rgnacq_Trace* trace_;  // the acquired trace the code checks compare against
  uint64_t args_[5];           // macrocall argument words (putarg)
  uint64_t lastResult_;        // of the last mcall; 0 at the start of every instruction
  uint8_t trapFlag_;           // single_step_ sampled at the start of the instruction
  msem_InterpSlot v_[kQirMaxVregs];
};

// ---- Entry --------------------------------------------------------------------------------

// Interprets the trace at guestAddr (the caller passes rip_). 1 when a trace was acquired
// and run to its end or its first taken exit, rip_ then holding where the guest goes on; 0
// when no trace can be acquired there (nothing changed). For a first run
// (kMsemInterpretFirstRun) the trace is its first block, and 0 also when a page of it is
// writable; 2 instead of 1 when that block was left by a jump backward (a loop's back edge,
// rip_ at the loop's head). Does not return when the single-step trap or a guest exception
// is raised.
int msem_InterpretTrace(uint64_t guestAddr);

// How a run of a block ended.
enum class msem_InterpExit : uint32_t {
  kEnd,           // the `end` oper: rip_ as the opers left it
  kTaken,         // a taken control transfer
  kCodeModified,  // a code check found the guest code changed: rip_ at the instruction
  kSingleStep,    // an instruction ran with the trap flag set: the #DB trap is due
};

// Runs the block's opers on the calling thread's guest state: materialises a pending
// lazy-flags operation first, then executes oper by oper until the end, a taken exit or
// (single_step_ set at an instruction's start) the end of that instruction. The gate and
// the trap are the caller's.
msem_InterpExit msem_InterpRunBlock(msem_InterpState* state);

// ---- Operand access -------------------------------------------------------------------------

// Source operands by kind: none reads 0, QG the guest register, V the low bytes of the slot,
// S the 16-bit immediate, L the literal; SimdG stops the process.
uint64_t msem_InterpReadArg64(const msem_InterpState* state, qir_Arg arg);
uint32_t msem_InterpReadArg32(const msem_InterpState* state, qir_Arg arg);
// Results to a QG register or the low 8 bytes of a V slot; the 32-bit form zero-extends.
void msem_InterpWriteRes64(msem_InterpState* state, qir_Arg res, uint64_t value);
void msem_InterpWriteRes32(msem_InterpState* state, qir_Arg res, uint32_t value);
// 16-byte values of a V slot or a guest XMM register.
msem_InterpSlot msem_InterpReadArg128(const msem_InterpState* state, qir_Arg arg);
void msem_InterpWriteRes128(msem_InterpState* state, qir_Arg res, uint64_t lo, uint64_t hi);
// The V slot of a scalar floating-point operand; any other kind stops the process.
msem_InterpSlot* msem_InterpFpSlot(msem_InterpState* state, qir_Arg arg, bool result);

// ---- Guest memory -------------------------------------------------------------------------

// Loads and stores of guest memory for `oper`'s instruction: RIP at the instruction and a
// full barrier on each side, so a fault is reported there. Loads zero-extend.
uint64_t msem_InterpGuestLoad64(const qir_Oper* oper, uint64_t addr);
uint64_t msem_InterpGuestLoad32(const qir_Oper* oper, uint64_t addr);
uint64_t msem_InterpGuestLoad16(const qir_Oper* oper, uint64_t addr);
uint64_t msem_InterpGuestLoad8(const qir_Oper* oper, uint64_t addr);
uint64_t msem_InterpGuestLoad(const qir_Oper* oper, uint64_t addr, uint32_t size);
void msem_InterpGuestStore(const qir_Oper* oper, uint64_t addr, uint64_t value, uint32_t size);
// Plain accesses of the runtime's own memory (the h-suffixed opers).
uint64_t msem_InterpHostLoad(uint64_t addr, uint32_t size);
void msem_InterpHostStore(uint64_t addr, uint64_t value, uint32_t size);
// DMB SY.
void msem_InterpFullBarrier();

// ---- Semantics ----------------------------------------------------------------------------

// What one oper did to the trace.
enum class msem_InterpStep : uint32_t { kContinue, kStop, kCodeModified };

// The scalar opers (everything but the packed SIMD class and pmov/pbitselect).
msem_InterpStep msem_InterpretScalar(msem_InterpState* state, const qir_Oper* oper);
// The packed SIMD opers (class 14).
void msem_InterpretSimd(msem_InterpState* state, const qir_Oper* oper);
// pmov and pbitselect; false for any other opcode.
bool msem_InterpretSimdMisc(msem_InterpState* state, const qir_Oper* oper);

// ---- Conditions, macrocalls, flags --------------------------------------------------------

// A QIR condition (0-17, 20-23) over the context's flag bytes; others stop the process.
bool msem_CalculateCondition(uint32_t cond);
// A bcmp condition (0-7) over two values of the oper's width; others stop the process.
uint64_t msem_CalculateBcmpResult(uint64_t cond, uint64_t a, uint64_t b, bool wide);
// Calls macrocall id as translated code would: words 1-3 as arguments, words 4 and 5
// through mcall_arg4_/mcall_arg5_ by the descriptor's argument count; its result, or 0
// for a routine without one.
uint64_t msem_InvokeMacrocall(uint32_t id, const uint64_t* args);
// Stores the flags the oper defines (its flags mask) as OCP computes them from the two
// values; nothing for a mask of 0.
void msem_InterpMaterialiseFlags(const qir_Oper* oper, uint64_t value1, uint64_t value2, uint32_t ocp);

// The source name of the interpreter's fatal stops (zor_Error).
inline constexpr const char* kMsemInterpSource = "msem_interp";
