#include "apl/apl_binfmt.h"

#include "qlibc/qlibc_string.h"

bool gZorLaunchedViaBinfmt = false;

namespace {

bool Is(const char* s, const char* text) { return qlibc_strcmp(s, text) == 0; }

// The first "--" after the marker that is not the value of -f; argc when there is none.
int FindSeparator(int argc, char** argv, int marker) {
  for (int i = marker + 1; i < argc; ++i)
    if (Is(argv[i], "--") && !Is(argv[i - 1], "-f")) return i;
  return argc;
}

// The vector of a plain launch, in order. Each entry is written by put(); the same walk
// sizes and fills the output.
template <class Put>
void PlainEntries(int argc, char** argv, const zor_PlainLaunch& p, Put&& put) {
  put(argv[0]);
  for (uint32_t i = 0; i < p.container_count; ++i) put(p.container[i]);
  static constexpr const char* kHostView[] = {
      "--vfs-kind",       "host-first", "--force-binfmt_misc", "--path-prefix", "/sys/",
      "--vpaths-list",    "/dev/null",  "--opaths-list",       "/dev/null",     "--utmp-paths-list",
      "/dev/null",
  };
  for (const char* s : kHostView) put(s);
  put("-f");
  put(p.program_path);
  put("--use-binfmt_misc");
  put("--program-fd");
  put(p.fd_text);
  if (p.foreign_zor_binary != nullptr) {
    put("--foreign-zor-binary");
    put(p.foreign_zor_binary);
  }
  put("--");
  for (int i = 2; i < argc; ++i) put(argv[i]);
}

}  // namespace

int zor_FindBinfmtMarker(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (Is(argv[i], kZorBinfmtMarker)) return i;
  return -1;
}

int zor_RebuildMarkedCommandLine(int argc, char** argv, int marker, char* fd_text, char** out) {
  const int separator = FindSeparator(argc, argv, marker);
  // Entries between the program path and the marker; a placeholder right before the
  // marker stands for the caller's argv[0], which the guest arguments carry themselves.
  int between_end = marker;
  if (between_end > 2 && Is(argv[between_end - 1], kZorBinfmtPlaceholder)) --between_end;
  int k = 0;
  out[k++] = argv[0];
  out[k++] = const_cast<char*>("--program-fd");
  out[k++] = fd_text;
  for (int i = marker + 1; i < separator; ++i) out[k++] = argv[i];
  if (separator < argc || between_end > 2) out[k++] = const_cast<char*>("--");
  for (int i = 2; i < between_end; ++i) out[k++] = argv[i];
  for (int i = separator + 1; i < argc; ++i) out[k++] = argv[i];
  out[k] = nullptr;
  return k;
}

uint32_t zor_PlainCommandLineSize(int argc, char** argv, const zor_PlainLaunch& p) {
  uint32_t n = 1;  // the terminating null
  PlainEntries(argc, argv, p, [&n](const char*) { ++n; });
  return n;
}

int zor_BuildPlainCommandLine(int argc, char** argv, const zor_PlainLaunch& p, char** out) {
  int k = 0;
  PlainEntries(argc, argv, p, [&](const char* s) { out[k++] = const_cast<char*>(s); });
  out[k] = nullptr;
  return k;
}

int zor_SplitContainerOptions(char* text, const char** tokens, uint32_t* bad_length) {
  uint32_t count = 0;
  char* p = text;
  const size_t n = qlibc_strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
  while (*p != 0) {
    char* start = p;
    while (*p != 0 && *p != ' ') ++p;
    const uint32_t length = uint32_t(p - start);
    if (*p == ' ') *p++ = 0;
    if (length == 0) continue;
    if (length >= kZorContainerTokenMax) {
      *bad_length = length;
      return -1;
    }
    if (count == kZorContainerTokens) return -2;
    tokens[count++] = start;
  }
  return int(count);
}
