// zt_SetjmpProbe(out, buf, jump): fills x19-x29 and d8-d15 with known patterns, marks with
// qlibc_setjmp, overwrites every one of them, calls jump(buf) (which must longjmp back),
// and stores what setjmp's second return sees into out: x0, x19-x29, sp, d8-d15 (21 words)
// and the sp of the mark. The caller's callee-saved registers are restored on return.
        .text
        .globl  zt_SetjmpProbe
        .type   zt_SetjmpProbe, %function
        .p2align 2
zt_SetjmpProbe:
        stp     x29, x30, [sp, #-176]!
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        stp     x0, x1, [sp, #160]
        // The jump function and the mark's sp go below, in a second frame slot.
        sub     sp, sp, #16
        str     x2, [sp]
        mov     x9, sp
        str     x9, [sp, #8]

        // Patterns: register n holds 0x0101010101010101 * n in both files.
        movz    x10, #0x0101
        movk    x10, #0x0101, lsl #16
        movk    x10, #0x0101, lsl #32
        movk    x10, #0x0101, lsl #48
        mov     x11, #19
        mul     x19, x10, x11
        add     x20, x19, x10
        add     x21, x20, x10
        add     x22, x21, x10
        add     x23, x22, x10
        add     x24, x23, x10
        add     x25, x24, x10
        add     x26, x25, x10
        add     x27, x26, x10
        add     x28, x27, x10
        add     x29, x28, x10
        mov     x11, #8
        mul     x12, x10, x11
        fmov    d8, x12
        add     x12, x12, x10
        fmov    d9, x12
        add     x12, x12, x10
        fmov    d10, x12
        add     x12, x12, x10
        fmov    d11, x12
        add     x12, x12, x10
        fmov    d12, x12
        add     x12, x12, x10
        fmov    d13, x12
        add     x12, x12, x10
        fmov    d14, x12
        add     x12, x12, x10
        fmov    d15, x12

        ldr     x0, [sp, #16 + 168]
        bl      qlibc_setjmp
        cbnz    x0, 1f

        // First return: clobber everything setjmp must bring back, then jump.
        mov     x19, #-1
        mov     x20, #-1
        mov     x21, #-1
        mov     x22, #-1
        mov     x23, #-1
        mov     x24, #-1
        mov     x25, #-1
        mov     x26, #-1
        mov     x27, #-1
        mov     x28, #-1
        movi    d8, #0xffffffffffffffff
        movi    d9, #0xffffffffffffffff
        movi    d10, #0xffffffffffffffff
        movi    d11, #0xffffffffffffffff
        movi    d12, #0xffffffffffffffff
        movi    d13, #0xffffffffffffffff
        movi    d14, #0xffffffffffffffff
        movi    d15, #0xffffffffffffffff
        ldr     x9, [sp]
        ldr     x0, [sp, #16 + 168]
        // A deeper, misaligned-looking stack: longjmp must put sp back.
        sub     sp, sp, #256
        mov     x29, #-1
        blr     x9
        brk     #1

1:      // Second return: record what came back.
        ldr     x9, [sp, #16 + 160]
        str     x0, [x9, #0]
        stp     x19, x20, [x9, #8]
        stp     x21, x22, [x9, #24]
        stp     x23, x24, [x9, #40]
        stp     x25, x26, [x9, #56]
        stp     x27, x28, [x9, #72]
        str     x29, [x9, #88]
        mov     x10, sp
        str     x10, [x9, #96]
        stp     d8, d9, [x9, #104]
        stp     d10, d11, [x9, #120]
        stp     d12, d13, [x9, #136]
        stp     d14, d15, [x9, #152]
        ldr     x10, [sp, #8]
        str     x10, [x9, #168]

        add     sp, sp, #16
        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        ldp     x29, x30, [sp], #176
        ret
        .size   zt_SetjmpProbe, . - zt_SetjmpProbe

        .section .note.GNU-stack, "", %progbits
