// The stages' hash tables against a reference model: random insertions, value changes,
// resets and removals keep the same live keys, values and insertion order, and every entry
// stays on its key's probe path.
#include "tests/support/zt_test.h"

#include <random>
#include <utility>
#include <vector>

#include "optimizer/armir_ptrset.h"
#include "optimizer/mem_alloc.h"

namespace {

using Model = std::vector<std::pair<uint64_t, uint32_t>>;

Model::iterator FindIn(Model& m, uint64_t key) {
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->first == key) return it;
  return m.end();
}

void ExpectSameAs(const armir_HashTable& t, const Model& m) {
  ASSERT_EQ(t.count_, m.size());
  size_t i = 0;
  for (const armir_HashEntry* e = t.first(); e; e = t.next(e), ++i) {
    ASSERT_LT(i, m.size());
    EXPECT_EQ(e->key_, m[i].first) << "position " << i;
    EXPECT_EQ(e->value_, m[i].second) << "position " << i;
    EXPECT_EQ(t.find(e->key_), e);
  }
  EXPECT_EQ(i, m.size());
  EXPECT_EQ(t.slotCount_ % 16, 0u);
  EXPECT_EQ(t.slotCap_ % 32, 0u);
  EXPECT_LE(t.slotCount_, t.slotCap_);
  for (uint32_t s = 0; s < t.slotCount_; ++s)
    if (t.slots_[s]) {
      EXPECT_EQ(s % 16, armir_HashTable::homeSlot(t.slots_[s]->key_));
    }
}

class HashTest : public zt::Test {
 protected:
  void SetUp() override { mem_ResetArena(); }
  void TearDown() override { mem_ResetArena(); }
};

TEST_F(HashTest, UIntMapFollowsReferenceModel) {
  std::mt19937 rng(48);
  for (int round = 0; round < 20; ++round) {
    armir_UIntMap map;
    Model model;
    // Small key ranges make long probe paths, deleted slots and re-insertions common.
    const uint32_t range = round % 2 ? 64 : 4000;
    for (int step = 0; step < 1500; ++step) {
      uint32_t key = rng() % range;
      if (round % 4 == 3) key = (key << 12) | 0x111;  // many keys on one home slot
      uint32_t value = rng();
      auto it = FindIn(model, key);
      switch (rng() % 4) {
        case 0:
        case 1:
          map.set(key, value);
          if (it == model.end())
            model.emplace_back(key, value);
          else
            it->second = value;
          break;
        case 2:
          map.reset(key);
          if (it == model.end())
            model.emplace_back(key, 0);
          else
            it->second = 0;
          break;
        default:
          EXPECT_EQ(map.remove(key), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
      }
      uint32_t got = 0;
      auto again = FindIn(model, key);
      ASSERT_EQ(map.get(key, &got), again != model.end());
      if (again != model.end()) {
        EXPECT_EQ(got, again->second);
      }
    }
    ExpectSameAs(map, model);
    map.clear();
    EXPECT_EQ(map.first(), nullptr);
    EXPECT_FALSE(map.get(1, nullptr));
    map.set(7, 9);
    ExpectSameAs(map, Model{{7, 9}});
    map.release();
  }
}

TEST_F(HashTest, GrowsByRowsOfSixteenSlots) {
  armir_UIntMap map;
  map.set(0, 1);
  EXPECT_EQ(map.slotCount_, 16u);
  EXPECT_EQ(map.slotCap_, 32u);
  // 0x1000, 0x2000, ... share key 0's home slot (their low bits and both shifts are 0 mod 16).
  for (uint32_t i = 1; i <= 2; ++i) map.set(i << 12, i);
  EXPECT_EQ(map.slotCount_, 48u);
  EXPECT_EQ(map.slotCap_, 64u);
  EXPECT_EQ(map.slots_[32]->key_, 2u << 12);
  // A removed entry keeps its slot until the next key of that path takes it over.
  EXPECT_TRUE(map.remove(1u << 12));
  EXPECT_NE(map.slots_[16], nullptr);
  map.set(3u << 12, 3);
  EXPECT_EQ(map.slots_[16]->key_, 3u << 12);
  EXPECT_EQ(map.slotCount_, 48u);
  ExpectSameAs(map, Model{{0, 1}, {2u << 12, 2}, {3u << 12, 3}});
  map.release();
}

TEST_F(HashTest, PtrSetComparesWholePointers) {
  armir_PtrSet set;
  // Same low 32 bits, different high halves: one home slot, distinct keys.
  const void* a = reinterpret_cast<const void*>(uintptr_t(0x0000000100001230ull));
  const void* b = reinterpret_cast<const void*>(uintptr_t(0x0000000200001230ull));
  set.insert(a);
  EXPECT_FALSE(set.contains(b));
  set.insert(b);
  set.insert(a);
  EXPECT_EQ(set.count_, 2u);
  EXPECT_EQ(armir_PtrSet::pointerOf(set.first()), a);
  EXPECT_EQ(armir_PtrSet::pointerOf(set.next(set.first())), b);
  set.release();
}

}  // namespace
