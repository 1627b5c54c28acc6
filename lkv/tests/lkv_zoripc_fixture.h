#pragma once
// The process set-up of the VFS unit tests: the runtime's static objects and memory
// reservation, and the inter-process block at an address qemu-user can map.
#include "lkv/lkv_zoripc.h"

constexpr uint64_t kZtZoripcTestAddress = 0x3e0000000000ull;
// Maps the block (once) and gives it the magic and version; false when it cannot be mapped.
bool zt_MapZoripcBlock();
// Lock order, static objects and the low-level memory reservation; false when the
// reservation cannot be mapped.
bool zt_SetUpRuntimeStatics();
