#pragma once
// The binfmt_misc launch: the host kernel starts zorrun for an x86-64 program with the
// program already open (AT_EXECFD). The registration preserves the caller's argv[0] and
// opens the binary, so the vector arrives as [zorrun, program path, caller's argv[0],
// caller's arguments...]. A launch by this runtime's own execve carries a marker and the
// calling runtime's options; any other launch gets a command line that runs the program
// from the host's file system.
#include <stdint.h>

inline constexpr const char kZorBinfmtMarker[] = "--zor-launched-via-binfmt-misc";
inline constexpr const char kZorBinfmtPlaceholder[] = "--first-arg-placeholder";
// The auxiliary program's output: tokens of fewer than this many characters, at most
// kZorContainerTokens of them.
inline constexpr uint32_t kZorContainerTokenMax = 256;
inline constexpr uint32_t kZorContainerTokens = 16;

extern "C" {
// Set when the process was started through binfmt_misc.
extern bool gZorLaunchedViaBinfmt;

// The index of the launch marker among argv[2] onward, or -1.
int zor_FindBinfmtMarker(int argc, char** argv);
// Rebuilds a marked vector into out (argc + 2 entries) as [argv[0], "--program-fd",
// fd_text, the calling runtime's options, "--", guest arguments]; the new count. Entries
// found between the program path and the marker (other than a placeholder right before
// the marker) are guest arguments that belong in front of the others.
int zor_RebuildMarkedCommandLine(int argc, char** argv, int marker, char* fd_text, char** out);

struct zor_PlainLaunch {
  const char* const* container;  // the auxiliary program's tokens
  uint32_t container_count;
  const char* program_path;  // read back from the descriptor
  char* fd_text;
  const char* foreign_zor_binary;  // null when no foreign translator is configured
};
// The number of entries zor_BuildPlainCommandLine writes for a vector of argc entries,
// the terminating null included.
uint32_t zor_PlainCommandLineSize(int argc, char** argv, const zor_PlainLaunch& p);
// Builds the command line of a plain launch into out (zor_PlainCommandLineSize entries);
// the new count.
int zor_BuildPlainCommandLine(int argc, char** argv, const zor_PlainLaunch& p, char** out);
// Splits the auxiliary program's output at single spaces (a final newline ends it); the
// number of tokens, or -1 for a token too long, -2 for too many. text is cut in place.
int zor_SplitContainerOptions(char* text, const char** tokens, uint32_t* bad_length);
}
