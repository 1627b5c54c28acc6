#pragma once
// The region execution harness: a compiled region image, whoever made it, installed as the
// runtime installs an optimizer's reply (tc_AddCompiledRegion into the test cache) and
// entered through the real dispatcher on a thread block of its own. The run ends when the
// guest reaches an address the caller names as its end; guest code outside the region that
// the run reaches before that is handed to the caller's translator (the block translator,
// see zt_RegionRunner::outside_). What it left (registers, flags, vectors, x87 state) is
// read back as x86 state for comparison with the CPU's.
//
//   zt_RegionRunner r;                                   // one per test program
//   if (r.Install(image, ranges, n, copy)) { zt_RegionRunResult res = r.Run(in); ... }
//
// The image may come from the block mapper (zt_RegionOfTranslation) until the region code
// generator gives its own: the runner only sees the image, the guest ranges and the code copy.
#include <stdint.h>

#include <vector>

#include "mapper/rgnacq_image.h"
#include "mapper/rgnacq_range.h"
#include "mapper/tests/zt_x86run.h"

#if defined(__aarch64__)

enum class zt_RegionExit : uint32_t {
  kEnd,             // the guest reached an end address: out.rip is it
  kHostFault,       // the code faulted on the host (`signal`, `faultAddr`), not resumed as below
  // A memory fault in translated code (`signal`, `faultAddr`), resumed as the trap side
  // resumes it, through the compensation code of its CompCode entry: out is the guest state
  // the guest's signal would see, RIP on the faulting instruction.
  kResumedFault,
  kGuestException,  // a runtime routine raised x86 exception `vector`; out is the guest state
};

// A dispatcher lookup that resolved into the installed region's code: the guest address and
// where in the region's main code it entered.
struct zt_RegionEntry {
  uint64_t guest;
  uint64_t offset;
};

struct zt_RegionRunResult {
  zt_RegionExit exit;
  int32_t signal;
  int32_t vector;
  uint64_t faultAddr;
  bool faultInCode;  // kHostFault inside the region's or a translation's code
  uint32_t lookups;  // dispatcher lookups the run made (entry included)
  std::vector<zt_RegionEntry> entered;  // lookups into the region, in order (the first 4096)
  // The thread's indirect-jump cache entries into the region at the run's end, by slot: where
  // returns that missed the return-address stack went without a lookup.
  std::vector<zt_RegionEntry> jumpCached;
  // With an interrupt planted (zt_RegionRunner::interruptAt_): the stops taken, and for each
  // the guest address its completion resumed at and the offset in the region's main code
  // where the copied stretch began (the async point before the stop; the stop itself when
  // it was at a point).
  uint32_t interrupts;
  std::vector<uint64_t> resumedAt;
  std::vector<uint64_t> copiedFrom;
  // For each stop, the guest state its completion wrote back, as the lookup of its guest
  // address found it (rip, the general registers, rflags): what a guest signal taken there
  // would show.
  std::vector<zt_X86State> atStops;
  zt_X86State out;   // kHostFault: the guest registers as the host registers held them
};

// The raw region descriptor the profiler writes ("RGN.", format 1, block count, code
// length, then each block's record and bytes) for blocks given as guest address and bytes.
struct zt_RegionBlock {
  uint64_t first;
  const uint8_t* bytes;
  uint32_t length;
  uint32_t flags;  // RGNACQ_RAW_*
};
std::vector<uint8_t> zt_RegionDescriptor(const zt_RegionBlock* blocks, uint32_t count);

// A descriptor read back into the guest ranges and the code copy an installation takes;
// false for a malformed one.
bool zt_RegionRangesOfDescriptor(const uint8_t* data, size_t size, std::vector<rgnacq_GuestRange>* ranges,
                                 std::vector<uint8_t>* copy);
// The ranges and the copy of one entry block of guest code, through its descriptor, as the
// runtime installs a region of that code.
bool zt_OneBlockRanges(uint64_t first, const uint8_t* bytes, uint32_t length, std::vector<rgnacq_GuestRange>* ranges,
                       std::vector<uint8_t>* copy);

