// The mid-level memory managers: fixed-size units cut from low-level areas.
#include "mman/mman_area.h"

#include "qlibc/qlibc_guard.h"
#include "qlog/qlog.h"

namespace {

mman_MidLevelManager gUnits8192;
mman_MidLevelManager gUnits10240;
uint64_t gUnits8192Guard;
uint64_t gUnits10240Guard;

void BuildOnce(uint64_t* guard, mman_MidLevelManager* m, uint64_t first_unit_offset,
               uint64_t unit_size) {
  if (!qlibc_GuardAcquire(guard)) return;
  m->construct(first_unit_offset, unit_size);
  mman_RegisterStaticObject(m);
  qlibc_GuardRelease(guard);
}

void*& Link(void* unit) { return *static_cast<void**>(unit); }

uint8_t* AreaBytes(mman_AreaHeader* a) { return reinterpret_cast<uint8_t*>(a); }

void* LastUnit(mman_AreaHeader* a, uint64_t first_unit_offset, uint64_t unit_size) {
  return AreaBytes(a) + first_unit_offset + (a->capacity_ - 1) * unit_size;
}

void Unlink(mman_AreaHeader*& head, mman_AreaHeader* a) {
  if (a->prev_ != nullptr) a->prev_->next_ = a->next_; else head = a->next_;
  if (a->next_ != nullptr) a->next_->prev_ = a->prev_;
  a->prev_ = a->next_ = nullptr;
}

}  // namespace

extern "C" mman_MidLevelManager* mman_GetMidLevelManager(uint32_t unit_size) {
  BuildOnce(&gUnits8192Guard, &gUnits8192, 8192, 8192);
  BuildOnce(&gUnits10240Guard, &gUnits10240, 2048, 10240);
  if (unit_size == 8192) return &gUnits8192;
  if (unit_size == 10240) return &gUnits10240;
  zor_Error("../mman/mman_midlevel", 97, "mman_MidLevelManager: Invalid unit size %d\n",
            int(unit_size));
}

void mman_MidLevelManager::construct(uint64_t first_unit_offset, uint64_t unit_size) {
  first_unit_offset_ = first_unit_offset;
  unit_size_ = unit_size;
  areas_ = nullptr;
  lock_.construct(kMmanMidLevel, "Middle level memory manager lock");
}

void* mman_MidLevelManager::allocUnit() {
  tsp_AcquireLock(&lock_, "mman_midlevel", 267);
  mman_AreaHeader* a = areas_;
  mman_AreaHeader* last = nullptr;
  while (a != nullptr && a->free_count_ == 0) {
    last = a;
    a = a->next_;
  }
  if (a == nullptr) {
    while (last != nullptr && last->next_ != nullptr) last = last->next_;
    a = static_cast<mman_AreaHeader*>(mman_GetLowLevelManager()->allocMemoryArea());
    uint32_t n = uint32_t((kMmanAreaSize - first_unit_offset_) / unit_size_);
    a->prev_ = a->next_ = nullptr;
    a->capacity_ = a->free_count_ = n;
    // The free list holds every unit in address order. Writing all those links would touch
    // every page of the 32 MB area before it is used, so the links of units never handed
    // out stay implicit: each is followed by the next unit in the area.
    uint8_t* first = AreaBytes(a) + first_unit_offset_;
    a->free_head_ = first;
    a->free_tail_ = first + (n - 1) * unit_size_;
    a->last_link_ = nullptr;
    a->untouched_ = first;
    if (last == nullptr) {
      areas_ = a;
    } else {
      last->next_ = a;
      a->prev_ = last;
    }
  }
  void* unit = a->free_head_;
  --a->free_count_;
  if (unit == a->untouched_) {
    // Reading the link would map the zero page for the first store into the unit to
    // replace: a fault of its own for every new page the units reach.
    if (unit == LastUnit(a, first_unit_offset_, unit_size_)) {
      a->free_head_ = a->last_link_;
      a->untouched_ = nullptr;
    } else {
      a->free_head_ = a->untouched_ = static_cast<uint8_t*>(unit) + unit_size_;
    }
  } else {
    a->free_head_ = Link(unit);
    Link(unit) = nullptr;
  }
  if (a->free_count_ == 0) a->free_tail_ = nullptr;
  tsp_ReleaseLock(&lock_);
  return unit;
}

void mman_MidLevelManager::freeUnit(void* unit) {
  tsp_AcquireLock(&lock_, "mman_midlevel", 290);
  uint8_t* u = static_cast<uint8_t*>(unit);
  mman_AreaHeader* a = areas_;
  while (a != nullptr && !(AreaBytes(a) + first_unit_offset_ <= u && u < AreaBytes(a) + kMmanAreaSize))
    a = a->next_;
  if (a == nullptr) {
    tsp_ReleaseLock(&lock_);
    zor_Error("../mman/mman_midlevel", 233,
              "mman_MidLevelManager::getMemAreaByUnitWithCheck(): The memory unit containing the "
              "address %p has not been allocated by mman_MidLevelManager(%zd).\n",
              unit, static_cast<long>(unit_size_));
  }
  if (uint64_t(u - AreaBytes(a) - first_unit_offset_) % unit_size_ != 0) {
    tsp_ReleaseLock(&lock_);
    zor_Error("../mman/mman_midlevel", 244,
              "mman_MidLevelManager::getMemAreaByUnitWithCheck(): The address %p falls within a "
              "region allocated by mman_MidLevelManager(%zd) but does not point to an allocated "
              "unit.\n",
              unit, static_cast<long>(unit_size_));
  }
  ++a->free_count_;
  if (a->free_count_ == a->capacity_) {
    Unlink(areas_, a);
    *a = mman_AreaHeader{};
    // The low-level lock is taken inside this manager's lock, as the order allows.
    mman_GetLowLevelManager()->freeMemoryArea(a);
    tsp_ReleaseLock(&lock_);
    return;
  }
  Link(unit) = nullptr;
  if (a->free_tail_ == nullptr)
    a->free_head_ = unit;
  else if (a->untouched_ != nullptr && a->free_tail_ == LastUnit(a, first_unit_offset_, unit_size_))
    a->last_link_ = unit;
  else
    Link(a->free_tail_) = unit;
  a->free_tail_ = unit;
  if (a->next_ != nullptr && a->next_->free_count_ < a->free_count_) {
    mman_AreaHeader* after = a->next_;
    while (after->next_ != nullptr && after->next_->free_count_ < a->free_count_) after = after->next_;
    Unlink(areas_, a);
    a->next_ = after->next_;
    a->prev_ = after;
    if (after->next_ != nullptr) after->next_->prev_ = a;
    after->next_ = a;
  }
  tsp_ReleaseLock(&lock_);
}
