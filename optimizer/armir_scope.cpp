// The users of an oper that only read it as compensation-code bindings (armir_region.h).
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"

namespace {

// Walks the oper's uses, queues each distinct user on the ring and returns 1, or stops with 0 at
// the first phi, use with zero ccUsage_ or pending-use sum above 7. On 0 the users queued so far
// stay on the ring.
constexpr uint32_t kMaxPendingUses = 7;

}  // namespace

int armir_MarkerScope::acquire(armir_Region* region, armir_Oper* oper, armir_WorkNode** ring,
                               PendingUses pendingUses) {
  const uint32_t slot = armir_Cfg::allocMarker(&region->operMarkers_);
  const uint32_t own = pendingUses ? pendingUses(region, oper) : 0;
  int result = 1;
  for (armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u)) {
    armir_Oper* user = u->user_;
    if (user->opcode_ == ARMIR_OP_PHI || u->ccUsage_ == 0) {
      result = 0;
      break;
    }
    // A user that reads the oper through two operands is queued once.
    if (armir_Cfg::isMarked(user->markers_, slot)) continue;
    if (own + (pendingUses ? pendingUses(region, user) : 0) > kMaxPendingUses) {
      result = 0;
      break;
    }
    armir_Cfg::mark(user->markers_, slot);
    armir_WorkNode* node = armir_WorkListInsert(user, *ring ? (*ring)->prev_ : nullptr);
    if (!*ring) *ring = node;
  }
  armir_Cfg::releaseMarker(region, slot);
  return result;
}
