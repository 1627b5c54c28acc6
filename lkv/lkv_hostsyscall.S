// lkv_HostSyscall(number, a1..a6, poll page): the poll-page read and the branch on the
// signal state's poll_open_ sit right before svc so that the host signal handler can tell
// "signal deliverable before the call" (the read faults, poll_open_ is set, or a signal
// lands on the branch or the svc) from "signal during the call" (EINTR).
#include "defs/msem_context_offsets.h"

// The thread's signal state pointer, from its poll page.
#define SIGNAL_STATE_FROM_POLL (MSEM_BLK_SIGNAL_STATE - MSEM_BLK_POLL_PAGE)

        .text
        .globl  lkv_HostSyscall
        .globl  lkv_HostSyscallOpenCheck
        .globl  lkv_HostSyscallSvc
        .globl  lkv_HostSyscallAfterSvc
        .globl  lkv_HostSyscallRestart
        .globl  lkv_HostSyscall2
        .type   lkv_HostSyscall, %function
        .p2align 2
lkv_HostSyscall:
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        mov     x2, x3
        mov     x3, x4
        mov     x4, x5
        mov     x5, x6
        ldr     x6, [x7]
        // A signal posted outside translated mode leaves the page readable: its byte says so.
        ldr     x9, [x7, #SIGNAL_STATE_FROM_POLL]
        cbz     x9, lkv_HostSyscallSvc
        ldrb    w9, [x9, #MSEM_SIGSTATE_POLL_OPEN]
lkv_HostSyscallOpenCheck:
        cbnz    w9, lkv_HostSyscallRestart
lkv_HostSyscallSvc:
        svc     #0
lkv_HostSyscallAfterSvc:
        ret
        .size   lkv_HostSyscall, . - lkv_HostSyscall

        .type   lkv_HostSyscallRestart, %function
        .p2align 2
lkv_HostSyscallRestart:
        ldr     w0, 1f
        sxtw    x0, w0
        ret
1:      .word   -512
        .size   lkv_HostSyscallRestart, . - lkv_HostSyscallRestart

// lkv_HostSyscall2(number, a1, a2): the other arguments zero, the caller's own poll page.
        .type   lkv_HostSyscall2, %function
        .p2align 2
lkv_HostSyscall2:
        mov     x3, #0
        mov     x4, #0
        mov     x5, #0
        mov     x6, #0
        mov     x7, sp
        and     x7, x7, #~0x7ffff
        add     x7, x7, #0x7a000
        b       lkv_HostSyscall
        .size   lkv_HostSyscall2, . - lkv_HostSyscall2
        .section .note.GNU-stack, "", %progbits
