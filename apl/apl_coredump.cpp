// Core images on fatal errors are written through an external debugger; that facility is
// not part of this build yet, so the request is reported rather than silently ignored.
#include "apl/apl_main.h"
#include "qlog/qlog.h"

extern "C" void zor_MakeCoreDump() {
  qlog_Print("zor_MakeCoreDump: core images are not supported by this build\n");
}
