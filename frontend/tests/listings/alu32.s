# Integer arithmetic and logic, 32-bit code: the one-byte inc/dec forms, salc, and the
# paths that differ outside 64-bit code.
.intel_syntax noprefix
.code32
inc eax
dec si
inc edi
.byte 0xd6
xor ax, 0x8000
or al, 1
xor bl, byte ptr [esi]
or ecx, 0x10
cmpxchg ecx, edx
cmpxchg dword ptr [edi], esi
add dword ptr [ebx+ecx*4], 3
