// The substituted-paths list: its three kinds of entries, parsing, the sorted lookups, and
// the mapping between host paths and the guest's view.
#include "lkv/lkv_vfs_vpaths.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkv/lkv_vfs_walk.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

extern "C" {
// All of this is static storage, so before any setup fs_image_priority_ is 0 (host-first), both
// lists are empty and the image prefix is "". With that empty prefix lkv_StripImagePrefix leaves
// every path as it is.
lkv_SubstitutedFSPaths gLkvSubstitutedFSPaths;
char gLkvPathPrefix[kLkvPathMax];
int32_t gLkvImageRootFd = -1;
uint8_t gLkvProtectedSymlinks;
}

namespace {

constexpr const char* kSource = "lkv_vfs_vpaths";

using Entry = lkv_SubstitutedPathsListEntry;

int32_t Priority() { return gLkvSubstitutedFSPaths.fs_image_priority_; }

// Being [[noreturn]], this lets the switches below end in a default case without a return value.
// It rests on zor_Error not coming back, as do the validation checks, which have no return after
// their messages.
[[noreturn]] void UnknownPriority(int line, const char* who) {
  zor_Error(kSource, line, "%s(): unknown fs_image_priority_ %d.\n", who, Priority());
}

// Opens an absolute guest path on the secondary root: the host when the image is primary,
// the image (relative to its root descriptor) when the host is.
int OpenOnSecondaryRoot(const char* path, int flags, const char* who) {
  switch (Priority()) {
    case 1:
      return lkv_SysOpenAt(kLkvAtFdcwd, path, flags);
    case 0:
      // The leading '/' has to go: openat ignores its directory descriptor for an absolute path
      // and would open the host's file instead. "/usr/" is opened as "usr/" and "/" as ".", since
      // an empty name would fail with ENOENT.
      return lkv_SysOpenAt(gLkvImageRootFd, path[1] != 0 ? path + 1 : ".", flags);
    default:
      UnknownPriority(__LINE__, who);
  }
}

// Either case gives a descriptor of the caller's own, to be closed by the caller. The image root
// is duplicated for that reason: closing gLkvImageRootFd itself would take it away from all later
// lookups.
int SecondaryRootFd(const char* who) {
  switch (Priority()) {
    case 1:
      return lkv_SysOpenAt(kLkvAtFdcwd, "/", kLkvDirOpenFlags);
    case 0:
      return lkv_SysDup(gLkvImageRootFd);
    default:
      UnknownPriority(__LINE__, who);
  }
}

const char* PrefixOfSecondaryRoot(const char* who) {
  switch (Priority()) {
    case 0:
      return gLkvPathPrefix;
    case 1:
      return "";
    default:
      UnknownPriority(__LINE__, who);
  }
}

int OpenContainingDirectory(const Entry* e, lkv_DirHandle* handle, const char** name) {
  constexpr const char* kWho = "lkv_SubstitutedPathsListEntry::openContainingDirectory";
  char copy[kLkvListLineMax + 1];
  qlibc_memcpy(copy, e->path_, e->length_ + 1);
  // Start the backward search inside the last component, past a directory entry's final '/', so
  // that this '/' is not taken for the separator. "/usr/" (5) starts at 2 and stops at 0, directly
  // under the root; "/etc/passwd" (11) starts at 9 and stops at 4. The lengths create() accepts
  // keep the start from being negative.
  int i = int(e->length_) - (copy[e->length_ - 1] == '/' ? 3 : 2);
  while (i > 0 && copy[i] != '/') --i;
  if (i <= 0) {
    // Directly under "/": the secondary root itself holds it.
    *name = e->path_ + 1;
    switch (Priority()) {
      case 0:
        // The image root is shared by the whole process, so the handle must not own it. The host's
        // "/" below is opened just for this call and is therefore owned.
        handle->setBorrowed(gLkvImageRootFd);
        return 0;
      case 1: {
        int fd = lkv_SysOpenAt(kLkvAtFdcwd, "/", kLkvODirectory | kLkvOCloexec);
        if (fd < 0) return fd;
        handle->setOwned(fd);
        return 0;
      }
      default:
        UnknownPriority(__LINE__, kWho);
    }
  }
  // Cutting the local copy at the separator leaves the parent, "/etc" for "/etc/passwd". The
  // entry's own text stays intact for the lookups that compare against it.
  copy[i] = 0;
  int fd = OpenOnSecondaryRoot(copy, kLkvDirOpenFlags, kWho);
  if (fd < 0) return fd;
  handle->setOwned(fd);
  return 0;
}

int OpenFdOnFsSecondaryRoot(const Entry*) {
  return SecondaryRootFd("lkv_SubstitutedPathsListEntry::openFdOnFsSecondaryRoot");
}

// Directory entries.

// What opening path as a directory without following a last symbolic link would answer (0,
// -ENOTDIR, -ELOOP or the lookup's own error), from one status call instead of an open and a
// close: these checks run at start-up, where the image's root may be a slow share.
int CheckDirectory(int dirfd, const char* path) {
  // Callers that want a last link reported must pass the path without a final '/'. With one, the
  // kernel follows the link despite the no-follow flag; create() uses both forms.
  qlibc_KernelStat st;
  const int r = lkv_SysFstatAt(dirfd, path, &st, kLkvAtSymlinkNofollow);
  if (r != 0) return r;
  const uint32_t type = st.st_mode & kLkvModeTypeMask;
  if (type == kLkvModeDir) return 0;
  return type == kLkvModeLink ? -kLkvEloop : -QLIBC_ENOTDIR;
}

void ValidateDir(const Entry* e) {
  char p[kLkvListLineMax + 1];
  qlibc_memcpy(p, e->path_, e->length_ - 1);
  p[e->length_ - 1] = 0;
  // The stored result is 0 or negative and kLkvHostNotChecked is 1, so the two cannot be confused.
  // In guest-first mode create() has already asked the host, which saves a second status call
  // here; in host-first mode the call is made now.
  const int e1 = e->host_check_ != kLkvHostNotChecked ? e->host_check_ : CheckDirectory(kLkvAtFdcwd, p);
  const int e2 = CheckDirectory(gLkvImageRootFd, p + 1);
  // A refusal with EACCES does not show that the directory is missing, so it passes. A link is not
  // accepted: an entry that create() kept because its link leads to a directory arrives here with
  // -ELOOP and stops the process.
  if (e1 < 0 && e1 != -QLIBC_EACCES) {
    if (e1 == -QLIBC_ENOTDIR || e1 == -kLkvEloop)
      zor_Error(kSource, __LINE__,
                "lkv_SubstitutedPathsListEntry::create: substitution of the directory '%s' is "
                "requested,\nbut in the host FS this path points to a non-directory.\n",
                p);
    zor_Error(kSource, __LINE__,
              "lkv_SubstitutedPathsListEntry::create: substitution of the directory '%s' is "
              "requested,\nbut this path does not exist in the host FS.\n",
              p);
  }
  if (e2 < 0 && e2 != -QLIBC_EACCES) {
    if (e2 == -QLIBC_ENOTDIR || e2 == -kLkvEloop)
      zor_Error(kSource, __LINE__,
                "lkv_SubstitutedPathsListEntry::create: substitution of the directory '%s' is "
                "requested,\nbut '%s%s' is not a directory.\n",
                p, gLkvPathPrefix, p);
    zor_Error(kSource, __LINE__,
              "lkv_SubstitutedPathsListEntry::create: substitution of the directory '%s' is "
              "requested,\nbut in the guest image there is no directory named '%s%s'.\n",
              p, gLkvPathPrefix, p);
  }
}

int OpenDirEntry(const Entry* e, lkv_DirHandle* handle) {
  // The entry's text keeps its final '/', so a last symbolic link is followed here even though the
  // flags contain O_NOFOLLOW. On failure the handle keeps its former value.
  int fd = OpenOnSecondaryRoot(e->path_, kLkvDirOpenFlags,
                               "lkv_SubstitutedPathsListEntryForRegularDir::openEntry");
  if (fd < 0) return fd;
  handle->setOwned(fd);
  return 0;
}

const char* DirPrefix(const Entry*) {
  return PrefixOfSecondaryRoot("lkv_SubstitutedPathsListEntryForRegularDir::getPathPrefix");
}

// File entries.

void ValidateFile(const Entry* e) {
  // A status call settles the usual case, a file; only a directory is opened, which is
  // what decides (one that cannot be read is left alone).
  qlibc_KernelStat st;
  // Flags of 0 follow a last link, so a link to a directory counts as a directory. A file absent
  // from the image is no error, and only the image is examined, whichever root is primary.
  if (lkv_SysFstatAt(gLkvImageRootFd, e->path_ + 1, &st, 0) != 0 ||
      (st.st_mode & kLkvModeTypeMask) != kLkvModeDir)
    return;
  int fd = lkv_SysOpenAt(gLkvImageRootFd, e->path_ + 1, kLkvODirectory | kLkvOCloexec);
  if (fd < 0) return;
  lkv_SysClose(fd);
  zor_Error(kSource, __LINE__,
            "lkv_SubstitutedPathsListEntry::create: the virtualised file '%s' is in fact a "
            "directory.\nIf you want to virtualise a directory subtree, you need to append '/' "
            "to the name.\n",
            e->path_);
}

// A file entry cannot serve as a directory of the walk. It is reached through
// openContainingDirectory, which gives a handle on its parent.
int OpenFileEntry(const Entry*, lkv_DirHandle*) { return -QLIBC_EINVAL; }

const char* FilePrefix(const Entry*) {
  return PrefixOfSecondaryRoot("lkv_SubstitutedPathsListEntryForRegularFile::getPathPrefix");
}

// The /proc entry: the host's own /proc, whichever root is primary.

void ValidateProc(const Entry*) {
  // The image's proc must be a directory this process may read, as an open for reading
  // would find. An open on a shared image root asks the file server, a permission check
  // of the cached entry does not: the open is left to decide and report a refusal.
  constexpr int kROk = 4, kAtEaccess = 0x200;
  // Any answer but 0 falls through to the open, including -ENOSYS from a kernel that lacks
  // faccessat2. The final '/' in "proc/" makes a non-directory fail, and the flag checks the
  // effective ids, as an open does.
  if (qlibc_syscall4(kLkvSysFaccessat2, gLkvImageRootFd, long("proc/"), kROk, kAtEaccess) == 0) return;
  int fd = lkv_SysOpenAt(gLkvImageRootFd, "proc/", kLkvDirOpenFlags);
  if (fd >= 0) {
    lkv_SysClose(fd);
    return;
  }
  zor_Error(kSource, __LINE__,
            "lkv_SubstitutedPathsListEntry::create: there must be the /proc subdirectory in the "
            "guest image: %s.\n",
            qlibc_strerror(fd));
}

int OpenProcEntry(const Entry*, lkv_DirHandle* handle) {
  int fd = lkv_SysOpenAt(kLkvAtFdcwd, "/proc/", kLkvDirOpenFlags);
  if (fd < 0) return fd;
  handle->setOwned(fd);
  return 0;
}

int OpenProcContainingDirectory(const Entry*, lkv_DirHandle* handle, const char** name) {
  int fd = lkv_SysOpenAt(kLkvAtFdcwd, "/", kLkvDirOpenFlags);
  if (fd < 0) return fd;
  handle->setOwned(fd);
  *name = "proc";
  return 0;
}

// The empty prefix makes the guest's /proc paths equal to the host's, although other directory
// entries in guest-first mode get their "" from the priority switch.
const char* ProcPrefix(const Entry*) { return ""; }

// Sort order of both lists: depth, length, then the bytes as unsigned values.
bool Precedes(const Entry* a, const Entry* b) {
  // Scan relies on depth being the first key, because it stops at the first deeper entry. The
  // lengths are equal by the time memcmp runs, so it stays within both texts.
  if (a->depth_ != b->depth_) return a->depth_ < b->depth_;
  if (a->length_ != b->length_) return a->length_ < b->length_;
  return qlibc_memcmp(a->path_, b->path_, a->length_) < 0;
}

void SortList(lkv_SubstitutedPathsList* list) {
  if (list->head_ == nullptr || list->head_->next_ == nullptr) return;
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (Entry* a = list->head_; a->next_ != nullptr;) {
      Entry* b = a->next_;
      // Swap only when b strictly precedes a. Two identical lines compare as false both ways and
      // stay put; swapping equals would keep the outer loop running for ever.
      if (!Precedes(b, a)) {
        a = b;
        continue;
      }
      // Swap neighbours a and b; a stays the one to compare next.
      Entry* before = a->prev_;
      // Both outer neighbours are read before any link changes. A null one means the pair touches
      // an end of the list, and then head_ or tail_ is updated in its place.
      Entry* after = b->next_;
      (before != nullptr ? before->next_ : list->head_) = b;
      (after != nullptr ? after->prev_ : list->tail_) = a;
      b->prev_ = before;
      b->next_ = a;
      a->prev_ = b;
      a->next_ = after;
      swapped = true;
    }
  }
}

