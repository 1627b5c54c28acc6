#include "cache/cb_load.h"

#include "lkv/lkv_loader.h"
#include "lkv/lkv_mman.h"
#include "qlog/qlog.h"

void cb_LoadAllRegionsForElf(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr) {
  const uint64_t in_page = address & (kLkvPageSize - 1);
  const uint64_t length = (in_page + phdr.p_filesz + kLkvPageSize - 1) & ~(kLkvPageSize - 1);
  if (length == 0) return;
  int32_t prot = 0;
  if (phdr.p_flags & LKV_PF_R) prot |= LKV_PROT_READ;
  if (phdr.p_flags & LKV_PF_W) prot |= LKV_PROT_WRITE;
  if (phdr.p_flags & LKV_PF_X) prot |= LKV_PROT_EXEC;
  const uint64_t file_start = phdr.p_offset - in_page;
  if ((file_start & (kLkvPageSize - 1)) != 0 ||
      gLkvGuestMman.mmap(address - in_page, length, prot, 0x2 | LKV_MAP_FIXED, fd,
                     file_start / kLkvPageSize) < 0)
    zor_Error("lkv_loader", __LINE__, "lkv_Loader: Failed to map an ELF segment.\n");
}
