// The option table, the command-line walk, each parse error and the usage text. Every case
// runs in a child process, since the parser ends the process on errors and the stores are
// process-wide.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "tests/support/zt_child.h"
#include "tests/support/zt_golden.h"

namespace {

// Runs the parser in a child on "zorrun" plus args. The optional callback gets the guest index and
// runs in the same child, where the filled stores can be seen; it reports through _exit. Without a
// callback, an accepted command line ends with status 0.
zt_ChildResult Parse(std::vector<std::string> args, const std::function<void(int)>& after = {}) {
  return zt_RunChild([&] {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("zorrun"));
    // The pointers lead into args, which outlives the call, and the strings must not be changed
    // after this.
    for (std::string& a : args) argv.push_back(a.data());
    // The parser finds a missing value by this null pointer, so it is added here and left out of
    // argc below.
    argv.push_back(nullptr);
    int guest = option_ParseCommandLine(int(argv.size() - 1), argv.data());
    if (after) after(guest);
  });
}

// The spec items of a row: (type letter, variable name).
std::vector<std::pair<char, std::string>> Items(const char* spec) {
  // "b:+strace,l:strace_pat" becomes ('b', "strace") and ('l', "strace_pat").
  std::vector<std::pair<char, std::string>> items;
  if (spec == nullptr) return items;
  std::stringstream ss(spec);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // Drops the letter and the colon; a 'b' item has a sign to drop as well.
    std::string name = item.substr(2);
    if (item[0] == 'b') name = name.substr(1);
    items.emplace_back(item[0], name);
  }
  return items;
}

// The item is already split off, so whole names are compared, without the comma rule of the
// parser's NameIs.
template <typename Entry, size_t N>
bool HasName(Entry (&store)[N], const std::string& name) {
  for (Entry& e : store)
    if (name == e.name) return true;
  return false;
}

// Reads the table and the stores in the parent process. The defaults can be checked here because
// parsing takes place in children and leaves the parent's stores untouched.
TEST(OptionTable, RowsAndStores) {
  unsigned sections = 0, options = 0;
  std::vector<std::string> external;
  for (unsigned r = 0; r < gOptionTableSize; ++r) {
    const option_Option& o = gOptionTable[r];
    if (o.kind == OPTION_KIND_SECTION) {
      ++sections;
      EXPECT_EQ(o.long_name, nullptr);
      EXPECT_EQ(o.name_count, 0u);
      continue;
    }
    ++options;
    // The walk counts names by name_count and the usage text prints the alias, so the two fields
    // must agree.
    EXPECT_EQ(o.name_count, o.alias ? 2u : 1u) << o.long_name;
    EXPECT_NE(o.help, nullptr) << o.long_name;
    if (o.external & 0xff) external.push_back(o.long_name);
    // Every item names an existing variable of its store.
    for (auto& [type, name] : Items(o.action_spec)) {
      // The parser skips an unknown name silently, so a typo in a spec would show up here and not
      // at run time. An unknown letter, or an 'f' item, counts as not found.
      bool found = type == 'b'   ? HasName(gOptionBools, name)
                   : type == 's' ? HasName(gOptionStrings, name)
                   : type == 'i' ? HasName(gOptionInts, name)
                   : type == 'x' ? HasName(gOptionInt64s, name)
                   : type == 'e' ? HasName(gOptionEnums, name)
                   : type == 'l' ? HasName(gOptionLists, name)
                                 : false;
      EXPECT_TRUE(found) << o.long_name << " " << type << ":" << name;
      // An 'l' item reads the text behind the name, and the walk accepts such text for LIST rows
      // alone.
      if (type == 'l') {
        EXPECT_EQ(o.kind, OPTION_KIND_LIST) << o.long_name;
      }
      // An 'e' item reads argv[1], and the ENUM kind makes sure that it is there. The usage text
      // also lists value names by this kind.
      if (type == 'e') {
        EXPECT_EQ(o.kind, OPTION_KIND_ENUM) << o.long_name;
      }
    }
  }
  EXPECT_EQ(sections, 10u);
  EXPECT_EQ(options, 104u);
  EXPECT_STREQ(gOptionTable[gOptionTableSize].long_name, "--first-arg-placeholder");
  // The order matters: the names are collected in table order and compared as a sequence.
  std::vector<std::string> want = {
      "--help", "--version", "-f", "--program-fd", "--use-binfmt_misc", "--force-binfmt_misc",
      "--path-prefix", "--opaths-list", "--vpaths-list", "--utmp-paths-list", "--vfs-kind",
      "--fs-root", "--fs-root-shmfd", "--hifd-base", "--tmp-dir", "--fd-limit",
      "--foreign-zor-binary", "--foreign-opt-binary", "--fast-math", "--smo-mode",
      "--smo-severity", "--use_opt", "--opt_fd"};
  EXPECT_EQ(external, want);

  // Defaults.
  for (const option_BoolEntry& b : gOptionBools) {
    std::string n = b.name;
    // These three start true and the other flags start false.
    EXPECT_EQ(b.value, n == "disguise_as_guest" || n == "force_virtproc_fallback" ||
                           n == "disable_complex_mmu")
        << n;
  }
  EXPECT_EQ(option_GetEnumValue(OPTION_ID_vfs_kind), OPTION_VFS_KIND_GUEST_FIRST);
  EXPECT_EQ(option_GetEnumValue(OPTION_ID_cpu_model), OPTION_CPU_MODEL_INTEL);
  EXPECT_EQ(option_GetEnumValue(OPTION_ID_smo_mode), OPTION_SMO_MODE_FBASE);
  EXPECT_EQ(option_GetEnumValue(OPTION_ID_smo_severity), OPTION_SMO_SEVERITY_SMART);
}

