// One function per load/store form the fault handler must decode: x0 = base, x1 = index;
// the form is the last instruction before ret. The prologue fills every register a store
// reads with nonzero bytes, so that the bytes a store changes in zeroed memory are its size.
        .text
        .arch   armv8.1-a
.macro case name
        .globl  \name
        .type   \name, %function
        .p2align 2
\name:
        movz    x2, #0x0101
        movk    x2, #0x0101, lsl #16
        movk    x2, #0x0101, lsl #32
        movk    x2, #0x0101, lsl #48
        mov     x3, x2
        movi    v0.16b, #1
        movi    v1.16b, #1
        movi    v2.16b, #1
        movi    v3.16b, #1
.endm
.macro endcase name
        ret
        .size   \name, . - \name
.endm
        case zt_LdrImm;      ldr x2, [x0, #8];              endcase zt_LdrImm
        case zt_LdrbMax;     ldrb w2, [x0, #4095];          endcase zt_LdrbMax
        case zt_StrhImm;     strh w2, [x0, #6];             endcase zt_StrhImm
        case zt_StrWImm;     str w2, [x0, #12];             endcase zt_StrWImm
        case zt_LdurNeg;     ldur x2, [x0, #-8];            endcase zt_LdurNeg
        case zt_SturX;       stur x2, [x0, #-3];            endcase zt_SturX
        case zt_StrPre;      str x2, [x0, #16]!;            endcase zt_StrPre
        case zt_LdrPost;     ldr x2, [x0], #16;             endcase zt_LdrPost
        case zt_StrbPost;    strb w2, [x0], #-5;            endcase zt_StrbPost
        case zt_StrRegLsl;   str x2, [x0, x1, lsl #3];      endcase zt_StrRegLsl
        case zt_LdrRegUxtw;  ldr w2, [x0, w1, uxtw];        endcase zt_LdrRegUxtw
        case zt_LdrRegSxtw;  ldr x2, [x0, w1, sxtw #3];     endcase zt_LdrRegSxtw
        case zt_StrhReg;     strh w2, [x0, x1];             endcase zt_StrhReg
        case zt_StrQImm;     str q0, [x0, #32];             endcase zt_StrQImm
        case zt_StrQReg;     str q0, [x0, x1, lsl #4];      endcase zt_StrQReg
        case zt_StrDImm;     str d0, [x0, #8];              endcase zt_StrDImm
        case zt_StrSUnscaled; stur s0, [x0, #-4];           endcase zt_StrSUnscaled
        case zt_LdrQImm;     ldr q0, [x0, #16];             endcase zt_LdrQImm
        case zt_StpX;        stp x2, x3, [x0, #16];         endcase zt_StpX
        case zt_StpWNeg;     stp w2, w3, [x0, #-8];         endcase zt_StpWNeg
        case zt_LdpPost;     ldp x2, x3, [x0], #16;         endcase zt_LdpPost
        case zt_StpPre;      stp x2, x3, [x0, #-16]!;       endcase zt_StpPre
        case zt_StpQ;        stp q0, q1, [x0, #32];         endcase zt_StpQ
        case zt_StpD;        stp d0, d1, [x0, #-16];        endcase zt_StpD
        case zt_Ldxr;        ldxr x2, [x0];                 endcase zt_Ldxr
        case zt_Ldar;        ldar w2, [x0];                 endcase zt_Ldar
        case zt_Stlr;        stlr x2, [x0];                 endcase zt_Stlr
        case zt_Stlrh;       stlrh w2, [x0];                endcase zt_Stlrh
        case zt_Stxr;        ldxr x5, [x0]; stxr w4, x2, [x0]; endcase zt_Stxr
        case zt_Stxp;        ldxp x5, x6, [x0]; stxp w4, x2, x3, [x0]; endcase zt_Stxp
        case zt_Casal;       mov x2, #0; casal x2, x3, [x0]; endcase zt_Casal
        case zt_Casb;        mov w2, #0; casb w2, w3, [x0]; endcase zt_Casb
        case zt_Ldaddal;     ldaddal x2, x3, [x0];          endcase zt_Ldaddal
        case zt_SwpW;        swp w2, w3, [x0];              endcase zt_SwpW
        case zt_St1One;      st1 {v0.16b}, [x0];            endcase zt_St1One
        case zt_St1Two;      st1 {v0.2d, v1.2d}, [x0];      endcase zt_St1Two
        case zt_St1D8;       st1 {v0.8b}, [x0];             endcase zt_St1D8
        case zt_St4;         st4 {v0.4s, v1.4s, v2.4s, v3.4s}, [x0]; endcase zt_St4
        case zt_Ld1Lane;     ld1 {v0.s}[1], [x0];           endcase zt_Ld1Lane
        case zt_St1LaneD;    st1 {v0.d}[1], [x0];           endcase zt_St1LaneD
        case zt_St1LaneB;    st1 {v0.b}[3], [x0];           endcase zt_St1LaneB
        case zt_St2LaneH;    st2 {v0.h, v1.h}[2], [x0];     endcase zt_St2LaneH
        case zt_St1Post;     st1 {v0.4s}, [x0], #16;        endcase zt_St1Post
        case zt_Ldpsw;       ldpsw x2, x3, [x0, #8];        endcase zt_Ldpsw
        case zt_Ld1Two;      ld1 {v0.16b, v1.16b}, [x0];    endcase zt_Ld1Two
        case zt_Ld1r;        ld1r {v0.4s}, [x0];            endcase zt_Ld1r
        case zt_Ldrsw;       ldrsw x2, [x0, #4];            endcase zt_Ldrsw
        case zt_LdurQ;       ldur q0, [x0, #-3];            endcase zt_LdurQ
        case zt_LdrhReg;     ldrh w2, [x0, x1];             endcase zt_LdrhReg
        .section .note.GNU-stack, "", %progbits
