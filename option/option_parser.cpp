// The command-line parser: matches arguments against the option table, applies the rows'
// action specs to the typed stores, and prints the usage text.
#include "option/option.h"

#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

// The spec item's variable name: from p up to the next ',' or the end.
bool NameIs(const char* p, const char* name) {
  size_t n = qlibc_strlen(name);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != name[i]) return false;
  // Given the name "strace", the text "strace_unimpl" reaches '_' here and fails, while
  // "strace,l:strace_pat" reaches ',' and matches. A text shorter than the name has already failed
  // in the loop, at its NUL.
  return p[n] == ',' || p[n] == 0;
}

// A name missing from the store gives null, and option_ApplyActionSpec then skips the item without
// an error.
template <typename Entry, size_t N>
Entry* FindEntry(Entry (&store)[N], const char* name) {
  for (Entry& e : store)
    if (NameIs(name, e.name)) return &e;
  return nullptr;
}

const char* TypedName(unsigned row, unsigned name_index) {
  return name_index == 0 ? gOptionTable[row].long_name : gOptionTable[row].alias;
}

// An integer argument: non-empty and consumed to its end, base 0 ("0x" hex, leading-0 octal).
bool ParseInteger(const char* text, int64_t* value) {
  char* end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so an old error must be
  // cleared first. The 'i' and 'x' cases read it after this returns.
  qlibc_errno() = 0;
  *value = qlibc_strtol(text, &end, 0);
  return *text != 0 && *end == 0;
}

[[noreturn]] void RefuseOutOfRange(const char* text, const char* option) {
  qlibc_printf("Integer value \"%s\" of option %s is out of range.\n", text, option);
  qlibc_exit(1);
}

// Elements are appended, so repeated list arguments add up. "a,,b" gives "a", "" and "b", and ",a"
// gives "" and "a", but an empty text adds nothing.
void AppendListElements(const char* text, option_ListEntry* list, const char* option) {
  if (*text == 0) return;
  const char* p = text;
  for (;;) {
    const char* begin = p;
    while (*p != ',' && *p != 0) ++p;
    size_t len = size_t(p - begin);
    // The strict bound leaves room for the NUL written at dst[len].
    if (len >= kOptionMaxListElemLen)
      zor_Error("option_parser", 316,
                "ZOR: assertion \"(cur_elem_pos - begin_elem_pos) < OPTION_MAX_LIST_ELEM_LEN\" "
                "failed.\nElement in list for option %s has more than %d characters.\n",
                option, int(kOptionMaxListElemLen));
    if (list->count >= int32_t(kOptionMaxListElems)) {
      qlibc_printf("Too many elements for list option.\n");
      qlibc_exit(1);
    }
    char* dst = list->element[list->count++];
    qlibc_memcpy(dst, begin, len);
    dst[len] = 0;
    if (*p == 0 || p[1] == 0) return;  // a trailing ',' adds no element
    ++p;
  }
}

}  // namespace

