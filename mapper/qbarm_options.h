#pragma once
// The options the block mapper reads. In the runtime they come from the option table; a
// hosted build (the differential tests) has no option table and maps with the defaults.

bool qbarm_ProfileEnabled();
bool qbarm_LdStAddrOptDisabled();
bool qbarm_FastMath();
// Instruction traces: translations record each executed guest instruction.
bool qbarm_TraceEnabled();
// With `--trace-mem` too: and the first guest memory access of each.
bool qbarm_TraceMemEnabled();
