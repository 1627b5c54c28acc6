/* Files and paths: open flags and descriptor numbers, the stat family field by field,
 * readlink of /proc links, rename, link, unlink, mkdir and rmdir edge cases, the working
 * directory and the path length limits. Everything happens in a scratch directory under
 * /tmp; nothing printed depends on the file system that holds it. */
#include "kc.h"

/* These carry their own prefix because KF pastes KF_NR_ onto the name it is given. A call made
   through KF, KF1 and the like needs an entry here even if kc.h has the number, which is why close
   and fcntl appear in both. */
enum {
  KF_NR_close = 3, KF_NR_stat = 4, KF_NR_fstat = 5, KF_NR_lstat = 6, KF_NR_open = 2,
  KF_NR_access = 21, KF_NR_truncate = 76, KF_NR_getcwd = 79, KF_NR_chdir = 80,
  KF_NR_fchdir = 81, KF_NR_rename = 82, KF_NR_mkdir = 83, KF_NR_rmdir = 84, KF_NR_creat = 85,
  KF_NR_link = 86, KF_NR_unlink = 87, KF_NR_symlink = 88, KF_NR_readlink = 89,
  KF_NR_chmod = 90, KF_NR_chown = 92, KF_NR_statfs = 137, KF_NR_openat = 257,
  KF_NR_mkdirat = 258, KF_NR_newfstatat = 262, KF_NR_unlinkat = 263, KF_NR_renameat = 264,
  KF_NR_linkat = 265, KF_NR_readlinkat = 267, KF_NR_faccessat = 269, KF_NR_utimensat = 280,
  KF_NR_statx = 332, KF_NR_fcntl = 72, KF_NR_getdents64 = 217,
};
#ifndef KC_DRIVER
/* SYS_ names come from sys/syscall.h, which kc.h includes only when KC_DRIVER is not defined, so
   the comparison is limited to the native build. The macro supplies its own semicolon. */
#define KF_CHECK(n) _Static_assert(KF_NR_##n == SYS_##n, #n);
/* A number added to the enum is compared with the host only if it is also added to this list. */
KF_CHECK(close) KF_CHECK(stat) KF_CHECK(fstat) KF_CHECK(lstat) KF_CHECK(open) KF_CHECK(access)
KF_CHECK(truncate) KF_CHECK(getcwd) KF_CHECK(chdir) KF_CHECK(fchdir) KF_CHECK(rename)
KF_CHECK(mkdir) KF_CHECK(rmdir) KF_CHECK(creat) KF_CHECK(link) KF_CHECK(unlink)
KF_CHECK(symlink) KF_CHECK(readlink) KF_CHECK(chmod) KF_CHECK(chown) KF_CHECK(statfs)
KF_CHECK(openat) KF_CHECK(mkdirat) KF_CHECK(newfstatat) KF_CHECK(unlinkat) KF_CHECK(renameat)
KF_CHECK(linkat) KF_CHECK(readlinkat) KF_CHECK(faccessat) KF_CHECK(utimensat) KF_CHECK(statx)
KF_CHECK(fcntl) KF_CHECK(getdents64)
#endif

#define KF(nr, a, b, c, d, e) kc_sys(KF_NR_##nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define KF1(nr, a) KF(nr, a, 0, 0, 0, 0)
#define KF2(nr, a, b) KF(nr, a, b, 0, 0, 0)
#define KF3(nr, a, b, c) KF(nr, a, b, c, 0, 0)
#define KF4(nr, a, b, c, d) KF(nr, a, b, c, d, 0)

/* x86-64 values, written out: the program is compiled for both machines. */
#define XO_WRONLY 01
#define XO_RDWR 02
#define XO_CREAT 0100
#define XO_EXCL 0200
#define XO_TRUNC 01000
#define XO_DIRECTORY 0200000
#define XO_NOFOLLOW 0400000
#define XO_CLOEXEC 02000000
#define XO_DSYNC 010000
#define XO_SYNC 04010000
#define XF_GETFL 3
#define XAT_FDCWD (-100)
#define XAT_SYMLINK_NOFOLLOW 0x100
#define XAT_REMOVEDIR 0x200
#define XAT_EMPTY_PATH 0x1000

