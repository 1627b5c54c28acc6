#pragma once
// What the guest sees of a process in /proc: another translated process is recognised by
// its inter-process block, read through /proc/<pid>/mem, and its program path, image prefix
// and arguments are read from its memory the same way.
#include <stdint.h>

#include "lkv/lkv_zoripc.h"

struct lkv_ProcPathProcess {
  uint8_t is_self_;
  int32_t mem_fd_;  // /proc/<pid>/mem, or -1
};

// What the /proc generator knows of the process whose maps are rewritten.
struct lkv_MapsLineContext {
  uint64_t low_;
  uint64_t high_;
  uint64_t stack_;
  uint64_t vdso_;
  uint64_t brk_;
  const char* prefix_;
};

extern "C" {
// The process a /proc/<pid>/... or /proc/self/... path names: the own process (unless
// force_other), or another one whose memory file is opened; -errno when that cannot be
// opened. The caller closes the memory file.
int lkv_IdentifyProcPathProcess(lkv_ProcPathProcess* source, const char* proc_path, bool force_other);
// 0, -2 when the process is not translated, -22 on a short read, or -errno.
int lkv_ReadZoripcBlock(const lkv_ProcPathProcess* source, zoripc_Block* out);
int lkv_OpenProcMem(const char* proc_path);
// out->path_prefix_ holds a 4096-byte buffer's address on entry; when the block is ready it
// receives the target's image prefix and keeps that address.
int lkv_ReadZoripcBlockWithPrefix(const char* proc_path, zoripc_Block* out);
// The program path of the process into dst (4096 bytes); its length or -errno.
int lkv_GetProcExePath(const char* proc_path, char* dst);
// host_path as the target process sees it (a pointer into host_path, or "/").
const char* lkv_MapHostPathForProcess(const char* proc_path, const char* host_path);
// 1 written, 0 skipped, -2 malformed, -1 write error.
int lkv_WriteGuestMapsLine(char* line, const lkv_MapsLineContext* ctx, int fd);
// A descriptor at offset 0 holding the guest's cmdline, or -errno.
int lkv_MaterialiseProcCmdline(const char* proc_path);
}
