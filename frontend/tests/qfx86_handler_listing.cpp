// The handler table as start-up fills it: how many forms have a handler of their own, and
// every real form that still reaches the unimplemented-instruction handler (pseudo-forms of
// the form table are counted apart). Compared with frontend/tests/golden/handlers.txt.
#include <stdio.h>

#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_tables.h"

int main() {
  qfx86_InitHandlerTable();
  unsigned handled = 0, pseudo = 0;
  for (unsigned f = 0; f < QFX86_FORM_COUNT; ++f) {
    if (gQfx86Handlers[f] != qfx86_HandleUnimplemented) ++handled;
    else if ((kQfx86FormAttrs[f] & QFX86_ATTR_PSEUDO) != 0) ++pseudo;
  }
  printf("forms %u, with a handler %u, pseudo-forms %u, without a handler:\n", unsigned(QFX86_FORM_COUNT),
         handled, pseudo);
  for (unsigned f = 0; f < QFX86_FORM_COUNT; ++f)
    if (gQfx86Handlers[f] == qfx86_HandleUnimplemented && (kQfx86FormAttrs[f] & QFX86_ATTR_PSEUDO) == 0)
      printf("  %s\n", kQfx86Forms[f].name);
  return 0;
}
