#pragma once
// The optimizer link: zoropt runs as a detached process at the far end of a socket pair;
// the runtime sends it one region at a time and installs the compiled code it returns.
// The guest never waits for it: the reply's arrival signals the thread that sent the
// request (the profiler tick's poll stays as the backstop), and the thread that handles the
// event reads and installs it. A link that fails (zoropt missing, stopped, or
// talking nonsense) is closed and the guest runs on with its block translations.
#include <stdint.h>

#include "regions/rgnacq_imagecheck.h"

enum : uint32_t {
  RGNACQ_LINK_OFF = 0,       // no optimizer: requests are dropped
  RGNACQ_LINK_IDLE = 1,      // a request may be sent
  RGNACQ_LINK_SENT = 2,      // request sent, no reply seen
  RGNACQ_LINK_WAITING = 3,   // reply bytes wait on the socket
  RGNACQ_LINK_RECEIVED = 4,  // reply read, being installed
};

// Where the runtime noticed a reply, for the verbose log.
enum rgnacq_ReplyNotice : uint32_t {
  RGNACQ_NOTICE_AWAITED = 0,  // read by the sender (--rgnacq_wait_reply, regions compiled at start)
  RGNACQ_NOTICE_ARRIVAL = 1,  // its arrival signal interrupted translated code
  RGNACQ_NOTICE_EXIT = 2,     // its arrival signal found runtime code; taken at the next exit
  RGNACQ_NOTICE_TICK = 3,     // the profiler tick's poll
};

// Outcome of one reply.
enum rgnacq_ReplyResult : int {
  RGNACQ_REPLY_NOT_ADDED = 0,  // refused by zoropt, unfit, or refused by the cache
  RGNACQ_REPLY_ADDED = 1,
  RGNACQ_REPLY_LINK_LOST = 2,  // the link failed and is now off
};

// zoropt's answer to one request, as the runtime reads it: three blocks, each a u32 length
// and that many bytes: the compiled region image (a refusal is shorter than its header), the
// guest ranges it covers (24 bytes each), and the copy of the guest code they point into.
struct rgnacq_RegionReply {
  uint32_t imageLength_ = 0;
  uint32_t rangeBytes_ = 0;
  uint32_t codeLength_ = 0;
  alignas(16) uint8_t image_[kRgnacqReplyImageBytes];
  rgnacq_GuestRange ranges_[kRgnacqReplyMaxRanges];
  uint8_t code_[kRgnacqReplyCodeBytes];

  uint32_t rangeCount() const { return rangeBytes_ / uint32_t(sizeof(rgnacq_GuestRange)); }
};

// The words in front of a region sent to zoropt; the path bytes and then the raw region
// descriptor follow.
struct rgnacq_RegionRequest {
  uint32_t payloadLength_;
  uint32_t flags_;  // bit 0: the region's execution mode
  uint32_t number_;  // 0: zoropt numbers the region
  uint32_t pathLength_;
};
static_assert(sizeof(rgnacq_RegionRequest) == 16);

class rgnacq_Transmitter {
 public:
  // A detached zoropt on a new socket pair: the runtime's end, or -1 (verbose message).
  static int startOptimizer();
  // 1 when sent; 0 when the state was not idle (or the link failed while sending). `root`
  // is the guest address of the region's root translation, remembered when zoropt refuses
  // the region.
  int sendRegion(uint32_t flags, const void* descriptor, uint32_t length, const char* path, uint32_t number,
                 uint64_t root = 0);
  // Reads the reply and installs it: 1 when the region went into the translation cache.
  int receiveRegion() { return receiveRegionResult() == RGNACQ_REPLY_ADDED ? 1 : 0; }
  rgnacq_ReplyResult receiveRegionResult();
  // The poll of the profiler tick or of the arrival signal, with the state at 2: true when
  // the reply (or the end of the stream) has arrived; the state is then 3. Never with
  // --rgnacq_wait_reply, where the sender reads the reply itself.
  bool pollReply(rgnacq_ReplyNotice how = RGNACQ_NOTICE_TICK);

  // The arrival signal: the kernel sends `signo` to the thread that sent the last request
  // when bytes (or the end of the stream) arrive on the socket. A runtime host signal whose
  // handler tells these apart with isArrivalSignal; nothing of it reaches the guest.
  void notifyArrivals(int signo);
  bool isArrivalSignal(int signo, const void* info) const;
  // The handler found the thread outside translated code, where it takes no lock: the
  // reply is taken at the runtime's next exit back to translated code
  // (rgnacq_TakeArrivedReply). A host call the signal interrupted is counted.
  void noteArrivalUnseen() { __atomic_store_n(&arrivedUnseen_, 1u, __ATOMIC_RELAXED); }
  bool arrivalUnseen() const { return __atomic_load_n(&arrivedUnseen_, __ATOMIC_RELAXED) != 0; }
  bool takeArrivalUnseen() {
    return __atomic_load_n(&arrivedUnseen_, __ATOMIC_RELAXED) != 0 &&
           __atomic_exchange_n(&arrivedUnseen_, 0u, __ATOMIC_RELAXED) != 0;
  }
  void countInterruptedCall() { __atomic_add_fetch(&interruptedCalls_, 1u, __ATOMIC_RELAXED); }
  uint32_t interruptedCalls() const { return interruptedCalls_; }
  // --rgnacq_wait_reply, after a request was sent: blocks (signals held) until zoropt's reply
  // or the end of its stream, then reads and installs it.
  rgnacq_ReplyResult awaitReply();
  // Whether zoropt refused a region rooted at the guest address; the set is forgotten when
  // the translation cache overflows.
  bool isRefusedRoot(uint64_t root);
  // Whether the region last installed from a request rooted at the guest address is still
  // in the cache (the caller holds the cache's lock). Such a root's block translation runs
  // on where the region has no entry for it, and is sampled; the same root makes the same
  // region again, which could replace nothing. Forgotten with the refused roots.
  bool isInstalledRoot(uint64_t root);

