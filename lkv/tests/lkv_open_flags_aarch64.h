/*
 * Declares a table of flag names with their numeric values, and its length.
 */
#pragma once

struct zt_NamedFlag {
  const char* name;
  unsigned value;
};
extern const zt_NamedFlag kZtAarch64OpenFlags[];
extern const unsigned kZtAarch64OpenFlagCount;
