// The code-block storage file, both ends against each other and against a reference
// writer of the layout written here from scratch: edge cases of the store and the load,
// the safety of the file (links, owners, modes, damaged files) and concurrent stores.
// ZT_CB_FUZZ=n sets the number of damaged files (2,000 in the host tree, 300 under
// qemu-user; ZT_CB_FUZZ=10000 for the full sweep).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "regions/cb_storage.h"
#include "regions/rgnacq_image.h"
#include "regions/rgnacq_imagecheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Region {
  Bytes image, ranges, code;
  uint64_t total() const { return image.size() + ranges.size() + code.size(); }
  bool operator==(const Region&) const = default;
};

void Put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

// A region the image check accepts: `main` bytes of main code, one entry point, one guest
// range over `codeLength` bytes at `guest`; `seed` varies the code bytes.
Region ValidRegion(uint32_t main, uint32_t codeLength, uint64_t guest, uint8_t seed) {
  Region r;
  const uint32_t mainOffset = kRgnacqImageCodeOffset;
  const uint32_t geOffset = mainOffset + main;
  r.image.assign(geOffset + 16, 0);
  Put32(r.image, 8, mainOffset);
  Put32(r.image, 12, main);
  Put32(r.image, 16, main);
  Put32(r.image, 20, geOffset);
  Put32(r.image, 32, geOffset);
  Put32(r.image, 44, geOffset);
  Put32(r.image, 52, 1);
  Put64(r.image, geOffset, guest);
  Put64(r.image, geOffset + 8, 0);
  for (uint32_t i = 0; i < main; ++i) r.image[mainOffset + i] = uint8_t(seed + i);
  r.ranges.assign(24, 0);
  Put64(r.ranges, 0, guest);
  Put64(r.ranges, 8, guest + codeLength - 1);
  Put32(r.ranges, 16, 1);
  r.code.resize(codeLength);
  for (uint32_t i = 0; i < codeLength; ++i) r.code[i] = uint8_t(seed * 7 + i);
  return r;
}

// A region whose blocks are only bytes: what the store takes, whatever they hold.
Region RawRegion(uint64_t total, uint8_t seed) {
  Region r;
  r.image.resize(total / 2);
  r.ranges.resize(total / 4);
  r.code.resize(total - total / 2 - total / 4);
  for (Bytes* b : {&r.image, &r.ranges, &r.code})
    for (size_t i = 0; i < b->size(); ++i) (*b)[i] = uint8_t(seed + i * 13);
  return r;
}

Bytes ReadFile(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

void WriteFile(const std::string& path, const Bytes& b, mode_t mode = 0600) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
  fchmod(fd, mode);
  close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The layout written out independently: header, entry chunk 0, then each region's chain on
// the next chunks the bitmap gives, the file cut after the last one.
Bytes ReferenceFile(const std::string& exePath, uint64_t exeSize, const std::vector<Region>& regions,
                    uint32_t entryCountOverride = kCbNone) {
  std::vector<uint32_t> used = {0};
  std::vector<std::vector<uint32_t>> chains;
  uint32_t next = 1;
  for (const Region& r : regions) {
    chains.emplace_back();
    for (uint64_t n = 0; n < std::max<uint64_t>(r.total(), 1); n += 16376) {
      while (next % 64 >= 32) ++next;
      chains.back().push_back(next);
      used.push_back(next++);
    }
  }
  const uint32_t highest = used.back();
  Bytes f((uint64_t(highest) + 2) * 0x4000, 0);
  Put32(f, 0, 0xCD08CA7F);
  Put32(f, 4, 1);
  Put32(f, 8, uint32_t(8192 - used.size()));
  Put32(f, 12, 0);
  Put32(f, 16, entryCountOverride != kCbNone ? entryCountOverride : uint32_t(regions.size()));
  Put32(f, 20, uint32_t(exeSize));
  Put32(f, 24, uint32_t(exePath.size()));
  memcpy(&f[28], exePath.data(), exePath.size());
  for (uint32_t c : used) f[0x101C + 4 * (c / 64) + (c % 64) / 8] |= uint8_t(1u << (c % 8));
  Put32(f, 0x4000, kCbNone);
  Put32(f, 0x4004, kCbNone);
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    const std::vector<uint32_t>& chain = chains[i];
    const size_t entry = 0x4000 + 8 + 16 * i;
    Put32(f, entry, chain[0]);
    Put32(f, entry + 4, uint32_t(r.image.size()));
    Put32(f, entry + 8, uint32_t(r.ranges.size()));
    Put32(f, entry + 12, uint32_t(r.code.size()));
    Bytes data = r.image;
    data.insert(data.end(), r.ranges.begin(), r.ranges.end());
    data.insert(data.end(), r.code.begin(), r.code.end());
    for (size_t k = 0; k < chain.size(); ++k) {
      const size_t at = (size_t(chain[k]) + 1) * 0x4000;
      Put32(f, at, k == 0 ? kCbNone : chain[k - 1]);
      Put32(f, at + 4, k + 1 == chain.size() ? kCbNone : chain[k + 1]);
      const size_t from = k * 16376, n = std::min<size_t>(16376, data.size() - from);
      if (n != 0) memcpy(&f[at + 8], &data[from], n);
    }
  }
  return f;
}

