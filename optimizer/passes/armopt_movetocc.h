#pragma once
// Values that only leave the region: "qg2vreg" gives a guest-register value that ordinary
// opers and exits' compensation code read a virtual register of its own (the exits write the
// guest register back), and "move_to_cc" moves an oper whose results only exits' compensation
// code reads into that code, off the main path. Both run between armopt_RebuildDefUse and
// armopt_SweepDeadOpers.
#include <stdint.h>

struct armir_Region;
struct armir_Oper;
struct armopt_ExitLiveState;

// The oper's source operands that need a scratch register inside compensation code: V
// registers, and guest registers without a host register of their own unless the operand is
// a carrier bound to that same guest register.
uint32_t armopt_CountPendingUses(const armir_Region* region, const armir_Oper* oper);
// The body of "move_to_cc": the links must have been rebuilt with the exits as users and the
// graph numbered.
void armopt_MoveToCc(armopt_ExitLiveState* state);

// The pipeline's stages, on a region that is armir in def-use form (others are left alone).
// "qg2vreg" runs its body only with "qg2vreg" in the --true= list.
void armopt_Qg2VregStage(armir_Region* region);
void armopt_MoveToCcStage(armir_Region* region);
