#pragma once
// The translated-pages index: for every guest page, the page nodes of the translations made
// from it, plain translations' nodes before checked ones. The translation cache calls the
// insert and remove hooks when it installs and removes a translation.
#include <stdint.h>

// Also defines here the handler of macrocalls 292 and 293 that the dispatcher declares,
// zor_TranslationProtectionUnregisterSmcTranslationGE.
#include "cache/tc_dispatch.h"

struct tc_PageNode;

constexpr uint32_t kTpPageBuckets = 65536;

struct tp_PageBucket {
  tc_PageNode* head_;  // ascending page address
  tc_PageNode* tail_;
};
extern tp_PageBucket gTranslatedPages[kTpPageBuckets];

extern "C" {
// Index hooks of the translation cache (kTCAccess held): a plain translation's first node
// on a page write-protects it; the last one's removal makes it writable again.
void tp_InsertPageNode(tc_PageNode* node, bool checked);
void tp_RemovePageNode(tc_PageNode* node, bool checked);
// Whether a guest mapping holds the page with every bit of prot (the vsyscall page always).
bool tp_PageUsable(uint64_t page, uint32_t prot);
// Whether code on the page needs code checks now: a MAP_SHARED page, a private view of a
// file some writable shared view maps, an SMC-marked page, or one the kernel is writing for
// a system call (kGuestMman and kTCAccess held).
bool tp_PageNeedsChecks(uint64_t page);
// Points the translation cache's page hooks here.
void tp_InstallPageHooks();
// Points the event handler's invalidation of guest code written behind the protection's
// back (a code alarm, a pseudo-breakpoint set at run time) here.
void tp_InstallEventHooks();

// Does a translation (only plain ones with skip_checked) cover a page of the range; takes
// kTCAccess.
bool tp_TranslationOverlapsRange(uint64_t address, uint64_t length, bool skip_checked);
// Guest bytes [address, address + length) are about to change or just changed: every
// translation of their pages goes. mark is 1 only for a guest store caught by the write
// protection. The caller holds kTCRemove and kGuestMman.
void tp_InvalidateGuestRange(uint64_t address, uint64_t length, int mark);
// The per-page step (kTCAccess held).
void tp_InvalidatePage(uint64_t page, int mark);
// False when no page of the range has ever been write-protected for a translation; takes
// no lock (a true answer may be stale: ask tp_TranslationOverlapsRange then).
bool tp_RangeMayBeWriteProtected(uint64_t address, uint64_t length);
}
