// Process files and exit hooks. None of them stops the process except the trace-head
// file's four start-up conditions; the rest end quietly with errno set.
#include "apl/apl_procfiles.h"

#include <stdarg.h>

#include "apl/apl_main.h"
#include "mman/mman_area.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_system.h"
#include "qlog/qlog.h"

namespace {

constexpr const char* kSource = "apl_procfiles";
enum : int {
  kONofollow = 0100000,
  kEnametoolong = 36,
  kModeDir = 0040000,
  kModeTypeMask = 0170000,
};
enum : long {
  kSysWritev = 66,
  kSysMincore = 232,
  kSysGettimeofday = 169,
};
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPagesPerChunk = 4096;

void CloseJpccHook(void*) { zor_CloseJpccOutputFile(); }
void MemUsageHook(void*) { zor_DumpMemUsageAtExit(); }

long WriteRetrying(int fd, const char* text, size_t n) {
  long r;
  do r = qlibc_syscall3(QLIBC_SYS_write, fd, long(text), long(n));
  while (r == -QLIBC_EINTR);
  if (qlibc_IsSyscallError(r)) qlibc_errno() = int32_t(-r);
  return r;
}

// The resident kilobytes of one area added to its counter; false when mincore refuses.
bool MeasureArea(zor_MemUsageArea* a) {
  const uint64_t start = (a->base_ + kPage - 1) & ~uint64_t(kPage - 1);
  const uint64_t pages = (a->size_ + kPage - 1) / kPage;
  uint8_t vec[kPagesPerChunk];
  for (uint64_t done = 0; done < pages;) {
    const uint64_t n = pages - done < kPagesPerChunk ? pages - done : kPagesPerChunk;
    long r = qlibc_syscall3(kSysMincore, long(start + done * kPage), long(n * kPage), long(vec));
    if (qlibc_IsSyscallError(r)) return false;
    for (uint64_t i = 0; i < n; ++i)
      if (vec[i] & 1) a->resident_kb_ += 4;
    done += n;
  }
  return true;
}

}  // namespace

extern "C" {
int32_t gJpccFd = -1;
char gZorGuestExeHostPath[4096];
const char* gZorImageRoot = "";
zor_MemUsageArea gZorMemUsageAreas[kZorMemUsageAreaCount] = {
    {"CodeBuf", 0, 128ull << 20, 0},
    {"TraceInfoBuf", 0, 256ull << 20, 0},
    {"RegionInfoBuf", 0, 128ull << 20, 0},
    {"AddrMap", 0, 0x2800000, 0},
    {"HostMman", 0, 0, 0},
};
}

void zor_SetMemUsageBases(uint64_t code, uint64_t trace_info, uint64_t region_info,
                          uint64_t addr_map) {
  gZorMemUsageAreas[kMemCodeBuf].base_ = code;
  gZorMemUsageAreas[kMemTraceInfoBuf].base_ = trace_info;
  gZorMemUsageAreas[kMemRegionInfoBuf].base_ = region_info;
  gZorMemUsageAreas[kMemAddrMap].base_ = addr_map;
}

void zor_OpenJpccOutputFile() {
  const bool named = option_IsStringValueSet(OPTION_ID_jpcc_name);
  const bool per_pid = option_GetBoolValue(OPTION_ID_jpcc_pid);
  if (named && per_pid)
    zor_Error(kSource, __LINE__,
              "ZOR: assertion \"!option_IsStringValueSet( STRING_OPTION( jpcc_name ) ) || "
              "!option_GetBoolValue( BOOL_OPTION( jpcc_pid ) )\" failed.\n"
              "Options --jpcc and --jpcc-pid can't be used simultaneously.\n");
  if (named || per_pid) {
    char path[4096];
    int flags = QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC;
    int mode = 0666;
    if (named) {
      qlibc_snprintf(path, sizeof path, "%s", option_GetStringValue(OPTION_ID_jpcc_name));
    } else {
      qlibc_snprintf(path, sizeof path, "/tmp/jpcc_%d.jpcc", int(qlibc_syscall0(QLIBC_SYS_getpid)));
      // A name anyone can predict in a shared directory: never follow or reuse what another
      // user put there, and keep the file to its owner.
      flags = QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_EXCL | kONofollow;
      mode = 0600;
    }
    qlibc_KernelStat st;
    int res = qlibc_stat(path, &st);
    if (!(res || (st.st_mode & kModeTypeMask) != kModeDir))
      zor_Error(kSource, __LINE__,
                "ZOR: assertion \"res || !QLIBC_S_ISDIR( st.st_mode )\" failed.\n"
                "File \"%s\" already exists and it is a directory.\n",
                path);
    gJpccFd = qlibc_open(path, flags, mode);
    if (gJpccFd == -1)
      zor_Error(kSource, __LINE__, "ZOR: assertion \"gJpccFd != -1\" failed.\nCan't open file \"%s\".\n",
                path);
    if (qlibc_atexit(CloseJpccHook, nullptr, nullptr) != 0)
      zor_Error(kSource, __LINE__,
                "ZOR: assertion \"!qlibc_atexit( zor_CloseJpccOutputFile )\" failed.\n"
                "Can't register jpcc closing function.\n");
  }
  if (option_GetBoolValue(OPTION_ID_log_meminfo)) qlibc_atexit(MemUsageHook, nullptr, nullptr);
}

void zor_CloseJpccOutputFile() {
  if (gJpccFd == -1) return;
  qlibc_close(gJpccFd);
  gJpccFd = -1;
}

