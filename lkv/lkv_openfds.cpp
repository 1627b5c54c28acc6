// Stand-ins for the descriptor accounting and the open-flag table until the descriptor
// calls' module provides them: no limit is enforced, nothing is counted, and the flags go
// through a table of their own.
#include "lkv/lkv_openfds.h"

namespace {

struct FlagPair {
  uint32_t guest;
  int32_t host;
};
// x86-64 bit -> AArch64 bit; O_SYNC's own bit (0x100000) is the same in both ABIs and is
// passed, so O_SYNC stays O_SYNC.
constexpr FlagPair kOpenFlags[] = {
    {0x40, 0x40},         {0x80, 0x80},         {0x100, 0x100},       {0x200, 0x200},
    {0x400, 0x400},       {0x800, 0x800},       {0x1000, 0x1000},     {0x2000, 0x2000},
    {0x4000, 0x10000},    {0x8000, 0x20000},    {0x10000, 0x4000},    {0x20000, 0x8000},
    {0x40000, 0x40000},   {0x80000, 0x80000},   {0x100000, 0x100000}, {0x200000, 0x200000},
    {0x400000, 0x400000},
};

}  // namespace

extern "C" {

// The saved vector as the loader leaves it: a count word, then the entries.
__attribute__((weak)) extern const uint64_t gLkvSavedAuxv[];

long lkv_CheckOpenFdLimit(uint32_t) { return 0; }

void lkv_AddOpenFds(int32_t) {}

int32_t lkv_GuestOpenFlagsToHost(uint32_t guest_flags) {
  int32_t host = int32_t(guest_flags & 3);
  for (const FlagPair& p : kOpenFlags)
    if ((guest_flags & p.guest) != 0) host |= p.host;
  return host;
}

const uint64_t* lkv_GetSavedAuxv(uint64_t* count) {
  const uint64_t* saved = gLkvSavedAuxv;
  __asm__("" : "+r"(saved));  // an undefined weak symbol is null
  if (saved == nullptr) {
    *count = 0;
    return nullptr;
  }
  *count = saved[0] & 0xfffffff;
  return saved + 1;
}

}  // extern "C"
