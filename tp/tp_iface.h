#pragma once
// Translation protection against self-modifying code. Pages that hold code of plain
// translations are write-protected in the host, so a guest store there faults and drops
// those translations; a page that keeps being written while its code runs is SMC-marked
// instead, and its code is translated with code checks and left writable.
#include <stdint.h>

constexpr uint32_t kTpSmcMarkedCapacity = 2048;
constexpr uint32_t kTpRecentWriteSlots = 8;
// Of the failed code checks at one guest address, one in this many drops the translation
// and has the code translated anew; the others run the instruction in the interpreter.
constexpr uint32_t kTpSmcRetranslateEvery = 16;
// Translations of one head in a chain of content variants (tc_LinkVariant).
constexpr uint32_t kTpSmcVariants = 4;
// Bit 0 of an entry: the mark was removed; the entry keeps its slot.
constexpr uint64_t kTpSmcRemoved = 1;

// Sorted ascending; the count covers removed entries too.
struct tp_SmcMarkedPages {
  uint32_t count_;
  uint64_t pages_[kTpSmcMarkedCapacity];
};
extern tp_SmcMarkedPages gSmcMarkedPages;

extern "C" {
// Whether the page holds a live mark; takes kTCAccess.
bool tp_IsPageSmcMarked(uint64_t page);
// The same without the lock, for callers that hold kTCAccess.
bool tp_IsPageSmcMarkedLocked(uint64_t page);
// True while some entry exists (removed ones included); read without the lock.
inline bool tp_HasSmcMarks() { return __atomic_load_n(&gSmcMarkedPages.count_, __ATOMIC_ACQUIRE) != 0; }
// Marks the page (kTCAccess held); nothing when it is marked already or the array is full.
void addPage2SmcMarkedPagesList(uint64_t page);
// Sets the removed bit of the page's entry, if any (kTCAccess held).
void removePageFromSmcMarkedPagesList(uint64_t page);
// Records a protection fault of the calling thread on the page in its window of recent
// faulting pages; true when the page was there at least twice already, so it is to be
// marked.
bool tp_NoteRecentWrite(uint64_t page);
}
