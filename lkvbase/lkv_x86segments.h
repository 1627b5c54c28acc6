#pragma once
// The part of the x86 descriptor tables a 64-bit Linux process can see: the fixed selectors
// of the kernel's GDT, the TSS and LDT selector words, the null descriptor, the per-thread
// descriptor records and the (always empty) LDT. Below the engine, whose segment checks read
// them; setting a segment base is the kernel layer's (lkv/lkv_segmentbase.h).
#include <stdint.h>

#include "mman/mman_hoststack.h"

inline constexpr uint32_t kLkvCodeSelector = 0x33;
inline constexpr uint32_t kLkvDataSelector = 0x2b;
inline constexpr uint32_t kLkvFsSelector = 0x31b;
inline constexpr uint32_t kLkvGsSelector = 0x35b;
inline constexpr uint32_t kLkvTssSelector = 0x40;
inline constexpr uint32_t kLkvLdtSelector = 0;
// The selector a segment register holds when its base does not fit in 32 bits.
inline constexpr uint32_t kLkvWideBaseSelector = 0;

// One LDT entry. No system call creates any (modify_ldt is not provided), so the list stays
// empty, but lookups go through it as the descriptor rules require.
struct lkv_LdtNode {
  lkv_LdtNode* next_;
  uint32_t entry_number_;
  uint32_t base_;
  uint32_t limit_;
  uint8_t flags_;
};

// Whether a selector names a descriptor the runtime knows: an LDT entry the guest has
// written, a TLS entry, one of the fixed selectors, or index 0 with a non-zero RPL.
bool lkv_IsKnownSelector(uint32_t selector);

// The descriptor behind a selector, as the thread sees it. An LDT selector without an entry
// and the null selector give an all-zero record; a GDT index the runtime does not know stops.
lkv_SegmentDescriptor lkv_GetSegmentDescriptor(const lkv_ThreadGdt* gdt, const uint32_t* selector);

// The calling thread's descriptor records.
lkv_ThreadGdt* lkv_CurrentThreadGdt();

// The thread's record of a TLS or fixed GDT selector, or null for any other selector.
lkv_SegmentDescriptor* lkv_SelectorRecord(lkv_ThreadGdt* gdt, uint32_t selector);
