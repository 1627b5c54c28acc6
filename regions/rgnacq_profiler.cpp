#include "regions/rgnacq_profiler.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_link.h"
#include "cache/tc_table.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "mapper/qbarm_control.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"
#include "frontend/rgnacq_trace.h"
#include "regions/rgnacq_imagecheck.h"
#include "regions/rgnacq_jumptable.h"
#include "regions/rgnacq_transmitter.h"
#include "trap/trap_storm.h"
#include "tsp/tsp_model.h"

uint32_t gRgnacqWalkEpoch = kRgnacqEpochFirst;
rgnacq_SampleBuffer gRgnacqSamples = {0, kRgnacqSampleSlots, 0, 0, {0}};
rgnacq_SampleHistory gRgnacqHistory;
rgnacq_GainWatch gRgnacqGain;

namespace {

constexpr uint32_t kEpochMask = kTcW40EpochMask;
constexpr uint32_t kGeneratorFlags = kTcW40Flag19 | kTcW40Flag20;
constexpr uint64_t kPageMask = ~uint64_t(4095);
constexpr uint32_t kPathBytes = 4097;

bool InArea0(const void* host) {
  tc_CodeArea& a = gTranslationCache.area(0);
  const uint8_t* p = static_cast<const uint8_t*>(host);
  return p >= a.start_ && p < a.end_;
}

// Checked translations and those the code generator flagged never join a region.
bool Collectable(const tc_BbDescr* t) {
  return !t->checked() && (t->w40_ & kGeneratorFlags) == 0 && t->published();
}

void ClearArea0Epochs() {
  for (tc_BbDescr* t = gTranslationCache.area(0).head_; t != nullptr; t = t->next_) rgnacq_SetTraceEpoch(t, 0);
}

bool SameFile(const lkv_VmaFileInfo& a, const lkv_VmaFileInfo& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Step 3 of the walk: false when the trace's pages leave the region's file.
bool TakeFile(rgnacq_RegionBuilder* b, tc_BbDescr* t) {
  lkv_GuestMman* m = &gLkvGuestMman;
  lkv_VmaFileInfo info{};
  bool ok = true;
  const uint32_t n = t->pageCount();
  if (!b->fileSet_) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t page = t->pageNodes()[i].page_;
      const bool found = page != ~uint64_t(0) && m->getVmaFileInfo(page, &info) != 0;
      if (i == 0) {
        b->fileSet_ = true;
        if (found) rgnacq_CopyRegionDescriptor(&b->file_, &info);
        else b->file_.fd = -1;
        continue;
      }
      // A trace over two files (or a file and anonymous memory) belongs to neither.
      if (!found || b->file_.fd < 0 || !SameFile(info, b->file_) || info.fd < 0) {
        rgnacq_ReleaseFileInfo(&b->file_);
        b->file_ = {};
        b->file_.fd = -1;
      }
    }
  } else if (b->file_.fd >= 0) {
    for (uint32_t i = 0; i < n && ok; ++i) {
      const uint64_t page = t->pageNodes()[i].page_;
      ok = page != ~uint64_t(0) && m->getVmaFileInfo(page, &info) != 0 && info.is_regular_file &&
           info.fd >= 0 && SameFile(info, b->file_);
    }
  }
  rgnacq_ReleaseFileInfo(&info);
  return ok;
}

bool TakePages(rgnacq_RegionBuilder* b, tc_BbDescr* t) {
  for (uint32_t i = 0; i < t->pageCount(); ++i) {
    const uint64_t page = t->pageNodes()[i].page_;
    if (page == ~uint64_t(0)) continue;
    bool known = false;
    for (uint32_t k = 0; k < b->pageCount_ && !known; ++k) known = b->pages_[k] == page;
    if (known) continue;
    if (b->pageCount_ == kRgnacqRegionMaxPages) return false;
    b->pages_[b->pageCount_++] = page;
  }
  return true;
}

void SetHeader(rgnacq_RegionBuilder* b, uint32_t blocks, uint32_t code) {
  qlibc_memcpy(b->buffer_ + offsetof(rgnacq_RawRegionDescriptor, blockCount_), &blocks, 4);
  qlibc_memcpy(b->buffer_ + offsetof(rgnacq_RawRegionDescriptor, codeLength_), &code, 4);
}

// The trace's block ranges, all or none: kNoFit when they do not fit (the builder is as
// before), else the index of the head's block record, kNoHead without one. Each record's
// room for its bytes is kept; FillCode copies them once the region is to go out, so that a
// walk whose region is not sent copies nothing.
constexpr int32_t kNoFit = -2, kNoHead = -1;
int32_t TakeBlocks(rgnacq_RegionBuilder* b, tc_BbDescr* t, uint64_t head) {
  const uint32_t savedBlocks = b->blockCount(), savedCode = b->codeLength(), savedOffset = b->offset_;
  uint32_t blocks = savedBlocks, code = savedCode;
  int32_t headBlock = kNoHead;
  for (uint32_t i = 0; i < t->n_ranges_; ++i) {
    const tc_BlockRange& r = t->ranges()[i];
    // A range's length counts its bytes.
    const uint32_t bytes = r.length_;
    if (blocks >= kRgnacqRegionMaxBlocks || bytes == 0 || code + bytes > b->codeLimit_) {
      SetHeader(b, savedBlocks, savedCode);
      b->offset_ = savedOffset;
      return kNoFit;
    }
    const rgnacq_RawBlock rec{r.start_, r.start_ + bytes - 1, r.kind_ == 4 ? RGNACQ_RAW_PHANTOM : 0u};
    b->blockOffsets_[blocks] = b->offset_;
    qlibc_memcpy(b->buffer_ + b->offset_, &rec, sizeof rec);
    b->offset_ += sizeof rec + bytes;
    if (r.start_ == head && headBlock == kNoHead) headBlock = int32_t(blocks);
    ++blocks;
    code += bytes;
    SetHeader(b, blocks, code);
  }
  return headBlock;
}

// The guest bytes of the region's code blocks (a jump table's are copied when it is taken),
// under the guest memory lock; false when one cannot be read.
bool FillCode(rgnacq_RegionBuilder* b) {
  for (uint32_t i = 0; i < b->blockCount(); ++i) {
    const rgnacq_RawBlock* rec = b->block(i);
    if ((rec->flags_ & RGNACQ_RAW_TABLE) != 0) continue;
    uint8_t* bytes = b->buffer_ + b->blockOffsets_[i] + sizeof(rgnacq_RawBlock);
    if (lkv_CopyFromGuestLocked(rec->first_, bytes, uint32_t(rec->last_ - rec->first_ + 1)) != 0) return false;
  }
  return true;
}

uint64_t HeadOf(tc_BbDescr* t) { return t->entryCount() != 0 ? t->entries()[0].guest_ : 0; }

uint32_t GuestBytesOf(tc_BbDescr* t) {
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < t->n_ranges_; ++i) bytes += t->ranges()[i].length_;
  return bytes;
}

// The exit's owner lies outside the region: ordinary code elsewhere, dumped already, or
// a call into this trace.
bool SourceOutside(tc_LinkNode* x) {
  tc_BbDescr* o = x->owner_;
  return !InArea0(o->host_code_) || rgnacq_TraceEpoch(o) == kRgnacqEpochDumped || tc_IsTakenBranchExit(x) != 0;
}

[[noreturn]] void CannotOpen(const char* module, int line, const char* fn, const char* path) {
  zor_Error(module, line, "%s:%d:%s. Failed to dump acquired region: cannot open '%s'\n", module, line, fn, path);
}

void ProcessProfile(bool rootEntered);

// The send budget of the timer's profiles: a process's regions may cost the optimizer the
// share of the process's own processor time so far that compiled code gains (an eighth until
// measured: one over the payback factor; rgnacq_CompileNs each), so that a program that ends
// soon after a region would be sent does not pay for a compilation it has no time left to win
// back, and one that runs long gets regions at a pace its run pays for. The lookup-sampled
// profiles of the test build, which do not depend on timing, and the asynchronous-exit storm
// have no budget. A sure profile (rgnacq_SurePaybackFactor) spends at its own factor.
uint64_t CompileShare() { return rgnacq_PaybackFactor(); }

// The profile's samples join the history; one from before an overflow may name a
// translation evicted since.
void RecordHistory(const uint64_t* samples, uint32_t count) {
  rgnacq_SampleHistory& h = gRgnacqHistory;
  if (h.overflows_ != gTranslationCache.overflows()) {
    h.overflows_ = gTranslationCache.overflows();
    h.count_ = 0;
    h.next_ = 0;
  }
  const uint32_t now = __atomic_load_n(&gRgnacqGain.translatedTicks_, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < count; ++i) {
    h.pcs_[h.next_] = samples[i];
    h.ticks_[h.next_] = now;
    h.next_ = (h.next_ + 1) % kRgnacqHistorySamples;
    if (h.count_ < kRgnacqHistorySamples) ++h.count_;
  }
}

// The history's samples in address order, sorted once a profile has recorded its own: the
// walk asks how many fall in each translation it visits, the region's and their cases, and a
// pass over the whole history for each cost more than the rest of the walk.
uint64_t gSortedPcs[kRgnacqHistorySamples];
uint32_t gSortedCount;

void SortHistory() {
  const rgnacq_SampleHistory& h = gRgnacqHistory;
  gSortedCount = h.count_ <= kRgnacqHistorySamples ? h.count_ : kRgnacqHistorySamples;
  qlibc_memcpy(gSortedPcs, h.pcs_, sizeof(uint64_t) * gSortedCount);
  if (gSortedCount > 1) qlibc_qsort<8>(gSortedPcs, gSortedCount);
}

// The first sorted sample at or above pc.
uint32_t SortedLowerBound(uint64_t pc) {
  uint32_t lo = 0, hi = gSortedCount;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (gSortedPcs[mid] < pc) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

uint32_t SamplesIn(const tc_BbDescr* t) { return rgnacq_HistorySamplesIn(t); }

uint64_t ProcessCpuNs() {
  constexpr long kSysClockGettime = 113, kClockProcessCputime = 2;
  long ts[2] = {0, 0};
  if (qlibc_syscall2(kSysClockGettime, kClockProcessCputime, long(ts)) != 0) return 0;
  return uint64_t(ts[0]) * 1000000000u + uint64_t(ts[1]);
}

rgnacq_RegionBuilder gProfileBuilder;
rgnacq_RegionBuilder gExitBuilder;

}  // namespace

uint32_t rgnacq_HistorySpanTicks() {
  const rgnacq_SampleHistory& h = gRgnacqHistory;
  if (h.count_ == 0) return 0;
  const uint32_t oldest = (h.next_ + kRgnacqHistorySamples - h.count_) % kRgnacqHistorySamples;
  // The oldest sample was taken in the tick before its profile counted it.
  return __atomic_load_n(&gRgnacqGain.translatedTicks_, __ATOMIC_RELAXED) - h.ticks_[oldest] + 1;
}

void rgnacq_CountTick(uint64_t pc) {
  rgnacq_GainWatch& g = gRgnacqGain;
  __atomic_add_fetch(&g.ticks_, 1, __ATOMIC_RELAXED);
  const bool block = InArea0(reinterpret_cast<const void*>(pc));
  const tc_CodeArea& a1 = gTranslationCache.area(1);
  if (block) {
    __atomic_add_fetch(&g.blockTicks_, 1, __ATOMIC_RELAXED);
  } else if (pc >= uint64_t(a1.start_) && pc < uint64_t(a1.end_)) {
    __atomic_add_fetch(&g.regionTicks_, 1, __ATOMIC_RELAXED);
  } else {
    return;
  }
  const uint32_t now = __atomic_add_fetch(&g.translatedTicks_, 1, __ATOMIC_RELAXED);
  const uint32_t n = __atomic_load_n(&g.count_, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < n && i < kRgnacqGainRecords; ++i) {
    rgnacq_GainRecord& r = g.records_[i];
    const uint64_t end = __atomic_load_n(&r.hostEnd_, __ATOMIC_ACQUIRE);
    if (end == 0 || now - r.installTick_ > r.window_) continue;
    bool hit = !block && pc >= r.hostStart_ && pc < end;
    for (uint32_t k = 0; block && !hit && k < r.traceCount_ && k < kRgnacqGainTraces; ++k)
      hit = pc >= r.traceStart_[k] && pc < r.traceEnd_[k];
    if (!hit) continue;
    __atomic_add_fetch(&r.hits_, 1, __ATOMIC_RELAXED);
    return;
  }
}

namespace {

uint32_t GainOption(option_IntId id, uint32_t otherwise) {
  const int32_t v = option_GetIntValueOr(id, int32_t(otherwise));
  return v > 0 ? uint32_t(v) : otherwise;
}

// The ticks of the record's window so far.
uint32_t Watched(const rgnacq_GainRecord& r, uint32_t now) {
  const uint32_t elapsed = now - r.installTick_;
  return elapsed < r.window_ ? elapsed : r.window_;
}

// A cache overflow dropped the watched regions: what they showed stays, their slots go.
void ForgetEvictedRegions() {
  rgnacq_GainWatch& g = gRgnacqGain;
  if (g.overflows_ == gTranslationCache.overflows()) return;
  g.overflows_ = gTranslationCache.overflows();
  const uint32_t now = __atomic_load_n(&g.translatedTicks_, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < g.count_; ++i) {
    rgnacq_GainRecord& r = g.records_[i];
    if (r.hostEnd_ == 0) continue;
    const uint64_t expected = uint64_t(r.shareQ16_) * Watched(r, now);
    g.doneExpectedQ16_ += expected;
    g.doneWeightedQ32_ += expected * r.shareQ16_;
    g.doneHits_ += __atomic_load_n(&r.hits_, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&g.count_, 0, __ATOMIC_RELEASE);
}

}  // namespace

void rgnacq_WatchInstalledRegion(uint64_t start, uint64_t end) {
  rgnacq_GainWatch& g = gRgnacqGain;
  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  ForgetEvictedRegions();
  const uint32_t now = __atomic_load_n(&g.translatedTicks_, __ATOMIC_RELAXED);
  // A slot whose window is over is retired into the sums; a region finds none while
  // every slot is watched, and goes unwatched.
  uint32_t slot = g.count_;
  for (uint32_t i = 0; i < g.count_ && slot == g.count_; ++i) {
    rgnacq_GainRecord& r = g.records_[i];
    if (r.hostEnd_ != 0 && now - r.installTick_ <= r.window_) continue;
    if (r.hostEnd_ != 0) {
      __atomic_store_n(&r.hostEnd_, 0, __ATOMIC_RELEASE);
      const uint64_t expected = uint64_t(r.shareQ16_) * r.window_;
      g.doneExpectedQ16_ += expected;
      g.doneWeightedQ32_ += expected * r.shareQ16_;
      g.doneHits_ += __atomic_load_n(&r.hits_, __ATOMIC_RELAXED);
    }
    slot = i;
  }
  // A region that took most of the ticks takes most of them however fast its code is: its
  // gain cannot be told from its share.
  const uint32_t maxShareQ16 = GainOption(OPTION_ID_rgnacq_gain_max_share, kRgnacqGainMaxSharePercent) * 65536 / 100;
  if (g.pendingWindow_ != 0 && g.pendingShareQ16_ != 0 && g.pendingShareQ16_ <= maxShareQ16 &&
      slot < kRgnacqGainRecords && start < end) {
    rgnacq_GainRecord& r = g.records_[slot];
    __atomic_store_n(&r.hostEnd_, 0, __ATOMIC_RELEASE);
    r.hostStart_ = start;
    r.traceCount_ = g.pendingTraceCount_ < kRgnacqGainTraces ? g.pendingTraceCount_ : kRgnacqGainTraces;
    for (uint32_t k = 0; k < r.traceCount_; ++k) {
      r.traceStart_[k] = g.pendingTraceStart_[k];
      r.traceEnd_[k] = g.pendingTraceEnd_[k];
    }
    r.installTick_ = now;
    r.window_ = g.pendingWindow_;
    r.shareQ16_ = g.pendingShareQ16_;
    r.hits_ = 0;
    __atomic_store_n(&r.hostEnd_, end, __ATOMIC_RELEASE);
    if (slot == g.count_) __atomic_store_n(&g.count_, slot + 1, __ATOMIC_RELEASE);
  }
  g.pendingShareQ16_ = 0;
  g.pendingWindow_ = 0;
  g.pendingTraceCount_ = 0;
  tsp_ReleaseLock(&gAplProfilerBufferLock);
}

void rgnacq_GainSums(uint64_t* expectedQ16Out, uint64_t* hitsOut, uint64_t* weightedQ32Out) {
  rgnacq_GainWatch& g = gRgnacqGain;
  const uint32_t now = __atomic_load_n(&g.translatedTicks_, __ATOMIC_RELAXED);
  uint64_t expectedQ16 = g.doneExpectedQ16_, hits = g.doneHits_, weightedQ32 = g.doneWeightedQ32_;
  const uint32_t n = __atomic_load_n(&g.count_, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < n && i < kRgnacqGainRecords; ++i) {
    const rgnacq_GainRecord& r = g.records_[i];
    if (__atomic_load_n(&r.hostEnd_, __ATOMIC_ACQUIRE) == 0) continue;
    const uint64_t expected = uint64_t(r.shareQ16_) * Watched(r, now);
    expectedQ16 += expected;
    weightedQ32 += expected * r.shareQ16_;
    hits += __atomic_load_n(&r.hits_, __ATOMIC_RELAXED);
  }
  *expectedQ16Out = expectedQ16;
  *hitsOut = hits;
  *weightedQ32Out = weightedQ32;
}

uint32_t rgnacq_MeasuredPaybackFactor() {
  uint64_t expectedQ16, hits, weightedQ32;
  rgnacq_GainSums(&expectedQ16, &hits, &weightedQ32);
  const uint64_t minTicks = GainOption(OPTION_ID_rgnacq_gain_min_ticks, kRgnacqGainMinTicks);
  if (expectedQ16 < (minTicks << 16)) return 0;
  const uint32_t least = GainOption(OPTION_ID_rgnacq_payback_min, kRgnacqPaybackMin);
  const uint32_t most = GainOption(OPTION_ID_rgnacq_payback_max, kRgnacqPaybackMax);
  // Code that gains g takes, of the ticks E its block code would have taken at share e,
  // A = E (1 - g) / (1 - e g): the rest of the process ran as before, the region's part
  // faster. One over the gain is then (E - e A) / (E - A), e the expected ticks' mean share.
  const uint64_t hitsQ16 = hits << 16;
  if (hitsQ16 >= expectedQ16) return most;
  const uint64_t meanShareQ16 = weightedQ32 / expectedQ16;
  const uint64_t num = expectedQ16 - meanShareQ16 * hits, den = expectedQ16 - hitsQ16;
  const uint64_t factor = (num + den - 1) / den;
  return factor < least ? least : factor > most ? most : uint32_t(factor);
}

uint32_t rgnacq_PaybackFactor() {
  const uint32_t measured = rgnacq_MeasuredPaybackFactor();
  return measured != 0 ? measured : GainOption(OPTION_ID_rgnacq_payback, kRgnacqHopedGainShare);
}

// The process's ticks and what the watched regions took of those expected of them, so that a
// run's log shows how much of it ran in compiled code and what that code gained.
void rgnacq_PrintTicksAtExit(void*) {
  const rgnacq_GainWatch& g = gRgnacqGain;
  const uint32_t translated = g.blockTicks_ + g.regionTicks_;
  uint64_t expectedQ16, hits, weightedQ32;
  rgnacq_GainSums(&expectedQ16, &hits, &weightedQ32);
  qlog_PrintVerbose("Profiler ticks: %u, %u in translations, %u in compiled regions (%u%% of translated code); "
                    "watched regions took %llu of %llu.%02llu expected ticks; payback factor %u.\n",
                    g.ticks_, g.blockTicks_, g.regionTicks_, translated != 0 ? 100 * g.regionTicks_ / translated : 0,
                    (unsigned long long)hits, (unsigned long long)(expectedQ16 >> 16),
                    (unsigned long long)(((expectedQ16 & 0xFFFF) * 100) >> 16), rgnacq_PaybackFactor());
}

uint32_t rgnacq_HistorySamplesIn(const tc_BbDescr* t) {
  const uint64_t start = uint64_t(t->host_code_);
  return SortedLowerBound(start + t->code_len_) - SortedLowerBound(start);
}

uint64_t rgnacq_HistoryNsIn(const rgnacq_RegionBuilder* b) {
  // The region's translations are distinct and their code does not overlap: each sample
  // falls in one at most.
  uint32_t hits = 0;
  for (uint32_t k = 0; k < b->traceCount_; ++k) hits += SamplesIn(b->traces_[k]);
  return uint64_t(hits) * kRgnacqTickNs;
}

uint32_t rgnacq_TraceEpoch(const tc_BbDescr* t) { return t->walkEpoch(); }

void rgnacq_SetTraceEpoch(tc_BbDescr* t, uint32_t epoch) { t->setWalkEpoch(epoch); }

void rgnacq_RegionBuilder::start() {
  releaseFile();
  qlibc_memcpy(buffer_ + offsetof(rgnacq_RawRegionDescriptor, magic_), "RGN.", 4);
  const uint32_t format = kRgnacqRawFormat;
  qlibc_memcpy(buffer_ + offsetof(rgnacq_RawRegionDescriptor, format_), &format, 4);
  SetHeader(this, 0, 0);
  offset_ = kRgnacqRawHeaderBytes;
  fileSet_ = false;
  file_ = {};
  file_.fd = -1;
  pageCount_ = 0;
  traceCount_ = 0;
  codeLimit_ = kRgnacqRegionMaxCode;
  payback_ = false;
  paybackFactor_ = 0;
  tables_ = 0;
  seenNs_ = 0;
  shortTable_ = 0;
  shortCases_ = 0;
  shortHeld_ = 0;
}

uint32_t rgnacq_RegionBuilder::blockCount() const {
  uint32_t v;
  qlibc_memcpy(&v, buffer_ + offsetof(rgnacq_RawRegionDescriptor, blockCount_), 4);
  return v;
}

uint32_t rgnacq_RegionBuilder::codeLength() const {
  uint32_t v;
  qlibc_memcpy(&v, buffer_ + offsetof(rgnacq_RawRegionDescriptor, codeLength_), 4);
  return v;
}

void rgnacq_RegionBuilder::releaseFile() { rgnacq_ReleaseFileInfo(&file_); }

void rgnacq_CopyRegionDescriptor(lkv_VmaFileInfo* out, const lkv_VmaFileInfo* in) {
  if (out->guest_path != nullptr && out->guest_path != in->guest_path) lkv_SharedPath::release(&out->guest_path);
  lkv_SharedPath* held = out->guest_path;
  *out = *in;
  if (out->guest_path != nullptr && held != out->guest_path) out->guest_path->addRef();
}

void rgnacq_ReleaseFileInfo(lkv_VmaFileInfo* info) {
  if (info->guest_path != nullptr) lkv_SharedPath::release(&info->guest_path);
  info->guest_path = nullptr;
}

namespace {

// The tables the walk has followed, and from how many of its translations. A table that two
// of them jump through is a threaded interpreter's: each case ends in a jump of its own
// through it, and so do the cases the region leaves to block code, which come back to the
// cases it holds through the jump cache, not through the region's dispatch.
struct FollowedTable {
  uint64_t first;
  uint32_t jumps;
  uint32_t open;    // jumps through it whose walk of its cases has not ended
  uint32_t length;  // the bytes the first jump read of it
};
constexpr uint32_t kFollowedTables = 8;
FollowedTable gFollowedTables[kFollowedTables];
uint32_t gFollowedTableCount;

// The translations the walk reached and left out, by what stopped each: a region cut short
// says so in the verbose log, where a hot loop the regions do not cover is looked for.
enum LeftOut : uint32_t { kLeftTraces, kLeftFile, kLeftPages, kLeftPayback, kLeftBlocks, kLeftCode, kLeftKinds };
uint32_t gLeftOut[kLeftKinds];

void CountLeftOut(LeftOut why) { ++gLeftOut[why]; }

// The translations left out because the region had no room left.
uint32_t RegionFull() { return gLeftOut[kLeftTraces] + gLeftOut[kLeftBlocks] + gLeftOut[kLeftCode]; }

void PrintLeftOut(uint64_t root) {
  uint32_t left = 0;
  for (uint32_t n : gLeftOut) left += n;
  if (left == 0) return;
  qlog_PrintVerbose("Region cut short: root 0x%llx, %u translations left out: %u past the translation limit, "
                    "%u of another file, %u past the page limit, %u unpaid for, %u past the block limit, "
                    "%u past the code limit.\n",
                    (unsigned long long)root, left, gLeftOut[kLeftTraces], gLeftOut[kLeftFile], gLeftOut[kLeftPages],
                    gLeftOut[kLeftPayback], gLeftOut[kLeftBlocks], gLeftOut[kLeftCode]);
}

// Counts a jump through the table; the table's record, null when there is no room.
FollowedTable* CountTableJump(uint64_t first, uint32_t length) {
  for (uint32_t i = 0; i < gFollowedTableCount; ++i)
    if (gFollowedTables[i].first == first) {
      ++gFollowedTables[i].jumps;
      return &gFollowedTables[i];
    }
  if (gFollowedTableCount == kFollowedTables) return nullptr;
  gFollowedTables[gFollowedTableCount] = {first, 1, 0, length};
  return &gFollowedTables[gFollowedTableCount++];
}

// The walk without the blocks' bytes.
void WalkRegion(rgnacq_RegionBuilder* b, tc_BbDescr* root) {
  gRgnacqWalkEpoch = (gRgnacqWalkEpoch + 1) & kEpochMask;
  if (gRgnacqWalkEpoch == 0) {
    // Marks of 61 walks ago would read as this walk's. The exit dump's mark stays: a
    // translation already written must not go into a second descriptor.
    gRgnacqWalkEpoch = kRgnacqEpochFirst;
    for (tc_BbDescr* t = gTranslationCache.area(0).head_; t != nullptr; t = t->next_)
      if (rgnacq_TraceEpoch(t) != kRgnacqEpochDumped) rgnacq_SetTraceEpoch(t, 0);
  }
  gFollowedTableCount = 0;
  for (uint32_t& n : gLeftOut) n = 0;
  rgnacq_MarkRegionTraces(b, root, 0);
}

}  // namespace

void rgnacq_StartRegionWalk(rgnacq_RegionBuilder* b, tc_BbDescr* root) {
  WalkRegion(b, root);
  // A block whose bytes cannot be read leaves no region.
  if (!FillCode(b)) {
    SetHeader(b, 0, 0);
    b->offset_ = kRgnacqRawHeaderBytes;
    b->traceCount_ = 0;
  }
}

namespace {

// The code of a translation's trace proper, in the order it runs, after the n ranges already
// in code; false when it does not fit.
bool AppendTraceCode(tc_BbDescr* t, rgnacq_CodeRange* code, uint32_t* n, uint32_t room) {
  for (uint32_t i = 0; i < t->n_ranges_; ++i) {
    const tc_BlockRange& r = t->ranges()[i];
    if (r.kind_ == 4 || r.length_ == 0) continue;
    if (*n == room) return false;
    code[(*n)++] = {r.start_, r.length_};
  }
  return true;
}

// The translations that a linked exit leaves for t's head are asked when t alone does not
// show the table: a switch's range check often ends the translation before the one that
// holds the jump.
constexpr uint32_t kPredecessorsAsked = 4;

// The table's bytes as a block of their own, once per table: zoropt reads the cases' order
// from them, and the installed region checks them as it checks its code.
void TakeTableBlock(rgnacq_RegionBuilder* b, const rgnacq_CodeRange& table) {
  const uint32_t blocks = b->blockCount(), code = b->codeLength();
  if (table.length == 0 || blocks >= kRgnacqRegionMaxBlocks || code + table.length > kRgnacqRegionMaxCode) return;
  for (uint32_t i = 0; i < blocks; ++i)
    if (b->block(i)->first_ == table.first) return;
  // Its pages count among the region's, which the installed region watches: a table that
  // would take it past them stays out.
  const uint32_t savedPages = b->pageCount_;
  for (uint64_t page = table.first & ~uint64_t(kLkvPageSize - 1); page <= table.first + table.length - 1;
       page += kLkvPageSize) {
    bool known = false;
    for (uint32_t k = 0; k < b->pageCount_ && !known; ++k) known = b->pages_[k] == page;
    if (known) continue;
    if (b->pageCount_ == kRgnacqRegionMaxPages) {
      b->pageCount_ = savedPages;
      return;
    }
    b->pages_[b->pageCount_++] = page;
  }
  const rgnacq_RawBlock rec{table.first, table.first + table.length - 1, RGNACQ_RAW_PHANTOM | RGNACQ_RAW_TABLE | RGNACQ_RAW_FIXED};
  if (lkv_CopyFromGuestLocked(table.first, b->buffer_ + b->offset_ + sizeof rec, table.length) != 0) {
    b->pageCount_ = savedPages;
    return;
  }
  b->blockOffsets_[blocks] = b->offset_;
  qlibc_memcpy(b->buffer_ + b->offset_, &rec, sizeof rec);
  b->offset_ += sizeof rec + table.length;
  SetHeader(b, blocks + 1, code + table.length);
}

// A switch's cases are reached through its table, not through links: a translation that ends
// in a jump through a bounded read-only table leads on to the translations of its targets
// that exist, the cases the program has run. The region's code compares the jump's target
// with each of them, so a table that changes later costs a lookup, never a wrong turn.
// The processor time the history saw in the translation.
uint64_t SeenNsIn(const tc_BbDescr* t) { return uint64_t(SamplesIn(t)) * kRgnacqTickNs; }

// Marks the region's block at address as an entry from outside.
void MarkEntry(rgnacq_RegionBuilder* b, uint64_t address) {
  const uint32_t blocks = b->blockCount();
  for (uint32_t i = 0; i < blocks; ++i) {
    rgnacq_RawBlock* rec = b->block(i);
    if (rec->first_ != address || (rec->flags_ & RGNACQ_RAW_PHANTOM) != 0) continue;
    uint32_t flags = rec->flags_ | RGNACQ_RAW_ENTRY;
    if (tc_LookupTranslation(address)) flags |= RGNACQ_RAW_COMPILED_ENTRY;
    rec->flags_ = flags;
    return;
  }
}

// Whether one of the region's code blocks (not one decoded only for its flags) holds address.
bool HoldsCode(rgnacq_RegionBuilder* b, uint64_t address) {
  const uint32_t blocks = b->blockCount();
  for (uint32_t i = 0; i < blocks; ++i) {
    const rgnacq_RawBlock* rec = b->block(i);
    if ((rec->flags_ & RGNACQ_RAW_PHANTOM) == 0 && rec->first_ <= address && address <= rec->last_) return true;
  }
  return false;
}

// The translation of a case that has run, which the walk may take; null for one that has not.
tc_BbDescr* CaseTranslation(uint64_t target, uint32_t mode) {
  const uint64_t host = tc_TableLookupLow48(target, mode);
  if (host == 0 || !InArea0(reinterpret_cast<const void*>(host))) return nullptr;
  tc_BbDescr* next = tc_FindTraceByHostAddr(host);
  return next == nullptr || rgnacq_TraceEpoch(next) == kRgnacqEpochDumped ? nullptr : next;
}

// Every distinct target of the table being followed. The walk chooses its cases from them
// before it goes on into any, so one buffer serves every table of the walk.
uint64_t gAllTableTargets[kRgnacqMaxTableEntries];

void FollowJumpTable(rgnacq_RegionBuilder* b, tc_BbDescr* t, uint32_t depth) {
  if (t->mode() != 1 || t->n_ranges_ == 0 || b->traceCount_ >= kRgnacqRegionMaxTraces) return;
  constexpr uint32_t kRoom = 2 * kRgnacqMaxRecords;
  rgnacq_CodeRange code[kRoom];
  uint32_t n = 0;
  uint64_t* const all = gAllTableTargets;
  uint32_t count = 0;
  rgnacq_CodeRange table{0, 0};
  if (AppendTraceCode(t, code, &n, kRoom))
    count = rgnacq_JumpTableTargets(code, n, all, kRgnacqMaxTableEntries, &table);
  const uint64_t head = HeadOf(t);
  uint32_t asked = 0;
  tc_BbDescr* check = nullptr;
  for (tc_LinkNode* x = t->in_links_; x != nullptr && count == 0 && asked < kPredecessorsAsked; x = x->next_) {
    tc_BbDescr* o = x->owner_;
    if (o == t || !InArea0(o->host_code_) || o->mode() != t->mode() || qbarm_GaddrRelocTarget(x->reloc_) != head)
      continue;
    ++asked;
    // The predecessor's ranges up to the last whose end may go on at the head.
    n = 0;
    if (!AppendTraceCode(o, code, &n, kRoom)) continue;
    uint32_t keep = n;
    for (uint32_t i = 0; i < n; ++i)
      if (code[i].first + code[i].length == head) keep = i + 1;
    n = keep;
    if (AppendTraceCode(t, code, &n, kRoom))
      count = rgnacq_JumpTableTargets(code, n, all, kRgnacqMaxTableEntries, &table);
    if (count != 0) check = o;
  }
  if (count == 0) return;
  // The cases that have run, in table order, as many as the optimizer compares with. An
  // interpreter's table names more distinct cases than that, in the order of its opcodes, not
  // of their use: the first ones of the table would leave out most of what a loop runs.
  uint64_t targets[kRgnacqMaxTableTargets];
  uint32_t cases = 0;
  for (uint32_t i = 0; i < count && cases < kRgnacqMaxTableTargets; ++i)
    if (CaseTranslation(all[i], t->mode()) != nullptr) targets[cases++] = all[i];
  TakeTableBlock(b, table);
  FollowedTable* followed = CountTableJump(table.first, table.length);
  if (followed != nullptr) ++followed->open;
  // The dispatch is where an interpreter's cases come back to, from the region's code and
  // from the block translations that run while it is left (after a call, at a case it does
  // not hold): the region is entered there, not only at its root.
  MarkEntry(b, head);
  if (check != nullptr && rgnacq_TraceEpoch(check) == gRgnacqWalkEpoch) MarkEntry(b, HeadOf(check));
  ++b->tables_;
  const uint32_t fullBefore = RegionFull();
  uint32_t translated = 0;
  for (uint32_t i = 0; i < cases; ++i) {
    tc_BbDescr* next = CaseTranslation(targets[i], t->mode());
    if (next == nullptr) continue;
    ++translated;
    if (b->traceCount_ < kRgnacqRegionMaxTraces) rgnacq_MarkRegionTraces(b, next, depth + 1);
  }
  --b->tables_;
  // Short: a case that has run left out (a timer profile's walk takes cases only as far as
  // the history pays for them). Cases without translations have not run: holding the region
  // back for them would hold back a program's every region around a switch it uses little.
  // A threaded dispatch's cases are entered from outside. Every jump through the table names
  // the same cases, so the walk of a jump not within another's through the table, which ends
  // after those of the jumps its cases make, marks every case held; theirs need not, unless
  // their jump reads another part of the table.
  const bool outermost = followed != nullptr && --followed->open == 0;
  const bool mark = followed != nullptr && followed->jumps > 1 && (outermost || followed->length != table.length);
  for (uint32_t i = 0; mark && i < cases; ++i) MarkEntry(b, targets[i]);
  // A case left out because the region is full is not waited for: no later profile of the
  // same code makes room for it.
  const bool mayWait = RegionFull() == fullBefore && b->shortTable_ == 0 && table.length != 0;
  uint32_t held = 0;
  for (uint32_t i = 0; mayWait && i < cases; ++i) held += HoldsCode(b, targets[i]) ? 1 : 0;
  if (mayWait && held < translated) {
    b->shortTable_ = table.first;
    b->shortCases_ = count;
    b->shortHeld_ = held;
  }
}

}  // namespace

void rgnacq_MarkRegionTraces(rgnacq_RegionBuilder* b, tc_BbDescr* t, uint32_t depth) {
  if (rgnacq_TraceEpoch(t) == gRgnacqWalkEpoch) return;
  rgnacq_SetTraceEpoch(t, gRgnacqWalkEpoch);
  if (b->traceCount_ >= kRgnacqRegionMaxTraces) {
    CountLeftOut(kLeftTraces);
    return;
  }
  if (!Collectable(t)) return;
  if (!TakeFile(b, t)) {
    CountLeftOut(kLeftFile);
    return;
  }
  const uint32_t savedPages = b->pageCount_;
  if (!TakePages(b, t)) {
    b->pageCount_ = savedPages;
    CountLeftOut(kLeftPages);
    return;
  }
  const uint64_t head = HeadOf(t);
  const uint64_t seen = b->payback_ ? SeenNsIn(t) : 0;
  const uint64_t factor = b->paybackFactor_ != 0 ? b->paybackFactor_ : rgnacq_PaybackFactor();
  if (b->payback_ && b->tables_ != 0 &&
      rgnacq_CompileNs(b->codeLength() + GuestBytesOf(t), false) * factor > b->seenNs_ + seen) {
    b->pageCount_ = savedPages;
    CountLeftOut(kLeftPayback);
    return;
  }
  const int32_t headBlock = TakeBlocks(b, t, head);
  if (headBlock == kNoFit) {
    b->pageCount_ = savedPages;
    CountLeftOut(b->blockCount() + t->n_ranges_ > kRgnacqRegionMaxBlocks ? kLeftBlocks : kLeftCode);
    return;
  }
  b->seenNs_ += seen;
  b->traces_[b->traceCount_++] = t;
  if (depth >= kRgnacqRegionMaxDepth) return;

  bool enteredFromOutside = false;
  for (tc_LinkNode* x = t->in_links_; x != nullptr; x = x->next_) {
    if (x->owner_ == t) continue;
    if (SourceOutside(x)) {
      if (qbarm_GaddrRelocTarget(x->reloc_) == head) enteredFromOutside = true;
    } else {
      rgnacq_MarkRegionTraces(b, x->owner_, depth + 1);
    }
  }
  if (enteredFromOutside && headBlock >= 0) {
    rgnacq_RawBlock* rec = b->block(uint32_t(headBlock));
    uint32_t flags = rec->flags_ | RGNACQ_RAW_ENTRY;
    if (tc_LookupTranslation(head)) flags |= RGNACQ_RAW_COMPILED_ENTRY;
    rec->flags_ = flags;
  }
  for (uint32_t i = 0; i < t->n_exits_; ++i) {
    tc_LinkNode* x = &t->exits()[i];
    if (tc_IsTakenBranchExit(x) != 0) continue;
    const uint64_t host = tc_TableLookupLow48(qbarm_GaddrRelocTarget(x->reloc_), t->mode());
    if (host == 0 || !InArea0(reinterpret_cast<const void*>(host))) continue;
    tc_BbDescr* next = tc_FindTraceByHostAddr(host);
    if (next != nullptr && rgnacq_TraceEpoch(next) != kRgnacqEpochDumped) rgnacq_MarkRegionTraces(b, next, depth + 1);
  }
  FollowJumpTable(b, t, depth);
}

size_t rgnacq_WriteRegionRecord(const void* data, size_t length, qlibc_FILE* file) {
  return qlibc_fwrite(data, 1, length, file);
}

bool rgnacq_ProfilerWanted() {
  return (option_IsStringValueSet(OPTION_ID_use_opt) && !option_IsStringValueSet(OPTION_ID_compile_rgn_at_start)) ||
         option_IsStringValueSet(OPTION_ID_rgnacq_dump_rgn);
}

bool rgnacq_TakeSample(uint64_t pc) {
  rgnacq_SampleBuffer& s = gRgnacqSamples;
  bool becameFull = false;
  if (option_IsIntValueSet(OPTION_ID_rgnacq_sample_lookups)) return false;
  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  if (!s.full_ && s.count_ < s.capacity_) {
    s.samples_[s.count_++] = pc;
    if (s.count_ == s.capacity_) {
      s.full_ = 1;
      s.fullTid_ = HostStack_t::current()->tid_;
      becameFull = true;
    }
  }
  tsp_ReleaseLock(&gAplProfilerBufferLock);
  return becameFull;
}

bool rgnacq_SampleWaiting(bool regionAdded) {
  rgnacq_SampleBuffer& s = gRgnacqSamples;
  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  const bool waiting = !s.full_ && s.count_ != 0;
  const uint64_t pc = waiting ? s.samples_[0] : 0;
  if (waiting) {
    s.full_ = 1;
    s.fullTid_ = HostStack_t::current()->tid_;
  }
  tsp_ReleaseLock(&gAplProfilerBufferLock);
  if (!waiting || !regionAdded) return waiting;
  bool stale = false;
  tsp_AcquireLock(&gAplTCAccessLock, "rgnacq_profiler", __LINE__);
  if (tc_BbDescr* t = tc_FindTraceByHostAddr(pc))
    for (uint32_t k = 0; k < t->n_ranges_ && !stale; ++k) {
      const tc_BlockRange& br = t->ranges()[k];
      stale = br.length_ != 0 && gRgnacqTransmitter.lastReplyMeets(br.start_, br.start_ + br.length_ - 1);
    }
  tsp_ReleaseLock(&gAplTCAccessLock);
  if (!stale) return true;
  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  s.count_ = 0;
  s.full_ = 0;
  s.fullTid_ = 0;
  tsp_ReleaseLock(&gAplProfilerBufferLock);
  return false;
}

bool rgnacq_CountSampledLookup() {
  if (!rgnacq_ProfilerWanted()) return false;
  static uint64_t lookups;
  const int32_t period = option_GetIntValue(OPTION_ID_rgnacq_sample_lookups);
  const uint64_t n = __atomic_add_fetch(&lookups, 1, __ATOMIC_RELAXED);
  return period > 0 && n % uint64_t(period) == 0;
}

void rgnacq_ProfileLookup(uint64_t host) {
  if (!InArea0(reinterpret_cast<const void*>(host))) return;
  rgnacq_SampleBuffer& s = gRgnacqSamples;
  bool taken = false;
  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  // A buffer already full belongs to the thread that is processing it.
  if (!s.full_) {
    s.samples_[0] = host;
    s.count_ = 1;
    s.full_ = 1;
    s.fullTid_ = HostStack_t::current()->tid_;
    taken = true;
  }
  tsp_ReleaseLock(&gAplProfilerBufferLock);
  if (taken) ProcessProfile(true);
}

void rgnacq_ProcessProfile() { ProcessProfile(false); }

namespace {

// The tables whose regions were held back for their cases, and how often. An installed
// region is not replaced: one that holds a switch's dispatch and few of its cases sends
// every other case out through the jump cache and back in at the dispatch for the rest of
// the run.
struct ShortTableWait {
  uint64_t table;
  uint32_t waits;
};
constexpr uint32_t kShortTableSlots = 8;
ShortTableWait gShortTableWaits[kShortTableSlots];
uint32_t gShortTableNext;

}  // namespace

void rgnacq_ForgetTableWaits() {
  for (ShortTableWait& w : gShortTableWaits) w = {0, 0};
  gShortTableNext = 0;
}

namespace {

// Whether the region of a profile that follows the table, holding few of its cases, waits
// once more; counts the wait.
bool WaitForCases(uint64_t table) {
  ShortTableWait* w = nullptr;
  for (uint32_t i = 0; i < kShortTableSlots && w == nullptr; ++i)
    if (gShortTableWaits[i].table == table) w = &gShortTableWaits[i];
  if (w == nullptr) {
    w = &gShortTableWaits[gShortTableNext];
    gShortTableNext = (gShortTableNext + 1) % kShortTableSlots;
    *w = {table, 0};
  }
  if (w->waits >= kRgnacqShortTableWaits) return false;
  ++w->waits;
  return true;
}

// A profile taken at a lookup knows that the dispatcher enters the root's head from
// outside: its block record says so, and the compiled region gets an entry there.
// What one profile decides with, whichever of its translations it tries.
struct ProfileCall {
  const uint64_t* samples;
  uint32_t count;
  bool rootEntered, first, payback, maySure;
  uint32_t leastFactor;
  uint64_t budget, spent, mostBudget;
};

// Walks the region of the profile's winner and sends it, or says why not; entered with the
// guest memory and translation cache locks held, which it releases. False where the winner
// could not go out for a reason of its own (its root refused before or its region
// installed, not seen running long enough to pay for itself): another translation of the
// same profile may then.
bool TryWinner(const ProfileCall& c, tc_BbDescr* winner) {
  const uint64_t* samples = c.samples;
  const uint32_t count = c.count;
  const bool rootEntered = c.rootEntered, first = c.first, payback = c.payback, maySure = c.maySure;
  const uint32_t leastFactor = c.leastFactor;
  const uint64_t spent = c.spent, mostBudget = c.mostBudget;
  uint64_t budget = c.budget;
  rgnacq_RegionBuilder* b = &gProfileBuilder;
  b->start();
  bool own = false;
  uint32_t mode = 0;
  uint64_t root = 0;
  const bool dump = option_IsStringValueSet(OPTION_ID_rgnacq_dump_rgn);
  // A root zoropt refused is not sent again (nor dumped again) until the cache changes. The
  // root's own bytes are the least a region grown from it can hold: a root over the budget
  // left is not walked.
  if (winner != nullptr && !dump && gRgnacqTransmitter.state() == RGNACQ_LINK_OFF &&
      !gRgnacqTransmitter.startDeferred()) {
    qlog_PrintVerbose("Region not sent: the link is off.\n");
    winner = nullptr;
  } else if (winner != nullptr && spent >= mostBudget) {
    qlog_PrintVerbose("Region not sent: no compile budget left.\n");
    winner = nullptr;
  } else if (winner != nullptr && rgnacq_CompileNs(GuestBytesOf(winner), first) > mostBudget - spent) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, over the compile budget.\n", (unsigned long long)HeadOf(winner));
    winner = nullptr;
  } else if (winner != nullptr && payback &&
             rgnacq_HistoryNs() < rgnacq_CompileNs(GuestBytesOf(winner), false) * leastFactor) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, not yet seen running long enough.\n",
                      (unsigned long long)HeadOf(winner));
    winner = nullptr;
    own = true;
  } else if (winner != nullptr && gRgnacqTransmitter.isRefusedRoot(HeadOf(winner))) {
    qlog_PrintVerbose("Region not sent: root 0x%llx was refused before.\n", (unsigned long long)HeadOf(winner));
    winner = nullptr;
    own = true;
  } else if (winner != nullptr && gRgnacqTransmitter.isInstalledRoot(HeadOf(winner))) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, its region is installed.\n", (unsigned long long)HeadOf(winner));
    winner = nullptr;
    own = true;
  } else if (winner == nullptr) {
    qlog_PrintVerbose("Region not sent: no sample in a translation that can join a region.\n");
  }
  bool sure = false;
  if (winner != nullptr) {
    // A timer profile's walk stops growing the region where it could no longer be sent: a
    // switch's cases reached through its table can make a region of many translations, whose
    // walk would otherwise be paid for on every profile and the region never sent.
    for (uint32_t factor = rgnacq_PaybackFactor();;) {
      if (payback) {
        b->payback_ = true;
        b->paybackFactor_ = factor;
        if (budget != ~uint64_t(0)) {
          const uint64_t limit = budget > spent ? rgnacq_BytesCompiledWithin(budget - spent, first) : 0;
          if (limit < b->codeLimit_) b->codeLimit_ = uint32_t(limit);
        }
      }
      WalkRegion(b, winner);
      // Sure: every sample in a translation the walk reached (the walk marks those it left
      // out too, a switch's cases the factor did not pay for among them).
      sure = maySure;
      for (uint32_t i = 0; sure && i < count; ++i) {
        const tc_BbDescr* t = tc_FindTraceByHostAddr(samples[i]);
        sure = t != nullptr && rgnacq_TraceEpoch(t) == gRgnacqWalkEpoch;
      }
      // A later region is sure only where its code took at least half of the history and
      // the profile alone pays for it at the quarter factor: a small loop the program has
      // moved into, not a large region of a program that runs in many.
      if (sure && !first)
        sure = 2 * rgnacq_HistoryNsIn(b) >= rgnacq_HistoryNs() &&
               rgnacq_CompileNs(b->codeLength(), false) * rgnacq_SurePaybackFactor(factor) <= count * kRgnacqTickNs;
      // The walk took a switch's cases as far as the factor in use pays for them, and grew
      // no larger than the budget at that factor allows: a sure profile's region walks again
      // at its own factor and budget.
      if (!sure || factor == rgnacq_SurePaybackFactor(factor)) break;
      factor = rgnacq_SurePaybackFactor(factor);
      budget = ProcessCpuNs() / factor;
      b->start();
    }
    mode = winner->mode();
    root = HeadOf(winner);
    for (uint32_t i = 0; rootEntered && i < b->blockCount(); ++i) {
      rgnacq_RawBlock* rec = b->block(i);
      if (rec->first_ != root) continue;
      uint32_t flags = rec->flags_ | RGNACQ_RAW_ENTRY;
      if (tc_LookupTranslation(root)) flags |= RGNACQ_RAW_COMPILED_ENTRY;
      rec->flags_ = flags;
      break;
    }
  }
  const uint64_t seen = winner != nullptr && payback ? rgnacq_HistoryNsIn(b) : 0;
  // The host code of the region's first translations, for the gain watch.
  uint64_t traceStart[kRgnacqGainTraces], traceEnd[kRgnacqGainTraces];
  uint32_t traceCount = 0;
  for (; winner != nullptr && traceCount < b->traceCount_ && traceCount < kRgnacqGainTraces; ++traceCount) {
    traceStart[traceCount] = uint64_t(b->traces_[traceCount]->host_code_);
    traceEnd[traceCount] = traceStart[traceCount] + b->traces_[traceCount]->code_len_;
  }

  // A jump table's bytes are carried, not compiled.
  uint32_t compiled = b->codeLength();
  for (uint32_t i = 0; i < b->blockCount(); ++i) {
    const rgnacq_RawBlock* rec = b->block(i);
    if ((rec->flags_ & RGNACQ_RAW_TABLE) != 0) compiled -= uint32_t(rec->last_ - rec->first_ + 1);
  }
  const uint64_t work = rgnacq_CompileNs(compiled, first);
  const uint64_t paybackNs = sure ? rgnacq_CompileNs(compiled, false) * rgnacq_SurePaybackFactor(rgnacq_PaybackFactor())
                                  : rgnacq_PaybackNs(compiled);
  // Only a region that can still go out gets its bytes.
  const bool readable = winner == nullptr || b->traceCount_ == 0 || spent >= budget || work > budget - spent ||
                        (payback && seen < paybackNs) || FillCode(b);
  tsp_ReleaseLock(&gAplTCAccessLock);
  tsp_ReleaseLock(&gAplGuestMmanLock);

  if (winner != nullptr && b->traceCount_ != 0 && (spent >= budget || work > budget - spent)) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, over the compile budget.\n", (unsigned long long)root);
  } else if (winner != nullptr && b->traceCount_ != 0 && payback && seen < paybackNs) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, seen running %llu ms, %llu ms would pay for it.\n",
                      (unsigned long long)root, (unsigned long long)(seen / 1000000),
                      (unsigned long long)(paybackNs / 1000000));
    own = true;
  } else if (winner != nullptr && b->traceCount_ != 0 && b->shortTable_ != 0 && WaitForCases(b->shortTable_)) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, it holds %u of the %u cases of the jump table at 0x%llx.\n",
                      (unsigned long long)root, b->shortHeld_, b->shortCases_, (unsigned long long)b->shortTable_);
    PrintLeftOut(root);
  } else if (winner != nullptr && b->traceCount_ != 0 && !readable) {
    qlog_PrintVerbose("Region not sent: root 0x%llx, its guest code cannot be read.\n", (unsigned long long)root);
  } else if (winner != nullptr && b->traceCount_ != 0) {
    if (dump) {
      const char* path = option_GetStringValue(OPTION_ID_rgnacq_dump_rgn);
      qlibc_FILE* f = qlibc_fopen(path, "ab");
      if (f == nullptr) CannotOpen("rgnacq_profiler", __LINE__, "processProfile", path);
      rgnacq_WriteRegionRecord(b->data(), b->length(), f);
      qlibc_fclose(f);
    }
    static char path[kPathBytes];
    static char guest[kPathBytes];
    path[0] = 0;
    guest[0] = 0;
    if (b->hasRegularFile() && b->file_.guest_path != nullptr) {
      b->file_.guest_path->copyText(guest, sizeof guest);
      if (gLkvSubstitutedFSPaths.getPathPrefix(guest, path, kPathBytes, true) < 0) path[0] = 0;
    }
    // The root and the file of every request, so that a run's log shows which code was asked
    // for: the executable's, a shared library's or the loader's. The first request starts
    // the optimizer.
    if (rgnacq_StartDeferredLink() && gRgnacqTransmitter.sendRegion(mode | (payback ? kRgnacqRequestNeedsLoop : 0), b->data(), b->length(), path, 0, root) == 1) {
      gRgnacqTransmitter.addSentWork(work);
      // The share of the history's ticks the region's block code took, watched for once the
      // region is installed.
      const uint32_t span = rgnacq_HistorySpanTicks();
      const uint64_t seenTicks = seen / kRgnacqTickNs;
      const uint32_t window = GainOption(OPTION_ID_rgnacq_gain_window, kRgnacqGainWindowTicks);
      tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
      gRgnacqGain.pendingShareQ16_ =
          span == 0 ? 0 : uint32_t((seenTicks >= span ? span : seenTicks) * 65536 / span);
      gRgnacqGain.pendingWindow_ = span < window ? span : window;
      gRgnacqGain.pendingTraceCount_ = traceCount;
      for (uint32_t k = 0; k < traceCount; ++k) {
        gRgnacqGain.pendingTraceStart_[k] = traceStart[k];
        gRgnacqGain.pendingTraceEnd_[k] = traceEnd[k];
      }
      tsp_ReleaseLock(&gAplProfilerBufferLock);
      qlog_PrintVerbose("Region sent: root 0x%llx, %u blocks, file %s.\n", (unsigned long long)root,
                        b->blockCount(), guest[0] != 0 ? guest : "-");
      PrintLeftOut(root);
      if (option_GetBoolValue(OPTION_ID_rgnacq_wait_reply)) gRgnacqTransmitter.awaitReply();
    } else {
      qlog_PrintVerbose("Region not sent: root 0x%llx, the link is busy or off.\n", (unsigned long long)root);
    }
  }
  b->releaseFile();
  return !own;
}

void ProcessProfile(bool rootEntered) {
  rgnacq_SampleBuffer& s = gRgnacqSamples;
  const uint32_t count = s.count_ <= s.capacity_ ? s.count_ : s.capacity_;
  uint64_t samples[kRgnacqSampleSlots];
  qlibc_memcpy(samples, s.samples_, sizeof(uint64_t) * count);
  if (count > 1) qlibc_qsort<8>(samples, count);

  // The asynchronous-exit storm asks for regions far more often on purpose.
  const uint64_t budget = rootEntered || trap_AsyncStormOn() ? ~uint64_t(0) : ProcessCpuNs() / CompileShare();
  const uint64_t spent = gRgnacqTransmitter.sentWork();
  // Nothing sent yet: the optimizer process has yet to start.
  const bool first = spent == 0;
  const bool payback = !rootEntered && !trap_AsyncStormOn();
  // The checks before the walk let through what a sure profile could send: the walk tells.
  const bool maySure = payback && count == kRgnacqSampleSlots;
  const uint32_t leastFactor = maySure ? rgnacq_SurePaybackFactor(rgnacq_PaybackFactor()) : rgnacq_PaybackFactor();
  const uint64_t mostBudget = maySure ? ProcessCpuNs() / leastFactor : budget;
  tsp_AcquireLock(&gAplGuestMmanLock, "rgnacq_profiler", __LINE__);
  tsp_AcquireLock(&gAplTCAccessLock, "rgnacq_profiler", __LINE__);
  if (payback) {
    RecordHistory(samples, count);
    SortHistory();
  }
  // The profile's translations, best first. A profile holds two samples: where they fall in
  // two translations, the one with more of them leads, then the one the history saw running
  // more (the lower address would, else: the code translated first, a program's outer loop
  // before the routines it calls), and a root that cannot go out (refused, or its region
  // installed) comes last. Where the first cannot go out for a reason of its own, the next is
  // tried, so that the profile is not spent on it.
  struct Candidate {
    uint64_t pc;
    tc_BbDescr* trace;
    uint32_t run, seen;
    bool open;
    bool before(const Candidate& o) const {
      return open != o.open ? open : run != o.run ? run > o.run : seen > o.seen;
    }
  };
  Candidate ranked[kRgnacqSampleSlots];
  uint32_t candidates = 0;
  for (uint32_t i = 0; i < count;) {
    tc_BbDescr* t = tc_FindTraceByHostAddr(samples[i]);
    if (t == nullptr || !Collectable(t)) {
      ++i;
      continue;
    }
    Candidate cand{samples[i], t, 0, payback ? SamplesIn(t) : 0, false};
    while (i < count && t->contains(samples[i])) ++cand.run, ++i;
    const uint64_t head = HeadOf(t);
    cand.open = !gRgnacqTransmitter.isRefusedRoot(head) && !gRgnacqTransmitter.isInstalledRoot(head);
    uint32_t k = candidates++;
    for (; k > 0 && cand.before(ranked[k - 1]); --k) ranked[k] = ranked[k - 1];
    ranked[k] = cand;
  }
  const ProfileCall call{samples, count, rootEntered, first, payback, maySure, leastFactor, budget, spent, mostBudget};
  if (candidates == 0) TryWinner(call, nullptr);
  for (uint32_t k = 0; k < candidates; ++k) {
    tc_BbDescr* t = ranked[k].trace;
    if (k > 0) {
      // The locks were let go in between: the translation is looked up again.
      tsp_AcquireLock(&gAplGuestMmanLock, "rgnacq_profiler", __LINE__);
      tsp_AcquireLock(&gAplTCAccessLock, "rgnacq_profiler", __LINE__);
      t = tc_FindTraceByHostAddr(ranked[k].pc);
      if (t == nullptr || !Collectable(t)) {
        tsp_ReleaseLock(&gAplTCAccessLock);
        tsp_ReleaseLock(&gAplGuestMmanLock);
        continue;
      }
    }
    if (TryWinner(call, t)) break;
  }

  tsp_AcquireLock(&gAplProfilerBufferLock, "rgnacq_profiler", __LINE__);
  s.count_ = 0;
  s.full_ = 0;
  s.fullTid_ = 0;
  tsp_ReleaseLock(&gAplProfilerBufferLock);
}

}  // namespace

