// zoropt's option table: its rows in table order and its usage line, read by the shared
// parser over the shared stores. Only rows with the external flag are accepted on the command
// line and listed by the short help. Besides its own few, zoropt accepts exactly the
// arguments the runtime passes when it starts the optimizer: --opt_fd, --use_opt,
// --cb-storage-path, --opt_check and --true=.
#include "option/option.h"

namespace {
constexpr option_Kind S = OPTION_KIND_SECTION, F = OPTION_KIND_FLAG, A = OPTION_KIND_ARG,
                      L = OPTION_KIND_LIST, E = OPTION_KIND_ENUM;
}  // namespace

extern "C" {

option_Option gOptionTable[] = {
    {nullptr, nullptr, {0, 0}, 0, S, 1, nullptr, "General options"},
    {"--help", "-h", {0, 0}, 2, F, 1, "b:+print_help", "Shows help screen"},
    {"--dev-help", "-dh", {0, 0}, 2, F, 0, "b:+print_help_dev", "Shows help screen (full version)"},
    {"--version", "-v", {0, 0}, 2, F, 1, "b:+print_version", "Product version"},
    {"--verbose", nullptr, {0, 0}, 1, F, 0, "b:+verbose", "Print additional messages"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "Static compilation options"},
    {"-do", nullptr, {0, 0}, 1, F, 0, "b:+dmps_only", "Do not create object ELF file with translated code"},
    {"-c", nullptr, {0, 0}, 1, F, 0, "b:+compile_only", "Compile only, do not link with libzor into executable ELF"},
    {"-p", nullptr, {0, 0}, 1, F, 0, "b:+profile_enabled", "Enable profiling mode"},
    {"-i", nullptr, {0, 0}, 1, A, 0, "s:input_name", "Source executable file"},
    {"-j", nullptr, {0, 0}, 1, A, 0, "s:input_jpcc_name", "Linear blocks list file (1-st level compilation)"},
    {"-r", nullptr, {0, 0}, 1, A, 0, "s:input_region_name", "Region description file (2-nd level compilation)"},
    {"-o", nullptr, {0, 0}, 1, A, 0, "s:output_name", "Destination file"},
    {"-L", nullptr, {0, 0}, 1, A, 0, "s:revive_path", "Directory with libzor support library (defaulting '.')"},
    {"--sync-fpu-mode", nullptr, {0, 0}, 1, F, 0, "b:+sync_fpu_mode", "Force synchronization host FPU mode with guest FPU/SSE control register"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "Host arch dependend static compilation options"},
    {"--no-neon", nullptr, {0, 0}, 1, F, 0, "b:+no_neon", "Disable NEON support for static translation"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "Trace optimization options"},
    {"--fast-math", nullptr, {0, 0}, 1, F, 1, "b:+fast_math", "Allows to perform mathematical calculations faster, but may lead to inexact results in some cases."},
    {"--disable-dspm", nullptr, {0, 0}, 1, F, 0, "b:+disable_dspm", "Disable DSPM optimization."},
    {"--disable-ldst-addr-opt", nullptr, {0, 0}, 1, F, 0, "b:+disable_ldst_addr_opt", "Disable load/store address optimization"},
    {"--smo-mode", nullptr, {0, 0}, 1, E, 1, "e:smo_mode", "Strong memory ordering enabling mode"},
    {"--smo-severity", nullptr, {0, 0}, 1, E, 1, "e:smo_severity", "Strong memory ordering supporting mechanism"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "IR and code dumps options"},
    {"-d", nullptr, {0, 0}, 1, A, 0, "s:dump_dir,b:+phase_print", "Make dumps into given directory"},
    {"--bb=", nullptr, {0, 0}, 1, L, 0, "l:dump_bb", "Dump only traces with given head addresses"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "Region optimizer options"},
    {"--opt_rgn_list=", nullptr, {0, 0}, 1, L, 0, "l:opt_rgn_list", "Translate regions with given numbers"},
    {"--opt_rgn_xlist=", nullptr, {0, 0}, 1, L, 0, "l:opt_rgn_xlist", "Do not translate regions with given numbers"},
    // The runtime passes it (--true=stats and the like), so it is external.
    {"--true=", nullptr, {0, 0}, 1, L, 1, "l:true_list", "Set additional boolean options"},
    {"--opt_dump", "-od", {0, 0}, 2, A, 0, "s:opt_dump_dir,b:+opt_dump", "Dump phases info into given folder"},
    {"--opt_dump_rgn_list=", nullptr, {0, 0}, 1, L, 0, "l:opt_dump_rgn_list", "Set region numbers for info dumping"},
    {"--opt_dump_phase_list=", nullptr, {0, 0}, 1, L, 0, "l:opt_dump_phase_list", "Set phases names for info dumping"},
    // Passed by the runtime when its own --opt_check is on.
    {"--opt_check", "-oc", {0, 0}, 2, F, 1, "b:+opt_check", "Run phase checkers"},
    {"--opt_udf_skip_num", nullptr, {0, 0}, 1, A, 0, "i:opt_udf_skip_num", "Number of times the udf pseudo breakpoint will be skip"},
    {"--opt_udf_ident_num", nullptr, {0, 0}, 1, A, 0, "i:opt_udf_ident_num", "Put udf operation before armir oper with given ident number"},
    {"--rgnacq_dump_rgn_at_exit", nullptr, {0, 0}, 1, A, 0, "s:rgnacq_dump_rgn_at_exit", "Dump regions into given .rgn file at exit"},
    {"--rgnacq_dump_rgn", nullptr, {0, 0}, 1, A, 0, "s:rgnacq_dump_rgn", "Dump regions into given .rgn file (enable profiling)"},
    {"--use_opt", nullptr, {0, 0}, 1, A, 1, "s:use_opt", "Use region optimizer (enable profiling)"},
    {"--opt_fd", nullptr, {0, 0}, 1, A, 1, "i:opt_fd", "File descriptor for optimizer regions I/O"},
    {"--compile_rgn_at_start", nullptr, {0, 0}, 1, A, 0, "s:compile_rgn_at_start", "Compile code regions from the given .rgn file at start"},
    {nullptr, nullptr, {0, 0}, 0, S, 0, nullptr, "Miscellaneous options"},
    {"--interpreter", nullptr, {0, 0}, 1, F, 0, "b:+interp", "Use interpreter for all code"},
    {"--emulate-sigfpe", nullptr, {0, 0}, 1, F, 0, "b:+emulate_sigfpe", "Set special return code in case of FPU error on exit"},
    {"--simd-f32-scalar-vfp", nullptr, {0, 0}, 1, F, 0, "b:+simd_f32_scalar_vfp", "Use VFP insted of NEON for 32-bit scalar floating point SSE instructions"},
    {"--cb", nullptr, {0, 0}, 1, F, 0, "b:+cb", "Use code storage"},
    // The runtime passes the storage directory it was given.
    {"--cb-storage-path", nullptr, {0, 0}, 1, A, 1, "s:cb_storage_path", "Path to code storage"},
    {"--cpu", nullptr, {0, 0}, 1, E, 0, "e:cpu_model", "CPU to emulate"},
    {"--disable-complex-mmu", nullptr, {0, 0}, 1, F, 0, "b:+disable_complex_mmu", "Disable complex MMU"},
    {"--enable-complex-mmu", nullptr, {0, 0}, 1, F, 0, "b:-disable_complex_mmu", "Enable complex MMU"},
};
const unsigned gOptionTableSize = sizeof(gOptionTable) / sizeof(gOptionTable[0]);
const char gOptionUsageFormat[] = "Usage: %s [compiler_options]\n";

}  // extern "C"

static_assert(sizeof(gOptionTable) / sizeof(gOptionTable[0]) == 50);
