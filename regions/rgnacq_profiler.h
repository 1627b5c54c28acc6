#pragma once
// The region profiler: samples of where translated code runs, the region grown around the
// hottest translation (linked translations of one guest file), and the raw region
// descriptor that carries it to zoropt and into `.rgn` files. zoropt reads the same format
// from its socket and from `.rgn` files; a `.rgn` file is descriptors back to back.
#include <stddef.h>
#include <stdint.h>

#include "lkvbase/lkv_mman.h"
#include "option/option.h"

struct tc_BbDescr;

// Raw region descriptor: "RGN.", format 1, block count, code length; then the block
// records, each followed at once by its guest bytes.
inline constexpr uint32_t kRgnacqRawFormat = 1;
inline constexpr uint32_t kRgnacqRawHeaderBytes = 16;
inline constexpr uint32_t kRgnacqRawBlockBytes = 20;
// The descriptor's header; the block records follow it.
struct __attribute__((packed)) rgnacq_RawRegionDescriptor {
  char magic_[4];  // "RGN."
  uint32_t format_;
  uint32_t blockCount_;
  uint32_t codeLength_;
};
static_assert(sizeof(rgnacq_RawRegionDescriptor) == kRgnacqRawHeaderBytes);
inline constexpr uint32_t kRgnacqRegionMaxBlocks = 127;
inline constexpr uint32_t kRgnacqRegionMaxTraces = 127;
inline constexpr uint32_t kRgnacqRegionMaxCode = 0x1E000;
inline constexpr uint32_t kRgnacqRegionMaxPages = 15;
inline constexpr uint32_t kRgnacqRegionMaxDepth = 300;
// A profile whose region would leave out a case of a jump table it follows that has run
// (has a translation) is not sent, at most this many times per table: the history gets the
// time to pay for the cases, and a switch whose cases never fit still gets its region.
inline constexpr uint32_t kRgnacqShortTableWaits = 8;
// Forgets the waits counted so far (a test's fresh start).
void rgnacq_ForgetTableWaits();
inline constexpr uint32_t kRgnacqRegionBufferBytes =
    kRgnacqRawHeaderBytes + kRgnacqRegionMaxBlocks * kRgnacqRawBlockBytes + kRgnacqRegionMaxCode;
static_assert(kRgnacqRegionBufferBytes == 125436);

struct __attribute__((packed)) rgnacq_RawBlock {
  uint64_t first_;
  uint64_t last_;  // inclusive
  uint32_t flags_;  // RGNACQ_RAW_*
};
static_assert(sizeof(rgnacq_RawBlock) == kRgnacqRawBlockBytes);

enum : uint32_t {
  RGNACQ_RAW_ENTRY = 1,           // entered from outside the region
  RGNACQ_RAW_COMPILED_ENTRY = 2,  // with ENTRY: a compiled region already translates it
  RGNACQ_RAW_PHANTOM = 4,         // decoded only for the flags analysis
  // With PHANTOM: the bytes of a jump table a block of the region jumps through, never code.
  // The installed region keeps them as a side range, so a write to the table removes it.
  RGNACQ_RAW_TABLE = 8,
  // With TABLE: taken from read-only private memory (all the walk takes), so that the
  // region's code may trust the entries once its base is the table's.
  RGNACQ_RAW_FIXED = 16,
};

// Walk epochs kept in every trace record: 0 never visited, 1 written by the exit dump,
// 2-63 visited by the walk of that epoch.
inline constexpr uint32_t kRgnacqEpochDumped = 1;
inline constexpr uint32_t kRgnacqEpochFirst = 2;
uint32_t rgnacq_TraceEpoch(const tc_BbDescr* t);
void rgnacq_SetTraceEpoch(tc_BbDescr* t, uint32_t epoch);
extern uint32_t gRgnacqWalkEpoch;