// What the loader handed to the installation, compared with the stored regions.
struct Installed {
  std::vector<Region> regions;
  bool refuse = false;
};

bool Record(void* context, uint8_t* image, uint32_t imageLength, const rgnacq_GuestRange* ranges,
            uint32_t rangeCount, const uint8_t* code, uint32_t codeLength) {
  auto* in = static_cast<Installed*>(context);
  Region r;
  r.image.assign(image, image + imageLength);
  const auto* rb = reinterpret_cast<const uint8_t*>(ranges);
  r.ranges.assign(rb, rb + rangeCount * sizeof(rgnacq_GuestRange));
  r.code.assign(code, code + codeLength);
  in->regions.push_back(r);
  return !in->refuse;
}

class CbStorageTest : public zt::Test {
 protected:
  void SetUp() override {
    // A memory file system where there is one: the limits write 64 MB.
    char tmpl[] = "/dev/shm/zt_cbstore_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      memcpy(tmpl, "/tmp/", 5);
      memmove(tmpl + 5, tmpl + 9, sizeof tmpl - 9);
      ASSERT_NE(mkdtemp(tmpl), nullptr);
    }
    root_ = tmpl;
    dir_ = root_ + "/codebase";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    exe_ = root_ + "/prog";
    SetExeSize(5000);
    struct stat st;
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    char name[kCbNameBytes];
    ASSERT_TRUE(cb_FormatStorageName(name, dir_.c_str(), st.st_dev, st.st_ino));
    file_ = name;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void SetExeSize(uint64_t size) {
    const int fd = open(exe_.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    exeSize_ = size;
  }
  void Store(const Region& r, bool* disabled, const std::string& exe = "") {
    cb_StoreRegion(dir_.c_str(), (exe.empty() ? exe_ : exe).c_str(), r.image.data(), uint32_t(r.image.size()),
                   r.ranges.data(), uint32_t(r.ranges.size()), r.code.data(), uint32_t(r.code.size()), disabled);
  }
  cb_LoadResult Load(Installed* in, bool* disabled) {
    return cb_LoadStoredRegions(dir_.c_str(), exe_.c_str(), Record, in, disabled);
  }
  uint32_t HeaderWord(uint32_t at) {
    const Bytes f = ReadFile(file_);
    return f.size() >= at + 4 ? Get32(f, at) : kCbNone;
  }

  std::string root_, dir_, exe_, file_;
  uint64_t exeSize_ = 0;
};

TEST_F(CbStorageTest, StoresMatchTheReferenceLayoutAndLoadBack) {
  // Sizes around the chunk payload: one exactly full, one a byte over, and a chain of five.
  const Region full = ValidRegion(64, 16376 * 5 - (kRgnacqImageCodeOffset + 64 + 16) - 24, 0x401000, 1);
  ASSERT_EQ(full.total(), 16376u * 5);
  const Region over = ValidRegion(64, uint32_t(full.code.size() + 1), 0x420000, 2);
  const Region small = ValidRegion(8, 100, 0x440000, 3);
  bool disabled = false;
  std::vector<Region> stored;
  for (const Region* r : {&full, &over, &small}) {
    Store(*r, &disabled);
    stored.push_back(*r);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, stored)) << "after " << stored.size() << " stores";
  }
  EXPECT_EQ(HeaderWord(8), 8192u - 1 - 5 - 6 - 5);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Installed in;
  const cb_LoadResult r = Load(&in, &disabled);
  EXPECT_EQ(r.failure_, nullptr);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(r.installed_, 3u);
  EXPECT_EQ(in.regions, stored);
  // A refusal by the cache is only counted: the file stays and storage stays on.
  Installed refusing;
  refusing.refuse = true;
  const cb_LoadResult again = Load(&refusing, &disabled);
  EXPECT_EQ(again.refused_, 3u);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, stored));
}

