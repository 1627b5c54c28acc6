// The translation driver: the dispatcher's lookup that translates on a miss, one trace from
// acquisition to installation, and the path taken when no translation can be run (the
// interpreter, or the guest signal the CPU would raise for code it cannot fetch or decode).
#include "engine/zor_driver.h"
#include "lkv/lkv_sigframe.h"

#include "apl/apl_procfiles.h"
#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_frontend.h"
#include "ir/qir_passes.h"
#include "ir/qir_print.h"
#include "lkv/lkv_process.h"
#include "lkv/lkv_signals.h"
#include "lkvbase/lkv_mman.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/rgnacq_dumptrace.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_interp.h"
#include "option/option.h"
#include "qlibc/qlibc_setjmp.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_acquire.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tsp/tsp_model.h"

namespace {

constexpr const char* kSource = "zor_al";
constexpr uint32_t kMaxInsnBytes = 15;
constexpr uint64_t kPage = kLkvPageSize;
constexpr int32_t kReadExec = LKV_PROT_READ | LKV_PROT_EXEC;
constexpr int32_t kSigIll = 4, kSigSegv = 11;
constexpr int32_t kSegvMapErr = 1, kSegvAccErr = 2, kIllIllOpn = 2;
constexpr uint8_t kSimdLayoutUnknown = 0x20;
constexpr uint32_t kJpccBufferBytes = 352;

uint64_t PageOf(uint64_t a) { return a & ~(kPage - 1); }

// How often the dispatcher tries to translate code that will not stay installed before it
// interprets the trace instead.
constexpr int kTranslateTries = 4;

// Everything one translation needs: too large for a thread's host stack, so each
// translation borrows one from a process-wide free list that grows a memory area at a time.
struct TranslationWork {
  TranslationWork* next_free;
  rgnacq_TraceBuffers buffers;
  qir_Block block;
  rgnacq_CompiledRegion image;
  // Stays with the work area from one translation to the next (fresh areas are zero).
  rgnacq_DecodeCache decodeCache;
};
constexpr uint64_t kWorkStride = (sizeof(TranslationWork) + kPage - 1) & ~(kPage - 1);
static_assert(kMmanAreaSize / kWorkStride >= 32);

TranslationWork* gFreeWork;
// The unused rest of the last memory area taken for work areas: carved one at a time, so
// that a process that translates on one thread touches the pages of one work area only.
uint8_t* gFreshWork;
uint8_t* gFreshWorkEnd;
uint32_t gFreeWorkLock;  // a spin lock held for a few instructions; no signal handler takes it

void LockFreeWork() {
  while (__atomic_exchange_n(&gFreeWorkLock, 1u, __ATOMIC_ACQUIRE) != 0) {
  }
}
void UnlockFreeWork() { __atomic_store_n(&gFreeWorkLock, 0u, __ATOMIC_RELEASE); }

void PushWork(TranslationWork* w) {
  LockFreeWork();
  w->next_free = gFreeWork;
  gFreeWork = w;
  UnlockFreeWork();
}

TranslationWork* TakeWork() {
  for (;;) {
    LockFreeWork();
    TranslationWork* w = gFreeWork;
    if (w != nullptr) {
      gFreeWork = w->next_free;
    } else if (gFreshWork != nullptr && uint64_t(gFreshWorkEnd - gFreshWork) >= kWorkStride) {
      w = reinterpret_cast<TranslationWork*>(gFreshWork);
      gFreshWork += kWorkStride;
    }
    UnlockFreeWork();
    if (w != nullptr) return w;
    // The area is taken outside the lock; a thread that finds the fresh rest used up
    // meanwhile takes another, and the rest of the one it replaces is left unused.
    auto* area = static_cast<uint8_t*>(mman_GetLowLevelManager()->allocMemoryArea());
    if (area == nullptr) mman_LowLevelManager::allocMemoryAreaFailed();
    LockFreeWork();
    if (gFreshWork == nullptr || uint64_t(gFreshWorkEnd - gFreshWork) < kWorkStride) {
      gFreshWork = area;
      gFreshWorkEnd = area + kMmanAreaSize / kWorkStride * kWorkStride;
      area = nullptr;
    }
    UnlockFreeWork();
    if (area != nullptr) mman_GetLowLevelManager()->freeMemoryArea(area);
  }
}

// The probes' decode cache pays in a process that goes on translating. A static program's
// start-up (some 300 translations, its code mostly run once and interpreted before it is
// translated) finds in it about what its lookups and fills cost, and its twelve pages cost the
// kernel some 50,000 instructions on top: a process's first translations go without it.
constexpr uint32_t kDecodeCacheAfter = 512;
uint32_t gTranslations;

rgnacq_DecodeCache* DecodeCacheOf(TranslationWork* w) {
  return __atomic_add_fetch(&gTranslations, 1u, __ATOMIC_RELAXED) > kDecodeCacheAfter ? &w->decodeCache : nullptr;
}

// Borrows a work area for one translation.
class WorkLease {
 public:
  WorkLease() : w_(TakeWork()) {}
  ~WorkLease() { PushWork(w_); }
  TranslationWork* operator->() const { return w_; }
  TranslationWork& operator*() const { return *w_; }

