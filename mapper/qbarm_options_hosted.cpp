#include "mapper/qbarm_options.h"

bool qbarm_ProfileEnabled() { return false; }
bool qbarm_LdStAddrOptDisabled() { return false; }
bool qbarm_FastMath() { return false; }
