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

        .section .init, "ax", %progbits
        .globl  qlibc_InitEntry
        .type   qlibc_InitEntry, %function
        .p2align 2
qlibc_InitEntry:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      qlibc_RunInitArray
        ldp     x29, x30, [sp], #16
        ret
        .size   qlibc_InitEntry, . - qlibc_InitEntry

        .section .fini, "ax", %progbits
        .globl  qlibc_FiniEntry
        .type   qlibc_FiniEntry, %function
        .p2align 2
qlibc_FiniEntry:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      qlibc_RunFiniArray
        ldp     x29, x30, [sp], #16
        ret
        .size   qlibc_FiniEntry, . - qlibc_FiniEntry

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
        .globl  qlibc_McountMarker
        .type   qlibc_McountMarker, %function
        .p2align 2
qlibc_McountMarker:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      DetectSpecialFunc
        ldp     x29, x30, [sp], #16
        ret
        .size   qlibc_McountMarker, . - qlibc_McountMarker

// The handle every static-object destructor registration passes to __cxa_atexit.
        .globl  __dso_handle
        .globl  qlibc_AtExitHandleMarker
        .type   __dso_handle, %function
        .type   qlibc_AtExitHandleMarker, %function
        .p2align 2
__dso_handle:
qlibc_AtExitHandleMarker:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        bl      DetectSpecialFunc
        ldp     x29, x30, [sp], #16
        ret
        .size   __dso_handle, . - __dso_handle
        .size   qlibc_AtExitHandleMarker, . - qlibc_AtExitHandleMarker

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
