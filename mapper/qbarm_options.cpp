#include "mapper/qbarm_options.h"

#include "option/option.h"

bool qbarm_ProfileEnabled() { return option_GetBoolValue(OPTION_ID_profile_enabled); }
bool qbarm_LdStAddrOptDisabled() { return option_GetBoolValue(OPTION_ID_disable_ldst_addr_opt); }
bool qbarm_FastMath() { return option_GetBoolValue(OPTION_ID_fast_math); }
