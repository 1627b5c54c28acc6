// The instruction-trace flush called from translated code when the trace buffer has no
// room for another instruction's records. Translated code keeps guest state in any
// register and in NZCV, so everything the runtime's C++ may change is kept here: x1-x18,
// NZCV, FPSR, FPCR and all of q0-q31. The caller has saved x0, x1 and x30 in the guest
// context; x0 returns the new write position. The stack pointer is the guest context, as
// for every runtime call from translated code; the host stack lies below it.
        .text
        .p2align 2
        .global dbg_TraceFlushStub
        .type   dbg_TraceFlushStub, %function
dbg_TraceFlushStub:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        sub     sp, sp, #688
        stp     x1, x2, [sp, #0]
        stp     x3, x4, [sp, #16]
        stp     x5, x6, [sp, #32]
        stp     x7, x8, [sp, #48]
        stp     x9, x10, [sp, #64]
        stp     x11, x12, [sp, #80]
        stp     x13, x14, [sp, #96]
        stp     x15, x16, [sp, #112]
        stp     x17, x18, [sp, #128]
        mrs     x1, nzcv
        mrs     x2, fpsr
        stp     x1, x2, [sp, #144]
        mrs     x1, fpcr
        str     x1, [sp, #160]
        add     x1, sp, #176
        stp     q0, q1, [x1, #0]
        stp     q2, q3, [x1, #32]
        stp     q4, q5, [x1, #64]
        stp     q6, q7, [x1, #96]
        stp     q8, q9, [x1, #128]
        stp     q10, q11, [x1, #160]
        stp     q12, q13, [x1, #192]
        stp     q14, q15, [x1, #224]
        stp     q16, q17, [x1, #256]
        stp     q18, q19, [x1, #288]
        stp     q20, q21, [x1, #320]
        stp     q22, q23, [x1, #352]
        stp     q24, q25, [x1, #384]
        stp     q26, q27, [x1, #416]
        stp     q28, q29, [x1, #448]
        stp     q30, q31, [x1, #480]
        bl      dbg_TraceFlushFromCode
        add     x1, sp, #176
        ldp     q0, q1, [x1, #0]
        ldp     q2, q3, [x1, #32]
        ldp     q4, q5, [x1, #64]
        ldp     q6, q7, [x1, #96]
        ldp     q8, q9, [x1, #128]
        ldp     q10, q11, [x1, #160]
        ldp     q12, q13, [x1, #192]
        ldp     q14, q15, [x1, #224]
        ldp     q16, q17, [x1, #256]
        ldp     q18, q19, [x1, #288]
        ldp     q20, q21, [x1, #320]
        ldp     q22, q23, [x1, #352]
        ldp     q24, q25, [x1, #384]
        ldp     q26, q27, [x1, #416]
        ldp     q28, q29, [x1, #448]
        ldp     q30, q31, [x1, #480]
        ldp     x1, x2, [sp, #144]
        msr     nzcv, x1
        msr     fpsr, x2
        ldr     x1, [sp, #160]
        msr     fpcr, x1
        ldp     x1, x2, [sp, #0]
        ldp     x3, x4, [sp, #16]
        ldp     x5, x6, [sp, #32]
        ldp     x7, x8, [sp, #48]
        ldp     x9, x10, [sp, #64]
        ldp     x11, x12, [sp, #80]
        ldp     x13, x14, [sp, #96]
        ldp     x15, x16, [sp, #112]
        ldp     x17, x18, [sp, #128]
        add     sp, sp, #688
        ldp     x29, x30, [sp], #16
        ret
        .size   dbg_TraceFlushStub, . - dbg_TraceFlushStub
