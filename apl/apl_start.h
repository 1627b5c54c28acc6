#pragma once
// The first checks and decisions of zor_Main, kept apart so that tests can reach them.
#include "qlibc/qlibc_crt.h"

extern "C" {
// Stops unless the kernel's page size (AT_PAGESZ of the auxiliary vector) is 4096; a vector
// without it only earns a verbose warning.
void zor_CheckPageSize(const qlibc_AuxvEntry* auxv);
// The guest's arguments into gZorGuestArgc and gZorGuestArgv: the entries from afterDashes
// (the index after "--") on; without "--", "-f PROGRAM" names the program alone (the entry
// after it becomes the terminating null); else none.
void zor_FindGuestArguments(int argc, char** argv, int afterDashes);
}
