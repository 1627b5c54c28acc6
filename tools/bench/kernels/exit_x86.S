# A static program that only exits: the cost of the runtime itself, with nearly nothing to
# translate.
  .globl _start
  .text
_start:
  mov $60, %eax
  xor %edi, %edi
  syscall
