#pragma once
// The ELF64 records the guest loader reads (x86-64, little-endian), and the few
// constants it tests. The runtime has no system headers, so they are spelled out here.
#include <stddef.h>
#include <stdint.h>

struct lkv_Elf64Ehdr {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
static_assert(sizeof(lkv_Elf64Ehdr) == 64);

struct lkv_Elf64Phdr {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};
static_assert(sizeof(lkv_Elf64Phdr) == 56);

enum : uint32_t {
  LKV_PT_LOAD = 1,
  LKV_PT_DYNAMIC = 2,
  LKV_PT_INTERP = 3,
  LKV_PT_NOTE = 4,
  LKV_PT_PHDR = 6,
  LKV_PT_GNU_EH_FRAME = 0x6474e550,
  LKV_PT_GNU_STACK = 0x6474e551,
};
enum : uint32_t { LKV_PF_X = 1, LKV_PF_W = 2, LKV_PF_R = 4 };
enum : uint16_t {
  LKV_ET_EXEC = 2,
  LKV_ET_DYN = 3,
  LKV_EM_386 = 3,
  LKV_EM_X86_64 = 62,
};
