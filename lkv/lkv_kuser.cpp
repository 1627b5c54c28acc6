#include "lkv/lkv_kuser.h"

#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kVsyscallNumbers[] = {96, 201, 309};  // gettimeofday, time, getcpu

uint8_t VsyscallByte(uint32_t offset) {
  const uint32_t stub = offset / kLkvVsyscallStubStride;
  const uint32_t at = offset % kLkvVsyscallStubStride;
  if (stub >= sizeof kVsyscallNumbers / sizeof kVsyscallNumbers[0] || at >= 10) return 0xcc;
  const uint32_t nr = kVsyscallNumbers[stub];
  const uint8_t code[10] = {0x48, 0xc7, 0xc0, uint8_t(nr), uint8_t(nr >> 8), 0, 0, 0x0f, 0x05, 0xc3};
  return code[at];
}

}  // namespace

size_t lkv_ReadFromKUserPage(void* dst, uint64_t address, size_t length) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (address >= kLkvVsyscallPage && address - kLkvVsyscallPage < 0x1000) {
    size_t n = 0;
    for (; n < length && address + n - kLkvVsyscallPage < 0x1000; ++n)
      out[n] = VsyscallByte(uint32_t(address + n - kLkvVsyscallPage));
    return n;
  }
  qlibc_memcpy(out, reinterpret_cast<const void*>(address), length);
  return length;
}
