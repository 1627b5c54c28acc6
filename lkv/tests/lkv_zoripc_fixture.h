#pragma once
// The inter-process block of a unit test, at an address qemu-user can map.
#include "lkv/lkv_zoripc.h"

constexpr uint64_t kZtZoripcTestAddress = 0x3e0000000000ull;
// Maps the block (once) and gives it the magic and version; false when it cannot be mapped.
bool zt_MapZoripcBlock();
