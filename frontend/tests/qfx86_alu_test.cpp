// The integer arithmetic and logic handlers: every form has its handler, and golden QIR
// listings of hand-checked cases (flags carried by the ALU oper or by calcflags, AH..BH,
// 32-bit results zero-extending, LOCK forms through inline atomics and through routines).
#include "frontend/tests/zt_int_listing.h"

namespace {

constexpr const char* kAluForms[] = {
    "xor_eAXIz", "xor_ALIb", "or_eAXIz", "or_ALIb", "and_eAXIz", "and_ALIb", "sub_eAXIz",
    "sub_ALIb", "add_eAXIz", "add_ALIb", "adc_eAXIz", "adc_ALIb", "sbb_eAXIz", "sbb_ALIb",
    "xor_GbEb", "xor_GvEv", "or_GbEb", "or_GvEv", "and_GbEb", "and_GvEv", "sub_GbEb", "sub_GvEv",
    "add_GbEb", "add_GvEv", "adc_GbEb", "adc_GvEv", "sbb_GbEb", "sbb_GvEv", "xor_EbGb",
    "xor_EvGv", "or_EbGb", "or_EvGv", "and_EbGb", "and_EvGv", "sub_EbGb", "sub_EvGv",
    "add_EbGb", "add_EvGv", "xor_EbIb", "xor_EvIz", "or_EbIb", "or_EvIz", "and_EbIb",
    "and_EvIz", "sub_EbIb", "sub_EvIz", "add_EbIb", "add_EvIz", "xor_EvIb", "or_EvIb",
    "and_EvIb", "sub_EvIb", "add_EvIb", "adc_EbIb", "adc_EvIz", "adc_EvIb", "adc_EbGb",
    "adc_EvGv", "sbb_EbIb", "sbb_EvIz", "sbb_EvIb", "sbb_EbGb", "sbb_EvGv", "cmp_eAXIz",
    "cmp_ALIb", "cmp_EbGb", "cmp_EvGv", "cmp_GbEb", "cmp_GvEv", "cmp_EvIb", "cmp_EbIb",
    "cmp_EvIz", "test_eAXIz", "test_ALIb", "test_EbGb", "test_EvGv", "test_EbIb", "test_EvIz",
    "inc_Ev", "inc_Eb", "inc_eAX", "inc_eCX", "inc_eDX", "inc_eBX", "inc_eSP", "inc_eBP",
    "inc_eSI", "inc_eDI", "dec_Ev", "dec_Eb", "dec_eAX", "dec_eCX", "dec_eDX", "dec_eBX",
    "dec_eSP", "dec_eBP", "dec_eSI", "dec_eDI", "neg_Ev", "neg_Eb", "not_Ev", "not_Eb", "salc",
    "xadd_EbGb", "xadd_EvGv", "cmpxchg_EbGb", "cmpxchg_EvGv", "cmpxchg8b_Mq",
};
static_assert(sizeof kAluForms / sizeof kAluForms[0] == 108);

TEST(Qfx86Alu, EveryFormHasItsHandler) {
  zt_int::ExpectHandlers(kAluForms, sizeof kAluForms / sizeof kAluForms[0]);
}

TEST(Qfx86Alu, GoldenListing) { zt_int::CheckFamilyListing("alu"); }

}  // namespace
