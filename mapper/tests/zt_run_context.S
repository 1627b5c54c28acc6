// zt_RunOnContext(code, context): runs generated code the way translated code runs, with
// SP = the guest CPU state, and comes back with every callee-saved register of the caller
// intact. The generated code keeps its own return address (it may use X30) and returns
// with RET.
        .text
        .p2align 2
        .globl zt_RunOnContext
        .type zt_RunOnContext, %function
zt_RunOnContext:
        stp     x29, x30, [sp, #-160]!
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        adrp    x9, zt_run_saved_sp
        mov     x10, sp
        str     x10, [x9, :lo12:zt_run_saved_sp]
        mov     sp, x1
        blr     x0
        adrp    x9, zt_run_saved_sp
        ldr     x10, [x9, :lo12:zt_run_saved_sp]
        mov     sp, x10
        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        ldp     x29, x30, [sp], #160
        ret
        .size zt_RunOnContext, . - zt_RunOnContext

        .bss
        .p2align 3
zt_run_saved_sp:
        .quad   0
        .section .note.GNU-stack,"",%progbits
