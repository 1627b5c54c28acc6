// zt_RunOnContext(frame): runs generated code the way the runtime enters translated code
// and its stubs: SP = the guest context, every general and vector register and NZCV loaded
// from the frame, the code entered with BLR X30; afterwards every register and NZCV is
// stored back to the frame. Layout (zt_ContextFrame in zt_runstub.h):
//   0 x[31] in, 248 nzcv in, 256 v[32] in, 768 code, 776 context,
//   784 x[31] out, 1032 nzcv out, 1040 v[32] out, 1552 saved sp.
        .text
        .globl  zt_RunOnContext
        .type   zt_RunOnContext, %function
        .p2align 2
zt_RunOnContext:
        stp     x29, x30, [sp, #-176]!
        mov     x29, sp
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        mov     x1, sp
        str     x1, [x0, #1552]
        ldr     x1, [x0, #776]
        // The frame's address waits in memory: the code may push below the context. Each
        // thread keeps its own, so threads may run generated code at the same time.
        mrs     x2, tpidr_el0
        add     x2, x2, #:tprel_hi12:zt_run_frame, lsl #12
        add     x2, x2, #:tprel_lo12_nc:zt_run_frame
        str     x0, [x2]
        mov     sp, x1
        add     x2, x0, #256
        ldp     q0, q1, [x2], #32
        ldp     q2, q3, [x2], #32
        ldp     q4, q5, [x2], #32
        ldp     q6, q7, [x2], #32
        ldp     q8, q9, [x2], #32
        ldp     q10, q11, [x2], #32
        ldp     q12, q13, [x2], #32
        ldp     q14, q15, [x2], #32
        ldp     q16, q17, [x2], #32
        ldp     q18, q19, [x2], #32
        ldp     q20, q21, [x2], #32
        ldp     q22, q23, [x2], #32
        ldp     q24, q25, [x2], #32
        ldp     q26, q27, [x2], #32
        ldp     q28, q29, [x2], #32
        ldp     q30, q31, [x2], #32
        ldr     x3, [x0, #248]
        msr     nzcv, x3
        ldr     x30, [x0, #768]
        ldp     x1, x2, [x0, #8]
        ldp     x3, x4, [x0, #24]
        ldp     x5, x6, [x0, #40]
        ldp     x7, x8, [x0, #56]
        ldp     x9, x10, [x0, #72]
        ldp     x11, x12, [x0, #88]
        ldp     x13, x14, [x0, #104]
        ldp     x15, x16, [x0, #120]
        ldp     x17, x18, [x0, #136]
        ldp     x19, x20, [x0, #152]
        ldp     x21, x22, [x0, #168]
        ldp     x23, x24, [x0, #184]
        ldp     x25, x26, [x0, #200]
        ldp     x27, x28, [x0, #216]
        ldr     x29, [x0, #232]
        ldr     x0, [x0]
        blr     x30
        stur    x9, [sp, #-32]
        mrs     x9, tpidr_el0
        add     x9, x9, #:tprel_hi12:zt_run_frame, lsl #12
        add     x9, x9, #:tprel_lo12_nc:zt_run_frame
        ldr     x9, [x9]
        add     x9, x9, #784
        stp     x0, x1, [x9, #0]
        stp     x2, x3, [x9, #16]
        stp     x4, x5, [x9, #32]
        stp     x6, x7, [x9, #48]
        str     x8, [x9, #64]
        mrs     x0, nzcv
        str     x0, [x9, #248]
        ldur    x0, [sp, #-32]
        str     x0, [x9, #72]
        stp     x10, x11, [x9, #80]
        stp     x12, x13, [x9, #96]
        stp     x14, x15, [x9, #112]
        stp     x16, x17, [x9, #128]
        stp     x18, x19, [x9, #144]
        stp     x20, x21, [x9, #160]
        stp     x22, x23, [x9, #176]
        stp     x24, x25, [x9, #192]
        stp     x26, x27, [x9, #208]
        stp     x28, x29, [x9, #224]
        str     x30, [x9, #240]
        add     x1, x9, #256
        stp     q0, q1, [x1], #32
        stp     q2, q3, [x1], #32
        stp     q4, q5, [x1], #32
        stp     q6, q7, [x1], #32
        stp     q8, q9, [x1], #32
        stp     q10, q11, [x1], #32
        stp     q12, q13, [x1], #32
        stp     q14, q15, [x1], #32
        stp     q16, q17, [x1], #32
        stp     q18, q19, [x1], #32
        stp     q20, q21, [x1], #32
        stp     q22, q23, [x1], #32
        stp     q24, q25, [x1], #32
        stp     q26, q27, [x1], #32
        stp     q28, q29, [x1], #32
        stp     q30, q31, [x1], #32
        ldr     x1, [x9, #768]
        mov     sp, x1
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
        .size   zt_RunOnContext, . - zt_RunOnContext

        .section .tbss, "awT", %nobits
        .p2align 3
        .type   zt_run_frame, %object
        .size   zt_run_frame, 8
zt_run_frame:
        .zero   8

        .section .note.GNU-stack, "", %progbits