 private:
  TranslationWork* w_;
};

void DumpPhase(bool dump, qir_Block* block, const char* phase) {
  if (dump) qir_PrintBlock(block, phase);
}

// The acquisition, speculative unless asked otherwise: without the guest memory lock, with
// the thread's guard point armed, so that a concurrent unmap ends in a fault that comes back
// here and the acquisition is repeated under the lock.
bool Acquire(rgnacq_Trace* trace, uint64_t pc, const rgnacq_DecodeMode* mode, bool single) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  bool locked = option_GetBoolValue(OPTION_ID_disable_spec_trace_acquire) || ta->acquire_locked_ != 0;
  ta->acquire_locked_ = 0;
  if (!locked) {
    auto* guard = reinterpret_cast<qlibc_jmp_buf*>(ta->guard_jmpbuf_);
    if (qlibc_setjmp(guard) == 0) {
      ta->acq_unlocked_ = 1;
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      const bool ok = rgnacq_AcquireBlock(trace, pc, mode, single);
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      ta->acq_unlocked_ = 0;
      return ok;
    }
    // A guest page went away under the acquisition.
    ta->acq_unlocked_ = 0;
  }
  tsp_AcquireLock(gLkvGuestMman.lock_, kSource, __LINE__);
  const bool ok = rgnacq_AcquireBlock(trace, pc, mode, single);
  tsp_ReleaseLock(gLkvGuestMman.lock_);
  return ok;
}

// The trace-head file: the trace's head address, or every block's with --jpcc-bb.
void WriteTraceHeads(const rgnacq_Trace& trace, uint64_t pc) {
  if (gJpccFd < 0) return;
  char text[kJpccBufferBytes];
  size_t used = 0;
  const bool tid = option_GetBoolValue(OPTION_ID_jpcc_tid);
  auto add = [&](uint64_t a) {
    char line[64];
    const int n = tid ? qlibc_snprintf(line, sizeof line, "%d:%.16llx\n", HostStack_t::current()->tid_,
                                       static_cast<unsigned long long>(a))
                      : qlibc_snprintf(line, sizeof line, "%.16llx\n", static_cast<unsigned long long>(a));
    if (used + size_t(n) >= sizeof text)
      zor_Error(kSource, __LINE__, "ZOR: assertion \"addrs_size < addrs_buf_size\" failed.\naddrs_size overflow");
    qlibc_memcpy(text + used, line, size_t(n));
    used += size_t(n);
  };
  if (option_GetBoolValue(OPTION_ID_jpcc_all_bb)) {
    for (uint32_t i = 0; i < trace.blockCount_; ++i)
      if ((trace.blocks_[i].flags_ & RGNACQ_BLOCK_SKIP) == 0) add(trace.blocks_[i].start_);
  } else {
    add(pc);
  }
  qlibc_WriteAll(gJpccFd, text, used);
}

// The block ranges (ascending) and the distinct pages of the trace's blocks.
struct InstallLists {
  tc_BlockRange ranges[kRgnacqMaxRecords];
  tc_SourceRange sources[kRgnacqMaxRecords];
  uint32_t rangeCount = 0;
  tc_PageRequest pages[kRgnacqMaxPages];
  uint32_t pageCount = 0;

