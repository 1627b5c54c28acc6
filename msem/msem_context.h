#pragma once
// The guest CPU state and the rest of the per-thread block's thread area. Generated code,
// the assembly routines and every macrocall address these fields at fixed offsets (the
// context is the stack pointer while translated code runs), so each offset is checked here
// against msem_context_offsets.h, the header the assembly and the mapper use.
#include <stddef.h>
#include <stdint.h>

#include "defs/msem_context_offsets.h"

// One entry of the return-address stack or of an indirect-branch cache.
struct msem_HostGuestPair {
  uint64_t host_;
  uint64_t guest_;
};
static_assert(sizeof(msem_HostGuestPair) == MSEM_RAS_ENTRY_SIZE);

// {base, limit, type} of one segment register.
struct msem_SegmentRecord {
  uint64_t base_;
  uint64_t limit_;
  uint64_t type_;
};

constexpr int kMsemGuestRegCount = 62;  // QG 0-61
constexpr int kMsemGprCount = 16;
// The value of msem_ThreadArea::interpret_ that has the interpreter run one instruction
// only (a store that hit translated code runs alone, so code it rewrote is decoded anew).
constexpr uint8_t kMsemInterpretOneInsn = 2;
// The value that has the interpreter run the first block of the trace, for code reached the
// first time (the dispatcher translates it when it is reached again).
constexpr uint8_t kMsemInterpretFirstRun = 3;

struct alignas(16) msem_GuestContext {
  uint64_t unused0_;
  uint64_t ras_base_;   // end of the return-address stack area
  uint64_t ras_top_;    // newest entry
  uint64_t ras_limit_;  // lowest address the stack may reach
  // QG 0-61 start here; each named slot below is QG (offset - 0x20) / 8.
  uint64_t gpr_[kMsemGprCount];
  uint64_t fpsr_top_;
  uint64_t rip_;
  uint64_t eflags_d_;      // DF as 0 or 1
  uint64_t eflags_other_;  // EFLAGS without the six status flags and DF
  uint64_t flags_arg1_;
  uint64_t flags_arg2_;
  uint64_t flags_opcode_;  // 0 = nothing pending; only the low 32 bits count
  uint64_t fp_stack_;
  uint64_t fp_s_addr_[8];
  uint64_t seg_sel_[6];  // ES CS SS DS FS GS
  uint64_t sp_mask_;
  // ES, then CS with its fourth word "cs.16bit", then SS DS FS GS.
  msem_SegmentRecord es_;
  msem_SegmentRecord cs_;
  uint64_t cs_16bit_;
  msem_SegmentRecord ss_;
  msem_SegmentRecord ds_;
  msem_SegmentRecord fs_;
  msem_SegmentRecord gs_;
  uint64_t cr2_;
  uint64_t mxcsr_;
  uint64_t fpcr_fpu_;
  uint64_t fpcr_sse_;
  uint8_t mcall_scratch_[256];
  uint8_t xmm_[16][16];
  uint64_t mcall_arg4_;
  uint64_t mcall_arg5_;
  // One byte per flag at 0x420 + its qir_FlagBit number; each holds 0 or 1.
  uint8_t cf_;
  uint8_t arm_carry_;
  uint8_t zf_;
  uint8_t sf_;
  uint8_t of_;
  uint8_t pf_;
  uint8_t af_;
  uint8_t pad427_[0x540 - 0x427];
  uint64_t itrace_start_;
  uint64_t itrace_cur_;
  uint64_t itrace_end_;
  uint64_t async_lr_;
  uint64_t async_target_;
  uint64_t async_rip_;  // 0 keeps the current RIP
  uint8_t pad570_[0x590 - 0x570];
  uint8_t x87_regs_[8][16];
  uint64_t x87_int_shadow_[8];
  uint16_t fcw_;
  uint16_t fsw_;
  // Non-zero while the register file holds MMX values: every block that enters MMX mode
  // sets it, emms clears it, and so do the routines that reset or reload the registers.
  uint32_t x87_mmx_;
  uint8_t pad658_[0x1000 - 0x658];
  // The indirect-branch caches follow in the same 20 KB: block + 0x76000 and + 0x78000.
  msem_HostGuestPair jdyn_cache_[MSEM_BRANCH_CACHE_ENTRIES];
  msem_HostGuestPair cdyn_cache_[MSEM_BRANCH_CACHE_ENTRIES];

