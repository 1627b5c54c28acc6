#pragma once
// Steps of the main thread's start that tests reach on their own.
#include <stdint.h>

// Top of the guest's top-down mapping area for the guest's stack soft limit (all ones:
// unlimited, the legacy bottom-up layout), lowered by a random multiple of 2 MB when
// address-space randomisation is on.
uint64_t zor_ChooseMmapBase(uint64_t stackSoftLimit, bool aslr, uint32_t random);
// Bounds and placement of the guest address space; the bounds also go to the inter-process
// block.
void zor_InitGuestAddressSpace();
