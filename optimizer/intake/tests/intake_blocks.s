# Guest functions for the region intake tests. Each block runs from its b_ label to its e_
# label; the tests place .text at 0x401000.
	.text
	.code64
b_sum:	xor %eax, %eax
	mov $10, %ecx
l_sum_loop:
	add %ecx, %eax
	dec %ecx
	jnz l_sum_loop
	ret
e_sum:
b_caller:
	push %rbx
	call b_sum
l_after_call:
	add $1, %eax
	pop %rbx
	ret
e_caller:
b_cond:	test %eax, %eax
	jz l_cond_target
	inc %eax
	lea 4(%rax,%rbx,2), %edx
l_cond_target:
	mov %edx, %eax
	ret
e_cond:
b_straight:
	.rept 150
	add %ebx, %eax
	.endr
	ret
e_straight:
b_mixed:
	movaps %xmm0, %xmm1
	addps %xmm2, %xmm1
	cvttss2si %xmm1, %eax
	imul $7, %eax, %eax
	shl $3, %rax
	cmovz %rdx, %rax
	setc %cl
	movzbl %cl, %ecx
	lock addl $1, (%rdi)
	xchg %eax, (%rsi)
	rep stosb
	jmp *%rax
e_mixed:
b_x87:	fld1
	fldpi
	faddp
	fstpl (%rsp)
	ret
e_x87:
b_far:	mov $0x401000, %eax
	jmp l_far_next
	.byte 0x0f, 0x0b
l_far_next:
	cpuid
	ret
e_far:
