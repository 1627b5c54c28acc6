#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_segmentbase.h"
#include "lkv/lkv_syscall.h"
#include "lkvbase/lkv_x86segments.h"
#include "msem/msem_segment.h"

namespace {

constexpr uint64_t kArchSetGs = 0x1001, kArchSetFs = 0x1002, kArchGetFs = 0x1003, kArchGetGs = 0x1004;
constexpr long kEperm = -1;
// The kernel refuses a base at or above the top of user space (the last page below 2^47
// included), so no guest can point FS or GS at a non-canonical or runtime address by it.
constexpr uint64_t kUserSpaceTop = 0x7ffffffff000ull;

}  // namespace

void lkv_SysArchPrctl() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t code = lkv_SyscallArg(c, 0), arg = lkv_SyscallArg(c, 1);
  long result = kLkvEinval;
  switch (code) {
    case kArchSetGs:
    case kArchSetFs:
      if (arg >= kUserSpaceTop) {
        result = kEperm;
        break;
      }
      result = code == kArchSetFs ? lkv_X86SetSegmentBase(arg, kMsemSegmentFs, kLkvFsSelector)
                                  : lkv_X86SetSegmentBase(arg, kMsemSegmentGs, kLkvGsSelector);
      break;
    case kArchGetFs:
    case kArchGetGs: {
      const uint64_t base = code == kArchGetFs ? c->fs_.base_ : c->gs_.base_;
      result = lkv_CopyToGuest(arg, &base, sizeof base) == 0 ? 0 : kLkvEfault;
      break;
    }
    default:
      break;
  }
  lkv_SetSyscallResult(result);
}
