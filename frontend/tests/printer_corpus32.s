# Instructions for the printer's golden listing in 32-bit code.
        .intel_syntax noprefix
        .code32
        .text
        push es
        pop ds
        push cs
        les eax, fword ptr [ebx]
        aam 10
        aad 10
        into
        daa
        pusha
        popa
        inc eax
        dec edi
        call 0x10:0x12345678
        jmp 0x20:0x1000
        mov eax, dword ptr ds:[0x12345678]
        mov ax, word ptr [bx+si+4]
        mov al, ah
        mov bh, ch
        bound eax, qword ptr [ecx]
        arpl word ptr [eax], bx
        mov eax, dword ptr [ebp-4]
        mov eax, dword ptr cs:[eax]
        lea esi, [esi*8+ebx]
        push 0x12345678
        push -1
        movsd
        rep stosd
        sysenter
        jmp .+0x10
        call .+0x1000
        .byte 0xd6
        mov al, byte ptr [0x12345678]
        vaddss xmm1, xmm2, dword ptr [eax]
