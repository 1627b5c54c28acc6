#pragma once
// Macrocall ids by routine name, looked up in the descriptor table at compile time, so a
// handler names the routine it calls and cannot drift from the table's numbering.
#include <stdint.h>

#include "frontend/qfx86_build.h"
#include "ir/msem_macrocall_desc.h"

QFX86_BUILD_BEGIN

namespace qfx86_detail {

constexpr bool McallNameIs(const char* a, const char* b) {
  if (a == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace qfx86_detail

// The id whose descriptor carries `name`; kMsemMacrocallCount when none does (use it in a
// constant expression with a static_assert on the expected id).
constexpr uint32_t qfx86_McallIdOf(const char* name) {
  for (int id = 0; id < kMsemMacrocallCount; ++id)
    if (qfx86_detail::McallNameIs(kMacrocallDescs[id].name_, name)) return uint32_t(id);
  return uint32_t(kMsemMacrocallCount);
}

// Declares a constant for a routine and checks that the table gives it the expected id.
#define QFX86_MCALL_ID(constant, name, id)                    \
  inline constexpr uint32_t constant = qfx86_McallIdOf(name); \
  static_assert(constant == (id), "macrocall " name " is not at the expected id")

QFX86_BUILD_END
