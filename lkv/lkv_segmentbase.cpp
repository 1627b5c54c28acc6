#include "lkv/lkv_segmentbase.h"

#include "lkvbase/lkv_x86segments.h"
#include "msem/msem_segmentation.h"
#include "qlog/qlog.h"

int64_t lkv_X86SetSegmentBase(uint64_t address, uint32_t index, uint32_t selector) {
  lkv_ThreadGdt* gdt = lkv_CurrentThreadGdt();
  const lkv_SegmentDescriptor d = lkv_GetSegmentDescriptor(gdt, &selector);
  const uint64_t type = uint64_t(lkv_DescContents(d.flags_)) * 4 +
                        uint64_t(1 - ((d.flags_ & kLkvDescReadExecOnly) ? 1 : 0)) * 2;
  if (address > 0xffffffffull) {
    // No descriptor holds a base this wide: the register keeps the base with a selector that
    // names no descriptor, as the kernel's FS/GS base MSR writes leave it.
    msemx86_WriteSegmentRegister(index, 0, 0, 0, 0);
    msemx86_WriteSegmentRegister(index, kLkvWideBaseSelector, address, ~0ull, type);
    return 0;
  }
  if (selector != kLkvFsSelector && selector != kLkvGsSelector)
    zor_Error("lkv_x86segments", 274, "Invalid GDT entry %u set.\n", selector >> 3);
  lkv_SelectorRecord(gdt, selector)->base_addr_ = uint32_t(address);
  msemx86_SetupSSSpecialData(index, selector);
  msemx86_WriteSegmentRegister(index, selector, address, ~0ull, type);
  return 0;
}
