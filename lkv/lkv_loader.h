#pragma once
// The guest program loader: from the guest command line to a mapped x86-64 process image
// (executable, ELF interpreter, vDSO, main-thread stack with arguments, environment and
// auxiliary vector), and the checks that decide beforehand whether the program can run.
// Guest addresses are host addresses: every image lands where the guest will see it.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_elf.h"

constexpr uint32_t kLkvMaxPhdrs = 48;
constexpr uint32_t kLkvScriptDepth = 4;         // #! levels followed, the top call included
constexpr uint32_t kLkvScriptLineSlice = 129;   // line buffer per level
constexpr uint32_t kLkvInterpArgSlots = 513;    // words of #! lines, pushed down from 512
constexpr uint32_t kLkvScriptHeadBytes = 128;   // bytes of a file read for the #! test

// Maps the file part of one PT_LOAD at address (the segment's p_vaddr plus the image's
// bias). Fatal when the offset does not agree with the address modulo 4096 or the mapping
// fails.
void lkv_MapElfSegment(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr);
// What the loader calls for each PT_LOAD: lkv_MapElfSegment, until zorrun's start-up
// installs cb_LoadAllRegionsForElf (engine/cb_load.h), which maps the segment the same way
// and then installs the stored compiled regions of an executable one.
using lkv_ElfSegmentLoader = void (*)(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr);
extern lkv_ElfSegmentLoader gLkvElfSegmentLoader;

// The ELF header of one file and its program headers, as validated.
struct lkv_ElfHeaders {
  lkv_Elf64Ehdr ehdr;
  lkv_Elf64Phdr phdrs[kLkvMaxPhdrs];
};
static_assert(sizeof(lkv_ElfHeaders) == 2752);

// The executable and its interpreter while they are being mapped.
struct lkv_LoadedImages {
  int32_t exe_fd;
  int32_t interp_fd;  // -1: no PT_INTERP
  lkv_ElfHeaders* exe;
  lkv_ElfHeaders* interp;  // null: no PT_INTERP
  uint64_t phdr_addr;      // AT_PHDR
  uint64_t exe_entry;      // AT_ENTRY
  uint64_t start_entry;    // the guest's first instruction
  uint64_t exe_base;       // guest address of file offset 0
  uint64_t exe_bias;
  uint64_t interp_bias;    // AT_BASE
};
static_assert(sizeof(lkv_LoadedImages) == 72);

struct lkv_LoadContext {
  const char* host_path;
  const char* guest_path;  // -f, or the guest's argv[0]
  int32_t program_fd;      // -1, or --program-fd
  int32_t argc;
  char** argv;
  uint8_t check_script;
  int32_t interp_index;    // first word of the #! lines; kLkvInterpArgSlots - 1 when none
  const char* interp_args[kLkvInterpArgSlots];
  char line_buffer[kLkvScriptDepth * kLkvScriptLineSlice];
  lkv_LoadedImages* images;
};

// One auxiliary-vector entry.
struct lkv_AuxvPair {
  uint64_t type;
  uint64_t value;
};
constexpr uint32_t kLkvAuxvMaxPairs = 19;
// The guest's auxiliary vector as /proc/self/auxv shows it: the count of pairs (AT_NULL
// included) in the low 28 bits of the first word, then the pairs.
struct lkv_SavedAuxv {
  uint64_t count;
  lkv_AuxvPair pairs[kLkvAuxvMaxPairs];
};

enum : uint64_t {
  LKV_AT_NULL = 0,
  LKV_AT_PHDR = 3,
  LKV_AT_PHENT = 4,
  LKV_AT_PHNUM = 5,
  LKV_AT_PAGESZ = 6,
  LKV_AT_BASE = 7,
  LKV_AT_FLAGS = 8,
  LKV_AT_ENTRY = 9,
  LKV_AT_UID = 11,
  LKV_AT_EUID = 12,
  LKV_AT_GID = 13,
  LKV_AT_EGID = 14,
  LKV_AT_PLATFORM = 15,
  LKV_AT_HWCAP = 16,
  LKV_AT_CLKTCK = 17,
  LKV_AT_SECURE = 23,
  LKV_AT_RANDOM = 25,
  LKV_AT_EXECFN = 31,
  LKV_AT_SYSINFO_EHDR = 33,
};