const Entry* Scan(const lkv_SubstitutedPathsList& list, uint32_t depth, uint32_t length,
                  const char* dir, uint32_t dir_length, const char* name, uint32_t n,
                  bool slash) {
  for (const Entry* e = list.head_; e != nullptr; e = e->next_) {
    if (e->depth_ > depth) break;
    // The length test must come before the comparisons: it guarantees that the entry holds
    // dir_length + n characters, so memcmp cannot read beyond its text. A longer entry does not
    // end the scan, since deeper ones follow only after the depth changes.
    if (e->depth_ != depth || e->length_ != length) continue;
    if (qlibc_memcmp(e->path_, dir, dir_length) != 0) continue;
    if (qlibc_memcmp(e->path_ + dir_length, name, n) != 0) continue;
    if (slash && e->path_[dir_length + n] != '/') continue;
    return e;
  }
  return nullptr;
}

// Removes the first cut characters of a path of length len (its NUL moves with it).
int CutFront(char* path, uint32_t len, uint32_t cut) {
  // The ranges overlap, hence memmove. cut must not exceed len, or the unsigned count would wrap.
  // When they are equal only the NUL moves and the path becomes "".
  qlibc_memmove(path, path + cut, len - cut + 1);
  return int(len - cut);
}

}  // namespace

