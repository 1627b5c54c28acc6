// Raw system-call entries: x0 is the call number, x1..x6 its arguments. The kernel's
// result comes back untouched; errno is not involved.
        .text
        .macro SYSCALL_ENTRY name
        .globl \name
        .type \name, %function
        .p2align 2
\name:
        .endm

SYSCALL_ENTRY qlibc_syscall0
        mov     x8, x0
        svc     #0
        ret
        .size qlibc_syscall0, . - qlibc_syscall0

SYSCALL_ENTRY qlibc_syscall1
        mov     x8, x0
        mov     x0, x1
        svc     #0
        ret
        .size qlibc_syscall1, . - qlibc_syscall1

SYSCALL_ENTRY qlibc_syscall2
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        svc     #0
        ret
        .size qlibc_syscall2, . - qlibc_syscall2

SYSCALL_ENTRY qlibc_syscall3
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        mov     x2, x3
        svc     #0
        ret
        .size qlibc_syscall3, . - qlibc_syscall3

SYSCALL_ENTRY qlibc_syscall4
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        mov     x2, x3
        mov     x3, x4
        svc     #0
        ret
        .size qlibc_syscall4, . - qlibc_syscall4

SYSCALL_ENTRY qlibc_syscall5
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        mov     x2, x3
        mov     x3, x4
        mov     x4, x5
        svc     #0
        ret
        .size qlibc_syscall5, . - qlibc_syscall5

SYSCALL_ENTRY qlibc_syscall6
        mov     x8, x0
        mov     x0, x1
        mov     x1, x2
        mov     x2, x3
        mov     x3, x4
        mov     x4, x5
        mov     x5, x6
        svc     #0
        ret
        .size qlibc_syscall6, . - qlibc_syscall6

// The restorer of every host signal handler: the kernel returns here from the handler.
SYSCALL_ENTRY qlibc_SigreturnTrampoline
        mov     x8, #139
        svc     #0
        .size qlibc_SigreturnTrampoline, . - qlibc_SigreturnTrampoline

        .section .note.GNU-stack,"",%progbits
