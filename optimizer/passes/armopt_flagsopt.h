#pragma once
// The stage "flags_opt": decides for the whole region which guest flags each calcgf must
// deliver and how, before "flags_expand" turns the flag opers into code. A calcgf whose
// flags nobody reads goes; one whose readers are host-condition reads of one kind of
// computation becomes lazy (".ll": its operands stay in the region's two lazy-operand
// registers; ".l": they go into the lazy state QG20-QG22, where exits find them too), so
// that each reader recomputes just its condition with one host compare; every other one
// stays materialised (".d") with its mask narrowed to the flags some reader needs. Flags
// the runtime holds lazily when it enters the region are materialised at the entry when
// something inside reads them, and every compensation code between a lazy definition and
// its readers leaves the lazy state in the guest registers.
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

void armopt_FlagsOpt(armir_Region* region);

// Widens a narrow compare operand for a compare of a wider kind: opcode ARMIR_OP_UXT,
// ARMIR_OP_SXT or ARMIR_OP_LSL (shift to the top), width in bytes of the narrow value, into
// dst, inserted before `before`. A literal is folded and moved.
armir_Oper* armopt_FlagsWidenOperand(armir_Region* region, uint32_t opcode, bool is64, armir_Reg operand,
                                     uint32_t width, armir_Reg dst, armir_Oper* before);
