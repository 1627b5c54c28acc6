#pragma once
// The 512 KB per-thread block. Code finds its own thread's block by clearing the low 19
// bits of the stack pointer; nothing else is needed to reach per-thread data.
#include <stddef.h>
#include <stdint.h>

#include "qlibc/qlibc_crt.h"
#include "tsp/tsp_model.h"

constexpr uintptr_t kHostStackBlockSize = 0x80000;
constexpr unsigned kHostStackBlockLog2 = kQlibcThreadBlockLog2;
constexpr uintptr_t kHostStackGuardSize = 0x1000;
constexpr uintptr_t kHostStackStackSize = 0x74000;
constexpr uintptr_t kHostStackThreadBlockOffset = 0x75000;
constexpr uintptr_t kHostStackErrnoOffset = 0x7d544;
// The thread's held-lock record, where the lock model looks for it: 34 entries of 24 bytes,
// then the count of valid entries.
constexpr uintptr_t kHostStackHeldLocksOffset = kTspHeldLocksOffset;
constexpr uintptr_t kHostStackHeldLockCountOffset = kTspHeldLockCountOffset;
constexpr uint32_t kHostStackHeldLockCapacity = kTspHeldLockCapacity;

static_assert(kHostStackBlockSize == uintptr_t(1) << kHostStackBlockLog2);
static_assert(kHostStackGuardSize + kHostStackStackSize == kHostStackThreadBlockOffset);
static_assert(kHostStackHeldLocksOffset + kHostStackHeldLockCapacity * 24 ==
              kHostStackHeldLockCountOffset);

inline uintptr_t mman_CurrentStackPointer() { return qlibc_CurrentStackPointer(); }

// Base of the calling thread's block.
inline uintptr_t mman_CurrentHostStack() { return qlibc_CurrentThreadBlock(); }

// The calling thread's errno word in its block: the runtime library's errno hook
// (qlibc_SetErrnoSlot) once threads run on blocks.
inline int32_t* mman_ErrnoSlot() { return reinterpret_cast<int32_t*>(mman_CurrentHostStack() + kHostStackErrnoOffset); }

struct mman_LowLevelManager;

// The kernel layer's per-thread records that the block holds by value, laid out here with
// the block; their operations are the kernel layer's (lkv/lkv_thread.h,
// lkvbase/lkv_x86segments.h).
// Segment descriptors as the x86-64 Linux kernel shows them (struct user_desc), and the
// per-thread set of them a 64-bit process can load: the four fixed GDT selectors and the
// three TLS entries.
struct lkv_SegmentDescriptor {
  uint32_t entry_number_;
  uint32_t base_addr_;
  uint32_t limit_;
  uint32_t flags_;  // seg_32bit 0, contents 1-2, read_exec_only 3, limit_in_pages 4,
                    // seg_not_present 5, useable 6, lm 7
};
static_assert(sizeof(lkv_SegmentDescriptor) == 16);

inline constexpr uint32_t kLkvDescSeg32 = 0x01;
inline constexpr uint32_t kLkvDescReadExecOnly = 0x08;
inline constexpr uint32_t kLkvDescNotPresent = 0x20;
inline constexpr uint32_t kLkvDescLm = 0x80;
inline constexpr uint32_t lkv_DescContents(uint32_t flags) { return (flags >> 1) & 3; }

inline constexpr int kLkvFixedSelectors = 4;  // code 0x33, data 0x2b, FS 0x31b, GS 0x35b
inline constexpr int kLkvTlsEntries = 3;      // GDT entries 12, 13, 14
inline constexpr uint32_t kLkvFirstTlsEntry = 12;

struct lkv_ThreadGdt {
  lkv_SegmentDescriptor fixed_[kLkvFixedSelectors];
  lkv_SegmentDescriptor tls_[kLkvTlsEntries];
};
static_assert(sizeof(lkv_ThreadGdt) == 0x70);

