#include "mapper/qbarm_buffer.h"

void qbarm_InitCodeBuffers(qbarm_Handle h, uint8_t* mainCode, uint32_t mainCapacity,
                           uint8_t* compCode, uint32_t compCapacity, qbarm_RelocList* relocs,
                           uint32_t relocCapacity, qbarm_RelocList* gaddrRelocs,
                           uint32_t gaddrRelocCapacity) {
  *h = qbarm_CodeBuffers{};
  h->mainCode_ = mainCode;
  h->mainCapacity_ = mainCode ? mainCapacity : 0;
  h->compCode_ = compCode;
  h->compCapacity_ = compCode ? compCapacity : 0;
  h->relocs_ = relocs;
  h->relocCapacity_ = relocs ? relocCapacity : 0;
  h->gaddrRelocs_ = gaddrRelocs;
  h->gaddrRelocCapacity_ = gaddrRelocs ? gaddrRelocCapacity : 0;
  if (relocs) *relocs = qbarm_RelocList{};
  if (gaddrRelocs) *gaddrRelocs = qbarm_RelocList{};
}

uint32_t* qbarm_EmitPlaceholder(qbarm_Handle h) {
  // qbarm_EmitWord's steps, with the word's address kept from them.
  const bool comp = h->mode_ == 1;
  uint32_t& length = comp ? h->compLength_ : h->mainLength_;
  const uint32_t at = length;
  const uint32_t capacity = comp ? h->compCapacity_ : h->mainCapacity_;
  if (uint64_t(at) + 4 > capacity) {
    h->overflowed_ = true;
    return &h->sink_;
  }
  length = at + 4;
  uint8_t* const word = (comp ? h->compCode_ : h->mainCode_) + at;
  const uint32_t zero = 0;
  __builtin_memcpy(word, &zero, 4);
  return reinterpret_cast<uint32_t*>(word);
}

qbarm_McallReloc* qbarm_AppendReloc(qbarm_Handle h, bool isGaddr) {
  qbarm_RelocList* list = isGaddr ? h->gaddrRelocs_ : h->relocs_;
  const uint32_t capacity = isGaddr ? h->gaddrRelocCapacity_ : h->relocCapacity_;
  if (!list || list->count >= capacity) {
    h->overflowed_ = true;
    return nullptr;
  }
  qbarm_McallReloc* r = &list->records()[list->count++];
  *r = qbarm_McallReloc{};
  r->isGaddr = isGaddr ? 1 : 0;
  return r;
}
