# Instruction-trace oracle: a small loop without the C library whose every executed
# instruction address, single-stepped natively by gdb at build time, must equal the lines of
# its trace under zorrun. It runs about 3000 instructions (several trace-buffer pages), with
# a call and return, taken and untaken branches, and reads, writes and read-modify-writes
# of 1, 2, 4 and 8 bytes of its own .data.
        .globl  _start
        .text
_start:
        mov     $300, %ecx
1:      movb    byte_v(%rip), %al       # read 1
        addw    $3, word_v(%rip)        # read-modify-write 2
        movl    %ecx, dword_v(%rip)     # write 4
        mov     qword_v(%rip), %rdx     # read 8
        add     %rcx, %rdx
        mov     %rdx, qword_v(%rip)     # write 8
        test    $1, %cl
        jz      2f
        call    odd
2:      dec     %ecx
        jnz     1b
        mov     $1, %eax                # write(1, msg, len)
        mov     $1, %edi
        lea     msg(%rip), %rsi
        mov     $len, %edx
        syscall
        mov     $231, %eax              # exit_group(0)
        xor     %edi, %edi
        syscall
        hlt

odd:    incb    byte_v(%rip)            # read-modify-write 1
        ret

        .data
byte_v:  .byte  1
        .p2align 1
word_v:  .word  2
        .p2align 2
dword_v: .long  3
        .p2align 3
qword_v: .quad  4

        .section .rodata
msg:    .ascii  "traced\n"
        .set    len, . - msg
        .section .note.GNU-stack, "", @progbits
