#pragma once
// The values that leave the region through its exits, made visible to the def-use links:
// before a stage that moves work towards the exits, the links and phis are built again from
// scratch with an exit use (euse) wherever control can leave and a compensation-code
// carrier for every guest register the region writes; after it, what was added only for
// that (and what it left redundant) goes again. The two calls always come in pairs.
#include <stdint.h>

struct armir_Region;
struct armir_Cfg;
struct armir_WorkNode;

struct armopt_ExitLiveState {
  armir_Region* region_;
  armir_Cfg* graph_;
  armir_WorkNode* euses_;       // the euse opers the rebuild created
  armir_WorkNode* exits_;       // the opers with compensation code
  armir_WorkNode* guestRegs_;   // written guest register numbers, 61 down to 0
  bool valid_;
  bool built_;

  void init(armir_Region* region);
  // Gives the three lists' nodes back to the work-list pool.
  void freeLists();
};

// Clears every link and phi, then builds them again with the exit uses and carriers above.
void armopt_RebuildDefUse(armopt_ExitLiveState* state);
// Deletes the exit uses, drops the carriers of guest registers whose value is still the
// register itself (nothing to write back), and the phis that are dead now.
void armopt_SweepDeadOpers(armopt_ExitLiveState* state);
