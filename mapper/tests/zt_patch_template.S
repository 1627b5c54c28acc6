// Code that the execution tests copy into an executable page and patch there: one entry
// per patch kind, each with its site, plus a stand-in dispatcher and a link target.
        .text
        .p2align 4
        .globl zt_tpl_start, zt_tpl_end
        .globl zt_tpl_long, zt_tpl_long_site
        .globl zt_tpl_bcond, zt_tpl_bcond_site, zt_tpl_bcond_alt
        .globl zt_tpl_cbz, zt_tpl_cbz_site, zt_tpl_cbz_alt
        .globl zt_tpl_b, zt_tpl_bl, zt_tpl_bl_site, zt_tpl_mov
        .globl zt_tpl_dispatcher, zt_tpl_target
zt_tpl_start:
// long(): a direct exit (ADR X30 + B, or one B once linked)
zt_tpl_long:
        stp     x29, x30, [sp, #-16]!
        bl      zt_tpl_long_site
        ldp     x29, x30, [sp], #16
        ret
zt_tpl_long_site:
        .word   0, 0
// bcond(a, b): 2 when a != b; when equal, 3 through the alternative target or 1 linked
zt_tpl_bcond:
        cmp     x0, x1
zt_tpl_bcond_site:
        b.eq    .
        mov     x0, #2
        ret
zt_tpl_bcond_alt:
        mov     x0, #3
        ret
// cbz(a): 2 when a == 0; otherwise 3 through the alternative target or 1 linked
zt_tpl_cbz:
zt_tpl_cbz_site:
        cbnz    x0, .
        mov     x0, #2
        ret
zt_tpl_cbz_alt:
        mov     x0, #3
        ret
// b(): the site is the entry itself
zt_tpl_b:
        b       .
// bl(): the call returns 1 from the target, plus 10
zt_tpl_bl:
        stp     x29, x30, [sp, #-16]!
zt_tpl_bl_site:
        bl      .
        add     x0, x0, #10
        ldp     x29, x30, [sp], #16
        ret
// mov(): the MOVZ/MOVK site's value
zt_tpl_mov:
        movz    x0, #0
        movk    x0, #0, lsl #16
        movk    x0, #0, lsl #32
        movk    x0, #0, lsl #48
        ret
// Where an unlinked exit arrives: reports the site address the exit left in X30 and
// returns from long() on its behalf.
zt_tpl_dispatcher:
        mov     x0, x30
        ldp     x29, x30, [sp], #16
        ret
zt_tpl_target:
        mov     x0, #1
        ret
zt_tpl_end:
        .section .note.GNU-stack,"",%progbits
