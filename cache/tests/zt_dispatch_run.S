// Runs the dispatcher from a test: zt_RunDispatcher(context) enters it as a thread's first
// entry does, and returns once the guest reaches the stop address, whose host code is
// zt_DispatcherStop: it records every register as translated code left it, counts the
// thread out of translated code and goes back to the test's own stack.
        // The test's callee-saved registers, kept while the dispatcher runs.
        .macro  host_callee_saved op
        adrp    x9, gZtHostSave
        add     x9, x9, :lo12:gZtHostSave
        \op     x19, x20, [x9, #0]
        \op     x21, x22, [x9, #16]
        \op     x23, x24, [x9, #32]
        \op     x25, x26, [x9, #48]
        \op     x27, x28, [x9, #64]
        \op     x29, x30, [x9, #80]
        \op     d8, d9, [x9, #96]
        \op     d10, d11, [x9, #112]
        \op     d12, d13, [x9, #128]
        \op     d14, d15, [x9, #144]
        .endm

        .text
        .globl  zt_RunDispatcher
        .type   zt_RunDispatcher, %function
        .p2align 3
zt_RunDispatcher:
        host_callee_saved stp
        mov     x10, sp
        str     x10, [x9, #160]
        b       zor_DispatcherEntry
        .size   zt_RunDispatcher, . - zt_RunDispatcher

        // zt_ReenterDispatcherAt(context, host): the re-entry of a thread that made a call
        // without leaving translated mode, with its return point's host code known.
        .globl  zt_ReenterDispatcherAt
        .type   zt_ReenterDispatcherAt, %function
        .p2align 3
zt_ReenterDispatcherAt:
        host_callee_saved stp
        mov     x10, sp
        str     x10, [x9, #160]
        mov     sp, x0
        mov     x19, x0
        mov     x20, x1
        bl      msemx86_LoadHostFpState
        bl      tc_EnterTranslatedMode
        mov     x0, x19
        mov     x1, x20
        b       zor_DispatcherReenterAt
        .size   zt_ReenterDispatcherAt, . - zt_ReenterDispatcherAt

        .globl  zt_DispatcherStop
        .type   zt_DispatcherStop, %function
        .p2align 3
zt_DispatcherStop:
        stp     x0, x1, [sp, #-16]!
        adrp    x0, gZtDispatchOut
        add     x0, x0, :lo12:gZtDispatchOut
        stp     x2, x3, [x0, #16]
        ldp     x2, x3, [sp], #16
        stp     x2, x3, [x0, #0]
        stp     x4, x5, [x0, #32]
        stp     x6, x7, [x0, #48]
        stp     x8, x9, [x0, #64]
        stp     x10, x11, [x0, #80]
        stp     x12, x13, [x0, #96]
        stp     x14, x15, [x0, #112]
        stp     x16, x17, [x0, #128]
        stp     x18, x19, [x0, #144]
        stp     x20, x21, [x0, #160]
        stp     x22, x23, [x0, #176]
        stp     x24, x25, [x0, #192]
        stp     x26, x27, [x0, #208]
        stp     x28, x29, [x0, #224]
        str     x30, [x0, #240]
        mov     x1, sp
        str     x1, [x0, #248]
        add     x0, x0, #256
        stp     q0, q1, [x0, #0]
        stp     q2, q3, [x0, #32]
        stp     q4, q5, [x0, #64]
        stp     q6, q7, [x0, #96]
        stp     q8, q9, [x0, #128]
        stp     q10, q11, [x0, #160]
        stp     q12, q13, [x0, #192]
        stp     q14, q15, [x0, #224]
        stp     q16, q17, [x0, #256]
        stp     q18, q19, [x0, #288]
        stp     q20, q21, [x0, #320]
        stp     q22, q23, [x0, #352]
        stp     q24, q25, [x0, #384]
        stp     q26, q27, [x0, #416]
        stp     q28, q29, [x0, #448]
        stp     q30, q31, [x0, #480]
        bl      tc_LeaveTranslatedMode
        host_callee_saved ldp
        ldr     x10, [x9, #160]
        mov     sp, x10
        ret
        .size   zt_DispatcherStop, . - zt_DispatcherStop

        .bss
        .p2align 4
        .globl  gZtHostSave
gZtHostSave:
        .skip   176
        .globl  gZtDispatchOut
gZtDispatchOut:
        .skip   256 + 512
        .section .note.GNU-stack, "", %progbits
