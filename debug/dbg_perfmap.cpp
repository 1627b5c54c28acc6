#include "debug/dbg_perfmap.h"

#include "apl/apl_statics.h"
#include "cache/tc_diaghooks.h"
#include "lkv/lkv_hifd.h"
#include "lkvbase/lkv_mman.h"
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

constexpr int kExclusive = 0200;  // O_EXCL
constexpr long kSysFtruncate = 46;
constexpr int kCreateFlags =
    QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_TRUNC | kNoFollow | QLIBC_O_CLOEXEC | kExclusive;
constexpr uint32_t kModulePath = 4096;

int Pid() { return int(qlibc_syscall0(QLIBC_SYS_getpid)); }

void MapPath(char* path, uint32_t size) { qlibc_snprintf(path, size, "%s/perf-%d.map", "/tmp", Pid()); }

// The module of a guest address: the base name of the file mapped there with everything
// but letters and digits made '_', or "anonymous". The caller holds the guest memory lock.
void ModuleName(uint64_t guest, char* out, uint32_t size) {
  lkv_VmaFileInfo info = {};
  info.guest_path = nullptr;
  const char* name = "anonymous";
  char path[kModulePath];
  if (gLkvGuestMman.getVmaFileInfo(guest, &info) != 0 && info.guest_path != nullptr) {
    const uint32_t n = info.guest_path->copyText(path, sizeof path);
    lkv_SharedPath::release(&info.guest_path);
    uint32_t base = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (path[i] == '/') base = i + 1;
    for (uint32_t i = base; i < n; ++i) {
      const char c = path[i];
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum) path[i] = '_';
    }
    if (base < n) name = path + base;
  }
  qlibc_snprintf(out, size, "%s", name);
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

int dbg_PerfMapDumper::openMapFile(int slot) {
  char path[256];
  MapPath(path, sizeof path);
  if (qlibc_unlink(path) == 0) qlog_Print(" ***** Unlinked previous map %s *****\n", path);
  // O_EXCL: a file that appears between the unlink and here is someone else's, not ours to
  // write.
  const int fd = qlibc_open(path, kCreateFlags, 0444);
  if (fd < 0) {
    fd_ = -1;
    qlog_Print("dbg_PerfMapDumper: Cannot open perf dump file'%s'; errno == %d\n", path,
               qlibc_errno());
    return -1;
  }
  // The guest must neither see nor close the map's descriptor.
  if (keepLow_) fd_ = fd;
  else fd_ = slot < 0 ? gLkvHiFd.moveHigh(fd, true) : gLkvHiFd.moveToFd(fd, slot);
  qlog_Print("\n ***** Please, remove %s when it becomes unneeded *****\n\n", path);
  return 0;
}

void dbg_PerfMapDumper::init() {
  enabled_ = option_GetBoolValue(OPTION_ID_dump_bt_map_for_perf) ? 1 : 0;
  if (!enabled_) return;
  if (openMapFile(-1) != 0) zor_Error("dbg_perfmap", 157, "dbg_PerfMapDumper::init(): failed to create file.\n");
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 160);
  bufferAllStubsLocked();
  tsp_ReleaseLock(&gAplDbgLock);
  qlibc_atexit(FlushAtExit, nullptr, nullptr);
}

int dbg_PerfMapDumper::enableForTest() {
  // As start-up would have: the code cache's lines come here.
  dbg_PerfMapInstallHooks();
  used_ = 0;
  overflows_ = 0;
  enabled_ = 1;
  keepLow_ = 1;
  if (openMapFile(-1) != 0) return -1;
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 0);
  bufferAllStubsLocked();
  tsp_ReleaseLock(&gAplDbgLock);
  return 0;
}

void dbg_PerfMapDumper::writeOutLocked() {
  if (fd_ >= 0 && used_ > 0) WriteAll(fd_, text_, used_);
  used_ = 0;
}

void dbg_PerfMapDumper::bufferStubLocked(uint64_t address, uint32_t size, const char* name) {
  char clean[kDbgPerfMapLineLimit];
  uint32_t i = 0;
  for (; name[i] && i + 1 < sizeof clean; ++i) clean[i] = name[i] == ' ' ? '_' : name[i];
  clean[i] = 0;
  if (used_ >= kWriteOutThreshold) writeOutLocked();
  const int n = qlibc_snprintf(text_ + used_, kDbgPerfMapLineLimit, "%lx %x %s\n",
                               (unsigned long)address, size, clean);
  if (n > 0) used_ += uint32_t(n) < kDbgPerfMapLineLimit ? uint32_t(n) : kDbgPerfMapLineLimit - 1;
  noteCodeLocked(address + size);
}

void dbg_PerfMapDumper::bufferAllStubsLocked() {
  for (uint32_t i = 0; i < stubCount_; ++i)
    bufferStubLocked(stubs_[i].address_, stubs_[i].size_, stubs_[i].name_);
}