TEST_F(CbStorageTest, ChunkCountsAtThePayloadBoundary) {
  struct Case {
    uint64_t total;
    uint32_t chunks;
  } cases[] = {{0, 1}, {1, 1}, {16375, 1}, {16376, 1}, {16377, 2}, {32752, 2}, {32753, 3}};
  for (const Case& c : cases) {
    unlink(file_.c_str());
    bool disabled = false;
    const Region r = RawRegion(c.total, uint8_t(c.total));
    Store(r, &disabled);
    ASSERT_FALSE(disabled);
    const Bytes f = ReadFile(file_);
    EXPECT_EQ(f, ReferenceFile(exe_, exeSize_, {r})) << c.total;
    EXPECT_EQ(f.size(), (c.chunks + 2) * 0x4000u) << c.total;
    EXPECT_EQ(Get32(f, 8), 8192u - 1 - c.chunks) << c.total;
    EXPECT_EQ(Get32(f, 16), 1u);
  }
}

TEST_F(CbStorageTest, LoaderCreatesTheHeaderTheStoreReuses) {
  bool disabled = false;
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, {}));
  const Region r = ValidRegion(16, 40, 0x401000, 9);
  Store(r, &disabled);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, {r}));
  // The reference writer's file loads the same way.
  const Region r2 = ValidRegion(32, 4000, 0x500000, 4);
  WriteFile(file_, ReferenceFile(exe_, exeSize_, {r2, r}));
  EXPECT_EQ(Load(&in, &disabled).installed_, 2u);
  EXPECT_EQ(in.regions, (std::vector<Region>{r2, r}));
}

TEST_F(CbStorageTest, BadFilesAreRemovedByTheStoreAndLeftByTheLoader) {
  Bytes wrongMagic = ReferenceFile(exe_, exeSize_, {ValidRegion(8, 8, 0x401000, 1)});
  Put32(wrongMagic, 0, 0xCD08CA7E);
  const Bytes hundred(100, 0x7F);
  for (const Bytes* bad : std::vector<const Bytes*>{&hundred, &wrongMagic}) {
    WriteFile(file_, *bad);
    bool disabled = false;
    Installed in;
    const cb_LoadResult r = Load(&in, &disabled);
    EXPECT_EQ(r.installed_, 0u);
    EXPECT_FALSE(disabled);
    EXPECT_EQ(ReadFile(file_), *bad);

    Store(ValidRegion(8, 8, 0x401000, 2), &disabled);
    EXPECT_TRUE(disabled);
    EXPECT_FALSE(Exists(file_));
    // Off for good: the next store does nothing.
    Store(ValidRegion(8, 8, 0x401000, 2), &disabled);
    EXPECT_FALSE(Exists(file_));
  }
}

TEST_F(CbStorageTest, SizeChangeResetsAndOnlyTheLow32BitsAreStamped) {
  bool disabled = false;
  const Region a = ValidRegion(8, 8, 0x401000, 1), b = ValidRegion(8, 8, 0x402000, 2);
  Store(a, &disabled);
  SetExeSize(5001);
  Store(b, &disabled);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, {b}));
  SetExeSize(5002);
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, {}));

  // Past 4 GB the stamp still matches: the file keeps its regions at both ends.
  SetExeSize((uint64_t(1) << 32) + 77);
  Store(a, &disabled);
  Store(b, &disabled);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, {a, b}));
  EXPECT_EQ(Load(&in, &disabled).installed_, 2u);
  EXPECT_EQ(HeaderWord(16), 2u);
}

