// Linked only into zoropt_dev, the test build of zoropt that takes batch mode and the dumps
// on its command line: -r, -d, --bb=, --verbose, --opt_dump with its region and phase
// lists, and the batch filters. zoropt's own command line takes external options only, and
// these are not; this build marks their rows external before the command-line walk. With
// --true=refuse_regions, or ZOROPT_REFUSE_REGIONS in its environment (the runtime's, which
// zorrun passes on: the runtime's own translator then reads no longer true list), its service
// loop refuses every region (each still cut), for measuring what the link costs the runtime
// where nothing is compiled. With ZOROPT_REPLY_DELAY_US=N in its environment, each reply is
// held back N microseconds after its region is compiled: a stress of the runtime's
// installation, which then gets regions made from code that other threads may have
// rewritten meanwhile.
#include "optimizer/driver/zor_opt_service.h"
#include "option/option.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

bool IsDevRow(const char* name) {
  static const char* const kNames[] = {"-r",          "-d",          "--bb=",
                                       "--verbose",   "--opt_dump",  "--opt_dump_rgn_list=",
                                       "--opt_dump_phase_list=",     "--opt_rgn_list=",
                                       "--opt_rgn_xlist="};
  for (const char* n : kNames)
    if (qlibc_strcmp(name, n) == 0) return true;
  return false;
}

__attribute__((constructor)) void zor_OptMarkDevOptionsExternal() {
  for (unsigned i = 0; i < gOptionTableSize; ++i) {
    option_Option& row = gOptionTable[i];
    if (row.long_name != nullptr && IsDevRow(row.long_name)) row.external |= 1;
  }
}

}  // namespace

namespace {

zor_OptOutcome RefuseRegion(rdescr_Region*, rgnacq_CompiledRegion*) {
  return {ZOR_OPT_REFUSED, "Every region refused (--true=refuse_regions)."};
}

zor_OptCompileFn gDelayedCompile;
long gReplyDelayUs;

zor_OptOutcome CompileThenWait(rdescr_Region* region, rgnacq_CompiledRegion* image) {
  const zor_OptOutcome outcome = gDelayedCompile(region, image);
  const long ts[2] = {gReplyDelayUs / 1000000, gReplyDelayUs % 1000000 * 1000};
  constexpr long kClockMonotonic = 1;
  qlibc_syscall4(QLIBC_SYS_clock_nanosleep, kClockMonotonic, 0, long(ts), 0);
  return outcome;
}

}  // namespace

zor_OptCompileFn zor_OptServeCompileFn() {
  const bool refuse = option_IsInTrueList("refuse_regions") || qlibc_getenv("ZOROPT_REFUSE_REGIONS") != nullptr;
  const zor_OptCompileFn compile = refuse ? RefuseRegion : zor_OptCompileAllStages;
  const char* delay = qlibc_getenv("ZOROPT_REPLY_DELAY_US");
  gReplyDelayUs = delay != nullptr ? qlibc_strtol(delay, nullptr, 10) : 0;
  if (gReplyDelayUs <= 0) return compile;
  gDelayedCompile = compile;
  return CompileThenWait;
}
