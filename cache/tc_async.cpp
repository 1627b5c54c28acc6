// Asynchronous exit of an interrupted trace: a host signal that stops translated code
// between two completion points makes the trace run on to the next one (from a copy that
// ends in a far jump), and the completion code stored there writes the guest state back
// before the thread goes to the dispatcher's event entry.
#include "cache/tc_async.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_diaghooks.h"
#include "mapper/qbarm_compcode.h"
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

// Where a completion's copy of the continuation it calls goes: the end of the completion
// page, past any completion code.
constexpr size_t kContinuationCopyAt = 0xF00;

}  // namespace

void tc_CopyCompletion(msem_ThreadArea* ta, const uint8_t* code, uint32_t length) {
  const uint32_t n = qbarm_ExpandCompletion(code, length, ta->fcb_, kContinuationCopyAt);
  if (n == 0) zor_Error("tc_real", __LINE__, "Completion code of %u bytes does not fit\n", length);
  Sync(ta->fcb_, n);
  ta->context_.async_target_ = uintptr_t(ta->fcb_);
}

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
  tc_CopyCompletion(ta, completion, completionLength);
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

constexpr uint32_t kContinuationCopyWords = (0x1000 - kContinuationCopyAt) / 4;
// The completion that calls translated code's continuation loads it with this word
// (LDR X30, [SP, #1368]), its seventh.
constexpr uint32_t kLoadContinuationWord = 0xF9400000u | (1368 / 8) << 10 | 31u << 5 | 30u;
constexpr uint32_t kRetWord = 0xD65F03C0u;

int64_t SignExtend(uint64_t v, uint32_t bits) { return int64_t(v << (64 - bits)) >> (64 - bits); }

// The bytes a load of a literal reads (0: a prefetch).
uint32_t LiteralBytes(uint32_t w) {
  const uint32_t opc = w >> 30;
  if ((w & (1u << 26)) != 0) return opc == 0 ? 4 : opc == 1 ? 8 : 16;
  return opc == 1 ? 8 : opc == 3 ? 0 : 4;
}

// Where a branch at pc goes, or 0 for a word that is none.
uint64_t BranchTarget(uint32_t w, uint64_t pc) {
  if ((w & 0x7C000000u) == 0x14000000u) return pc + uint64_t(SignExtend(w & 0x3FFFFFFu, 26) * 4);  // B, BL
  if ((w & 0xFF000010u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u)  // B.cond, CBZ, CBNZ
    return pc + uint64_t(SignExtend((w >> 5) & 0x7FFFFu, 19) * 4);
  if ((w & 0x7E000000u) == 0x36000000u) return pc + uint64_t(SignExtend((w >> 5) & 0x3FFFu, 14) * 4);  // TBZ, TBNZ
  return 0;
}

// The continuation's n words (from at, its RET last) as they run from to: a branch within
// them keeps its offset; an ADR or ADRP becomes a load of the address it made, and a load
// of a literal reads a copy of the literal, both from a pool behind the code. False when
// a word branches out of them or the pool does not fit.
bool RelocateContinuation(const uint32_t* words, uint32_t n, uint64_t at, uint32_t* to) {
  constexpr uint32_t kLdrXLiteral = 0x58000000u, kNop = 0xD503201Fu;
  uint32_t pool = (n + 1) & ~1u;  // in words, 8-byte aligned
  auto place = [&](const void* bytes, uint32_t size, uint32_t i) -> int64_t {
    pool = (pool + size / 4 - 1) & ~(size / 4 - 1);
    if (pool + size / 4 > kContinuationCopyWords) return -1;
    qlibc_memcpy(to + pool, bytes, size);
    const int64_t offset = int64_t(pool) - int64_t(i);
    pool += size / 4;
    return offset;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = words[i];
    const uint64_t pc = at + 4 * i;
    uint32_t out = w;
    if ((w & 0x1F000000u) == 0x10000000u) {  // ADR, ADRP
      const int64_t imm = SignExtend(((w >> 5) & 0x7FFFFu) << 2 | ((w >> 29) & 3), 21);
      const uint64_t value = (w & 0x80000000u) != 0 ? (pc & ~uint64_t(0xFFF)) + uint64_t(imm * 4096) : pc + uint64_t(imm);
      const int64_t offset = place(&value, 8, i);
      if (offset < 0) return false;
      out = kLdrXLiteral | uint32_t(offset) << 5 | (w & 31);
    } else if ((w & 0x3B000000u) == 0x18000000u) {  // a load of a literal
      const uint32_t size = LiteralBytes(w);
      const uint64_t literal = pc + uint64_t(SignExtend((w >> 5) & 0x7FFFFu, 19) * 4);
      if (size == 0) {
        out = kNop;
      } else {
        const int64_t offset = place(reinterpret_cast<const void*>(literal), size, i);
        if (offset < 0) return false;
        out = (w & 0xFF00001Fu) | uint32_t(offset & 0x7FFFF) << 5;
      }
    } else if (const uint64_t target = BranchTarget(w, pc); target != 0 && (target < at || target >= at + 4 * n)) {
      return false;
    }
    to[i] = out;
  }
  return true;
}

}  // namespace

