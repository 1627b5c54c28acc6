#pragma once
// Guest path resolution: turns a guest (directory descriptor, path) pair into a host
// (directory handle, name) pair. The walk goes one component at a time with descriptors so
// that it switches between the two roots exactly at the substituted entries, follows
// symbolic links itself (an absolute target restarts at the guest's root), and keeps ".."
// inside the emulated root directory and inside the right root. The final component is
// left to the caller's host *at call.
#include <stdint.h>

#include "lkv/lkv_thread.h"
#include "lkv/lkv_vfs_vpaths.h"

// Lookup flags of a walk.
constexpr uint32_t kLkvLookupFollow = 1;  // follow a symbolic link in the final component
constexpr uint32_t kLkvLookupKeepSlash = 0x20000000;
constexpr uint32_t kLkvLookupCreate = 0x40000000;

constexpr uint32_t kLkvTextStackSize = 8192;
constexpr uint32_t kLkvWalkLevels = 42;
constexpr uint32_t kLkvMaxLinks = 40;
// A step that could not open a directory it may search: the walk joins it with the next
// component and hands both to the host as one name.
constexpr int kLkvWalkMerge = -4096;

struct lkv_PathWalkState;

// The directory a walk is in.
struct lkv_PathCursor {
  lkv_DirHandle handle_;
  char path_[kLkvPathMax];  // guest path, starts and ends with '/'
  uint32_t depth_;
  uint32_t length_;
  const lkv_SubstitutedPathsListEntry* entry_;  // the substituted directory it is inside
  int32_t entry_depth_;                          // the depth at which that was entered, or -1
  uint8_t ok_;
  lkv_PathWalkState* state_;

  void clear();
};
static_assert(sizeof(lkv_PathCursor) <= 4144);

// The texts of a walk: the path and every link target pushed on top of it.
struct lkv_PathWalkState {
  char text_[kLkvTextStackSize];
  uint32_t level_count_;
  uint32_t link_count_;
  uint32_t level_end_[kLkvWalkLevels];  // one past the NUL of each level's text
  const char* final_name_;
  lkv_FsRootStorage* root_;  // snapshot of the emulated root, taken on first use
  lkv_PathCursor* cursor_;
  // The entry whose directory refused to open (a merge through the secondary root).
  const lkv_SubstitutedPathsListEntry* merge_entry_;
  int32_t merge_errno_;  // what the step that started a merge failed with
  // One host call already met a link on the way of this path: its first run of plain
  // components would meet it again.
  uint8_t skip_first_run_;

  void clear();
  // Copies the calling thread's emulated root.
  void takeRootSnapshot();
  const lkv_FsRootStorage* root();
};
static_assert(sizeof(lkv_PathWalkState) <= 9048);

struct lkv_PathTraversal {
  lkv_PathWalkState* state_;
  lkv_PathCursor* cursor_;
  uint8_t want_dir_;  // the path names a directory to enter; the final name is then "."
  uint32_t flags_;    // kLkvLookup*
  lkv_DirHandle handle_;
  const char* dir_path_;  // guest path of the directory of the final name, ending in '/'
  uint32_t dir_depth_;
  uint32_t dir_length_;
  const lkv_SubstitutedPathsListEntry* entry_;  // serves the directory or the final name
  const char* final_name_;
  // Only for the passthrough mode, where nothing is walked.
  char pass_dir_[kLkvPathMax + 2];
  char pass_name_[kLkvPathMax + 1];

  // A pair from the two-slot cache, or fresh from the pools.
  static void acquireResources(lkv_PathCursor** cursor, lkv_PathWalkState** state);
  static lkv_PathTraversal create();
  static void release(lkv_PathTraversal* pt);
};

// 0 or -errno; fills the result fields of pt.
int lkv_ResolveAtPath(lkv_PathTraversal* pt, int32_t dirfd, const char* path);
// An absolute path that needs no walk: no chroot, every component a plain name (no ".",
// "..", empty or trailing one) that no entry serves, nothing under /proc, and openat2 not
// known to be missing. Then 0, with the guest directory and final name in pt's result
// fields (the handle unset) and the primary root and the path relative to it for one host
// openat2 with RESOLVE_NO_SYMLINKS; else non-zero and pt is as it was for a walk.
int lkv_ResolvePlainPath(lkv_PathTraversal* pt, const char* path, int32_t* root_fd,
                         const char** relative);
// Whether such an openat2's result r stands for the guest: false for the errors a link on
// the way, openat2's own checks or a refusal the walk treats apart may have caused; the
// walk then decides.
bool lkv_PlainOpenSettled(int r);
// For AT_EMPTY_PATH calls: an empty path with a descriptor names the descriptor itself.
int lkv_ResolveEmptyAtPath(lkv_PathTraversal* pt, int32_t dirfd, const char* path);
// The path a /proc/self/fd link names, without " (deleted)" unless that is part of the
// name; 0 or -errno.
int lkv_ReadFdPath(const char* link, char* buffer, uint32_t size);
// The same for a link text already read into buffer: n is what reading it with size - 1
// bytes of room answered.
int lkv_FinishFdPath(char* buffer, long n, uint32_t size);

// Steps of the walk.
int lkv_WalkText(lkv_PathWalkState* w, bool want_dir, uint32_t flags);
int lkv_WalkPushText(lkv_PathWalkState* w, const char* text, bool want_dir, uint32_t flags);
int lkv_WalkStepInto(lkv_PathCursor* c, const char* name, bool follow, bool protected_check);
// pushed is set when the target was pushed and walked; the result is then the walk's.
// is_link (may be null) is set when the name was read as a link, whatever came after.
int lkv_WalkFollowLink(lkv_PathWalkState* w, int32_t dirfd, const char* name, bool enter_dir,
                       uint32_t flags, bool protected_check, bool* pushed, bool* is_link = nullptr);
bool lkv_WalkIsProcSubdir(const lkv_PathCursor* c, const char* suffix);
bool lkv_WalkIsSearchableDir(int32_t dirfd, const char* name);

// The target of /proc/<pid>/exe as the guest sees it, written to buffer; its length or
// -errno. The seam where the per-process executable records plug in.
int lkv_WalkProcExeTarget(int32_t pid, char* buffer, uint32_t size);
