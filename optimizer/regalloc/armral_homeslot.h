#pragma once
// Clean-up of home-slot stores after register allocation. The node rewrite writes a guest
// register without a host register of its own back to its home slot (x31 + 32 + 8g) after
// every definition; a store that the next access to the slot in the same node overwrites is
// deleted, and the exits between the two stores get a copy in their compensation code, so
// that leaving the region there still writes the guest register back.
#include <stdint.h>

struct armir_Oper;
struct armir_Region;

constexpr uint32_t kArmralHomeSlots = 62;

// One home slot while a node is walked.
struct armral_HomeSlotEntry {
  armir_Oper* store_;  // the pending store: no access to the slot since; null when none
  int32_t reg_;        // the host register it stored, -1 when none
  uint8_t clobbered_;  // the register no longer holds the stored value
};

// The entries whose register the oper overwrites (its host-register destinations, and for a
// macrocall x0-x18 and x30) become clobbered: their store can no longer be copied to a later
// exit.
void armral_TrackRegClobber(armral_HomeSlotEntry entries[kArmralHomeSlots], const armir_Oper* oper);
// Walks every node, deleting each home-slot store that a later store to the slot in the
// node overwrites before anything can read the slot.
void armral_CleanHomeSlots(armir_Region* region);
