// The guest path walk. Every guest path goes through it, the loader's included, so it
// allocates nothing per walk: texts live in a pooled walk state and cursor, and released
// pairs wait in a two-slot cache for the next walk of any thread.
#include "lkv/lkv_vfs_walk.h"

#include "lkv/lkv_proc.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_vfs_sys.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

namespace {

using Entry = lkv_SubstitutedPathsListEntry;

constexpr const char* kSource = "lkv_vfs_objects";

mman_Pool& CursorPool() { return gAplPathTraversalPools[0]; }
mman_Pool& RootSnapshotPool() { return gAplPathTraversalPools[1]; }
mman_Pool& WalkStatePool() { return gAplPathTraversalPools[2]; }
static_assert(sizeof(lkv_FsRootStorage) - sizeof(tsp_Lock) - 8 <= 4104);

struct CachedPair {
  lkv_PathCursor* cursor;
  lkv_PathWalkState* state;
};
CachedPair gCachedPairs[2];
uint32_t gCachedPairCount;
// One released root snapshot, for the next walk: a lone snapshot's chunk would go back to
// its area at every release, and the next walk would fault in the pages of a fresh one.
lkv_FsRootStorage* gSpareRootSnapshot;

lkv_FsRootStorage* NewRootSnapshot() {
  tsp_AcquireLock(&gAplPathTraversalPoolLock, kSource, __LINE__);
  lkv_FsRootStorage* s = gSpareRootSnapshot;
  gSpareRootSnapshot = nullptr;
  tsp_ReleaseLock(&gAplPathTraversalPoolLock);
  return s != nullptr ? s : static_cast<lkv_FsRootStorage*>(RootSnapshotPool().allocElement());
}

void DropRootSnapshot(lkv_FsRootStorage* s) {
  tsp_AcquireLock(&gAplPathTraversalPoolLock, kSource, __LINE__);
  if (gSpareRootSnapshot == nullptr) {
    gSpareRootSnapshot = s;
    s = nullptr;
  }
  tsp_ReleaseLock(&gAplPathTraversalPoolLock);
  if (s != nullptr) RootSnapshotPool().freeElement(s);
}

bool IsDotDot(const char* s) { return s[0] == '.' && s[1] == '.' && s[2] == 0; }

bool HasSlash(const char* s) {
  for (; *s != 0; ++s)
    if (*s == '/') return true;
  return false;
}

bool StatIs(int dirfd, const char* name, uint32_t type) {
  qlibc_KernelStat st;
  return lkv_SysFstatAt(dirfd, name, &st, kLkvAtSymlinkNofollow) == 0 &&
         (st.st_mode & kLkvModeTypeMask) == type;
}

bool AtEmulatedRoot(lkv_PathCursor* c) {
  const lkv_FsRootStorage* root = c->state_->root();
  return c->depth_ == root->components_ && c->length_ == root->length_ &&
         qlibc_memcmp(c->path_, root->cwd_, c->length_) == 0;
}

void SetCursorPath(lkv_PathCursor* c, const char* path, uint32_t length) {
  qlibc_memcpy(c->path_, path, length);
  c->path_[length] = 0;
  c->length_ = length;
  c->depth_ = lkv_PathDepth(path, length);
}

// The cursor at the primary root.
int ResetToRoot(lkv_PathCursor* c) {
  int r = gLkvSubstitutedFSPaths.openPrimaryRoot(&c->handle_);
  if (r < 0) return r;
  SetCursorPath(c, "/", 1);
  c->entry_ = nullptr;
  c->entry_depth_ = -1;
  c->ok_ = 1;
  return 0;
}

// The cursor at the emulated root: the primary root, then the chroot path beneath it.
int StartAtRoot(lkv_PathWalkState* w) {
  int r = ResetToRoot(w->cursor_);
  if (r < 0) return r;
  const lkv_FsRootStorage* root = w->root();
  if (root->components_ == 0) return 0;
  return lkv_WalkPushText(w, root->cwd_, true, kLkvLookupFollow);
}

// The cursor at a directory known by its host path text (already in c->path_).
void SetCursorFromHostPath(lkv_PathCursor* c) {
  lkv_SubstitutedFSPaths& fs = gLkvSubstitutedFSPaths;
  const uint32_t n = uint32_t(fs.mapHostDirToGuest(c->path_));
  c->length_ = n;
  c->depth_ = lkv_PathDepth(c->path_, n);
  c->entry_ = fs.findDirEntryForPath(c->path_);
  c->entry_depth_ = c->entry_ != nullptr ? int32_t(c->entry_->depth_) : -1;
  c->ok_ = 1;
}

int StartAtCwd(lkv_PathCursor* c) {
  c->handle_.set(kDirHandleCwd, kLkvAtFdcwd);
  long n = lkv_SysGetcwd(c->path_, kLkvPathMax - 2);
  if (n == -QLIBC_ENOENT) {
    // The directory was removed: the kernel still knows what it was called.
    if (lkv_GetHostCwdFromProc(c->path_, kLkvPathMax - 2) != 0) return -qlibc_errno();
  } else if (n < 0) {
    return int(n);
  }
  SetCursorFromHostPath(c);
  return 0;
}

int StartAtFd(lkv_PathCursor* c, int32_t dirfd) {
  qlibc_KernelStat st;
  int r = lkv_SysFstat(dirfd, &st);
  if (r < 0) return r;
  if ((st.st_mode & kLkvModeTypeMask) != kLkvModeDir) return -QLIBC_ENOTDIR;
  char link[32];
  qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  r = lkv_ReadFdPath(link, c->path_, kLkvPathMax - 2);
  if (r < 0) return r;
  c->handle_.set(kDirHandleBorrowed, dirfd);
  SetCursorFromHostPath(c);
  return 0;
}

// A directory name of several components, opened beneath dirfd without following any
// symbolic link, so that it cannot leave the root the walk is on. A refusal gives the error
// of the step that started the merge.
int OpenMerged(int dirfd, const char* name, int merge_errno) {
  // ".." inside a merged name would leave the cursor's text behind the real directory.
  for (const char* p = name; *p != 0;) {
    const char* q = p;
    while (*q != 0 && *q != '/') ++q;
    if (q - p == 2 && p[0] == '.' && p[1] == '.') return -merge_errno;
    p = *q != 0 ? q + 1 : q;
  }
  const lkv_OpenHow how = {uint64_t(kLkvPathOpenFlags), 0,
                           kLkvResolveBeneath | kLkvResolveNoSymlinks};
  int fd = lkv_SysOpenAt2(dirfd, name, &how);
  if (fd != -QLIBC_ENOSYS) return fd == -kLkvEloop || fd == -kLkvExdev ? -merge_errno : fd;
  // Without openat2 the same rules, one component at a time.
  char part[kLkvPathMax];
  int cur = -1;
  for (const char* p = name; *p != 0;) {
    const char* q = p;
    while (*q != 0 && *q != '/') ++q;
    const uint32_t n = uint32_t(q - p);
    p = *q != 0 ? q + 1 : q;
    if (n == 0) continue;
    qlibc_memcpy(part, q - n, n);
    part[n] = 0;
    const int from = cur >= 0 ? cur : dirfd;
    int next = lkv_SysOpenAt(from, part, kLkvPathOpenFlags);
    if (next < 0 && (next == -kLkvEloop || (next == -QLIBC_ENOTDIR && StatIs(from, part, kLkvModeLink))))
      next = -merge_errno;
    if (cur >= 0) lkv_SysClose(cur);
    if (next < 0) return next;
    cur = next;
  }
  return cur >= 0 ? cur : lkv_SysOpenAt(dirfd, ".", kLkvPathOpenFlags);
}

// Whether openat2 is known to be missing (set at its first ENOSYS; a race only costs a call).
bool gNoOpenat2;

bool IsDot(const char* s, uint32_t n) { return n == 1 && s[0] == '.'; }
bool IsDotDotText(const char* s, uint32_t n) { return n == 2 && s[0] == '.' && s[1] == '.'; }

// Appends the directory component text[0, n) and its '/' to the guest directory text at
// c->path_ + length (depth components deep) when it is a plain name (not empty, "." or
// "..") that fits and that no entry serves: true then; otherwise false, the text as it was.
bool AppendPlainDir(lkv_PathCursor* c, uint32_t length, uint32_t depth, const char* text, uint32_t n) {
  if (n == 0 || IsDot(text, n) || IsDotDotText(text, n) || length + n + 2 > kLkvPathMax) return false;
  char* appended = c->path_ + length;
  qlibc_memcpy(appended, text, n);
  appended[n] = '/';
  appended[n + 1] = 0;
  if (gLkvSubstitutedFSPaths.findEntry(c->path_, depth, length, appended) == nullptr) return true;
  appended[0] = 0;
  return false;
}

// Several plain directory components from t[start], each followed by one '/' before end,
// opened with one host call instead of one step each. openat2 refuses every symbolic link on
// the way, the last one included (no O_NOFOLLOW), so a run it opens is one the steps would
// have opened alike (no link to follow, no entry to switch roots at, no ".."), and a missing
// name or a non-directory it meets before any link is where the steps would stop with the
// same error. Anything else it refuses is left to the steps. The position after the run, 0
// when none was opened, or the steps' -errno.
int OpenPlainRun(lkv_PathCursor* c, char* t, uint32_t start, uint32_t end) {
  if (gNoOpenat2) return 0;
  if (c->state_->skip_first_run_ != 0) {
    c->state_->skip_first_run_ = 0;
    return 0;
  }
  const uint32_t old_length = c->length_;
  uint32_t length = old_length;
  uint32_t depth = c->depth_;
  uint32_t count = 0;
  uint32_t run_end = start;  // the '/' after the run's last component
  for (uint32_t p = start; p < end;) {
    uint32_t q = p;
    while (q < end && t[q] != '/') ++q;
    const uint32_t n = q - p;
    if (q == end || !AppendPlainDir(c, length, depth, t + p, n)) break;
    length += n + 1;
    ++depth;
    ++count;
    run_end = q;
    p = q + 1;
  }
  if (count < 2) {
    c->path_[old_length] = 0;
    return 0;
  }
  t[run_end] = 0;
  const lkv_OpenHow how = {uint64_t(kLkvPathOpenFlags & ~kLkvONofollow), 0, kLkvResolveNoSymlinks};
  const int fd = lkv_SysOpenAt2(c->handle_.fd_, t + start, &how);
  t[run_end] = '/';
  if (fd < 0) {
    if (fd == -QLIBC_ENOSYS) gNoOpenat2 = true;
    c->path_[old_length] = 0;
    if (fd != -QLIBC_ENOENT && fd != -QLIBC_ENOTDIR) return 0;
    c->ok_ = 0;
    return fd;
  }
  c->handle_.setOwned(fd);
  c->length_ = length;
  c->depth_ = depth;
  return int(run_end + 1);
}

// "..": the parent, on the root that serves it.
int StepUp(lkv_PathCursor* c) {
  if (c->depth_ == 0 || AtEmulatedRoot(c)) return 0;
  uint32_t i = c->length_ - 2;
  while (c->path_[i] != '/') --i;
  const uint32_t parent_length = i + 1;
  int fd;
  const Entry* parent_entry = c->entry_;
  if (c->entry_ != nullptr && int32_t(c->depth_) == c->entry_depth_) {
    // Leaving a substituted directory: its parent is seen on the primary root, unless an
    // outer entry serves it too.
    const char saved = c->path_[parent_length];
    c->path_[parent_length] = 0;
    parent_entry = gLkvSubstitutedFSPaths.findDirEntryForPath(c->path_);
    lkv_DirHandle root = {kDirHandleNone, -1};
    int r = 0;
    if (parent_entry != nullptr) {
      r = parent_entry->openFdOnFsSecondaryRoot();
      if (r >= 0) root.setOwned(r);
    } else {
      r = gLkvSubstitutedFSPaths.openPrimaryRoot(&root);
    }
    fd = r < 0 ? r
               : lkv_SysOpenAt(root.fd_, parent_length == 1 ? "." : c->path_ + 1,
                               kLkvPathOpenFlags);
    root.reset();
    c->path_[parent_length] = saved;
  } else {
    fd = lkv_SysOpenAt(c->handle_.fd_, "..", kLkvPathOpenFlags);
  }
  if (fd < 0) {
    c->ok_ = 0;
    return fd;
  }
  c->handle_.setOwned(fd);
  c->path_[parent_length] = 0;
  c->length_ = parent_length;
  --c->depth_;
  c->entry_ = parent_entry;
  c->entry_depth_ = parent_entry != nullptr ? int32_t(parent_entry->depth_) : -1;
  return 0;
}

// Pushes the text already written at the top of the stack as a new level.
void PushLevel(lkv_PathWalkState* w, uint32_t length) {
  const uint32_t top = w->level_count_ != 0 ? w->level_end_[w->level_count_ - 1] : 0;
  w->level_end_[w->level_count_++] = top + length + 1;
}

uint32_t FreeTextStart(const lkv_PathWalkState* w) {
  return w->level_count_ != 0 ? w->level_end_[w->level_count_ - 1] : 0;
}

// The pid of a /proc/<pid>/ cursor, or -1.
int32_t ProcPidOf(const lkv_PathCursor* c) {
  if (c->length_ < 8 || qlibc_memcmp(c->path_, "/proc/", 6) != 0) return -1;
  int32_t pid = 0;
  uint32_t i = 6;
  for (; i < c->length_ - 1; ++i) {
    if (!qlibc_isdigit(c->path_[i]) || pid > 0x7fffffff / 10 - 9) return -1;
    pid = pid * 10 + (c->path_[i] - '0');
  }
  return c->path_[i] == '/' && i > 6 ? pid : -1;
}

void FillResult(lkv_PathTraversal* pt) {
  lkv_PathCursor* c = pt->cursor_;
  pt->handle_.setBorrowed(c->handle_.fd_);
  pt->dir_path_ = c->path_;
  pt->dir_depth_ = c->depth_;
  pt->dir_length_ = c->length_;
  pt->entry_ = c->entry_;
  pt->final_name_ = pt->state_->final_name_;
}

// Symbolic links in the final component. A name that an entry serves is read on the
// secondary root, where the final host call will find it.
int FollowFinalLinks(lkv_PathTraversal* pt) {
  lkv_PathWalkState* w = pt->state_;
  lkv_PathCursor* c = pt->cursor_;
  for (;;) {
    const char* name = w->final_name_;
    lkv_DirHandle dir = {kDirHandleNone, -1};
    int dirfd = c->handle_.fd_;
    if (name[0] != 0) {
      const Entry* e = gLkvSubstitutedFSPaths.findEntry(c->path_, c->depth_, c->length_, name);
      if (e != nullptr) {
        int r = e->openContainingDirectory(&dir, &name);
        if (r < 0) return r;
        dirfd = dir.fd_;
      }
    }
    bool pushed = false;
    int r = lkv_WalkFollowLink(w, dirfd, name, false, pt->flags_, true, &pushed);
    dir.reset();
    if (!pushed) return r == -QLIBC_EINVAL || r == -QLIBC_ENOENT ? 0 : r;
    if (r < 0) return r;
  }
}

int Passthrough(lkv_PathTraversal* pt, int32_t dirfd, const char* path) {
  char link[32];
  if (pt->want_dir_) {
    int fd = lkv_SysOpenAt(dirfd, path, kLkvODirectory | kLkvOCloexec);
    if (fd < 0) return fd;
    qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    long n = lkv_SysReadlinkAt(kLkvAtFdcwd, link, pt->pass_dir_, kLkvPathMax);
    if (n < 0 || n >= long(kLkvPathMax)) {
      lkv_SysClose(fd);
      return n < 0 ? int(n) : -kLkvEnametoolong;
    }
    if (n == 0 || pt->pass_dir_[n - 1] != '/') pt->pass_dir_[n++] = '/';
    pt->pass_dir_[n] = 0;
    pt->handle_.setOwned(fd);
    pt->dir_path_ = pt->pass_dir_;
    pt->dir_length_ = uint32_t(n);
    pt->final_name_ = ".";
    return 0;
  }
  long n = 0;
  if (path[0] != '/') {
    if (dirfd == kLkvAtFdcwd) {
      n = lkv_SysGetcwd(pt->pass_dir_, kLkvPathMax);
      if (n < 0) return int(n);
      n = long(qlibc_strlen(pt->pass_dir_));
    } else {
      qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      n = lkv_SysReadlinkAt(kLkvAtFdcwd, link, pt->pass_dir_, kLkvPathMax);
      if (n == -QLIBC_ENOENT) return -QLIBC_EBADF;
      if (n < 0) return int(n);
      if (n >= long(kLkvPathMax)) return -kLkvEnametoolong;
    }
    if (n == 0 || pt->pass_dir_[n - 1] != '/') pt->pass_dir_[n++] = '/';
  }
  pt->pass_dir_[n] = 0;
  const uint32_t len = uint32_t(qlibc_strlen(path));
  if (len > kLkvPathMax) return -kLkvEnametoolong;
  qlibc_memcpy(pt->pass_name_, path, len + 1);
  pt->handle_.setBorrowed(dirfd);
  pt->dir_path_ = pt->pass_dir_;
  pt->dir_length_ = uint32_t(n);
  pt->final_name_ = pt->pass_name_;
  return 0;
}

bool PassthroughAllowed() {
  const lkv_SubstitutedFSPaths& fs = gLkvSubstitutedFSPaths;
  return option_GetBoolValue(OPTION_ID_allow_vfs_passthrough) && fs.fs_image_priority_ == 0 &&
         fs.dirs_.head_ == nullptr && fs.files_.head_ == nullptr;
}

}  // namespace