void dbg_PerfMapDumper::addStub(uint64_t address, uint32_t size, const char* name) {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 0);
  if (stubCount_ < kDbgPerfMapStubs) stubs_[stubCount_++] = {address, size, name};
  if (enabled_) bufferStubLocked(address, size, name);
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::addTranslation(uint64_t guest, uint64_t host, uint32_t size,
                                       uint64_t compHost, uint32_t compSize, bool isTrace) {
  char module[kModulePath];
  ModuleName(guest, module, sizeof module);
  const char* kind = isTrace ? "trace" : "region";
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 286);
  if (used_ >= kWriteOutThreshold) writeOutLocked();
  // perf reads "START SIZE name": the compensation code gets its size like the code, or
  // its line would name a zero-size symbol after the first letter of the name.
  const int n = qlibc_snprintf(text_ + used_, kDbgPerfMapLineLimit,
                               "%lx %x %s_%016llx_%s\n%lx %x %s_%016llx_%s_compcode\n",
                               (unsigned long)host, size, kind, (unsigned long long)guest, module,
                               (unsigned long)compHost, compSize, kind, (unsigned long long)guest,
                               module);
  if (n > 0) used_ += uint32_t(n) < kDbgPerfMapLineLimit ? uint32_t(n) : kDbgPerfMapLineLimit - 1;
  noteCodeLocked(host + size);
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::dumpCode() {
  char path[256];
  qlibc_snprintf(path, sizeof path, "%s/perf-%d.code", "/tmp", Pid());
  if (qlibc_unlink(path) == 0) qlog_Print(" ***** Unlinked previous code dump file %s *****\n", path);
  const int fd = qlibc_open(path, kCreateFlags, 0444);
  if (fd < 0) {
    qlog_Print("dbg_PerfMapDumper: Cannot open code dump file '%s'; errno == %d\n", path,
               qlibc_errno());
    return;
  }
  qlog_Print("\n ***** Please, remove %s when it becomes unneeded *****\n\n", path);
  const uint64_t base = codeBase_;
  WriteAll(fd, reinterpret_cast<const char*>(&base), sizeof base);
  if (codeEnd_ > base)
    WriteAll(fd, reinterpret_cast<const char*>(uintptr_t(base)), uint32_t(codeEnd_ - base));
  qlibc_close(fd);
}

void dbg_PerfMapDumper::cacheOverflow(int pid) {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 360);
  const int32_t survive = option_GetIntValue(OPTION_ID_survive_overflows);
  const bool counted = option_IsIntValueSet(OPTION_ID_survive_overflows);
  if (counted && overflows_ >= survive) {
    tsp_ReleaseLock(&gAplDbgLock);
    zor_Error("dbg_perfmap", 376, " ***** Pid %d can't survive another cache overflow *****\n", pid);
  }
  if (counted) ++overflows_;
  qlog_Print(" ***** Translation cache overflow - map file for pid %d was truncated *****\n", pid);
  // The removed translations' addresses are reused: the map starts empty, at offset 0 (a
  // truncation alone would leave the file position behind, and the next write would leave
  // a run of zero bytes), and the buffered lines of removed code go too.
  if (fd_ >= 0) {
    qlibc_syscall2(kSysFtruncate, fd_, 0);
    qlibc_lseek(fd_, 0, QLIBC_SEEK_SET);
  }
  used_ = 0;
  // The stubs stay where they are: their lines start the new map.
  bufferAllStubsLocked();
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::prepareFork() {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 400);
  writeOutLocked();
  tsp_ReleaseLock(&gAplDbgLock);
  qlog_Print("dbg_PerfMapDumper: prepare for fork(); parent pid == %d\n", Pid());
}

void dbg_PerfMapDumper::afterFork() {
  const int pid = Pid();
  qlog_Print("dbg_PerfMapDumper: bootstrap after fork(); child pid == %d\n", pid);
  const int slot = keepLow_ ? -1 : fd_;
  const long parent = qlibc_syscall1(QLIBC_SYS_dup, fd_);
  if (qlibc_IsSyscallError(parent)) {
    qlog_Print("dbg_PerfMapDumper: failed to dup() parent's descriptor. Child's bt map file may be incorrect.");
    if (openMapFile(slot) != 0) qlog_Print("dbg_PerfMapDumper Failed to reinitialize after fork().");
    return;
  }
  const int old = fd_;
  if (openMapFile(slot) != 0) {
    qlog_Print("dbg_PerfMapDumper Failed to reinitialize after fork().");
  } else {
    if (keepLow_) qlibc_close(old);
    qlibc_lseek(int(parent), 0, QLIBC_SEEK_SET);
    if (qlibc_CopyFdToFd(int(parent), fd_) != 0)
      qlog_Print("dbg_PerfMapDumper: afterFork(): failed to duplicate bt map file; child pid == %d; errno == %d\n",
                 pid, qlibc_errno());
  }
  qlibc_close(int(parent));
}

void dbg_PerfMapDumper::flushText() {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 435);
  writeOutLocked();
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapDumper::flush() {
  tsp_AcquireLock(&gAplDbgLock, "dbg_perfmap", 388);
  writeOutLocked();
  dumpCode();
  if (fd_ >= 0) qlibc_close(fd_);
  fd_ = -1;
  enabled_ = 0;
  tsp_ReleaseLock(&gAplDbgLock);
}

void dbg_PerfMapInstallHooks() {
  gTcDiagHooks.perfMapOn = [] { return gDbgPerfMap.enabled(); };
  gTcDiagHooks.perfMapCodeBase = [](uint64_t base) { gDbgPerfMap.setCodeBase(base); };
  gTcDiagHooks.perfMapStub = [](uint64_t address, uint32_t size, const char* name) {
    gDbgPerfMap.addStub(address, size, name);
  };
  gTcDiagHooks.perfMapTranslation = [](uint64_t guest, uint64_t host, uint32_t size,
                                       uint64_t compHost, uint32_t compSize, bool isTrace) {
    gDbgPerfMap.addTranslation(guest, host, size, compHost, compSize, isTrace);
  };
  gTcDiagHooks.perfMapOverflow = [](int pid) { gDbgPerfMap.cacheOverflow(pid); };
  gTcDiagHooks.perfMapFlush = [] {
    if (gDbgPerfMap.enabled()) gDbgPerfMap.flushText();
    gDbgPerfMap.dumpCode();
  };
  gTcDiagHooks.perfMapPrepareFork = [] { gDbgPerfMap.prepareFork(); };
  gTcDiagHooks.perfMapAfterFork = [] { gDbgPerfMap.afterFork(); };
}
