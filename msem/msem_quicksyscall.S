// The quick system calls a translated SYSCALL site makes without leaving translated code.
#include "defs/msem_context_offsets.h"
#include "defs/msem_quicksyscall.h"

        .macro  func name
        .globl  \name
        .type   \name, %function
        .p2align 3
\name:
        .endm

        .macro  endfunc name
        .size   \name, . - \name
        .endm

        .text

// Called by a translated SYSCALL site before it leaves: a call that returns at
// once (getpid and the like) is made here, the guest registers live in their homes, the
// lazy flags committed (the pending code in the guest state, its operands in x19 and x20),
// RIP (x18) at the SYSCALL, the thread in the gate and the host FPSR as the guest left it.
// x21 = RAX, x24 = RDI. A call made returns to x30 with RAX the result, RCX (x26) the
// address after the SYSCALL and R11 (x15) RFLAGS, as SYSCALL leaves them; any other returns
// MSEM_QUICK_REFUSED_SKIP bytes on, nothing changed, where the site leaves for the runtime
// (which puts RCX and R11 itself). Changes x0-x9, x30 and NZCV: the site keeps nothing
// there. No poll before the call: a guest signal that arrives meanwhile is taken at the
// site's poll after it, with RAX the result.
//
// RFLAGS: the status flags of a pending logic or test code are worked out here (logic32,
// left by xor eax,eax before a call, first), the flag bytes taken when nothing is pending,
// and any other code goes to the runtime's materialiser (msemx86_SyscallFlags, which clears
// the pending code). Only the status flags come from these; DF and the other bits (RF is
// never among them) from the guest state.
func msemx86_QuickSyscall
        cmp     w21, #MSEM_QUICK_LIMIT
        b.hs    9f
        // x9 = the words; the parity bytes lie right before them.
        adrp    x9, gMsemQuickCallWords + MSEM_QUICK_PARITY_BYTES
        add     x9, x9, :lo12:gMsemQuickCallWords + MSEM_QUICK_PARITY_BYTES
        ldr     w8, [x9, w21, uxtw #2]
        cbz     w8, 9f
        // x1 = DF, x2 = the other bits, w7 the pending code; x5 = the result of a logic or
        // test code.
        ldp     x1, x2, [sp, #MSEM_CTX_EFLAGS_D]
        ldr     w7, [sp, #MSEM_CTX_FLAGS_OPCODE]
        cmp     w7, #MSEM_QUICK_OCP_LOGIC8 + 2
        b.ne    1f
        tst     w19, w19
        orr     w5, w19, #0xffffff00
        // ZF and SF from NZCV (C and V clear, as CF OF AF are), PF from the low byte: w5 is
        // it less 256, the parity byte's offset from x9.
3:      mrs     x3, nzcv
        ldrb    w6, [x9, w5, sxtw]
        orr     x15, x2, x1, lsl #10
        orr     x15, x15, x6
        orr     x15, x15, x3, lsr #24
4:      add     x26, x18, #2
        sxtw    x0, w24
        tst     w8, #MSEM_QUICK_ARG_INT
        csel    x0, x0, xzr, ne
        and     w8, w8, #0xffff
        svc     #0
        // A signal that lands here or on the ret is taken where the site's poll would take
        // it (trap_signal.cpp), without the poll page.
        .globl  msemx86_QuickSyscallAfterSvc
msemx86_QuickSyscallAfterSvc:
        mov     x21, x0
        ret
9:      add     x30, x30, #MSEM_QUICK_REFUSED_SKIP
        ret
1:      cbz     w7, 5f
        sub     w4, w7, #MSEM_QUICK_OCP_LOGIC8
        cmp     w4, #3
        b.ls    2f
        sub     w4, w7, #MSEM_QUICK_OCP_TEST8
        cmp     w4, #3
        b.hi    6f
        and     x5, x19, x20
        b       7f
2:      mov     x5, x19
        // The result x5 at width 8 << w4: its top bit moved to bit 63 (the shift is taken
        // mod 64: 56, 48, 32, 0) for SF and ZF.
7:      mov     w6, #-8
        lsl     w6, w6, w4
        lsl     x6, x5, x6
        tst     x6, x6
        orr     w5, w5, #0xffffff00
        b       3b
        // Nothing pending: the flag bytes (CF, the host carry, ZF, SF, OF, PF, AF, each 0
        // or 1), each moved to its EFLAGS bit by one shift; the low byte keeps CF PF AF ZF
        // SF alone, OF comes on its own.
5:      ldr     x4, [sp, #MSEM_CTX_FLAG_BYTES]
        orr     x3, x4, x4, lsr #10
        orr     x3, x3, x4, lsr #17
        orr     x3, x3, x4, lsr #38
        orr     x3, x3, x4, lsr #44
        and     x3, x3, #0xff
        ubfx    x4, x4, #32, #1
        orr     x3, x3, x4, lsl #11
        orr     x15, x2, x1, lsl #10
        orr     x15, x15, x3
        orr     x15, x15, #2
        b       4b
        // Any other code: the runtime materialises it. The caller-saved homes (x10-x18)
        // and the link are kept across the call; x19 and x20 go to the guest state first.
6:      stp     x19, x20, [sp, #MSEM_CTX_FLAGS_ARG1]
        stp     x30, x8, [sp, #-96]!
        stp     x10, x11, [sp, #16]
        stp     x12, x13, [sp, #32]
        stp     x14, x15, [sp, #48]
        stp     x16, x17, [sp, #64]
        str     x18, [sp, #80]
        bl      msemx86_SyscallFlags
        ldp     x10, x11, [sp, #16]
        ldp     x12, x13, [sp, #32]
        ldp     x14, x15, [sp, #48]
        ldp     x16, x17, [sp, #64]
        ldr     x18, [sp, #80]
        ldp     x30, x8, [sp], #96
        mov     x15, x0
        b       4b
endfunc msemx86_QuickSyscall