int zor_GetRuntimeDirectory(char* buffer) {
  long n = qlibc_syscall4(QLIBC_SYS_readlinkat, QLIBC_AT_FDCWD, long("/proc/self/exe"), long(buffer), 4096);
  if (qlibc_IsSyscallError(n)) return int(n);
  if (n == 4096) return -kEnametoolong;
  buffer[n] = 0;
  while (n > 0 && buffer[n - 1] != '/') --n;
  if (n > 0) --n;  // the last '/' itself
  buffer[n] = 0;
  return int(n);
}

int zor_AppendCurrentLog() {
  char dir[4096 + 32];
  const int n = zor_GetRuntimeDirectory(dir);
  if (n <= 0) return -1;
  // The log is usually absent, which its full path tells in one call. Whatever that path
  // cannot open, the descriptor of the directory could not either (the directory's open
  // asks more: reading it, its name no link); the directory is still opened when the log
  // is there, so that those conditions stand.
  int log = -1;
  const size_t tail = qlibc_strlen(kZorCurrentLog);
  if (size_t(n) + 1 + tail < 4096) {
    dir[n] = '/';
    qlibc_memcpy(dir + n + 1, kZorCurrentLog, tail + 1);
    log = qlibc_SyscallIntResult(qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD, long(dir),
                                                QLIBC_O_WRONLY | QLIBC_O_APPEND, 0));
    dir[n] = 0;
    if (log < 0) return -1;
  }
  int dfd = qlibc_open(dir, QLIBC_O_RDONLY | QLIBC_O_DIRECTORY | kONofollow, 0);
  if (dfd < 0) {
    if (log >= 0) qlibc_close(log);
    return -1;
  }
  if (log < 0)
    log = qlibc_SyscallIntResult(qlibc_syscall4(QLIBC_SYS_openat, dfd, long(kZorCurrentLog),
                                                QLIBC_O_WRONLY | QLIBC_O_APPEND, 0));
  if (log < 0) {
    qlibc_close(dfd);
    return -1;
  }
  const char* exe = gZorGuestExeHostPath;
  const size_t p = qlibc_strlen(gZorImageRoot);
  // Only a path inside the image loses the prefix (not /imgx beside /img).
  if (p > 0 && qlibc_memcmp(exe, gZorImageRoot, p) == 0 && (exe[p] == '/' || exe[p] == 0)) exe += p;
  struct {
    const void* base;
    size_t length;
  } iov[2] = {{exe, qlibc_strlen(exe)}, {"\n", 1}};
  long r = qlibc_SyscallResult(qlibc_syscall3(kSysWritev, log, long(iov), 2));
  qlibc_close(log);
  qlibc_close(dfd);
  return r < 0 ? -1 : 0;
}

void zor_DumpMemUsageAtExit() {
  // Readable by anyone who may read the log directory, writable by its owner only.
  int fd = qlibc_open(kZorMemUsageLog, QLIBC_O_WRONLY | QLIBC_O_APPEND | QLIBC_O_CREAT, 0644);
  if (fd < 0) {
    qlog_PrintVerbose("Failed to open memory usage log file (errno == %d)\n", qlibc_errno());
    return;
  }
  zor_WriteMemUsageReport(fd);
  qlibc_close(fd);
}

void zor_WriteMemUsageReport(int fd) {
  static const bool host_row = [] {
    gZorMemUsageAreas[kMemHostMman].base_ = mman_GetLowLevelManager()->base_;
    gZorMemUsageAreas[kMemHostMman].size_ = kMmanReservationSize;
    return true;
  }();
  (void)host_row;
  char text[4096];
  struct {
    long sec, usec;
  } tv = {0, 0};
  qlibc_syscall2(kSysGettimeofday, long(&tv), 0);
  int n = qlibc_snprintf(text, sizeof text, "%d [%6d] %-90s\n", int(tv.sec),
                         int(qlibc_syscall0(QLIBC_SYS_getpid)), gZorGuestExeHostPath);
  WriteRetrying(fd, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
  size_t total = 0;
  for (zor_MemUsageArea& a : gZorMemUsageAreas) {
    if (MeasureArea(&a)) {
      n = qlibc_snprintf(text, sizeof text, "%s: %9zd Kb ", a.name_, a.resident_kb_);
      total += a.resident_kb_;
    } else {
      n = qlibc_snprintf(text, sizeof text, "  %s: FAILED TO ACQUIRE ", a.name_);
    }
    WriteRetrying(fd, text, size_t(n));
  }
  n = qlibc_snprintf(text, sizeof text, "TOTAL: %12zd Kb\n", total);
  WriteRetrying(fd, text, size_t(n));
}

void zor_SigfpeExitHook() {
#if defined(__aarch64__)
  uint64_t fpsr;
  asm volatile("mrs %0, fpsr" : "=r"(fpsr));
  // OFC (bit 2) or UFC (bit 3): the guest would have died of SIGFPE.
  if (fpsr & 0xc)
    for (;;) qlibc_syscall1(QLIBC_SYS_exit_group, 136);
#endif
}

int zor_FormatHomeSubdirPath(char* buffer, const char* format, ...) {
  int n = qlibc_snprintf(buffer, 4096, "%s/%s/", gZorImageRoot, ".corvane");
  if (n < 0) return -QLIBC_EINVAL;
  if (n > 4095) return -kEnametoolong;
  va_list ap;
  va_start(ap, format);
  int m = qlibc_vsnprintf(buffer + n, size_t(4096 - n), format, ap);
  va_end(ap);
  if (m < 0) return -QLIBC_EINVAL;
  if (m >= 4096 - n) return -kEnametoolong;
  return n + m;
}
