/*
 * Early start-up checks: one compares the kernel's page size with the built-in 4096, the other
 * points the guest argument globals into the caller's own argv without copying it.
 */
#include "apl/apl_start.h"

#include "apl/apl_main.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

int gZorSavedArgc;
char** gZorSavedArgv;
int gZorGuestArgc;
char** gZorGuestArgv;

namespace {
constexpr uint64_t kPageSize = 4096;
}  // namespace

void zor_CheckPageSize(const qlibc_AuxvEntry* auxv) {
  uint64_t pageSize = 0;
  // A null vector counts as one without the entry; if the entry repeats, the last wins.
  for (const qlibc_AuxvEntry* e = auxv; e != nullptr && e->type != QLIBC_AT_NULL; ++e)
    if (e->type == QLIBC_AT_PAGESZ) pageSize = e->value;
  if (pageSize == 0) {
    qlog_PrintVerbose("Warning: kernel didn't pass AT_PAGESZ auxv.\n");
  } else if (pageSize != kPageSize) {
    zor_Error("zor_al", __LINE__,
              "Corvane is built with PAGE_SIZE == %d but kernel has PAGE_SIZE == %ld. You have to install proper corvane version.\n",
              int(kPageSize), long(pageSize));
  }
}

void zor_FindGuestArguments(int argc, char** argv, int afterDashes) {
  // A "--" in last place gives afterDashes == argc, so the "-f" search below still runs.
  if (afterDashes < argc) {
    gZorGuestArgv = argv + afterDashes;
    gZorGuestArgc = argc - afterDashes;
    return;
  }
  gZorGuestArgv = argv + argc;  // the terminating null: no arguments
  gZorGuestArgc = 0;
  // For {zorrun, -f, prog, x}, i = 1 selects prog, and x is overwritten with null.
  for (int i = 1; i + 1 < argc; ++i) {
    if (qlibc_strcmp(argv[i], "-f") != 0) continue;
    gZorGuestArgv = argv + i + 1;
    gZorGuestArgc = 1;
    argv[i + 2] = nullptr;  // argv[argc] when "-f" comes last but one
    return;
  }
}
