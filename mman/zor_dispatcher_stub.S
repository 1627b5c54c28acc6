// Owner: the dispatcher. zor_DispatcherResetReturnStack is the bottom entry of every
// thread's return-address stack: translated code that returns past every pushed entry
// lands here. It makes the bottom entry the top again and goes on with the dispatch loop,
// which looks the guest's return address up like any other indirect target.
        .text
        .weak   zor_DispatcherResetReturnStack
        .type   zor_DispatcherResetReturnStack, %function
        .p2align 2
zor_DispatcherResetReturnStack:
        mov     x16, sp
        and     x16, x16, #~0x7ffff     // the thread's block
        add     x16, x16, #0x75, lsl #12
        ldr     x17, [x16, #8]          // return-address stack base
        sub     x17, x17, #16
        str     x17, [x16, #16]         // top = the bottom entry
        b       zor_DispatcherResume
        .size   zor_DispatcherResetReturnStack, . - zor_DispatcherResetReturnStack

// Until the dispatch loop exists there is nowhere to continue.
        .weak   zor_DispatcherResume
        .type   zor_DispatcherResume, %function
zor_DispatcherResume:
        brk     #0
        .size   zor_DispatcherResume, . - zor_DispatcherResume
        .section .note.GNU-stack, "", %progbits
