// The native counterpart of exit_x86.S.
  .globl _start
  .text
_start:
  mov x8, #93
  mov x0, #0
  svc #0
