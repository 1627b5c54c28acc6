#pragma once
// The inter-process block: every translated process maps it at the same fixed address, so
// one translated process recognises another, and finds its program path, arguments and
// image prefix, by reading that address through /proc/<pid>/mem.
#include <stddef.h>
#include <stdint.h>

extern "C" {
// 0x880000000000 in the runtime. qemu-user cannot map that address (above 47 bits), so unit
// tests link a definition of their own in place of the runtime's.
extern const uint64_t kZoripcBlockAddress;
}
constexpr char kZoripcMagic[8] = "ZORIPC1";
constexpr uint64_t kZoripcVersion = 1;

struct zoripc_Block {
  char magic_[8];
  uint64_t version_;
  uint64_t exe_path_;       // address of the guest program's host path, 0 until loaded
  uint64_t args_start_;     // guest address of the argument strings
  uint64_t args_end_;
  int64_t args_length_;     // -1 while not set
  uint64_t thread_start_[2];
  uint64_t stack_top_;      // guest main-stack top
  uint64_t vdso_;           // guest vDSO address
  uint64_t brk_start_;      // guest heap start
  uint64_t path_prefix_;    // address of the process's gLkvPathPrefix
  uint32_t ready_;          // non-zero once the main thread is set up
  uint32_t padding_;
};
static_assert(sizeof(zoripc_Block) == 104);
static_assert(offsetof(zoripc_Block, stack_top_) == 64 && offsetof(zoripc_Block, path_prefix_) == 88 &&
              offsetof(zoripc_Block, ready_) == 96);

inline zoripc_Block* zoripc_OwnBlock() { return reinterpret_cast<zoripc_Block*>(kZoripcBlockAddress); }
