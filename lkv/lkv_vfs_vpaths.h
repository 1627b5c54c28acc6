#pragma once
// The guest's one file-system tree is made of two host trees: the host's "/" and the guest
// image. One of them, the primary root, serves every guest path; the other, the secondary
// root, serves only the subtrees and files of the substituted-paths list. This module holds
// the list, its entries and the operations the path walk needs around them.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_limits.h"
#include "mman/mman_pool.h"
#include "qlibc/qlibc_sys.h"

// Error numbers the walk gives beyond the runtime library's.
enum : int {
  kLkvExdev = 18,
  kLkvEnametoolong = 36,
  kLkvEloop = 40,
};
// Host open flags (AArch64 values) beyond the runtime library's.
enum : int {
  kLkvOPath = 010000000,
  kLkvONofollow = 0100000,
  kLkvAtSymlinkNofollow = 0x100,
  kLkvODirectory = QLIBC_O_DIRECTORY,
  kLkvOCloexec = QLIBC_O_CLOEXEC,
  kLkvAtFdcwd = QLIBC_AT_FDCWD,
};
// A directory of the secondary root, opened so that it can be read.
constexpr int kLkvDirOpenFlags = kLkvODirectory | kLkvONofollow | kLkvOCloexec;
static_assert(kLkvDirOpenFlags == 0x8c000);
// A step of the path walk: a reference only, no read permission needed.
constexpr int kLkvPathOpenFlags = kLkvOPath | kLkvDirOpenFlags;

constexpr uint32_t kLkvListLineMax = 256;
constexpr int32_t kLkvHostNotChecked = 1;
constexpr uint32_t kLkvEntryOverhead = 41;

enum lkv_DirHandleKind : int32_t {
  kDirHandleNone = 0,
  kDirHandleCwd = 1,       // fd_ is AT_FDCWD
  kDirHandleBorrowed = 2,  // owned elsewhere, never closed through the handle
  kDirHandleOwned = 3,     // closed before the handle takes another value or is released
};

// A directory reference of the path walk.
struct lkv_DirHandle {
  int32_t kind_;
  int32_t fd_;

  // Takes a new value, closing an owned descriptor first.
  void set(int32_t kind, int32_t fd);
  void setOwned(int32_t fd) { set(kDirHandleOwned, fd); }
  // Refers to fd without owning it.
  void setBorrowed(int32_t fd) { set(fd == kLkvAtFdcwd ? kDirHandleCwd : kDirHandleBorrowed, fd); }
  void reset() { set(kDirHandleNone, -1); }
};
static_assert(sizeof(lkv_DirHandle) == 8);

struct lkv_SubstitutedPathsListEntry;

// The operations of one kind of entry, in slot order.
struct lkv_SubstitutedPathsListEntryOps {
  void (*validate)(const lkv_SubstitutedPathsListEntry* e);
  int (*openEntry)(const lkv_SubstitutedPathsListEntry* e, lkv_DirHandle* handle);
  int (*openContainingDirectory)(const lkv_SubstitutedPathsListEntry* e, lkv_DirHandle* handle,
                                 const char** name);
  const char* (*getPathPrefix)(const lkv_SubstitutedPathsListEntry* e);
  int (*openFdOnFsSecondaryRoot)(const lkv_SubstitutedPathsListEntry* e);
};

// One line of the list; an element of the entry pool, never freed.
struct lkv_SubstitutedPathsListEntry {
  const lkv_SubstitutedPathsListEntryOps* ops_;
  lkv_SubstitutedPathsListEntry* next_;
  lkv_SubstitutedPathsListEntry* prev_;
  uint32_t length_;
  uint32_t depth_;
  // A directory entry's host check as validation makes it (the path without its final '/',
  // no last link followed), when parsing the list has already made it: 0 or -errno;
  // kLkvHostNotChecked when it has not.
  int32_t host_check_;
  uint8_t regular_;  // 0 for the /proc entry
  char path_[1];     // the line, NUL-terminated; a directory entry keeps its final '/'

  // Parses the whole list text into the two lists of gLkvSubstitutedFSPaths; 0, or -36
  // when a line is longer than 256 characters. The text is restored before it returns.
  static int create(char* text);

