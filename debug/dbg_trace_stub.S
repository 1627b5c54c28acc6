// The instruction-trace flush called from translated code when the trace buffer has no
// room for another instruction's records. Translated code keeps guest state in any
// register and in NZCV, so everything the runtime's C++ may change is kept here: x1-x18,
// NZCV, FPSR, FPCR and all of q0-q31. The caller has saved x0, x1 and x30 in the guest
// context; x0 returns the new write position. The stack pointer is the guest context, as
// for every runtime call from translated code; the host stack lies below it.
        // x1-x18 at [sp, #0..143]; both directions use one list so they cannot drift apart.
        .macro  trace_gprs op
        \op     x1, x2, [sp, #0]
        \op     x3, x4, [sp, #16]
        \op     x5, x6, [sp, #32]
        \op     x7, x8, [sp, #48]
        \op     x9, x10, [sp, #64]
        \op     x11, x12, [sp, #80]
        \op     x13, x14, [sp, #96]
        \op     x15, x16, [sp, #112]
        \op     x17, x18, [sp, #128]
        .endm

        // q0-q31 at [sp, #176..687], addressed through x1.
        .macro  trace_vectors op
        add     x1, sp, #176
        \op     q0, q1, [x1, #0]
        \op     q2, q3, [x1, #32]
        \op     q4, q5, [x1, #64]
        \op     q6, q7, [x1, #96]
        \op     q8, q9, [x1, #128]
        \op     q10, q11, [x1, #160]
        \op     q12, q13, [x1, #192]
        \op     q14, q15, [x1, #224]
        \op     q16, q17, [x1, #256]
        \op     q18, q19, [x1, #288]
        \op     q20, q21, [x1, #320]
        \op     q22, q23, [x1, #352]
        \op     q24, q25, [x1, #384]
        \op     q26, q27, [x1, #416]
        \op     q28, q29, [x1, #448]
        \op     q30, q31, [x1, #480]
        .endm

        .text
        .p2align 2
        .global dbg_TraceFlushStub
        .type   dbg_TraceFlushStub, %function
dbg_TraceFlushStub:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        sub     sp, sp, #688
        trace_gprs stp
        mrs     x1, nzcv
        mrs     x2, fpsr
        stp     x1, x2, [sp, #144]
        mrs     x1, fpcr
        str     x1, [sp, #160]
        trace_vectors stp
        bl      dbg_TraceFlushFromCode
        trace_vectors ldp
        ldp     x1, x2, [sp, #144]
        msr     nzcv, x1
        msr     fpsr, x2
        ldr     x1, [sp, #160]
        msr     fpcr, x1
        trace_gprs ldp
        add     sp, sp, #688
        ldp     x29, x30, [sp], #16
        ret
        .size   dbg_TraceFlushStub, . - dbg_TraceFlushStub
