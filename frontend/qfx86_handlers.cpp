// The handler table: one handler per instruction form, filled once at start-up. Every
// form starts with the default handler; each handler family then stores its own.
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_sse.h"
#include "frontend/qfx86_x87.h"
#include "frontend/qfx86_x87ops.h"

qfx86_Handler gQfx86Handlers[QFX86_FORM_COUNT];

void qfx86_InitHandlerTable() {
  for (qfx86_Handler& h : gQfx86Handlers) h = qfx86_HandleUnimplemented;
  qfx86_RegisterStackHandlers(gQfx86Handlers);
  qfx86_RegisterBranchHandlers(gQfx86Handlers);
  qfx86_RegisterStringHandlers(gQfx86Handlers);
  qfx86_RegisterAluHandlers(gQfx86Handlers);
  qfx86_RegisterShiftHandlers(gQfx86Handlers);
  qfx86_RegisterBitsHandlers(gQfx86Handlers);
  qfx86_RegisterMulDivHandlers(gQfx86Handlers);
  qfx86_RegisterCondHandlers(gQfx86Handlers);
  qfx86_RegisterMoveHandlers(gQfx86Handlers);
  qfx86_RegisterMiscHandlers(gQfx86Handlers);
  qfx86_RegisterSystemHandlers(gQfx86Handlers);
  qfx86_RegisterSseFpHandlers(gQfx86Handlers);
  qfx86_RegisterSseIntHandlers(gQfx86Handlers);
  qfx86_RegisterSseMoveHandlers(gQfx86Handlers);
  qfx86_RegisterSseShuffleHandlers(gQfx86Handlers);
  qfx86_RegisterSseCvtHandlers(gQfx86Handlers);
  qfx86_RegisterX87ControlHandlers(gQfx86Handlers);
  qfx86_RegisterMmxHandlers(gQfx86Handlers);
  qfx86_RegisterX87LoadStoreHandlers(gQfx86Handlers);
  qfx86_RegisterX87ArithHandlers(gQfx86Handlers);
}
