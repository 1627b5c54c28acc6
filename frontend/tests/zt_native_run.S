// zt_RunNative(zt_NativeState* state, const void* code): runs `code` (one x86-64
// instruction followed by ret) on this CPU with the general registers other than rsp and
// the status flags taken from state, and stores them back afterwards. State layout: the
// sixteen registers in encoding order (rax rcx rdx rbx rsp rbp rsi rdi r8-r15), then rflags.
  .text
  .globl zt_RunNative
  .type zt_RunNative, @function
zt_RunNative:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  push %rdi                 // state at 8(%rsp) once the code address is pushed
  push %rsi                 // code at (%rsp)
  pushq 128(%rdi)
  popfq
  mov 0(%rdi), %rax
  mov 8(%rdi), %rcx
  mov 16(%rdi), %rdx
  mov 24(%rdi), %rbx
  mov 40(%rdi), %rbp
  mov 48(%rdi), %rsi
  mov 64(%rdi), %r8
  mov 72(%rdi), %r9
  mov 80(%rdi), %r10
  mov 88(%rdi), %r11
  mov 96(%rdi), %r12
  mov 104(%rdi), %r13
  mov 112(%rdi), %r14
  mov 120(%rdi), %r15
  mov 56(%rdi), %rdi
  call *(%rsp)
  pushfq                    // flags, code, state
  push %rdi                 // rdi, flags, code, state
  mov 24(%rsp), %rdi
  mov %rax, 0(%rdi)
  mov %rcx, 8(%rdi)
  mov %rdx, 16(%rdi)
  mov %rbx, 24(%rdi)
  mov %rbp, 40(%rdi)
  mov %rsi, 48(%rdi)
  mov %r8, 64(%rdi)
  mov %r9, 72(%rdi)
  mov %r10, 80(%rdi)
  mov %r11, 88(%rdi)
  mov %r12, 96(%rdi)
  mov %r13, 104(%rdi)
  mov %r14, 112(%rdi)
  mov %r15, 120(%rdi)
  pop %rax
  mov %rax, 56(%rdi)
  pop %rax
  mov %rax, 128(%rdi)
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .size zt_RunNative, .-zt_RunNative
  .section .note.GNU-stack, "", @progbits
