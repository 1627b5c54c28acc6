// The stages' hash tables (armir_ptrset.h).
#include "optimizer/armir_ptrset.h"

#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

namespace {

// Maps 64-bit keys to 32-bit values in an array of sixteen-slot rows: a key starts at its home
// slot, and a collision moves it one row down the same column. A live entry sits both in a slot
// and in a ring anchored at order_, which keeps insertion order. Removal marks the entry and
// unlinks it from the ring but leaves it in its slot, so lookups step over it until an insertion
// on that path frees and replaces it.
constexpr uint32_t kRowSlots = 16;
constexpr uint32_t kCapStep = 32;

void Unlink(armir_HashEntry* e) {
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->next_ = e->prev_ = e;
}

}  // namespace

armir_HashEntry* armir_HashTable::find(uint64_t key) const {
  for (uint32_t i = homeSlot(key); i < slotCount_; i += kRowSlots) {
    armir_HashEntry* e = slots_[i];
    // A null slot ends the search, since put never leaves a null before an entry on its path.
    if (!e) return nullptr;
    if (!e->deleted_ && e->key_ == key) return e;
  }
  return nullptr;
}

armir_HashEntry* armir_HashTable::put(uint64_t key, uint32_t value) {
  uint32_t reuse = UINT32_MAX;  // first slot on the path holding a deleted entry
  uint32_t i = homeSlot(key);
  for (;; i += kRowSlots) {
    if (i >= slotCount_) {
      if (reuse != UINT32_MAX) break;
      uint32_t count = slotCount_ + kRowSlots;
      if (count > slotCap_) {
        // With 32 slots in use, count is 48 and cap becomes 64, so the row after that needs no new
        // array.
        uint32_t cap = (count + kCapStep - 1) / kCapStep * kCapStep;
        auto** grown = static_cast<armir_HashEntry**>(mem_Alloc(cap * sizeof(armir_HashEntry*)));
        qlibc_memset(grown, 0, cap * sizeof(armir_HashEntry*));
        if (slots_) {
          qlibc_memcpy(grown, slots_, slotCount_ * sizeof(armir_HashEntry*));
          mem_Free(slots_);
        }
        slots_ = grown;
        slotCap_ = cap;
      }
      slotCount_ = count;
    }
    armir_HashEntry* e = slots_[i];
    if (!e) break;
    if (e->deleted_) {
      // The walk goes on past a reusable slot because the key may still be live further down.
      if (reuse == UINT32_MAX) reuse = i;
      continue;
    }
    if (e->key_ == key) {
      e->value_ = value;
      return e;
    }
  }
  if (reuse != UINT32_MAX) {
    i = reuse;
    mem_Free(slots_[i]);
  }
  auto* e = static_cast<armir_HashEntry*>(mem_Alloc(sizeof(armir_HashEntry)));
  e->key_ = key;
  e->value_ = value;
  e->deleted_ = 0;
  e->prev_ = order_.prev_;
  e->next_ = &order_;
  order_.prev_->next_ = e;
  order_.prev_ = e;
  slots_[i] = e;
  ++count_;
  return e;
}

bool armir_HashTable::remove(uint64_t key) {
  armir_HashEntry* e = find(key);
  if (!e) return false;
  e->deleted_ = 1;
  Unlink(e);
  --count_;
  return true;
}

void armir_HashTable::clear() {
  for (uint32_t i = 0; i < slotCount_; ++i) {
    if (slots_[i]) mem_Free(slots_[i]);
    slots_[i] = nullptr;
  }
  order_.next_ = order_.prev_ = &order_;
  count_ = 0;
}

void armir_HashTable::release() {
  clear();
  if (slots_) mem_Free(slots_);
  slots_ = nullptr;
  slotCount_ = slotCap_ = 0;
}
