# Instruction-trace oracle: a small loop without the C library whose every executed
# instruction address, single-stepped natively by gdb at build time, must equal the lines of
# its trace under zorrun. It runs about 4000 instructions (several trace-buffer pages), with
# a call and return, taken and untaken branches, and reads, writes and read-modify-writes
# (one of them locked) of 1, 2, 4 and 8 bytes of its own .data. The labels of the accessing
# instructions name them for the memory trace's oracle (nm): ld_ read, st_ write, rmw_
# read-modify-write; the letter gives the datum (byte_v, word_v, dword_v, qword_v).
        .globl  _start
        .text
_start:
        mov     $300, %ecx
ld_b:   movb    byte_v(%rip), %al       # read 1
rmw_w:  addw    $3, word_v(%rip)        # read-modify-write 2
st_d:   movl    %ecx, dword_v(%rip)     # write 4
ld_q:   mov     qword_v(%rip), %rdx     # read 8
        add     %rcx, %rdx
st_q:   mov     %rdx, qword_v(%rip)     # write 8
rmw_d:  lock addl $5, dword_v(%rip)     # read-modify-write 4, locked
rmw_q:  addq    %rcx, qword_v(%rip)     # read-modify-write 8
        test    $1, %cl
        jz      2f
call_odd:
        call    odd                     # writes the return address
2:      dec     %ecx
        jnz     ld_b
        mov     $1, %eax                # write(1, msg, len)
        mov     $1, %edi
        lea     msg(%rip), %rsi
        mov     $len, %edx
        syscall
        mov     $231, %eax              # exit_group(0)
        xor     %edi, %edi
        syscall
        hlt

odd:
rmw_b:  incb    byte_v(%rip)            # read-modify-write 1
ret_odd:
        ret                             # reads it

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
