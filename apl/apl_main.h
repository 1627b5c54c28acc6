#pragma once
// The entry points of the execution engine, called by the start-up code on the first
// per-thread block once the static constructors have run, and the main thread's start.
// None of them returns.

extern "C" {
// An ordinary start: argc and argv as the kernel passed them.
[[noreturn]] void zor_Main(int argc, char** argv);
// A binfmt_misc start: fd is the descriptor of the guest program (AT_EXECFD).
[[noreturn]] void zor_MainViaBinfmtMisc(int argc, char** argv, int fd);
// The rest of the start-up on the main guest thread's own block: the kernel
// virtualisation, the code-cache stubs, the guest program, the host signal handlers, the
// initial guest state; then the dispatcher.
[[noreturn]] void zor_MainThreadStart();
// Writes a core image of the running process (fatal path, with make_zor_coredumps).
void zor_MakeCoreDump();

// The command line as zor_Main received it, and the guest's part of it (the entries after
// "--", or the program named by -f), null-terminated, for the loader.
extern int gZorSavedArgc;
extern char** gZorSavedArgv;
extern int gZorGuestArgc;
extern char** gZorGuestArgv;
}