  // The link's state and socket, for start-up, fork and tests.
  void attach(int socket);  // state 1 on that socket, or 0 for -1
  void detach();            // state 0, socket forgotten (not closed)
  // State 0 with the optimizer's start deferred to the first region there is to send
  // (rgnacq_StartDeferredLink): a process that sends none pays for no optimizer process.
  void deferStart();
  bool startDeferred() const { return startDeferred_; }
  uint32_t state() const { return state_; }
  void setState(uint32_t s);
  int socket() const { return socket_; }
  uint32_t lastImageLength() const { return reply_.imageLength_; }
  // Whether guest bytes [first, last] meet a range of the last reply's region.
  bool lastReplyMeets(uint64_t first, uint64_t last) const {
    for (uint32_t i = 0; i < reply_.rangeCount() && i < kRgnacqReplyMaxRanges; ++i)
      if (reply_.ranges_[i].first_ <= last && first <= reply_.ranges_[i].last_) return true;
    return false;
  }
  // Forgets the refused roots (a new process, or a cleared cache).
  void clearRefusedRoots() {
    refusedCount_ = 0;
    for (InstalledRoot& r : installed_) r = {0, 0};
  }
  // The optimizer's work for the regions sent on this link, as the profiler estimates it
  // (nanoseconds of processor time); a new link starts from none.
  uint64_t sentWork() const { return sentWork_; }
  void addSentWork(uint64_t ns) { sentWork_ += ns; }

 private:
  // A socket failure: socket closed, state 0, verbose message naming where.
  void fail(const char* what, int line, long error);
  bool writeAll(const void* data, uint64_t length, int line);
  bool readAll(void* data, uint64_t length, int line);
  bool readBlock(void* buffer, uint32_t capacity, uint32_t* length, int line);
  void rememberRefused(uint64_t root);
  void forgetArrivals();

  uint32_t state_ = RGNACQ_LINK_OFF;
  int socket_ = -1;
  uint64_t root_ = 0;
  static constexpr uint32_t kRefusedRoots = 64;
  uint64_t refused_[kRefusedRoots] = {};
  uint32_t refusedCount_ = 0;
  uint32_t refusedNext_ = 0;
  uint32_t refusedEpoch_ = 0;  // cache overflows when the set was last used
  struct InstalledRoot {
    uint64_t root_;
    uintptr_t code_;  // the region's host code, 0 for a free slot
  };
  static constexpr uint32_t kInstalledRoots = 32;
  InstalledRoot installed_[kInstalledRoots] = {};
  uint32_t installedNext_ = 0;
  uint64_t sentWork_ = 0;
  bool startDeferred_ = false;
  int arrivalSignal_ = 0;  // 0: the arrival is not signalled
  int ownerTid_ = 0;       // the thread the arrival signal goes to
  uint32_t arrivedUnseen_ = 0;
  uint32_t interruptedCalls_ = 0;
  rgnacq_ReplyNotice notice_ = RGNACQ_NOTICE_AWAITED;
  uint32_t sentTick_ = 0;  // the profiler's tick count when the request went out
  rgnacq_RegionReply reply_;
};

extern rgnacq_Transmitter gRgnacqTransmitter;

// The installation of a compiled region that has passed rgnacq_CheckCompiledRegion, for
// replies and for regions read back from the code-block storage: the macrocall sites of
// the image are patched in place, then the translation cache takes it (1) or not (0).
int rgnacq_InstallCheckedRegion(uint8_t* image, const rgnacq_GuestRange* ranges, uint32_t rangeCount,
                                const uint8_t* code, bool stored = false);

// A reply whose arrival signal found the thread outside translated code, read and installed
// at one of the runtime's exits back to it (a system call's return, a new translation), with
// no lock held and the thread out of translated mode; then a sample the profile holds is
// taken, as after the event. True when a reply was read.
bool rgnacq_TakeArrivedReply();

// --compile_rgn_at_start: every chosen region of the file compiled and installed before
// the guest runs. A region zoropt refuses is skipped, and so is one whose guest bytes the
// program holds otherwise (rewritten before the file was written) or one with a block where
// this run has no readable guest mapping (a file from a run with another layout, or code a
// dynamic program maps only later); one the cache still refuses is fatal.
void rgnacq_CompileRegionsAtStart();

// The optimizer's start for this process: the link state and the socket in the private
// descriptor area (into `slot` when it is not -1).
void rgnacq_StartLink(int slot);

// The start of a process that may send regions (main-thread start, fork child, a guest
// execve's new runtime): the optimizer is started when the profiler first has a region to
// send. rgnacq_StartDeferredLink starts it then; false when the link is off for good.
void rgnacq_DeferLink();
bool rgnacq_StartDeferredLink();

// Start-up: the thread's event handler hands the optimizer's replies and the full profile
// buffer here; the kernel layer hands a forked child's link and the regions' dump at exit.
void rgnacq_InstallEventHooks();
