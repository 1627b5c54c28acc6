// Phase dumps and listings.
#include "optimizer/driver/armopt_dump.h"

#include "optimizer/armir_region.h"
#include "option/option.h"

void armopt_DumpPhase(armir_Region* region, const char* phase) {
  (void)phase;
  if (option_GetBoolValue(OPTION_ID_opt_dump)) ++region->phaseCounter_;
}

void armopt_PrintGuestCode(const armir_Region*, qlibc_FILE*) {}
void armopt_PrintMainCode(const armir_Region*, qlibc_FILE*) {}
void armopt_PrintCompCode(const armir_Region*, qlibc_FILE*) {}
