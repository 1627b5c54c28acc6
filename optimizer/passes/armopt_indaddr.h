#pragma once
// Address induction, before def-use: in a one-node innermost loop that steps a guest
// register i by a constant c and reads it only as the index of accesses [b + i] (b invariant)
// and in a compare whose equality alone is tested, the accesses walk a pointer q = b0 + i
// instead. The first access, a load from [b0 + i], becomes a post-indexed load from [q] (q
// advances by c), the others [q + (b - b0 - c)], the compare q against its bound plus b0.
// The guest register itself is written from q (i = q - b0, or q - b0 - c between the load and
// the step), each write read only by the exits that follow it, where move_to_cc takes it into
// their compensation code; the loop's successors in the region write it on their way in.
struct armir_Region;

// Every qualifying loop of the region, rewritten. The loop information must be present.
void armopt_InductAddresses(armir_Region* region);
