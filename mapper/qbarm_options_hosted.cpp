#include "mapper/qbarm_cgdump.h"
#include "mapper/qbarm_options.h"

bool qbarm_ProfileEnabled() { return false; }
bool qbarm_LdStAddrOptDisabled() { return false; }
bool qbarm_FastMath() { return false; }
bool qbarm_TraceEnabled() { return false; }
bool qbarm_TraceMemEnabled() { return false; }

// No dump files in the hosted tree.
void qbarm_DumpCompiledBlock(qir_Block*, const rgnacq_CompiledRegion*) {}
