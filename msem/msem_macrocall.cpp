#include "msem/msem_macrocall.h"

uint64_t gMacrocallTable[kMsemMacrocallCount];
