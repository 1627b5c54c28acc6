#pragma once
// The quick system calls: the pass-through rows marked quick (ids and the like) return at
// once, take a plain number at most and need no guard, so the Syscall macrocall makes them
// itself without leaving translated mode: no gate, no table dispatch, no restart check.
#include <stdint.h>

#include "lkv/lkv_passthrough.h"
#include "lkv/lkv_strace.h"
#include "msem/msem_context.h"

// Makes the call when the thread's RAX names a quick one and nothing traces calls: RAX gets
// the result and RIP next_rip. False, with nothing changed, for every other call.
inline bool lkv_QuickSyscall(msem_GuestContext* c, uint64_t next_rip) {
  const uint32_t number = uint32_t(c->gpr_[kLkvRegRax]);
  if (number >= kLkvQuickLimit) return false;
  const lkv_QuickCall q = kLkvQuickTable.calls_[number];
  // A traced call goes the long way, where the trace writes its lines.
  if (q.host_ == 0 || gLkvStraceConfig.enabled_) return false;
  // A call without arguments ignores X0.
  register uint64_t x0 asm("x0") = lkv_ReadArgForm(q.form_, lkv_SyscallArg(c, 0));
  register uint64_t x8 asm("x8") = q.host_;
  // No poll-page read before the call: a guest signal that arrives meanwhile is taken at the
  // dispatcher's poll after it, where the kernel too delivers it after a call that does not
  // wait.
  asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
  c->gpr_[kLkvRegRax] = x0;
  c->rip_ = next_rip;
  return true;
}
