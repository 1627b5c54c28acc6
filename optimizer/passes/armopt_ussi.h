#pragma once
// The stage "ussi": a write of a guest SIMD register that a later write in the same node
// overwrites completely, and that is read in between only by opers reading no more bytes
// than were written, leaves the main path. Its readers read its source instead, and every
// oper in between that can leave the region gets a copy of the write in its compensation
// code, so the guest register is right wherever the region is left.
struct armir_Region;

void armopt_Ussi(armir_Region* region);