// Tries each name of each option row, aliases included, with an argument that fits its kind.
TEST(OptionWalk, EveryExternalRowIsAcceptedAndEveryOtherRefused) {
  for (unsigned r = 0; r < gOptionTableSize; ++r) {
    const option_Option& o = gOptionTable[r];
    if (o.kind == OPTION_KIND_SECTION) continue;
    for (unsigned k = 0; k < o.name_count; ++k) {
      std::string name = k == 0 ? o.long_name : o.alias;
      std::vector<std::string> args;
      if (o.kind == OPTION_KIND_LIST) {
        args = {name + "1,2"};
      } else {
        args = {name};
        // "7" works for string and integer options alike.
        if (o.kind == OPTION_KIND_ARG) args.push_back("7");
        if (o.kind == OPTION_KIND_ENUM)
          args.push_back(std::string(o.action_spec).find("vfs_kind") != std::string::npos
                             ? "host-first"
                         : std::string(o.action_spec).find("smo_mode") != std::string::npos
                             ? "all"
                             : std::string(o.action_spec).find("smo_severity") != std::string::npos
                                   ? "full"
                                   : "amd");
      }
      // With "zorrun" in front, the index of "prog" equals args.size(): {"-f", "7", "--", "prog"}
      // gives 4.
      args.insert(args.end(), {"--", "prog"});
      bool help = name == "--help" || name == "-h";
      zt_ChildResult c = Parse(args, [&](int guest) {
        if (guest != int(args.size())) _exit(99);
      });
      // Help is accepted too but ends with status 1, after printing the usage text. A refused row
      // must fail at its first argument, so the message names args[0] in full, such as "--bb=1,2".
      if (o.external & 0xff) {
        EXPECT_EQ(c.status, help ? 1 : 0) << name << ": " << c.out;
      } else {
        EXPECT_EQ(c.status, 1) << name;
        EXPECT_EQ(c.out, "Unknown external option: " + args[0] + "\n") << name;
      }
    }
  }
}

// Covers base-0 parsing ("0x10" is 16) and a value that starts with a dash: "-12" is consumed as
// the limit and not looked up as an option.
TEST(OptionWalk, ValuesReachTheStores) {
  zt_ChildResult c = Parse({"-f", "/bin/x", "--program-fd", "0x10", "--vfs-kind", "host-first",
                         "--smo-mode", "all", "--fast-math", "--fd-limit", "-12", "--", "g"},
                        [](int guest) {
                          // "--" stands at index 12, so the guest starts at 13. path_prefix was
                          // not given and must stay unset.
                          bool ok = guest == 13 &&
                                    qlibc_strcmp(option_GetStringValue(OPTION_ID_exe_file_name),
                                                 "/bin/x") == 0 &&
                                    option_IsStringValueSet(OPTION_ID_exe_file_name) &&
                                    option_GetIntValue(OPTION_ID_program_fd) == 16 &&
                                    option_GetIntValue(OPTION_ID_fd_limit) == -12 &&
                                    option_GetEnumValue(OPTION_ID_vfs_kind) == 1 &&
                                    option_GetEnumValue(OPTION_ID_smo_mode) == 4 &&
                                    option_GetBoolValue(OPTION_ID_fast_math) &&
                                    !option_IsStringValueSet(OPTION_ID_path_prefix);
                          _exit(ok ? 0 : 99);
                        });
  EXPECT_EQ(c.status, 0) << c.out;
  // Without "--" every argument is an option; the guest index is argc.
  c = Parse({"--fast-math"}, [](int guest) { _exit(guest == 2 ? 0 : 99); });
  EXPECT_EQ(c.status, 0) << c.out;
}

