# Bit tests, BMI forms, scans and counts, 64-bit code.
.intel_syntax noprefix
.code64
# bt: immediate offsets are masked, register offsets on memory move the address.
bt eax, 35
bt dword ptr [rbx], 35
bt dword ptr [rbx], ecx
bt qword ptr [rbx+8], rcx
bt word ptr [rbx], ax
bt dword ptr [ebx], ecx
bt ax, 17
# bts, btr, btc without and with LOCK.
bts word ptr [rbx], ax
btr eax, ecx
btc rax, 63
bts ax, 3
btr dword ptr [rbx+rsi*4], 31
btc qword ptr [rbx], rdx
lock bts dword ptr [rbx], 5
lock btr dword ptr [rbx], ecx
lock btc qword ptr [rbx], rcx
lock btr word ptr [rbx], 15
lock bts qword ptr [rbx], rax
# BMI1/BMI2.
andn eax, ebx, ecx
andn rax, rbx, qword ptr [rsi]
bextr eax, ebx, ecx
bextr rax, qword ptr [rsi], rdx
blsr eax, ebx
blsmsk rax, rbx
blsi eax, dword ptr [rsi]
bzhi eax, ebx, ecx
bzhi rax, rbx, rax
pdep rax, rbx, rcx
pext eax, ebx, dword ptr [rsi]
# Scans and counts.
popcnt rax, rbx
popcnt ax, word ptr [rsi]
popcnt ecx, ecx
tzcnt ax, bx
tzcnt ecx, eax
tzcnt rcx, qword ptr [rsi]
lzcnt ecx, eax
lzcnt ax, word ptr [rsi]
lzcnt rax, rax
bsf ecx, eax
bsf cx, ax
bsr cx, ax
bsr ecx, eax
bsr rcx, qword ptr [rsi]
iretq
