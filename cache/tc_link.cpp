#include "cache/tc_link.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_diaghooks.h"
#include "cache/tc_table.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_patch.h"
#include "msem/msem_context.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

namespace {

constexpr uint64_t kGuestAddressMask = (uint64_t(1) << 48) - 1;

uint64_t TargetOf(const tc_LinkNode& x) { return qbarm_GaddrRelocTarget(x.reloc_); }

uint64_t gCallLinkEntry = 0;

tc_BbDescr* PublishedTraceAt(uint64_t host) {
  tc_BbDescr* t = tc_FindTraceByHostAddr(host);
  return t != nullptr && t->published() ? t : nullptr;
}

// The same near an exit's owner: most exits lead back into their own trace or into the one
// translated right after it (the target missed the first time the exit was taken), and
// translations never overlap, so either answer is the index's without its walk.
tc_BbDescr* PublishedTraceNear(tc_BbDescr* owner, uint64_t host) {
  tc_BbDescr* t = owner->contains(host) ? owner : owner->next_;
  if (t == nullptr || !t->contains(host)) return PublishedTraceAt(host);
  return t->published() ? t : nullptr;
}

// The call entry of a translation whose first entry is host: a trace of the block
// translator (never a compiled region) starting with the push its direct calls skip; 0 for
// none.
uintptr_t CallEntryOf(tc_BbDescr* t, uint64_t host) {
  const tc_CodeArea& regions = gTranslationCache.area(1);
  const uintptr_t code = uintptr_t(t->host_code_);
  if (code >= uintptr_t(regions.start_) && code < uintptr_t(regions.end_)) return 0;
  if (host != code + kQbarmTraceEntryOffset || t->code_len_ < kQbarmTraceEntryOffset) return 0;
  const uintptr_t entry = code + kQbarmCallEntryOffset;
  return *reinterpret_cast<const uint32_t*>(entry) == kQbarmCallEntryWord ? entry : 0;
}

// A direct call whose callee pushes: its BL goes to the call entry when the target has
// one, otherwise its stub's branch goes to the target (the BL stays at the stub).
void LinkDirectCall(tc_BbDescr* owner, tc_LinkNode* bl, tc_BbDescr* t, uint64_t host) {
  if (const uintptr_t entry = CallEntryOf(t, host)) {
    tc_LinkExit(bl, t, entry);
    return;
  }
  for (uint32_t i = 0; i < owner->n_exits_; ++i) {
    tc_LinkNode& b = owner->exits()[i];
    if (b.reloc_.kind != kQbarmPatchB || b.reloc_.siteOffset != bl->reloc_.altOffset + 4) continue;
    if (b.target_ == nullptr) tc_LinkExit(&b, t, host);
    return;
  }
}

// Test points inside an exit's patch site step aside while it is patched and are armed
// again over the new words.
void SiteTestPoints(const qbarm_McallReloc& r, uint8_t* code, bool arm) {
  if (r.kind >= kQbarmPatchKindCount) return;
  const uintptr_t first = uintptr_t(code) + r.siteOffset;
  const uintptr_t last = first + kPatchKinds[r.kind].length - 1;
  if (arm) gTcDiagHooks.cctestArmRange(first, last);
  else gTcDiagHooks.cctestDisarmRange(first, last);
}

// The exit of the translation holding site, or null. An exit is most often first taken soon
// after its translation was installed: the newest one is tried before the index
// (translations never overlap, so the answer is the same).
tc_LinkNode* ExitAt(uintptr_t site) {
  tc_BbDescr* owner = __atomic_load_n(&gTranslationCache.area(0).tail_, __ATOMIC_ACQUIRE);
  if (owner == nullptr || !owner->contains(site)) owner = tc_FindTraceByHostAddr(site);
  if (owner == nullptr) return nullptr;
  const uint32_t offset = uint32_t(site - uintptr_t(owner->host_code_));
  tc_LinkNode* const exits = owner->exits();
  for (uint32_t i = 0, n = owner->n_exits_; i < n; ++i)
    if (exits[i].reloc_.siteOffset == offset) return &exits[i];
  return nullptr;
}

// A conditional exit's B.cond linked with the stub's long jump (exit). Where its stub
// commits flags before that jump and the target lies beyond the B.cond's reach, the B.cond
// goes to the jump itself, now a B to the target, so that the linked way runs no commit;
// unlinked again (both links go with their target), it goes back to the stub's start.
void LinkPairedBCond(tc_LinkNode* pair, tc_BbDescr* t, uintptr_t host, const tc_LinkNode& exit) {
  tc_LinkExit(pair, t, host);
  if (pair->reloc_.kind != kQbarmPatchBCond || pair->reloc_.altOffset == exit.reloc_.siteOffset) return;
  uint8_t* const code = pair->owner_->host_code_;
  const int64_t reach = int64_t(host) - int64_t(uintptr_t(code + pair->reloc_.siteOffset));
  if (reach >= -(int64_t(1) << 20) && reach < (int64_t(1) << 20)) return;
  const bool cctest = tc_CctestOn();
  if (cctest) SiteTestPoints(pair->reloc_, code, false);
  qbarm_PatchBCond(kQbarmPatchUnlink, code + pair->reloc_.siteOffset, code + exit.reloc_.siteOffset, 0);
  qbarm_FlushPatchSite(pair->reloc_, code, 1);
  if (cctest) SiteTestPoints(pair->reloc_, code, true);
}

// The part of tc_LinkExitOnDemand under the lock, apart so that the common early return
// saves no more registers than it uses.
__attribute__((noinline)) void LinkUnderLock(msem_ThreadArea* ta, uint32_t mode, uintptr_t site,
                                             tc_LinkNode* exit, uint64_t host) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  if (exit == nullptr) exit = ExitAt(site);
  if (exit == nullptr)
    zor_Error("tc_real", __LINE__, "ZOR: assertion \"link node found\" failed.\nNo exit at 0x%p!\n",
              reinterpret_cast<void*>(site));
  tc_BbDescr* const owner = exit->owner_;
  const uint64_t target = TargetOf(*exit);
  ta->context_.rip_ = target;
  if (owner->published() && owner->mode() == mode && exit->target_ == nullptr) {
    if (host == 0) host = tc_TableLookupLow48(target, mode);
    tc_BbDescr* t = host != 0 ? PublishedTraceNear(owner, host) : nullptr;
    if (t != nullptr && exit->reloc_.kind == kQbarmPatchCallBl) {
      LinkDirectCall(owner, exit, t, host);
    } else if (t != nullptr) {
      tc_LinkExit(exit, t, host);
      // A conditional exit's branch inside the trace reaches the same target straight.
      for (uint32_t i = 0; i < owner->n_exits_; ++i) {
        tc_LinkNode& pair = owner->exits()[i];
        // Its stub may commit the flags before the ADR the exit's site is.
        if (&pair == exit) continue;
        if (pair.reloc_.altOffset != exit->reloc_.siteOffset &&
            (pair.reloc_.kind != kQbarmPatchBCond || pair.reloc_.altOffset > exit->reloc_.siteOffset ||
             TargetOf(pair) != target ||
             !qbarm_IsFlagsCommitRun(owner->host_code_ + pair.reloc_.altOffset,
                                     owner->host_code_ + exit->reloc_.siteOffset)))
          continue;
        if (pair.target_ == nullptr) LinkPairedBCond(&pair, t, host, *exit);
        break;
      }
    }
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
}

}  // namespace

