// The names the compiler emits calls to for structure copies and clears.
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

        .section .note.GNU-stack, "", %progbits