/* The x86-64 struct stat, read at its offsets. */
struct kf_stat {
  /* Offsets 0, 8 and 16. The link count is 8 bytes wide and comes before the mode, so the mode
     sits at 24. */
  uint64_t dev, ino, nlink;
  /* pad0 fills bytes 36 to 39, which puts rdev on its 8-byte boundary at 40. */
  uint32_t mode, uid, gid, pad0;
  uint64_t rdev;
  int64_t size, blksize, blocks;
  /* Six 8-byte values from offset 72 up to 120, each seconds field followed by its nanoseconds. */
  int64_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
  /* The last 24 bytes bring the total to 144. kf_show_stat expects them to be written as zero, not
     left alone. */
  int64_t unused[3];
};
#ifndef KC_DRIVER
/* The size catches a field that was dropped or given the wrong width, but not two fields of equal
   width that were swapped. */
_Static_assert(sizeof(struct kf_stat) == 144, "x86-64 struct stat");
#endif

/* Error names beyond the shared list. */
static void kf_report(const char* what, long r) {
  /* Without an entry here a code such as 17 would fall through to kc_errname, which does not list
     it and would print "E?". ENOTDIR and EMFILE are in both tables under the same names, so which
     one matches makes no difference. */
  static const struct { int n; const char* s; } more[] = {
      {17, "EEXIST"}, {18, "EXDEV"}, {20, "ENOTDIR"}, {21, "EISDIR"}, {24, "EMFILE"},
      {34, "ERANGE"}, {39, "ENOTEMPTY"}, {40, "ELOOP"}};
  for (unsigned i = 0; i < sizeof more / sizeof more[0]; ++i)
    if (r == -more[i].n) {
      /* Same layout as kc_report, so the recorded output does not show which table supplied the
         name. */
      printf("%s = -1 %s\n", what, more[i].s);
      return;
    }
  /* Takes successes, zero included, and the errors that the shared table names. */
  kc_report(what, r);
}

/* Prints only what is the same on any file system and for any user, turning the rest into
   yes-or-no checks. The struct is read only when r is 0, so a failed call may leave it unfilled. */
static void kf_show_stat(const char* what, long r, const struct kf_stat* st) {
  if (r != 0) {
    kf_report(what, r);
    return;
  }
  /* Callers that fill the struct with 0xa5 beforehand make this meaningful: padding the call
     skipped would still hold 0xa5 bytes and give 0 here. */
  int zero_tail = st->pad0 == 0 && st->unused[0] == 0 && st->unused[1] == 0 && st->unused[2] == 0;
  /* A positive power of two: 4096 & 4095 is 0 and passes, 1000 & 999 is not 0 and fails. The first
     test is needed because 0 would satisfy the second. */
  int blksize_ok = st->blksize > 0 && (st->blksize & (st->blksize - 1)) == 0;
  /* The ids are asked for through kc_sys as well, so under the driver both sides of the comparison
     come from the runtime's handlers. */
  const int owner = st->uid == (uint32_t)KC0(getuid) && st->gid == (uint32_t)KC0(getgid);
  /* The mask 0170000 keeps the file type bits, and 0040000 is a directory. Directory d1, made with
     0755 under umask 022, prints as mode 40755. */
  if ((st->mode & 0170000) == 0040000) {
    /* A directory's link count and size depend on the file system. */
    printf("%s: mode %o owner-is-me %d blksize-ok %d zero-padding %d\n", what, st->mode, owner,
           blksize_ok, zero_tail);
    return;
  }
  /* The file f, holding "hello" with one name, prints mode 100644, nlink 1, size 5 and rdev 0. The
     device number is in hexadecimal, so /dev/null (major 1, minor 3) shows 103. */
  printf("%s: mode %o nlink %lu size %ld rdev %lx owner-is-me %d blksize-ok %d zero-padding %d\n",
         what, st->mode, (unsigned long)st->nlink, (long)st->size, (unsigned long)st->rdev, owner,
         blksize_ok, zero_tail);
}