void lkv_PathCursor::clear() {
  ok_ = 0;
  handle_.reset();
  path_[0] = 0;
  depth_ = 0;
  length_ = 0;
  entry_ = nullptr;
  entry_depth_ = -1;
}

void lkv_PathWalkState::clear() {
  level_count_ = 0;
  link_count_ = 0;
  final_name_ = nullptr;
  merge_entry_ = nullptr;
  merge_errno_ = 0;
  skip_first_run_ = 0;
}

void lkv_PathWalkState::takeRootSnapshot() {
  lkv_FsRootStorage* snapshot = NewRootSnapshot();
  auto* block = reinterpret_cast<HostStack_t*>(mman_CurrentHostStack());
  lkv_FsContext* context = block->fs_root_.context_;
  if (context == nullptr) {
    qlibc_memcpy(snapshot->cwd_, "/", 2);
    snapshot->length_ = 1;
    snapshot->components_ = 0;
  } else {
    tsp_AcquireLock(&context->lock_, "lkv_vfs", __LINE__);
    context->copyStorageTo(snapshot, __LINE__);
    tsp_ReleaseLock(&context->lock_);
  }
  if (root_ != nullptr) DropRootSnapshot(root_);
  root_ = snapshot;
}

const lkv_FsRootStorage* lkv_PathWalkState::root() {
  if (root_ == nullptr) takeRootSnapshot();
  return root_;
}