class zt_RegionRunner {
 public:
  zt_RegionRunner();
  ~zt_RegionRunner();
  zt_RegionRunner(const zt_RegionRunner&) = delete;
  zt_RegionRunner& operator=(const zt_RegionRunner&) = delete;

  // A fresh test cache with the image installed in its region area, its guest code
  // checked against `copy` (the ranges' bytes at their offsets) as the runtime checks it.
  // The guest code must be in guest memory at its addresses. False when refused.
  bool Install(const rgnacq_CompiledRegion* image, const rgnacq_GuestRange* ranges, uint32_t count,
               const uint8_t* copy);
  // The same with the ranges and the copy a compile or a descriptor gives.
  bool Install(const rgnacq_CompiledRegion* image, const std::vector<rgnacq_GuestRange>& ranges,
               const std::vector<uint8_t>& copy) {
    return Install(image, ranges.data(), uint32_t(ranges.size()), copy.data());
  }
  // Runs from in.rip through the dispatcher until an end address.
  zt_RegionRunResult Run(const zt_X86State& in);
  // A fresh installation, then a run from `in`; a refused installation fails the test
  // and runs nothing (an empty result).
  zt_RegionRunResult InstallAndRun(const rgnacq_CompiledRegion* image, const std::vector<rgnacq_GuestRange>& ranges,
                                   const std::vector<uint8_t>& copy, const zt_X86State& in);

  // Addresses that end the run (a sentinel return address, say).
  std::vector<uint64_t> ends_;
  // Lookups that may enter translated code, the entry's included (0: any number); every
  // later one ends the run. A one-instruction region takes 1: whatever its exit leads to,
  // itself included (a jump to its own address), ends the run.
  uint32_t entries_ = 0;
  // A guest address the run reaches that has no translation: return true after installing
  // one (with zt_RegionTranslateOutside, say), false to end the run there. Null: every
  // such address ends the run (one-instruction regions: the run ends where it leaves).
  // Called from the dispatcher's lookup, on the thread block, out of translated mode.
  bool (*outside_)(uint64_t rip) = nullptr;
  // The installed region's direct exits (ADR X30 then B) to guest addresses, after a run:
  // where each leads, and when it is linked into the region itself, where in its main code
  // its branch lands.
  struct DirectExit {
    uint64_t guest;
    bool linkedToRegion;
    uint64_t offset;  // linkedToRegion: the branch's target in the region's main code
  };
  std::vector<DirectExit> regionDirectExits() const;

  // A host signal at the word at this offset of the installed region's main code, taken as
  // the runtime takes the profiler's tick or a guest signal's host signal there: a BRK in
  // place of the word; at the stop the word goes back, the thread's event flag is set and
  // trap_InterruptThread leaves the region asynchronously (the stretch up to the next async
  // point run from its copy in the scratch page, then that point's completion code), so
  // that the thread goes through the event entry to the lookup of the completion's guest
  // address and on. With interruptTimes_ > 1 the word is planted again at each later
  // lookup, up to that many stops. Negative: no interrupt.
  int64_t interruptAt_ = -1;
  uint32_t interruptTimes_ = 1;
  // A guest signal that becomes due at the word at this offset of the installed region's
  // main code: a BRK there, taken the first time the word runs, puts the word back and makes
  // the thread's poll page inaccessible, as a signal's arrival does, and the code goes on;
  // its next poll point faults there and leaves through that point's compensation code (a
  // kResumedFault run, faultAddr in the poll page). Negative: none.
  int64_t pollDueAt_ = -1;

  // Empties the thread's return-address stack at every lookup, so that a return into the
  // region after anything that went through the dispatcher comes back by a lookup too.
  bool clearReturnStack_ = false;
};

// The block translator's translation of [rip, rip + length) installed in the test cache as
// an ordinary trace: guest code outside the region. Called from outside_, which runs in
// the dispatcher's lookup on the thread block (the thread's execution mode is its).
bool zt_RegionTranslateOutside(uint64_t rip, uint32_t length);

#endif