TEST_F(CbStorageTest, EntryAndChunkLimits) {
  // A file one region short of the entry limit, then the 1023rd store and the 1024th.
  bool disabled = false;
  const Region tiny = RawRegion(8, 1);
  WriteFile(file_, ReferenceFile(exe_, exeSize_, std::vector<Region>(1022, tiny)));
  Store(tiny, &disabled);
  EXPECT_EQ(ReadFile(file_), ReferenceFile(exe_, exeSize_, std::vector<Region>(1023, tiny)));
  Store(tiny, &disabled);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(HeaderWord(16), 1023u);
  EXPECT_EQ(HeaderWord(8), 8192u - 1 - 1023);

  // 4096 usable chunks: 40 regions of 100 chunks and the entry chunk leave 95, so the next
  // region of 100 passes the free count (8192 - 4001) and runs out of chunks on the way.
  const Region big = RawRegion(uint64_t(16376) * 100, 2);
  WriteFile(file_, ReferenceFile(exe_, exeSize_, std::vector<Region>(39, big)));
  Store(big, &disabled);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(HeaderWord(8), 8192u - 4001);
  Store(big, &disabled);
  EXPECT_TRUE(disabled);
  EXPECT_FALSE(Exists(file_));

  // The loader takes 1023 entries at most.
  disabled = false;
  WriteFile(file_, ReferenceFile(exe_, exeSize_, {tiny}, 1024));
  Installed in;
  const cb_LoadResult r = Load(&in, &disabled);
  EXPECT_NE(r.failure_, nullptr);
  EXPECT_TRUE(disabled);
  EXPECT_FALSE(Exists(file_));
}

TEST_F(CbStorageTest, NothingWithoutAnOpenableExecutable) {
  bool disabled = false;
  Store(ValidRegion(8, 8, 0x401000, 1), &disabled, root_ + "/missing");
  const Region r = ValidRegion(8, 8, 0x401000, 1);
  cb_StoreRegion(dir_.c_str(), "", r.image.data(), uint32_t(r.image.size()), r.ranges.data(),
                 uint32_t(r.ranges.size()), r.code.data(), uint32_t(r.code.size()), &disabled);
  EXPECT_FALSE(disabled);
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2);  // . and ..
  Store(ValidRegion(8, 8, 0x401000, 1), &disabled);
  EXPECT_TRUE(Exists(file_));
}

TEST_F(CbStorageTest, SymbolicLinkIsNotFollowed) {
  const std::string target = root_ + "/target";
  const Region r = ValidRegion(8, 8, 0x401000, 1);
  const Bytes planted = ReferenceFile(exe_, exeSize_, {r});
  WriteFile(target, planted);
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  bool disabled = false;
  Store(r, &disabled);
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_TRUE(in.regions.empty());
  EXPECT_EQ(ReadFile(target), planted);
  struct stat st;
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CbStorageTest, OnlyAPrivateFileOfOurOwnIsLoaded) {
  const Region r = ValidRegion(8, 8, 0x401000, 1);
  const Bytes good = ReferenceFile(exe_, exeSize_, {r});
  for (mode_t mode : {0620, 0602, 0622}) {
    WriteFile(file_, good, mode);
    bool disabled = false;
    Installed in;
    const cb_LoadResult res = Load(&in, &disabled);
    EXPECT_EQ(res.installed_, 0u) << std::oct << mode;
    EXPECT_TRUE(in.regions.empty());
    EXPECT_TRUE(disabled);
    EXPECT_FALSE(Exists(file_));
  }
  if (geteuid() != 0) GTEST_SKIP() << "another owner needs root to set up";
  WriteFile(file_, good, 0600);
  ASSERT_EQ(chown(file_.c_str(), 1, 1), 0);
  // The file is still opened (root may), seen to be another user's, and left alone.
  bool disabled = false;
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_TRUE(disabled);
  EXPECT_EQ(ReadFile(file_), good);
  disabled = false;
  Store(r, &disabled);
  EXPECT_EQ(ReadFile(file_), good);
}

uint32_t FuzzCount() {
  if (const char* n = getenv("ZT_CB_FUZZ")) return uint32_t(strtoul(n, nullptr, 10));
#if defined(__aarch64__)
  return 300;
#else
  return 2000;
#endif
}

