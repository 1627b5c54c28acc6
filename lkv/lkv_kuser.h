#pragma once
// Guest code bytes as the translator reads them: the legacy vsyscall page at
// 0xffffffffff600000 lies outside the guest's address space and is served from the
// runtime's own image of it.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_mman.h"

// The vsyscall page's three entries (gettimeofday, time, getcpu), each "mov rax, nr;
// syscall; ret", the rest int3, as the kernel's emulation lays it out.
constexpr uint32_t kLkvVsyscallStubStride = 0x400;

// Copies length guest bytes at address into dst; returns the count copied.
size_t lkv_ReadFromKUserPage(void* dst, uint64_t address, size_t length);