struct lkv_FsContext;
// The holder of a thread's reference to its file-system context.
struct lkv_FsRootInfo {
  lkv_FsContext* context_;

  // Drops the reference; the last one frees the storage and the context.
  void release();
};
static_assert(sizeof(lkv_FsRootInfo) == 8);

struct lkv_ThreadSignalState;
struct lkv_RLimits;

// Called at exit for the traced thread when instruction tracing is on (null: nothing).
extern void (*gMmanTraceThreadEnd)();
// Called by a guest fork in the parent first, so that a child's trace holds only its own.
extern void (*gMmanTraceBeforeFork)();

constexpr uint32_t kHostStackBranchCacheEntries = 512;
constexpr uint32_t kHostStackJumpVictimEntries = 128;
constexpr uintptr_t kHostStackPollPageOffset = 0x7a000;
constexpr uintptr_t kHostStackReturnStackLimitOffset = 0x7b000;
constexpr uintptr_t kHostStackReturnStackBaseOffset = 0x7d000;
constexpr uintptr_t kHostStackRecordOffset = 0x7d000;
constexpr uintptr_t kHostStackFcbCcbOffset = 0x7e000;
constexpr uintptr_t kHostStackFcbCcbSize = 0x2000;
constexpr uint32_t kHostStackBlocksPerArea = 64;
// A new thread's start record sits at the top of its host stack; its host stack pointer
// starts below the record.
constexpr uintptr_t kHostStackStartRecordOffset = 0x74fe0;
constexpr uintptr_t kHostStackChildSpOffset = 0x74f80;

struct HostStack_BranchCacheEntry {
  uint64_t host_;
  uint64_t guest_;  // the tag
};


// sigaltstack's record as the guest's frames and calls see it.
struct HostStack_AltStack {
  uint64_t sp_;
  uint32_t flags_;  // not used: the state is derived from the stack pointer
  uint32_t pad_;
  uint64_t size_;
};

