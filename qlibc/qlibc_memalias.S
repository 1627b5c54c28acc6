// Names the compiler emits calls to: structure copies and clears, destructor registration,
// the guards of function-local statics.
        .text
        .globl  memcpy
        .type   memcpy, %function
        .p2align 2
memcpy: b       qlibc_memcpy
        .size   memcpy, . - memcpy

        .globl  memset
        .type   memset, %function
        .p2align 2
memset: b       qlibc_memset
        .size   memset, . - memset

        .globl  memmove
        .type   memmove, %function
        .p2align 2
memmove:
        b       qlibc_memmove
        .size   memmove, . - memmove

// Static-object destructors registered by compiler-generated code.
        .globl  __cxa_atexit
        .type   __cxa_atexit, %function
        .p2align 2
__cxa_atexit:
        b       qlibc_atexit
        .size   __cxa_atexit, . - __cxa_atexit

// No __cxa_guard_abort: the runtime has no exceptions, and a failed constructor ends the
// process, so a guard never returns to "not constructed".
        .globl  __cxa_guard_acquire
        .type   __cxa_guard_acquire, %function
        .p2align 2
__cxa_guard_acquire:
        b       qlibc_GuardAcquire
        .size   __cxa_guard_acquire, . - __cxa_guard_acquire

        .globl  __cxa_guard_release
        .type   __cxa_guard_release, %function
        .p2align 2
__cxa_guard_release:
        b       qlibc_GuardRelease
        .size   __cxa_guard_release, . - __cxa_guard_release

        .section .note.GNU-stack, "", %progbits