extern "C" {

// Applies one row's items from left to right and returns the number of argv entries used: 1, or 2
// when the value is a separate argument. argv points at the option itself. For a list row,
// name_len[name_index] must be filled in beforehand.
int option_ApplyActionSpec(unsigned row, unsigned name_index, char** argv) {
  const option_Option& opt = gOptionTable[row];
  const char* option = TypedName(row, name_index);
  bool takes_next = opt.kind == OPTION_KIND_ARG || opt.kind == OPTION_KIND_ENUM;
  // Relies on the null pointer that ends argv: a value option in last place meets it here, before
  // an item reads argv[1].
  if (takes_next && argv[1] == nullptr)
    zor_Error("option_parser", 226,
              "ZOR: assertion \"current_argv[ 1 ] != QLIBC_NULL\" failed.\nArgument missing for "
              "option %s.\n",
              option);
  int used = takes_next ? 2 : 1;
  if (opt.action_spec == nullptr) return used;

  for (const char* item = opt.action_spec; *item != 0;) {
    char type = item[0];
    const char* name = item + 2;  // past the type letter and the colon
    switch (type) {
      case 'b': {
        // The sign picks the value: "b:+strace" sets the variable and "b:-disguise_as_guest"
        // clears it. The name starts after the sign.
        bool value = name[0] == '+';
        if (option_BoolEntry* e = FindEntry(gOptionBools, name + 1)) e->value = value;
        break;
      }
      case 's': {
        const char* value = argv[1];
        // The copy below has no bound of its own, so the length must be checked first.
        if (qlibc_strlen(value) > kOptionMaxStringLen) {
          qlibc_printf("String value \"%s\" is longer than %d characters.\n", value,
                       int(kOptionMaxStringLen + 1));
          qlibc_exit(1);
        }
        if (option_StringEntry* e = FindEntry(gOptionStrings, name)) {
          qlibc_strcpy(e->value, value);
          e->set = true;
        }
        break;
      }
      case 'i': {
        int64_t v;
        if (!ParseInteger(argv[1], &v))
          zor_Error("option_parser", 258,
                    "ZOR: assertion \"is_integer\" failed.\nArgument for option %s is not "
                    "integer.\n",
                    option);
        // The store holds 32 bits: a wider value would be silently cut.
        if (qlibc_errno() == QLIBC_ERANGE || v < INT32_MIN || v > INT32_MAX)
          RefuseOutOfRange(argv[1], option);
        if (option_IntEntry* e = FindEntry(gOptionInts, name)) {
          e->value = int32_t(v);
          e->set = true;
        }
        break;
      }
      case 'x': {
        int64_t v;
        if (!ParseInteger(argv[1], &v))
          zor_Error("option_parser", 274,
                    "ZOR: assertion \"is_integer\" failed.\nArgument for option %s is not 64-bit "
                    "integer.\n",
                    option);
        if (qlibc_errno() == QLIBC_ERANGE) RefuseOutOfRange(argv[1], option);
        if (option_Int64Entry* e = FindEntry(gOptionInt64s, name)) {
          e->value = v;
          e->set = true;
        }
        break;
      }
      case 'e': {
        // Value names are searched within one enumeration, so "amd" suits cpu_model but not
        // smo_mode. ENUM_VALUE_INVALID must stay outside the real values, as it also means "no
        // match".
        int32_t value = ENUM_VALUE_INVALID;
        for (int32_t i = 0; i < OPTION_ENUM_COUNT; ++i) {
          if (!NameIs(name, gOptionEnums[i].name)) continue;
          for (const option_EnumValue& v : kOptionEnumValues)
            if (v.enum_index == i && qlibc_strcmp(v.name, argv[1]) == 0) value = v.value;
          if (value == ENUM_VALUE_INVALID)
            zor_Error("option_parser", 340,
                      "ZOR: assertion \"value != ENUM_VALUE_INVALID\" failed.\nInvalid value for "
                      "option %s.\n",
                      option);
          gOptionEnums[i].value = value;
        }
        break;
      }
      case 'l':
        // The text sits in the same argument as the name: "--bb=1,2" with a name length of 5
        // leaves "1,2".
        if (option_ListEntry* e = FindEntry(gOptionLists, name))
          AppendListElements(argv[0] + opt.name_len[name_index], e, option);
        break;
      case 'f':
        gOptionFloat.set = true;
        gOptionFloat.value = 0;
        zor_Error("option_parser", 288, "Float option currently unsupported.");
      default:
        break;
    }
    while (*item != ',' && *item != 0) ++item;
    if (*item == ',') ++item;
  }
  return used;
}

// Does not return: it ends the process with status 1. Without full, rows whose external low byte
// is 0 are left out, headings included.
void option_PrintUsage(const char* program, bool full) {
  qlibc_printf(gOptionUsageFormat, program);
  for (unsigned r = 0; r < gOptionTableSize; ++r) {
    const option_Option& o = gOptionTable[r];
    if (!full && (o.external & 0xff) == 0) continue;
    if (o.kind == OPTION_KIND_SECTION) {
      qlibc_printf("\n%s\n", o.help);
      continue;
    }
    qlibc_printf("%s", o.long_name);
    if (o.name_count > 1 && o.alias != nullptr) qlibc_printf("/%s", o.alias);
    switch (o.kind) {
      case OPTION_KIND_FLAG:
        qlibc_printf(" - %s\n", o.help);
        break;
      case OPTION_KIND_ARG:
        qlibc_printf(" <param> - %s\n", o.help);
        break;
      case OPTION_KIND_LIST:
        qlibc_printf("<elem1>,<elem2>..<elemn> - %s\n", o.help);
        break;
      case OPTION_KIND_ENUM: {
        qlibc_printf(" (");
        // Takes the 'e' item to be the row's first: "e:cpu_model" gives "cpu_model".
        const char* name = o.action_spec + 2;
        for (int32_t i = 0; i < OPTION_ENUM_COUNT; ++i) {
          if (!NameIs(name, gOptionEnums[i].name)) continue;
          bool first = true;
          for (const option_EnumValue& v : kOptionEnumValues) {
            if (v.enum_index != i) continue;
            // The stars follow default_value, so an enum option applied earlier does not move
            // them.
            const char* mark = v.value == gOptionEnums[i].default_value ? "*" : "";
            qlibc_printf("%s%s%s%s", first ? "" : "/", mark, v.name, mark);
            first = false;
          }
        }
        qlibc_printf(") - %s\n", o.help);
        break;
      }
      case OPTION_KIND_SECTION:
        break;
    }
  }
  qlibc_exit(1);
}

// Returns the argv index just after "--", or argc when there is no "--". Everything before it must
// be an external option or its value.
int option_ParseCommandLine(int argc, char** argv) {
  int i = 1;
  int guest = argc;
  while (i < argc) {
    char* arg = argv[i];
    // Tested at option positions only: in "--tmp-dir --" the "--" is taken as the directory.
    if (qlibc_strcmp(arg, "--") == 0) {
      guest = i + 1;
      break;
    }
    bool matched = false;
    for (unsigned r = 0; r < gOptionTableSize && !matched; ++r) {
      option_Option& o = gOptionTable[r];
      if (o.kind == OPTION_KIND_SECTION || (o.external & 0xff) == 0 || o.name_count == 0)
        continue;
      for (unsigned k = 0; k < o.name_count && !matched; ++k) {
        const char* name = k == 0 ? o.long_name : o.alias;
        if (name == nullptr) continue;
        // The length is cached in the table on first use; the 'l' items depend on it.
        if (o.name_len[k] == 0) o.name_len[k] = uint32_t(qlibc_strlen(name));
        uint32_t len = o.name_len[k];
        // Character by character: a shorter argument ends at its NUL.
        uint32_t j = 0;
        while (j < len && arg[j] == name[j]) ++j;
        if (j != len) continue;
        // A list name is a prefix of its argument. Other names must match in full, so "--help=x"
        // is not "--help".
        if (o.kind != OPTION_KIND_LIST && arg[len] != 0) continue;
        i += option_ApplyActionSpec(r, k, argv + i);
        matched = true;
      }
    }
    if (!matched) {
      qlibc_fprintf(qlibc_stderr, "Unknown external option: %s\n", arg);
      qlibc_exit(1);
    }
  }
  // This runs after the whole walk, so a bad argument is refused even behind "--help". The full
  // form is tested first and wins if both flags are set.
  if (option_GetBoolValue(OPTION_ID_print_help_dev)) option_PrintUsage(argv[0], true);
  if (option_GetBoolValue(OPTION_ID_print_help)) option_PrintUsage(argv[0], false);
  return guest;
}

}  // extern "C"
