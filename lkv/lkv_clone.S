// lkv_CloneThreadStub(flags, child stack pointer, child tid address, entry cell): the raw
// clone system call. The child starts on the given stack with no frame record and goes
// through mman_RunThreadEntry, which reports a thread function that returns. The parent
// gets the kernel's result (the child's id, or -errno).
        .text
        .globl  lkv_CloneThreadStub
        .type   lkv_CloneThreadStub, %function
        .p2align 2
lkv_CloneThreadStub:
        mov     x9, x3                  // survives the call in the child too
        mov     x4, x2                  // child_tidptr
        mov     x2, #0                  // parent_tidptr
        mov     x3, #0                  // tls
        mov     x8, #220                // clone
        svc     #0
        cbz     x0, 1f
        ret
1:      mov     x29, #0
        mov     x30, #0
        mov     x0, x9
        bl      mman_RunThreadEntry
        brk     #0
        .size   lkv_CloneThreadStub, . - lkv_CloneThreadStub
        .section .note.GNU-stack, "", %progbits
