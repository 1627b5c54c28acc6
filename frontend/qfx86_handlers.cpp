// The handler table: one handler per instruction form, filled once at start-up. Every
// form starts with the default handler; each handler family then stores its own.
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_sse.h"
#include "frontend/qfx86_x87.h"
#include "frontend/qfx86_x87ops.h"

QFX86_BUILD_BEGIN

#if defined(QFX86_FOR_ZOROPT)
qfx86_Handler gZorOptHandlerTable[QFX86_FORM_COUNT];
#else
qfx86_Handler gQfx86Handlers[QFX86_FORM_COUNT];
#endif

void qfx86_InitHandlerTable() { qfx86_FillHandlerTable(gQfx86Handlers); }

void qfx86_FillHandlerTable(qfx86_Handler* table) {
  for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f) table[f] = qfx86_HandleUnimplemented;
  qfx86_RegisterStackHandlers(table);
  qfx86_RegisterBranchHandlers(table);
  qfx86_RegisterStringHandlers(table);
  qfx86_RegisterAluHandlers(table);
  qfx86_RegisterShiftHandlers(table);
  qfx86_RegisterBitsHandlers(table);
  qfx86_RegisterMulDivHandlers(table);
  qfx86_RegisterCondHandlers(table);
  qfx86_RegisterMoveHandlers(table);
  qfx86_RegisterMiscHandlers(table);
  qfx86_RegisterSystemHandlers(table);
  qfx86_RegisterSseFpHandlers(table);
  qfx86_RegisterSseIntHandlers(table);
  qfx86_RegisterSseMoveHandlers(table);
  qfx86_RegisterSseShuffleHandlers(table);
  qfx86_RegisterSseCvtHandlers(table);
  qfx86_RegisterX87ControlHandlers(table);
  qfx86_RegisterMmxHandlers(table);
  qfx86_RegisterX87LoadStoreHandlers(table);
  qfx86_RegisterX87ArithHandlers(table);
}

QFX86_BUILD_END
