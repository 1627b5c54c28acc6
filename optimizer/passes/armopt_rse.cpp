// Repeated host stores into guest-register slots. Nothing sets the flag that switches the
// elimination on, so it is not carried: the stage only checks the flag.
#include "optimizer/passes/armopt_rse.h"

#include "optimizer/armir_region.h"

bool armopt_IsGuestSlotAccess(const armir_Region* region, const armir_Oper* oper) {
  const armir_Opnd* base = oper->src1();
  const armir_Opnd* offset = oper->src2();
  if (!base || !offset) return false;
  const uint32_t k = armir_RegKindOf(base->reg_), i = armir_RegIndex(base->reg_);
  if (k != ARMIR_REG_QG || i < 24 || i > 31) return false;
  return armir_IsLiteral(offset->reg_) && region->literalOf(offset->reg_) == 0;
}

void armopt_Rse(armir_Region* region) {
  // No stage sets ARMIR_REGION_RSE and the elimination behind it is not carried: with the
  // flag or without, the region stays as it is.
  (void)region;
}
