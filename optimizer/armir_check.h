#pragma once
// The consistency check run after a stage: use and definition counts against a recount, use
// lists against the operands that read each oper, every oper in the list of the node it
// names, every edge in the lists of its own slot, and a dominator tree kept since its
// computation against a new one.
#include <stdint.h>

struct armir_Region;

// What the check found: how many problems, and the text of the first one.
struct armir_CheckReport {
  uint32_t problems_;
  char first_[160];
};
