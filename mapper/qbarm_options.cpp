#include "mapper/qbarm_options.h"

#include "mapper/qbarm_itrace.h"

#include "option/option.h"

bool qbarm_ProfileEnabled() { return option_GetBoolValue(OPTION_ID_profile_enabled); }
bool qbarm_LdStAddrOptDisabled() { return option_GetBoolValue(OPTION_ID_disable_ldst_addr_opt); }
bool qbarm_FastMath() { return option_GetBoolValue(OPTION_ID_fast_math); }
// Only translations made while tracing is on carry the recording.
bool qbarm_TraceEnabled() { return gQbarmTraceFlushStub != 0 && option_GetBoolValue(OPTION_ID_trace_ip); }
bool qbarm_TraceMemEnabled() { return qbarm_TraceEnabled() && option_GetBoolValue(OPTION_ID_trace_mem); }
