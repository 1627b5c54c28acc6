// Asynchronous exit of an interrupted trace: a host signal that stops translated code
// between two completion points makes the trace run on to the next one (from a copy that
// ends in a far jump), and the completion code stored there writes the guest state back
// before the thread goes to the dispatcher's event entry.
#include "cache/tc_async.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_diaghooks.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

namespace {

// The kernel's AArch64 signal frame as far as it is used here.
struct HostMcontext {
  uint64_t faultAddress;
  uint64_t regs[31];
  uint64_t sp;
  uint64_t pc;
};
constexpr size_t kUcontextMcontext = 176;
HostMcontext* McontextOf(void* uc) {
  return reinterpret_cast<HostMcontext*>(static_cast<uint8_t*>(uc) + kUcontextMcontext);
}

constexpr int kSigBlock = 0;

void Sync(const uint8_t* p, size_t n) { qbarm_SyncCacheRange(uintptr_t(p), uintptr_t(p) + n, 1); }

}  // namespace

uint64_t print_finalization_code(void* ucontext) {
  HostMcontext* mc = McontextOf(ucontext);
  const uintptr_t pc = mc->pc;
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  tc_BbDescr* r = tc_FindTraceOrStop(pc);
  uintptr_t from = uintptr_t(r->host_code_);
  tc_AsyncEntry chosen{};
  bool found = false;
  for (uint32_t i = 0; i < r->asyncCount(); ++i) {
    const tc_AsyncEntry e = r->asyncEntry(i);
    if (!(e.compOffset_ & kQbarmCompCodeAsyncMark)) continue;
    const uintptr_t at = uintptr_t(r->host_code_) + e.mainOffset_;
    if (at >= pc) {
      chosen = e;
      found = true;
      break;
    }
    from = at;
  }
  if (!found)
    zor_Error("tc_real", __LINE__, "Can't find nearest async comp code for addr 0x%p!\n",
              reinterpret_cast<void*>(pc));
  const uintptr_t point = uintptr_t(r->host_code_) + chosen.mainOffset_;
  const uint8_t* completion = r->completionCode() + (chosen.compOffset_ & ~kQbarmCompCodeAsyncMark);
  const uint32_t completionLength = chosen.length_;
  const uint64_t resume = chosen.guestAddr_;

  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &ta->context_;
  qlibc_memcpy(ta->fcb_, completion, completionLength);
  Sync(ta->fcb_, completionLength);
  ctx->async_target_ = uintptr_t(ta->fcb_);
  ctx->async_rip_ = resume;
  ta->finalizing_ = 1;
  ta->async_copy_from_ = from;

  if (pc == point) {
    mc->pc = uintptr_t(&zor_AsyncExitCompletion) + 4;  // nothing to pop
  } else {
    const size_t n = point - from;
    if (n + kTcAsyncJumpTemplateBytes > sizeof ta->ccb_)
      zor_Error("tc_real", __LINE__, "Async completion copy of %zu bytes does not fit\n", n);
    qlibc_memcpy(ta->ccb_, reinterpret_cast<const void*>(from), n);
    // Under the lock, so that no variant is linked or dropped between the copy and this.
    tc_RestoreVariantSites(from, point, ta->ccb_);
    qlibc_memcpy(ta->ccb_ + n, reinterpret_cast<const void*>(&zor_AsyncExitJumpTemplate),
                 kTcAsyncJumpTemplateBytes);
    const uint64_t target = uintptr_t(&zor_AsyncExitCompletion);
    qlibc_memcpy(ta->ccb_ + n + kTcAsyncJumpTemplateBytes - 8, &target, 8);
    Sync(ta->ccb_, n + kTcAsyncJumpTemplateBytes);
    mc->pc = uintptr_t(ta->ccb_) + (pc - from);
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
  // The return-address stack's top is in its register, which the completion takes to the
  // context: one that is not a slot of the ring or the bottom entry starts it again.
  uint64_t& top = mc->regs[kQbarmRasReg];
  top = msem_CheckedRasTop(*ctx, top);
  return top;
}

void zor_AsyncExitBegin() {
  const qlibc_sigset_t all = ~qlibc_sigset_t(0);
  qlibc_sigprocmask(kSigBlock, &all, nullptr);
  HostStack_t::clearFinalizing();
}

namespace {

// Where a completion's copy of the continuation it calls goes: the end of the completion
// page, past any completion code.
constexpr size_t kContinuationCopyAt = 0xF00;
constexpr uint32_t kContinuationCopyWords = (0x1000 - kContinuationCopyAt) / 4;
// The completion that calls translated code's continuation loads it with this word
// (LDR X30, [SP, #1368]), its seventh.
constexpr uint32_t kLoadContinuationWord = 0xF9400000u | (1368 / 8) << 10 | 31u << 5 | 30u;
constexpr uint32_t kRetWord = 0xD65F03C0u;

// Words that read or branch relative to their own address, which a copy would change.
bool PcRelative(uint32_t w) {
  return (w & 0x1F000000u) == 0x10000000u ||  // ADR, ADRP
         (w & 0x7C000000u) == 0x14000000u ||  // B, BL
         (w & 0xFE000000u) == 0x54000000u ||  // B.cond
         (w & 0x7E000000u) == 0x34000000u ||  // CBZ, CBNZ
         (w & 0x7E000000u) == 0x36000000u ||  // TBZ, TBNZ
         (w & 0x3B000000u) == 0x18000000u;    // LDR literal
}

}  // namespace

// The completion of a point in a return point's code calls the continuation of the
// callee's return, in the code cache, to commit the callee's flags. Another thread driving
// the others out of translated code takes the cache's execute permission meanwhile, and the
// completion runs with every signal blocked: the call's fetch would kill the process. The
// continuation (moves and stores ending in a RET) runs from a copy in the completion page
// instead; the code it was copied from stays while this thread is inside the gate.
void zor_AsyncExitSaveLr(uint64_t lr) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  ta->context_.async_lr_ = lr;
  const auto* completion = reinterpret_cast<const uint32_t*>(ta->fcb_);
  if (ta->context_.async_target_ != uintptr_t(ta->fcb_) || completion[6] != kLoadContinuationWord) return;
  uint64_t at = lr;
  if (at - uintptr_t(ta->ccb_) < sizeof ta->ccb_) at = ta->async_copy_from_ + (at - uintptr_t(ta->ccb_));
  if (at < uintptr_t(gTranslationCache.codeBase()) || at >= uintptr_t(gTranslationCache.codeEnd()) || at % 4 != 0)
    return;
  const auto* from = reinterpret_cast<const uint32_t*>(at);
  auto* to = reinterpret_cast<uint32_t*>(ta->fcb_ + kContinuationCopyAt);
  for (uint32_t i = 0; i < kContinuationCopyWords; ++i) {
    const uint32_t w = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    if (w == kTcCctestTrapWord || PcRelative(w)) return;
    to[i] = w;
    if (w == kRetWord) {
      Sync(ta->fcb_ + kContinuationCopyAt, 4 * (i + 1));
      ta->context_.async_lr_ = uintptr_t(to);
      return;
    }
  }
}
