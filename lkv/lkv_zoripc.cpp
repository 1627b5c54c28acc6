// The address of the inter-process block, alone in its file so that a unit test can link
// an address qemu-user can map instead.
#include "lkv/lkv_zoripc.h"

extern "C" const uint64_t kZoripcBlockAddress = 0x880000000000ull;
