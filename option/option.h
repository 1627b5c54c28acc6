#pragma once
// Command-line options: the table rows, the seven typed stores the options set, and the
// accessors the rest of the runtime reads them through. Options are read-only once the
// command line has been walked.
#include <stdint.h>

enum option_Kind : uint32_t {
  OPTION_KIND_SECTION = 0,
  OPTION_KIND_FLAG = 1,
  OPTION_KIND_ARG = 2,   // takes the next argument
  OPTION_KIND_LIST = 3,  // name=list: the list follows the name in the same argument
  OPTION_KIND_ENUM = 4,  // takes the next argument, one of the enum's value names
};

struct option_Option {
  const char* long_name;  // null in a section row
  const char* alias;      // null when none
  uint32_t name_len[2];   // cached by the command-line walk
  uint32_t name_count;
  option_Kind kind;
  uint64_t external;      // low byte: users may give it / the short help shows it
  const char* action_spec;
  const char* help;       // the heading in a section row
};

constexpr unsigned kOptionMaxListElemLen = 256;  // an element holds at most 255 characters
constexpr unsigned kOptionMaxStringLen = 255;
constexpr unsigned kOptionListCapacity = 50;
constexpr unsigned kOptionMaxListElems = 49;

// Store names in store order, with defaults. Indices follow from the order.
#define OPTION_BOOLS(X)                                                                    \
  X(use_binfmt_misc, false) X(force_binfmt_misc, false) X(allow_dash_dash_x, false)        \
  X(disguise_as_guest, true) X(force_virtproc_fallback, true) X(compile_only, false)       \
  X(dmps_only, false) X(sync_fpu_mode, false) X(no_neon, false) X(profile_enabled, false)  \
  X(interp, false) X(jpcc_pid, false) X(jpcc_tid, false) X(jpcc_all_bb, false)             \
  X(phase_print, false) X(break_as_mcall, false) X(verbose, false)                         \
  X(force_shm_align, false) X(strace, false) X(log_meminfo, false)                         \
  X(strace_unimpl, false) X(print_help, false) X(print_help_dev, false)                    \
  X(print_version, false) X(no_vfs_sanity_checks, false) X(make_zor_coredumps, false)      \
  X(gdb_calls, false) X(dump_bt_map_for_perf, false) X(emulate_sigfpe, false)              \
  X(fast_math, false) X(disable_dspm, false) X(simd_f32_scalar_vfp, false)                 \
  X(opt_dump, false) X(opt_check, false) X(cb, false) X(trace_summary, false)              \
  X(trace_ip, false) X(trace_mem, false) X(trace_raw, false)                               \
  X(disable_unknown_ioctls, false) X(allow_vfs_passthrough, false)                         \
  X(disable_spec_trace_acquire, false) X(disable_ldst_addr_opt, false) X(cctest, false)    \
  X(cctest_final, false) X(disable_complex_mmu, true) X(rgnacq_wait_reply, false)     \
  X(trace_ends, false)

#define OPTION_STRINGS(X)                                                                  \
  X(exe_file_name) X(zor_file_name) X(loader_file_name) X(path_prefix) X(opaths_list)      \
  X(vpaths_list) X(utmp_paths_list) X(fs_root) X(tmp_dir) X(socket_path_suffix)            \
  X(input_name) X(input_jpcc_name) X(input_region_name) X(output_name) X(revive_path)      \
  X(jpcc_name) X(dump_dir) X(ipc_emul_server) X(fork_controller) X(vfs_tracker_controller) \
  X(strace_file) X(locks_graph_filename) X(opt_dump_dir) X(rgnacq_dump_rgn_at_exit)        \
  X(rgnacq_dump_rgn) X(use_opt) X(compile_rgn_at_start) X(cb_storage_path) X(trace_dir)    \
  X(foreign_zor_binary) X(foreign_opt_binary) X(host_solib_binary) X(host_elf_interp)      \
  X(net_name) X(ipi_comm) X(mem_load_descr) X(dump_file)

#define OPTION_INTS(X)                                                                     \
  X(program_fd) X(fs_root_shmfd) X(strace_fd) X(hifd_base) X(fd_limit)                     \
  X(survive_overflows) X(opt_udf_skip_num) X(opt_udf_ident_num) X(opt_fd) X(bb_dump_first) \
  X(bb_dump_last) X(brk_size) X(stack_size) X(cctest_freq) X(async_storm)           \
  X(async_storm_seed) X(rgnacq_sample_lookups) X(rgnacq_payback) X(rgnacq_payback_min)     \
  X(rgnacq_payback_max) X(rgnacq_gain_window) X(rgnacq_gain_min_ticks) X(rgnacq_gain_max_share) \
  X(kernel_write_delay)

#define OPTION_INT64S(X) X(shire_mask) X(minion_mask) X(data_size) X(dump_addr) X(dump_size)

// Enums with their default value (a global value number of the enum value table).
#define OPTION_ENUMS(X) X(vfs_kind, 0) X(cpu_model, 8) X(smo_mode, 3) X(smo_severity, 5)

#define OPTION_LISTS(X)                                                                    \
  X(vfs_hacks) X(file_name_replacements) X(track_files) X(dump_bb) X(breakpoints)          \
  X(strace_pat) X(mem_dump) X(opt_rgn_list) X(opt_rgn_xlist) X(true_list)                  \
  X(opt_dump_rgn_list) X(opt_dump_phase_list)