// The block. Hand-written entry code, generated code and the kernel virtualisation address
// it at these fixed positions from the base; every field's position is checked below.
struct HostStack_t {
  uint8_t guard_[0x1000];
  uint8_t stack_[0x74000];
  // The thread block: the guest CPU state that translated code addresses through SP. Only
  // the words set up here have names; the rest belongs to the guest-state layout.
  uint64_t guest_first_word_;
  HostStack_BranchCacheEntry* ras_base_;
  HostStack_BranchCacheEntry* ras_top_;  // last pushed entry
  HostStack_BranchCacheEntry* ras_limit_;
  uint8_t guest_state_a_[0x75540 - 0x75020];
  uint8_t* trace_start_;
  uint8_t* trace_fill_;
  uint8_t* trace_guard_;
  uint8_t guest_state_b_[0x76000 - 0x75558];
  HostStack_BranchCacheEntry jump_cache_[kHostStackBranchCacheEntries];  // by address bits 2..10
  HostStack_BranchCacheEntry call_cache_[kHostStackBranchCacheEntries];  // by address bits 4..12
  uint8_t poll_page_[0x1000];
  HostStack_BranchCacheEntry ras_[0x2000 / sizeof(HostStack_BranchCacheEntry)];
  // The runtime's per-thread record.
  HostStack_t* next_;  // registry: next higher block
  HostStack_t* prev_;
  int32_t tid_;  // -1 until the kernel stores it; 0 once the thread has exited
  uint32_t pad_7d014_;
  lkv_ThreadSignalState* signal_state_;
  lkv_RLimits* rlimits_;
  lkv_FsRootInfo fs_root_;
  uint8_t in_translated_code_;
  uint8_t pad_7d031_[7];
  uint64_t lkv_word_7d038_;
  uint32_t lkv_word_7d040_;
  uint32_t pad_7d044_;
  uint64_t lkv_word_7d048_;
  lkv_ThreadGdt gdt_;  // descriptors of the fixed selectors and the TLS entries
  uint64_t lkv_word_7d0c0_;
  uint8_t byte_7d0c8_;
  uint8_t finalizing_;
  uint8_t pad_7d0ca_[0x7d0d8 - 0x7d0ca];
  tsp_HeldLock held_locks_[kHostStackHeldLockCapacity];
  uint32_t held_lock_count_;
  uint8_t pad_7d40c_[0x7d418 - 0x7d40c];
  uint8_t byte_7d418_;
  uint8_t pad_7d419_[0x7d428 - 0x7d419];
  uint32_t signal_nesting_;
  uint8_t mode_flags_;  // bit 0: flat mode
  uint8_t pad_7d42d_[3];
  uint32_t count_7d430_;
  uint32_t pad_7d434_;
  int64_t slots_[8];
  uint32_t word_7d478_;
  uint8_t pad_7d47c_[0x7d528 - 0x7d47c];
  uint32_t lkv_word_7d528_;
  uint8_t interpret_next_;
  uint8_t trap_flag_;
  uint8_t pad_7d52e_[2];
  int32_t lkv_word_7d530_;
  uint32_t pad_7d534_;
  uint64_t lkv_word_7d538_;
  uint32_t lkv_word_7d540_;
  int32_t errno_;
  // The guest's alternate signal stack (sigaltstack); a size of 0 means none.
  HostStack_AltStack alt_stack_;
  // 1 in the child of a memory-sharing vfork: a process of its own that runs on a block of
  // its parent's registry, so it must leave the parent's threads and at-exit work alone.
  uint8_t vfork_child_;
  uint8_t pad_7d561_[7];
  // In such a child: where its parent, held by the kernel until the child execs or ends,
  // takes over the memory areas that a successful execve leaves taken (null elsewhere).
  void** vfork_areas_;
  uint8_t record_rest_[0x7d800 - 0x7d570];
  // The jump cache's second chance: an entry its slot gives up for another target moves here
  // (mman_JumpVictimIndex), and a jump that misses its slot is served from here first.
  HostStack_BranchCacheEntry jump_victim_[kHostStackJumpVictimEntries];
  // The first page of the executable pair; the second is the scratch page.
  uint8_t fcb_ccb_[0x1000];
  uint8_t scratch_[0x1000];

  // Builds the block and links it into the registry; fatal on failure. Must not run on the
  // block it builds: it zeroes that block's stack. fresh_area: the block lies at the start
  // of an area just taken from the low-level manager with its guard page left closed
  // (allocMemoryAreaUnlocked(kHostStackGuardSize)), whose pages are all zero and untouched,
  // so nothing needs dropping or clearing, and the guard needs no protection change.
  static void initializeStack(HostStack_t* block, HostStack_t* parent, uint64_t clone_flags,
                              bool fresh_area = false);
  static constexpr uint32_t getPollPageOffset() { return 0x5000; }
  static HostStack_t* current() { return reinterpret_cast<HostStack_t*>(mman_CurrentHostStack()); }
  static void clearFinalizing() { current()->finalizing_ = 0; }
  static bool isInTranslatedCode() { return current()->in_translated_code_ != 0; }
};

