// The dispatcher: the hand-written code between translated code and the runtime. It runs
// with the stack pointer on the thread's guest context; the host stack below it holds its
// temporaries, and every push is balanced before it jumps into translated code.
//
// Guest registers live in fixed host registers while translated code runs. x19-x29 are
// preserved by every runtime routine, so the common exits store only x11-x18 (the
// caller-saved guest registers and RIP) and the vectors q16-q31, which the procedure-call
// standard does not preserve either. x10 holds the return-address stack's top there; it
// goes to and comes from the context's copy with the caller-saved guest registers.
#include "defs/msem_context_offsets.h"

#define POLL_OFFSET (MSEM_BLK_POLL_PAGE - MSEM_BLOCK_CONTEXT)
#define JDYN_VICTIM (MSEM_BLK_JDYN_VICTIM - MSEM_BLOCK_CONTEXT)
#define SIGNAL_STATE (MSEM_BLK_SIGNAL_STATE - MSEM_BLOCK_CONTEXT)
// kTcTableFlagsDeadShift (cache/tc_table.h).
#define TC_TABLE_FLAGS_DEAD_SHIFT 53

// Slot of guest register n.
#define QG(n) (MSEM_CTX_GPR + 8 * (n))

        .macro  caller_saved_gprs op, b
        \op     x16, x15, [\b, #QG(10)]       // R10 R11
        \op     x14, x13, [\b, #QG(12)]       // R12 R13
        \op     x12, x11, [\b, #QG(14)]       // R14 R15
        .endm

        // x17 (R9) pairs with R8's slot, which x29 holds.
        .macro  store_caller_saved b
        caller_saved_gprs stp, \b
        str     x17, [\b, #QG(9)]
        str     x18, [\b, #MSEM_CTX_RIP]
        str     x10, [\b, #MSEM_CTX_RAS_TOP]
        .endm

        .macro  load_caller_saved b
        caller_saved_gprs ldp, \b
        ldr     x17, [\b, #QG(9)]
        ldr     x18, [\b, #MSEM_CTX_RIP]
        ldr     x10, [\b, #MSEM_CTX_RAS_TOP]
        .endm

        .macro  callee_saved_gprs op, b
        \op     x21, x26, [\b, #QG(0)]        // RAX RCX
        \op     x22, x27, [\b, #QG(2)]        // RDX RBX
        \op     x23, x28, [\b, #QG(4)]        // RSP RBP
        \op     x25, x24, [\b, #QG(6)]        // RSI RDI
        \op     x19, x20, [\b, #MSEM_CTX_FLAGS_ARG1]
        .endm

        .macro  store_all b
        callee_saved_gprs stp, \b
        stp     x29, x17, [\b, #QG(8)]        // R8 R9
        caller_saved_gprs stp, \b
        str     x18, [\b, #MSEM_CTX_RIP]
        str     x10, [\b, #MSEM_CTX_RAS_TOP]
        .endm

        .macro  load_all b
        callee_saved_gprs ldp, \b
        ldp     x29, x17, [\b, #QG(8)]
        caller_saved_gprs ldp, \b
        ldr     x18, [\b, #MSEM_CTX_RIP]
        ldr     x10, [\b, #MSEM_CTX_RAS_TOP]
        .endm

        // What a runtime call keeps: before the lookup, which reloads the rest after it.
        .macro  load_callee_saved b
        callee_saved_gprs ldp, \b
        ldr     x29, [\b, #QG(8)]
        .endm

        // Uses and changes only the base register.
        .macro  vectors op, b
        add     \b, \b, #MSEM_CTX_XMM
        \op     q16, q17, [\b, #0]
        \op     q18, q19, [\b, #32]
        \op     q20, q21, [\b, #64]
        \op     q22, q23, [\b, #96]
        \op     q24, q25, [\b, #128]
        \op     q26, q27, [\b, #160]
        \op     q28, q29, [\b, #192]
        \op     q30, q31, [\b, #224]
        sub     \b, \b, #MSEM_CTX_XMM
        .endm

        .macro  func name
        .globl  \name
        .type   \name, %function
        .p2align 3
\name:
        .endm

        .macro  endfunc name
        .size   \name, . - \name
        .endm

        .text

// ---- The register routines: x0 = the guest context; they change x0 and what they load. --

func zor_LoadGuestGprs
        load_all x0
        ret
endfunc zor_LoadGuestGprs

func zor_LoadGuestCallerSavedGprs
        load_caller_saved x0
        ret
endfunc zor_LoadGuestCallerSavedGprs

func zor_StoreGuestGprs
        store_all x0
        ret
endfunc zor_StoreGuestGprs

func zor_StoreGuestCallerSavedGprs
        store_caller_saved x0
        ret
endfunc zor_StoreGuestCallerSavedGprs

func zor_LoadGuestVectorRegs
        vectors ldp, x0
        ret
endfunc zor_LoadGuestVectorRegs

func zor_StoreGuestVectorRegs
        vectors stp, x0
        ret
endfunc zor_StoreGuestVectorRegs

// ---- Entries ------------------------------------------------------------------------------

// x0 = the calling thread's guest context; all guest state is there.
func zor_DispatcherEntry
        mov     sp, x0
        bl      msemx86_LoadHostFpState
        bl      tc_EnterTranslatedMode
        mov     x0, sp
        load_callee_saved x0
        b       .Llookup_known
endfunc zor_DispatcherEntry

// x0 = the calling thread's guest context, all guest state there; the thread is still in
// the gate and the host FP state the guest's.
func zor_DispatcherReenter
        mov     sp, x0
        load_callee_saved x0
        b       .Llookup_known
endfunc zor_DispatcherReenter

// The same, x1 = the host code of the context's RIP: the guest registers, the poll and the
// common hand-off, as after any lookup.
func zor_DispatcherReenterAt
        mov     sp, x0
        mov     x4, x1
        vectors ldp, x0
        load_all x0
        mov     x2, #POLL_OFFSET
        ldr     x2, [sp, x2]
        b       zor_DispatcherHandOff
endfunc zor_DispatcherReenterAt

// The host address of the interpreter's return-address stack entries: a translated return
// arrives with the flags it left pending and x30 at its continuation, which commits them.
func zor_DispatcherReturnDispatch
        blr     x30
        b       zor_DispatcherDispatch
endfunc zor_DispatcherReturnDispatch

// Macrocall 1: guest registers live, x18 = the target.
func zor_DispatcherDispatch
        mov     x0, sp
        store_caller_saved x0
        // Falls through into the lookup loop.
.Llookup:
        mov     x0, sp
        vectors stp, x0
.Llookup_stored:
        // Caller-saved guest registers and vectors are in the context.
        mov     x2, #POLL_OFFSET
        stp     x2, x1, [sp, #-16]!
        bl      zor_LookupOrTranslate
.Llooked_up:
        mov     x4, x0
        add     x0, sp, #16
        vectors ldp, x0
.Ljump_tail:
        // x4 = host code or 0; the poll-page offset is pushed.
        add     x0, sp, #16
        load_caller_saved x0
        ldp     x2, x1, [sp], #16
        // A pending guest signal or internal event has made the poll page inaccessible: the
        // read faults, and the host handler goes on at the event entry.
        ldr     x2, [sp, x2]
        // A guest signal posted while the thread was outside translated mode left the page
        // readable: the thread goes to the event entry itself. (Posted in translated mode, as
        // from here on, a signal closes the page.)
        mov     x2, #SIGNAL_STATE
        ldr     x2, [sp, x2]
        ldrb    w2, [x2, #MSEM_SIGSTATE_POLL_OPEN]
        cbnz    w2, .Lsignal_open
        cbz     x4, .Lno_translation
        // The hand-off: past the poll, the guest registers loaded. A signal taken here is
        // steered to the event entry by its handler instead of into translated code.
        .globl  zor_DispatcherHandOff
zor_DispatcherHandOff:
        mov     x0, x4
        br      x4

.Lsignal_open:
        mov     x0, sp
        b       zor_DispatcherEventEntry

.Lno_translation:
        mov     x0, sp
        store_all x0
        vectors stp, x0
        bl      msemx86_SyncMxcsrFromHost
        bl      tc_LeaveTranslatedMode
        bl      zor_HandleNoTranslation
        bl      msemx86_LoadHostFpState
        bl      tc_EnterTranslatedMode
        mov     x0, sp
        load_callee_saved x0
        // Back from the runtime, where a system call's or an interpretation's next address is
        // most often translated already: the table's answer first, from a leaf that saves
        // no registers of its own, and the full lookup (which may interpret or translate)
        // only when it has none. A miss from translated code is seldom in the table, and
        // goes to the full lookup at once.
.Llookup_known:
        mov     x2, #POLL_OFFSET
        stp     x2, x1, [sp, #-16]!
        bl      zor_LookupTranslated
        cbnz    x0, .Llooked_up
        bl      zor_LookupOrTranslate
        b       .Llooked_up
endfunc zor_DispatcherDispatch

// Macrocall 0, through its stub in the code cache: x18 = the target, x30 - 4 = the exit.
func zor_DispatcherDispatchWithLink
        mov     x0, sp
        store_caller_saved x0
        vectors stp, x0
        sub     x0, x30, #4
        bl      tc_LinkExitOnDemand
        b       .Llookup_stored
endfunc zor_DispatcherDispatchWithLink

// The host code of the record an unlinked indirect call site points to, called by the
// site's BLR: x18 = the target, x30 - 4 = the site's BLR.
func zor_DispatcherCallLink
        mov     x0, sp
        store_caller_saved x0
        vectors stp, x0
        sub     x0, x30, #4
        bl      tc_LinkCallSiteOnDemand
        b       .Llookup_stored
endfunc zor_DispatcherCallLink

        // An indirect branch that missed the thread's cache: fill the cache from the
        // translation table and jump straight on, or look the target up (and translate
        // it) as any other dispatch. The table lookup needs no runtime call, so the
        // vectors stay in their registers. x18 = the target.
        .macro  dyn_dispatch shift, cache
        mov     x0, sp
        store_caller_saved x0
        // Bucket and tag of (target, the thread's execution mode), as cache/tc_table.h
        // makes them: the bucket (eight ways, 64 bytes) is pc bits 6-25; the tag the mode
        // in bit 28, pc bits 26-47 in bits 6-27 and pc bits 0-5. A target that is not
        // canonical would match its low 48 bits: the full lookup faults it.
        sbfx    x1, x18, #0, #48
        cmp     x1, x18
        b.ne    .Llookup
        ubfx    x1, x18, #6, #20
        and     x2, x0, #~(MSEM_BLOCK_SIZE - 1)
        add     x2, x2, #(MSEM_BLK_EXEC_MODE & ~0xfff)
        ldr     w3, [x2, #(MSEM_BLK_EXEC_MODE & 0xfff)]
        and     x3, x3, #1
        ubfx    x4, x18, #26, #22
        and     x5, x18, #63
        orr     x4, x5, x4, lsl #6
        orr     x4, x4, x3, lsl #28
        adrp    x6, gTranslationTable
        add     x6, x6, :lo12:gTranslationTable
        add     x6, x6, x1, lsl #6
        mov     x8, #8
1:      ldr     x9, [x6], #8
        cbz     x9, .Llookup
        and     x10, x9, #0x1fffffff
        cmp     x10, x4
        b.eq    2f
        subs    x8, x8, #1
        b.ne    1b
        b       .Llookup
2:      ubfx    x10, x9, #29, #24
        cbz     x10, .Llookup
        adrp    x6, gTcTableCodeBase
        ldr     x6, [x6, :lo12:gTcTableCodeBase]
        add     x4, x6, x10, lsl #3
        ubfx    x1, x18, #\shift, #9
        add     x2, x0, #(\cache - MSEM_BLOCK_CONTEXT)
        add     x2, x2, x1, lsl #4
        .if \shift == 2
        // The entry the slot gives up moves to its victim slot (mman_JumpVictimIndex).
        ldp     x5, x7, [x2]
        cbz     x5, 5f
        and     x6, x1, #(MSEM_JUMP_VICTIM_ENTRIES - 1)
        add     x6, x6, #((JDYN_VICTIM & 0xfff) / 16)
        add     x6, x0, x6, lsl #4
        add     x6, x6, #(JDYN_VICTIM & ~0xfff)
        stp     x5, x7, [x6]
5:      tbnz    x9, #TC_TABLE_FLAGS_DEAD_SHIFT, 4f
        .endif
        stp     x4, x18, [x2]
3:      mov     x2, #POLL_OFFSET
        stp     x2, x1, [sp, #-16]!
        b       .Ljump_tail
        .if \shift == 2
        // A miss from a jump that left its flags pending (x30 = ~target) to code that needs
        // none: the slot gets the tag only that jump's first compare accepts (target ^ 4,
        // which no address of this slot equals), so it enters without writing the flags.
4:      mvn     x7, x30
        cmp     x7, x18
        eor     x5, x18, #4
        csel    x5, x5, x18, eq
        // No longer the mark: a jump that misses next without setting it must not match.
        mov     x30, x18
        stp     x4, x5, [x2]
        b       3b
        .endif
        .endm

// Macrocall 2: x18 = the indirect-jump target. Its victim slot first (mman_JumpVictimIndex):
// an entry there under the target, or under target ^ 4 (the same code, which needs no flags;
// the miss paths have written them), trades places with the entry in the target's slot and
// is entered at once.
func zor_DispatcherJDynDispatch
        ubfx    x1, x18, #2, #7
        add     x2, sp, #(JDYN_VICTIM & ~0xfff)
        add     x2, x2, x1, lsl #4
        ldr     x3, [x2, #(JDYN_VICTIM & 0xfff) + 8]
        eor     x4, x3, x18
        tst     x4, #~4
        b.ne    1f
        ldr     x4, [x2, #(JDYN_VICTIM & 0xfff)]
        ubfx    x1, x18, #2, #9
        add     x5, sp, #(MSEM_BLK_JDYN_CACHE - MSEM_BLOCK_CONTEXT)
        add     x5, x5, x1, lsl #4
        ldp     x6, x7, [x5]
        stp     x4, x3, [x5]
        cbz     x6, 2f
        str     x6, [x2, #(JDYN_VICTIM & 0xfff)]
        str     x7, [x2, #(JDYN_VICTIM & 0xfff) + 8]
2:      br      x4
1:      dyn_dispatch 2, MSEM_BLK_JDYN_CACHE
endfunc zor_DispatcherJDynDispatch

// Macrocall 3: x18 = the indirect-call target.
func zor_DispatcherCDynDispatch
        dyn_dispatch 4, MSEM_BLK_CDYN_CACHE
endfunc zor_DispatcherCDynDispatch

// Macrocall 4, through its stub: x4 = the macrocall to run, x0-x2 its arguments, x30 the
// guest address to continue at.
func zor_DispatcherMacroFallback
        stp     x4, x30, [sp, #-16]!
        stp     x2, x3, [sp, #-16]!
        stp     x0, x1, [sp, #-16]!
        add     x0, sp, #48
        store_all x0
        vectors stp, x0
        ldr     x4, [sp, #32]
        adrp    x9, gMacrocallTable
        add     x9, x9, :lo12:gMacrocallTable
        ldr     x9, [x9, x4, lsl #3]
        ldp     x0, x1, [sp]
        ldr     x2, [sp, #16]
        blr     x9
        ldr     x0, [sp, #40]
        bl      zor_SetGuestRip
        bl      msemx86_LoadHostFpState
        add     x0, sp, #48
        vectors ldp, x0
        load_all x0
        add     sp, sp, #48
        b       .Llookup
endfunc zor_DispatcherMacroFallback

        .macro  smc_exit mark
        mov     x0, sp
        store_caller_saved x0
        vectors stp, x0
        mov     x0, #\mark
        sub     x1, x30, #4
        bl      zor_TranslationProtectionUnregisterSmcTranslationGE
        b       .Llookup_stored
        .endm

// Macrocall 292 ("Translation inv threshold"): the exit's code check keeps failing.
func zor_DispatcherSmcThreshold
        smc_exit 1
endfunc zor_DispatcherSmcThreshold

// Macrocall 293 ("Translation inv cmp fail"), through its stub.
func zor_DispatcherSmcCmpFail
        smc_exit 0
endfunc zor_DispatcherSmcCmpFail

// The host address of every return-address stack's bottom entry: a guest return past all
// pushed entries, x18 = the return target. A return arrives with the flags it left pending
// and x30 at its continuation, which commits them.
func zor_DispatcherResetReturnStack
        blr     x30
        mov     x0, sp
        store_caller_saved x0
        vectors stp, x0
        bl      zor_ResetReturnStackPointer
        b       .Llookup_stored
endfunc zor_DispatcherResetReturnStack

// x0 = the stack pointer to continue on (a signal return into the dispatcher); the guest
// registers are live in host registers.
func zor_DispatcherEventEntry
        mov     sp, x0
        store_all x0
        vectors stp, x0
        // Falls through.
func zor_DispatcherEventEntryNoSave
        mov     sp, x0
        bl      msemx86_SyncMxcsrFromHost
        bl      zor_HandleInternalEvents
        brk     #0
endfunc zor_DispatcherEventEntryNoSave
endfunc zor_DispatcherEventEntry

// ---- Macrocall wrappers: x3 = a runtime routine, x0-x2 its arguments, result in x0. ------

        .macro  mcw store_gprs, load_gprs, save_vectors=1
        stp     x0, x30, [sp, #-16]!
        add     x0, sp, #16
        \store_gprs x0
        .if \save_vectors
        vectors stp, x0
        .endif
        ldr     x0, [sp]
        blr     x3
        str     x0, [sp]
        add     x0, sp, #16
        .if \save_vectors
        vectors ldp, x0
        .endif
        \load_gprs x0
        ldp     x0, x30, [sp], #16
        ret
        .endm

// Macrocall 294, "MCW All All".
func zor_McwAllAll
        mcw     store_all, load_all
endfunc zor_McwAllAll

// Macrocall 295, "MCW All Unsafe".
func zor_McwAllUnsafe
        mcw     store_all, load_caller_saved
endfunc zor_McwAllUnsafe

// Macrocall 296, "MCW Unsafe Unsafe".
func zor_McwUnsafeUnsafe
        mcw     store_caller_saved, load_caller_saved
endfunc zor_McwUnsafeUnsafe

// Macrocall 11, "MCW Unsafe Unsafe No Vectors": for the flags' routines, which leave every
// vector register alone (tests/tools/elfcheck checks that they do), as the block
// translator's direct calls of them assume too.
func zor_McwUnsafeUnsafeNoVectors
        mcw     store_caller_saved, load_caller_saved, 0
endfunc zor_McwUnsafeUnsafeNoVectors


// ---- Asynchronous exit ---------------------------------------------------------------------

        .text
// Copied after the interrupted trace's code up to its completion point.
func zor_AsyncExitJumpTemplate
        stp     x0, x1, [sp, #-16]!
        ldr     x0, 1f
        br      x0
1:      .quad   0
endfunc zor_AsyncExitJumpTemplate

// The runtime routines it calls are C++ and may use any register the procedure call
// standard lets them: the vector registers are saved whole beside the general ones, since
// the completion code that runs afterwards reads the trace's vector temporaries (an
// operand kept in v0, say) and the guest's XMM registers in v16-v31.
func zor_AsyncExitCompletion
        ldp     x0, x1, [sp], #16
        sub     sp, sp, #688
        stp     x0, x1, [sp, #0]
        stp     x2, x3, [sp, #16]
        stp     x4, x5, [sp, #32]
        stp     x6, x7, [sp, #48]
        stp     x8, x9, [sp, #64]
        stp     x10, x11, [sp, #80]
        stp     x12, x13, [sp, #96]
        stp     x14, x15, [sp, #112]
        stp     x16, x17, [sp, #128]
        stp     x18, x30, [sp, #144]
        mrs     x9, nzcv
        str     x9, [sp, #160]
        stp     q0, q1, [sp, #176]
        stp     q2, q3, [sp, #208]
        stp     q4, q5, [sp, #240]
        stp     q6, q7, [sp, #272]
        stp     q8, q9, [sp, #304]
        stp     q10, q11, [sp, #336]
        stp     q12, q13, [sp, #368]
        stp     q14, q15, [sp, #400]
        stp     q16, q17, [sp, #432]
        stp     q18, q19, [sp, #464]
        stp     q20, q21, [sp, #496]
        stp     q22, q23, [sp, #528]
        stp     q24, q25, [sp, #560]
        stp     q26, q27, [sp, #592]
        stp     q28, q29, [sp, #624]
        stp     q30, q31, [sp, #656]
        bl      zor_AsyncExitBegin
        ldr     x0, [sp, #152]
        bl      zor_AsyncExitSaveLr
        bl      zor_GetAsyncExitX0
        cbz     x0, 1f
        str     x0, [sp, #144]
1:      bl      zor_GetAsyncExitTarget
        mov     x30, x0
        ldp     q0, q1, [sp, #176]
        ldp     q2, q3, [sp, #208]
        ldp     q4, q5, [sp, #240]
        ldp     q6, q7, [sp, #272]
        ldp     q8, q9, [sp, #304]
        ldp     q10, q11, [sp, #336]
        ldp     q12, q13, [sp, #368]
        ldp     q14, q15, [sp, #400]
        ldp     q16, q17, [sp, #432]
        ldp     q18, q19, [sp, #464]
        ldp     q20, q21, [sp, #496]
        ldp     q22, q23, [sp, #528]
        ldp     q24, q25, [sp, #560]
        ldp     q26, q27, [sp, #592]
        ldp     q28, q29, [sp, #624]
        ldp     q30, q31, [sp, #656]
        ldr     x9, [sp, #160]
        msr     nzcv, x9
        ldp     x0, x1, [sp, #0]
        ldp     x2, x3, [sp, #16]
        ldp     x4, x5, [sp, #32]
        ldp     x6, x7, [sp, #48]
        ldp     x8, x9, [sp, #64]
        ldp     x10, x11, [sp, #80]
        ldp     x12, x13, [sp, #96]
        ldp     x14, x15, [sp, #112]
        ldp     x16, x17, [sp, #128]
        ldr     x18, [sp, #144]
        add     sp, sp, #688
        blr     x30
        mov     x0, sp
        b       zor_DispatcherEventEntry
endfunc zor_AsyncExitCompletion
        .section .note.GNU-stack, "", %progbits