constexpr uint32_t kLkvReadImpliesExec = 0x400000;

extern "C" {
// The guest command line (the arguments after "--", or as rebuilt for a binfmt_misc
// start); start-up sets it before lkv_LoadApp.
extern int32_t gLkvGuestArgc;
extern char** gLkvGuestArgv;
// The host path of the executable actually opened.
extern char gLkvExeFullPath[4096];
extern lkv_SavedAuxv gLkvSavedAuxv;
}

void lkv_SetGuestCommandLine(int32_t argc, char** argv);

// Loads the guest program named by the guest command line (or -f, or --program-fd): 0 with
// the first instruction address and the initial stack pointer; -8 for a 32-bit x86
// program when --foreign-zor-binary is set (nothing mapped). Anything else is fatal.
int32_t lkv_LoadApp(uint64_t* entry_out, uint64_t* stack_out);

// Zeroes the tail of the page holding file_end (when writable) and maps anonymous memory
// from the next page boundary up to memory_end. Fatal on failure.
void lkv_MapBss(uint64_t file_end, uint64_t memory_end);

// ---- executable and script checks: 0 or -errno ----
// Follows #! lines from path (depth levels at most), pushing their words down list from
// *index; sets *is_script. A set-ID program not owned by the caller is fatal. With
// program_fd, a program that is no script is left open there (close-on-exec), else -1.
int32_t lkv_CheckScript(const char* path, const char** list, int32_t* index, char* buffer,
                        uint8_t* is_script, uint32_t depth, int32_t* program_fd = nullptr);
// The same for a guest execve: a set-ID program of another owner gives -1 (EPERM).
int32_t lkv_ProbeExecutable(const char* path, const char** list, int32_t* index, char* buffer,
                            uint8_t* is_script, uint32_t depth);
// Opens and verifies the program of the context and its interpreter into ctx.images. A
// program that fails as x86-64 ELF but is a 32-bit x86 one gives 0 with *is_foreign 1.
int32_t lkv_OpenProgram(lkv_LoadContext& ctx, int32_t* is_foreign);
// Reads and checks the ELF header and program headers of fd into a new record. The check
// opens the interpreter a PT_INTERP names; with interp_fd, a successful check leaves that
// descriptor there for the caller (-1 for a program without one), else it is closed.
int32_t lkv_VerifyPhdrs(int32_t fd, lkv_ElfHeaders** out, int32_t* interp_fd = nullptr);
// Opens the interpreter named by the PT_INTERP text at p_offset; a descriptor or -errno.
int32_t lkv_OpenInterpreter(int32_t fd, uint64_t p_offset, uint64_t* p_filesz);
bool lkv_IsForeignArchElf(const char* path);
struct qlibc_KernelStat;
bool lkv_MayExecute(const qlibc_KernelStat& st);
void lkv_FreeElfHeaders(lkv_ElfHeaders* h);

// ---- main-thread stack ----
struct lkv_StackInputs {
  const lkv_LoadedImages* images;
  const lkv_LoadContext* ctx;
  bool aslr;
};
// Maps the main thread's stack; its top.
uint64_t lkv_MapMainStack(const lkv_LoadedImages& images, bool aslr);
// Fills the stack below top with argc, argv, envp, the auxiliary vector and the strings,
// records the vector and the argument area; the initial stack pointer.
uint64_t lkv_FillMainStack(const lkv_StackInputs& in, uint64_t top);
// Whether the stack must be executable: no non-executable PT_GNU_STACK in the executable,
// or in the interpreter when there is one.
bool lkv_WantsExecutableStack(const lkv_LoadedImages& images);
