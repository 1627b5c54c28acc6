// Start-up of the guest's file-system view. Everything here runs on the main thread before
// any other thread exists, so the lists are built without their locks.
#include "lkv/lkv_vfs_init.h"

#include "apl/apl_procfiles.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_vfs_sys.h"
#include "lkv/lkv_vfs_walk.h"
#include "lkv/lkv_zoripc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr const char* kSource = "lkv_vfs";
constexpr uint32_t kOverriddenLineSlack = 21;

// Callers use the separator right after their check, so they depend on this not returning.
[[noreturn]] void BadOverriddenLine() {
  zor_Error(kSource, __LINE__, "Overridden paths list entry has wrong format.\n");
}

// Applies fn to each line ended by '\n' (text after the last '\n' is not a line); the line
// is NUL-terminated while fn runs.
template <typename Fn>
void ForEachEndedLine(char* text, Fn fn) {
  // The text must be writable and NUL-terminated. Blank lines are passed on with length 0, and
  // both callers below treat them as a fatal format error.
  for (char* line = text;;) {
    char* nl = line;
    while (*nl != 0 && *nl != '\n') ++nl;
    if (*nl == 0) return;
    *nl = 0;
    fn(line, uint32_t(nl - line));
    *nl = '\n';
    line = nl + 1;
  }
}

// Also measures text after the last '\n', which ForEachEndedLine skips, so the result can exceed
// what is stored but never fall short. "/a=/b\n/cc=/d" gives 6. Callers size their pool elements
// from it.
uint32_t LongestLine(const char* text) {
  uint32_t longest = 0;
  for (const char* p = text; *p != 0;) {
    uint32_t n = 0;
    while (p[n] != 0 && p[n] != '\n') ++n;
    if (n > longest) longest = n;
    p += n + (p[n] == '\n');
  }
  return longest;
}

// Strict order: shallower guest paths first, then shorter ones, then by bytes. Equal paths precede
// each other in neither direction, without which SortOverridden would swap duplicates forever. The
// compare length fits both paths because their lengths are equal by then.
bool Precedes(const lkv_OverriddenPathsListEntry* a, const lkv_OverriddenPathsListEntry* b) {
  if (a->guest_depth_ != b->guest_depth_) return a->guest_depth_ < b->guest_depth_;
  if (a->guest_length_ != b->guest_length_) return a->guest_length_ < b->guest_length_;
  return qlibc_memcmp(a->guestPath(), b->guestPath(), a->guest_length_) < 0;
}

// Bubble passes that swap neighbouring elements until a pass changes nothing.
void SortOverridden(lkv_OverriddenPathsList* list) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (lkv_OverriddenPathsListEntry* a = list->head_; a != nullptr && a->next_ != nullptr;) {
      lkv_OverriddenPathsListEntry* b = a->next_;
      // Without a swap the walk moves on to b. After a swap a stays current and meets its new
      // neighbour, so one pass carries an entry as far towards the tail as it belongs.
      if (!Precedes(b, a)) {
        a = b;
        continue;
      }
      // a, b -> b, a
      b->prev_ = a->prev_;
      (a->prev_ != nullptr ? a->prev_->next_ : list->head_) = b;
      // Has to read b->next_ before the link back to a overwrites it.
      a->next_ = b->next_;
      (b->next_ != nullptr ? b->next_->prev_ : list->tail_) = a;
      b->next_ = a;
      a->prev_ = b;
      swapped = true;
    }
  }
}

