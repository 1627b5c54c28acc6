#pragma once
// Program execution. The runtime cannot load a new program over the one it translates, so
// a guest execve executes a new host program: the runtime itself again with a command line
// that carries its own options, the state the new runtime needs and the guest's arguments
// (mode 0); the foreign-architecture translator for a 32-bit x86 program (mode 1); or the
// program's own path, for the host's binfmt_misc registration to start the translator
// (mode 2). The guest's lists are copied out of guest memory first; a failed execve leaves
// the runtime as it was and the guest sees the error.
#include <stdint.h>

#include "lkv/lkv_syscall.h"

enum lkv_ExecveMode : int32_t {
  kLkvExecveSelf = 0,
  kLkvExecveForeign = 1,
  kLkvExecveBinfmt = 2,
};

// Each copied list: strings packed from the start of a 32 MB area, at most this many bytes
// with their NULs; the pointer array starts right after them.
inline constexpr uint32_t kLkvExecveStringBytes = 0x1c000;
// The new command line holds at most this many entries.
inline constexpr uint32_t kLkvExecveArgvEntries = 0x1c000;
inline constexpr long kLkvE2big = -7;
// The builder's answer when the runtime's own command line asks for a trace-head file,
// which a re-executed runtime cannot continue.
inline constexpr int32_t kLkvExecveJpcc = 1;
// The 32 MB areas an execve fills: guest arguments, extra options, the new command line
// and the environment.
inline constexpr int32_t kLkvExecveAreaCount = 4;

inline constexpr const char kLkvBinfmtPlaceholder[] = "--first-arg-placeholder";
inline constexpr const char kLkvBinfmtMarker[] = "--zor-launched-via-binfmt-misc";

// What the new command line is made of.
struct lkv_ExecveArgvInputs {
  // The runtime's own command line: argv[0] and its options up to "--" (or to the end, or
  // to a null entry).
  int32_t saved_argc;
  char* const* saved_argv;
  const char* program_path;           // the value of -f
  const char* const* guest_argv;      // null-terminated; null for none
  const char* const* extra_options;   // null-terminated; null for none
  bool binfmt;                        // the host's binfmt_misc starts the translator
  const char* translator;             // entry 0 without binfmt
  const char* foreign_zor_binary;     // each: null when not given
  const char* use_opt;
  const char* foreign_opt_binary;
  const char* path_prefix;            // the image's real path, replacing --path-prefix's value
  int32_t hifd_base;
  int32_t fs_root_shmfd;              // >= 0: the root record is shared through this descriptor
  const char* fs_root;                // the emulated root, null when it is "/"
};

// Builds the new command line into out (capacity entries, null-terminated); numbers are
// printed into scratch. 0, -7 when the entries do not fit, or kLkvExecveJpcc.
int32_t lkv_BuildExecveArgv(const lkv_ExecveArgvInputs& in, const char** out, uint32_t capacity,
                            char* scratch, uint32_t scratch_size);

// Copies a null-terminated array of guest string pointers into area: the strings from its
// start (at most kLkvExecveStringBytes with their NULs), the pointer array at
// kLkvExecveStringBytes. 0, -7 when the strings do not fit, or -14.
int32_t lkv_CopyGuestStringList(uint64_t guest_array, char* area);

extern "C" {
void lkv_SysExecve();       // 59
void lkv_SysExecveFlags();  // 0x420002

// Chooses the mode and the paths and executes; returns only on failure, with -errno.
long lkv_ExecveCommon(uint64_t guest_path, uint64_t guest_argv, uint64_t guest_envp,
                      uint64_t guest_extra);
// Copies the lists, builds the command line and executes program; -errno on failure.
long lkv_DoExecve(const char* host_path, const char* program_path, uint64_t guest_argv,
                  uint64_t guest_envp, uint64_t guest_extra, int32_t mode);

// Whether the caller may execute a 32-bit x86 program at path (the foreign translator's).
bool lkv_IsI386Executable(const char* path);

// The points around the host execve. A vfork child that shares its parent's memory runs
// on a per-thread block of its own: on success the kernel's exec clears that block's
// thread-id word (CLONE_CHILD_CLEARTID), so the parent's registry reaps it, and the memory
// areas holding the new command line and environment (areas, count) are still taken in the
// shared memory manager; committing is where such a child hands the areas to its parent
// (through the block's vfork_areas_, which lkv_DoVfork points at its own frame), and failed
// is where it takes them back because the execve returned.
void lkv_ExecveCommitting(void* const* areas, int32_t count);
void lkv_ExecveFailed(void* const* areas, int32_t count);
}

inline constexpr lkv_NumberedHandler kLkvExecveCallHandlers[] = {{59, &lkv_SysExecve}};