void lkv_PathTraversal::acquireResources(lkv_PathCursor** cursor, lkv_PathWalkState** state) {
  tsp_AcquireLock(&gAplPathTraversalPoolLock, kSource, __LINE__);
  if (gCachedPairCount != 0) {
    const CachedPair p = gCachedPairs[--gCachedPairCount];
    tsp_ReleaseLock(&gAplPathTraversalPoolLock);
    *cursor = p.cursor;
    *state = p.state;
    return;
  }
  tsp_ReleaseLock(&gAplPathTraversalPoolLock);
  auto* c = static_cast<lkv_PathCursor*>(CursorPool().allocElement());
  auto* w = static_cast<lkv_PathWalkState*>(WalkStatePool().allocElement());
  c->handle_ = {kDirHandleNone, -1};
  c->clear();
  c->state_ = nullptr;
  w->clear();
  w->root_ = nullptr;
  w->cursor_ = nullptr;
  *cursor = c;
  *state = w;
}

lkv_PathTraversal lkv_PathTraversal::create() {
  lkv_PathTraversal pt;
  acquireResources(&pt.cursor_, &pt.state_);
  pt.cursor_->state_ = pt.state_;
  pt.state_->cursor_ = pt.cursor_;
  pt.want_dir_ = 0;
  pt.flags_ = kLkvLookupFollow;
  pt.handle_ = {kDirHandleNone, -1};
  pt.dir_path_ = nullptr;
  pt.dir_depth_ = ~0u;
  pt.dir_length_ = ~0u;
  pt.entry_ = nullptr;
  pt.final_name_ = nullptr;
  return pt;
}