TEST(OptionWalk, ParseErrors) {
  // The two sides of the string limit: 255 characters fit and 256 are refused.
  const std::string s255(255, 'a'), s256(256, 'a');
  // The integer cases sit on both sides of the 32-bit range. "4294967296" is 2 to the power 32 and
  // would be cut to 0; the 20-digit number overflows 64 bits and is caught through errno.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a prefix of the output
  } cases[] = {
      {{"--bogus"}, 1, "Unknown external option: --bogus\n"},
      {{"--verbose"}, 1, "Unknown external option: --verbose\n"},
      {{"--strace"}, 1, "Unknown external option: --strace\n"},
      {{"--dev-help"}, 1, "Unknown external option: --dev-help\n"},
      {{"--help=x"}, 1, "Unknown external option: --help=x\n"},
      {{"--hel"}, 1, "Unknown external option: --hel\n"},
      {{"--fd-limit"}, 1,
       "\nZOR: assertion \"current_argv[ 1 ] != QLIBC_NULL\" failed.\nArgument missing for "
       "option --fd-limit.\n"},
      {{"-v", "--vfs-kind"}, 1,
       "\nZOR: assertion \"current_argv[ 1 ] != QLIBC_NULL\" failed.\nArgument missing for "
       "option --vfs-kind.\n"},
      {{"--fd-limit", "12abc"}, 1,
       "\nZOR: assertion \"is_integer\" failed.\nArgument for option --fd-limit is not integer.\n"},
      {{"--opt_fd", ""}, 1,
       "\nZOR: assertion \"is_integer\" failed.\nArgument for option --opt_fd is not integer.\n"},
      {{"--opt_fd", "4294967296"}, 1,
       "Integer value \"4294967296\" of option --opt_fd is out of range.\n"},
      {{"--opt_fd", "-2147483649"}, 1,
       "Integer value \"-2147483649\" of option --opt_fd is out of range.\n"},
      {{"--opt_fd", "99999999999999999999"}, 1,
       "Integer value \"99999999999999999999\" of option --opt_fd is out of range.\n"},
      {{"--opt_fd", "2147483647", "--hifd-base", "-2147483648"}, 0, ""},
      {{"--vfs-kind", "guest"}, 1,
       "\nZOR: assertion \"value != ENUM_VALUE_INVALID\" failed.\nInvalid value for option "
       "--vfs-kind.\n"},
      {{"--smo-mode", "amd"}, 1,
       "\nZOR: assertion \"value != ENUM_VALUE_INVALID\" failed.\nInvalid value for option "
       "--smo-mode.\n"},
      {{"--tmp-dir", s255}, 0, ""},
      {{"--tmp-dir", s256}, 1, "String value \"" + s256 + "\" is longer than 256 characters.\n"},
      {{"--tmp-dir", ""}, 0, ""},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = Parse(c.args);
    // Cuts the value to 20 characters, which keeps the 256-character case readable in a failure
    // message.
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : "");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.out;
    // An empty expected text matches whatever is printed, so accepted cases are judged by their
    // status.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what;
  }
}

// List rows are not external: apply them directly, as a caller of the rows does.
unsigned RowOf(const char* name) {
  // Section rows have a null long_name, which must be tested before the std::string is built.
  for (unsigned r = 0; r < gOptionTableSize; ++r)
    if (gOptionTable[r].long_name && std::string(gOptionTable[r].long_name) == name) return r;
  ADD_FAILURE() << name;
  return 0;
}

// Applies the "--bb=" row once per text in a single child, so the elements of several texts
// collect in the same list before the callback looks at it.
zt_ChildResult ApplyList(std::vector<std::string> texts, const std::function<void()>& after) {
  return zt_RunChild([&] {
    unsigned row = RowOf("--bb=");
    // The walk normally fills this in. 5 is the length of "--bb="; with 0 the name itself would
    // become part of the first element.
    gOptionTable[row].name_len[0] = 5;
    for (std::string& t : texts) {
      std::string arg = "--bb=" + t;
      char* argv[] = {arg.data(), nullptr};
      // A list option takes its text from its own argument, so it uses one argv entry. Status 98
      // keeps this failure apart from the 99 of the callbacks.
      if (option_ApplyActionSpec(row, 0, argv) != 1) _exit(98);
    }
    after();
  });
}

std::vector<std::string> ListElements(option_ListId id) {
  std::vector<std::string> v;
  for (int i = 0; i < option_GetListSize(id); ++i) v.push_back(option_GetListElement(id, i));
  return v;
}

