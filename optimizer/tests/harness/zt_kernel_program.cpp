#include "optimizer/tests/harness/zt_kernel_program.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>

#include "mapper/tests/zt_x86run.h"
#include "optimizer/tests/harness/zt_region_run.h"

bool zt_LoadKernelProgram(const std::vector<uint8_t>& elf) {
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return false;
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC)
    return false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const uint64_t at = eh.e_phoff + uint64_t(i) * eh.e_phentsize;
    if (at + sizeof ph > elf.size()) return false;
    memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_offset + ph.p_filesz > elf.size() || ph.p_filesz > ph.p_memsz) return false;
    if (!zt_X86Runner::MapGuest(ph.p_vaddr, ph.p_memsz)) return false;
    memcpy(reinterpret_cast<void*>(ph.p_vaddr), elf.data() + ph.p_offset, ph.p_filesz);
  }
  return true;
}

bool zt_ReadKernelRecords(const char* path, std::vector<zt_KernelRecord>* out) {
  const std::vector<uint8_t> bytes = zt_ReadFile(path);
  if (bytes.empty() || bytes.size() % sizeof(zt_KernelRecord) != 0) return false;
  out->resize(bytes.size() / sizeof(zt_KernelRecord));
  memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

bool zt_SetUpKernels(const char* records, const char* program, uint64_t stack, uint64_t stackSize,
                     std::vector<zt_KernelRecord>* kernels, std::string* why) {
  if (!zt_ReadKernelRecords(records, kernels)) *why = std::string("records ") + records;
  else if (!zt_LoadKernelProgram(zt_ReadFile(program))) *why = std::string("program ") + program;
  else if (!zt_X86Runner::MapGuest(stack, stackSize)) *why = "guest stack";
  else return true;
  return false;
}

bool zt_TranslateInKernels(const std::vector<zt_KernelRecord>& kernels, uint64_t rip) {
  for (const zt_KernelRecord& k : kernels)
    if (rip >= k.entry && rip < k.end) return zt_RegionTranslateOutside(rip, uint32_t(k.end - rip));
  return false;
}
