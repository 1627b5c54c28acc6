#include "debug/dbg_perfmap.h"

#include "apl/apl_statics.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

dbg_PerfMapDumper gDbgPerfMap;

namespace {

constexpr int kNoFollow = 0100000;  // O_NOFOLLOW (generic Linux value, as on AArch64)
constexpr uint32_t kWriteOutThreshold = kDbgPerfMapBufferBytes - kDbgPerfMapLineLimit + 1;
static_assert(kWriteOutThreshold == 523265);

void MapPath(char* path, uint32_t size) {
  qlibc_snprintf(path, size, "%s/perf-%d.map", "/tmp", int(qlibc_syscall0(QLIBC_SYS_getpid)));
}

void FlushAtExit(void*) { gDbgPerfMap.flush(); }

// Writes all of buf, retrying on EINTR; a failure leaves the map incomplete.
void WriteAll(int fd, const char* buf, uint32_t n) {
  while (n > 0) {
    const long w = qlibc_write(fd, buf, n);
    if (w < 0) {
      if (qlibc_errno() == 4 /* EINTR */) continue;
      return;
    }
    buf += w;
    n -= uint32_t(w);
  }
}

}  // namespace

int dbg_PerfMapDumper::openMapFile(int) {
  char path[256];
  MapPath(path, sizeof path);
  if (qlibc_unlink(path) == 0) qlog_Print(" ***** Unlinked previous map %s *****\n", path);
  fd_ = qlibc_open(path, QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC | kNoFollow | QLIBC_O_CLOEXEC,
                   0444);
  if (fd_ < 0) {
    fd_ = -1;
    qlog_Print("dbg_PerfMapDumper: Cannot open perf dump file'%s'; errno == %d\n", path,
               qlibc_errno());
    return -1;
  }
  qlog_Print("\n ***** Please, remove %s when it becomes unneeded *****\n\n", path);
  return 0;
}

void dbg_PerfMapDumper::init() {
  enabled_ = option_GetBoolValue(OPTION_ID_dump_bt_map_for_perf) ? 1 : 0;
  if (!enabled_) return;
  if (openMapFile(-1) != 0) zor_Error("dbg_perfmap", 157, "dbg_PerfMapDumper::init(): failed to create file.\n");
  qlibc_atexit(FlushAtExit, nullptr, nullptr);
}

int dbg_PerfMapDumper::enableForTest() {
  used_ = 0;
  enabled_ = 1;
  return openMapFile(-1);
}

void dbg_PerfMapDumper::writeOutLocked() {
  if (fd_ >= 0 && used_ > 0) WriteAll(fd_, text_, used_);
  used_ = 0;
}

void dbg_PerfMapDumper::addStub(uint64_t address, uint32_t size, const char* name) {
  char clean[kDbgPerfMapLineLimit];
  uint32_t i = 0;
  for (; name[i] && i + 1 < sizeof clean; ++i) clean[i] = name[i] == ' ' ? '_' : name[i];
  clean[i] = 0;
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 0);
  if (used_ >= kWriteOutThreshold) writeOutLocked();
  const int n = qlibc_snprintf(text_ + used_, kDbgPerfMapLineLimit, "%lx %x %s\n",
                               (unsigned long)address, size, clean);
  if (n > 0) used_ += uint32_t(n) < kDbgPerfMapLineLimit ? uint32_t(n) : kDbgPerfMapLineLimit - 1;
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::flushText() {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 435);
  writeOutLocked();
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::flush() {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 388);
  writeOutLocked();
  if (fd_ >= 0) qlibc_close(fd_);
  fd_ = -1;
  enabled_ = 0;
  tsp_ReleaseLock(&gAplDbgLock);
}
