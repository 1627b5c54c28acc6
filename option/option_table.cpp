// zorrun's option table and the stores its rows set.
#include "option/option.h"

extern "C" {

// Rows in table order; a section row carries its heading and whether the short help
// shows it. The row after the last one holds the sentinel name.
option_Option gOptionTable[] = {
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 1, nullptr, "General options"},
    {"--help", "-h", {0, 0}, 2, OPTION_KIND_FLAG, 1, "b:+print_help", "Shows help screen"},
    {"--dev-help", "-dh", {0, 0}, 2, OPTION_KIND_FLAG, 0, "b:+print_help_dev", "Shows help screen with all options"},
    {"--version", "-v", {0, 0}, 2, OPTION_KIND_FLAG, 1, "b:+print_version", "Product version"},
    {"--verbose", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+verbose", "Prints verbose messages"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Linux virtualization options"},
    {"-f", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:exe_file_name", "Execute given file instead of argv[0]"},
    {"--program-fd", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "i:program_fd", "Read executed application file contents from given file descriptor"},
    {"--allow-dash-dash-x", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+allow_dash_dash_x", "Allows the guest to pass --x options"},
    {"--use-binfmt_misc", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 1, "b:+use_binfmt_misc", "Use binfmt_misc instead of execve() implementation"},
    {"--force-binfmt_misc", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 1, "b:+force_binfmt_misc", "Force execve() to be executed via binfmt_misc"},
    {"--log-meminfo", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+log_meminfo", "Logs memory usage at exit"},
    {"--strace", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+strace", "Traces guest system calls"},
    {"--strace-pattern=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "b:+strace,l:strace_pat", "Traces only the listed system calls"},
    {"--strace-unimpl", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+strace_unimpl", "Traces unimplemented system calls"},
    {"--strace-file", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "b:+strace,s:strace_file", "Writes the system-call trace to the given file"},
    {"--strace-fd", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "b:+strace,i:strace_fd", "Writes the system-call trace to the given file descriptor"},
    {"--make-zor-coredumps", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+make_zor_coredumps", "Writes a core image on a fatal error"},
    {"--disable-unknown-ioctls", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+disable_unknown_ioctls", "Pass only known ioctls to kernel"},
    {"--allow-vfs-passthrough", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+allow_vfs_passthrough", "Allows guest paths outside the image"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Sys V IPC virtualisation options"},
    {"--force-shm-align", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+force_shm_align", "Replace address of shared memory segments with host OS compliant ones"},
    {"--ipc-emul-server", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:ipc_emul_server", "SysV IPC emulation server address"},
    {"--fork-controller", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:fork_controller", "Guest process tracker address"},
    {"--vfs-tracker-controller", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:vfs_tracker_controller", "Syscall tracker address"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 1, nullptr, "Virtual File System (VFS) options"},
    {"--path-prefix", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:path_prefix", "Path to the guest FS image"},
    {"--opaths-list", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:opaths_list", "Path to the list of overriden FS elements"},
    {"--vpaths-list", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:vpaths_list", "Path to the list of substituted FS elements"},
    {"--utmp-paths-list", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:utmp_paths_list", "Path to the list of utmp paths in system"},
    {"--vfs-kind", nullptr, {0, 0}, 1, OPTION_KIND_ENUM, 1, "e:vfs_kind", "Selection of the primary and secondary fs roots"},
    {"--fs-root", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:fs_root", "Path to root of the guest file system (chroot emulation)"},
    {"--fs-root-shmfd", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "i:fs_root_shmfd", "File descriptor number used for inteprocess filesystem root info storage"},
    {"--hifd-base", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "i:hifd_base", "Highest file descriptor of HiFd area (and RLIMIT_NOFILE softlimit)"},
    {"--tmp-dir", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:tmp_dir", "Path to the directory to keep temporary files in"},
    {"--fd-limit", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "i:fd_limit", "The maximum number of open file descriptors (RLIMIT_NOFILE hardlimit)"},
    {"--dont-disguise-as-guest", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:-disguise_as_guest", "Shows the host view in /proc"},
    {"--no-zorvirtproc", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+force_virtproc_fallback", "Does not use the external /proc virtualiser"},
    {"--vfs-hacks=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:vfs_hacks", "VFS workarounds to enable"},
    {"--file-name-replacements=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:file_name_replacements", "File names to replace"},
    {"--socket-path-suffix", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:socket_path_suffix", "Suffix added to socket paths"},
    {"--track-files=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:track_files", "Files whose use is logged"},
    {"--brk-size", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:brk_size", "Size of the guest brk area"},
    {"--stack-size", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:stack_size", "Size of the guest main stack"},
    {"--foreign-zor-binary", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:foreign_zor_binary", "Path to zor for foreign guest architecture"},
    {"--foreign-opt-binary", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:foreign_opt_binary", "Path to optimizer for foreign guest architecture"},
    {"--host-solib-binary", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:host_solib_binary", "Host shared-library loader"},
    {"--host-elf-interp", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:host_elf_interp", "Host ELF interpreter"},
    {"--no-vfs-sanity-checks", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+no_vfs_sanity_checks", "Skips the VFS sanity checks"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Trace optimization options"},
    {"--fast-math", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 1, "b:+fast_math", "Allows to perform mathematical calculations faster, but may lead to inexact results in some cases."},
    {"--disable-dspm", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+disable_dspm", "Disables the packed-SIMD usage pass"},
    {"--disable-ldst-addr-opt", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+disable_ldst_addr_opt", "Disables load/store address optimisation"},
    {"--smo-mode", nullptr, {0, 0}, 1, OPTION_KIND_ENUM, 1, "e:smo_mode", "Strong memory ordering enabling mode"},
    {"--smo-severity", nullptr, {0, 0}, 1, OPTION_KIND_ENUM, 1, "e:smo_severity", "Strong memory ordering supporting mechanism"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "IR and code dumps options"},
    {"-d", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:dump_dir,b:+phase_print", "Dumps IR and code into the given directory"},
    {"--bb=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:dump_bb", "Guest block addresses to dump"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Tracing options"},
    {"-t", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:trace_dir,b:+trace_ip", "Writes instruction traces into the given directory"},
    {"--trace-raw", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+trace_raw", "Writes raw instruction traces"},
    {"--trace-summary", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+trace_ip,b:+trace_summary", "Writes a summary of instruction traces"},
    {"--trace-mem", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+trace_mem", "Traces memory accesses"},
    {"--disable-spec-trace-acq", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+disable_spec_trace_acquire", "Disables speculative trace acquisition"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Region optimizer options"},
    {"--opt_rgn_list=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:opt_rgn_list", "Regions to optimise"},
    {"--opt_rgn_xlist=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:opt_rgn_xlist", "Regions not to optimise"},
    {"--true=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:true_list", "Internal true list"},
    {"--opt_dump", "-od", {0, 0}, 2, OPTION_KIND_ARG, 0, "s:opt_dump_dir,b:+opt_dump", "Dumps optimizer IR into the given directory"},
    {"--opt_dump_rgn_list=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:opt_dump_rgn_list", "Regions whose optimizer IR is dumped"},
    {"--opt_dump_phase_list=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:opt_dump_phase_list", "Optimizer phases that are dumped"},
    {"--opt_check", "-oc", {0, 0}, 2, OPTION_KIND_FLAG, 0, "b:+opt_check", "Checks optimizer IR after each phase"},
    {"--opt_udf_skip_num", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:opt_udf_skip_num", "Optimizer UDF skip number"},
    {"--opt_udf_ident_num", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:opt_udf_ident_num", "Optimizer UDF identifier number"},
    {"--rgnacq_dump_rgn_at_exit", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:rgnacq_dump_rgn_at_exit", "Writes acquired regions to the given file at exit"},
    {"--rgnacq_dump_rgn", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:rgnacq_dump_rgn", "Writes acquired regions to the given file"},
    {"--use_opt", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "s:use_opt", "Use region optimizer (enable profiling)"},
    {"--opt_fd", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 1, "i:opt_fd", "File descriptor for optimizer regions I/O"},
    {"--compile_rgn_at_start", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:compile_rgn_at_start", "Compiles the regions of the given file at start"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Debug options"},
    {"--enable-gdb-calls", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+gdb_calls", "Enables gdb calls"},
    {"--survive-overflows", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:survive_overflows", "Number of overflows to survive"},
    {"--dump_bt_map_for_perf", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+dump_bt_map_for_perf,b:-disguise_as_guest", "Writes the perf map of translated code"},
    {"--dump-locks-graph", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:locks_graph_filename", "Writes the lock-order graph to the given file"},
    {"--break=", nullptr, {0, 0}, 1, OPTION_KIND_LIST, 0, "l:breakpoints", "Guest breakpoint addresses"},
    {"--break-mcall", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+break_as_mcall", "Implements breakpoints as macrocalls"},
    {"--cctest", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+cctest", "Tests compiled code"},
    {"--cctest-freq", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "i:cctest_freq", "Compiled-code test frequency"},
    {"--cctest-force-finalization", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+cctest_final", "Forces finalization in compiled-code tests"},
    {nullptr, nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, "Miscellaneous options"},
    {"--interpreter", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+interp", "Interprets guest code instead of translating it"},
    {"--jpcc", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:jpcc_name", "Writes trace heads to the given file"},
    {"--jpcc-pid", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+jpcc_pid", "Adds the process id to the trace-head file name"},
    {"--jpcc-tid", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+jpcc_tid", "Adds the thread id to the trace-head file name"},
    {"--jpcc-bb", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+jpcc_all_bb", "Writes every block to the trace-head file"},
    {"--emulate-sigfpe", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+emulate_sigfpe", "Raises SIGFPE for integer division faults"},
    {"--simd-f32-scalar-vfp", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+simd_f32_scalar_vfp", "Uses scalar instructions for single-precision SIMD"},
    {"--cb", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+cb", "Uses the code-block storage"},
    {"--cb-storage-path", nullptr, {0, 0}, 1, OPTION_KIND_ARG, 0, "s:cb_storage_path", "Directory of the code-block storage"},
    {"--cpu", nullptr, {0, 0}, 1, OPTION_KIND_ENUM, 0, "e:cpu_model", "Virtual CPU vendor"},
    {"--disable-complex-mmu", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:+disable_complex_mmu", "Disables the complex memory model"},
    {"--enable-complex-mmu", nullptr, {0, 0}, 1, OPTION_KIND_FLAG, 0, "b:-disable_complex_mmu", "Enables the complex memory model"},
    {"--first-arg-placeholder", nullptr, {0, 0}, 0, OPTION_KIND_SECTION, 0, nullptr, nullptr},
};
// The count leaves out the last row, the "--first-arg-placeholder" sentinel, so 103 entries give
// 102. The walk and the usage text stop before it, yet it can still be read at
// gOptionTable[gOptionTableSize]. It must stay last, because this takes one off whatever row
// stands there. Its help is null, and option_PrintUsage passes a section row's help to %s, so it
// must not be counted. New rows placed above it are counted without a change here. Other files can
// link to this const because option.h declares it extern.
const unsigned gOptionTableSize = sizeof(gOptionTable) / sizeof(gOptionTable[0]) - 1;

// Each expansion ends in a comma, so entries placed one after another form an initializer list. #n
// takes the name as it is spelled, without expanding it as a macro. That spelling is what a row
// must use after the sign in a 'b' item; a misspelled name would be skipped at run time.
#define OPTION_BOOL_ROW(n, d) {#n, d},
// Rows can both set and clear these. disable_complex_mmu is set by --disable-complex-mmu and
// cleared by --enable-complex-mmu, so whichever is applied later decides. disguise_as_guest is
// cleared by two rows, --dont-disguise-as-guest and --dump_bt_map_for_perf. There is no set flag
// here, so a reader can't tell a default from a value that an option wrote.
option_BoolEntry gOptionBools[OPTION_BOOL_COUNT] = {OPTION_BOOLS(OPTION_BOOL_ROW)};
#undef OPTION_BOOL_ROW
// The three parts are the name, the set flag and an empty value. The #undef after each use is
// needed because the same macro name is given other bodies further down, and redefining a macro
// with a different body is an error.
#define OPTION_NAME_ROW(n) {#n, false, {}},
// An 's' item copies argv[1] here, so its row must be of the ARG kind, which makes sure that
// argv[1] exists. A row may switch on a flag with the same argument: "s:dump_dir,b:+phase_print"
// stores the directory and then sets phase_print. An empty argument is accepted and still raises
// the set flag.
option_StringEntry gOptionStrings[OPTION_STRING_COUNT] = {OPTION_STRINGS(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
// One body serves both integer stores, since 0 initializes a 32-bit and a 64-bit value alike.
#define OPTION_NAME_ROW(n) {#n, false, 0},
// Zero is both the starting value and a possible argument: after "--program-fd 0" the value is
// unchanged and only the set flag shows that the option was given. Code that treats descriptor 0
// as real must therefore look at the flag. Values outside the 32-bit range end the process before
// they get here, so an entry does not hold a cut number.
option_IntEntry gOptionInts[OPTION_INT_COUNT] = {OPTION_INTS(OPTION_NAME_ROW)};
// Filled by 'x' items, which skip the 32-bit range check that 'i' items make. The letter in a spec
// decides which store is searched, so moving a variable between the two integer stores means
// changing the letter in its rows too. With the old letter, FindEntry would return null and the
// argument would be parsed but not kept.
option_Int64Entry gOptionInt64s[OPTION_INT64_COUNT] = {OPTION_INT64S(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
#define OPTION_ENUM_ROW(n, d) {#n, d, d},
// The position of an entry counts here, not just its name: the parser compares the index with
// enum_index in kOptionEnumValues. The order of OPTION_ENUMS must therefore agree with the
// OPTION_ID_ numbers used there, or an option would accept the value names of another enumeration.
// A default is not checked against the value table; one without a row there would leave the usage
// text without a star.
option_EnumEntry gOptionEnums[OPTION_ENUM_COUNT] = {OPTION_ENUMS(OPTION_ENUM_ROW)};
#undef OPTION_ENUM_ROW
// A count of 0 makes the list empty, and the elements start zeroed. AppendListElements fills them
// in order and raises the count as it goes.
#define OPTION_NAME_ROW(n) {#n, 0, {}},
// An 'l' item needs a row of the LIST kind, whose name ends in '=' in this table, because the
// elements follow the name in the same argument. "--strace-pattern=a,b" has the spec
// "b:+strace,l:strace_pat": it first turns tracing on and then appends "a" and "b". The lists are
// indexed by option_ListId, so their order must follow those ids. Applying a row again adds to the
// list and does not replace it.
option_ListEntry gOptionLists[OPTION_LIST_COUNT] = {OPTION_LISTS(OPTION_NAME_ROW)};
#undef OPTION_NAME_ROW
// A single entry and not an array, so no name lookup takes place: an 'f' item writes to it
// directly, whatever name the item carries, and then ends in an error.
option_FloatEntry gOptionFloat = {"float_placeholder", false, 0};

// Ties each accepted argument text to its number. The first column selects the enumeration, so the
// same text could appear under two of them without a clash. Row order within an enumeration is the
// order in the usage text: "--smo-mode" lists none, fbase, all. A new value needs a row here and a
// matching kOptionEnumValueCount: too many rows would not compile, and too few would leave a
// zeroed row with a null name for the parser to compare.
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

}  // extern "C"

// The array takes its length from its rows, so nothing else here would notice one that was lost or
// doubled in an edit. The 1 stands for the sentinel. Adding or removing an option or a heading
// means changing 102 along with it. The check covers the number of rows only: their order, names
// and specs are left to the tests.
static_assert(sizeof(gOptionTable) / sizeof(gOptionTable[0]) == 102 + 1);