void lkv_PathTraversal::release(lkv_PathTraversal* pt) {
  lkv_PathWalkState* w = pt->state_;
  lkv_PathCursor* c = pt->cursor_;
  // The result may borrow the cursor's descriptor: let it go before the cursor closes it.
  pt->handle_.reset();
  if (w == nullptr) return;
  w->clear();
  c->clear();
  c->state_ = nullptr;
  w->cursor_ = nullptr;
  if (w->root_ != nullptr) DropRootSnapshot(w->root_);
  w->root_ = nullptr;
  pt->state_ = nullptr;
  pt->cursor_ = nullptr;
  tsp_AcquireLock(&gAplPathTraversalPoolLock, kSource, __LINE__);
  if (gCachedPairCount < 2) {
    gCachedPairs[gCachedPairCount++] = {c, w};
    c = nullptr;
  }
  tsp_ReleaseLock(&gAplPathTraversalPoolLock);
  if (c != nullptr) {
    CursorPool().freeElement(c);
    WalkStatePool().freeElement(w);
  }
}

bool lkv_WalkIsProcSubdir(const lkv_PathCursor* c, const char* suffix) {
  const uint32_t s = uint32_t(qlibc_strlen(suffix));
  return c->length_ >= 6 + s && qlibc_memcmp(c->path_, "/proc/", 6) == 0 &&
         qlibc_memcmp(c->path_ + c->length_ - s, suffix, s) == 0;
}

