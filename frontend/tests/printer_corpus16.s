# Instructions for the printer's golden listing in 16-bit code.
        .intel_syntax noprefix
        .code16
        .text
        mov ax, word ptr [bx+si]
        mov ax, word ptr [bp+di+0x10]
        mov ax, word ptr [bp-2]
        mov ax, word ptr [0x1234]
        mov eax, dword ptr [si]
        mov ax, word ptr [eax+ebx*2]
        add ax, 0x1234
        add eax, 0x12345678
        push ax
        push eax
        movsw
        call .+0x100
        jmp .-0x10
        int 0x21
        mov al, byte ptr [0x100]
        lds si, dword ptr [bx]
        call 0x1000:0x2000
        iret
