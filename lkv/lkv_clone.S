// lkv_CloneThreadStub(flags, child stack pointer, parent tid address, tls, child tid address,
// entry, argument): the raw clone system call, arguments in the AArch64 clone order. The
// child must not touch the parent's stack, so it switches to its entry right here, on the
// stack it was given and with no frame record; the kernel keeps x5 and x6 in both
// processes. The parent gets the kernel's result (the child's id, or -errno).
        .text
        .globl  lkv_CloneThreadStub
        .type   lkv_CloneThreadStub, %function
        .p2align 2
lkv_CloneThreadStub:
        mov     x8, #220                // clone
        svc     #0
        cbz     x0, 1f
        ret
1:      mov     x29, #0
        mov     x30, #0
        mov     x0, x6
        blr     x5
        // The entry must never return; report it with its address.
        mov     x0, x5
        bl      lkv_CloneThreadReturned
        brk     #0
        .size   lkv_CloneThreadStub, . - lkv_CloneThreadStub
        .section .note.GNU-stack, "", %progbits
