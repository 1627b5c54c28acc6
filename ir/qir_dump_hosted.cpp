// The host tree has no dump files: the region compiler's portable build, which runs under
// the sanitizers there, gets no file and the path "(no path)" when a dump is asked for.
#include "ir/qir_print.h"
#include "qlibc/qlibc_stdio.h"

qlibc_FILE* qir_TryOpenDumpFile(uint64_t, int, const char*, const char*, char* path, size_t pathSize) {
  qlibc_snprintf(path, pathSize, "(no path)");
  return nullptr;
}
