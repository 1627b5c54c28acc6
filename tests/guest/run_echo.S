# Copies standard input to standard output until end of file, then exits with 0: standard
# input passes through, and a test can hold the program in its read.
        .globl  _start
        .text
_start:
        sub     $4096, %rsp
1:      xor     %eax, %eax              # read(0, buf, 4096)
        xor     %edi, %edi
        mov     %rsp, %rsi
        mov     $4096, %edx
        syscall
        test    %rax, %rax
        jle     2f
        mov     %rax, %rdx              # write(1, buf, n)
        mov     $1, %eax
        mov     $1, %edi
        mov     %rsp, %rsi
        syscall
        jmp     1b
2:      mov     $231, %eax              # exit_group(0)
        xor     %edi, %edi
        syscall
        hlt
        .section .note.GNU-stack, "", @progbits
