// The quick system calls a translated SYSCALL site makes without leaving translated code.
#include "msem/msem_quicksyscall.h"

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
// thread in the gate and the host FPSR as the guest left it. x21 = RAX, x24 = RDI. A call made
// returns to x30 with RAX the result; any other returns MSEM_QUICK_REFUSED_SKIP bytes on,
// nothing changed, where the site leaves for the runtime. Changes x0, x8, x9, x30 and NZCV:
// the site keeps nothing there. No poll before the call: a guest signal that arrives
// meanwhile is taken at the site's poll after it, with RAX the result.
func msemx86_QuickSyscall
        cmp     w21, #MSEM_QUICK_LIMIT
        b.hs    1f
        adrp    x9, gMsemQuickCallWords
        add     x9, x9, :lo12:gMsemQuickCallWords
        ldr     w8, [x9, w21, uxtw #2]
        cbz     w8, 1f
        sxtw    x0, w24
        tst     w8, #MSEM_QUICK_ARG_INT
        csel    x0, x0, xzr, ne
        and     w8, w8, #0xffff
        svc     #0
        mov     x21, x0
        ret
1:      add     x30, x30, #MSEM_QUICK_REFUSED_SKIP
        ret
endfunc msemx86_QuickSyscall