// Fills gLkvOverriddenPaths from "guest=host" lines. An unreadable file, or a single line longer
// than kLkvListLineMax, leaves the list empty without a message, whereas a malformed line is
// fatal.
void LoadOverriddenPaths(const char* file) {
  char* text;
  uint64_t size;
  if (lkv_ReadWholeFile(file, &text, &size) != 0) return;
  lkv_OverriddenPathsList& list = gLkvOverriddenPaths;
  const uint32_t longest = LongestLine(text);
  if (longest <= kLkvListLineMax) {
    list.pool_.initialize((longest + kOverriddenLineSlack) * 2);
    ForEachEndedLine(text, [&](char* line, uint32_t n) {
      char* eq = line;
      while (*eq != 0 && *eq != '=') ++eq;
      if (*eq == 0) BadOverriddenLine();
      // The first '=' separates the paths, so only the host path may contain another one.
      // "/etc/hosts=/tmp/h" has n = 17, g = 10 and h = 17 - 10 - 1 = 6.
      const uint32_t g = uint32_t(eq - line), h = n - g - 1;
      // Lengths below 2 rule out a bare "/" on either side. With nothing after '=', eq[1] is the
      // terminating NUL and fails the test as well.
      if (line[0] != '/' || g < 2 || eq[1] != '/' || h < 2)
        zor_Error(kSource, __LINE__,
                  "lkv_OverriddenPathsListEntry::create: paths in the overridden FS entries list "
                  "must be absolute.\n");
      auto* e = static_cast<lkv_OverriddenPathsListEntry*>(list.pool_.allocElement());
      e->guest_length_ = g;
      e->host_length_ = h;
      e->guest_depth_ = lkv_PathDepth(line, g);
      e->host_depth_ = lkv_PathDepth(eq + 1, h);
      e->valid_ = 1;
      qlibc_memcpy(e->paths_, line, g);
      e->paths_[g] = 0;
      // Copies the NUL that ForEachEndedLine put in place of the newline. Both paths then sit back
      // to back, and the host path starts at guest_length_ + 1, which is 11 for "/etc/hosts".
      qlibc_memcpy(e->paths_ + g + 1, eq + 1, h + 1);
      e->prev_ = nullptr;
      // Entries go in at the head, so of two lines with the same guest path the later one stays in
      // front; the sort does not swap equals.
      e->next_ = list.head_;
      (list.head_ != nullptr ? list.head_->prev_ : list.tail_) = e;
      list.head_ = e;
      if (e->guest_depth_ > list.max_guest_depth_) list.max_guest_depth_ = e->guest_depth_;
    });
    SortOverridden(&list);
  }
  // The entries hold copies of their paths, so the text is no longer needed.
  qlibc_munmap(text, size);
}

// Unlike the overridden list, a file that exists but can't be read is fatal here; only a missing
// one is accepted. Entries are appended, so they keep the order of the file.
void LoadUtmpPaths(const char* file) {
  int r = int(qlibc_syscall4(QLIBC_SYS_faccessat, kLkvAtFdcwd, long(file), 4 /* R_OK */, 0));
  if (r == -QLIBC_ENOENT) return;
  if (r != 0) zor_Error(kSource, __LINE__, "Failed to read file %s\n", file);
  char* text;
  uint64_t size;
  if (lkv_ReadWholeFile(file, &text, &size) != 0)
    zor_Error(kSource, __LINE__, "Failed to load utmp file path list from file %s\n", file);
  lkv_UtmpPathsList& list = gLkvUtmpPaths;
  list.pool_.initialize(uint32_t(sizeof(lkv_UtmpPathsListEntry) + LongestLine(text)));
  ForEachEndedLine(text, [&](char* line, uint32_t n) {
    // Trailing slashes are skipped only while looking for the split and stay in the name.
    // "/var/run/utmp" splits into "/var/run/" and "utmp", and "/var/run/" into "/var/" and "run/".
    // Stopping at 1 keeps the leading slash.
    uint32_t end = n;
    if (n > 0 && line[n - 1] == '/')
      while (end > 1 && line[end - 1] == '/') --end;
    uint32_t start = end;
    while (start > 0 && line[start - 1] != '/') --start;
    // The directory part must fit its field: a longer path is no path the host can name.
    if (line[0] != '/' || n < 2 || start >= kLkvPathMax)
      zor_Error(kSource, __LINE__,
                "lkv_UtmpPathsListEntry::create: paths in the utmp files entries list must be "
                "absolute. Bad path is %s\n",
                line);
    auto* e = static_cast<lkv_UtmpPathsListEntry*>(list.pool_.allocElement());
    qlibc_memcpy(e->dir_, line, start);
    e->dir_[start] = 0;
    // The extra byte is the terminating NUL.
    qlibc_memcpy(e->name_, line + start, n - start + 1);
    e->next_ = nullptr;
    e->prev_ = list.tail_;
    (list.tail_ != nullptr ? list.tail_->next_ : list.head_) = e;
    list.tail_ = e;
  });
  qlibc_munmap(text, size);
}

