// The four sort instances against std::sort, on arrays around the thresholds where the sort
// changes strategy (6/7 elements: insertion sort or not, 40/41: median of three or of
// nine) and larger, with many equal keys, few, and ordered and adversarial inputs. The sort
// is not stable, so only the order of the keys and the multiset of the elements count.
#include "tests/support/zt_test.h"

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "optimizer/intake/armopt_sort.h"
#include "optimizer/intake/rdescr_region.h"

namespace {

const size_t kSizes[] = {0, 1, 2, 3, 5, 6, 7, 8, 39, 40, 41, 42, 100, 1000, 5000};

// Key generators: few distinct keys (many equal), many, and patterned inputs.
enum class Shape { kFewKeys, kManyKeys, kSorted, kReversed, kAllEqual, kOrganPipe, kSawtooth };
const Shape kShapes[] = {Shape::kFewKeys,  Shape::kManyKeys,  Shape::kSorted,  Shape::kReversed,
                         Shape::kAllEqual, Shape::kOrganPipe, Shape::kSawtooth};

std::vector<int64_t> Keys(Shape shape, size_t n, std::mt19937_64& rng, int64_t lo, int64_t hi) {
  std::vector<int64_t> k(n);
  std::uniform_int_distribution<int64_t> wide(lo, hi);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::kFewKeys: k[i] = lo + int64_t(rng() % 4); break;
      case Shape::kManyKeys: k[i] = wide(rng); break;
      case Shape::kSorted: k[i] = lo + int64_t(i); break;
      case Shape::kReversed: k[i] = lo + int64_t(n - i); break;
      case Shape::kAllEqual: k[i] = lo + 3; break;
      case Shape::kOrganPipe: k[i] = lo + int64_t(i < n / 2 ? i : n - i); break;
      case Shape::kSawtooth: k[i] = lo + int64_t(i % 5); break;
    }
  }
  return k;
}

// Runs `check` for every size, shape and a few seeds with keys in [lo, hi].
template <class F>
void ForEachInput(int64_t lo, int64_t hi, F check) {
  std::mt19937_64 rng(42);
  for (size_t n : kSizes)
    for (Shape shape : kShapes)
      for (int seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE(zt::Message() << "n " << n << " shape " << int(shape) << " seed " << seed);
        check(Keys(shape, n, rng, lo, hi));
      }
}

TEST(ArmoptSort, SortIntsAscending) {
  auto check = [](const std::vector<int64_t>& keys) {
    std::vector<int32_t> v(keys.begin(), keys.end());
    std::vector<int32_t> want = v;
    std::sort(want.begin(), want.end());
    armral_SortInts(v.data(), uint32_t(v.size()));
    EXPECT_EQ(v, want);
  };
  ForEachInput(-50, 50, check);
  // Keys more than 2^31 apart, which a 32-bit difference would misorder.
  ForEachInput(INT_MIN, INT_MAX, check);
  check({INT_MAX, INT_MIN, 0, -1, 1, INT_MIN, INT_MAX});
}

struct Rec {
  armral_Weighted w;
  int id;
};

TEST(ArmoptSort, SortByWeightHeaviestFirst) {
  auto check = [](const std::vector<int64_t>& keys) {
    std::vector<Rec> recs(keys.size());
    std::vector<armral_Weighted*> v;
    for (size_t i = 0; i < keys.size(); ++i) {
      recs[i] = {{int32_t(keys[i])}, int(i)};
      v.push_back(&recs[i].w);
    }
    armral_SortByWeight(v.data(), uint32_t(v.size()));
    for (size_t i = 1; i < v.size(); ++i) ASSERT_GE(v[i - 1]->weight_, v[i]->weight_) << i;
    std::vector<armral_Weighted*> got = v, all;
    for (Rec& r : recs) all.push_back(&r.w);
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);  // every record once
  };
  ForEachInput(0, 1000, check);
  ForEachInput(INT_MIN, INT_MAX, check);
}

TEST(ArmoptSort, SortByAddrUnsigned) {
  auto check = [](const std::vector<int64_t>& keys) {
    std::vector<armopt_NodeRecord> v;
    for (size_t i = 0; i < keys.size(); ++i)
      // Addresses with the top bit set sort above the others.
      v.push_back({uint64_t(keys[i]) * 0x9E3779B97F4A7C15ull, reinterpret_cast<armir_Node*>(i + 1), i});
    std::vector<armopt_NodeRecord> want = v;
    armopt_SortByAddr(v.data(), uint32_t(v.size()));
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LE(v[i - 1].first_, v[i].first_) << i;
    auto byNode = [](const armopt_NodeRecord& a, const armopt_NodeRecord& b) { return a.node_ < b.node_; };
    std::sort(v.begin(), v.end(), byNode);
    for (size_t i = 0; i < v.size(); ++i) {
      // Each record kept whole.
      EXPECT_EQ(v[i].first_, want[i].first_);
      EXPECT_EQ(v[i].last_, want[i].last_);
    }
  };
  ForEachInput(0, 1 << 20, check);
}

TEST(ArmoptSort, SortBlocksDecodedFirstThenByAddress) {
  auto check = [](const std::vector<int64_t>& keys) {
    // Records of raw blocks: the key's low bit chooses undecoded, the rest the address.
    std::vector<uint8_t> records(keys.size() * kRdescrRawBlockBytes);
    std::vector<rdescr_BlockRef> v;
    for (size_t i = 0; i < keys.size(); ++i) {
      uint8_t* rec = &records[i * kRdescrRawBlockBytes];
      const uint64_t first = uint64_t(keys[i] >> 1) << 4, last = first + 3;
      const uint32_t flags = (keys[i] & 1) ? RDESCR_BLOCK_UNDECODED | 1 : uint32_t(i % 2) << 1;
      memcpy(rec, &first, 8);
      memcpy(rec + 8, &last, 8);
      memcpy(rec + 16, &flags, 4);
      v.push_back({rec, rec + kRdescrRawBlockBytes});
    }
    auto key = [](const rdescr_BlockRef& r) {
      return std::make_pair(rdescr_BlockFlags(r.record_) & RDESCR_BLOCK_UNDECODED, rdescr_BlockFirst(r.record_));
    };
    std::vector<rdescr_BlockRef> want = v;
    std::sort(want.begin(), want.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
    rdescr_SortBlocks(v.data(), uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(key(v[i]), key(want[i])) << i;
    auto byRecord = [](const rdescr_BlockRef& a, const rdescr_BlockRef& b) { return a.record_ < b.record_; };
    std::sort(v.begin(), v.end(), byRecord);
    std::sort(want.begin(), want.end(), byRecord);
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].record_, want[i].record_);
      EXPECT_EQ(v[i].code_, want[i].code_);
    }
  };
  ForEachInput(0, 4000, check);
}

}  // namespace
