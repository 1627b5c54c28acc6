// Reads a context field through the offsets header, as the dispatcher's assembly does.
#include "defs/msem_context_offsets.h"
        .text
        .globl zt_ReadFlagsOpcodeAsm
        .type zt_ReadFlagsOpcodeAsm, %function
zt_ReadFlagsOpcodeAsm:
        ldr x0, [x0, #MSEM_CTX_FLAGS_OPCODE]
        ret
        .size zt_ReadFlagsOpcodeAsm, .-zt_ReadFlagsOpcodeAsm
        .section .note.GNU-stack,"",%progbits