  void addPage(uint64_t page) {
    for (uint32_t i = 0; i < pageCount; ++i)
      if (pages[i].page_ == page) return;
    // The acquisition keeps a trace within four pages.
    if (pageCount == kRgnacqMaxPages)
      zor_Error(kSource, __LINE__, "A trace spans more than %u guest pages\n", kRgnacqMaxPages);
    pages[pageCount++] = {page, uint32_t(kReadExec), 0};
  }
  void build(const rgnacq_Trace& trace) {
    for (uint32_t i = 0; i < trace.blockCount_; ++i) {
      const rgnacq_TraceBlock& b = trace.blocks_[i];
      if ((b.flags_ & RGNACQ_BLOCK_SKIP) != 0) continue;
      const uint64_t length = b.last_ - b.start_ + 1;
      uint32_t at = rangeCount;
      while (at > 0 && ranges[at - 1].start_ > b.start_) {
        ranges[at] = ranges[at - 1];
        --at;
      }
      // The kind tells region collection which exits are calls.
      ranges[at] = {b.start_, uint16_t(length), uint8_t(b.endKind_ == RGNACQ_END_CALL ? 2 : 0), {}};
      sources[rangeCount] = {b.start_, uint32_t(length), b.code_};
      ++rangeCount;
      addPage(PageOf(b.start_));
      addPage(PageOf(b.last_));
    }
  }
};

}  // namespace

extern "C" {

namespace {

// The trace at pc as QIR, through the passes, mapped into the work area's image; false when
// it does not fit the block or the image.
bool MapTrace(TranslationWork* work, rgnacq_Trace* trace, uint64_t pc, uint32_t flat) {
  qir_Block* block = &work->block;
  qir_ResetBlock(block);
  block->guestStart_ = pc;
  block->flat_ = flat;
  qfx86_TraceToQir(block, trace);
  if (qir_BlockFailures(block) != 0) return false;
  const bool dump = option_IsStringValueSet(OPTION_ID_dump_dir);
  DumpPhase(dump, block, "decoding");
  qir_DFE(block);
  DumpPhase(dump, block, "DFE");
  qir_AddrFold(block);
  DumpPhase(dump, block, "AddrFold");
  uint8_t formats[kRgnacqSimdRegs];
  // Most traces hold no packed oper, and the scans would change nothing in them.
  if (!option_GetBoolValue(OPTION_ID_disable_dspm) && rgnacq_BlockHasSimdOpers(block)) {
    qlibc_memset(formats, kSimdLayoutUnknown, sizeof formats);
    rgnacq_ScanSimdFormatsBackward(block, formats);
    rgnacq_ScanSimdFormatsForward(block, formats);
  }
  DumpPhase(dump, block, "DSPM");
  rgnacq_InitCompiledRegion(&work->image);
  return qbarm_MapBlock(block, &work->image, trace) == kQbarmMapOk;
}

}  // namespace

int zor_DebugDumpTrace(uint64_t pc, int single, int blocksOnly) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  WorkLease work;
  rgnacq_Trace trace{};
  trace.buffers_ = &work->buffers;
  const rgnacq_DecodeMode mode{kQfx86Mode64, uint32_t(ta->context_.cs_.base_)};
  tsp_AcquireLock(gLkvGuestMman.lock_, "rgnacq_trace", 214);
  const bool ok = rgnacq_AcquireBlock(&trace, pc, &mode, single != 0);
  tsp_ReleaseLock(gLkvGuestMman.lock_);
  if (!ok) return 0;
  qlog_Printer p(qlibc_stderr);
  if (blocksOnly) {
    for (uint32_t i = 0; i < trace.blockCount_; ++i) {
      if (trace.blocks_[i].flags_ & RGNACQ_BLOCK_SKIP) p.append("---Phantom BB---\n");
      rgnacq_PrintBlock(&p, &trace.blocks_[i]);
      p.append("----------\n");
      p.flush();
    }
    return 1;
  }
  if (!MapTrace(&*work, &trace, pc, ta->exec_mode_ & 1)) {
    qlog_Print("Can't map trace.\n");
    return 1;
  }
  const uint8_t* image = reinterpret_cast<const uint8_t*>(&work->image);
  rgnacq_DumpTrace(&work->block, image + work->image.mainOffset_, work->image.mainLength_, &p);
  p.flush();
  return 1;
}

