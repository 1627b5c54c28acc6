// Names the compiler emits calls to: structure copies and clears, destructor registration.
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

        .section .note.GNU-stack, "", %progbits