TEST_F(CbStorageTest, DamagedFilesAreNeverInstalled) {
  const std::vector<Region> originals = {ValidRegion(64, 20000, 0x401000, 1), ValidRegion(16, 30, 0x430000, 2),
                                         ValidRegion(200, 5000, 0x440000, 3)};
  const Bytes base = ReferenceFile(exe_, exeSize_, originals);
  // The words whose damage matters: header, entries, every chunk's link, the image header
  // and relocation counts and the guest ranges of each region (at their file offsets).
  std::vector<size_t> words = {8, 12, 16, 24, 0x101C, 0x4000, 0x4004};
  for (size_t i = 0; i < originals.size(); ++i)
    for (size_t w = 0; w < 4; ++w) words.push_back(0x4000 + 8 + 16 * i + 4 * w);
  for (size_t c = 1; c < base.size() / 0x4000 - 1; ++c) {
    words.push_back((c + 1) * 0x4000);
    words.push_back((c + 1) * 0x4000 + 4);
  }
  for (size_t i = 0; i < originals.size(); ++i) {
    // The file offset of byte p of the region's data, along its chain.
    auto at = [&](size_t p) {
      uint32_t chunk = Get32(base, 0x4000 + 8 + 16 * i);
      for (; p >= 16376; p -= 16376) chunk = Get32(base, (size_t(chunk) + 1) * 0x4000 + 4);
      return (size_t(chunk) + 1) * 0x4000 + 8 + p;
    };
    for (size_t w : {8, 16, 20, 28, 32, 40, 44, 52, 56, 0x8040}) words.push_back(at(w));
    const size_t ranges = originals[i].image.size();
    for (size_t w : {0, 8, 16, 20})
      if ((ranges + w) / 16376 == (ranges + w + 3) / 16376) words.push_back(at(ranges + w));
  }
  std::mt19937_64 rng(20261216);
  const uint32_t count = FuzzCount();
  uint32_t installedAny = 0, exact = 0;
  for (uint32_t n = 0; n < count; ++n) {
    Bytes f = base;
    const int damages = 1 + int(rng() % 3);
    for (int d = 0; d < damages; ++d) {
      const size_t at = words[rng() % words.size()];
      switch (rng() % 4) {
        case 0: Put32(f, at, uint32_t(rng())); break;
        case 1: Put32(f, at, Get32(f, at) ^ (1u << (rng() % 32))); break;
        case 2: Put32(f, at, Get32(f, at) + 1); break;
        default: f.resize(0x4000 + rng() % (f.size() - 0x4000)); break;
      }
    }
    WriteFile(file_, f);
    bool disabled = false;
    Installed in;
    Load(&in, &disabled);
    // Damage to a value that keeps a region within its bounds (an offset of an empty table,
    // a code length still inside its chain) cannot be told from the real thing: the format
    // has no checksum. What is installed always has a stored region's chain and passes the
    // image check; anything that breaks the structure installs nothing.
    for (const Region& r : in.regions) {
      bool known = false;
      for (const Region& o : originals)
        known = known || r == o ||
                (cb_ChunksFor(r.total()) == cb_ChunksFor(o.total()) &&
                 rgnacq_CheckCompiledRegion(r.image.data(), uint32_t(r.image.size()),
                                            reinterpret_cast<const rgnacq_GuestRange*>(r.ranges.data()),
                                            uint32_t(r.ranges.size() / 24), uint32_t(r.code.size())) == nullptr);
      ASSERT_TRUE(known) << "damaged region installed in round " << n << ", file size " << f.size();
      exact += r == originals[0] || r == originals[1] || r == originals[2] ? 1 : 0;
    }
    installedAny += in.regions.empty() ? 0 : 1;
  }
  // Damage that leaves every region whole (a free count, a previous link the reader checks
  // only on the way) still loads: the sweep is not refusing everything.
  EXPECT_GT(installedAny, 0u);
  EXPECT_GT(exact, 0u);
}

TEST_F(CbStorageTest, TwoWritersAndALoaderLeaveBothRegions) {
  constexpr int kStores = 12;
  auto regionOf = [](int writer, int i) {
    return ValidRegion(16 + 8 * i, 50 + 300 * i, 0x400000 + 0x10000 * writer + 0x100 * i, uint8_t(writer * 50 + i));
  };
  pid_t pids[3];
  for (int p = 0; p < 3; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] != 0) continue;
    bool disabled = false;
    if (p < 2) {
      for (int i = 0; i < kStores; ++i) Store(regionOf(p, i), &disabled);
      _exit(disabled ? 1 : 0);
    }
    for (int round = 0; round < 20; ++round) {
      Installed in;
      const cb_LoadResult r = Load(&in, &disabled);
      if (r.failure_ != nullptr || disabled) _exit(2);
      for (const Region& got : in.regions) {
        bool known = false;
        for (int w = 0; w < 2; ++w)
          for (int i = 0; i < kStores; ++i) known = known || got == regionOf(w, i);
        if (!known) _exit(3);
      }
    }
    _exit(0);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  bool disabled = false;
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 2u * kStores);
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kStores; ++i)
      EXPECT_NE(std::find(in.regions.begin(), in.regions.end(), regionOf(w, i)), in.regions.end()) << w << " " << i;
}

}  // namespace