void tc_LinkExitOnDemand(uintptr_t site) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const uint32_t mode = ta->exec_mode_ & 1;
  // Most exits are first taken before their target is translated, and then there is
  // nothing to link. That much is learnt without the lock: this thread is still counted in
  // translated code, so no record is evicted or reused under it, an exit's relocation never
  // changes once installed, and the table is read without a lock anyway. A miss here (a
  // record still being installed by another thread) looks again under the lock; an exit
  // found stays the same record's. The host code found here stays a translation's while
  // this thread is in translated code: under the lock it is linked only if that translation
  // is still published.
  tc_LinkNode* exit = ExitAt(site);
  uint64_t host = 0;
  if (exit != nullptr) {
    const uint64_t target = TargetOf(*exit);
    ta->context_.rip_ = target;
    host = tc_TableLookupLow48(target, mode);
    if (host == 0) return;
  }
  LinkUnderLock(ta, mode, site, exit, host);
}

uint64_t tc_CallLinkEntry() { return gCallLinkEntry; }
void tc_SetCallLinkEntry(uint64_t entry) { gCallLinkEntry = entry; }

void tc_LinkCallSiteOnDemand(uintptr_t call) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const uint64_t target = ta->context_.rip_;
  tc_BbDescr* owner = tc_FindTraceByHostAddr(call);
  tc_LinkNode* literal = nullptr;
  tc_LinkNode* bl = nullptr;
  const uintptr_t base = owner != nullptr ? uintptr_t(owner->host_code_) : 0;
  for (uint32_t i = 0; owner != nullptr && i < owner->n_exits_; ++i) {
    tc_LinkNode& x = owner->exits()[i];
    if (x.reloc_.kind == kQbarmPatchCallRecord && base + x.reloc_.altOffset == call) literal = &x;
  }
  // The site's BL follows the link path's BLR and its branch back.
  for (uint32_t i = 0; literal != nullptr && i < owner->n_exits_; ++i) {
    tc_LinkNode& x = owner->exits()[i];
    if (x.reloc_.kind == kQbarmPatchCallBl && x.reloc_.siteOffset == literal->reloc_.altOffset + 8) bl = &x;
  }
  if (bl == nullptr)
    zor_Error("tc_real", __LINE__, "ZOR: assertion \"call site found\" failed.\nNo call site at 0x%p!\n",
              reinterpret_cast<void*>(call));
  // Another thread may have linked the site meanwhile; a target outside the guest's
  // addresses (or 0, which a site never linked holds) is never linked, nor a target other
  // than the one the literal names.
  const uint64_t named =
      __atomic_load_n(reinterpret_cast<const uint64_t*>(base + literal->reloc_.siteOffset), __ATOMIC_RELAXED);
  const uint32_t mode = ta->exec_mode_ & 1;
  if (owner->published() && owner->mode() == mode && bl->target_ == nullptr && target != 0 &&
      target == (target & kGuestAddressMask) && (named == 0 || named == target)) {
    const uint64_t host = tc_TableLookup(target, mode);
    tc_BbDescr* t = host != 0 ? PublishedTraceAt(host) : nullptr;
    if (t != nullptr) {
      bl->reloc_.target = int32_t(uint32_t(target));
      bl->reloc_.zero0 = uint32_t(target >> 32);
      // The BL first, made visible: a thread that reads the target from the literal
      // then finds the BL linked, or still at the slow path. A site whose callee pushes
      // (it has a stub) goes to the target's call entry, or through its stub, linked first.
      tc_LinkNode* stub = nullptr;
      for (uint32_t i = 0; i < owner->n_exits_; ++i) {
        tc_LinkNode& x = owner->exits()[i];
        if (x.reloc_.kind == kQbarmPatchB && x.reloc_.altOffset == bl->reloc_.siteOffset) stub = &x;
      }
      const uintptr_t entry = stub != nullptr ? CallEntryOf(t, host) : 0;
      if (stub != nullptr && entry == 0) {
        if (stub->target_ == nullptr) {
          stub->reloc_.target = int32_t(uint32_t(target));
          stub->reloc_.zero0 = uint32_t(target >> 32);
          tc_LinkExit(stub, t, host);
        }
        tc_LinkExit(bl, t, base + stub->reloc_.siteOffset - 4);
      } else {
        tc_LinkExit(bl, t, entry != 0 ? entry : host);
      }
      if (named == 0) qbarm_ApplyReloc(literal->reloc_, owner->host_code_, kQbarmPatchLink, target);
    }
  }
  tsp_ReleaseLock(&gAplTCAccessLock);
}

