#pragma once
// Decoding of the AArch64 loads and stores that the host fault handler meets in translated
// code: how many bytes an instruction stores, which address it accessed, and whether it is
// one of the forms that access guest memory in more than one piece.
#include <stdint.h>

// Bytes the instruction stores (0 for a load); fatal for a word that is no load or store.
uint32_t trap_StoreSizeOfWord(uint32_t word);
// The bytes a load or store word reads (read-modify-write forms included); 0 for a store
// that reads nothing and for words that are no access.
uint32_t trap_LoadSizeOfWord(uint32_t word);
// The same for the instruction at a host address.
uint32_t trap_GetFaultStoreSize(uintptr_t insnAddr);

// The effective address of a load or store from the registers at the fault (regs[31] is
// sp); false for a word that is no load or store.
bool trap_AccessAddressOfWord(uint32_t word, const uint64_t (&regs)[32], uint64_t* addr);

// A load-acquire or store-release that faulted on alignment.
bool trap_IsOrderedAccess(uint32_t word);
// A pair, an exclusive or ordered compare-and-swap form, or an atomic memory operation: a
// fault there does not say which part of the guest access faulted.
bool trap_IsMultiAccess(uint32_t word);
// A 64-bit store pair with pre-index (the return-address stack push).
bool trap_IsStorePairPreIndex64(uint32_t word);
// The register number (0-31) of the base of a load or store.
inline uint32_t trap_BaseRegOfWord(uint32_t word) { return (word >> 5) & 31; }

// The signals whose kernel-generated forms are synchronous traps.
inline constexpr uint64_t kTrapSyncSignalBits = 0x400004D8;
// si_errno of a signal that the guest's rt_sigqueueinfo emulation queued.
inline constexpr int32_t kTrapQueuedSignalMarker = 0x6A7B8C9D;

// Whether a host signal is a synchronous trap (kernel-generated fault) or asynchronous;
// clears si_errno of a guest-queued fault signal, which is asynchronous.
bool trap_IsSynchronousSignal(int32_t signo, int32_t* si_errno, int32_t si_code);
