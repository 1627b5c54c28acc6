#pragma once
// The two entry points of the execution engine, called by the start-up code on the first
// per-thread block once the static constructors have run. Neither returns.

extern "C" {
// An ordinary start: argc and argv as the kernel passed them.
[[noreturn]] void zor_Main(int argc, char** argv);
// A binfmt_misc start: fd is the descriptor of the guest program (AT_EXECFD).
[[noreturn]] void zor_MainViaBinfmtMisc(int argc, char** argv, int fd);
// Writes a core image of the running process (fatal path, with make_zor_coredumps).
void zor_MakeCoreDump();
}