// The completion of a point in a return point's code calls the continuation of the
// callee's return, in the code cache, to commit the callee's flags. Another thread driving
// the others out of translated code takes the cache's execute permission meanwhile, and the
// completion runs with every signal blocked: the call's fetch would kill the process. The
// continuation (moves and stores ending in a RET) runs from a copy in the completion page
// instead; the code it was copied from stays while this thread is inside the gate. Only a
// continuation that branches out of itself is still called where it is; neither code
// generator makes one (the block mapper's commit the flags with moves and stores, a
// region's is a RET).
void zor_AsyncExitSaveLr(uint64_t lr) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  ta->context_.async_lr_ = lr;
  const auto* completion = reinterpret_cast<const uint32_t*>(ta->fcb_);
  if (ta->context_.async_target_ != uintptr_t(ta->fcb_) || completion[6] != kLoadContinuationWord) return;
  // Where the return point's code overwrote registers whose values on the way in it kept
  // nowhere, the continuation runs only if it reads none of them; else one that marks the
  // flags dead (STR XZR, [SP, #208]; RET) takes its place, as any other stub of the code
  // does.
  const uint32_t lost = qbarm_CompletionLost(completion);
  auto* to = reinterpret_cast<uint32_t*>(ta->fcb_ + kContinuationCopyAt);
  auto markDead = [&] {
    to[0] = 0xF9006BFFu;
    to[1] = kRetWord;
    Sync(ta->fcb_ + kContinuationCopyAt, 8);
    ta->context_.async_lr_ = uintptr_t(to);
  };
  uint64_t at = lr;
  if (at - uintptr_t(ta->ccb_) < sizeof ta->ccb_) at = ta->async_copy_from_ + (at - uintptr_t(ta->ccb_));
  if (at < uintptr_t(gTranslationCache.codeBase()) || at >= uintptr_t(gTranslationCache.codeEnd()) || at % 4 != 0) {
    if (lost != 0) markDead();
    return;
  }
  const auto* from = reinterpret_cast<const uint32_t*>(at);
  // An armed test point in it runs the instruction it replaced: its trap would kill the
  // process here, where every signal is blocked.
  uint32_t words[kContinuationCopyWords];
  uint32_t n = 0;
  while (n < kContinuationCopyWords) {
    uint32_t w = __atomic_load_n(&from[n], __ATOMIC_RELAXED);
    if (w == kTcCctestTrapWord &&
        (gTcDiagHooks.cctestSavedWord == nullptr || !gTcDiagHooks.cctestSavedWord(at + 4 * n, &w))) {
      if (lost != 0) markDead();
      return;
    }
    words[n++] = w;
    if (w == kRetWord) break;
  }
  if (n == 0 || words[n - 1] != kRetWord || (qbarm_ContinuationReads(words, n) & lost) != 0 ||
      !RelocateContinuation(words, n, at, to)) {
    if (lost != 0) markDead();
    return;
  }
  Sync(ta->fcb_ + kContinuationCopyAt, 4 * kContinuationCopyWords);
  ta->context_.async_lr_ = uintptr_t(to);
}
