/* Directory listings through both getdents calls, in the VM (they need open and the path
 * calls, which the handler tests here do not carry): the own /proc/self/fd listing shows
 * exactly the program's descriptors, never the runtime's, and the old records of a
 * directory with a name of every length from 1 to 255 have the kernel's lengths and types. */
#include "kc.h"

enum { kc_open = 2, kc_mkdir = 83, kc_rmdir = 84, kc_unlink = 87, kc_getdents = 78 };

static long kc_path(long nr, const char* path, long a, long b) { return kc_sys(nr, (long)path, a, b, 0, 0, 0); }

KC_PROGRAM {
  static char buf[65536];
  for (long fd = 3; fd < 1016; ++fd) KC1(close, fd);
  const long d = kc_path(kc_open, "/proc/self/fd", 0x10000 /* O_DIRECTORY */, 0);
  printf("open(/proc/self/fd) is 3: %d\n", d == 3);
  for (int old = 0; old <= 1; ++old) {
    KC3(lseek, d, 0, 0);
    int names = 0, others = 0;
    long n;
    while ((n = kc_sys(old ? kc_getdents : 217, d, (long)buf, sizeof buf, 0, 0, 0)) > 0) {
      for (long pos = 0; pos < n;) {
        unsigned short len;
        memcpy(&len, buf + pos + 16, 2);
        const char* name = buf + pos + (old ? 18 : 19);
        ++names;
        others += strcmp(name, ".") && strcmp(name, "..") && strcmp(name, "0") && strcmp(name, "1") &&
                  strcmp(name, "2") && strcmp(name, "3");
        pos += len;
      }
    }
    printf("%s: %d names, %d beyond . .. 0 1 2 3\n", old ? "getdents" : "getdents64", names, others);
  }
  KC1(close, d);

  char dir[64], path[400];
  snprintf(dir, sizeof dir, "/tmp/kc_getdents.%ld", KC0(getpid));
  kc_report("mkdir", kc_path(kc_mkdir, dir, 0700, 0));
  for (int len = 1; len <= 255; ++len) {
    int k = snprintf(path, sizeof path, "%s/", dir);
    memset(path + k, 'a' + len % 26, (size_t)len);
    path[k + len] = 0;
    KC1(close, kc_path(kc_open, path, 0x41 /* O_CREAT | O_WRONLY */, 0600));
  }
  const long t = kc_path(kc_open, dir, 0x10000, 0);
  long n, bad = 0, records = 0;
  while ((n = kc_sys(kc_getdents, t, (long)buf, sizeof buf, 0, 0, 0)) > 0) {
    for (long pos = 0; pos < n;) {
      unsigned short len;
      memcpy(&len, buf + pos + 16, 2);
      const char* name = buf + pos + 18;
      const size_t l = strlen(name);
      const int type = buf[pos + len - 1];
      ++records;
      bad += len != ((l + 20 + 7) & ~(size_t)7) || type != (name[0] == '.' && l <= 2 ? 4 : 8);
      pos += len;
    }
  }
  printf("old records: %ld, with a wrong length or type: %ld\n", records, bad);
  KC1(close, t);
  for (int len = 1; len <= 255; ++len) {
    int k = snprintf(path, sizeof path, "%s/", dir);
    memset(path + k, 'a' + len % 26, (size_t)len);
    path[k + len] = 0;
    kc_path(kc_unlink, path, 0, 0);
  }
  kc_report("rmdir", kc_path(kc_rmdir, dir, 0, 0));
  kc_exit_group(0);
}