namespace {

// --trace-ends: why each translation's trace ended and how much it holds, printed at exit.
struct TraceEndCounts {
  uint64_t traces, insns, blocks;
};
TraceEndCounts gTraceEnds[RGNACQ_TRACE_END_KINDS];
// Translations by guest instructions of the trace proper: 1, 2, 3-4, 5-8, ..., 65 and more.
constexpr uint32_t kTraceLengthBuckets = 8;
uint64_t gTraceLengths[kTraceLengthBuckets];
// Records after a trace's first whose address already had a translation of its own, of all
// such records; guest instructions the flag probes decoded; and of the traces ended at a
// conditional branch with the flags dead on both ways, those whose fall-through and whose
// target had a translation already (all asked before the trace was installed).
uint64_t gTraceHeldHeads, gTraceHeldRecords, gTraceProbeInsns, gDeadNextTranslated, gDeadTargetTranslated;
// The records held that were translations already, by what they follow: a call (its return
// point), an inlined call (the callee), anything else; and their guest instructions.
uint64_t gHeldAfterCall, gHeldInlined, gHeldOther, gHeldInsns;

void Count(uint64_t* counter, uint64_t n) { __atomic_add_fetch(counter, n, __ATOMIC_RELAXED); }

void PrintTraceEnds() {
  static const char* const kNames[RGNACQ_TRACE_END_KINDS] = {
      "system or far form", "indirect jump", "return", "other block end", "instruction budget",
      "cut (bytes, fp class, region)", "conditional branch, flags dead", "direct jump, flags dead",
      "count loop", "no record left", "no successor taken", "successor refused", "checked",
      "single instruction"};
  uint64_t traces = 0, insns = 0;
  for (const TraceEndCounts& c : gTraceEnds) traces += c.traces, insns += c.insns;
  if (traces == 0) return;
  qlog_Print("Trace ends: %llu translations, %llu guest instructions, %llu probe instructions\n",
             (unsigned long long)traces, (unsigned long long)insns, (unsigned long long)gTraceProbeInsns);
  for (uint32_t i = 0; i < RGNACQ_TRACE_END_KINDS; ++i) {
    const TraceEndCounts& c = gTraceEnds[i];
    if (c.traces == 0) continue;
    qlog_Print("Trace end: %-32s %8llu translations, %9llu guest instructions, %8llu blocks\n", kNames[i],
               (unsigned long long)c.traces, (unsigned long long)c.insns, (unsigned long long)c.blocks);
  }
  for (uint32_t i = 0; i < kTraceLengthBuckets; ++i)
    qlog_Print("Trace length: %3u+ %8llu\n", i == 0 ? 1u : (1u << (i - 1)) + 1, (unsigned long long)gTraceLengths[i]);
  qlog_Print("Trace records held that were translations already: %llu of %llu (after a call %llu, inlined "
             "callees %llu, others %llu), %llu guest instructions\n",
             (unsigned long long)gTraceHeldHeads, (unsigned long long)gTraceHeldRecords,
             (unsigned long long)gHeldAfterCall, (unsigned long long)gHeldInlined, (unsigned long long)gHeldOther,
             (unsigned long long)gHeldInsns);
  qlog_Print("Trace dead branches with the fall-through translated: %llu, the target: %llu\n",
             (unsigned long long)gDeadNextTranslated, (unsigned long long)gDeadTargetTranslated);
}

// Which of the trace's records after its first had translations already, and whether a trace
// ended at a conditional branch with the flags dead had translations at the branch's
// fall-through and target: asked before the trace is installed, when its own return points
// have no entries yet.
struct HeldTally {
  uint32_t records, translated, afterCall, inlined, other, insns;
  bool nextTranslated, targetTranslated;
};
HeldTally TallyHeld(const rgnacq_Trace& trace, uint32_t flat) {
  HeldTally h{};
  const rgnacq_TraceBlock* before = nullptr;
  for (uint32_t i = 0; i < trace.blockCount_; ++i) {
    const rgnacq_TraceBlock& r = trace.blocks_[i];
    if ((r.flags_ & RGNACQ_BLOCK_SKIP) != 0) continue;
    if (i > 0) {
      ++h.records;
      if (tc_TableLookup(r.start_, flat) != 0) {
        ++h.translated;
        h.insns += r.insnCount_;
        const bool afterCall = before != nullptr && before->endKind_ == RGNACQ_END_CALL &&
                               (before->flags_ & RGNACQ_BLOCK_INLINE_CALL) == 0;
        const bool inlined = (r.flags_ & RGNACQ_BLOCK_INLINE_CALL) != 0 && r.endKind_ == RGNACQ_END_RETURN;
        ++(afterCall ? h.afterCall : inlined ? h.inlined : h.other);
      }
    }
    before = &r;
  }
  if (trace.endReason_ == RGNACQ_TRACE_END_DEAD_BRANCH && before != nullptr) {
    const qfx86_DecodedInsn* jcc = &before->insns_[before->insnCount_ - 1];
    const uint64_t next = before->last_ + 1;
    int64_t rel = 0;
    if (jcc->immLen > 0) {
      uint64_t v;
      __builtin_memcpy(&v, jcc->imm, sizeof v);
      const int unused = 64 - 8 * (jcc->immLen <= 8 ? jcc->immLen : 8);
      rel = int64_t(v << unused) >> unused;
    }
    h.nextTranslated = tc_TableLookup(next, flat) != 0;
    h.targetTranslated = tc_TableLookup(next + uint64_t(rel), flat) != 0;
  }
  return h;
}

void CountTraceEnd(const rgnacq_Trace& trace, const HeldTally& held) {
  gLkvExitReport = PrintTraceEnds;
  Count(&gTraceHeldRecords, held.records);
  Count(&gTraceHeldHeads, held.translated);
  Count(&gHeldAfterCall, held.afterCall);
  Count(&gHeldInlined, held.inlined);
  Count(&gHeldOther, held.other);
  Count(&gHeldInsns, held.insns);
  uint32_t insns = 0, blocks = 0;
  for (uint32_t i = 0; i < trace.blockCount_; ++i) {
    const rgnacq_TraceBlock& r = trace.blocks_[i];
    if ((r.flags_ & RGNACQ_BLOCK_SKIP) != 0) {
      Count(&gTraceProbeInsns, r.insnCount_);
      continue;
    }
    insns += r.insnCount_;
    ++blocks;
  }
  TraceEndCounts& c = gTraceEnds[trace.endReason_ < RGNACQ_TRACE_END_KINDS ? trace.endReason_ : uint32_t(RGNACQ_TRACE_END_CUT)];
  Count(&c.traces, 1);
  Count(&c.insns, insns);
  Count(&c.blocks, blocks);
  uint32_t bucket = 0;
  while (bucket + 1 < kTraceLengthBuckets && insns > (1u << bucket)) ++bucket;
  Count(&gTraceLengths[bucket], 1);
  if (held.nextTranslated) Count(&gDeadNextTranslated, 1);
  if (held.targetTranslated) Count(&gDeadTargetTranslated, 1);
}

// zor_TranslateTrace; with head, the installed translation's host code for pc goes there.
// A variant (zor_TranslateVariant) is made of checked code only and enters no table.
int TranslateTrace(uint64_t pc, uintptr_t* head, bool variant = false) {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  WorkLease work;
  rgnacq_Trace trace{};
  trace.buffers_ = &work->buffers;
  trace.decodeCache_ = DecodeCacheOf(&*work);
  const rgnacq_DecodeMode mode{kQfx86Mode64, uint32_t(ta->context_.cs_.base_)};
  const uint32_t flat = ta->exec_mode_ & 1;
  if (!Acquire(&trace, pc, &mode, false)) return 0;
  WriteTraceHeads(trace, pc);
  // A trace too big for the block or the image is made again of its first instruction alone.
  if (!MapTrace(&*work, &trace, pc, flat)) {
    if (!Acquire(&trace, pc, &mode, true) || !MapTrace(&*work, &trace, pc, flat)) {
      qlog_PrintVerbose("ZOR warning: the instruction at 0x%llx does not fit a translation.\n",
                        static_cast<unsigned long long>(pc));
      return 0;
    }
  }

  // Only a check keeps a variant to the bytes it was made from.
  if (variant && trace.checkCode_ == 0) return 0;
  const bool countEnds = option_GetBoolValue(OPTION_ID_trace_ends);
  const HeldTally held = countEnds ? TallyHeld(trace, flat) : HeldTally{};
  // The installation patches the image's macrocall sites as it copies the code.
  InstallLists lists;
  lists.build(trace);
  const tc_SourceDesc source{lists.sources, lists.rangeCount, trace.factsGeneration_};
  if (gTranslationCache.addTrace(&work->image, flat, lists.ranges, lists.rangeCount, lists.pages,
                                 lists.pageCount, trace.checkCode_ != 0, false,
                                 variant ? kTcW40Variant : 0, false, &source, head) == 0) {
    qlog_PrintVerbose("ZOR warning: tc_Cache::addTrace failed.\n");
    ta->acquire_locked_ = 1;
    return 0;
  }
  if (countEnds) CountTraceEnd(trace, held);
  return 1;
}

// Much of a program's start-up code is reached once only, and such code costs well under half
// as much to interpret (its first block) as to translate. A trace's address is translated the
// second time the dispatcher misses it; the first time, the block runs in the interpreter
// (within the first-run budget below). The addresses seen once are kept in an open-addressed
// set that is emptied when three quarters full, so an address forgotten that way is
// interpreted once more. Races between threads cost at most an extra interpretation or an
// early translation.
//
// A slot holds 32 bits of the address's hash, not the address: half the pages to touch (each
// costs a read fault and a write fault); two addresses with the same key along one probe
// sequence would only see the second translated early.
constexpr uint32_t kSeenSlotBits = 12;
constexpr uint32_t kSeenSlots = 1u << kSeenSlotBits;
static_assert(kZorFirstMissCapacity == kSeenSlots / 4 * 3);
uint32_t gSeen[kSeenSlots];
uint32_t gSeenCount;

// The slot to probe first and the key (never 0, the empty slot's) of an address.
struct SeenHash {
  uint32_t slot, key;
};
SeenHash HashOf(uint64_t rip) {
  const uint64_t h = rip * 0x9E3779B97F4A7C15ull;
  const uint32_t key = uint32_t(h >> 20);
  // The slot from the hash's top bits, as many as the set has slots: fewer would leave most
  // slots of a larger set unprobed and its probe sequences long.
  return {uint32_t(h >> (64 - kSeenSlotBits)), key != 0 ? key : 1};
}

// The diagnostics that work on translated code (instruction traces, breakpoints, the
// debugger's calls, compiled-code tests, forced asynchronous exits, trace-head files,
// listings of chosen blocks, dumps of the acquired traces) see every block only when it is
// translated from its first run. Asked for each new address: tests change the options
// between runs.
bool TranslateFirstRuns() {
  return option_GetBoolValue(OPTION_ID_trace_ip) || option_GetBoolValue(OPTION_ID_trace_raw) ||
         option_GetBoolValue(OPTION_ID_trace_mem) || option_GetListSize(OPTION_ID_breakpoints) != 0 ||
         option_GetBoolValue(OPTION_ID_gdb_calls) || option_GetBoolValue(OPTION_ID_cctest) ||
         option_GetIntValue(OPTION_ID_async_storm) != 0 || option_IsStringValueSet(OPTION_ID_jpcc_name) ||
         option_IsStringValueSet(OPTION_ID_dump_dir) || option_IsStringValueSet(OPTION_ID_rgnacq_dump_rgn) ||
         option_IsStringValueSet(OPTION_ID_rgnacq_dump_rgn_at_exit);
}

// Whether the dispatcher, back from a first run, would find rip_ untranslated, pass its poll
// and take the interpreter again: then the caller runs the next block itself. A guest
// signal due (the poll page armed) or a single step goes back to the dispatcher.
bool NextIsFirstRun(msem_ThreadArea* ta) {
  const auto* signals = reinterpret_cast<const lkv_ThreadSignalState*>(ta->signal_state_);
  if (ta->single_step_ != 0 || __atomic_load_n(&signals->poll_armed_, __ATOMIC_RELAXED) != 0) return false;
  const uint64_t rip = ta->context_.rip_;
  return tc_TableLookup(rip, ta->exec_mode_ & 1) == 0 && zor_InterpretFirstRun(rip);
}

}  // namespace

