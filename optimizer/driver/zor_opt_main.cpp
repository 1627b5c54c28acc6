// zoropt's entry: the launch argument of a binfmt_misc start, the command line against
// zoropt's own option table, help and version, the process-wide tables, the dump
// directories, and then the mode.
#include "apl/apl_main.h"
#include "debug/dbg_backtrace.h"
#include "frontend/qfx86_frontend.h"
#include "optimizer/driver/zor_opt_service.h"
#include "optimizer/driver/zor_opt_startup.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

constexpr char kLaunchPathPrefix[] = "/dev/fd/";

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != 0 && *text == *prefix) ++text, ++prefix;
  return *prefix == 0;
}

[[noreturn]] void PrintVersionAndExit() {
  qlibc_printf("%s\nRevision %s. Build: %s\n", "Region optimizer", "1773", "Release");
  qlibc_exit(1);
}

}  // namespace

extern "C" {

int zor_OptMain(int argc, char** argv) {
  // Started by binfmt_misc from the runtime's memory file, the kernel puts that file's
  // "/dev/fd/N" path second; only there is it dropped, the program name staying first.
  if (argc >= 2 && StartsWith(argv[1], kLaunchPathPrefix)) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  // The parser answers --dev-help and --help itself.
  option_ParseCommandLine(argc, argv);
  if (option_GetBoolValue(OPTION_ID_print_version)) PrintVersionAndExit();

  zor_OptInitHandlerTable();

  if (option_IsStringValueSet(OPTION_ID_dump_dir))
    zor_EnsureDirectory(option_GetStringValue(OPTION_ID_dump_dir));
  if (option_IsStringValueSet(OPTION_ID_opt_dump_dir))
    zor_EnsureDirectory(option_GetStringValue(OPTION_ID_opt_dump_dir));
  zor_OptReadDumpHeads();

  if (option_IsStringValueSet(OPTION_ID_input_region_name))
    return zor_OptRunBatch(option_GetStringValue(OPTION_ID_input_region_name));
  zor_OptServe(option_GetIntValue(OPTION_ID_opt_fd));
}

[[noreturn]] void zor_Main(int argc, char** argv) {
  gQlogFatalReport = {dbg_PrintBacktrace, zor_MakeCoreDump};
  qlibc_exit(zor_OptMain(argc, argv));
}

// zoropt is never started with the kernel's descriptor of its file; the launch path in the
// arguments is what a binfmt_misc start leaves.
[[noreturn]] void zor_MainViaBinfmtMisc(int argc, char** argv, int) {
  gQlogFatalReport = {dbg_PrintBacktrace, zor_MakeCoreDump};
  qlibc_exit(zor_OptMain(argc, argv));
}

}  // extern "C"
