#pragma once
// The guest's System V IPC calls. Semaphore sets, message queues and shared-memory segments
// are the host kernel's own objects, shared with every process on the machine; the runtime
// converts the one structure whose layout differs (semid64_ds), checks what the host would
// otherwise write or read through unchecked, routes the calls that block through the
// interruptible host call, and keeps the guest mapping list right when segments are
// attached and detached.
#include <stddef.h>
#include <stdint.h>

#include "lkv/lkv_syscall.h"

struct lkv_GuestMman;

// One attachment of a segment by this process.
struct lkv_ShmAttachment {
  lkv_ShmAttachment* next;
  lkv_ShmAttachment* prev;
  uint64_t address;
};

// A segment this process created or attached, guarded by kGuestMman.
struct lkv_ShmSegment {
  lkv_ShmSegment* next;
  lkv_ShmSegment* prev;
  int32_t id;
  uint64_t size;               // as given to shmget, refreshed from the host at every shmat
  uint64_t attach_count;       // records in the attachment list
  uint64_t vma_records;        // guest mapping records that carry this id
  uint8_t removed;             // IPC_RMID was done while the segment was still attached
  lkv_ShmAttachment* attach_head;
  lkv_ShmAttachment* attach_tail;
};

// The segment list of the guest address space. Every function here expects kGuestMman held.
lkv_ShmSegment* lkv_FindShmSegment(lkv_GuestMman* m, int32_t id);
// The record of id, made (at the front of the list, with size) when there is none.
lkv_ShmSegment* lkv_FindOrAddShmSegment(lkv_GuestMman* m, int32_t id, uint64_t size);
// Frees the segment when IPC_RMID was done and nothing of it is left in this process: no
// attachment and no mapping record. Answers whether it was freed.
bool lkv_ReleaseShmSegmentIfUnused(lkv_GuestMman* m, lkv_ShmSegment* s);
void lkv_AddShmAttachment(lkv_ShmSegment* s, uint64_t address);
// Drops the first attachment at address; false when there is none.
bool lkv_DropShmAttachment(lkv_ShmSegment* s, uint64_t address);
// The first segment (in list order) one of whose attachments covers address, and that
// attachment.
lkv_ShmSegment* lkv_FindShmAttachmentCovering(lkv_GuestMman* m, uint64_t address,
                                             lkv_ShmAttachment** attachment);
// The hooks of the mapping list: a record with a segment id was added or removed.
void lkv_ShmRecordAdded(lkv_GuestMman* m, int32_t id);
void lkv_ShmRecordRemoved(lkv_GuestMman* m, int32_t id);
// A record [start, end) of segment id is about to be unmapped: when it begins an attachment
// and covers the whole segment, that attachment ends with it.
void lkv_ShmRecordUnmapping(lkv_GuestMman* m, int32_t id, uint64_t start, uint64_t end);
// Forgets every segment record (a fresh address space).
void lkv_ClearShmSegments(lkv_GuestMman* m);

// Structure sizes and the limits checked before the host is called.
inline constexpr uint32_t kLkvGuestSemidDsSize = 104;
inline constexpr uint32_t kLkvHostSemidDsSize = 88;
inline constexpr uint32_t kLkvMsqidDsSize = 120;
inline constexpr uint32_t kLkvShmidDsSize = 112;
inline constexpr uint32_t kLkvShminfoSize = 72;
inline constexpr uint32_t kLkvShmInfoSize = 48;
inline constexpr uint32_t kLkvSeminfoSize = 40;
inline constexpr uint32_t kLkvMsginfoSize = 32;
inline constexpr uint64_t kLkvMsgMax = 8192;

// shmat flags.
inline constexpr int32_t kLkvShmRdonly = 0x1000;
inline constexpr int32_t kLkvShmRnd = 0x2000;
inline constexpr int32_t kLkvShmRemap = 0x4000;
inline constexpr int32_t kLkvShmExec = 0x8000;
// Kernel-chosen attachments are aligned to this, whatever the host's page size.
inline constexpr uint64_t kLkvShmAttachAlign = 16384;

extern "C" {
void lkv_SysShmget();      // 29
void lkv_SysShmat();       // 30
void lkv_SysShmctl();      // 31
void lkv_SysSemget();      // 64
void lkv_SysSemop();       // 65
void lkv_SysSemctl();      // 66
void lkv_SysShmdt();       // 67
void lkv_SysMsgget();      // 68
void lkv_SysMsgsnd();      // 69
void lkv_SysMsgrcv();      // 70
void lkv_SysMsgctl();      // 71
void lkv_SysSemtimedop();  // 220
}

inline constexpr lkv_NumberedHandler kLkvSysvIpcCallHandlers[] = {
    {29, &lkv_SysShmget},  {30, &lkv_SysShmat},  {31, &lkv_SysShmctl},
    {64, &lkv_SysSemget},  {65, &lkv_SysSemop},  {66, &lkv_SysSemctl},
    {67, &lkv_SysShmdt},   {68, &lkv_SysMsgget}, {69, &lkv_SysMsgsnd},
    {70, &lkv_SysMsgrcv},  {71, &lkv_SysMsgctl}, {220, &lkv_SysSemtimedop},
};