// True the first time the dispatcher misses rip (since the set was last emptied).
bool zor_FirstMiss(uint64_t rip) {
  if (rip == 0) return false;
  const SeenHash hash = HashOf(rip);
  uint32_t at = hash.slot;
  for (;;) {
    uint32_t v = __atomic_load_n(&gSeen[at], __ATOMIC_RELAXED);
    if (v == hash.key) return false;
    if (v == 0) {
      if (TranslateFirstRuns()) return false;
      if (!__atomic_compare_exchange_n(&gSeen[at], &v, hash.key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        if (v == hash.key) return false;
        continue;
      }
      if (__atomic_add_fetch(&gSeenCount, 1u, __ATOMIC_RELAXED) >= kZorFirstMissCapacity) zor_ForgetFirstMisses();
      return true;
    }
    at = (at + 1) & (kSeenSlots - 1);
  }
}

void zor_ForgetFirstMisses() {
  for (uint32_t& slot : gSeen) __atomic_store_n(&slot, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&gSeenCount, 0u, __ATOMIC_RELAXED);
}

// A process's first runs are interpreted only up to a budget: start-up code (the dynamic
// loader's, the C library's, a static program's own) is mostly run once, while a large
// program past its start-up runs most of its code again, and an interpretation followed by
// a translation costs close to half as much again as the translation alone.
uint32_t gFirstRuns;

bool zor_InterpretFirstRun(uint64_t rip) {
  if (__atomic_load_n(&gFirstRuns, __ATOMIC_RELAXED) >= kZorFirstRunBudget || !zor_FirstMiss(rip)) return false;
  __atomic_add_fetch(&gFirstRuns, 1u, __ATOMIC_RELAXED);
  return true;
}

void zor_ResetFirstRuns() {
  zor_ForgetFirstMisses();
  __atomic_store_n(&gFirstRuns, 0u, __ATOMIC_RELAXED);
}

int zor_TranslateTrace(uint64_t pc) { return TranslateTrace(pc, nullptr); }

int zor_TranslateVariant(uint64_t pc, uintptr_t* head) { return TranslateTrace(pc, head, true); }

uint64_t zor_LookupTranslated() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (zor_InterpretOnly(ta)) return 0;
  // The thread's indirect-jump cache answers without the table's bucket walk, and the
  // table's answer fills it as the dispatcher's miss path does.
  if (const uint64_t host = zor_CachedTranslation(ta)) return host;
  return tc_JDynFill();
}

