#pragma once
// The x87 forms translated inline or through a conversion macrocall: loads, stores, moves
// and constants, the basic arithmetic, compares and conditional moves. Every register
// access goes through the register-stack cache (frontend/qfx86_x87.h).
#include "frontend/qfx86_build.h"
#include "frontend/qfx86_frontend.h"

QFX86_BUILD_BEGIN

// Memory operands read inline (segment applied, access mark 0) and widened to a double.
qir_Arg qfx86_X87LoadF32Operand(const qfx86_HandlerArgs& a);
qir_Arg qfx86_X87LoadF64Operand(const qfx86_HandlerArgs& a);
qir_Arg qfx86_X87LoadI32Operand(const qfx86_HandlerArgs& a);
qir_Arg qfx86_X87LoadI16Operand(const qfx86_HandlerArgs& a);

void qfx86_RegisterX87LoadStoreHandlers(qfx86_Handler* table);
void qfx86_RegisterX87ArithHandlers(qfx86_Handler* table);

QFX86_BUILD_END
