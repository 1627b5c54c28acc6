// The bit test, bit manipulation and bit scan handlers: every form has its handler, and
// golden QIR listings of hand-checked cases (bit offsets in registers and memory, LOCK
// through inline atomics and through routines, BMI forms, scans and counts, iret).
#include "frontend/tests/zt_int_listing.h"

namespace {

constexpr const char* kBitsForms[] = {
    "bt_EvIb", "bt_EvGv", "btr_EvIb", "bts_EvIb", "btc_EvIb", "btr_EvGv", "bts_EvGv",
    "btc_EvGv", "andn_GyByEy", "bextr_GyEyBy", "blsr_ByEy", "blsmsk_ByEy", "blsi_ByEy",
    "bzhi_GyEyBy", "pdep_GyByEy", "pext_GyByEy", "popcnt_GvEv", "bsf_GvEv", "bsr_GvEv",
    "tzcnt_GvEv", "lzcnt_GvEv", "iret",
};
static_assert(sizeof kBitsForms / sizeof kBitsForms[0] == 22);

TEST(Qfx86Bits, EveryFormHasItsHandler) {
  zt_int::ExpectHandlers(kBitsForms, sizeof kBitsForms / sizeof kBitsForms[0]);
}

TEST(Qfx86Bits, GoldenListing) { zt_int::CheckFamilyListing("bits"); }

}  // namespace
