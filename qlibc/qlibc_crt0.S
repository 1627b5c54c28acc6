// Process entry and the hand-written start-up entries.
        .section .text._start, "ax", %progbits
        .globl  _start
        .type   _start, %function
        .p2align 2
// The kernel's stack: argc, argv[], null, envp[], null, auxv[].
_start:
        mov     x29, xzr
        mov     x30, xzr
        ldr     x0, [sp]
        add     x1, sp, #8
        add     x2, x1, x0, lsl #3
        add     x2, x2, #8
        stp     x0, x1, [sp, #-32]!
        stp     x2, xzr, [sp, #16]
        mov     x19, sp
        mov     x0, sp
        bl      qlibc_CrtBlockBelow
        mov     x20, x0
        bl      qlibc_CrtStackAlignLog2
        mov     x1, #1
        lsl     x1, x1, x0
        mov     x0, x20
        bl      qlibc_CrtMapStack
        bl      qlibc_CrtPageSize
        mov     x21, x0
        bl      qlibc_CrtStackSize
        add     x0, x0, x21
        add     x0, x0, x20
        and     x0, x0, #~15
        sub     x9, x0, #16
        ldr     w0, [x19]
        ldr     x1, [x19, #8]
        ldr     x2, [x19, #16]
        mov     sp, x9
        b       qlibc_CrtStart
        .size   _start, . - _start

// An entry that calls one routine inside a frame record of its own and returns.
        .macro FRAMED_CALL name, target
        .globl  \name
        .type   \name, %function
        .p2align 2
\name:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      \target
        ldp     x29, x30, [sp], #16
        ret
        .size   \name, . - \name
        .endm

        .section .init, "ax", %progbits
        FRAMED_CALL qlibc_InitEntry, qlibc_RunInitArray

        .section .fini, "ax", %progbits
        FRAMED_CALL qlibc_FiniEntry, qlibc_RunFiniArray

        .text
        .globl  qlibc_CrtStartSentinel
        .type   qlibc_CrtStartSentinel, %function
        .p2align 2
qlibc_CrtStartSentinel:
        ret
        .size   qlibc_CrtStartSentinel, . - qlibc_CrtStartSentinel

        .globl  qlibc_CrtEndSentinel
        .type   qlibc_CrtEndSentinel, %function
        .p2align 2
qlibc_CrtEndSentinel:
        ret
        .size   qlibc_CrtEndSentinel, . - qlibc_CrtEndSentinel

// Marker entries: their addresses are used as unique values and they are never meant to
// run; if one does, it reports through DetectSpecialFunc and returns to its caller should
// the report ever return.
        FRAMED_CALL qlibc_McountMarker, DetectSpecialFunc

// The handle every static-object destructor registration passes to __cxa_atexit; C++ code
// names it qlibc_AtExitHandleMarker.
        .globl  __dso_handle
        .set    __dso_handle, qlibc_AtExitHandleMarker
        FRAMED_CALL qlibc_AtExitHandleMarker, DetectSpecialFunc

// The constructor list: start sentinel, the merged static constructor (placed by its own
// module in .zor_init_array.1), end sentinel; the destructor list holds the sentinels only.
        .section .zor_init_array.0, "aw", %progbits
        .p2align 3
        .quad   qlibc_CrtStartSentinel
        .section .zor_init_array.2, "aw", %progbits
        .p2align 3
        .quad   qlibc_CrtEndSentinel
        .section .zor_fini_array.0, "aw", %progbits
        .p2align 3
        .quad   qlibc_CrtStartSentinel
        .section .zor_fini_array.2, "aw", %progbits
        .p2align 3
        .quad   qlibc_CrtEndSentinel

        .section .note.GNU-stack, "", %progbits
