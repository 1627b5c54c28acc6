# Bit operations in 32-bit code: no 64-bit selects, 32-bit address arithmetic.
.intel_syntax noprefix
.code32
bsf ecx, eax
bsr ecx, eax
bt dword ptr [ebx], ecx
bts word ptr [ebx], ax
lock btc dword ptr [ebx], edx
iretd
