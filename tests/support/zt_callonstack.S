// zt_CallOnStack(fn, arg, sp): call fn(arg) on another stack and come back.
        .text
        .globl  zt_CallOnStack
        .type   zt_CallOnStack, %function
        .p2align 2
zt_CallOnStack:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        mov     x9, sp
        mov     sp, x2
        sub     sp, sp, #16
        str     x9, [sp]
        mov     x10, x0
        mov     x0, x1
        blr     x10
        ldr     x9, [sp]
        mov     sp, x9
        ldp     x29, x30, [sp], #16
        ret
        .size   zt_CallOnStack, . - zt_CallOnStack

        .section .note.GNU-stack, "", %progbits
