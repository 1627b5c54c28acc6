#pragma once
// Def-use links: every tracked use in node code and phis names the oper whose definition of
// its register reaches it, with phis where definitions meet, and without renaming anything.
// Register webs, dead-code elimination and the propagations all read these links.
struct armir_Region;

struct armir_DefUse {
  // Builds the links and phis of a region that has none yet, and sets bit 1 of its flags.
  // Every entry node gets an all-register entry definition at its start; with
  // keepEntryDefs, one that has one there already (from an earlier build) keeps it instead,
  // which defines the same registers at the same place.
  static void build(armir_Region* region, bool keepEntryDefs = false);
};
