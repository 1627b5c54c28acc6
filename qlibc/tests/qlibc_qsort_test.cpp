// Both sort instantiations against std::sort at every size threshold of the algorithm, in
// random, ascending, descending, all-equal and few-distinct orders, on aligned arrays and
// on arrays starting at an odd address (byte-wise swaps).
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_stdlib.h"

namespace {

enum Order { kRandom, kAscending, kDescending, kAllEqual, kFewDistinct, kOrderCount };
constexpr const char* kOrderNames[] = {"random", "ascending", "descending", "all equal",
                                       "few distinct"};
constexpr size_t kSizes[] = {0, 1, 2, 6, 7, 8, 40, 41, 42, 1000};

std::vector<uint64_t> Keys(size_t n, Order order, std::mt19937_64& rng) {
  std::vector<uint64_t> k(n);
  for (size_t i = 0; i < n; ++i) {
    switch (order) {
      case kRandom: k[i] = rng(); break;
      case kAscending: k[i] = i * 3; break;
      case kDescending: k[i] = ~uint64_t(i); break;  // includes keys above 2^63
      case kAllEqual: k[i] = 0x8000000000000001ull; break;
      default: k[i] = rng() % 3 + (rng() & 1 ? 0xfffffffffffffff0ull : 0); break;
    }
  }
  return k;
}

TEST(QlibcQsort, EightByteKeysMatchStdSort) {
  std::mt19937_64 rng(7);
  for (size_t n : kSizes) {
    for (int o = 0; o < kOrderCount; ++o) {
      for (size_t misalign : {0, 1}) {
        std::vector<uint64_t> keys = Keys(n, Order(o), rng);
        std::vector<unsigned char> raw(n * 8 + 8, 0xa5);
        if (n != 0) memcpy(raw.data() + misalign, keys.data(), n * 8);
        qlibc_qsort<8>(raw.data() + misalign, n);
        std::sort(keys.begin(), keys.end());
        std::vector<uint64_t> got(n);
        if (n != 0) memcpy(got.data(), raw.data() + misalign, n * 8);
        EXPECT_EQ(got, keys) << n << " " << kOrderNames[o] << " misalign " << misalign;
        // Nothing outside the array is touched.
        EXPECT_EQ(raw[n * 8 + misalign], 0xa5);
        if (misalign) {
          EXPECT_EQ(raw[0], 0xa5);
        }
      }
    }
  }
}

TEST(QlibcQsort, PairsMoveWithTheirKeys) {
  std::mt19937_64 rng(11);
  for (size_t n : kSizes) {
    for (int o = 0; o < kOrderCount; ++o) {
      for (size_t misalign : {0, 3}) {
        std::vector<uint64_t> keys = Keys(n, Order(o), rng);
        std::vector<qlibc_SortPair> pairs(n);
        for (size_t i = 0; i < n; ++i) pairs[i] = {keys[i], i};
        std::vector<unsigned char> raw(n * 16 + 8);
        if (n != 0) memcpy(raw.data() + misalign, pairs.data(), n * 16);
        qlibc_qsort<16>(raw.data() + misalign, n);
        std::vector<qlibc_SortPair> got(n);
        if (n != 0) memcpy(got.data(), raw.data() + misalign, n * 16);
        // Keys in std::sort's order; the sort is not stable, so the values are compared as
        // a set: each original pair appears exactly once.
        std::vector<uint64_t> got_keys(n), seen(n, 0);
        for (size_t i = 0; i < n; ++i) {
          got_keys[i] = got[i].key;
          ASSERT_LT(got[i].value, n);
          EXPECT_EQ(pairs[got[i].value].key, got[i].key);
          ++seen[got[i].value];
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(got_keys, keys) << n << " " << kOrderNames[o] << " misalign " << misalign;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), long(n));
      }
    }
  }
}

}  // namespace