void tc_LinkExit(tc_LinkNode* x, tc_BbDescr* target, uintptr_t host) {
  x->prev_ = nullptr;
  x->next_ = target->in_links_;
  if (target->in_links_) target->in_links_->prev_ = x;
  target->in_links_ = x;
  x->target_ = target;
  const bool cctest = tc_CctestOn();
  if (cctest) SiteTestPoints(x->reloc_, x->owner_->host_code_, false);
  qbarm_ApplyReloc(x->reloc_, x->owner_->host_code_, kQbarmPatchLink, host);
  qbarm_FlushPatchSite(x->reloc_, x->owner_->host_code_, 1);
  if (cctest) SiteTestPoints(x->reloc_, x->owner_->host_code_, true);
}

uint32_t tc_UnlinkExit(tc_LinkNode* x, int flush) {
  tc_BbDescr* target = x->target_;
  if (x->prev_) x->prev_->next_ = x->next_;
  else if (target != nullptr && target->in_links_ == x) target->in_links_ = x->next_;
  if (x->next_) x->next_->prev_ = x->prev_;
  x->next_ = x->prev_ = nullptr;
  x->target_ = nullptr;
  const qbarm_McallReloc& r = x->reloc_;
  if (r.kind >= kQbarmPatchKindCount) return 0;
  const bool cctest = tc_CctestOn();
  if (cctest) SiteTestPoints(r, x->owner_->host_code_, false);
  if (r.kind == kQbarmPatchCallRecord)
    qbarm_ApplyReloc(r, x->owner_->host_code_, kQbarmPatchUnlink, 0);
  else if (kPatchKinds[r.kind].absolute)
    qbarm_ApplyReloc(r, x->owner_->host_code_, kQbarmPatchUnlink, gMacrocallTable[kMsemDispatch]);
  else
    qbarm_ApplyReloc(r, x->owner_->host_code_, kQbarmPatchUnlink, gMacrocallTable[kMsemDispatchWithLink]);
  if (flush) qbarm_FlushPatchSite(r, x->owner_->host_code_, 1);
  // A test point in the site is armed again over the patched words, visible at once.
  if (cctest) SiteTestPoints(r, x->owner_->host_code_, true);
  return uint32_t(kPatchKinds[r.kind].length);
}

int tc_IsTakenBranchExit(tc_LinkNode* x) {
  tc_BbDescr* owner = x->owner_;
  const uint64_t source = qbarm_GaddrRelocBranch(x->reloc_);
  for (uint32_t i = 0; i < owner->n_ranges_; ++i) {
    const tc_BlockRange& b = owner->ranges()[i];
    if (b.kind_ == 4) break;
    if (source < b.start_ || source >= b.start_ + b.length_) continue;
    return b.kind_ == 2 && TargetOf(*x) != b.start_ + b.length_ ? 1 : 0;
  }
  zor_Error("tc_real", __LINE__, "Cannot find bbdescr for linknode source 0x%llx!\n",
            static_cast<unsigned long long>(source));
}
