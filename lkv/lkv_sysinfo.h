#pragma once
// The guest's personality word and its uname: what the guest asks about the kernel it runs
// on. Only changes within the Linux execution domain reach the host, never with
// READ_IMPLIES_EXEC (the runtime's own memory must stay non-executable); uname is the
// host's answer on an x86-64 machine.
#include <stdint.h>

// The guest's personality: execution domain in the low byte, flags above (kPersonality).
extern "C" uint32_t gLkvGuestPersonality;

// The word as the memory calls read it (a single aligned load; no lock needed for a read).
inline uint32_t lkv_GuestPersonality() { return __atomic_load_n(&gLkvGuestPersonality, __ATOMIC_RELAXED); }

// The x86-64 struct utsname: six fields of 65 bytes.
inline constexpr uint32_t kLkvUtsFieldLength = 65;
inline constexpr uint32_t kLkvUtsFields = 6;
inline constexpr uint32_t kLkvUtsMachineField = 4;

// uname into a guest buffer; 0 or -errno.
int64_t lkv_Uname(uint64_t guest_buffer);
// personality(persona) as the guest sees it: the previous word, or -errno.
int64_t lkv_Personality(uint32_t persona);

extern "C" {
void lkv_SysUname();        // 63
void lkv_SysPersonality();  // 135
}
