/* The quick system calls a translated SYSCALL site makes without leaving
   translated code (msemx86_QuickSyscall in msem/msem_quicksyscall.S; the calls are the rows of
   lkv/lkv_quickcall.h). Plain #defines so that the assembly routine, the mapper that emits
   its call and the table it reads agree. */
#ifndef MSEM_QUICKSYSCALL_H
#define MSEM_QUICKSYSCALL_H

/* gMsemQuickCallWords has one word per x86-64 number below this, after a byte per byte
   value (the parity bytes). */
#define MSEM_QUICK_LIMIT 192
#define MSEM_QUICK_PARITY_BYTES 256
/* A word: the AArch64 number in bits 0-15 (0: not a quick call), and this bit when the call
   takes RDI's low half sign-extended; without it the call gets 0. */
#define MSEM_QUICK_ARG_INT 0x10000
/* A call the routine does not make returns this many bytes past its link: the site's poll
   and direct exit, which a quick call goes on through, lie between. */
#define MSEM_QUICK_REFUSED_SKIP 12

/* The first of the logic and of the test lazy-flags codes (8, 16, 32 and 64 bits each, in
   that order), whose flags the routine works out itself for SYSCALL's R11. */
#define MSEM_QUICK_OCP_LOGIC8 9
#define MSEM_QUICK_OCP_TEST8 21

#endif