bool lkv_WalkIsSearchableDir(int32_t dirfd, const char* name) {
  if (!StatIs(dirfd, name, kLkvModeDir)) return false;
  char up[kLkvPathMax + 4];
  const uint32_t n = uint32_t(qlibc_strlen(name));
  if (n + 4 > sizeof up) return false;
  qlibc_memcpy(up, name, n);
  qlibc_memcpy(up + n, "/..", 4);
  qlibc_KernelStat st;
  return lkv_SysFstatAt(dirfd, up, &st, kLkvAtSymlinkNofollow) == 0;
}

int lkv_WalkProcExeTarget(int32_t pid, char* buffer, uint32_t size) {
  // A translated process has its program path recorded in its block; any other process is
  // what the host says, with the image prefix removed.
  char link[32];
  qlibc_snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char recorded[kLkvPathMax];
  long n = lkv_GetProcExePath(link, recorded);
  if (n >= 0) {
    n = lkv_StripImagePrefix(recorded, uint32_t(n));
    if (n >= long(size)) return -kLkvEnametoolong;
    qlibc_memcpy(buffer, recorded, size_t(n) + 1);
    return int(n);
  }
  n = lkv_SysReadlinkAt(kLkvAtFdcwd, link, buffer, size);
  if (n < 0) return int(n);
  if (n >= long(size)) return -kLkvEnametoolong;
  buffer[n] = 0;
  return int(lkv_StripImagePrefix(buffer, uint32_t(n)));
}

int lkv_WalkFollowLink(lkv_PathWalkState* w, int32_t dirfd, const char* name, bool enter_dir,
                       uint32_t flags, bool protected_check, bool* pushed, bool* is_link) {
  *pushed = false;
  if (is_link != nullptr) *is_link = false;
  lkv_PathCursor* c = w->cursor_;
  if (w->level_count_ == kLkvWalkLevels) return -kLkvEloop;
  const uint32_t top = FreeTextStart(w);
  char* target = w->text_ + top;
  const uint32_t space = kLkvTextStackSize - top;
  long n;
  const int32_t pid = ProcPidOf(c);
  if (pid >= 0 && qlibc_strcmp(name, "exe") == 0) {
    if (is_link != nullptr) *is_link = true;
    n = lkv_WalkProcExeTarget(pid, target, space);
    if (n < 0) return int(n);
  } else if (lkv_WalkIsProcSubdir(c, "/fd/")) {
    char link[kLkvPathMax];
    n = lkv_SysReadlinkAt(dirfd, name, link, kLkvPathMax);
    if (n < 0) return int(n);
    if (is_link != nullptr) *is_link = true;
    if (n >= long(kLkvPathMax)) return -kLkvEnametoolong;
    link[n] = 0;
    n = lkv_StripImagePrefix(link, uint32_t(n));
    if (n >= long(space)) return -kLkvEnametoolong;
    qlibc_memcpy(target, link, size_t(n));
  } else {
    n = lkv_SysReadlinkAt(dirfd, name, target, space);
    if (n < 0) return int(n);
    if (is_link != nullptr) *is_link = true;
    // Read first: most names asked about are no link, and the read alone tells so, where a
    // status call first would cost a second lookup of every missing name.
    if (protected_check && lkv_ProtectedSymlinks()) {
      qlibc_KernelStat st;
      if (lkv_SysFstatAt(dirfd, name, &st, 0) == -QLIBC_EACCES) return -QLIBC_EACCES;
    }
    if (n >= long(space)) return -kLkvEnametoolong;
  }
  target[n] = 0;
  if (w->link_count_ >= kLkvMaxLinks) return -kLkvEloop;
  ++w->link_count_;
  PushLevel(w, uint32_t(n));
  *pushed = true;
  int r = 0;
  // The emulated root's own walk goes on top of the target and is gone when it returns.
  if (target[0] == '/') r = StartAtRoot(w);
  if (r == 0) r = lkv_WalkText(w, enter_dir, flags);
  if (enter_dir) --w->level_count_;
  return r;
}