static void kf_stat_path(const char* what, const char* path) {
  struct kf_stat st;
  /* A non-zero fill, so that a field the call fails to write shows as garbage and not as a
     plausible zero. */
  memset(&st, 0xa5, sizeof st);
  kf_show_stat(what, KF2(stat, path, &st), &st);
}

/* A path of exactly n characters naming target (a short name in the current directory). */
static char kf_long[4200];
/* Puts "./" steps, which do not change what the path names, in front of target. The result lives
   in the one static buffer and lasts until the next call. It needs n of at least strlen(target)
   and at most 4199, to leave room for the terminator. */
static const char* kf_path_of_length(int n, const char* target) {
  int t = (int)strlen(target), i = 0;
  /* For n = 4095 and "g" this stops at i = 4094, and the name completes the length exactly. For n
     = 4096 it also stops at 4094, one character short, and the next loop adds a second slash,
     giving ".//g" at the end. */
  while (i + 2 + t <= n) {
    kf_long[i++] = '.';
    kf_long[i++] = '/';
  }
  while (i + t < n) kf_long[i++] = '/';
  /* The extra byte copies the terminating NUL, which also hides any longer path left from an
     earlier call. */
  memcpy(kf_long + i, target, (size_t)t + 1);
  return kf_long;
}

/* The names of a directory with their types, sorted, on one line. */
static void kf_list(const char* what, long fd) {
  char buf[4096], names[64][40];
  int count = 0;
  long n;
  while ((n = KF3(getdents64, fd, buf, sizeof buf)) > 0)
    for (long at = 0; at < n;) {
      /* A getdents64 record has the inode at 0, the next offset at 8, the record length at 16, the
         type byte at 18 and the name at 19. */
      const char* name = buf + at + 19;
      unsigned short reclen;
      /* Copied bytewise because buf is a char array with no promised alignment for a short. */
      memcpy(&reclen, buf + at + 16, 2);
      /* The type is printed as a number: 4 for a directory, 8 for a regular file, 10 for a
         symbolic link. Entries after the 64th are left out, and name plus type is cut to 39
         characters. */
      if (count < 64) snprintf(names[count++], sizeof names[0], "%s:%d", name, buf[at + 18]);
      at += reclen;
    }
  /* The kernel returns entries in an order that depends on the file system, so they are sorted
     before printing. The type suffix takes part in the comparison: "..:4" comes before ".:4"
     because '.' is less than ':'. */
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (strcmp(names[j], names[i]) < 0) {
        char t[40];
        memcpy(t, names[i], 40);
        memcpy(names[i], names[j], 40);
        memcpy(names[j], t, 40);
      }
  printf("%s:", what);
  for (int i = 0; i < count; ++i) printf(" %s", names[i]);
  /* The read loop ends on 0 at the end of the directory or on a negative errno, and n still tells
     which. */
  printf(" (%s)\n", n == 0 ? "end" : "error");
}

/* Works on a length, since readlink does not terminate its result. getcwd counts the NUL, so its
   caller passes n - 1. A negative errno as n is smaller than t and gives 0 before memcmp is
   reached. */
static int kf_ends_with(const char* s, long n, const char* tail) {
  long t = (long)strlen(tail);
  return n >= t && memcmp(s + n - t, tail, (size_t)t) == 0;
}