// The initialisers are positional and must keep the slot order of
// lkv_SubstitutedPathsListEntryOps.
const lkv_SubstitutedPathsListEntryOps lkv_SubstitutedPathsListEntryForRegularDir::kOps = {
    ValidateDir, OpenDirEntry, OpenContainingDirectory, DirPrefix, OpenFdOnFsSecondaryRoot};
const lkv_SubstitutedPathsListEntryOps lkv_SubstitutedPathsListEntryForRegularFile::kOps = {
    ValidateFile, OpenFileEntry, OpenContainingDirectory, FilePrefix, OpenFdOnFsSecondaryRoot};
const lkv_SubstitutedPathsListEntryOps lkv_SubstitutedPathsListEntryForProc::kOps = {
    ValidateProc, OpenProcEntry, OpenProcContainingDirectory, ProcPrefix,
    OpenFdOnFsSecondaryRoot};

extern "C" uint32_t lkv_PathDepth(const char* path, uint32_t length) {
  uint32_t n = 0;
  // Starting at 1 leaves out the leading '/' and keeps path[i - 1] valid. "/usr/lib/" gives 2,
  // "/a//b/" also 2, and "/etc/passwd" gives 1: a file has the depth of its directory, which
  // findEntry depends on.
  for (uint32_t i = 1; i < length; ++i)
    if (path[i] == '/' && path[i - 1] != '/') ++n;
  return n;
}

