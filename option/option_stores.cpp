// The option stores: one entry per variable name with its default, shared by both
// programs whatever their table; and the list queries that read them.
#include "option/option.h"

#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"

extern "C" {

#define OPTION_BOOL_ROW(n, d) {#n, d},
// The name becomes the string that action specs are matched against; the default is the starting
// value.
option_BoolEntry gOptionBools[OPTION_BOOL_COUNT] = {OPTION_BOOLS(OPTION_BOOL_ROW)};
#undef OPTION_BOOL_ROW
#define OPTION_NAME_ROW(n) {#n, false, {}},
// The empty value makes an unset string read as "", so the set flag is what tells it from an empty
// argument.
option_StringEntry gOptionStrings[OPTION_STRING_COUNT] = {OPTION_STRINGS(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
#define OPTION_NAME_ROW(n) {#n, false, 0},
option_IntEntry gOptionInts[OPTION_INT_COUNT] = {OPTION_INTS(OPTION_NAME_ROW)};
option_Int64Entry gOptionInt64s[OPTION_INT64_COUNT] = {OPTION_INT64S(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
#define OPTION_ENUM_ROW(n, d) {#n, d, d},
// The default is stored twice: one copy is overwritten by options, the other stays for the usage
// text.
option_EnumEntry gOptionEnums[OPTION_ENUM_COUNT] = {OPTION_ENUMS(OPTION_ENUM_ROW)};
#undef OPTION_ENUM_ROW
#define OPTION_NAME_ROW(n) {#n, 0, {}},
option_ListEntry gOptionLists[OPTION_LIST_COUNT] = {OPTION_LISTS(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
option_FloatEntry gOptionFloat = {"float_placeholder", false, 0};

const option_EnumValue kOptionEnumValues[kOptionEnumValueCount] = {
    {OPTION_ID_vfs_kind, OPTION_VFS_KIND_GUEST_FIRST, "guest-first"},
    {OPTION_ID_vfs_kind, OPTION_VFS_KIND_HOST_FIRST, "host-first"},
    {OPTION_ID_smo_mode, OPTION_SMO_MODE_NONE, "none"},
    {OPTION_ID_smo_mode, OPTION_SMO_MODE_FBASE, "fbase"},
    {OPTION_ID_smo_mode, OPTION_SMO_MODE_ALL, "all"},
    {OPTION_ID_smo_severity, OPTION_SMO_SEVERITY_SMART, "smart"},
    {OPTION_ID_smo_severity, OPTION_SMO_SEVERITY_FULL, "full"},
    {OPTION_ID_cpu_model, OPTION_CPU_MODEL_AMD, "amd"},
    {OPTION_ID_cpu_model, OPTION_CPU_MODEL_INTEL, "intel"},
};

// Elements are single numbers or ranges with both ends included, read in base 10. "3-7,10" holds
// 3, 7 and 10 but not 8. An empty list holds nothing.
bool option_IsIntegerInList(int32_t n, option_ListId list) {
  const option_ListEntry& l = gOptionLists[list];
  for (int32_t i = 0; i < l.count; ++i) {
    const char* e = l.element[i];
    // A leading '-' is a sign, so the search starts behind it: "-3-7" splits at its second dash,
    // and "-5" stays a single number.
    const char* dash = e + (*e == '-' ? 1 : 0);
    while (*dash != 0 && *dash != '-') ++dash;
    if (*dash == 0) {
      if (int32_t(qlibc_strtol(e, nullptr, 10)) == n) return true;
    } else {
      // strtol stops at the dash by itself, so the element need not be cut.
      int32_t lo = int32_t(qlibc_strtol(e, nullptr, 10));
      int32_t hi = int32_t(qlibc_strtol(dash + 1, nullptr, 10));
      if (lo <= n && n <= hi) return true;
    }
  }
  return false;
}

// Compares whole strings, with case; list elements are not treated as patterns.
bool option_IsInTrueList(const char* name) {
  const option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  for (int32_t i = 0; i < l.count; ++i)
    if (qlibc_strcmp(l.element[i], name) == 0) return true;
  return false;
}

}  // extern "C"
