# Integer arithmetic and logic, 64-bit code: one representative per handler path.
.intel_syntax noprefix
.code64
# Flags carried by the ALU oper (32/64-bit register destinations) or by calcflags.
add eax, ebx
add rax, -1
add al, bl
add ah, bl
add bh, ch
add ax, 0x1234
add eax, 0x7fff
add al, 0x7f
sub ax, 7
and al, 0x0f
and rax, -16
add dword ptr [rbp-8], eax
add dword ptr [rsp+8], 5
add word ptr [rbx], -2
sub qword ptr [rsi+rdi*8+16], 0x12345678
# xor/or: the direct path on the whole register, the merge path, the accumulator forms.
xor eax, eax
xor al, 0x80
xor ax, 0x8000
xor rax, -1
xor bl, byte ptr [rsi]
or bl, byte ptr [rdx]
or bl, cl
or ah, byte ptr [rdx]
or cx, word ptr [rdx]
or ecx, 0x12345678
or dl, 0x81
or bh, 1
xor esi, 0x1234
xor dword ptr [rbx], 1
# LOCK read-modify-writes.
lock add dword ptr [rbx], 1
lock sub word ptr [rbx], ax
lock xor qword ptr [rdi], rax
lock and byte ptr [rsi], 0x0f
lock or dword ptr [rsi], -1
# adc and sbb.
adc al, 0
sbb eax, eax
sbb al, 0
adc rcx, rdx
adc ah, byte ptr [rsi]
adc dword ptr [rcx], edx
lock adc dword ptr [rcx], edx
lock sbb byte ptr [rcx], 1
sbb rax, 0x100
# Compare and test.
cmp al, 0xff
cmp ecx, dword ptr [rdi+4]
cmp dword ptr [rdi+4], ecx
cmp ah, bh
cmp qword ptr [rsp], 1
cmp rax, 0x12345678
test eax, eax
test eax, ebx
test ah, ah
test byte ptr [rdi], 0x10
test rax, -1
# Unary operations.
inc dword ptr [rax]
lock inc dword ptr [rax]
lock dec byte ptr [rax]
dec cx
inc bh
inc r9
neg rax
neg eax
neg byte ptr [rbx]
neg ax
neg ah
lock neg qword ptr [rbx]
not dword ptr [rbx]
not ecx
not ah
lock not dword ptr [rbx]
# xadd, cmpxchg, cmpxchg8b/16b.
xadd eax, eax
xadd ecx, edx
xadd ah, al
xadd dword ptr [rbx], ecx
lock xadd qword ptr [rbx], rcx
lock xadd byte ptr [rbx], ah
cmpxchg ecx, edx
cmpxchg ecx, eax
cmpxchg rcx, rdx
cmpxchg bl, ah
cmpxchg cx, dx
cmpxchg dword ptr [rdi], esi
lock cmpxchg dword ptr [rdi], esi
lock cmpxchg word ptr [rdi], si
cmpxchg8b qword ptr [rdi]
lock cmpxchg8b qword ptr [rdi]
cmpxchg16b xmmword ptr [rdi]
lock cmpxchg16b xmmword ptr fs:[rdi+8]