/* The sections share one scratch directory and depend on their order. Renaming f to g leaves lnk
   dangling, so following it with faccessat or chdir fails from then on, while linkat with flags 0
   still links the symlink itself. The readlink of /proc/self/fd/N must find the name f, so it runs
   before the rename. dirfd stays open throughout and brings the program back by fchdir after
   chdir(d1/d2). At the end the files go first, then the directories from the deepest up, and the
   program leaves the scratch directory before removing it. */
KC_PROGRAM {
  char base[64], buf[4200];
  long pid = KC0(getpid);
  KC1(umask, 022);
  snprintf(base, sizeof base, "/tmp/kcfiles.%ld", pid);
  kf_report("mkdir scratch", KF2(mkdir, base, 0700));
  long dirfd = KF3(open, base, XO_DIRECTORY, 0);
  printf("scratch open: %d\n", dirfd >= 0);
  kf_report("chdir scratch", KF1(chdir, base));
  long n = KF2(getcwd, buf, sizeof buf);
  printf("getcwd is the scratch directory: %d (length %d)\n", n > 0 && strcmp(buf, base) == 0,
         n == (long)strlen(base) + 1);

  /* open and creat */
  long fd = KF3(open, "f", XO_CREAT | XO_WRONLY | XO_TRUNC, 0644);
  kf_report("write", KC3(write, fd, "hello", 5));
  kf_report("close", KF1(close, fd));
  kf_report("mkdir d1", KF2(mkdir, "d1", 0755));
  kf_report("mkdir d1/d2", KF2(mkdir, "d1/d2", 0755));
  kf_report("mkdir d1/d2/d3", KF2(mkdir, "d1/d2/d3", 0755));
  long lowest = KF2(open, "f", 0);
  KF1(close, lowest);
  fd = KF2(open, "d1/d2/d3/../../../f", 0);
  printf("deep open takes the lowest free number: %d\n", fd == lowest);
  KF1(close, fd);
  kf_report("symlink lnk -> f", KF2(symlink, "f", "lnk"));
  kf_report("open(f, O_CREAT|O_EXCL)", KF3(open, "f", XO_CREAT | XO_EXCL | XO_WRONLY, 0644));
  kf_report("open(f, O_DIRECTORY)", KF2(open, "f", XO_DIRECTORY));
  kf_report("open(lnk, O_NOFOLLOW)", KF2(open, "lnk", XO_NOFOLLOW));
  kf_report("open(missing)", KF2(open, "missing", 0));
  kf_report("open(missing/)", KF3(open, "missing/", XO_CREAT | XO_WRONLY, 0644));
  kf_report("open(f/)", KF2(open, "f/", 0));
  kf_report("open(\"\")", KF2(open, "", 0));
  fd = KF2(open, "d1/", XO_DIRECTORY);
  printf("open(d1/, O_DIRECTORY): %d\n", fd >= 0);
  kf_report("openat(dir fd, d2/d3)", KF(openat, fd, "d2/d3", XO_DIRECTORY, 0, 0) >= 0);
  kf_report("openat(file fd, x)", KF(openat, KF2(open, "f", 0), "x", 0, 0, 0));
  kf_report("openat(999, f)", KF(openat, 999, "f", 0, 0, 0));
  kf_report("openat(-5, f)", KF(openat, -5, "f", 0, 0, 0));
  kf_report("openat(999, /abs)", KF(openat, 999, base, XO_DIRECTORY, 0, 0) >= 0);
  /* O_SYNC keeps its own bit: the guest gets it back from F_GETFL. */
  fd = KF2(open, "f", XO_WRONLY | XO_SYNC);
  long fl = KF2(fcntl, fd, XF_GETFL);
  printf("O_SYNC: kept %d\n", fl >= 0 && (fl & XO_SYNC) == XO_SYNC);
  KF1(close, fd);
  fd = KF2(open, "f", XO_WRONLY | XO_DSYNC);
  fl = KF2(fcntl, fd, XF_GETFL);
  printf("O_DSYNC: kept %d, not O_SYNC %d\n", fl >= 0 && (fl & XO_DSYNC) == XO_DSYNC,
         (fl & XO_SYNC) != XO_SYNC);
  KF1(close, fd);
  fd = KF2(open, "d1", XO_DIRECTORY);
  fl = KF2(fcntl, fd, XF_GETFL);
  printf("O_DIRECTORY: kept %d\n", fl >= 0 && (fl & XO_DIRECTORY) == XO_DIRECTORY);
  KF1(close, fd);
  fd = KF2(creat, "c", 0640);
  struct kf_stat st;
  memset(&st, 0xa5, sizeof st);
  kf_show_stat("creat then fstat", KF2(fstat, fd, &st), &st);
  kf_report("creat's descriptor is write-only: read", KC3(read, fd, buf, 1));

  /* the stat family */
  struct timespec_x { int64_t s, ns; } times[2] = {{1000, 500}, {2000, 600}};
  kf_report("utimensat(f)", KF4(utimensat, XAT_FDCWD, "f", times, 0));
  memset(&st, 0xa5, sizeof st);
  long r = KF2(stat, "f", &st);
  kf_show_stat("stat(f)", r, &st);
  printf("times: %ld.%ld %ld.%ld\n", (long)st.atime, (long)st.atime_nsec, (long)st.mtime,
         (long)st.mtime_nsec);
  uint64_t ino = st.ino;
  memset(&st, 0xa5, sizeof st);
  kf_show_stat("lstat(lnk)", KF2(lstat, "lnk", &st), &st);
  memset(&st, 0xa5, sizeof st);
  kf_show_stat("stat(lnk)", KF2(stat, "lnk", &st), &st);
  printf("stat(lnk) is f: %d\n", st.ino == ino);
  memset(&st, 0xa5, sizeof st);
  kf_show_stat("newfstatat(lnk, NOFOLLOW)", KF4(newfstatat, XAT_FDCWD, "lnk", &st, XAT_SYMLINK_NOFOLLOW), &st);
  fd = KF2(open, "f", 0);
  memset(&st, 0xa5, sizeof st);
  kf_show_stat("newfstatat(fd, \"\", EMPTY_PATH)", KF4(newfstatat, fd, "", &st, XAT_EMPTY_PATH), &st);
  kf_report("newfstatat(fd, \"\", 0)", KF4(newfstatat, fd, "", &st, 0));
  kf_report("newfstatat(AT_FDCWD, \"\", EMPTY_PATH) (the directory)",
            KF4(newfstatat, XAT_FDCWD, "", &st, XAT_EMPTY_PATH));
  kf_stat_path("stat(d1)", "d1");
  kf_stat_path("stat(/dev/null)", "/dev/null");
  kf_stat_path("stat(missing)", "missing");
  kf_stat_path("stat(f/)", "f/");
  kf_report("stat(bad pointer)", KF2(stat, 16, &st));
  kf_report("stat(f, bad buffer)", KF2(stat, "f", 16));
  struct { uint32_t mask, blksize; uint64_t attributes; uint32_t nlink, uid, gid; uint16_t mode, pad;
           /* Only the first 48 bytes of the statx result are described, with mode at 28, ino at 32
              and size at 40. The call writes into the 256-byte statx_buf, and just this head is
              copied out. */
           uint64_t ino, size; } stx;
  char statx_buf[256];
  kf_report("statx(f)", KF(statx, XAT_FDCWD, "f", 0, 0x7ff, statx_buf));
  memcpy(&stx, statx_buf, sizeof stx);
  printf("statx: mode %o nlink %u size %lu same inode %d\n", stx.mode, stx.nlink,
         (unsigned long)stx.size, stx.ino == ino);
  char statfs_buf[120];
  kf_report("statfs(.)", KF2(statfs, ".", statfs_buf));
  kf_report("statfs(missing)", KF2(statfs, "missing", statfs_buf));

  /* readlink */
  memset(buf, 0, sizeof buf);
  kf_report("readlink(lnk)", KF3(readlink, "lnk", buf, sizeof buf));
  printf("lnk -> %s\n", buf);
  kf_report("readlink(lnk, size 0)", KF3(readlink, "lnk", buf, 0));
  kf_report("readlink(f)", KF3(readlink, "f", buf, sizeof buf));
  kf_report("readlinkat(dirfd, lnk)", KF4(readlinkat, dirfd, "lnk", buf, sizeof buf));
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
  n = KF3(readlink, link, buf, sizeof buf);
  printf("readlink(/proc/self/fd/N) names f: %d\n", n > 0 && kf_ends_with(buf, n, "/f") &&
         memcmp(buf, base, strlen(base)) == 0);
  n = KF3(readlink, link, buf, 3);
  printf("readlink(/proc/self/fd/N, 3) = %ld\n", n);
  n = KF3(readlink, "/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) buf[n] = 0;
  struct kf_stat exe_link, exe_open;
  long efd = KF2(open, "/proc/self/exe", 0);
  printf("readlink(/proc/self/exe) names the opened program: %d\n",
         n > 0 && KF2(stat, buf, &exe_link) == 0 && KF2(fstat, efd, &exe_open) == 0 &&
             exe_link.ino == exe_open.ino && exe_link.dev == exe_open.dev);
  KF1(close, efd);

  /* names: rename, link, unlink, mkdir, rmdir */
  kf_report("rename(f, g)", KF2(rename, "f", "g"));
  kf_report("rename(missing, x)", KF2(rename, "missing", "x"));
  kf_report("rename(d1, d1/d2/in)", KF2(rename, "d1", "d1/d2/in"));
  kf_report("rename(g, d1)", KF2(rename, "g", "d1"));
  kf_report("rename(d1/d2, d1) (not empty)", KF2(rename, "d1/d2/d3", "d1"));
  kf_report("rename(g/, h)", KF2(rename, "g/", "h"));
  kf_report("renameat(dirfd, g, AT_FDCWD, g2)", KF4(renameat, dirfd, "g", XAT_FDCWD, "g2"));
  kf_report("rename(g2, g)", KF2(rename, "g2", "g"));
  kf_report("link(g, h)", KF2(link, "g", "h"));
  kf_stat_path("stat(g) after link", "g");
  kf_report("link(g, h) again", KF2(link, "g", "h"));
  kf_report("link(d1, dl)", KF2(link, "d1", "dl"));
  kf_report("linkat(lnk, lnk2, 0)", KF(linkat, XAT_FDCWD, "lnk", XAT_FDCWD, "lnk2", 0));
  memset(&st, 0, sizeof st);
  kf_show_stat("lstat(lnk2)", KF2(lstat, "lnk2", &st), &st);
  kf_report("symlink(g, h)", KF2(symlink, "g", "h"));
  kf_report("unlink(d1)", KF1(unlink, "d1"));
  kf_report("unlink(g/)", KF1(unlink, "g/"));
  kf_report("unlink(missing)", KF1(unlink, "missing"));
  kf_report("rmdir(g)", KF1(rmdir, "g"));
  kf_report("rmdir(d1)", KF1(rmdir, "d1"));
  kf_report("rmdir(.)", KF1(rmdir, "."));
  kf_report("mkdir(d1)", KF2(mkdir, "d1", 0755));
  kf_report("mkdir(e/)", KF2(mkdir, "e/", 0755));
  kf_report("mkdirat(dirfd, e/x)", KF3(mkdirat, dirfd, "e/x", 0700));
  kf_stat_path("stat(e/x)", "e/x");
  kf_report("unlinkat(dirfd, e/x, REMOVEDIR)", KF3(unlinkat, dirfd, "e/x", XAT_REMOVEDIR));
  kf_report("unlinkat(dirfd, e, 0)", KF3(unlinkat, dirfd, "e", 0));
  kf_report("rmdir(e/)", KF1(rmdir, "e/"));
  kf_report("mkdir(missing/x)", KF2(mkdir, "missing/x", 0755));

  /* attributes and access */
  kf_report("chmod(g, 0600)", KF2(chmod, "g", 0600));
  kf_stat_path("stat(g) after chmod", "g");
  kf_report("chown(g, me)", KF3(chown, "g", KC0(getuid), KC0(getgid)));
  kf_report("truncate(g, 2)", KF2(truncate, "g", 2));
  kf_stat_path("stat(g) after truncate", "g");
  kf_report("truncate(d1, 0)", KF2(truncate, "d1", 0));
  kf_report("access(g, R_OK|W_OK)", KF2(access, "g", 6));
  kf_report("access(g, 8)", KF2(access, "g", 8));
  kf_report("access(missing, F_OK)", KF2(access, "missing", 0));
  kf_report("faccessat(dirfd, lnk, F_OK)", KF3(faccessat, dirfd, "lnk", 0));
  kf_report("access(dangling, F_OK)", KF2(symlink, "nowhere", "dangling") == 0 ? KF2(access, "dangling", 0) : -999);

  fd = KF2(open, ".", XO_DIRECTORY);
  kf_list("listing", fd);
  KF1(close, fd);

  /* the working directory */
  kf_report("chdir(d1/d2)", KF1(chdir, "d1/d2"));
  n = KF2(getcwd, buf, sizeof buf);
  printf("getcwd ends in /d1/d2: %d\n", n > 0 && kf_ends_with(buf, n - 1, "/d1/d2"));
  long cwd_len = n;
  kf_report("getcwd(exact length without NUL)", KF2(getcwd, buf, cwd_len - 1));
  kf_report("getcwd(size 1)", KF2(getcwd, buf, 1));
  kf_report("getcwd(bad buffer)", KF2(getcwd, 16, sizeof buf));
  kf_report("fchdir(scratch)", KF1(fchdir, dirfd));
  kf_report("chdir(g)", KF1(chdir, "g"));
  kf_report("chdir(missing)", KF1(chdir, "missing"));
  kf_report("chdir(lnk)", KF1(chdir, "lnk"));
  kf_report("chdir(\"\")", KF1(chdir, ""));

  /* path limits: A is 4095 characters, checked at 4095, 4096 and 4097 */
  kf_report("stat(4095)", KF2(stat, kf_path_of_length(4095, "g"), &st));
  kf_report("stat(4096)", KF2(stat, kf_path_of_length(4096, "g"), &st));
  kf_report("stat(4097)", KF2(stat, kf_path_of_length(4097, "g"), &st));
  kf_report("open(4095)", KF2(open, kf_path_of_length(4095, "g"), 0) >= 0);
  kf_report("open(4096)", KF2(open, kf_path_of_length(4096, "g"), 0));
  kf_report("readlink(4095)", KF3(readlink, kf_path_of_length(4095, "lnk"), buf, 10));
  kf_report("readlink(4096)", KF3(readlink, kf_path_of_length(4096, "lnk"), buf, 10));
  kf_report("rename(4097, x)", KF2(rename, kf_path_of_length(4097, "g"), "x"));
  kf_report("access(4097)", KF2(access, kf_path_of_length(4097, "g"), 0));

  /* clean up */
  const char* names[] = {"g", "h", "c", "lnk", "lnk2", "dangling", 0};
  for (int i = 0; names[i]; ++i) KF1(unlink, names[i]);
  KF1(rmdir, "d1/d2/d3");
  KF1(rmdir, "d1/d2");
  KF1(rmdir, "d1");
  KF1(chdir, "/tmp");
  kf_report("rmdir scratch", KF1(rmdir, base));
  kc_exit_group(0);
}
