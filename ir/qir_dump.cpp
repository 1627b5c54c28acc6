// Dump files of the QIR listing: one file per block and phase, named so that the files of
// one block sort in phase order.
#include "apl/apl_dumpaddr.h"
#include "ir/qir_print.h"
#include "option/option.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

namespace {

constexpr int kPathBufLen = 255;
// getcwd is not among the runtime library's wrappers; only the dump path needs it.
constexpr long kSysGetcwd = 17;

// The dump file's path into name; null when it was made, else why not.
const char* DumpPath(char (&name)[kPathBufLen], uint64_t guestAddr, int dumpNumber,
                     const char* phaseName, const char* modeText) {
  char cwd[kPathBufLen];
  const char* dir = option_GetStringValue(OPTION_ID_dump_dir);
  if (dir[0] == 0) {
    long r = qlibc_syscall2(kSysGetcwd, long(cwd), kPathBufLen);
    if (r < 0) {
      qlibc_errno() = int(-r);
      return "Current directory path is too long to create dump file.\n";
    }
    dir = cwd;
  }
  int n = qlibc_snprintf(name, sizeof name, "%s/%llx.%s.%i.%s", dir, (unsigned long long)guestAddr,
                         modeText, dumpNumber, phaseName);
  if (n < 0 || n > kPathBufLen - 1) return "Dump file name is too long.\n";
  return nullptr;
}

}  // namespace

qlibc_FILE* qir_OpenDumpFile(uint64_t guestAddr, int dumpNumber, const char* phaseName,
                             const char* modeText) {
  char name[kPathBufLen];
  if (const char* why = DumpPath(name, guestAddr, dumpNumber, phaseName, modeText))
    zor_Error("qir_print", __LINE__, "%s", why);
  qlibc_FILE* f = qlibc_fopen(name, "w");
  if (f == nullptr) zor_Error("qir_print", __LINE__, "Can't create dump file.\n");
  return f;
}

qlibc_FILE* qir_TryOpenDumpFile(uint64_t guestAddr, int dumpNumber, const char* phaseName,
                                const char* modeText, char* path, size_t pathSize) {
  char name[kPathBufLen];
  const char* why = DumpPath(name, guestAddr, dumpNumber, phaseName, modeText);
  if (pathSize > 0) qlibc_snprintf(path, pathSize, "%s", why ? "(no path)" : name);
  return why ? nullptr : qlibc_fopen(name, "w");
}

void qir_PrintBlock(qir_Block* b, const char* phaseName) {
  if (!zor_ShouldDumpAddr(b->guestStart_)) return;
  ++b->dumpCounter_;
  const char* mode = (b->flat_ & 1) != 0 ? "flat___" : "nonflat";
  qlibc_FILE* f = qir_OpenDumpFile(b->guestStart_, int(b->dumpCounter_), phaseName, mode);
  qlog_Printer p(f);
  p.append("Phase %i - %s\n", int(b->dumpCounter_), phaseName);
  qir_FlushPrinter(&p);
  p.append("Block addr: 0x%llx\n", (unsigned long long)b->guestStart_);
  qir_FlushPrinter(&p);
  qir_PrintOpers(b, &p);
  qir_FlushPrinter(&p);
  qlibc_fclose(f);
}
