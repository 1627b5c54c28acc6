// Linked only into zorrun_dev, the test build of zorrun that accepts the diagnostics'
// options: the system-call trace, instruction traces, the perf map, compiled-code tests and
// the debugger aids, the mapper's listings of chosen blocks (-d DIR --bb=ADDR,...), and the
// region options (verbose messages, region dumps, regions compiled at start, the optimizer's
// lists and checks, the code-block storage, the profile taken at dispatcher lookups with
// each reply awaited, which makes a run's regions independent of timing, and the profiler's
// payback and gain-watch settings), and the wait that widens the window between the drop of
// the translations under a system call's output and the kernel's write. zorrun's own
// command line takes external options only, and these are not; this build marks their rows
// external before the command-line walk.
#include "debug/dbg_cctest.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"

namespace {

bool IsDiagnosticsRow(const char* name) {
  static const char* const kPrefixes[] = {"--strace", "--trace-", "--cctest", "--async-storm", "--rgnacq_payback", "--rgnacq_gain"};
  static const char* const kNames[] = {"-t", "--dump_bt_map_for_perf", "--survive-overflows",
                                       "--enable-gdb-calls", "--break=", "--break-mcall",
                                       "--verbose", "--cb", "--rgnacq_dump_rgn",
                                       "--rgnacq_dump_rgn_at_exit", "--rgnacq_sample_lookups",
                                       "--rgnacq_wait_reply", "--compile_rgn_at_start",
                                       "--opt_rgn_list=", "--opt_rgn_xlist=", "--true=",
                                       "--opt_check", "-d", "--bb=", "--kernel-write-delay"};
  for (const char* p : kPrefixes) {
    const char* n = name;
    while (*p != 0 && *n == *p) ++n, ++p;
    if (*p == 0) return true;
  }
  for (const char* n : kNames)
    if (qlibc_strcmp(name, n) == 0) return true;
  return false;
}

__attribute__((constructor)) void apl_MarkDiagnosticsOptionsExternal() {
  for (unsigned i = 0; i < gOptionTableSize; ++i) {
    option_Option& row = gOptionTable[i];
    if (row.long_name != nullptr && IsDiagnosticsRow(row.long_name)) row.external |= 1;
  }
  // Compiled-code tests say at exit whether any point was armed and fired.
  gDbgCctestReport = true;
}

}  // namespace