#define OPTION_ID1(n, ...) OPTION_ID_##n,
enum option_BoolId { OPTION_BOOLS(OPTION_ID1) OPTION_BOOL_COUNT };
enum option_StringId { OPTION_STRINGS(OPTION_ID1) OPTION_STRING_COUNT };
enum option_IntId { OPTION_INTS(OPTION_ID1) OPTION_INT_COUNT };
enum option_Int64Id { OPTION_INT64S(OPTION_ID1) OPTION_INT64_COUNT };
enum option_EnumId { OPTION_ENUMS(OPTION_ID1) OPTION_ENUM_COUNT };
enum option_ListId { OPTION_LISTS(OPTION_ID1) OPTION_LIST_COUNT };
#undef OPTION_ID1

static_assert(OPTION_BOOL_COUNT == 48 && OPTION_STRING_COUNT == 37 && OPTION_INT_COUNT == 24);
static_assert(OPTION_INT64_COUNT == 5 && OPTION_ENUM_COUNT == 4 && OPTION_LIST_COUNT == 12);

// Enum value numbers are global: a smo_mode variable holds 2, 3 or 4.
enum : int32_t {
  OPTION_VFS_KIND_GUEST_FIRST = 0,
  OPTION_VFS_KIND_HOST_FIRST = 1,
  OPTION_SMO_MODE_NONE = 2,
  OPTION_SMO_MODE_FBASE = 3,
  OPTION_SMO_MODE_ALL = 4,
  OPTION_SMO_SEVERITY_SMART = 5,
  OPTION_SMO_SEVERITY_FULL = 6,
  OPTION_CPU_MODEL_AMD = 7,
  OPTION_CPU_MODEL_INTEL = 8,
  ENUM_VALUE_INVALID = 9,
};

struct option_BoolEntry {
  const char* name;
  bool value;
};
struct option_StringEntry {
  const char* name;
  bool set;
  char value[kOptionMaxStringLen + 2];
};
struct option_IntEntry {
  const char* name;
  bool set;
  int32_t value;
};
struct option_Int64Entry {
  const char* name;
  bool set;
  int64_t value;
};
struct option_EnumEntry {
  const char* name;
  int32_t value;
  int32_t default_value;
};
struct option_ListEntry {
  const char* name;
  int32_t count;
  char element[kOptionListCapacity][kOptionMaxListElemLen];
};
struct option_FloatEntry {
  const char* name;
  bool set;
  int32_t value;
};
struct option_EnumValue {
  int32_t enum_index;
  int32_t value;
  const char* name;
};

static_assert(sizeof(option_BoolEntry) == 16 && sizeof(option_StringEntry) == 272);
static_assert(sizeof(option_IntEntry) == 16 && sizeof(option_Int64Entry) == 24);
static_assert(sizeof(option_EnumEntry) == 16 && sizeof(option_ListEntry) == 12816);

constexpr unsigned kOptionEnumValueCount = 9;

extern "C" {
// The running program's table and usage line ("Usage: %s ..." with the program name): each
// program links its own definition of the three (zorrun: option/option_zorrun.cpp); the
// parser and the stores are shared.
extern option_Option gOptionTable[];
extern const unsigned gOptionTableSize;
extern const char gOptionUsageFormat[];
extern option_BoolEntry gOptionBools[OPTION_BOOL_COUNT];
extern option_StringEntry gOptionStrings[OPTION_STRING_COUNT];
extern option_IntEntry gOptionInts[OPTION_INT_COUNT];
extern option_Int64Entry gOptionInt64s[OPTION_INT64_COUNT];
extern option_EnumEntry gOptionEnums[OPTION_ENUM_COUNT];
extern option_ListEntry gOptionLists[OPTION_LIST_COUNT];
extern option_FloatEntry gOptionFloat;
extern const option_EnumValue kOptionEnumValues[kOptionEnumValueCount];

// Applies row `row`, matched by its long name (0) or alias (1), to the argument at argv[0];
// returns how many arguments it used.
int option_ApplyActionSpec(unsigned row, unsigned name_index, char** argv);
bool option_IsIntegerInList(int32_t n, option_ListId list);
// Whether the name is, character for character, one of the `--true=` list's elements: the
// switchboard of the optimizer's experimental and diagnostic switches.
bool option_IsInTrueList(const char* name);
[[noreturn]] void option_PrintUsage(const char* program, bool full);
// Walks argv from argv[1] up to "--"; returns the index of the argument after "--" (argc
// when there is none). Unknown arguments end the process.
int option_ParseCommandLine(int argc, char** argv);
}

inline bool option_GetBoolValue(option_BoolId id) { return gOptionBools[id].value; }
inline bool option_IsStringValueSet(option_StringId id) { return gOptionStrings[id].set; }
inline const char* option_GetStringValue(option_StringId id) { return gOptionStrings[id].value; }
inline int32_t option_GetIntValue(option_IntId id) { return gOptionInts[id].value; }
inline bool option_IsIntValueSet(option_IntId id) { return gOptionInts[id].set; }
// The value given, or `otherwise` when none was.
inline int32_t option_GetIntValueOr(option_IntId id, int32_t otherwise) {
  return gOptionInts[id].set ? gOptionInts[id].value : otherwise;
}
inline int64_t option_GetInt64Value(option_Int64Id id) { return gOptionInt64s[id].value; }
inline int32_t option_GetEnumValue(option_EnumId id) { return gOptionEnums[id].value; }
inline int32_t option_GetListSize(option_ListId id) { return gOptionLists[id].count; }
inline const char* option_GetListElement(option_ListId id, int32_t i) {
  return gOptionLists[id].element[i];
}
