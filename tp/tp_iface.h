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

// Ranges the kernel is writing for the guest (a passed-through call's output): from the
// drop of their translations until the kernel's write is done, code on their pages is
// translated with code checks and leaves the pages writable, as on an SMC-marked page: a
// write protection set meanwhile by another thread would fail the call with EFAULT.
constexpr uint32_t kTpKernelWriteSlots = 64;
// The token of a write that found every slot taken: every page counts as written then.
constexpr int32_t kTpKernelWriteEveryPage = int32_t(kTpKernelWriteSlots);
struct tp_KernelWrites {
  uint32_t count_;       // writes in flight, those of every_page_ included
  uint32_t every_page_;  // writes that found no free slot
  uint64_t first_[kTpKernelWriteSlots];  // page-aligned
  uint64_t end_[kTpKernelWriteSlots];    // 0: a free slot
};
extern tp_KernelWrites gTpKernelWrites;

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
// True while a kernel write is in flight; read without a lock.
inline bool tp_HasKernelWrites() { return __atomic_load_n(&gTpKernelWrites.count_, __ATOMIC_ACQUIRE) != 0; }
// Whether a kernel write in flight covers the page. Exact under kTCAccess; without it, an
// answer may miss a write that began after the caller read the code facts' generation,
// which the install sees changed.
bool tp_IsPageKernelWritten(uint64_t page);
// Marks the pages of [address, address + length) (to the top when it wraps) until the
// token's tp_EndKernelWrite; counts as a change of the code facts. Takes kTCAccess.
int32_t tp_BeginKernelWrite(uint64_t address, uint64_t length);
void tp_EndKernelWrite(int32_t token);
}
