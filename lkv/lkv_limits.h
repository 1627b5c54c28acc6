#pragma once
// Limits shared by the kernel-virtualisation headers.
#include <stdint.h>

// The longest path the guest can pass, with its NUL.
inline constexpr uint32_t kLkvPathMax = 4096;