// Needs fs_image_priority_ to be set already, since it selects the built-in list when no option
// names a file. Failures to read and to parse both end in the same fatal message.
void LoadSubstitutedPaths() {
  int r;
  if (option_IsStringValueSet(OPTION_ID_vpaths_list)) {
    char* text;
    uint64_t size;
    r = lkv_ReadWholeFile(option_GetStringValue(OPTION_ID_vpaths_list), &text, &size);
    if (r == 0) {
      r = lkv_SubstitutedPathsListEntry::create(text);
      qlibc_munmap(text, size);
    }
  } else {
    const bool guest_first = gLkvSubstitutedFSPaths.fs_image_priority_ == 1;
    // Sized for the longer of the two built-in lists, so the copy is never cut short.
    char text[sizeof kLkvHostFirstPaths > sizeof kLkvGuestFirstPaths ? sizeof kLkvHostFirstPaths
                                                                      : sizeof kLkvGuestFirstPaths];
    qlibc_snprintf(text, sizeof text, "%s", guest_first ? kLkvGuestFirstPaths : kLkvHostFirstPaths);
    r = lkv_SubstitutedPathsListEntry::create(text);
  }
  if (r != 0)
    zor_Error(kSource, __LINE__,
              "lkv_SubstitutedFSPaths::Init: failed to initialise the list of FS paths\n"
              "that need to be virtualised: %d (%s).\n",
              -r, qlibc_strerror(-r));
}

bool StartsWith(const char* s, const char* prefix) {
  // If s ends first, its NUL differs from the next prefix character, so the loop stops before
  // reading past it.
  while (*prefix != 0)
    if (*s++ != *prefix++) return false;
  return true;
}

// Enters the guest's view of path; 0 or -errno.
int EnterGuestDir(const char* path) {
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  pt.want_dir_ = 1;
  pt.flags_ = kLkvLookupFollow;
  int r = lkv_ResolveAtPath(&pt, kLkvAtFdcwd, path);
  // A handle equal to kLkvAtFdcwd already means the current directory, so there is nothing to
  // enter. The release must follow fchdir, which still uses the handle's descriptor.
  if (r == 0 && pt.handle_.fd_ != kLkvAtFdcwd)
    r = int(qlibc_syscall1(50 /* fchdir */, pt.handle_.fd_));
  lkv_PathTraversal::release(&pt);
  return r;
}

// The host's current directory as lkv_GetHostCwdFromProc reads it. For a directory the
// process can still reach getcwd gives the same text without a walk through /proc; a
// removed one (ENOENT), one beyond the process's root (no leading '/') and one too long
// are left to the link, which answers them as before.
int HostCwd(char* cwd, uint32_t size) {
  // The raw system call counts the NUL: "/home" returns 6, so the text length is n - 1. The n <= 1
  // test also catches negative error codes.
  const long n = lkv_SysGetcwd(cwd, size);
  if (n <= 1 || cwd[0] != '/') return lkv_GetHostCwdFromProc(cwd, size);
  cwd[lkv_LengthWithoutDeleted(cwd, uint32_t(n - 1))] = 0;
  return 0;
}

