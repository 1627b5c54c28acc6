// Linked only into zorrun_interp, the test build of zorrun that runs every guest
// instruction through the QIR interpreter. The command line accepts external options only,
// and --interpreter is not one, so this build sets the option's store before the walk.
#include "option/option.h"

namespace {

__attribute__((constructor)) void apl_StartInInterpreterMode() { gOptionBools[OPTION_ID_interp].value = true; }

}  // namespace
