/*
 * Serves reads of guest code: an address inside the vsyscall page is answered from a stub table
 * built at compile time, and any other address is read directly as a host pointer.
 */
#include "lkv/lkv_kuser.h"

#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t kVsyscallNumbers[kLkvVsyscallSlots] = {96, 201, 309};  // gettimeofday, time, getcpu

constexpr lkv_VsyscallCode BuildSlots() {
  lkv_VsyscallCode s{};
  for (uint32_t i = 0; i < kLkvVsyscallSlots; ++i) lkv_WriteSyscallStub(s.slot[i], kVsyscallNumbers[i]);
  return s;
}
constexpr lkv_VsyscallCode kBuiltSlots = BuildSlots();

}  // namespace

const lkv_VsyscallCode gLkvVsyscallCode = kBuiltSlots;

size_t lkv_ReadFromKUserPage(void* dst, uint64_t address, size_t length) {
  if (address >= kLkvVsyscallPage && address - kLkvVsyscallPage < kLkvPageSize) {
    const uint64_t offset = address - kLkvVsyscallPage;
    const uint64_t slot = offset / kLkvVsyscallStubStride;
    const uint64_t at = offset % kLkvVsyscallStubStride;
    if (slot >= kLkvVsyscallSlots || at >= kLkvVsyscallStubBytes)
      zor_Error("lkv_kuser_x86_64", __LINE__, "lkv_ReadFromKUserPage: invalid address of kuser page: %lu\n",
                (unsigned long)address);
    // A read starting inside a stub stops at the stub's end: at offset 7, a request for 15 bytes
    // returns 3, so the zero padding behind the stub is not handed out as code.
    const size_t n = length < kLkvVsyscallStubBytes - at ? length : kLkvVsyscallStubBytes - at;
    qlibc_memcpy(dst, gLkvVsyscallCode.slot[slot] + at, n);
    return n;
  }
  qlibc_memcpy(dst, reinterpret_cast<const void*>(address), length);
  return length;
}
