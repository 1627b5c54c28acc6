#pragma once
// Checks of the graph-shaping stages on every region the harness compiles: after "een" the
// dominator and loop trees equal a recomputation from scratch, and after "gen_code" the
// emitted code, decoded word by word, has every edge of the graph (a branch to the
// successor's code, or a fall-through into it) and no branch or fall-through to a node that
// is not a successor.
#include <string>

struct armir_Region;
struct rgnacq_CompiledRegion;

// The first edge the code of the image's main code does not keep; empty when all hold.
std::string zt_CheckLayoutEdges(const armir_Region* r, const rgnacq_CompiledRegion* image);
// A pipeline phase observer that runs both where they apply and reports a failure of the
// current test naming the phase.
void zt_GraphStageObserver(armir_Region* r, const char* phase, bool checked, void* cookie);