int lkv_WalkPushText(lkv_PathWalkState* w, const char* text, bool want_dir, uint32_t flags) {
  if (w->level_count_ == kLkvWalkLevels) return -kLkvEloop;
  const uint32_t top = FreeTextStart(w);
  const uint32_t n = uint32_t(qlibc_strlen(text));
  if (n + 1 > kLkvTextStackSize - top) return -kLkvEnametoolong;
  qlibc_memcpy(w->text_ + top, text, n + 1);
  PushLevel(w, n);
  int r = lkv_WalkText(w, want_dir, flags);
  if (want_dir) --w->level_count_;
  return r;
}

int lkv_WalkStepInto(lkv_PathCursor* c, const char* name, bool follow, bool protected_check) {
  lkv_PathWalkState* w = c->state_;
  if (name[0] == 0 || (name[0] == '.' && name[1] == 0)) return 0;
  if (IsDotDot(name)) return StepUp(c);
  const uint32_t n = uint32_t(qlibc_strlen(name));
  const uint32_t old_length = c->length_;
  const uint32_t old_depth = c->depth_;
  if (old_length + n + 2 > kLkvPathMax) return -kLkvEnametoolong;
  char* appended = c->path_ + old_length;
  qlibc_memcpy(appended, name, n);
  appended[n] = '/';
  appended[n + 1] = 0;
  const uint32_t new_depth = lkv_PathDepth(c->path_, old_length + n + 1);
  // With the '/' appended only directory entries can match.
  const Entry* e = gLkvSubstitutedFSPaths.findEntry(c->path_, old_depth, old_length, appended);
  if (e != nullptr) {
    int r = e->openEntry(&c->handle_);
    if (r == 0) {
      c->length_ = old_length + n + 1;
      c->depth_ = new_depth;
      c->entry_ = e;
      c->entry_depth_ = int32_t(new_depth);
      return 0;
    }
    appended[0] = 0;
    if (r == -QLIBC_EACCES) {
      w->merge_entry_ = e;
      w->merge_errno_ = QLIBC_EACCES;
      return kLkvWalkMerge;
    }
    c->ok_ = 0;
    return r;
  }
  const bool merged = HasSlash(name);
  int fd = merged ? OpenMerged(c->handle_.fd_, name, w->merge_errno_)
                  : lkv_SysOpenAt(c->handle_.fd_, name, kLkvPathOpenFlags);
  if (fd >= 0) {
    c->handle_.setOwned(fd);
    c->length_ = old_length + n + 1;
    c->depth_ = new_depth;
    return 0;
  }
  appended[0] = 0;
  if (merged) {
    // Growing a refused name further would let the host resolve what was refused.
    c->ok_ = 0;
    return fd;
  }
  // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses. Read as a
  // link, the name shows whether it is one and gives the text to follow in one call.
  if (fd == -QLIBC_ENOTDIR && follow && w->level_count_ < kLkvWalkLevels) {
    bool pushed, is_link;
    const int r = lkv_WalkFollowLink(w, c->handle_.fd_, name, true, kLkvLookupFollow,
                                     protected_check, &pushed, &is_link);
    if (is_link) return r;
  } else if (fd == -QLIBC_ENOTDIR && StatIs(c->handle_.fd_, name, kLkvModeLink)) {
    fd = -kLkvEloop;
  }
  if (fd == -kLkvEloop) {
    if (!follow) return -kLkvEloop;
    bool pushed;
    return lkv_WalkFollowLink(w, c->handle_.fd_, name, true, kLkvLookupFollow, protected_check,
                              &pushed);
  }
  if (lkv_WalkIsSearchableDir(c->handle_.fd_, name)) {
    w->merge_entry_ = nullptr;
    w->merge_errno_ = -fd;
    return kLkvWalkMerge;
  }
  c->ok_ = 0;
  return fd;
}

