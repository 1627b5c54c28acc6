/*
 * Yields a descriptor to a file with no name. A kernel memory file is tried first; if the kernel
 * lacks that call, a randomly seeded name is created exclusively in the temporary directory,
 * retried under other names on collision, and unlinked while the descriptor stays open.
 */
#include "apl/apl_tempfile.h"

#include "option/option.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_sys.h"

namespace {

constexpr char kAlphabet[] = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM1234567890";
static_assert(sizeof kAlphabet - 1 == 62);
constexpr uint64_t kMaxAttempts = 62 * 62 * 62;
// Shares no factor with 62, so the attempts of one run never repeat a name: seed 0 gives
// "zortemp_qqqqqq", the next, 7777, "zortemp_Wweqqq".
constexpr uint64_t kSeedStep = 7777;

long RawMemfdCreate(const char* name, unsigned flags) {
  return qlibc_syscall2(QLIBC_SYS_memfd_create, long(name), long(flags));
}

}  // namespace

extern "C" {

void zor_TempFileName(uint64_t v, char* buf) {
  const char prefix[] = "zortemp_";
  for (unsigned i = 0; i < sizeof prefix - 1; ++i) buf[i] = prefix[i];
  for (unsigned i = 0; i < 6; ++i) {
    buf[8 + i] = kAlphabet[v % 62];
    v /= 62;
  }
  buf[14] = 0;
}

int zor_CreateUnlinkedTempFileFrom(uint64_t v) {
  const char* dir_path = option_IsStringValueSet(OPTION_ID_tmp_dir)
                             ? option_GetStringValue(OPTION_ID_tmp_dir)
                             : "/tmp";
  int dir = qlibc_SyscallIntResult(qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD,
                                                  long(dir_path), QLIBC_O_DIRECTORY, 0));
  if (dir < 0) return -1;
  char name[15];
  for (uint64_t attempt = 0; attempt < kMaxAttempts; ++attempt, v += kSeedStep) {
    zor_TempFileName(v, name);
    // Mode 0 bars later opens by ordinary users but does not limit this read-write descriptor.
    long fd = qlibc_syscall4(QLIBC_SYS_openat, dir, long(name),
                             QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_EXCL, 0);
    if (fd >= 0) {
      qlibc_SyscallResult(qlibc_syscall3(QLIBC_SYS_unlinkat, dir, long(name), 0));
      qlibc_close(dir);
      return int(fd);
    }
    // Only a taken name is worth another try; other errors would recur.
    if (fd != -QLIBC_EEXIST) {
      qlibc_SyscallResult(fd);
      qlibc_close(dir);
      return kZorTempFileNoName;
    }
  }
  qlibc_close(dir);
  return kZorTempFileNoName;
}

int zor_CreateUnlinkedTempFile() {
  uint64_t v = uint64_t(uint32_t(qlibc_random())) << 32;
  v |= uint32_t(qlibc_random());
  // The process id separates processes that draw equal random numbers.
  v ^= uint64_t(qlibc_syscall0(QLIBC_SYS_getpid));
  return zor_CreateUnlinkedTempFileFrom(v);
}

int zor_CreateUnnamedTempFileWith(long (*memfd_create)(const char*, unsigned)) {
  long r = memfd_create("zor-unnamed-temp-file", 0);
  // Other errors go back to the caller unchanged, without the fallback.
  if (r == -QLIBC_ENOSYS) return zor_CreateUnlinkedTempFile();
  return int(r);
}

int zor_CreateUnnamedTempFile() { return zor_CreateUnnamedTempFileWith(&RawMemfdCreate); }

}  // extern "C"
