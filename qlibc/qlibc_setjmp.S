// qlibc_setjmp(buf) / qlibc_longjmp(buf, value). The store offsets must match
// qlibc_jmp_buf; setjmp measures what it stored and has qlibc_CheckJmpBufSize check it.
        .text
        .globl  qlibc_setjmp
        .type   qlibc_setjmp, %function
        .p2align 2
qlibc_setjmp:
        mov     x9, x0
        stp     x19, x20, [x9], #16
        stp     x21, x22, [x9], #16
        stp     x23, x24, [x9], #16
        stp     x25, x26, [x9], #16
        stp     x27, x28, [x9], #16
        stp     x29, x30, [x9], #16
        mov     x10, sp
        str     x10, [x9], #8
        stp     d8, d9, [x9], #16
        stp     d10, d11, [x9], #16
        stp     d12, d13, [x9], #16
        stp     d14, d15, [x9], #16
        sub     x0, x9, x0
        // The call clobbers x30; the frame keeps it and sp comes back balanced.
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      qlibc_CheckJmpBufSize
        ldp     x29, x30, [sp], #16
        mov     x0, #0
        ret
        .size   qlibc_setjmp, . - qlibc_setjmp

        .globl  qlibc_longjmp
        .type   qlibc_longjmp, %function
        .p2align 2
qlibc_longjmp:
        ldp     x19, x20, [x0, #0]
        ldp     x21, x22, [x0, #16]
        ldp     x23, x24, [x0, #32]
        ldp     x25, x26, [x0, #48]
        ldp     x27, x28, [x0, #64]
        ldp     x29, x30, [x0, #80]
        ldr     x10, [x0, #96]
        mov     sp, x10
        ldp     d8, d9, [x0, #104]
        ldp     d10, d11, [x0, #120]
        ldp     d12, d13, [x0, #136]
        ldp     d14, d15, [x0, #152]
        // setjmp must not appear to return 0 a second time.
        cmp     x1, #0
        csinc   x0, x1, xzr, ne
        ret
        .size   qlibc_longjmp, . - qlibc_longjmp

        .section .note.GNU-stack, "", %progbits
