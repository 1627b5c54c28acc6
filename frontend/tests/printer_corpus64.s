# Instructions for the printer's golden listing in 64-bit code (assembled by the host as).
        .intel_syntax noprefix
        .text
        add dword ptr [rbp-8], eax
        lock xadd dword ptr [rax], ecx
        rep movsb
        repe cmpsb
        repne scasb
        rep stosq
        lodsd
        mov rax, qword ptr [rip+0x10]
        mov eax, dword ptr [rip-0x20]
        .byte 0x66, 0x66, 0x66, 0xf0, 0x64, 0x48, 0x81, 0x84, 0x98, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56
        cbw
        cwde
        cdqe
        cwd
        cdq
        cqo
        fxsave [rax]
        fxsave64 [rax]
        xsave64 [rcx]
        movabs rax, 0x1122334455667788
        mov rax, 0x12345678
        movabs al, byte ptr [0x1122334455667788]
        movabs eax, dword ptr fs:[0x8877665544332211]
        push rbx
        push r12
        pop r15
        push -2
        call .+0x100
        jmp .-0x20
        jne .+0x10
        je .+0x1000
        imul ecx, edx, -3
        imul rcx, rdx, 0x1234
        and rax, -1
        add rax, -0x80000000
        and eax, 0x80000000
        or al, 0x80
        sub word ptr [rbx], -2
        cmp byte ptr [rsi+rdi*4], 0x7f
        fld st(1)
        fadd st, st(2)
        fadd st(2), st
        fld tbyte ptr [rax]
        fild qword ptr [rdx]
        fnstsw ax
        fldcw word ptr [rsp]
        paddb mm0, mm1
        movq mm0, qword ptr [rax]
        addps xmm1, xmm2
        movss xmm0, dword ptr [rax]
        vaddps xmm1, xmm2, xmm3
        vmovss xmm1, xmm2, xmm3
        vmovss xmm1, dword ptr [rdi]
        pshufd xmm0, xmm1, 0x1b
        vblendvps xmm1, xmm2, xmm3, xmm4
        vpxor xmm8, xmm9, xmm10
        aesenc xmm0, xmm1
        vaesenc xmm0, xmm1, xmm2
        andn eax, ebx, ecx
        rorx rax, rbx, 5
        mov rax, cr3
        mov dr7, rax
        mov eax, dword ptr fs:[rax]
        mov ax, es
        mov es, ax
        nop
        pause
        xchg r8, rax
        xchg ecx, eax
        movzx eax, byte ptr [rsi]
        movsxd rax, dword ptr [rdi+rcx*8]
        movsx r9w, al
        test al, 1
        shl eax, 1
        sar rdx, cl
        rol byte ptr [rax], 3
        enter 0x10, 0
        leave
        ret 8
        ret
        in al, dx
        out 0x80, al
        lea rsp, [rsp+rax*2-0x100]
        mov eax, dword ptr [r12]
        mov eax, dword ptr [r13+0x8]
        mov eax, dword ptr [rsp]
        mov eax, dword ptr [rax*4]
        mov eax, dword ptr [0x1234]
        mov ah, bl
        mov sil, dil
        mov r10b, byte ptr [r11]
        lock cmpxchg qword ptr [rdi], rsi
        lock inc dword ptr [rax]
        cmpxchg16b xmmword ptr [rsi]
        bt eax, 3
        bsf rax, rbx
        popcnt ax, bx
        tzcnt rax, rbx
        crc32 eax, byte ptr [rsi]
        crc32 rax, rbx
        cmovg eax, ecx
        setbe al
        syscall
        cpuid
        rdtsc
        rdtscp
        int3
        int 0x80
        ud2
        hlt
        lfence
        clflush byte ptr [rax]
        prefetchnta byte ptr [rax]
        bswap r11d
        stc
        vzeroupper
        movd xmm0, eax
        movq rax, xmm1
        pextrw eax, xmm1, 3
        cvtsi2sd xmm0, rax
        cvttss2si eax, xmm2
        jrcxz .+0x8
        loop .-0x4
        xlat
        .byte 0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x44, 0x24, 0x01
        .byte 0x0f, 0x0b
