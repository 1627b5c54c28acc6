// The host-stacks registry. The blocks themselves are built by the host-stack code.
#include "mman/mman_hoststack.h"

#include "mman/mman_area.h"

extern "C" {

mman_HostStacksManager gMmanHostStacksManager;

void mman_BuildHostStacksManager() {
  gMmanHostStacksManager.lock_.construct(kHostStacksMgr, "Host stacks manager lock");
  gMmanHostStacksManager.head_ = 0;
  gMmanHostStacksManager.tail_ = 0;
  mman_RegisterStaticObject(&gMmanHostStacksManager);
}

}  // extern "C"
