# Guest functions for the trace acquisition test. Each function starts at a label the test
# acquires from; the comment above it says what the acquisition must do there.
        .intel_syntax noprefix
        .text
# One block ending in a return.
straight_ret:
        add     rax, rbx
        mov     rcx, rax
        ret

# Both successors of the branch overwrite every flag first: the trace ends after the
# branch, and the two phantom blocks that proved it stay.
cond_both_dead:
        cmp     rdi, rsi
        jne     1f
        add     rax, 1
        ret
1:      sub     rax, 1
        ret

# The fall-through reads CF: the trace goes on there; the target block writes every flag
# first, so its phantom stays and the exit to it needs no flags.
cond_fallthrough_live:
        cmp     rdi, rsi
        jb      1f
        adc     rax, 0
        ret
1:      xor     eax, eax
        ret

# Both successors dead, but the target is a block of a single jump: the trace follows it.
cond_single_branch:
        test    rdi, rdi
        je      1f
        add     rax, 1
        ret
1:      jmp     straight_ret

# A direct call: the trace continues at the return address.
direct_call:
        call    straight_ret
        sub     rax, 2
        ret

# Flags set before a call of a leaf that leaves them alone: the lookahead goes on at the
# return address, where every flag is written first, so the call provides none (its
# callee and the return address stay as phantoms).
call_leaf_flags_dead:
        cmp     rdi, rsi
        call    leaf_keeps_flags
        add     rax, 1
        ret
leaf_keeps_flags:
        lea     rdx, [rdi + 1]
        ret

# The same leaf, but the return address reads CF: the call provides the flags.
call_leaf_flags_read:
        cmp     rdi, rsi
        call    leaf_keeps_flags
        setb    al
        ret

# Callees that return elsewhere than the pushed address (past their caller's frame, or to
# a rewritten address) are not followed: the call provides the flags although the pushed
# address writes every flag first.
call_drops_frame:
        cmp     rdi, rsi
        call    drop_frame
        xor     eax, eax
        ret
drop_frame:
        lea     rsp, [rsp + 8]
        ret
call_rewrites_return:
        cmp     rdi, rsi
        call    rewrite_return
        xor     eax, eax
        ret
rewrite_return:
        lea     rdx, [rip + straight_ret]
        mov     [rsp], rdx
        ret

# An indirect call: no lookahead; the trace continues at the return address.
indirect_call:
        call    rax
        inc     rcx
        ret

# JMP through a RIP-relative slot: the slot's value is read at acquisition time.
jump_slot:
        mov     eax, 1
        jmp     qword ptr [rip + slot]
        .balign 8
slot:   .quad   0x1122334455667788

# Blocks that each leave some flags for the next one: five blocks at most.
chain:
        inc     rax
        jmp     1f
1:      inc     rax
        jmp     2f
2:      inc     rax
        jmp     3f
3:      inc     rax
        jmp     4f
4:      inc     rax
        jmp     5f
5:      inc     rax
        jmp     6f
6:      inc     rax
        ret

# More than 100 instructions in a row: the block stops at the budget.
long_block:
        .rept   120
        add     rax, 1
        .endr
        ret

# x87 code, then SSE floating point: the block ends before the SSE instruction.
fp_switch:
        fld     st(0)
        faddp   st(1), st
        addss   xmm0, xmm1
        ret

# A loop: LOOP ends the trace and the backward branch sets bit 0.
count_loop:
        dec     rdx
1:      add     rax, rdx
        loop    1b
        ret

# A system call ends the block and the trace.
system_call:
        mov     eax, 60
        syscall
        ret

# Both successors reach their return without reading a flag, but only the target gets there
# before the flags are settled, within a function tail's few instructions: the trace holds
# that tail, and the exit to the fall-through, which writes every flag first, needs none.
cond_return_tail:
        cmp     edi, 1
        jbe     1f
        xor     eax, eax
        ret
1:      mov     eax, edi
        ret

# The same with a tail one instruction too long: the trace ends after the branch.
cond_long_tail:
        cmp     edi, 1
        jbe     1f
        xor     eax, eax
        ret
1:      mov     eax, edi
        mov     edx, edi
        mov     ecx, edi
        ret

# A bounds-checked dispatch: the fall-through writes every flag before its indirect jump,
# within a tail's few instructions, so the trace holds it and ends in the jump.
cond_jump_tail:
        cmp     edi, 11
        ja      1f
        movsxd  rdx, edi
        mov     edx, [r8+rdx*4]
        add     rdx, r8
        jmp     rdx
1:      xor     eax, eax
        ret

# The same with one instruction more before the jump: the trace ends after the branch.
cond_long_jump_tail:
        cmp     edi, 11
        ja      1f
        movsxd  rdx, edi
        mov     edx, [r8+rdx*4]
        add     rdx, r8
        mov     ecx, edi
        jmp     rdx
1:      xor     eax, eax
        ret

# Blocks on five pages, each handing live flags to the next: the trace keeps four pages.
        .balign 4096
pages:
        inc     rax
        jmp     page1
        .balign 4096
page1:  inc     rax
        jmp     page2
        .balign 4096
page2:  inc     rax
        jmp     page3
        .balign 4096
page3:  inc     rax
        jmp     page4
        .balign 4096
page4:  inc     rax
        ret