extern "C" uint32_t lkv_StripImagePrefix(char* path, uint32_t length) {
  // The image prefix counts only as whole components: /imgx/a is a host path of its own,
  // not x/a inside the image.
  const uint32_t p = uint32_t(qlibc_strlen(gLkvPathPrefix));
  // With the prefix "/img", "/img/a" becomes "/a" and "/img" itself becomes "" with length 0, so
  // callers must cope with an empty result.
  if (p == 0 || length < p || qlibc_memcmp(path, gLkvPathPrefix, p) != 0) return length;
  if (p < length && path[p] != '/') return length;
  return uint32_t(CutFront(path, length, p));
}

extern "C" uint32_t lkv_LengthWithoutDeleted(const char* text, uint32_t length) {
  static constexpr char kDeleted[] = " (deleted)";
  constexpr uint32_t kDeletedLength = sizeof kDeleted - 1;
  // strcmp compares up to the NUL, so text[length] must already be 0.
  if (length < kDeletedLength || qlibc_strcmp(text + length - kDeletedLength, kDeleted) != 0)
    return length;
  return length - kDeletedLength;
}

void lkv_DirHandle::set(int32_t kind, int32_t fd) {
  // Owning the same descriptor again must not close it. Any other change from an owned value does,
  // even to a borrowed one with the same number. The old kind_ is read here, so a handle needs
  // initial values before its first set().
  if (kind_ == kDirHandleOwned && fd_ >= 0 && !(kind == kDirHandleOwned && fd == fd_))
    lkv_SysClose(fd_);
  kind_ = kind;
  fd_ = fd;
}