  // QG n as a word of the register file.
  uint64_t& guestReg(int n) { return reinterpret_cast<uint64_t*>(&gpr_[0])[n]; }
  // The flag byte of qir_FlagBit number bit (0 CF, 1 ARM carry, 2 ZF ... 6 AF).
  uint8_t& flagByte(int bit) { return (&cf_)[bit]; }
};

// The return-address stack's top as the register held it when translated code was left: one
// that is not a slot of the ring or the bottom entry (a return's pop leaves it one past the
// bottom until its miss steps back) starts the stack again at the bottom entry.
inline uint64_t msem_CheckedRasTop(const msem_GuestContext& c, uint64_t top) {
  return top < c.ras_limit_ || top > c.ras_base_ - 16 || (top & 15) != 0 ? c.ras_base_ - 16 : top;
}

// Everything of the thread area from block + 0x75000 to the end of the block. Bytes that
// the block's owner (the host-stack manager) lays out are opaque here.
struct alignas(4096) msem_ThreadArea {
  msem_GuestContext context_;
  uint8_t poll_page_[0x1000];  // owned by the host-stack manager
  uint8_t ras_area_[MSEM_BLK_RAS_END - MSEM_BLK_RAS_AREA];
  uint8_t owner7d000_[0x18];  // host-stack manager: list links, tid
  uint64_t signal_state_;     // the thread's lkv_ThreadSignalState
  uint8_t pad7d020_[0x10];
  uint8_t in_translated_code_;
  uint8_t pad7d031_[0x7d0c9 - 0x7d031];
  uint8_t finalizing_;
  uint8_t pad7d0ca_[6];
  uint64_t async_copy_from_;
  uint8_t owner7d0d8_[0x7d410 - 0x7d0d8];  // host-stack manager: held-lock record
  uint64_t pending_lock_;
  uint8_t saved_sigmask_valid_;
  uint8_t pad7d419_[7];
  uint64_t saved_sigmask_;
  uint32_t signal_block_depth_;
  uint32_t exec_mode_;  // bit 0: 1 flat, 0 non-flat
  uint8_t pad7d430_[8];
  uint64_t recent_write_pages_[8];
  uint32_t recent_write_next_;
  uint8_t pad7d47c_[4];
  uint8_t guard_jmpbuf_[168];
  uint8_t acq_unlocked_;
  uint8_t acquire_locked_;
  uint8_t guest_access_active_;   // a guarded guest-memory access is in progress
  uint8_t guest_access_checked_;  // accesses are checked against the mapping list
  uint8_t interpret_;  // the next trace runs in the interpreter; kMsemInterpretOneInsn: only its first instruction
  uint8_t single_step_;
  uint8_t owner7d52e_[0x7e000 - 0x7d52e];  // host-stack manager: errno and the rest
  uint8_t fcb_[0x1000];
  uint8_t ccb_[0x1000];
};