uint64_t zor_LookupOrTranslate() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  if (zor_InterpretOnly(ta)) return 0;
  for (;;) {
    const uint64_t rip = ta->context_.rip_;
    if (const uint64_t host = tc_TableLookup(rip, ta->exec_mode_ & 1)) {
      const bool sampled = rgnacq_LookupSampled();
      if (!sampled && !gRgnacqTransmitter.arrivalUnseen()) return host;
      // The test build's profile at a lookup, or a reply that arrived while the thread was
      // outside translated code; what they install may replace the translation, which is
      // looked up again.
      tc_LeaveTranslatedMode();
      if (sampled) rgnacq_ProfileLookup(host);
      rgnacq_TakeArrivedReply();
      tc_EnterTranslatedMode();
      continue;
    }
    // A translation its bucket pushed out of the table is still installed: it is taken
    // again rather than made once more. A test point that fired there stays disarmed, and
    // the next run goes on past it, as after the host signal whose stop it stands for.
    if (tc_TableBucketDropped(rip)) {
      tc_LeaveTranslatedMode();
      const uint64_t removals = gTranslationCache.removals();
      const uintptr_t host = tc_RecoverTableEntry(rip, ta->exec_mode_ & 1);
      tc_EnterTranslatedMode();
      if (host != 0 && gTranslationCache.removals() == removals) return host;
      // A removal meanwhile may have taken it: looked up again.
      if (host != 0) continue;
    }
    if (zor_InterpretFirstRun(rip)) {
      ta->interpret_ = kMsemInterpretFirstRun;
      return 0;
    }
    tc_LeaveTranslatedMode();
    const uint64_t removals = gTranslationCache.removals();
    uintptr_t head = 0;
    const int ok = TranslateTrace(rip, &head);
    // A new translation counts as a lookup of the test build's profile; what that installs
    // may replace it, and it is looked up again.
    bool profiled = ok && rgnacq_LookupSampled();
    if (profiled) rgnacq_ProfileLookup(head);
    // A reply that arrived while the thread translated goes in now; what it installs may
    // replace the new translation, which is looked up again.
    if (rgnacq_TakeArrivedReply()) profiled = true;
    tc_EnterTranslatedMode();
    if (!ok) return 0;
    // Nothing was taken away since the installation began, and an eviction, which would
    // have counted, waits for this thread now: the new translation is still there.
    if (gTranslationCache.removals() == removals && !profiled) return head;
    // Otherwise it is looked up: a flush may have taken it away, and then it is translated
    // again.
  }
}

int zor_FetchCheck(uint64_t rip, uint8_t* bytes, zor_FetchFault* fault) {
  qlibc_memset(bytes, 0, kMaxInsnBytes);
  const uint64_t p1 = PageOf(rip), p2 = PageOf(rip + kMaxInsnBytes - 1);
  lkv_GuestMman* mm = &gLkvGuestMman;
  auto executable = [&](uint64_t page) {
    lkv_Vma* v = mm->findVmaContaining(page);
    return v != nullptr && (v->prot & kReadExec) == kReadExec;
  };
  auto codeFor = [&](uint64_t page) {
    return mm->findVmaContaining(page) != nullptr ? kSegvAccErr : kSegvMapErr;
  };
  int fetchable;
  tsp_AcquireLock(mm->lock_, kSource, __LINE__);
  if (!executable(p1)) {
    fetchable = 0;
    *fault = {rip, codeFor(p1)};
  } else {
    const uint64_t inFirst = p1 + kPage - rip;
    const uint32_t first = uint32_t(inFirst < kMaxInsnBytes ? inFirst : kMaxInsnBytes);
    qlibc_memcpy(bytes, reinterpret_cast<const void*>(rip), first);
    fetchable = int(first);
    if (first < kMaxInsnBytes) {
      if (executable(p2)) {
        qlibc_memcpy(bytes + first, reinterpret_cast<const void*>(p2), kMaxInsnBytes - first);
        fetchable = int(kMaxInsnBytes);
      } else {
        *fault = {p2, codeFor(p2)};
      }
    }
  }
  tsp_ReleaseLock(mm->lock_);
  return fetchable;
}