void lkv_SubstitutedPathsList::pushFront(lkv_SubstitutedPathsListEntry* e) {
  e->prev_ = nullptr;
  e->next_ = head_;
  (head_ != nullptr ? head_->prev_ : tail_) = e;
  head_ = e;
  // findEntry uses this maximum to skip scans that cannot succeed.
  if (e->depth_ > max_depth_) max_depth_ = e->depth_;
}

// Works in two passes: the first finds the longest line, which fixes the element size of the pool,
// and the second builds the entries. fs_image_priority_ must be set beforehand, because it decides
// which lines are kept, and text must be writable.
int lkv_SubstitutedPathsListEntry::create(char* text) {
  lkv_SubstitutedFSPaths& fs = gLkvSubstitutedFSPaths;
  uint32_t longest = 0;
  for (const char* p = text; *p != 0;) {
    uint32_t n = 0;
    while (p[n] != 0 && p[n] != '\n') ++n;
    if (n > longest) longest = n;
    p += n + (p[n] == '\n');
  }
  // Returning before the pool and lists are touched leaves an earlier list in force.
  if (longest > kLkvListLineMax) return -kLkvEnametoolong;
  // Each element must hold the fields, the line and its NUL. If the longest line is "/etc/passwd"
  // (11), elements are 52 bytes, of which that entry uses 49.
  fs.entry_pool_.initialize(longest + kLkvEntryOverhead);
  fs.dirs_.clear();
  fs.files_.clear();
  // The new entries are unchecked, so the next lookup validates them.
  fs.validated_ = 0;

  for (char* line = text; *line != 0;) {
    uint32_t n = 0;
    while (line[n] != 0 && line[n] != '\n') ++n;
    char* next = line + n + (line[n] == '\n');
    const char saved = line[n];
    line[n] = 0;
    bool dir = n > 0 && line[n - 1] == '/';
    bool proc = qlibc_strcmp(line, "/proc/") == 0;
    // In host-first mode the primary root already provides the host's /proc, so the line needs no
    // entry.
    bool skip = n == 0 || (proc && fs.fs_image_priority_ == 0);
    int32_t host_check = kLkvHostNotChecked;
    if (!skip) {
      if (line[0] != '/' || n < 2)
        zor_Error(kSource, __LINE__,
                  "lkv_SubstitutedPathsListEntry::create: paths in the virtualised FS entries "
                  "list must be absolute.\n");
      if (n == 2 && dir)
        zor_Error(kSource, __LINE__,
                  "lkv_SubstitutedPathsListEntry::create: '/' can not be an entry into the "
                  "substituted FS part.\n");
      if (dir && fs.fs_image_priority_ == 1) {
        // A directory the host lacks is left out; one it will not let us read is there. The
        // trailing '/' follows a last symbolic link, as opening the path would. Without the
        // '/' the check is validation's (no link followed), and it answers the same unless
        // the path is a link: made first, it is kept for validation.
        line[n - 1] = 0;
        host_check = CheckDirectory(kLkvAtFdcwd, line);
        line[n - 1] = '/';
        // The '/' is back, so this second check follows the link. A link to a directory gives 0
        // and the line is kept, with -ELOOP stored for validation; a link to a file gives -ENOTDIR
        // and the line is dropped.
        const int r = host_check == -kLkvEloop ? CheckDirectory(kLkvAtFdcwd, line) : host_check;
        if (r != 0 && r != -QLIBC_EACCES) skip = true;
      }
    }
    if (!skip) {
      auto* e = static_cast<Entry*>(fs.entry_pool_.allocElement());
      // /proc/ also ends in '/', so it has to be tested before the directory case.
      e->ops_ = proc  ? &lkv_SubstitutedPathsListEntryForProc::kOps
                : dir ? &lkv_SubstitutedPathsListEntryForRegularDir::kOps
                      : &lkv_SubstitutedPathsListEntryForRegularFile::kOps;
      e->regular_ = !proc;
      e->host_check_ = host_check;
      qlibc_memcpy(e->path_, line, n + 1);
      e->length_ = n;
      e->depth_ = lkv_PathDepth(line, n);
      (dir ? fs.dirs_ : fs.files_).pushFront(e);
    }
    line[n] = saved;
    line = next;
  }
  fs.sortEntries();
  return 0;
}