#define MSEM_CHECK_CTX(field, off) static_assert(offsetof(msem_GuestContext, field) == (off))
MSEM_CHECK_CTX(ras_base_, MSEM_CTX_RAS_BASE);
MSEM_CHECK_CTX(ras_top_, MSEM_CTX_RAS_TOP);
MSEM_CHECK_CTX(ras_limit_, MSEM_CTX_RAS_LIMIT);
MSEM_CHECK_CTX(gpr_, MSEM_CTX_GPR);
MSEM_CHECK_CTX(fpsr_top_, MSEM_CTX_FPSR_TOP);
MSEM_CHECK_CTX(rip_, MSEM_CTX_RIP);
MSEM_CHECK_CTX(eflags_d_, MSEM_CTX_EFLAGS_D);
MSEM_CHECK_CTX(eflags_other_, MSEM_CTX_EFLAGS_OTHER);
MSEM_CHECK_CTX(flags_arg1_, MSEM_CTX_FLAGS_ARG1);
MSEM_CHECK_CTX(flags_arg2_, MSEM_CTX_FLAGS_ARG2);
MSEM_CHECK_CTX(flags_opcode_, MSEM_CTX_FLAGS_OPCODE);
MSEM_CHECK_CTX(fp_stack_, MSEM_CTX_FP_STACK);
MSEM_CHECK_CTX(fp_s_addr_, MSEM_CTX_FP_S_ADDR);
MSEM_CHECK_CTX(seg_sel_, MSEM_CTX_SEG_SEL);
MSEM_CHECK_CTX(sp_mask_, MSEM_CTX_SP_MASK);
MSEM_CHECK_CTX(es_, MSEM_CTX_SEG);
MSEM_CHECK_CTX(cs_, 0x170);
MSEM_CHECK_CTX(cs_16bit_, 0x188);
MSEM_CHECK_CTX(ss_, 0x190);
MSEM_CHECK_CTX(ds_, 0x1a8);
MSEM_CHECK_CTX(fs_, 0x1c0);
MSEM_CHECK_CTX(gs_, 0x1d8);
MSEM_CHECK_CTX(cr2_, MSEM_CTX_CR2);
MSEM_CHECK_CTX(mxcsr_, MSEM_CTX_MXCSR);
MSEM_CHECK_CTX(fpcr_fpu_, MSEM_CTX_FPCR_FPU);
MSEM_CHECK_CTX(fpcr_sse_, MSEM_CTX_FPCR_SSE);
MSEM_CHECK_CTX(mcall_scratch_, MSEM_CTX_MCALL_SCRATCH);
MSEM_CHECK_CTX(xmm_, MSEM_CTX_XMM);
MSEM_CHECK_CTX(mcall_arg4_, MSEM_CTX_MCALL_ARG4);
MSEM_CHECK_CTX(mcall_arg5_, MSEM_CTX_MCALL_ARG5);
MSEM_CHECK_CTX(cf_, MSEM_CTX_CF);
MSEM_CHECK_CTX(arm_carry_, MSEM_CTX_ARM_CARRY);
MSEM_CHECK_CTX(zf_, MSEM_CTX_ZF);
MSEM_CHECK_CTX(sf_, MSEM_CTX_SF);
MSEM_CHECK_CTX(of_, MSEM_CTX_OF);
MSEM_CHECK_CTX(pf_, MSEM_CTX_PF);
MSEM_CHECK_CTX(af_, MSEM_CTX_AF);
MSEM_CHECK_CTX(itrace_start_, MSEM_CTX_ITRACE_START);
MSEM_CHECK_CTX(itrace_cur_, MSEM_CTX_ITRACE_CUR);
MSEM_CHECK_CTX(itrace_end_, MSEM_CTX_ITRACE_END);
MSEM_CHECK_CTX(async_lr_, MSEM_CTX_ASYNC_LR);
MSEM_CHECK_CTX(async_target_, MSEM_CTX_ASYNC_TARGET);
MSEM_CHECK_CTX(async_rip_, MSEM_CTX_ASYNC_RIP);
MSEM_CHECK_CTX(x87_regs_, MSEM_CTX_X87_REGS);
MSEM_CHECK_CTX(x87_int_shadow_, MSEM_CTX_X87_INT_SHADOW);
MSEM_CHECK_CTX(fcw_, MSEM_CTX_FCW);
MSEM_CHECK_CTX(fsw_, MSEM_CTX_FSW);
MSEM_CHECK_CTX(x87_mmx_, MSEM_CTX_X87_MMX);
MSEM_CHECK_CTX(jdyn_cache_, MSEM_BLK_JDYN_CACHE - MSEM_BLOCK_CONTEXT);
MSEM_CHECK_CTX(cdyn_cache_, MSEM_BLK_CDYN_CACHE - MSEM_BLOCK_CONTEXT);
#undef MSEM_CHECK_CTX
static_assert(sizeof(msem_GuestContext) == MSEM_CONTEXT_SIZE);
// QG n is the word at 0x20 + 8n: the last one, "fpctr.sse", is QG 61.
static_assert(MSEM_CTX_GPR + 8 * (kMsemGuestRegCount - 1) == MSEM_CTX_FPCR_SSE);
static_assert(MSEM_CTX_GPR + 8 * 17 == MSEM_CTX_RIP);
static_assert(MSEM_CTX_GPR + 8 * 22 == MSEM_CTX_FLAGS_OPCODE);
static_assert(MSEM_CTX_GPR + 8 * 45 == 0x188);  // "cs.16bit"