void SetStartingDirectory() {
  // One byte more than HostCwd is told about, which leaves room for the slash appended below.
  char cwd[kLkvPathMax + 1];
  if (HostCwd(cwd, kLkvPathMax) != 0) qlibc_strcpy(cwd, "/");
  size_t n = qlibc_strlen(cwd);
  // A directory is looked up with a trailing slash, so "/home/u" becomes "/home/u/", while the
  // root stays "/".
  if (!(n == 1 && cwd[0] == '/')) cwd[n++] = '/', cwd[n] = 0;
  const lkv_SubstitutedFSPaths& fs = gLkvSubstitutedFSPaths;
  const lkv_SubstitutedPathsListEntry* e = gLkvSubstitutedFSPaths.findDirEntryForPath(cwd);
  const bool guest_first = fs.fs_image_priority_ == 1;
  bool change;
  // Outside the image, guest-first mode changes directory when no list entry matches, and
  // host-first mode when one does. Inside the image, or with an empty prefix, only a host-first
  // match does.
  if (gLkvPathPrefix[0] != 0 && !StartsWith(cwd, gLkvPathPrefix))
    change = guest_first ? e == nullptr : e != nullptr;
  else
    change = !guest_first && e != nullptr;
  if (!change) return;
  // Tries the same path in the guest's view first and falls back to the guest's root; only failing
  // both is fatal.
  if (EnterGuestDir(cwd) == 0) return;
  int r = EnterGuestDir("/");
  if (r != 0)
    zor_Error(kSource, __LINE__, "lkv_VFS::init: failed to set the initial working directory: %d, %s\n",
              -r, qlibc_strerror(-r));
}

}  // namespace

extern "C" {
lkv_OverriddenPathsList gLkvOverriddenPaths;
lkv_UtmpPathsList gLkvUtmpPaths;
// Set by setPathPrefix(). A value of 1 does not imply an open gLkvImageRootFd: with the sanity
// checks off, it can be 1 while the descriptor is -1.
uint8_t gLkvImageConfigured;
}

// Returns 0 or a negative error, and sets the outputs only on success. The caller then owns a
// private writable mapping and must unmap it with *size, which is the file length plus one.
extern "C" int lkv_ReadWholeFile(const char* path, char** text, uint64_t* size) {
  int fd = lkv_SysOpenAt(kLkvAtFdcwd, path, QLIBC_O_RDONLY | QLIBC_O_CLOEXEC);
  if (fd < 0) return fd;
  qlibc_KernelStat st;
  int r = lkv_SysFstatAt(fd, "", &st, QLIBC_AT_EMPTY_PATH);
  if (r != 0) {
    lkv_SysClose(fd);
    return r;
  }
  // The anonymous mapping reserves room for the NUL even if the file fills its last page. For 4096
  // bytes the file covers the first page, and the terminator goes into a second one that has no
  // file behind it.
  const uint64_t length = uint64_t(st.st_size) + 1;
  long base = qlibc_syscall6(QLIBC_SYS_mmap, 0, long(length), QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                             QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS, -1, 0);
  if (qlibc_IsSyscallError(base)) {
    lkv_SysClose(fd);
    return int(base);
  }
  // Mapping zero bytes is an error, so an empty file just keeps the zero-filled anonymous page.
  if (st.st_size > 0) {
    long m = qlibc_syscall6(QLIBC_SYS_mmap, base, long(st.st_size), QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                            QLIBC_MAP_PRIVATE | QLIBC_MAP_FIXED, fd, 0);
    if (qlibc_IsSyscallError(m)) {
      qlibc_syscall2(QLIBC_SYS_munmap, base, long(length));
      lkv_SysClose(fd);
      return int(m);
    }
  }
  reinterpret_cast<char*>(base)[st.st_size] = 0;
  // The mapping outlives the descriptor.
  lkv_SysClose(fd);
  *text = reinterpret_cast<char*>(base);
  *size = length;
  return 0;
}

// Resolves the image directory to a canonical path and opens it. A failure is fatal only if the
// option named the directory; a default that can't be used leaves gLkvImageConfigured at 0.
void lkv_VFS::setPathPrefix() {
  // Shares the buffer rather than copying it, so the path written below is seen through this
  // pointer too.
  gZorImageRoot = gLkvPathPrefix;
  const bool given = option_IsStringValueSet(OPTION_ID_path_prefix);
  const char* source = given ? option_GetStringValue(OPTION_ID_path_prefix) : kLkvDefaultPathPrefix;
  gLkvImageConfigured = 0;
  int err;
  int fd = lkv_SysOpenAt(kLkvAtFdcwd, source, kLkvOPath | kLkvODirectory);
  if (fd < 0) {
    // With checks disabled, the path is kept as given, unresolved, and no root descriptor is
    // opened.
    if (option_GetBoolValue(OPTION_ID_no_vfs_sanity_checks)) {
      gLkvImageRootFd = -1;
      qlibc_snprintf(gLkvPathPrefix, kLkvPathMax, "%s", source);
      gLkvImageConfigured = 1;
      return;
    }
    err = fd;
  } else {
    char link[32];
    qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The link in /proc yields the path with symbolic links resolved. readlink adds no NUL, and a
    // result that fills the buffer may be truncated, so it is refused below.
    long n = lkv_SysReadlinkAt(kLkvAtFdcwd, link, gLkvPathPrefix, kLkvPathMax);
    lkv_SysClose(fd);
    if (n < 0) {
      qlog_Print("lkv_VFS::setPathPrefix(): failed to read the real path to the guest image directory.\n");
      err = int(n);
      gLkvPathPrefix[0] = 0;
    } else if (n == 1) {
      qlog_Print("lkv_VFS::setPathPrefix(): the guest image can not be the root directory.\n");
      err = -QLIBC_EINVAL;
      gLkvPathPrefix[0] = 0;
    } else if (n >= long(kLkvPathMax)) {
      err = -kLkvEnametoolong;
      gLkvPathPrefix[0] = 0;
    } else {
      gLkvPathPrefix[n] = 0;
      if (gLkvPathPrefix[n - 1] == '/') gLkvPathPrefix[n - 1] = 0;
      // Opens the resolved path itself, so gLkvImageRootFd matches the stored prefix.
      int root = lkv_SysOpenAt(kLkvAtFdcwd, gLkvPathPrefix,
                               kLkvOPath | kLkvOCloexec | kLkvONofollow | kLkvODirectory);
      if (root >= 0) {
        gLkvImageRootFd = gLkvHiFd.moveHigh(root, true);
        gLkvImageConfigured = 1;
        return;
      }
      gLkvImageRootFd = -1;
      err = root;
    }
  }
  if (given)
    zor_Error(kSource, __LINE__, "lkv_Init: failed to configure the guest FS root '%s': %d (%s).\n",
              source, -err, qlibc_strerror(-err));
}

// The order matters: descriptors are reserved before setPathPrefix() moves one high, the priority
// is set before the path list is chosen, and the starting directory comes after them because it
// consults prefix, priority and list.
void lkv_VFS::init() {
  gLkvHiFd.reserveFds();
  setPathPrefix();
  zoripc_OwnBlock()->path_prefix_ = reinterpret_cast<uint64_t>(gLkvPathPrefix);
  switch (option_GetEnumValue(OPTION_ID_vfs_kind)) {
    case 0:
      gLkvSubstitutedFSPaths.fs_image_priority_ = 1;
      break;
    case 1:
      gLkvSubstitutedFSPaths.fs_image_priority_ = 0;
      break;
    default:
      zor_Error(kSource, __LINE__, "lkv_SubstitutedFSPaths::init(): unrecognized value for --vfs-kind option.\n");
  }
  LoadSubstitutedPaths();
  if (option_IsStringValueSet(OPTION_ID_opaths_list)) LoadOverriddenPaths(option_GetStringValue(OPTION_ID_opaths_list));
  if (option_IsStringValueSet(OPTION_ID_utmp_paths_list))
    LoadUtmpPaths(option_GetStringValue(OPTION_ID_utmp_paths_list));
  if (gLkvImageConfigured) SetStartingDirectory();
  // The host's protected_symlinks is read when the walk first follows a link.
  gLkvProtectedSymlinks = 0;
}
