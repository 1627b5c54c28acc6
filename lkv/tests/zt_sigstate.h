#pragma once
// The calling thread's guest signal state for tests: one state and one handler table in
// shared memory (a forked child's posts stay visible to the parent), on the block the test
// runs on.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_events.h"
#include "lkv/lkv_sigframe.h"
#include "lkv/lkv_signals.h"
#include "msem/msem_context.h"
#include "tsp/tsp_model.h"

class zt_SigStateEnv : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
  }
};

inline lkv_ThreadSignalState* zt_SigState() {
  static lkv_ThreadSignalState* s = [] {
    void* p = mmap(nullptr, sizeof(lkv_ThreadSignalState) + sizeof(lkv_SignalHandlers),
                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    auto* st = static_cast<lkv_ThreadSignalState*>(p);
    auto* h = reinterpret_cast<lkv_SignalHandlers*>(st + 1);
    h->refs_ = 1;
    h->lock_.construct(kSigHandlers, "Thread signal handlers list lock");
    st->handlers_ = h;
    return st;
  }();
  msem_CurrentThreadArea()->signal_state_ = uint64_t(s);
  // With a signal state, exceptions and kept faults reach it as in the runtime.
  lkv_InstallEngineHooks();
  return s;
}

// Nothing pending or blocked, every event clear, the poll page readable, handlers default.
inline lkv_ThreadSignalState* zt_FreshSigState() {
  lkv_ThreadSignalState* s = zt_SigState();
  lkv_SignalHandlers* h = s->handlers_;
  memset(h->entries_, 0, sizeof h->entries_);
  s->pending_ = 0;
  s->blocked_ = 0;
  s->restore_saved_ = 0;
  s->saved_blocked_ = 0;
  memset(s->slots_, 0, sizeof s->slots_);
  memset(tc_EventsOf(s), 0, sizeof(tc_InternalEvents));
  mprotect(msem_CurrentThreadArea()->poll_page_, 0x1000, PROT_READ | PROT_WRITE);
  s->poll_armed_ = 0;
  s->poll_open_ = 0;
  msem_CurrentThreadArea()->signal_block_depth_ = 0;
  return s;
}

// Whether the calling thread's poll page is readable, asked of the kernel (a write from
// it fails with EFAULT while it is inaccessible).
inline bool zt_PollPageReadable() {
  int p[2];
  if (pipe(p) != 0) return false;
  const ssize_t n = write(p[1], msem_CurrentThreadArea()->poll_page_, 1);
  close(p[0]);
  close(p[1]);
  return n == 1;
}

// A host siginfo with the given number, code and fault address.
struct zt_Siginfo {
  int32_t signo, errno_, code, pad;
  uint64_t addr;
  uint8_t rest[128 - 24];
};
static_assert(sizeof(zt_Siginfo) == 128);
inline zt_Siginfo zt_MakeSiginfo(int32_t signo, int32_t code, uint64_t addr = 0) {
  zt_Siginfo si;
  memset(&si, 0, sizeof si);
  si.signo = signo;
  si.code = code;
  si.addr = addr;
  return si;
}
