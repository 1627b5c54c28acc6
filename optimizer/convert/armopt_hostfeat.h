#pragma once
// Host CPU features that decide how a region may be compiled.

// Whether the host has FEAT_AFP (FPCR.AH: NaN results propagated the x86 way). zoropt reads
// it from its auxiliary vector (AT_HWCAP2), a hosted test from the FPCR; tests can force
// the answer (1 yes, 0 no, -1 the host's own).
bool armopt_HostHasAfp();
void armopt_ForceHostAfp(int value);
