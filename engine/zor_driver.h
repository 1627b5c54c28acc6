#pragma once
// The translation driver: what the dispatcher calls when it needs host code for rip_
// (zor_LookupOrTranslate and zor_HandleNoTranslation, declared with the dispatcher) and the
// steps behind them.
#include <stdint.h>

#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"

// Where fetching an instruction's bytes failed: the faulting address and the SIGSEGV code.
struct zor_FetchFault {
  uint64_t address;
  int32_t code;  // SEGV_MAPERR (1) or SEGV_ACCERR (2)
};

extern "C" {
// Acquires, translates, maps and installs the trace at pc: 1 when a translation was
// installed. Runs outside the translated-code gate.
int zor_TranslateTrace(uint64_t pc);
// Its content variant of checked code, zor_TranslateVariant, is declared beside the
// dispatcher's routines (cache/tc_dispatch.h), which the code checks reach.
// A debugger's look at the trace at pc, acquired again under the guest memory lock and not
// installed: its blocks as x86 lines (blocksOnly) or its QIR with the host code mapped for
// it, on standard error. single acquires one instruction. 0 when nothing decodes at pc.
int zor_DebugDumpTrace(uint64_t pc, int single, int blocksOnly);
// Copies up to 15 instruction bytes at rip from readable and executable guest pages into
// bytes (zeros past them); the number copied, with the fault of the first byte missing.
// Takes the guest memory lock.
int zor_FetchCheck(uint64_t rip, uint8_t* bytes, zor_FetchFault* fault);

// Code reached once only is interpreted rather than translated: true the first time the
// dispatcher misses rip, false from the second on, and always false for address 0 and while
// a diagnostic that needs translated code from the start is on. The set of addresses seen
// once holds up to kZorFirstMissCapacity and is emptied when it fills.
bool zor_FirstMiss(uint64_t rip);
void zor_ForgetFirstMisses();
// The dispatcher's choice on a miss: true when the code at rip is to run in the interpreter
// (a first miss, while the process has had fewer than kZorFirstRunBudget), false when it is
// to be translated.
bool zor_InterpretFirstRun(uint64_t rip);
// Empties the set and the count of first runs (tests).
void zor_ResetFirstRuns();
}
constexpr uint32_t kZorFirstMissCapacity = 3072;
constexpr uint32_t kZorFirstRunBudget = 2048;

// Whether the thread's code runs in the interpreter only: a first run or a single step
// under way, or the option that translates nothing.
inline bool zor_InterpretOnly(const msem_ThreadArea* ta) {
  return ta->interpret_ != 0 || ta->single_step_ != 0 || option_GetBoolValue(OPTION_ID_interp);
}

// The host code the thread's indirect-jump cache holds for rip_, else 0 (to be asked only
// when the thread's code is not interpreted only): a system call's next address is, as a
// rule, one of a few return points met again and again. An entry filed under rip ^ 4 (code
// that needs no flags, for the jumps that leave theirs pending) is the same code and
// answers too: the runtime has written the flags. Missing it would refill the slot under rip
// itself, and every pending-flags jump there would write its flags from then on, as an
// interpreter's dispatch to the cases a profiler tick left at did.
inline uint64_t zor_CachedTranslation(const msem_ThreadArea* ta) {
  const uint64_t rip = ta->context_.rip_;
  const msem_HostGuestPair& slot = ta->context_.jdyn_cache_[mman_JumpCacheIndex(rip)];
  return (slot.guest_ | 4) == (rip | 4) ? slot.host_ : 0;
}
