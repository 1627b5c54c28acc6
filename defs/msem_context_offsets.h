/* Offsets of the guest CPU state and the thread area, for the assembly routines and the
   mapper's generated code. Plain #defines so that .S files can include this header; the C++
   definition in msem_context.h checks every value against its struct layout. */
#ifndef MSEM_CONTEXT_OFFSETS_H
#define MSEM_CONTEXT_OFFSETS_H

/* The per-thread block and where the guest context sits in it. */
#define MSEM_BLOCK_SIZE 0x80000
#define MSEM_BLOCK_CONTEXT 0x75000
#define MSEM_CONTEXT_SIZE 0x5000

/* Offsets from the start of msem_GuestContext (= the stack pointer in translated code). */
#define MSEM_CTX_RAS_BASE 0x008
#define MSEM_CTX_RAS_TOP 0x010
#define MSEM_CTX_RAS_LIMIT 0x018
#define MSEM_CTX_GPR 0x020
#define MSEM_CTX_FPSR_TOP 0x0a0
#define MSEM_CTX_RIP 0x0a8
#define MSEM_CTX_EFLAGS_D 0x0b0
#define MSEM_CTX_EFLAGS_OTHER 0x0b8
#define MSEM_CTX_FLAGS_ARG1 0x0c0
#define MSEM_CTX_FLAGS_ARG2 0x0c8
#define MSEM_CTX_FLAGS_OPCODE 0x0d0
#define MSEM_CTX_FP_STACK 0x0d8
#define MSEM_CTX_FP_S_ADDR 0x0e0
#define MSEM_CTX_SEG_SEL 0x120
#define MSEM_CTX_SP_MASK 0x150
#define MSEM_CTX_SEG 0x158
#define MSEM_CTX_CR2 0x1f0
#define MSEM_CTX_MXCSR 0x1f8
#define MSEM_CTX_FPCR_FPU 0x200
#define MSEM_CTX_FPCR_SSE 0x208
#define MSEM_CTX_MCALL_SCRATCH 0x210
#define MSEM_CTX_XMM 0x310
#define MSEM_CTX_MCALL_ARG4 0x410
#define MSEM_CTX_MCALL_ARG5 0x418
#define MSEM_CTX_FLAG_BYTES 0x420
#define MSEM_CTX_CF 0x420
#define MSEM_CTX_ARM_CARRY 0x421
#define MSEM_CTX_ZF 0x422
#define MSEM_CTX_SF 0x423
#define MSEM_CTX_OF 0x424
#define MSEM_CTX_PF 0x425
#define MSEM_CTX_AF 0x426
#define MSEM_CTX_ITRACE_START 0x540
#define MSEM_CTX_ITRACE_CUR 0x548
#define MSEM_CTX_ITRACE_END 0x550
#define MSEM_CTX_ASYNC_LR 0x558
#define MSEM_CTX_ASYNC_TARGET 0x560
#define MSEM_CTX_ASYNC_RIP 0x568
#define MSEM_CTX_X87_REGS 0x590
#define MSEM_CTX_X87_INT_SHADOW 0x610
#define MSEM_CTX_FCW 0x650
#define MSEM_CTX_FSW 0x652
#define MSEM_CTX_X87_MMX 0x654

/* Offsets from the start of the per-thread block. */
#define MSEM_BLK_JDYN_CACHE 0x76000
#define MSEM_BLK_CDYN_CACHE 0x78000
#define MSEM_BLK_POLL_PAGE 0x7a000
#define MSEM_BLK_RAS_AREA 0x7b000
#define MSEM_BLK_RAS_END 0x7d000
/* The return-address stack: a ring of MSEM_RAS_RING_BYTES (511 entries) at the start of its
   area, right above the poll page, and the bottom (reset) entry right above it at the end of
   the area; MSEM_BLK_RAS_BASE is the end of that entry. */
#define MSEM_RAS_RING_BYTES 0x1ff0
#define MSEM_BLK_RAS_BASE (MSEM_BLK_RAS_AREA + MSEM_RAS_RING_BYTES + 16)
#define MSEM_BLK_TID 0x7d010
#define MSEM_BLK_SIGNAL_STATE 0x7d018
/* The byte of the thread's guest signal state (lkv_ThreadSignalState) that says a posted
   signal left the poll page readable. */
#define MSEM_SIGSTATE_POLL_OPEN 2
#define MSEM_BLK_IN_TRANSLATED_CODE 0x7d030
#define MSEM_BLK_FINALIZING 0x7d0c9
#define MSEM_BLK_ASYNC_COPY_FROM 0x7d0d0
#define MSEM_BLK_PENDING_LOCK 0x7d410
#define MSEM_BLK_SAVED_SIGMASK_VALID 0x7d418
#define MSEM_BLK_SAVED_SIGMASK 0x7d420
#define MSEM_BLK_SIGNAL_BLOCK_DEPTH 0x7d428
#define MSEM_BLK_EXEC_MODE 0x7d42c
#define MSEM_BLK_RECENT_WRITE_PAGES 0x7d438
#define MSEM_BLK_RECENT_WRITE_NEXT 0x7d478
#define MSEM_BLK_GUARD_JMPBUF 0x7d480
#define MSEM_BLK_ACQ_UNLOCKED 0x7d528
#define MSEM_BLK_ACQUIRE_LOCKED 0x7d529
#define MSEM_BLK_GUEST_ACCESS_ACTIVE 0x7d52a
#define MSEM_BLK_GUEST_ACCESS_CHECKED 0x7d52b
#define MSEM_BLK_INTERPRET 0x7d52c
#define MSEM_BLK_SINGLE_STEP 0x7d52d
/* The jump cache's victim slots (MSEM_JUMP_VICTIM_ENTRIES), at the end of the record. */
#define MSEM_BLK_JDYN_VICTIM 0x7d800
#define MSEM_BLK_FCB 0x7e000
#define MSEM_BLK_CCB 0x7f000

/* Branch-cache geometry. */
#define MSEM_BRANCH_CACHE_ENTRIES 512
#define MSEM_JUMP_VICTIM_ENTRIES 128
#define MSEM_RAS_ENTRY_SIZE 16

#endif
