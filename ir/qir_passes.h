#pragma once
// The block passes the translation driver runs between decoding and mapping.
#include "ir/qir.h"

// Dead-flags elimination: walks the block backwards with the set of live flags, leaves on
// every flag-defining oper the flags still needed after it (on `enter`: the flags live at
// the trace entry), and deletes flag computations that produce nothing needed and pure
// opers whose virtual-register result is unused. Phase name "DFE". On the way it records in
// the block the regions where address folding may find a pair (qir_Block::foldRegions_).
void qir_DFE(qir_Block* block);

// Address folding: within each region (cut at macrocalls, atomics, control transfers and
// rep strings) makes address computations that differ in a small displacement, a base or
// an index reuse one shared value, with at most 6 shared values open at once. Phase name
// "AddrFold". An address user of a kind the front end never produces is fatal. Right after
// qir_DFE it visits only the regions that pass recorded (most blocks have none); otherwise,
// or when opers were appended since, it scans the block. Code that rewrites opers in place
// between the two must clear block->foldRecordFor_.
void qir_AddrFold(qir_Block* block);