void lkv_SubstitutedFSPaths::sortEntries() {
  SortList(&dirs_);
  SortList(&files_);
}

void lkv_SubstitutedFSPaths::validateOnce() {
  // Callers hold gAplSubstitutedPathsLock, which makes the check run once among threads.
  // validated_ is set only after every entry has passed.
  if (validated_ || option_GetBoolValue(OPTION_ID_no_vfs_sanity_checks)) return;
  for (const Entry* e = dirs_.head_; e != nullptr; e = e->next_) e->validate();
  for (const Entry* e = files_.head_; e != nullptr; e = e->next_) e->validate();
  validated_ = 1;
}

const lkv_SubstitutedPathsListEntry* lkv_SubstitutedFSPaths::findEntry(const char* dir,
                                                                       uint32_t depth,
                                                                       uint32_t dir_length,
                                                                       const char* name) {
  const uint32_t n = uint32_t(qlibc_strlen(name));
  if (n == 0) return nullptr;
  // The lock covers validation and the scan. The entry may be used after the release because pool
  // elements are never freed. create() takes no lock itself.
  tsp_AcquireLock(&gAplSubstitutedPathsLock, kSource, __LINE__);
  validateOnce();
  const Entry* found = nullptr;
  if (name[n - 1] == '/') {
    if (depth < dirs_.max_depth_)
      found = Scan(dirs_, depth + 1, dir_length + n, dir, dir_length, name, n, false);
  } else {
    // A directory entry lies one level below dir and has one more character, its '/'. For dir "/"
    // (depth 0, length 1) and name "usr" the scan looks for depth 1 and length 5, which "/usr/"
    // has.
    if (depth < dirs_.max_depth_)
      found = Scan(dirs_, depth + 1, dir_length + n + 1, dir, dir_length, name, n, true);
    // Files share the depth of their directory, hence <= here. "passwd" in "/etc/" (depth 1,
    // length 5) is sought at depth 1 and length 11. A directory entry of the same name wins.
    if (found == nullptr && depth <= files_.max_depth_)
      found = Scan(files_, depth, dir_length + n, dir, dir_length, name, n, false);
  }
  tsp_ReleaseLock(&gAplSubstitutedPathsLock);
  return found;
}

