// mman_SwitchStack(fn, arg, sp): continues on another stack. Nothing returns here: the old
// stack is left for good, so the new one starts without a frame record.
        .text
        .globl  mman_SwitchStack
        .type   mman_SwitchStack, %function
        .p2align 2
mman_SwitchStack:
        mov     sp, x2
        mov     x29, #0
        mov     x30, #0
        mov     x16, x0
        mov     x0, x1
        blr     x16
        brk     #0
        .size   mman_SwitchStack, . - mman_SwitchStack
        .section .note.GNU-stack, "", %progbits