int lkv_WalkText(lkv_PathWalkState* w, bool want_dir, uint32_t flags) {
  lkv_PathCursor* c = w->cursor_;
  const uint32_t level = w->level_count_ - 1;
  char* t = w->text_;
  const uint32_t start = level != 0 ? w->level_end_[level - 1] : 0;
  uint32_t end = w->level_end_[level] - 1;
  bool trailing = false;
  while (end > start && t[end - 1] == '/') {
    --end;
    trailing = true;
  }
  t[end] = 0;
  uint32_t pos = start;
  while (pos < end && t[pos] == '/') ++pos;
  if (pos == end) {
    // Nothing but slashes names the directory itself; the empty text names nothing.
    w->final_name_ = trailing || want_dir ? "." : t + end;
    return 0;
  }
  uint32_t name = pos;  // where the name handed to the next step begins
  bool merging = false;
  for (;;) {
    uint32_t slash = pos;
    while (slash < end && t[slash] != '/') ++slash;
    if (slash == end) break;
    if (slash == pos) {
      pos = slash + 1;
      if (!merging) name = pos;
      continue;
    }
    if (!merging) {
      const int after = OpenPlainRun(c, t, name, end);
      if (after < 0) return after;
      if (after > 0) {
        name = pos = uint32_t(after);
        continue;
      }
    }
    t[slash] = 0;
    int r = lkv_WalkStepInto(c, t + name, !merging, true);
    t[slash] = '/';
    if (r == kLkvWalkMerge) {
      if (const Entry* e = w->merge_entry_) {
        // The entry's directory refused to open: go on from the top of the secondary root
        // with the entry's whole path as the start of the next name.
        w->merge_entry_ = nullptr;
        int fd = e->openFdOnFsSecondaryRoot();
        if (fd < 0) return fd;
        c->handle_.setOwned(fd);
        SetCursorPath(c, "/", 1);
        c->entry_ = e;
        c->entry_depth_ = int32_t(e->depth_);
        const uint32_t old = slash - name;
        const uint32_t fresh = e->length_ - 2;  // without the leading and the final '/'
        const uint32_t level_end = w->level_end_[level];
        if (level_end - old + fresh > kLkvTextStackSize) return -kLkvEnametoolong;
        qlibc_memmove(t + name + fresh, t + slash, level_end - slash);
        qlibc_memcpy(t + name, e->path_ + 1, fresh);
        w->level_end_[level] = level_end - old + fresh;
        end = end - old + fresh;
        slash = name + fresh;
      }
      merging = true;
      pos = slash + 1;
      continue;
    }
    if (r < 0) return r;
    merging = false;
    name = pos = slash + 1;
  }

  if (merging && !want_dir) {
    // The final name is one component: its directory part is opened here, beneath the
    // root the walk is on, rather than left to the host call.
    uint32_t slash = end;
    while (t[slash] != '/') --slash;
    t[slash] = 0;
    int r = lkv_WalkStepInto(c, t + name, false, true);
    t[slash] = '/';
    if (r < 0) return r;
    name = slash + 1;
  }
  if (want_dir) {
    w->final_name_ = ".";
    int r = lkv_WalkStepInto(c, t + name, true, true);
    return r == kLkvWalkMerge ? -QLIBC_EACCES : r;
  }
  w->final_name_ = t + name;
  if (!trailing) return 0;
  if ((flags & kLkvLookupKeepSlash) != 0 ||
      ((flags & kLkvLookupCreate) != 0 && (flags & kLkvLookupFollow) == 0)) {
    // The stripped slashes are still there: put one back.
    t[end] = '/';
    t[end + 1] = 0;
    return 0;
  }
  if ((flags & kLkvLookupCreate) != 0) return -QLIBC_EISDIR;
  qlibc_KernelStat st;
  int r = lkv_SysFstatAt(c->handle_.fd_, t + name, &st, kLkvAtSymlinkNofollow);
  if (r < 0) return r;
  const uint32_t type = st.st_mode & kLkvModeTypeMask;
  if (type == kLkvModeDir) return 0;
  if (type != kLkvModeLink) return -QLIBC_ENOTDIR;
  bool pushed;
  r = lkv_WalkFollowLink(w, c->handle_.fd_, t + name, true, flags, true, &pushed);
  if (r == 0) w->final_name_ = ".";
  return r;
}

int lkv_ReadFdPath(const char* link, char* buffer, uint32_t size) {
  return lkv_FinishFdPath(buffer, lkv_SysReadlinkAt(kLkvAtFdcwd, link, buffer, size - 1), size);
}

int lkv_FinishFdPath(char* buffer, long n, uint32_t size) {
  if (n < 0) return int(n);
  if (n == long(size) - 1) return -kLkvEnametoolong;
  if (n == 0) return -QLIBC_EINVAL;
  buffer[n] = 0;
  const uint32_t cut = lkv_LengthWithoutDeleted(buffer, uint32_t(n));
  if (cut != 0 && cut != uint32_t(n)) {
    // A directory may really be named so.
    int fd = lkv_SysOpenAt(kLkvAtFdcwd, buffer, kLkvDirOpenFlags);
    if (fd >= 0)
      lkv_SysClose(fd);
    else
      buffer[cut] = 0;
  }
  return 0;
}

