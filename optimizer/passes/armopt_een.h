#pragma once
// Empty node elimination (stage "een"): a node left with no work by the earlier stages (no
// oper, or one unconditional branch, cbranch, leave or cleave) is merged into its successor.
// Its predecessors lead to the successor directly, the phis of both are rewired, and the
// dominator tree and loop information stay valid where they were valid.

struct armir_Region;

void armopt_Een(armir_Region* region);
