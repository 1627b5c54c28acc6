// lkv_HostSyscall(number, a1..a6, poll page): the poll-page read sits right before svc so
// that the host signal handler can tell "signal deliverable before the call" (the read
// faults, or a signal lands on the svc) from "signal during the call" (EINTR).
        .text
        .globl  lkv_HostSyscall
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