const lkv_SubstitutedPathsListEntry* lkv_SubstitutedFSPaths::findContainingDirEntry(
    const char* path) {
  const uint32_t len = uint32_t(qlibc_strlen(path));
  tsp_AcquireLock(&gAplSubstitutedPathsLock, kSource, __LINE__);
  validateOnce();
  const Entry* found = nullptr;
  // The sort by depth makes the first match the shallowest, so "/usr/" hides "/usr/lib/". The
  // final '/' takes part in the comparison: "/usr" itself is not inside "/usr/". The test is
  // purely textual and does not resolve "..".
  for (const Entry* e = dirs_.head_; e != nullptr && found == nullptr; e = e->next_)
    if (e->length_ <= len && qlibc_memcmp(e->path_, path, e->length_) == 0) found = e;
  tsp_ReleaseLock(&gAplSubstitutedPathsLock);
  return found;
}

int lkv_SubstitutedFSPaths::openPrimaryRoot(lkv_DirHandle* handle) {
  switch (fs_image_priority_) {
    case 0: {
      int fd = lkv_SysOpenAt(kLkvAtFdcwd, "/", kLkvODirectory | kLkvOCloexec);
      if (fd < 0) return fd;
      handle->setOwned(fd);
      return 0;
    }
    case 1:
      handle->setBorrowed(gLkvImageRootFd);
      return 0;
    default:
      UnknownPriority(__LINE__, "lkv_SubstitutedFSPaths::openPrimaryRoot");
  }
}

int lkv_SubstitutedFSPaths::openSecondaryRoot() {
  return SecondaryRootFd("lkv_SubstitutedFSPaths::openSecondaryRoot");
}

int lkv_SubstitutedFSPaths::mapHostPathToGuest(char* path) {
  const uint32_t len = uint32_t(qlibc_strlen(path));
  switch (fs_image_priority_) {
    case 1:
      return int(lkv_StripImagePrefix(path, len));
    case 0:
      // With the host primary, an image path is visible to the guest only under a substituted
      // directory. Given the prefix "/img" and the entry "/usr/", "/img/usr/lib" becomes
      // "/usr/lib", while "/img/home/u" is left whole if no entry covers it.
      for (const Entry* e = dirs_.head_; e != nullptr; e = e->next_) {
        const char* prefix = e->getPathPrefix();
        const uint32_t p = uint32_t(qlibc_strlen(prefix));
        const uint32_t t = e->length_ - 1;  // without the final '/'
        if (len < p + t || qlibc_memcmp(path, prefix, p) != 0 ||
            qlibc_memcmp(path + p, e->path_, t) != 0)
          continue;
        // The entry too must end at a component boundary: /usr/libx is not under /usr/lib/.
        if (path[p + t] != 0 && path[p + t] != '/') continue;
        return CutFront(path, len, p);
      }
      return int(len);
    default:
      UnknownPriority(__LINE__, "lkv_SubstitutedFSPaths::mapHostPathToGuest");
  }
}

int lkv_SubstitutedFSPaths::mapHostDirToGuest(char* path) {
  int n = mapHostPathToGuest(path);
  // The image root itself maps to "", which becomes "/" here; testing n first avoids reading
  // path[-1].
  if (n == 0 || path[n - 1] != '/') {
    path[n++] = '/';
    path[n] = 0;
  }
  return n;
}

