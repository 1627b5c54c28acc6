# The smallest guest: one write and exit_group(42), no C library.
        .globl  _start
        .text
_start:
        mov     $1, %eax                # write(1, msg, len)
        mov     $1, %edi
        lea     msg(%rip), %rsi
        mov     $len, %edx
        syscall
        mov     $231, %eax              # exit_group(42)
        mov     $42, %edi
        syscall
        hlt

        .section .rodata
msg:    .ascii  "hello, world\n"
        .set    len, . - msg
        .section .note.GNU-stack, "", @progbits