void zor_HandleNoTranslation() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &ta->context_;
  if (ta->interpret_ == kMsemInterpretFirstRun && ta->single_step_ == 0 && !option_GetBoolValue(OPTION_ID_interp)) {
    // Code reached the first time. What the interpreter leaves (writable code, the vsyscall
    // page, code that cannot be fetched) goes back to the lookup, which translates it now.
    // A loop's head, reached again by its back edge, is translated at once: its trace then
    // starts where the loop does and branches back to itself, whereas a later miss would
    // start it at whichever block of the loop comes first, a call's return point for one.
    // Start-up code goes from one first run to the next for long stretches: each next one
    // runs here, without the dispatcher's round trip (the guest registers, the FP state,
    // the gate), as long as nothing waits at its poll.
    for (;;) {
      const int ran = msem_InterpretTrace(ctx->rip_);
      if (ran == 2) zor_FirstMiss(ctx->rip_);
      if (ran != 1 || !NextIsFirstRun(ta)) break;
      ta->interpret_ = kMsemInterpretFirstRun;
    }
    ta->interpret_ = 0;
    return;
  }
  if (zor_InterpretOnly(ta)) {
    bool interpreted = false;
    while (zor_InterpretOnly(ta)) {
      if (msem_InterpretTrace(ctx->rip_) == 0) break;
      interpreted = true;
    }
    if (interpreted && !zor_InterpretOnly(ta)) zor_DispatcherEntry(ctx);
  }

  const uint64_t rip = ctx->rip_;
  uint8_t bytes[kMaxInsnBytes];
  zor_FetchFault fault{0, 0};
  const int fetchable = zor_FetchCheck(rip, bytes, &fault);
  qfx86_DecodedInsn insn;
  qfx86_PrepareInsn(&insn, kQfx86Mode64, uint32_t(ctx->cs_.base_));
  const int rc = qfx86_DecodeInstruction(&insn, bytes, kMaxInsnBytes);
  if (int(insn.length) > fetchable || fetchable == 0) {
    trap_PostSyncGuestSignal(kSigSegv, fault.code, fault.address, -1, -1);
    lkv_DeliverPendingSignals();
    return;
  }
  if (rc == QFX86_DECODE_TOO_LONG || rc == QFX86_DECODE_UNDEFINED) {
    trap_PostSyncGuestSignal(kSigIll, kIllIllOpn, rip, -1, -1);
    lkv_DeliverPendingSignals();
    return;
  }
  // The code is there and decodes. A translation installs nothing when another thread
  // rewrote the bytes between acquisition and installation, or when a racing thread's
  // duplicate went in first and has been invalidated since: both happen to code that other
  // threads keep rewriting. After a few such tries the trace runs once in the interpreter,
  // which reads the bytes as they are, so the thread always moves on.
  for (int tries = 0; tries < kTranslateTries; ++tries) {
    if (tc_TableLookup(rip, ta->exec_mode_ & 1) != 0) return;
    ta->acquire_locked_ = 1;
    if (zor_TranslateTrace(rip) != 0 && tc_TableLookup(rip, ta->exec_mode_ & 1) != 0) return;
  }
  ta->interpret_ = 1;
}

}  // extern "C"