#define MSEM_CHECK_BLK(field, off) \
  static_assert(offsetof(msem_ThreadArea, field) + MSEM_BLOCK_CONTEXT == (off))
MSEM_CHECK_BLK(poll_page_, MSEM_BLK_POLL_PAGE);
MSEM_CHECK_BLK(ras_area_, MSEM_BLK_RAS_AREA);
MSEM_CHECK_BLK(signal_state_, MSEM_BLK_SIGNAL_STATE);
MSEM_CHECK_BLK(in_translated_code_, MSEM_BLK_IN_TRANSLATED_CODE);
MSEM_CHECK_BLK(finalizing_, MSEM_BLK_FINALIZING);
MSEM_CHECK_BLK(async_copy_from_, MSEM_BLK_ASYNC_COPY_FROM);
MSEM_CHECK_BLK(pending_lock_, MSEM_BLK_PENDING_LOCK);
MSEM_CHECK_BLK(saved_sigmask_valid_, MSEM_BLK_SAVED_SIGMASK_VALID);
MSEM_CHECK_BLK(saved_sigmask_, MSEM_BLK_SAVED_SIGMASK);
MSEM_CHECK_BLK(signal_block_depth_, MSEM_BLK_SIGNAL_BLOCK_DEPTH);
MSEM_CHECK_BLK(exec_mode_, MSEM_BLK_EXEC_MODE);
MSEM_CHECK_BLK(recent_write_pages_, MSEM_BLK_RECENT_WRITE_PAGES);
MSEM_CHECK_BLK(recent_write_next_, MSEM_BLK_RECENT_WRITE_NEXT);
MSEM_CHECK_BLK(guard_jmpbuf_, MSEM_BLK_GUARD_JMPBUF);
MSEM_CHECK_BLK(acq_unlocked_, MSEM_BLK_ACQ_UNLOCKED);
MSEM_CHECK_BLK(acquire_locked_, MSEM_BLK_ACQUIRE_LOCKED);
MSEM_CHECK_BLK(guest_access_active_, MSEM_BLK_GUEST_ACCESS_ACTIVE);
MSEM_CHECK_BLK(guest_access_checked_, MSEM_BLK_GUEST_ACCESS_CHECKED);
MSEM_CHECK_BLK(interpret_, MSEM_BLK_INTERPRET);
MSEM_CHECK_BLK(single_step_, MSEM_BLK_SINGLE_STEP);
MSEM_CHECK_BLK(fcb_, MSEM_BLK_FCB);
MSEM_CHECK_BLK(ccb_, MSEM_BLK_CCB);
#undef MSEM_CHECK_BLK
static_assert(sizeof(msem_ThreadArea) + MSEM_BLOCK_CONTEXT == MSEM_BLOCK_SIZE);

#if !defined(__aarch64__)
// The host tree has no per-thread blocks: its tests point this at a context of their own.
extern msem_ThreadArea* gMsemHostThreadArea;
#endif

// The calling thread's thread area, found from the stack pointer.
inline msem_ThreadArea* msem_CurrentThreadArea() {
#if defined(__aarch64__)
  uintptr_t sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return reinterpret_cast<msem_ThreadArea*>((sp & ~uintptr_t(MSEM_BLOCK_SIZE - 1)) +
                                            MSEM_BLOCK_CONTEXT);
#else
  return gMsemHostThreadArea;
#endif
}

inline msem_GuestContext* msem_CurrentContext() { return &msem_CurrentThreadArea()->context_; }

// The thread area of a new block (return-address stack, branch caches, inherited guest
// state) is set up by the host-stack manager, HostStack_t::initializeStack.

// Accessors for the calling thread, which find the block from the stack pointer; the
// asynchronous-exit completion calls the last three from assembly.
extern "C" {
void zor_ResetReturnStackPointer();
void zor_SetGuestRip(uint64_t rip);
void zor_SaveAsyncExitLr(uint64_t lr);
uint64_t zor_GetAsyncExitTarget();
uint64_t zor_GetAsyncExitX0();
}
