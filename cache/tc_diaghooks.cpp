#include "cache/tc_diaghooks.h"

tc_DiagHooks gTcDiagHooks;
