// The bit tests with a register bit offset on a memory operand, each followed by ret, for
// the host oracle: every operand size, both address sizes, with and without LOCK. The
// table zt_bm_entries lists their starts; zt_bm_end closes it.
  .macro insn text:vararg
  .pushsection .data.zt_bm, "aw"
  .quad 777f
  .popsection
777:
  \text
  ret
  .endm

  .pushsection .data.zt_bm, "aw"
  .p2align 3
  .globl zt_bm_entries
zt_bm_entries:
  .popsection

  .text
  .irp op, bt, bts, btr, btc
  insn \op\()w %cx, (%rbx)
  insn \op\()l %ecx, (%rbx)
  insn \op\()q %rcx, (%rbx)
  insn \op\()w %cx, (%ebx)
  insn \op\()l %ecx, (%ebx)
  insn \op\()q %rcx, 8(%rbx)
  .endr
  .irp op, bts, btr, btc
  insn lock \op\()w %cx, (%rbx)
  insn lock \op\()l %ecx, (%rbx)
  insn lock \op\()q %rcx, (%rbx)
  .endr

  .pushsection .data.zt_bm, "aw"
  .globl zt_bm_end
zt_bm_end:
  .popsection
  .section .note.GNU-stack, "", @progbits