struct rgnacq_RegionBuilder {
  alignas(8) uint8_t buffer_[kRgnacqRegionBufferBytes];
  uint32_t offset_;
  uint32_t blockOffsets_[kRgnacqRegionMaxBlocks];
  lkv_VmaFileInfo file_;
  bool fileSet_;
  uint64_t pages_[kRgnacqRegionMaxPages];
  uint32_t pageCount_;
  tc_BbDescr* traces_[kRgnacqRegionMaxTraces];
  uint32_t traceCount_;
  // The guest bytes the walk may take: kRgnacqRegionMaxCode, or less for a timer profile,
  // where a region larger than its compile budget could pay for is not sent.
  uint32_t codeLimit_;
  // A timer profile's walk (payback_) takes a translation it reached through a jump table
  // (tables_ deep in them) only while the time the history saw in the translations taken
  // (seenNs_) pays for the region's bytes with it: a switch's cases join a region only as
  // far as they were seen running.
  bool payback_;
  uint32_t paybackFactor_;  // the factor the walk pays cases at (0: rgnacq_PaybackFactor's)
  uint32_t tables_;
  uint64_t seenNs_;
  // The first jump table the walk followed one of whose cases with a translation the region
  // left out (0 when none): shortCases_ distinct targets, shortHeld_ of them in the region.
  // Every case left out would leave the region at the table's jump and come back at its
  // dispatch.
  uint64_t shortTable_;
  uint32_t shortCases_;
  uint32_t shortHeld_;

  // An empty region: header only, no file, nothing taken. Drops a file reference held.
  void start();
  uint32_t blockCount() const;
  uint32_t codeLength() const;
  uint32_t length() const { return offset_; }
  const uint8_t* data() const { return buffer_; }
  rgnacq_RawBlock* block(uint32_t i) { return reinterpret_cast<rgnacq_RawBlock*>(buffer_ + blockOffsets_[i]); }
  // The region's file, when it is a regular file with a descriptor.
  bool hasRegularFile() const { return fileSet_ && file_.fd >= 0 && file_.is_regular_file; }
  void releaseFile();
};

// Both with the guest memory lock and then the translation-cache access lock held.
void rgnacq_StartRegionWalk(rgnacq_RegionBuilder* b, tc_BbDescr* root);
void rgnacq_MarkRegionTraces(rgnacq_RegionBuilder* b, tc_BbDescr* t, uint32_t depth);

// One stdio write of a descriptor; the bytes written.
struct qlibc_FILE;
size_t rgnacq_WriteRegionRecord(const void* data, size_t length, qlibc_FILE* file);

void rgnacq_CopyRegionDescriptor(lkv_VmaFileInfo* out, const lkv_VmaFileInfo* in);
void rgnacq_ReleaseFileInfo(lkv_VmaFileInfo* info);

// The sample slots, filled by the profiler tick of the host signal handler: the tick that
// fills the last one sets the profile event.
inline constexpr uint32_t kRgnacqSampleSlots = 2;
struct rgnacq_SampleBuffer {
  uint32_t count_;
  uint32_t capacity_;
  uint8_t full_;
  int32_t fullTid_;
  uint64_t samples_[kRgnacqSampleSlots];
};

// The timer's samples of the last few seconds (host addresses in ordinary translations),
// kept by the profile: how long a region grown from its winner was seen running. A region
// is sent only when that time, at the gain compiled code is hoped to bring, has already
// cost what compiling it will: code that runs briefly is not compiled, code that keeps
// running is, the sooner the smaller it is.
//
// What a compilation costs, in instructions of the optimizer process (under icount an
// instruction is a nanosecond): a part per region whatever its size (the optimizer's own
// set-up of the region, the reply, the runtime's installation), a part per guest byte (the
// stages), and once per optimizer process the start of that process (its exec, the first
// touch of its working memory), which the first region sent pays. tools/bench/compilecost
// measures the first two on the regions tools/bench/milestone-e and tools/bench/real send:
// about 9,000 instructions a byte on the small loops of the first, 16,000 to 17,000 on the
// real programs' regions, which have more exits, and a few hundred thousand a region; an
// optimizer that only starts and ends takes about 600,000.
inline constexpr uint32_t kRgnacqHistorySamples = 128;
inline constexpr uint64_t kRgnacqTickNs = 10000000;
inline constexpr uint64_t kRgnacqCompileNsPerRegion = 250000;
inline constexpr uint64_t kRgnacqCompileNsPerByte = 14000;
inline constexpr uint64_t kRgnacqOptimizerStartNs = 600000;
// The options' defaults: compiled code hoped to be 1/8 faster until measured.
inline constexpr uint32_t kRgnacqHopedGainShare = 8;
inline constexpr uint32_t kRgnacqPaybackMin = 2;
inline constexpr uint32_t kRgnacqPaybackMax = 32;
inline constexpr uint32_t kRgnacqGainWindowTicks = 32;
inline constexpr uint32_t kRgnacqGainMinTicks = 8;
inline constexpr uint32_t kRgnacqGainMaxSharePercent = 50;
struct rgnacq_SampleHistory {
  uint64_t pcs_[kRgnacqHistorySamples];
  uint32_t count_;  // valid entries, at most kRgnacqHistorySamples
  uint32_t next_;
  uint32_t overflows_;  // the translation cache's overflows when it was last used
  uint32_t ticks_[kRgnacqHistorySamples];  // the watch's clock when each was recorded
};
extern rgnacq_SampleHistory gRgnacqHistory;
// The ticks the history spans, from its oldest sample's to now (0 when empty).
uint32_t rgnacq_HistorySpanTicks();
// The history's samples in the translation's code, as of the last timer profile (which sorts
// them by address once its own have joined: the walk asks this of every translation it visits).
uint32_t rgnacq_HistorySamplesIn(const tc_BbDescr* t);
// The processor time the history saw in the translations of the region just walked (with
// the locks of the walk held), and the most it could have seen in any region.
uint64_t rgnacq_HistoryNsIn(const rgnacq_RegionBuilder* b);
inline uint64_t rgnacq_HistoryNs() { return uint64_t(gRgnacqHistory.count_) * kRgnacqTickNs; }
// What the installed regions have shown they gain, in place of the hope. Every profiler tick
// in translated code is counted, and a tick in a watched region's code counts for that region
// while its watch lasts. A region sent took a share of the ticks of the history's span (its
// block code's); the region installed is watched for as many ticks as that span, at most
// --rgnacq_gain_window, and the ticks it takes against those its block code would have taken
// tell what its code gains. Once the watched regions' expected ticks reach
// --rgnacq_gain_min_ticks, the measured gain replaces the hoped one: the payback factor (how
// many times its compilation a region must have been seen running) is one over the gain,
// within --rgnacq_payback_min and --rgnacq_payback_max; regions that gain nothing get the
// most. Samples tell shares, not speeds: a region over --rgnacq_gain_max_share percent of the
// ticks is not watched (its share hardly moves whatever its speed), and a phase of the program
// that ends or begins while a region is watched moves the factor as its speed would.
inline constexpr uint32_t kRgnacqGainRecords = 32;
// A region's translations that go on running once it is installed (entered where the region
// has no entry) ran no faster: their ticks count for the region too.
inline constexpr uint32_t kRgnacqGainTraces = 16;
struct rgnacq_GainRecord {
  uint64_t hostStart_;
  uint64_t hostEnd_;  // 0: a free slot, or one being written
  uint64_t traceStart_[kRgnacqGainTraces];  // the host code of the translations it was grown from
  uint64_t traceEnd_[kRgnacqGainTraces];
  uint32_t traceCount_;
  uint32_t installTick_;
  uint32_t window_;   // ticks watched from the install on
  uint32_t shareQ16_;  // share of the ticks its block code took before, in 1/65536
  uint32_t hits_;      // ticks in its code within the window
};
struct rgnacq_GainWatch {
  uint32_t ticks_;        // the profiler's ticks of the process
  uint32_t blockTicks_;   // of them in ordinary translations
  uint32_t regionTicks_;  // of them in compiled regions' code
  // Both together: the watch's clock. The runtime's own work (translation above all, which
  // fills a program's first ticks) is left out of the shares, so that a region sent while
  // its program was still being translated is not measured against that.
  uint32_t translatedTicks_;
  uint32_t count_;        // records in use (free ones have hostEnd_ 0)
  rgnacq_GainRecord records_[kRgnacqGainRecords];
  // The records retired (their windows over), summed: expected ticks in 1/65536, the ticks
  // taken, and the expected ticks weighted by their share (in 1/2^32).
  uint64_t doneExpectedQ16_;
  uint64_t doneHits_;
  uint64_t doneWeightedQ32_;
  // The region sent and not yet answered: its share, window and translations.
  uint32_t pendingShareQ16_;
  uint32_t pendingWindow_;
  uint32_t pendingTraceCount_;
  uint64_t pendingTraceStart_[kRgnacqGainTraces];
  uint64_t pendingTraceEnd_[kRgnacqGainTraces];
  uint32_t overflows_;  // the translation cache's overflows when last used
};
extern rgnacq_GainWatch gRgnacqGain;
// The profiler tick's count of one tick at pc (no lock: the signal handler's).
void rgnacq_CountTick(uint64_t pc);
// A region of a reply went into the cache at host code [start, end): watched with the share
// the region sent last was seen taking.
void rgnacq_WatchInstalledRegion(uint64_t start, uint64_t end);
// The payback factor in use: the hoped one (--rgnacq_payback, 8) until the gain is measured.
uint32_t rgnacq_PaybackFactor();
// The measured one: 0 while the watched regions' expected ticks are too few.
uint32_t rgnacq_MeasuredPaybackFactor();
// --verbose's report at exit: the process's ticks in translations and in compiled regions,
// and what the watched regions took of the ticks expected of them.
void rgnacq_PrintTicksAtExit(void*);
// The watched regions' figures so far: the ticks expected of them (in 1/65536), those they
// took, and the expected ticks weighted by their share (in 1/2^32).
void rgnacq_GainSums(uint64_t* expectedQ16, uint64_t* hits, uint64_t* weightedQ32);

// What compiling a region of that many guest bytes costs; `first`: the first region the
// optimizer process is sent, which pays for its start.
inline uint64_t rgnacq_CompileNs(uint64_t guestBytes, bool first) {
  return kRgnacqCompileNsPerRegion + guestBytes * kRgnacqCompileNsPerByte + (first ? kRgnacqOptimizerStartNs : 0);
}
// The processor time the region's code must have been seen running before compiling it
// pays. The optimizer's start is left out: it is paid once for all the regions to come, and
// the compile budget already waits until the process can afford it.
inline uint64_t rgnacq_PaybackNs(uint64_t guestBytes) {
  return rgnacq_CompileNs(guestBytes, false) * rgnacq_PaybackFactor();
}
// A timer profile whose samples, every slot of it, all fell in translations the walk from
// their winner reached has seen nothing but that code since the last profile: the program is
// in it, not passing through, and the region pays at a quarter of the factor (at least
// --rgnacq_payback_min's default): the hoped eighth becomes the half a loop that runs in
// nothing but its own code is about to gain. Such a loop is sent a profile or two sooner,
// where every one of them runs the whole of it in block code. A later region (one was sent
// before) is sure only where its code took at least half of the history's samples and the
// profile's samples alone pay for it at that factor: sent sure at any share or size, a real
// program's many regions cost more than they won back.
inline uint32_t rgnacq_SurePaybackFactor(uint32_t factor) {
  return factor / 4 < kRgnacqPaybackMin ? kRgnacqPaybackMin : factor / 4;
}
// The most guest bytes a region may hold for its compilation to cost at most ns
// (rgnacq_CompileNs).
inline uint64_t rgnacq_BytesCompiledWithin(uint64_t ns, bool first) {
  const uint64_t fixed = kRgnacqCompileNsPerRegion + (first ? kRgnacqOptimizerStartNs : 0);
  return ns < fixed ? 0 : (ns - fixed) / kRgnacqCompileNsPerByte;
}
extern rgnacq_SampleBuffer gRgnacqSamples;

// Whether the runtime samples its translated code (the profiling timer runs).
bool rgnacq_ProfilerWanted();

// The tick's sampling of a pc in code area 0: true when the buffer just became full (the
// calling thread's profile event is then set).
bool rgnacq_TakeSample(uint64_t pc);

// Whether the buffer holds a sample it is not yet full with: a reply that freed the link
// takes it at once (rgnacq_TakeSample would raise the event only on the next tick), and
// the buffer is marked full. After an installed region (regionAdded) a sample in a
// translation that meets the region's guest ranges was taken in code the region now
// covers: it is dropped and the buffer emptied.
bool rgnacq_SampleWaiting(bool regionAdded);

// The profile event: the hottest sampled translation grows into a region that is dumped
// (--rgnacq_dump_rgn) and sent to the optimizer; the buffer is emptied. With
// --rgnacq_wait_reply the reply is read and installed before it returns.
void rgnacq_ProcessProfile();

// --rgnacq_sample_lookups=N (the test build's profile that does not depend on timing): the
// interval timer takes no sample, and every N-th translation the dispatcher's lookup finds
// or makes is profiled instead. rgnacq_LookupSampled counts one: true for the N-th;
// rgnacq_ProfileLookup (its host code, the caller out of translated mode) then processes
// the profile as if the timer's samples had landed there, the root's head marked as entered
// from outside, unless another thread's profile is being processed.
bool rgnacq_CountSampledLookup();
inline bool rgnacq_LookupSampled() {
  return option_IsIntValueSet(OPTION_ID_rgnacq_sample_lookups) && rgnacq_CountSampledLookup();
}
void rgnacq_ProfileLookup(uint64_t host);

// Every remaining translation into the --rgnacq_dump_rgn_at_exit file, each in exactly one
// region.
void rgnacq_AtExitAcquireAndDumpRegions();
