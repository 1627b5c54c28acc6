#pragma once
// Segment descriptors as the x86-64 Linux kernel shows them (struct user_desc), and the
// per-thread set of them a 64-bit process can load: the four fixed GDT selectors and the
// three TLS entries. Kept apart from the lookup so that the per-thread block can hold them.
#include <stdint.h>

struct lkv_SegmentDescriptor {
  uint32_t entry_number_;
  uint32_t base_addr_;
  uint32_t limit_;
  uint32_t flags_;  // seg_32bit 0, contents 1-2, read_exec_only 3, limit_in_pages 4,
                    // seg_not_present 5, useable 6, lm 7
};
static_assert(sizeof(lkv_SegmentDescriptor) == 16);

inline constexpr uint32_t kLkvDescSeg32 = 0x01;
inline constexpr uint32_t kLkvDescReadExecOnly = 0x08;
inline constexpr uint32_t kLkvDescNotPresent = 0x20;
inline constexpr uint32_t kLkvDescLm = 0x80;
inline constexpr uint32_t lkv_DescContents(uint32_t flags) { return (flags >> 1) & 3; }

inline constexpr int kLkvFixedSelectors = 4;  // code 0x33, data 0x2b, FS 0x31b, GS 0x35b
inline constexpr int kLkvTlsEntries = 3;      // GDT entries 12, 13, 14
inline constexpr uint32_t kLkvFirstTlsEntry = 12;

struct lkv_ThreadGdt {
  lkv_SegmentDescriptor fixed_[kLkvFixedSelectors];
  lkv_SegmentDescriptor tls_[kLkvTlsEntries];
};
static_assert(sizeof(lkv_ThreadGdt) == 0x70);
