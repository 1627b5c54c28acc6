#pragma once
// Hash tables of the stages: a u32 key or a pointer to a u32 value. Every entry is a record
// of its own, chained in insertion order, so a walk sees keys in the order they came; the
// slot array only finds them. A key's home slot is one of 16, and its probe path steps by
// 16, so the array grows by a row of 16 slots when a path runs past its end.
#include <stdint.h>

struct armir_HashEntry {
  armir_HashEntry* next_;
  armir_HashEntry* prev_;
  uint64_t key_;
  uint32_t value_;
  uint8_t deleted_;
};

struct armir_HashTable {
  armir_HashEntry order_ = {&order_, &order_, 0, 0, 0};  // sentinel of the insertion order
  uint32_t count_ = 0;      // live entries
  uint32_t slotCount_ = 0;  // a multiple of 16
  uint32_t slotCap_ = 0;    // a multiple of 32
  armir_HashEntry** slots_ = nullptr;

  armir_HashTable() = default;
  armir_HashTable(const armir_HashTable&) = delete;
  armir_HashTable& operator=(const armir_HashTable&) = delete;

  // The live entry of the key, or null.
  armir_HashEntry* find(uint64_t key) const;
  // Sets the key's value, adding the key at the end of the insertion order when absent.
  armir_HashEntry* put(uint64_t key, uint32_t value);
  // Drops the key; its slot keeps a deleted entry until an insertion reuses it.
  bool remove(uint64_t key);
  // Insertion-order walk over the live entries.
  armir_HashEntry* first() const { return order_.next_ == &order_ ? nullptr : order_.next_; }
  armir_HashEntry* next(const armir_HashEntry* e) const {
    return e->next_ == &order_ ? nullptr : e->next_;
  }
  // Gives every entry back and keeps the slot array.
  void clear();
  // Gives the entries and the slot array back.
  void release();

  static uint32_t homeSlot(uint64_t key) {
    uint32_t k = uint32_t(key);
    return ((k & 15) + (k >> 4) + (k >> 8)) & 15;
  }
};

struct armir_UIntMap : armir_HashTable {
  void set(uint32_t key, uint32_t value) { put(key, value); }
  // Sets the value to 0, adding the key when absent.
  void reset(uint32_t key) { put(key, 0); }
  bool get(uint32_t key, uint32_t* value) const {
    const armir_HashEntry* e = find(key);
    if (e && value) *value = e->value_;
    return e != nullptr;
  }
};

struct armir_PtrSet : armir_HashTable {
  bool contains(const void* p) const { return find(Key(p)) != nullptr; }
  // Adds the pointer with value 0, or sets an existing entry's value to 0.
  void insert(const void* p) { put(Key(p), 0); }
  static const void* pointerOf(const armir_HashEntry* e) {
    return reinterpret_cast<const void*>(uintptr_t(e->key_));
  }

 private:
  static uint64_t Key(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
};