int lkv_ResolveAtPath(lkv_PathTraversal* pt, int32_t dirfd, const char* path) {
  lkv_PathWalkState* w = pt->state_;
  lkv_PathCursor* c = pt->cursor_;
  if (PassthroughAllowed() && w->root()->components_ == 0) return Passthrough(pt, dirfd, path);
  int r;
  if (path[0] == '/') {
    r = StartAtRoot(w);
  } else if (dirfd == kLkvAtFdcwd) {
    r = StartAtCwd(c);
  } else if (dirfd < 0) {
    return -QLIBC_EBADF;
  } else {
    r = StartAtFd(c, dirfd);
  }
  if (r < 0) return r;
  r = lkv_WalkPushText(w, path, pt->want_dir_, pt->flags_);
  if (r < 0) return r;
  if (!pt->want_dir_ && (pt->flags_ & kLkvLookupFollow) != 0 &&
      !lkv_WalkIsProcSubdir(c, "/fd/") && !lkv_WalkIsProcSubdir(c, "/ns/")) {
    r = FollowFinalLinks(pt);
    if (r < 0) return r;
  }
  const char* final_name = w->final_name_;
  if (IsDotDot(final_name)) {
    if (AtEmulatedRoot(c)) {
      w->final_name_ = ".";
    } else if (c->entry_ != nullptr && int32_t(c->depth_) == c->entry_depth_) {
      r = lkv_WalkPushText(w, "..", true, 0);
      if (r < 0) return r;
      w->final_name_ = ".";
    }
  }
  FillResult(pt);
  const uint32_t name_length = pt->want_dir_ ? 0 : uint32_t(qlibc_strlen(pt->final_name_)) + 1;
  if (c->length_ + name_length > kLkvPathMax - 1) return -kLkvEnametoolong;
  if (pt->final_name_[0] != 0 && !IsDotDot(pt->final_name_)) {
    const Entry* e =
        gLkvSubstitutedFSPaths.findEntry(c->path_, c->depth_, c->length_, pt->final_name_);
    if (e != nullptr) {
      // The final name lives on the secondary root.
      pt->handle_.reset();
      c->handle_.reset();
      r = e->openContainingDirectory(&pt->handle_, &pt->final_name_);
      if (r < 0) return r;
      pt->entry_ = e;
    }
  }
  return 0;
}

int lkv_ResolvePlainPath(lkv_PathTraversal* pt, const char* path, int32_t* root_fd,
                         const char** relative) {
  lkv_PathWalkState* w = pt->state_;
  lkv_PathCursor* c = pt->cursor_;
  const lkv_SubstitutedFSPaths& fs = gLkvSubstitutedFSPaths;
  if (gNoOpenat2 || path[0] != '/' || PassthroughAllowed() || w->root()->components_ != 0)
    return -1;
  uint32_t p = 0;
  while (path[p] == '/') ++p;
  if (path[p] == 0) return -1;
  switch (fs.fs_image_priority_) {
    case 1:
      if (gLkvImageRootFd < 0) return -1;
      *root_fd = gLkvImageRootFd;
      *relative = path + p;
      break;
    case 0:
      *root_fd = kLkvAtFdcwd;
      *relative = path;
      break;
    default:
      return -1;
  }
  // The guest directory text in the cursor, checked against the entries as the steps
  // would check it; /proc keeps the walk's own rules.
  c->path_[0] = '/';
  c->path_[1] = 0;
  uint32_t length = 1;
  uint32_t depth = 0;
  for (;;) {
    uint32_t q = p;
    while (path[q] != 0 && path[q] != '/') ++q;
    const uint32_t n = q - p;
    if (n == 0 || IsDot(path + p, n) || IsDotDotText(path + p, n)) return -1;
    if (path[q] == 0) {
      if (length + n + 1 > kLkvPathMax - 1) return -1;
      if (gLkvSubstitutedFSPaths.findEntry(c->path_, depth, length, path + p) != nullptr) return -1;
      c->length_ = length;
      c->depth_ = depth;
      pt->dir_path_ = c->path_;
      pt->dir_length_ = length;
      pt->dir_depth_ = depth;
      pt->final_name_ = path + p;
      pt->entry_ = nullptr;
      return 0;
    }
    if (!AppendPlainDir(c, length, depth, path + p, n)) return -1;
    if (depth == 0 && n == 4 && qlibc_memcmp(path + p, "proc", 4) == 0) return -1;
    length += n + 1;
    ++depth;
    p = q + 1;
  }
}

bool lkv_PlainOpenSettled(int r) {
  constexpr int kE2big = 7;
  if (r == -QLIBC_ENOSYS) gNoOpenat2 = true;
  return r >= 0 || !(r == -kLkvEloop || r == -QLIBC_EINVAL || r == -QLIBC_ENOSYS || r == -QLIBC_EPERM ||
                     r == -QLIBC_EACCES || r == -kLkvExdev || r == -QLIBC_EAGAIN || r == -kE2big);
}

int lkv_ResolveEmptyAtPath(lkv_PathTraversal* pt, int32_t dirfd, const char* path) {
  if (path[0] != 0) return lkv_ResolveAtPath(pt, dirfd, path);
  if (dirfd == kLkvAtFdcwd) return -QLIBC_ENOENT;
  pt->handle_.set(kDirHandleBorrowed, dirfd);
  pt->dir_path_ = "";
  pt->dir_length_ = 0;
  pt->dir_depth_ = 0;
  pt->final_name_ = "";
  return 0;
}
