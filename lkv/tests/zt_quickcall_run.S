// zt_RunQuickSyscall(uint64_t regs[32], void* context): calls the quick-call routine through
// gMsemQuickSyscallEntry as a translated site does, SP at context (a guest context at its
// place in a thread block: the routine reads the flags there and the runtime's materialiser
// finds it from SP), with x1-x29 taken from regs[1..29]; afterwards regs[0..29] hold what the registers
// held on return and regs[31] where the routine came back: 1 at its link (the call made),
// 2 at MSEM_QUICK_REFUSED_SKIP bytes on (left to the long way), 0 anywhere else.
#include "defs/msem_quicksyscall.h"

        .text
        .globl  zt_RunQuickSyscall
        .type   zt_RunQuickSyscall, %function
        .p2align 3
zt_RunQuickSyscall:
        stp     x29, x30, [sp, #-112]!
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        str     x0, [sp, #96]
        adrp    x9, gZtCallerSp
        mov     x2, sp
        str     x2, [x9, :lo12:gZtCallerSp]
        mov     sp, x1
        ldr     x1, [x0, #8]
        ldp     x2, x3, [x0, #16]
        ldp     x4, x5, [x0, #32]
        ldp     x6, x7, [x0, #48]
        ldr     x8, [x0, #64]
        ldp     x10, x11, [x0, #80]
        ldp     x12, x13, [x0, #96]
        ldp     x14, x15, [x0, #112]
        ldp     x16, x17, [x0, #128]
        ldp     x18, x19, [x0, #144]
        ldp     x20, x21, [x0, #160]
        ldp     x22, x23, [x0, #176]
        ldp     x24, x25, [x0, #192]
        ldp     x26, x27, [x0, #208]
        ldp     x28, x29, [x0, #224]
        adrp    x9, gMsemQuickSyscallEntry
        ldr     x9, [x9, :lo12:gMsemQuickSyscallEntry]
        blr     x9
        mov     x9, #1
        b       2f
        .rept   (MSEM_QUICK_REFUSED_SKIP - 8) / 4
        b       3f
        .endr
        mov     x9, #2
        b       2f
3:      mov     x9, #0
2:      adrp    x30, gZtCallerSp
        ldr     x30, [x30, :lo12:gZtCallerSp]
        mov     sp, x30
        ldr     x30, [sp, #96]
        stp     x0, x1, [x30, #0]
        stp     x2, x3, [x30, #16]
        stp     x4, x5, [x30, #32]
        stp     x6, x7, [x30, #48]
        stp     x8, x9, [x30, #64]
        stp     x10, x11, [x30, #80]
        stp     x12, x13, [x30, #96]
        stp     x14, x15, [x30, #112]
        stp     x16, x17, [x30, #128]
        stp     x18, x19, [x30, #144]
        stp     x20, x21, [x30, #160]
        stp     x22, x23, [x30, #176]
        stp     x24, x25, [x30, #192]
        stp     x26, x27, [x30, #208]
        stp     x28, x29, [x30, #224]
        str     x9, [x30, #248]
        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     x29, x30, [sp], #112
        ret
        .size   zt_RunQuickSyscall, . - zt_RunQuickSyscall

        .bss
        .p2align 3
gZtCallerSp:
        .quad   0
        .section .note.GNU-stack,"",%progbits
