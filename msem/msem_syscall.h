#pragma once
// Macrocall 5 "Syscall": the bridge from a guest SYSCALL in translated code to the guest
// system-call dispatcher and back into the dispatcher loop. The front end has stored the
// SYSCALL's own address in RIP and passes the address of the next instruction.
#include <stdint.h>

extern "C" {
[[noreturn]] void msemx86_Syscall(uint64_t next_rip);
// Start-up: points macrocall 5 at msemx86_Syscall and macrocall 6 at the quick-call routine,
// or at one that makes none when system calls are traced (the macrocall table itself is built
// without the kernel virtualisation, so its entries wait for this).
void msemx86_SetSyscallMacrocall();

// Macrocall 6 (msem_quicksyscall.S: its own convention, for translated code only), and the
// one a traced run takes instead: every call then goes the long way, where the trace writes
// its lines.
void msemx86_QuickSyscall();
void msemx86_QuickSyscallRefused();
// The quick calls by x86-64 number as msemx86_QuickSyscall reads them (msem/msem_quicksyscall.h).
extern const uint32_t gMsemQuickCallWords[];
}