#define MMAN_HOSTSTACK_AT(field, pos) static_assert(offsetof(HostStack_t, field) == (pos), #field)
MMAN_HOSTSTACK_AT(guard_, 0x0);
MMAN_HOSTSTACK_AT(stack_, kHostStackGuardSize);
MMAN_HOSTSTACK_AT(guest_first_word_, kHostStackThreadBlockOffset);
MMAN_HOSTSTACK_AT(ras_base_, 0x75008);
MMAN_HOSTSTACK_AT(ras_top_, 0x75010);
MMAN_HOSTSTACK_AT(ras_limit_, 0x75018);
MMAN_HOSTSTACK_AT(guest_state_a_, 0x75020);
MMAN_HOSTSTACK_AT(trace_start_, 0x75540);
MMAN_HOSTSTACK_AT(trace_fill_, 0x75548);
MMAN_HOSTSTACK_AT(trace_guard_, 0x75550);
MMAN_HOSTSTACK_AT(jump_cache_, 0x76000);
MMAN_HOSTSTACK_AT(call_cache_, 0x78000);
MMAN_HOSTSTACK_AT(poll_page_, kHostStackPollPageOffset);
MMAN_HOSTSTACK_AT(ras_, kHostStackReturnStackLimitOffset);
MMAN_HOSTSTACK_AT(next_, kHostStackRecordOffset);
MMAN_HOSTSTACK_AT(prev_, 0x7d008);
MMAN_HOSTSTACK_AT(tid_, 0x7d010);
MMAN_HOSTSTACK_AT(signal_state_, 0x7d018);
MMAN_HOSTSTACK_AT(rlimits_, 0x7d020);
MMAN_HOSTSTACK_AT(fs_root_, 0x7d028);
MMAN_HOSTSTACK_AT(in_translated_code_, 0x7d030);
MMAN_HOSTSTACK_AT(lkv_word_7d038_, 0x7d038);
MMAN_HOSTSTACK_AT(lkv_word_7d040_, 0x7d040);
MMAN_HOSTSTACK_AT(lkv_word_7d048_, 0x7d048);
MMAN_HOSTSTACK_AT(gdt_, 0x7d050);
MMAN_HOSTSTACK_AT(lkv_word_7d0c0_, 0x7d0c0);
MMAN_HOSTSTACK_AT(byte_7d0c8_, 0x7d0c8);
MMAN_HOSTSTACK_AT(finalizing_, 0x7d0c9);
MMAN_HOSTSTACK_AT(held_locks_, kHostStackHeldLocksOffset);
MMAN_HOSTSTACK_AT(held_lock_count_, kHostStackHeldLockCountOffset);
MMAN_HOSTSTACK_AT(byte_7d418_, 0x7d418);
MMAN_HOSTSTACK_AT(signal_nesting_, 0x7d428);
MMAN_HOSTSTACK_AT(mode_flags_, 0x7d42c);
MMAN_HOSTSTACK_AT(count_7d430_, 0x7d430);
MMAN_HOSTSTACK_AT(slots_, 0x7d438);
MMAN_HOSTSTACK_AT(word_7d478_, 0x7d478);
MMAN_HOSTSTACK_AT(lkv_word_7d528_, 0x7d528);
MMAN_HOSTSTACK_AT(interpret_next_, 0x7d52c);
MMAN_HOSTSTACK_AT(trap_flag_, 0x7d52d);
MMAN_HOSTSTACK_AT(lkv_word_7d530_, 0x7d530);
MMAN_HOSTSTACK_AT(lkv_word_7d538_, 0x7d538);
MMAN_HOSTSTACK_AT(lkv_word_7d540_, 0x7d540);
MMAN_HOSTSTACK_AT(errno_, kHostStackErrnoOffset);
MMAN_HOSTSTACK_AT(alt_stack_, 0x7d548);
MMAN_HOSTSTACK_AT(vfork_child_, 0x7d560);
MMAN_HOSTSTACK_AT(vfork_areas_, 0x7d568);
MMAN_HOSTSTACK_AT(jump_victim_, 0x7d800);
MMAN_HOSTSTACK_AT(fcb_ccb_, kHostStackFcbCcbOffset);
MMAN_HOSTSTACK_AT(scratch_, 0x7f000);
#undef MMAN_HOSTSTACK_AT
static_assert(sizeof(HostStack_t) == kHostStackBlockSize);
static_assert(offsetof(HostStack_t, poll_page_) - kHostStackThreadBlockOffset ==
              HostStack_t::getPollPageOffset());

// The tag that marks entry i of a branch cache invalid: the complement of the entry's own
// index bits, which no address that indexes entry i can equal.
constexpr uint64_t mman_InvalidJumpCacheTag(uint32_t i) { return (uint64_t(i) << 2) ^ 0x7fc; }
constexpr uint64_t mman_InvalidCallCacheTag(uint32_t i) { return (uint64_t(i) << 4) ^ 0x1ff0; }
constexpr uint32_t mman_JumpCacheIndex(uint64_t address) { return (address >> 2) & 511; }
constexpr uint32_t mman_CallCacheIndex(uint64_t address) { return (address >> 4) & 511; }
// A jump-cache slot's victim slot: its entry's index bits but the top two, so that an entry
// moves between the two as it is (a tag of target ^ 4, which needs no flags, or an invalid
// one, included) and two targets that share a slot both stay cached. An entry without code
// (a fresh block's zeros) does not move.
constexpr uint32_t mman_JumpVictimIndex(uint64_t address) { return (address >> 2) & 127; }
// Its bits 2-8 are the complement of i's, as are those of the tag ^ 4, and so are those of
// every invalid tag the slots that give entry i their entries hold.
constexpr uint64_t mman_InvalidJumpVictimTag(uint32_t i) { return (uint64_t(i) << 2) ^ 0x1fc; }

// The registry of every thread's block, ordered by address; the list links live in the
// blocks. Built by the static initialiser with an empty list.
struct mman_HostStacksManager {
  tsp_Lock lock_;  // "Host stacks manager lock"
  uintptr_t head_;  // lowest block
  uintptr_t tail_;  // highest block
};

extern "C" {
extern mman_HostStacksManager gMmanHostStacksManager;
void mman_BuildHostStacksManager();

// The dispatcher's entry at the bottom of every return-address stack: a return past every
// pushed entry lands there; it resets the calling thread's stack and goes on dispatching.
void zor_DispatcherResetReturnStack();
void zor_DispatcherResume();

// The block for a new guest thread: reaps the blocks of exited threads, takes the highest
// free slot of the first area (from the top) with room, or else the first slot of a new
// area from low. The caller holds the host-stacks manager lock and builds the block.
HostStack_t* mman_ChooseThreadBlock(mman_LowLevelManager* low);
// The second pass of a thread creation: reaps the blocks of exited threads and gives every
// 32 MB area that holds blocks but no live one back to the low-level manager. The caller
// holds the host-stacks manager lock.
void mman_ReleaseIdleThreadAreas(mman_LowLevelManager* low);
// A forked child: every other thread's block leaves the registry and drops its per-thread
// objects; their memory stays reserved.
void mman_KeepOnlyThreadBlock(HostStack_t* self);
// Empties one thread's indirect-jump and indirect-call caches.
void mman_ResetBranchCaches(HostStack_t* b);
// Empties every live thread's caches, then reopens gate (the translation cache's context,
// closed by the caller while it changed the code the caches point into).
void mman_ResetAllThreadBranchCaches(tsp_SharedGate* gate);
[[noreturn]] void mman_RunThreadEntry(void* entry_cell);

// The kernel layer's per-thread objects (guest signal state, resource limits, file-system
// context, the thread's GDT records): initializeStack builds them after the block's own
// record, with the parent and the clone flags, and a dead block's are dropped when it is
// reaped or left behind by a fork. The kernel layer installs the two calls before the first
// block is built (lkv_InstallThreadObjects); without them a block has none.
struct mman_ThreadObjectHooks {
  void (*build)(HostStack_t* block, HostStack_t* parent, uint64_t clone_flags);
  void (*release)(HostStack_t* block);
};
extern mman_ThreadObjectHooks gMmanThreadObjectHooks;
[[noreturn]] void mman_ReportThreadEntryReturned(void* entry);
// Calls fn(arg) with the stack pointer at sp; fn must not return.
[[noreturn]] void mman_SwitchStack(void (*fn)(void*), void* arg, uintptr_t sp);
}
