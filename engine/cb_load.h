#pragma once
// Loading an ELF segment of the guest program: the file part is mapped at its guest
// address (lkv_MapElfSegment); the stored compiled regions of that file join it here. The
// loader calls it through gLkvElfSegmentLoader, which zorrun's start-up points here.
#include <stdint.h>

#include "lkv/lkv_elf.h"

// Maps the file part of one PT_LOAD at address (the segment's p_vaddr plus the image's
// bias) and, for an executable one with --cb, installs the stored regions compiled for its
// file. Fatal when the offset does not agree with the address modulo 4096 or the mapping
// fails.
// The regions are installed once the next segment with a file part is mapped (or by
// cb_LoadPendingStoredRegions): a page of read-only data after the code may be theirs too.
void cb_LoadAllRegionsForElf(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr);
// Installs the stored regions of the last executable segment mapped, when they still wait:
// the loader calls it once every segment of the program and its interpreter is mapped.
void cb_LoadPendingStoredRegions();

// Set by the first failure of the code-block storage: no storage file is used again by
// this process.
extern bool gCbStorageDisabled;

// Quarantine: code installed from a storage file broke the run (`what` says how), so every
// storage file this process installed regions from is removed, for the next run to rebuild.
// Safe in a signal handler and on the fatal path; nothing when no stored region was
// installed.
void cb_QuarantineStoredRegions(const char* what);
// A fault in stored code at guest instruction `guestRip`, taken again without that code: a
// program's own fault comes back at the same instruction in the code translated afresh
// (cb_NoteFault clears the suspicion); otherwise the stored code was at fault and the files
// are dropped, at the next fault in stored code or when the process ends.
// True when the fault is to be taken again; after a few faults in stored code the files are
// dropped at once and the faults take their course.
bool cb_SuspectStoredRegions(uint64_t guestRip);
bool cb_StoredRegionsSuspect();
// A fault at `guestRip` in code not read back from storage.
void cb_NoteFault(uint64_t guestRip);
