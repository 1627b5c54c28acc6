#pragma once
// Macrocall 5 "Syscall": the bridge from a guest SYSCALL in translated code to the guest
// system-call dispatcher and back into the dispatcher loop. The front end has stored the
// SYSCALL's own address in RIP and passes the address of the next instruction.
#include <stdint.h>

#include "defs/msem_quicksyscall.h"

extern "C" {
[[noreturn]] void msemx86_Syscall(uint64_t next_rip);
// Start-up: points macrocall 5 at msemx86_Syscall and gMsemQuickSyscallEntry at the
// quick-call routine unless system calls are traced (the macrocall table itself is built
// without the kernel virtualisation, so its entry waits for this).
void msemx86_SetSyscallMacrocall();

// The quick-call routine of translated SYSCALL sites (msem_quicksyscall.S: its own
// convention, for translated code only).
void msemx86_QuickSyscall();
// Its instruction after the svc (it moves the result to RAX), then its ret.
extern const uint32_t msemx86_QuickSyscallAfterSvc[];
// RFLAGS for the quick-call routine when a code it does not work out itself is pending:
// the flags materialised (the code cleared) from the guest state, operands included.
uint64_t msemx86_SyscallFlags();
// The quick calls by x86-64 number as msemx86_QuickSyscall reads them (defs/msem_quicksyscall.h).
// In front of them, for the routine's R11, PF (bit 2) of each byte value with the fixed
// bit 1: the routine reaches it from the words' address.
struct msem_QuickCallWords {
  uint8_t parity_[MSEM_QUICK_PARITY_BYTES];
  uint32_t words_[MSEM_QUICK_LIMIT];
};
extern const msem_QuickCallWords gMsemQuickCallWords;
}
