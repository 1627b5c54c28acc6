#pragma once
// Process creation: fork, vfork and the process-creating forms of clone become a host
// clone of the whole runtime, arranged so that the child's runtime is consistent (its own
// thread block alone in the registry, its private descriptors back in place, no pending
// guest signal of the parent).
#include <stdint.h>

#include "lkv/lkv_syscall.h"
#include "lkv/lkv_thread.h"

inline constexpr uint64_t kLkvCloneVfork = 0x4000;
inline constexpr uint64_t kLkvCloneSettls = 0x80000;
inline constexpr uint64_t kLkvCloneParentSettid = 0x100000;
inline constexpr uint64_t kLkvClonePtrace = 0x2000;
inline constexpr uint64_t kLkvCloneNewns = 0x20000;
inline constexpr uint64_t kLkvCloneNewuser = 0x10000000;
inline constexpr int32_t kLkvSigchld = 17;
// The flags that only say where the kernel writes or clears thread ids.
inline constexpr uint64_t kLkvCloneTidFlags =
    kLkvCloneParentSettid | kLkvCloneChildSettid | kLkvCloneChildCleartid;

// What the region profiler and the optimizer link do at the process's turns; they sit above
// the kernel layer and install these calls at start-up (rgnacq_InstallEventHooks). A null
// call is not made.
struct lkv_ProcessHooks {
  // In a child just forked: the parent's optimizer keeps serving the parent. ownFds: the
  // child has a descriptor table of its own.
  void (*forkedChild)(bool ownFds);
  // The process exits and --rgnacq_dump_rgn_at_exit is set: the regions are acquired and
  // dumped.
  void (*dumpRegionsAtExit)();
};
extern lkv_ProcessHooks gLkvProcessHooks;
// Called at the process's exit when set: the test build's counter tables.
extern void (*gLkvExitReport)();

extern "C" {
void lkv_SysClone();  // 56
void lkv_SysFork();   // 57
void lkv_SysVfork();  // 58
void lkv_SysUnshare();  // 272
void lkv_SysSetns();    // 308

// The process-creating core: the child's id in the parent, 0 in the child, or -errno.
long lkv_DoFork(uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t child_tid);
// The memory-sharing vfork: the child runs as a process of its own on a fresh block of
// this address space while the kernel holds the calling thread until the child has exec'd
// or ended. Same results as lkv_DoFork.
long lkv_DoVfork(uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t child_tid);
// The first code of a new thread or vfork child on its own host stack: the start record
// that the parent left there; never returns.
[[noreturn]] void lkv_ThreadEntry(void* start);
// Whether the calling thread is the child of a memory-sharing vfork. Its block, its
// per-thread objects and everything else it reaches are the parent's memory: an exit or
// execve path must end it without the process's at-exit work. Its block needs no
// release: the kernel clears the block's thread id (CLONE_CHILD_CLEARTID) both when the
// child ends and when its execve succeeds, and the parent's next thread creation reaps it.
bool lkv_InVforkChild();
// Which clone requests are refused with -22 before anything is created (the exit signal
// byte is ignored).
bool lkv_CloneFlagsRefused(uint64_t flags);
}

inline constexpr lkv_NumberedHandler kLkvProcessCallHandlers[] = {
    {56, &lkv_SysClone}, {57, &lkv_SysFork}, {58, &lkv_SysVfork}, {272, &lkv_SysUnshare},
    {308, &lkv_SysSetns}};
