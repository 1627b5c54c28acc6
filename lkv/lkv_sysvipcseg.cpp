// The process's System V shared-memory segments and their attachments, as the guest mapping
// list sees them. A segment record lives while this process may still hold any part of it:
// after IPC_RMID it goes with the last attachment and the last mapping record that names it,
// so a record of the list never names a freed segment.
#include "lkv/lkv_sysvipc.h"

#include "lkvbase/lkv_mman.h"
#include "mman/mman_pool.h"
#include "qlog/qlog.h"

namespace {

mman_Pool gSegmentPool;
mman_Pool gAttachmentPool;
bool gPoolsBuilt;

// Built with the first segment, which is also when the mapping list is first told about
// records of segments: no record names one before a segment exists.
void BuildPools() {
  if (gPoolsBuilt) return;
  gSegmentPool.initialize(sizeof(lkv_ShmSegment));
  gAttachmentPool.initialize(sizeof(lkv_ShmAttachment));
  gLkvShmRecordHooks = {lkv_ShmRecordAdded, lkv_ShmRecordRemoved, lkv_ShmRecordUnmapping, lkv_ClearShmSegments};
  gPoolsBuilt = true;
}

void Unlink(lkv_GuestMman* m, lkv_ShmSegment* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else m->shm_segments_ = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
}

void FreeSegment(lkv_GuestMman* m, lkv_ShmSegment* s) {
  Unlink(m, s);
  for (lkv_ShmAttachment* a = s->attach_head; a != nullptr;) {
    lkv_ShmAttachment* next = a->next;
    gAttachmentPool.freeElement(a);
    a = next;
  }
  gSegmentPool.freeElement(s);
}

void UnlinkAttachment(lkv_ShmSegment* s, lkv_ShmAttachment* a) {
  if (a->prev != nullptr) a->prev->next = a->next;
  else s->attach_head = a->next;
  if (a->next != nullptr) a->next->prev = a->prev;
  else s->attach_tail = a->prev;
  gAttachmentPool.freeElement(a);
  --s->attach_count;
}

bool Covers(const lkv_ShmSegment* s, const lkv_ShmAttachment* a, uint64_t address) {
  return address >= a->address && address - a->address < s->size;
}

lkv_ShmSegment* Required(lkv_GuestMman* m, int32_t id) {
  lkv_ShmSegment* s = lkv_FindShmSegment(m, id);
  if (s == nullptr) zor_Error("lkv_mman", __LINE__, "No shared memory segment with id %d.\n", id);
  return s;
}

}  // namespace

lkv_ShmSegment* lkv_FindShmSegment(lkv_GuestMman* m, int32_t id) {
  for (lkv_ShmSegment* s = m->shm_segments_; s != nullptr; s = s->next)
    if (s->id == id) return s;
  return nullptr;
}

lkv_ShmSegment* lkv_FindOrAddShmSegment(lkv_GuestMman* m, int32_t id, uint64_t size) {
  if (lkv_ShmSegment* s = lkv_FindShmSegment(m, id)) return s;
  BuildPools();
  lkv_ShmSegment* s = static_cast<lkv_ShmSegment*>(gSegmentPool.allocElement());
  *s = lkv_ShmSegment{};
  s->id = id;
  s->size = size;
  s->next = m->shm_segments_;
  if (s->next != nullptr) s->next->prev = s;
  m->shm_segments_ = s;
  return s;
}

bool lkv_ReleaseShmSegmentIfUnused(lkv_GuestMman* m, lkv_ShmSegment* s) {
  if (s->removed == 0 || s->attach_count != 0 || s->vma_records != 0) return false;
  FreeSegment(m, s);
  return true;
}

void lkv_AddShmAttachment(lkv_ShmSegment* s, uint64_t address) {
  BuildPools();
  lkv_ShmAttachment* a = static_cast<lkv_ShmAttachment*>(gAttachmentPool.allocElement());
  a->address = address;
  a->prev = nullptr;
  a->next = s->attach_head;
  if (a->next != nullptr) a->next->prev = a;
  else s->attach_tail = a;
  s->attach_head = a;
  ++s->attach_count;
}

bool lkv_DropShmAttachment(lkv_ShmSegment* s, uint64_t address) {
  for (lkv_ShmAttachment* a = s->attach_head; a != nullptr; a = a->next) {
    if (a->address == address) {
      UnlinkAttachment(s, a);
      return true;
    }
  }
  return false;
}

lkv_ShmSegment* lkv_FindShmAttachmentCovering(lkv_GuestMman* m, uint64_t address,
                                             lkv_ShmAttachment** attachment) {
  for (lkv_ShmSegment* s = m->shm_segments_; s != nullptr; s = s->next) {
    for (lkv_ShmAttachment* a = s->attach_head; a != nullptr; a = a->next) {
      if (Covers(s, a, address)) {
        if (attachment != nullptr) *attachment = a;
        return s;
      }
    }
  }
  return nullptr;
}

void lkv_ShmRecordAdded(lkv_GuestMman* m, int32_t id) { ++Required(m, id)->vma_records; }

void lkv_ShmRecordRemoved(lkv_GuestMman* m, int32_t id) {
  lkv_ShmSegment* s = Required(m, id);
  --s->vma_records;
  lkv_ReleaseShmSegmentIfUnused(m, s);
}

void lkv_ShmRecordUnmapping(lkv_GuestMman* m, int32_t id, uint64_t start, uint64_t end) {
  lkv_ShmSegment* s = Required(m, id);
  // Part of an attachment going leaves the attachment (the host still counts it); the whole
  // of it going ends it.
  if (end - start >= s->size) lkv_DropShmAttachment(s, start);
}

void lkv_ClearShmSegments(lkv_GuestMman* m) {
  while (m->shm_segments_ != nullptr) FreeSegment(m, m->shm_segments_);
}