// Empty elements count at the start and in the middle, but a trailing comma adds none.
TEST(OptionList, SplittingAndLimits) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> elements;
  } cases[] = {
      {{""}, {}},
      {{"a,,b"}, {"a", "", "b"}},
      {{"a,"}, {"a"}},
      {{",a"}, {"", "a"}},
      {{"a", "b,c"}, {"a", "b", "c"}},
      {{std::string(255, 'e')}, {std::string(255, 'e')}},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = ApplyList(c.texts, [&] {
      _exit(ListElements(OPTION_ID_dump_bb) == c.elements ? 0 : 99);
    });
    EXPECT_EQ(r.status, 0) << c.texts[0] << ": " << r.out;
  }
  std::string many;
  // Builds "0,1,...,48,": 49 elements, which fill the list exactly, as the trailing comma does not
  // ask for a 50th.
  for (int i = 0; i < 49; ++i) many += std::to_string(i) + ",";
  zt_ChildResult r = ApplyList({many}, [] { _exit(option_GetListSize(OPTION_ID_dump_bb) == 49 ? 0 : 99); });
  EXPECT_EQ(r.status, 0) << r.out;
  // The "x" behind that comma is the 50th element and is refused.
  r = ApplyList({many + "x"}, [] {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Too many elements for list option.\n");
  // The first element is stored before the second fails, so the limit applies to each element and
  // not to the whole text.
  r = ApplyList({"a," + std::string(256, 'e')}, [] {});
  EXPECT_EQ(r.status, 1);
  const std::string want =
      "\nZOR: assertion \"(cur_elem_pos - begin_elem_pos) < OPTION_MAX_LIST_ELEM_LEN\" "
      "failed.\nElement in list for option --bb= has more than 256 characters.\n\n[Pid ";
  EXPECT_EQ(r.out.substr(0, want.size()), want);
}

// "-5" is the number -5 and not a range, while "-3-7" runs from -3 to 7. The empty text gives an
// empty list, so 0 is not found in it.
TEST(OptionList, IntegerInList) {
  struct Case {
    std::string text;
    int32_t n;
    bool in;
  } cases[] = {
      {"3-7,10", 3, true},  {"3-7,10", 7, true},   {"3-7,10", 10, true}, {"3-7,10", 8, false},
      {"3-7,10", 2, false}, {"-5", -5, true},      {"-5", 5, false},     {"-3-7", -3, true},
      {"-3-7", 7, true},    {"-3-7", -4, false},   {"", 0, false},
  };
  for (const Case& c : cases) {
    zt_ChildResult r = ApplyList({c.text}, [&] {
      _exit(option_IsIntegerInList(c.n, OPTION_ID_dump_bb) == c.in ? 0 : 99);
    });
    EXPECT_EQ(r.status, 0) << c.text << " / " << c.n;
  }
}

// The float item is put into another row's spec; the change is made in the child, so later tests
// see the table as it was.
TEST(OptionSpec, FloatItemsAreRefused) {
  zt_ChildResult r = zt_RunChild([] {
    unsigned row = RowOf("--tmp-dir");
    gOptionTable[row].action_spec = "f:float_placeholder";
    // Arrays and not literals, because argv needs pointers to writable characters.
    char a[] = "--tmp-dir", v[] = "1.5";
    char* argv[] = {a, v, nullptr};
    option_ApplyActionSpec(row, 0, argv);
  });
  EXPECT_EQ(r.status, 1);
  // 37 is the length of the message with its newline at both ends; output after it is ignored.
  EXPECT_EQ(r.out.substr(0, 37), "\nFloat option currently unsupported.\n");
}

// Both names of the help option must give the same text, and status 1 is the normal end of a usage
// printout.
TEST(OptionUsage, ShortHelpMatchesTheGoldenFile) {
  for (const char* flag : {"--help", "-h"}) {
    zt_ChildResult r = Parse({flag});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(zt_CheckGolden(ZT_OPTION_GOLDEN, r.out), "") << flag;
  }
  // The full form lists every row; it runs only for print_help_dev.
  zt_ChildResult r = zt_RunChild([] { option_PrintUsage("zorrun", true); });
  EXPECT_EQ(r.status, 1);
  std::stringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, 1 + 2 * 10 + 104);
  // The newline in front ties each match to the start of a line. The three rows cover the list
  // form, the starred default and the alias after a slash.
  EXPECT_NE(r.out.find("\n--strace-pattern=<elem1>,<elem2>..<elemn> - "), std::string::npos);
  EXPECT_NE(r.out.find("\n--cpu (amd/*intel*) - "), std::string::npos);
  EXPECT_NE(r.out.find("\n--opt_dump/-od <param> - "), std::string::npos);
}

}  // namespace
