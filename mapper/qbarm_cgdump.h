#pragma once
// The "CG" phase dump of a mapped block (option phase_print): the block's listing with its
// host code, then the comp code of every CompCode entry, in a dump file of its own next to
// the QIR phase dumps. A hosted build has no dump files and writes nothing.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/rgnacq_image.h"

// Writes the dump when phase_print is set, the block's start address is not 0 and the list
// of dump addresses is empty or holds it; raises the block's dump counter when it writes.
void qbarm_DumpCompiledBlock(qir_Block* block, const rgnacq_CompiledRegion* image);
