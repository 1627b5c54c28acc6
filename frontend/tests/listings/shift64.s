# Shifts and rotates, 64-bit code.
.intel_syntax noprefix
.code64
# shl: the value is the register itself, so calcflags comes first; a loaded value last.
shl eax, 0
shl eax, 1
shl eax, cl
shl rax, 63
shl al, 3
shl ah, 2
shl byte ptr [rbx], cl
shl word ptr [rbx], 1
shl ecx, cl
# shr: the narrow register paths extract the field; CL has no special path.
shr al, 1
shr ax, 1
shr al, 9
shr al, 0
shr ax, 17
shr ah, 1
shr al, cl
shr dword ptr [rbx], 4
shr rdx, 33
# sar: narrow operands at the top of a word.
sar byte ptr [rbx], 3
sar ax, cl
sar ah, 7
sar rax, 1
sar ecx, 31
# rol/ror: the replicated narrow operand; the flags see the unreduced count.
rol al, 8
rol ax, 3
ror ax, 17
ror al, cl
rol rax, cl
ror dword ptr [rbx], 1
rol bh, 1
# rcl/rcr: runtime routines.
rcl dword ptr [rbx], cl
rcl al, 1
rcr rax, 5
rcr bx, cl
rcl ah, 200
# Double shifts.
shrd eax, ebx, cl
shrd eax, ebx, 4
shrd eax, ebx, 32
shrd ebx, eax, 0
shrd bx, ax, 0
shld ax, bx, 4
shld ax, bx, cl
shrd ax, bx, 3
shld rax, rbx, cl
shld eax, eax, 5
shld qword ptr [rdi], rax, 1
shrd dword ptr [rdi], eax, 0
shrd qword ptr [rdi], rcx, cl
# BMI2, no flags.
shlx eax, ebx, ecx
shrx rax, rbx, rcx
sarx eax, dword ptr [rsi], edx
rorx rax, rbx, 13
rorx eax, ebx, 40
