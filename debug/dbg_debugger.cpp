#include "debug/dbg_debugger.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_events.h"
#include "dcd/dcdarm_listing.h"
#include "engine/zor_driver.h"
#include "frontend/qfx86_frontend.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

uint8_t gDbgTraceDumpMode;

namespace {

constexpr int kSigUrg = 23;

const char* LockClassName(const int32_t* cls) {
  if (cls == nullptr || uint32_t(*cls) >= uint32_t(kTspLockClassCount)) return "?";
  return kTspLockClasses[*cls].name;
}

void PrintThreadLocks(const HostStack_t* b) {
  if (b->tid_ == 0) return;
  qlog_Print("Thread %d:\n", b->tid_);
  qlog_Print("Pushed locks:\n");
  const uint32_t n = b->held_lock_count_ < kHostStackHeldLockCapacity ? b->held_lock_count_ : kHostStackHeldLockCapacity;
  for (uint32_t i = 0; i < n; ++i) {
    const tsp_HeldLock& h = b->held_locks_[i];
    if (h.line == -1) continue;
    qlog_Print("%s - %s:%d\n", LockClassName(h.lock), h.file != nullptr ? h.file : "?", h.line);
  }
  qlog_Print("================\n\n");
}

// The guest start of the translation holding a code-cache address, or 0.
uint64_t GuestOfHostAddr(uintptr_t host) {
  if (host < uintptr_t(gTranslationCache.codeBase()) || host >= uintptr_t(gTranslationCache.codeEnd()))
    return 0;
  tsp_AcquireLock(&gAplTCAccessLock, "tc_real", 2216);
  const tc_BbDescr* r = tc_FindTraceByHostAddr(host);
  uint64_t guest = 0;
  if (r != nullptr) {
    auto* t = const_cast<tc_BbDescr*>(r);
    if (t->entryCount() > 0) guest = t->entries()[0].guest_;
    else if (t->n_ranges_ > 0) guest = t->ranges()[0].start_;
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  return guest;
}

bool SingleInstruction() { return gDbgTraceDumpMode == 2; }

}  // namespace

extern "C" {

void dbg_PrintPushedLocks() {
  const HostStack_t* self = HostStack_t::current();
  for (const HostStack_t* b = self; b != nullptr; b = b->next_) PrintThreadLocks(b);
  for (const HostStack_t* b = self->prev_; b != nullptr; b = b->prev_) PrintThreadLocks(b);
}

void dbg_PrintReturnStack() {
  const msem_GuestContext* c = msem_CurrentContext();
  const auto* top = reinterpret_cast<const HostStack_BranchCacheEntry*>(c->ras_top_);
  // The bottom entry, just below the base, is the dispatcher's reset entry: not printed.
  const auto* bottom = reinterpret_cast<const HostStack_BranchCacheEntry*>(c->ras_base_) - 1;
  const uint64_t dispatcher = uint64_t(&zor_DispatcherResetReturnStack);
  int n = 0;
  for (const HostStack_BranchCacheEntry* e = top; e < bottom; ++e, ++n) {
    if (e->host_ == dispatcher)
      qlog_Print("%d) 0x%llx (dispatcher)\n", n, static_cast<unsigned long long>(e->guest_));
    else
      qlog_Print("%d) 0x%llx (linked to 0x%llx)\n", n, static_cast<unsigned long long>(e->guest_),
                 static_cast<unsigned long long>(e->host_));
  }
}

int dbg_SetTraceDumpMode(int flag) {
  gDbgTraceDumpMode = flag ? 1 : 2;
  return gDbgTraceDumpMode;
}

void dbg_DumpTraceTranslation(uint64_t guest) {
  if (!zor_DebugDumpTrace(guest, SingleInstruction(), 0)) qlog_Print("Can't acquire trace.\n");
}

void dbg_PrintTraceBlocks(uint64_t guest) {
  if (!zor_DebugDumpTrace(guest, SingleInstruction(), 1)) qlog_Print("Can't acquire trace.\n");
}

void dbg_DumpTraceAtHostAddr(uintptr_t host) {
  const uint64_t guest = GuestOfHostAddr(host);
  if (guest == 0) qlog_Print("Invalid trace address.\n");
  else dbg_DumpTraceTranslation(guest);
}

void dbg_PrintTraceBlocksAtHostAddr(uintptr_t host) {
  const uint64_t guest = GuestOfHostAddr(host);
  if (guest == 0) qlog_Print("Invalid trace address.\n");
  else dbg_PrintTraceBlocks(guest);
}

void dbg_PrintFinalizationCode(const uint8_t* code, uint32_t length, uint32_t extra) {
  qlog_Printer p(qlibc_stderr);
  p.append("dbg: finalization_code\n");
  p.append("{\n");
  dcdarm_PrintListing(0, length, code, &p);
  p.append("-----\n");
  dcdarm_PrintListing(length, length + extra, code, &p);
  p.append("}\n");
  p.flush();
}

long dbg_AddBreakpoint(uint64_t guest) {
  if (!option_GetBoolValue(OPTION_ID_gdb_calls))
    zor_Error("dbg_bkpt", 95, "Set --enable-gdb-calls to use breakpoints.\n");
  qfx86_BreakList& list = gQfx86Breakpoints;
  if (list.count_ >= kQfx86MaxBreakpoints) return 0;
  for (uint32_t i = 0; i < list.count_; ++i)
    if (list.addrs_[i] == guest) return 0;
  list.addrs_[list.count_] = guest;
  __atomic_store_n(&list.count_, list.count_ + 1, __ATOMIC_RELEASE);
  tc_PendingInvalidations& pending = gTcPendingInvalidations;
  if (pending.count_ >= kTcPendingInvalidations) return long(guest);
  pending.addrs_[pending.count_] = guest;
  const uint32_t now = __atomic_add_fetch(&pending.count_, 1, __ATOMIC_RELEASE);
  if (now != 1) return long(guest);
  return qlibc_syscall2(QLIBC_SYS_kill, qlibc_syscall0(QLIBC_SYS_getpid), kSigUrg);
}

void tc_DebugPrintTrace() {
  const uint64_t rip = msem_CurrentContext()->rip_;
  dbg_PrintTraceBlocks(rip);
  dbg_DumpTraceTranslation(rip);
  dbg_PrintPushedLocks();
  dbg_PrintReturnStack();
}

}  // extern "C"

// Each is a single branch, so that a debugger finds the same code under every name.
#define DBG_TRACE_ALIAS(name)                                         \
  asm(".text\n.p2align 2\n.global " #name "\n.type " #name ", %function\n" #name \
      ":\n\tb tc_DebugPrintTrace\n.size " #name ", . - " #name "\n");
#if defined(__aarch64__)
DBG_TRACE_ALIAS(dbg_PrintTrace)
DBG_TRACE_ALIAS(dbg_PrintCurrentTrace)
DBG_TRACE_ALIAS(dbg_DumpTrace)
DBG_TRACE_ALIAS(dbg_DumpCurrentTrace)
DBG_TRACE_ALIAS(dbg_Trace)
DBG_TRACE_ALIAS(dbg_T)
DBG_TRACE_ALIAS(dbg_Pt)
DBG_TRACE_ALIAS(dbg_Dt)
DBG_TRACE_ALIAS(dbg_Where)
#endif
