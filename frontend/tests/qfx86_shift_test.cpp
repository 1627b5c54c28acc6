// The shift and rotate handlers: every form has its handler, and golden QIR listings of
// hand-checked cases (counts by immediate, by 1 and by CL, zero and oversized counts,
// narrow operands widened, double shifts, the flagless BMI2 forms).
#include "frontend/tests/zt_int_listing.h"

namespace {

constexpr const char* kShiftForms[] = {
    "shl_EbIb", "shl_EvIb", "shl_Eb1", "shl_Ev1", "shl_EbCL", "shl_EvCL", "shr_EbIb",
    "shr_EvIb", "shr_Eb1", "shr_Ev1", "shr_EbCL", "shr_EvCL", "sar_EbIb", "sar_EvIb",
    "sar_Eb1", "sar_Ev1", "sar_EbCL", "sar_EvCL", "rol_EbIb", "rol_EvIb", "rol_Eb1", "rol_Ev1",
    "rol_EbCL", "rol_EvCL", "ror_EbIb", "ror_EvIb", "ror_Eb1", "ror_Ev1", "ror_EbCL",
    "ror_EvCL", "rcl_EbIb", "rcl_EvIb", "rcl_Eb1", "rcl_Ev1", "rcl_EbCL", "rcl_EvCL",
    "rcr_EbIb", "rcr_EvIb", "rcr_Eb1", "rcr_Ev1", "rcr_EbCL", "rcr_EvCL", "shld_EvGvCL",
    "shld_EvGvIb", "shrd_EvGvCL", "shrd_EvGvIb", "shlx_GyEyBy", "shrx_GyEyBy", "sarx_GyEyBy",
    "rorx_GyEyIb",
};
static_assert(sizeof kShiftForms / sizeof kShiftForms[0] == 50);

TEST(Qfx86Shift, EveryFormHasItsHandler) {
  zt_int::ExpectHandlers(kShiftForms, sizeof kShiftForms / sizeof kShiftForms[0]);
}

TEST(Qfx86Shift, GoldenListing) { zt_int::CheckFamilyListing("shift"); }

}  // namespace