void rgnacq_AtExitAcquireAndDumpRegions() {
  const char* path = option_GetStringValue(OPTION_ID_rgnacq_dump_rgn_at_exit);
  qlibc_FILE* f = qlibc_fopen(path, "wb");
  if (f == nullptr) CannotOpen("rgnacq_region", __LINE__, "atExitAcquireAndDumpRegions", path);
  tsp_AcquireLock(&gAplGuestMmanLock, "rgnacq_region", __LINE__);
  tsp_AcquireLock(&gAplTCAccessLock, "rgnacq_region", __LINE__);
  rgnacq_RegionBuilder* b = &gExitBuilder;
  for (tc_BbDescr* t = gTranslationCache.area(0).head_; t != nullptr; t = t->next_) {
    if (rgnacq_TraceEpoch(t) == kRgnacqEpochDumped || !Collectable(t)) continue;
    b->start();
    rgnacq_StartRegionWalk(b, t);
    if (b->traceCount_ != 0) rgnacq_WriteRegionRecord(b->data(), b->length(), f);
    for (uint32_t i = 0; i < b->traceCount_; ++i) rgnacq_SetTraceEpoch(b->traces_[i], kRgnacqEpochDumped);
    // A root its own file refuses stays out of every region; it is not visited again.
    if (rgnacq_TraceEpoch(t) != kRgnacqEpochDumped) rgnacq_SetTraceEpoch(t, kRgnacqEpochDumped);
  }
  b->releaseFile();
  ClearArea0Epochs();
  qlibc_fclose(f);
  tsp_ReleaseLock(&gAplTCAccessLock);
  tsp_ReleaseLock(&gAplGuestMmanLock);
}
