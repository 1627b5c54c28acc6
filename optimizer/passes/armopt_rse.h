#pragma once
// The stage "rse": repeated host stores into guest-register slots. Its work is switched by
// a region flag that no stage sets, so in the pipeline it leaves the region as it is.
#include <stdint.h>

struct armir_Oper;
struct armir_Region;

// The region flag that would switch the stage's work on.
constexpr uint32_t ARMIR_REGION_RSE = 0x20;

// Whether the oper's first source is guest register QG24 to QG31 and its second the
// literal 0.
bool armopt_IsGuestSlotAccess(const armir_Region* region, const armir_Oper* oper);
// Returns at once unless ARMIR_REGION_RSE is set; with it, still changes nothing.
void armopt_Rse(armir_Region* region);
