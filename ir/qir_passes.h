#pragma once
// The block passes the translation driver runs between decoding and mapping.
#include "ir/qir.h"

// Dead-flags elimination: walks the block backwards with the set of live flags, leaves on
// every flag-defining oper the flags still needed after it (on `enter`: the flags live at
// the trace entry), and deletes flag computations that produce nothing needed and pure
// opers whose virtual-register result is unused. Phase name "DFE". It deletes no oper that
// ends an address-folding region, so the builders' record of them stays whole.
void qir_DFE(qir_Block* block);

// Address folding: within each region (cut at macrocalls, atomics, control transfers and
// rep strings) makes address computations that differ in a small displacement, a base or
// an index reuse one shared value, with at most 6 shared values open at once. Phase name
// "AddrFold". An address user of a kind the front end never produces is fatal. It visits
// only the regions the builders recorded as holding two leas of one class (most blocks
// have none); when the record overflowed, or was cleared, it scans the block. Code that
// rewrites opers in place other than by deleting them, or deletes an oper that ends a
// region, must clear block->foldRecordOk_; the pass clears it too, so a second run scans.
void qir_AddrFold(qir_Block* block);
