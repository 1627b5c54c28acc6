#pragma once
// The guest's share of the descriptor space. Guest descriptors are host descriptors, but
// the host's RLIMIT_NOFILE stays above the guest's so that the runtime keeps room for its
// private descriptors; the guest's own limit is enforced here, against a process-wide count
// of the descriptors the guest holds. The x86-64 and AArch64 open-flag words differ in a
// few bits; every descriptor call that passes such a word converts it through one table.
#include <stdint.h>

// The process's count of open guest descriptors. While enabled_ is 0 (start-up has not
// counted, or a close took the count below zero) no limit is enforced; the count still
// moves.
struct lkv_OpenFdAccount {
  int32_t count_;
  uint8_t enabled_;
};

extern "C" {
// The one record of the process (count 0, disabled until the start-up count).
lkv_OpenFdAccount* lkv_OpenFdCount();
// The descriptors the process holds at start-up: the entries of /proc/self/fd without the
// listing's own descriptor and the high descriptor area. Enables the record when the
// listing could be read completely; -1 (and the record left disabled) otherwise. The
// caller stores the result in count_.
int32_t lkv_CountInitialOpenFds(lkv_OpenFdAccount* account);

// The open-flag table, x86-64 to AArch64 and back. Each writes the converted word and
// returns true when the input held bits the table does not know (they are dropped).
bool lkv_ConvertOpenFlagsToHost(const uint32_t* guest_flags, uint32_t* host_flags);
bool lkv_ConvertOpenFlagsToGuest(const uint32_t* host_flags, uint32_t* guest_flags);
}

// Whether k more descriptors would take the guest past its RLIMIT_NOFILE soft limit
// (false while the accounting is off). The check and the later count are separate steps:
// racing threads may pass the limit together by the number of racing calls.
bool lkv_OpenFdLimitReached(uint32_t k);
// After a successful call that created k descriptors.
void lkv_OpenFdAdded(int32_t k);
// After a successful close (or a descriptor handed over to the runtime): one less; a
// count below zero means descriptors were missed, and switches the accounting off.
void lkv_OpenFdRemoved();
// The guest's RLIMIT_NOFILE soft limit.
uint64_t lkv_GuestNofileSoftLimit();
