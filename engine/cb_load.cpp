#include "engine/cb_load.h"

#include "apl/apl_procfiles.h"
#include "apl/apl_statics.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkvbase/lkv_mman.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"
#include "regions/cb_storage.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tsp/tsp_model.h"

bool gCbStorageDisabled;

namespace {

constexpr uint32_t kPathBytes = 4097;

// The storage files whose regions this process installed: the program's and its
// interpreter's, a few more at most.
constexpr uint32_t kUsedFiles = 4;
struct UsedFile {
  char name_[kCbNameBytes];
  uint64_t dev_, ino_;
};
UsedFile gUsedFiles[kUsedFiles];
uint32_t gUsedCount;
bool gQuarantined;
// A fault in stored code not yet shown to be the program's own, and where it was.
bool gSuspect;
uint64_t gSuspectRip;
// Faults in stored code taken again: each drops the translation it struck, so a program's
// own fault comes back in stored code only as often as stored regions overlap there.
uint32_t gRetried;
constexpr uint32_t kMaxRetried = 8;
bool gExitHandlerSet;

void SettleAtExit(void*) {
  if (gSuspect) cb_QuarantineStoredRegions("a fault in their code that code translated afresh did not take");
}

void QuarantineOnFatal() { cb_QuarantineStoredRegions("a fatal error of the runtime"); }

void RememberUsedFile(const cb_LoadResult& r) {
  if (r.installed_ == 0 || r.name_ == nullptr || gUsedCount == kUsedFiles) return;
  UsedFile& u = gUsedFiles[gUsedCount];
  qlibc_memcpy(u.name_, r.name_, sizeof u.name_);
  u.dev_ = r.dev_;
  u.ino_ = r.ino_;
  ++gUsedCount;
  gQlogFatalHook = QuarantineOnFatal;
}

bool InstallStored(void*, uint8_t* image, uint32_t, const rgnacq_GuestRange* ranges, uint32_t rangeCount,
                   const uint8_t* code, uint32_t) {
  // A stored region compiled for the executable at another address (a PIE, a library)
  // fails the cache's check of its guest code and is only counted.
  if (!rgnacq_InstallCheckedRegion(image, ranges, rangeCount, code, true)) {
    qlog_PrintVerbose("cb_LoadAllRegionsForElf: region was NOT added to TCache.\n");
    return false;
  }
  for (uint32_t i = 0; i < rangeCount; ++i)
    qlog_PrintVerbose("Stored region guest range: 0x%llx-0x%llx\n", (unsigned long long)ranges[i].first_,
                      (unsigned long long)ranges[i].last_);
  return true;
}

void LoadStoredRegions(uint64_t address) {
  static char guest[kPathBytes], host[kPathBytes], dir[kPathBytes];
  guest[0] = 0;
  lkv_VmaFileInfo info{};
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_loader", __LINE__);
  if (gLkvGuestMman.getVmaFileInfo(address, &info) != 0 && info.guest_path != nullptr)
    info.guest_path->copyText(guest, sizeof guest);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  rgnacq_ReleaseFileInfo(&info);
  if (guest[0] == 0 || gLkvSubstitutedFSPaths.getPathPrefix(guest, host, kPathBytes, true) < 0) return;
  if (zor_FormatHomeSubdirPath(dir, "codebase") <= 0) return;
  const cb_LoadResult r = cb_LoadStoredRegions(dir, host, InstallStored, nullptr, &gCbStorageDisabled);
  if (r.installed_ != 0 || r.refused_ != 0)
    qlog_PrintVerbose("Stored regions of %s: %u installed, %u not added.\n", host, r.installed_, r.refused_);
  if (r.failure_ != nullptr) qlog_PrintVerbose("Code-block storage turned off: %s.\n", r.failure_);
  RememberUsedFile(r);
}

}  // namespace

void cb_QuarantineStoredRegions(const char* what) {
  if (gUsedCount == 0 || gQuarantined) return;
  gQuarantined = true;
  gCbStorageDisabled = true;
  for (uint32_t i = 0; i < gUsedCount; ++i)
    if (cb_DropStorageFile(gUsedFiles[i].name_, gUsedFiles[i].dev_, gUsedFiles[i].ino_))
      qlog_PrintVerbose("Stored regions dropped after %s: %s removed.\n", what, gUsedFiles[i].name_);
}

bool cb_SuspectStoredRegions(uint64_t guestRip) {
  if (++gRetried > kMaxRetried) {
    cb_QuarantineStoredRegions("repeated faults in their code");
    return false;
  }
  if (gUsedCount == 0 || gQuarantined) return true;
  // A second fault in stored code elsewhere, before the first was cleared: not a program's
  // one fault taken again.
  if (gSuspect && guestRip != gSuspectRip) {
    cb_QuarantineStoredRegions("faults in their code");
    return true;
  }
  gSuspect = true;
  gSuspectRip = guestRip;
  if (!gExitHandlerSet) {
    gExitHandlerSet = true;
    qlibc_atexit(SettleAtExit, nullptr, nullptr);
  }
  qlog_PrintVerbose("Fault in stored code at 0x%llx: taken again without it.\n", (unsigned long long)guestRip);
  return true;
}

bool cb_StoredRegionsSuspect() { return gSuspect; }

void cb_NoteFault(uint64_t guestRip) {
  if (!gSuspect || guestRip != gSuspectRip) return;
  gSuspect = false;
  qlog_PrintVerbose("Fault at 0x%llx taken again by code translated afresh: the program's own, stored regions kept.\n",
                    (unsigned long long)guestRip);
}

namespace {

// An executable segment's stored regions wait for the segment mapped after it: a region may
// hold the bytes of a jump table in the read-only data that follows the code, and a page it
// holds must be mapped when it is installed.
bool gPendingLoad;
uint64_t gPendingAddress;

}  // namespace

void cb_LoadPendingStoredRegions() {
  if (!gPendingLoad) return;
  gPendingLoad = false;
  if (!gCbStorageDisabled) LoadStoredRegions(gPendingAddress);
}

void cb_LoadAllRegionsForElf(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr) {
  lkv_MapElfSegment(fd, address, phdr);
  // A segment with no file part maps nothing and has no stored code.
  if ((address & (kLkvPageSize - 1)) + phdr.p_filesz == 0) return;
  cb_LoadPendingStoredRegions();
  if ((phdr.p_flags & LKV_PF_X) == 0 || !option_GetBoolValue(OPTION_ID_cb) || gCbStorageDisabled) return;
  gPendingLoad = true;
  gPendingAddress = address;
}
