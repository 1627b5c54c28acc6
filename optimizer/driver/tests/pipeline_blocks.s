# Guest functions for the pipeline tests. Each block runs from its b_ label to its e_
# label; the tests place .text at 0x401000.
	.text
	.code64
b_sseloop:
	pxor %xmm1, %xmm1
	mov $10, %ecx
l_sseloop:
	addss %xmm0, %xmm1
	dec %ecx
	jnz l_sseloop
	cvttss2si %xmm1, %eax
	ret
e_sseloop:
b_onenode:
	addss %xmm2, %xmm1
	mulss %xmm1, %xmm3
	movaps %xmm3, %xmm0
	sub %ebx, %eax
	cmp %eax, %ebx
	ret
e_onenode:
b_caller:
	push %rbx
	call b_onenode
	add $1, %eax
	test %eax, %eax
	jz l_caller_out
	movss %xmm0, %xmm4
	addss %xmm4, %xmm4
l_caller_out:
	pop %rbx
	ret
e_caller:
b_intloop:
	xor %eax, %eax
	mov $10, %ecx
l_intloop:
	add %ecx, %eax
	lea 8(%rdi,%rcx,4), %rdx
	mov (%rdx), %esi
	add %esi, %eax
	dec %ecx
	jnz l_intloop
	ret
e_intloop:
b_intcall:
	push %rbx
	mov %rdi, %rbx
	call b_intloop
	imul $7, %eax, %eax
	shl $3, %rax
	cmp %rbx, %rax
	setl %cl
	movzbl %cl, %ecx
	mov %ecx, 16(%rbx)
	pop %rbx
	ret
e_intcall:
