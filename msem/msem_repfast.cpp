// The fast REP MOVS and REP STOS routines. Translated code calls them with RCX, RSI, RDI and
// RAX still in their host registers (X26, X25, X24, X21) and reloads nothing afterwards, so
// they are written in assembly: they may touch X0-X9 only and no stack. A host fault inside
// one finds the registers after the last whole element or 32-byte block, which is what the
// guest must see; a block cut short is done again from its start when the instruction
// restarts.
#include "msem/msem_dumpentry.h"
#include "msem/msem_rep.h"

#if defined(__aarch64__)
// X0 = log2 of the element size, X1 = DF. X3 holds the element size throughout.
asm(R"(
  .text

  // One element of any size at [X25] -> [X24] (MOVS) or from RAX to [X24] (STOS), then
  // the indexes move by the size (\op is add or sub) and the count drops by one.
  .macro MSEM_MOVS_ELEM r, op
    tbnz x0, #1, .Lwide\@
    tbnz x0, #0, .Lhalf\@
    ldrb w7, [x25]
    strb w7, [x24]
    b .Lstep\@
.Lhalf\@:
    ldrh w7, [x25]
    strh w7, [x24]
    b .Lstep\@
.Lwide\@:
    tbnz x0, #0, .Ldouble\@
    ldr w7, [x25]
    str w7, [x24]
    b .Lstep\@
.Ldouble\@:
    ldr x7, [x25]
    str x7, [x24]
.Lstep\@:
    \op \r\()25, \r\()25, \r\()3
    \op \r\()24, \r\()24, \r\()3
    sub \r\()26, \r\()26, #1
  .endm

  .macro MSEM_STOS_ELEM r, op
    tbnz x0, #1, .Lwide\@
    tbnz x0, #0, .Lhalf\@
    strb w21, [x24]
    b .Lstep\@
.Lhalf\@:
    strh w21, [x24]
    b .Lstep\@
.Lwide\@:
    tbnz x0, #0, .Ldouble\@
    str w21, [x24]
    b .Lstep\@
.Ldouble\@:
    str x21, [x24]
.Lstep\@:
    \op \r\()24, \r\()24, \r\()3
    sub \r\()26, \r\()26, #1
  .endm

  // Elements one at a time until RDI is 16-byte aligned, when the lowest set bit of RDI
  // lies between the element size and 8 (else there is no head); returns when the count
  // runs out on the way.
  .macro MSEM_REP_HEAD elem, r
    neg x2, x24
    and x2, x2, x24
    cmp x2, x3
    b.lo .Ldone\@
    cmp x2, #16
    b.hs .Ldone\@
    and x4, x24, #15
    mov x5, #16
    sub x4, x5, x4
    lsr x4, x4, x0
.Lloop\@:
    \elem \r, add
    cbz \r\()26, 9f
    subs x4, x4, #1
    b.ne .Lloop\@
.Ldone\@:
  .endm

  // The common start: the "32" routines take the low halves of the registers they use
  // (\regs), a zero count returns, X3 = the element size, DF = 1 goes to label 7.
  .macro MSEM_REP_START name, r, regs:vararg
  .globl \name
  .type \name, %function
  .p2align 4
\name:
  .ifc \r, w
  .irp n, \regs
    mov w\n, w\n
  .endr
  .endif
    cbz \r\()26, 9f
    mov x3, #1
    lsl x3, x3, x0
    cbnz x1, 7f
  .endm

  // The end of both routines: the remaining elements upwards from label 6, the whole
  // count downwards from label 7 (DF = 1), return at label 9.
  .macro MSEM_REP_TAIL elem, r
6:  cbz \r\()26, 9f
8:  \elem \r, add
    cbnz \r\()26, 8b
    ret
7:  \elem \r, sub
    cbnz \r\()26, 7b
9:  ret
  .endm

  .macro MSEM_REP_MOVS name, r
    MSEM_REP_START \name, \r, 26, 25, 24
    // Closer than 16 bytes either way: block copies would differ from x86's element order.
    add \r\()2, \r\()24, #16
    sub \r\()2, \r\()2, \r\()25
    cmp \r\()2, #32
    b.lo 6f
    MSEM_REP_HEAD MSEM_MOVS_ELEM, \r
    mov x5, #32
    lsr x5, x5, x0
3:  cmp \r\()26, \r\()5
    b.lo 6f
    ldp x6, x7, [x25]
    stp x6, x7, [x24]
    ldp x6, x7, [x25, #16]
    stp x6, x7, [x24, #16]
    add \r\()25, \r\()25, #32
    add \r\()24, \r\()24, #32
    sub \r\()26, \r\()26, \r\()5
    b 3b
    MSEM_REP_TAIL MSEM_MOVS_ELEM, \r
  .size \name, . - \name
  .endm

  .macro MSEM_REP_STOS name, r
    MSEM_REP_START \name, \r, 26, 24
    MSEM_REP_HEAD MSEM_STOS_ELEM, \r
    // The element repeated across 64 bits (RAX itself for 8-byte elements or RAX = 0).
    mov x8, x21
    cmp x0, #3
    b.eq 3f
    cbz x21, 3f
    lsl x9, x3, #3
    mov x8, #1
    lsl x8, x8, x9
    sub x8, x8, #1
    and x8, x8, x21
5:  lsl x2, x8, x9
    orr x8, x8, x2
    lsl x9, x9, #1
    cmp x9, #64
    b.lo 5b
3:  mov x5, #32
    lsr x5, x5, x0
4:  cmp \r\()26, \r\()5
    b.lo 6f
    stp x8, x8, [x24]
    stp x8, x8, [x24, #16]
    add \r\()24, \r\()24, #32
    sub \r\()26, \r\()26, \r\()5
    b 4b
    MSEM_REP_TAIL MSEM_STOS_ELEM, \r
  .size \name, . - \name
  .endm

  .globl msemx86_RepFastStart
  .p2align 4
msemx86_RepFastStart:
  MSEM_REP_MOVS msemx86_RepMovs32Fast, w
  MSEM_REP_MOVS msemx86_RepMovs64Fast, x
  MSEM_REP_STOS msemx86_RepStos32Fast, w
  MSEM_REP_STOS msemx86_RepStos64Fast, x
  .globl msemx86_RepFastEnd
msemx86_RepFastEnd:
)");
#endif

DBG_GUEST_STATE_DUMP_ENTRY()