  void validate() const { ops_->validate(this); }
  int openEntry(lkv_DirHandle* handle) const { return ops_->openEntry(this, handle); }
  int openContainingDirectory(lkv_DirHandle* handle, const char** name) const {
    return ops_->openContainingDirectory(this, handle, name);
  }
  const char* getPathPrefix() const { return ops_->getPathPrefix(this); }
  int openFdOnFsSecondaryRoot() const { return ops_->openFdOnFsSecondaryRoot(this); }
  bool isDir() const { return path_[length_ - 1] == '/'; }
};
static_assert(offsetof(lkv_SubstitutedPathsListEntry, path_) + kLkvListLineMax + 1 <=
              kLkvListLineMax + kLkvEntryOverhead + 8);

// The three kinds; each names its operation table.
struct lkv_SubstitutedPathsListEntryForRegularDir : lkv_SubstitutedPathsListEntry {
  static const lkv_SubstitutedPathsListEntryOps kOps;
};
struct lkv_SubstitutedPathsListEntryForRegularFile : lkv_SubstitutedPathsListEntry {
  static const lkv_SubstitutedPathsListEntryOps kOps;
};
struct lkv_SubstitutedPathsListEntryForProc : lkv_SubstitutedPathsListEntry {
  static const lkv_SubstitutedPathsListEntryOps kOps;
};

struct lkv_SubstitutedPathsList {
  lkv_SubstitutedPathsListEntry* head_;
  lkv_SubstitutedPathsListEntry* tail_;
  uint32_t max_depth_;

  void clear() { head_ = tail_ = nullptr, max_depth_ = 0; }
  void pushFront(lkv_SubstitutedPathsListEntry* e);
};

struct lkv_SubstitutedFSPaths {
  // 1: the guest image is primary ("guest-first"), 0: the host is ("host-first").
  int32_t fs_image_priority_;
  lkv_SubstitutedPathsList dirs_;   // entries ending in '/', the /proc entry among them
  lkv_SubstitutedPathsList files_;  // single files
  uint8_t validated_;
  mman_Pool entry_pool_;

  // The entry whose path is dir followed by name (dir ends in '/', has depth components
  // and dir_length characters). A name ending in '/' finds directory entries only.
  const lkv_SubstitutedPathsListEntry* findEntry(const char* dir, uint32_t depth,
                                                 uint32_t dir_length, const char* name);
  // The shallowest directory entry whose text, final '/' included, begins path.
  const lkv_SubstitutedPathsListEntry* findContainingDirEntry(const char* path);
  const lkv_SubstitutedPathsListEntry* findDirEntryForPath(const char* path) {
    return findContainingDirEntry(path);
  }
  // The primary root into handle; 0 or -errno (the handle is then unchanged).
  int openPrimaryRoot(lkv_DirHandle* handle);
  // A new descriptor of the top of the secondary root, or -errno.
  int openSecondaryRoot();
  // Rewrite a host path in place into the guest's view; the new length.
  int mapHostPathToGuest(char* path);
  // The same, ending in '/'; path must hold two more bytes.
  int mapHostDirToGuest(char* path);
  // The host path that serves a guest path (relative to the guest's current directory):
  // 0, -2 for an empty path, -36 when it does not fit size bytes, or the walk's -errno.
  int getPathPrefix(const char* guest_path, char* out, uint32_t size, bool follow);
  // Sorts both lists by depth, length, then bytes.
  void sortEntries();

 private:
  void validateOnce();
};

extern "C" {
extern lkv_SubstitutedFSPaths gLkvSubstitutedFSPaths;
// The real path of the guest image, without a final '/'.
extern char gLkvPathPrefix[kLkvPathMax];
// The guest image root (O_PATH), -1 when the image could not be opened.
extern int32_t gLkvImageRootFd;
// The host's /proc/sys/fs/protected_symlinks: 0 until the first link the walk follows
// reads it, then 1 for "1", 2 for anything else or a file that cannot be read.
extern uint8_t gLkvProtectedSymlinks;
// Whether that file says "1" (read at the first call).
bool lkv_ProtectedSymlinks();

// The host's current directory from /proc/self/cwd, without " (deleted)"; 0, or -1 with
// errno set.
int lkv_GetHostCwdFromProc(char* buffer, uint32_t size);
// Number of components: '/' characters after the first that follow a non-'/'.
uint32_t lkv_PathDepth(const char* path, uint32_t length);
// Removes the image prefix from a host path when it ends at a component boundary (so
// /imgx/a keeps its name); the new length.
uint32_t lkv_StripImagePrefix(char* path, uint32_t length);
// The length of a link text without its " (deleted)" ending, which the kernel adds to a
// removed file's name; length itself when there is none.
uint32_t lkv_LengthWithoutDeleted(const char* text, uint32_t length);
}