int lkv_SubstitutedFSPaths::getPathPrefix(const char* guest_path, char* out, uint32_t size,
                                          bool follow) {
  if (guest_path[0] == 0) return -QLIBC_ENOENT;
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  pt.want_dir_ = 0;
  pt.flags_ = follow ? kLkvLookupFollow : 0;
  int r = lkv_ResolveAtPath(&pt, kLkvAtFdcwd, guest_path);
  if (r == 0) {
    const char* prefix;
    // An entry means that the walk ended in the substituted part, so its own prefix applies.
    // Otherwise the primary root served the path: "" for the host, the image prefix for the image.
    if (pt.entry_ != nullptr) {
      prefix = pt.entry_->getPathPrefix();
    } else {
      switch (fs_image_priority_) {
        case 0:
          prefix = "";
          break;
        case 1:
          prefix = gLkvPathPrefix;
          break;
        default:
          UnknownPriority(__LINE__, "lkv_SubstitutedFSPaths::getPathPrefix");
      }
    }
    const uint32_t p = uint32_t(qlibc_strlen(prefix));
    const uint32_t d = pt.dir_length_;
    const uint32_t f = uint32_t(qlibc_strlen(pt.final_name_));
    // The sum is taken in 64 bits so it cannot wrap, and the strict comparison leaves room for the
    // NUL. "/img" + "/etc/" + "passwd" is 15 characters and needs a size of 16. If it does not
    // fit, out is not written.
    if (uint64_t(p) + d + f < size) {
      qlibc_memcpy(out, prefix, p);
      qlibc_memcpy(out + p, pt.dir_path_, d);
      qlibc_memcpy(out + p + d, pt.final_name_, f + 1);
    } else {
      r = -kLkvEnametoolong;
    }
  }
  // Release comes after the copies, which read the traversal's strings, and is reached on failure
  // as well.
  lkv_PathTraversal::release(&pt);
  return r;
}

extern "C" bool lkv_ProtectedSymlinks() {
  // Relaxed order is enough because the byte stands alone and no other data is published with it.
  uint8_t state = __atomic_load_n(&gLkvProtectedSymlinks, __ATOMIC_RELAXED);
  if (state == 0) {
    // Threads that come here together read the same answer.
    char c = 0;
    const int fd = lkv_SysOpenAt(kLkvAtFdcwd, "/proc/sys/fs/protected_symlinks", QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
    if (fd >= 0) {
      if (qlibc_syscall3(QLIBC_SYS_read, fd, long(&c), 1) != 1) c = 0;
      lkv_SysClose(fd);
    }
    // A failed open or read leaves c at 0 and is stored as 2, not 0, so the file is not tried
    // again on later calls.
    state = c == '1' ? 1 : 2;
    __atomic_store_n(&gLkvProtectedSymlinks, state, __ATOMIC_RELAXED);
  }
  return state == 1;
}

extern "C" int lkv_GetHostCwdFromProc(char* buffer, uint32_t size) {
  if (size < 2) {
    qlibc_errno() = QLIBC_EINVAL;
    return -1;
  }
  long n = lkv_SysReadlinkAt(kLkvAtFdcwd, "/proc/self/cwd", buffer, size);
  if (n < 0) {
    qlibc_errno() = int32_t(-n);
    return -1;
  }
  // readlinkat cuts a long target without an error, so a full buffer may hold only part of the
  // path, and it has no room for the NUL either.
  if (n == long(size)) {
    qlibc_errno() = kLkvEnametoolong;
    return -1;
  }
  // The NUL has to be written first, since lkv_LengthWithoutDeleted compares up to it. "/tmp/x
  // (deleted)" has 16 characters and is then cut to 6.
  buffer[n] = 0;
  buffer[lkv_LengthWithoutDeleted(buffer, uint32_t(n))] = 0;
  return 0;
}
