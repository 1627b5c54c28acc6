#pragma once
// Exit linking: the first time a direct exit is taken, its site is patched to jump straight
// into the target's translation; every link is recorded on the target so that it can be
// undone when the target becomes unreachable.
#include <stdint.h>

#include "cache/tc_cache.h"

extern "C" {
// Called by the dispatcher's "Dispatch With Link" entry with the exit site (x30 - 4): sets
// rip_ to the exit's target and links the exit when the target has a published
// translation in the thread's mode.
void tc_LinkExitOnDemand(uintptr_t site);
void tc_LinkExit(tc_LinkNode* exit, tc_BbDescr* target, uintptr_t host);
// Called by the dispatcher's call-linking entry with the link path's BLR of an indirect
// call site (x30 - 4), the target in rip_: links the site's BL to the target's host code
// and writes the target into the site's literal when the target has a published
// translation in the thread's mode and the site was never linked or only to that target.
void tc_LinkCallSiteOnDemand(uintptr_t call);
// The call-linking entry, which the installation writes beside each call site's target.
uint64_t tc_CallLinkEntry();
void tc_SetCallLinkEntry(uint64_t entry);
// Puts the site back to its dispatcher entry; with flush the caches over it are maintained
// at once. Returns the site's length.
uint32_t tc_UnlinkExit(tc_LinkNode* exit, int flush);
// 1 when the exit leaves its block for the branch target rather than falling through.
int tc_IsTakenBranchExit(tc_LinkNode* exit);
}
