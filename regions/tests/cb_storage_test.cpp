// The code-block storage file, both ends against each other and against a reference
// writer of the layout written here from scratch: edge cases of the store and the load,
// the safety of the file (links, owners, modes, directories, damaged and torn files), the
// checksum against the C library's XXH64 where the host has it, and concurrent stores.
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
#if !defined(__aarch64__)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/rgnacq_image.h"
#include "regions/cb_storage.h"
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

// A region both image checks accept, laid out as the optimizer packs it: `main` bytes of
// main code, one entry point, one guest range over `codeLength` bytes at `guest`; `seed`
// varies the code bytes. With `mcall`, the main code starts with a macrocall's address
// sequence and its relocation record.
Region ValidRegion(uint32_t main, uint32_t codeLength, uint64_t guest, uint8_t seed, bool mcall = false) {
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
  Put32(r.image, 48, kRgnacqPackedGeBytes);
  Put32(r.image, 52, 1);
  Put64(r.image, geOffset, guest);
  Put64(r.image, geOffset + 8, 0);
  for (uint32_t i = 0; i < main; ++i) r.image[mainOffset + i] = uint8_t(seed + i);
  if (mcall) {
    // movz x9, #0; movk x9, #0, lsl 16/32/48 for macrocall 5.
    for (uint32_t hw = 0; hw < 4; ++hw) Put32(r.image, mainOffset + 4 * hw, (hw ? 0xF2800009u : 0xD2800009u) | hw << 21);
    Put32(r.image, 56, 1);
    Put32(r.image, 64, 5);
    Put32(r.image, 64 + 16, 0);
    r.image[64 + 24] = 2;
  }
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

// The layout written out independently: header copy 0 (sequence 1), entry chunk 0, then
// each region's checksum and blocks on the next chunks the bitmap gives, the file cut after
// the last one. The checksum is the library's (checked against XXH64 below).
Bytes ReferenceFile(const std::string& exePath, uint64_t exeSize, const std::vector<Region>& regions,
                    uint32_t entryCountOverride = kCbNone) {
  std::vector<uint32_t> used = {0};
  std::vector<std::vector<uint32_t>> chains;
  uint32_t next = 1;
  for (const Region& r : regions) {
    chains.emplace_back();
    for (uint64_t n = 0; n < 8 + r.total(); n += 16376) {
      while (next % 64 >= 32) ++next;
      chains.back().push_back(next);
      used.push_back(next++);
    }
  }
  const uint32_t highest = used.back();
  Bytes f((uint64_t(highest) + 2) * 0x4000, 0);
  Put32(f, 0, 0xCD08CA7F);
  Put32(f, 4, 2);
  Put32(f, 8, uint32_t(8192 - used.size()));
  Put32(f, 12, 0);
  Put32(f, 16, entryCountOverride != kCbNone ? entryCountOverride : uint32_t(regions.size()));
  Put32(f, 20, uint32_t(exeSize));
  Put32(f, 24, uint32_t(exePath.size()));
  memcpy(&f[28], exePath.data(), exePath.size());
  for (uint32_t c : used) f[0x101C + 4 * (c / 64) + (c % 64) / 8] |= uint8_t(1u << (c % 8));
  Put32(f, 0x121C, 1);
  Put32(f, 0x4000, kCbNone);
  Put32(f, 0x4004, kCbNone);
  uint64_t entries = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    const std::vector<uint32_t>& chain = chains[i];
    const size_t entry = 0x4000 + 8 + 16 * i;
    Put32(f, entry, chain[0]);
    Put32(f, entry + 4, uint32_t(r.image.size()));
    Put32(f, entry + 8, uint32_t(r.ranges.size()));
    Put32(f, entry + 12, uint32_t(r.code.size()));
    entries = cb_Hash64(&f[entry], 16, entries);
    const uint32_t lengths[3] = {uint32_t(r.image.size()), uint32_t(r.ranges.size()), uint32_t(r.code.size())};
    uint64_t hash = cb_Hash64(lengths, 12, 0);
    for (const Bytes* b : {&r.image, &r.ranges, &r.code}) hash = cb_Hash64(b->data(), b->size(), hash);
    Bytes data(8);
    Put64(data, 0, hash);
    data.insert(data.end(), r.image.begin(), r.image.end());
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
  Put64(f, 0x1220, entries);
  Put64(f, 0x1228, cb_Hash64(f.data(), 0x1228, 0));
  return f;
}

// Which header copy is current: valid (magic, format 2, checksum) with the higher sequence.
int CurrentCopy(const Bytes& f) {
  int current = -1;
  for (int i = 0; i < 2 && f.size() >= 0x4000; ++i) {
    const size_t at = size_t(i) * 0x2000;
    uint64_t hash;
    memcpy(&hash, &f[at + 0x1228], 8);
    if (Get32(f, at) != 0xCD08CA7F || Get32(f, at + 4) != 2 || hash != cb_Hash64(&f[at], 0x1228, 0)) continue;
    if (current < 0 || Get32(f, at + 0x121C) > Get32(f, size_t(current) * 0x2000 + 0x121C)) current = i;
  }
  return current;
}

// The file as its current header copy describes it: that copy moved to copy 0 without its
// sequence and checksum, copy 1 cleared. Files that differ only in their history of header
// writes compare equal.
Bytes Logical(Bytes f) {
  const int current = CurrentCopy(f);
  if (current < 0) return f;
  if (current == 1) memmove(&f[0], &f[0x2000], 0x2000);
  memset(&f[0x2000], 0, 0x2000);
  memset(&f[0x121C], 0, 4);
  memset(&f[0x1228], 0, 8);
  return f;
}

// What the loader handed to the installation, compared with the stored regions.
struct Installed {
  std::vector<Region> regions;
  bool refuse = false;
  // Run after each installation, with the number installed so far.
  std::function<void(size_t)> after;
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
  if (in->after) in->after(in->regions.size());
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
  // A word of the current header copy.
  uint32_t HeaderWord(uint32_t at) {
    const Bytes f = Logical(ReadFile(file_));
    return f.size() >= at + 4 ? Get32(f, at) : kCbNone;
  }
  Bytes Stored() { return Logical(ReadFile(file_)); }

  std::string root_, dir_, exe_, file_;
  uint64_t exeSize_ = 0;
};

TEST_F(CbStorageTest, StoresMatchTheReferenceLayoutAndLoadBack) {
  // Sizes around the chunk payload (with the region's 8-byte checksum): one exactly full,
  // one a byte over, and a chain of five.
  const Region full = ValidRegion(64, 16376 * 5 - 8 - (kRgnacqImageCodeOffset + 64 + 16) - 24, 0x401000, 1);
  ASSERT_EQ(full.total() + 8, 16376u * 5);
  const Region over = ValidRegion(64, uint32_t(full.code.size() + 1), 0x420000, 2);
  const Region small = ValidRegion(8, 100, 0x440000, 3);
  bool disabled = false;
  std::vector<Region> stored;
  for (const Region* r : {&full, &over, &small}) {
    Store(*r, &disabled);
    stored.push_back(*r);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, stored))) << "after " << stored.size() << " stores";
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
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, stored)));
}

TEST_F(CbStorageTest, ChunkCountsAtThePayloadBoundary) {
  struct Case {
    uint64_t total;
    uint32_t chunks;
  } cases[] = {{0, 1}, {1, 1}, {16367, 1}, {16368, 1}, {16369, 2}, {32744, 2}, {32745, 3}};
  for (const Case& c : cases) {
    unlink(file_.c_str());
    bool disabled = false;
    const Region r = RawRegion(c.total, uint8_t(c.total));
    Store(r, &disabled);
    ASSERT_FALSE(disabled);
    const Bytes f = Stored();
    EXPECT_EQ(f, Logical(ReferenceFile(exe_, exeSize_, {r}))) << c.total;
    EXPECT_EQ(f.size(), (c.chunks + 2) * 0x4000u) << c.total;
    EXPECT_EQ(Get32(f, 8), 8192u - 1 - c.chunks) << c.total;
    EXPECT_EQ(Get32(f, 16), 1u);
  }
}

TEST_F(CbStorageTest, LoaderCreatesTheHeaderTheStoreReuses) {
  bool disabled = false;
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {})));
  const Region r = ValidRegion(16, 40, 0x401000, 9);
  Store(r, &disabled);
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {r})));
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
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {b})));
  SetExeSize(5002);
  Installed in;
  EXPECT_EQ(Load(&in, &disabled).installed_, 0u);
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {})));

  // Past 4 GB the stamp still matches: the file keeps its regions at both ends.
  SetExeSize((uint64_t(1) << 32) + 77);
  Store(a, &disabled);
  Store(b, &disabled);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {a, b})));
  EXPECT_EQ(Load(&in, &disabled).installed_, 2u);
  EXPECT_EQ(HeaderWord(16), 2u);
}

TEST_F(CbStorageTest, EntryAndChunkLimits) {
  // A file one region short of the entry limit, then the 1023rd store and the 1024th.
  bool disabled = false;
  const Region tiny = RawRegion(8, 1);
  WriteFile(file_, ReferenceFile(exe_, exeSize_, std::vector<Region>(1022, tiny)));
  Store(tiny, &disabled);
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, std::vector<Region>(1023, tiny))));
  Store(tiny, &disabled);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(HeaderWord(16), 1023u);
  EXPECT_EQ(HeaderWord(8), 8192u - 1 - 1023);

  // 4096 usable chunks: 40 regions of 100 chunks and the entry chunk leave 95, so the next
  // region of 100 passes the free count (8192 - 4001) and runs out of chunks on the way.
  const Region big = RawRegion(uint64_t(16376) * 100 - 8, 2);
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
  std::vector<size_t> words = {8, 12, 16, 24, 0x101C, 0x121C, 0x1220, 0x1228, 0x4000, 0x4004};
  for (size_t i = 0; i < originals.size(); ++i)
    for (size_t w = 0; w < 4; ++w) words.push_back(0x4000 + 8 + 16 * i + 4 * w);
  for (size_t c = 1; c < base.size() / 0x4000 - 1; ++c) {
    words.push_back((c + 1) * 0x4000);
    words.push_back((c + 1) * 0x4000 + 4);
  }
  for (size_t i = 0; i < originals.size(); ++i) {
    // The file offset of byte p of the region's blocks, along its chain behind the checksum.
    auto at = [&](size_t p) {
      p += 8;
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
  uint32_t installedAny = 0;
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
    // Whatever the damage, a region installed is one of those stored, byte for byte: the
    // checksums leave no damaged region that still fits its bounds.
    for (const Region& r : in.regions) {
      const bool known = r == originals[0] || r == originals[1] || r == originals[2];
      ASSERT_TRUE(known) << "damaged region installed in round " << n << ", file size " << f.size();
    }
    installedAny += in.regions.empty() ? 0 : 1;
  }
  // Damage the format leaves unchecked (the entry chunk's own link, a truncation in the
  // zero tail) still loads: the sweep is not refusing everything.
  EXPECT_GT(installedAny, 0u);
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

// The checksum is XXH64: its published values, and in the host tree the host's libxxhash
// where it is installed, over lengths around each of the hash's strides and with seeds.
TEST(CbHash, PublishedXxh64Values) {
  EXPECT_EQ(cb_Hash64("", 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(cb_Hash64("abc", 3, 0), 0x44BC2CF5AD770999ull);
}

#if !defined(__aarch64__)
TEST(CbHash, MatchesLibxxhash) {
  void* lib = dlopen("libxxhash.so.0", RTLD_NOW);
  if (lib == nullptr) GTEST_SKIP() << "no libxxhash.so.0 on this host";
  using Fn = uint64_t (*)(const void*, size_t, uint64_t);
  const auto xxh64 = reinterpret_cast<Fn>(dlsym(lib, "XXH64"));
  ASSERT_NE(xxh64, nullptr);
  std::mt19937_64 rng(7);
  Bytes data(70000);
  for (uint8_t& b : data) b = uint8_t(rng());
  for (size_t length = 0; length <= 200; ++length)
    for (uint64_t seed : {uint64_t(0), uint64_t(1), ~uint64_t(0), uint64_t(rng())})
      ASSERT_EQ(cb_Hash64(data.data() + 3, length, seed), xxh64(data.data() + 3, length, seed)) << length;
  EXPECT_EQ(cb_Hash64(data.data(), data.size(), 5), xxh64(data.data(), data.size(), 5));
  dlclose(lib);
}
#endif

// The file offsets of region i's data (its checksum, then its blocks) along its chain, as
// the current header copy describes them.
std::vector<size_t> DataOffsets(const Bytes& file, size_t i) {
  const Bytes h = Logical(file);
  const size_t entry = (size_t(Get32(h, 12)) + 1) * 0x4000 + 8 + 16 * i;
  const size_t total = 8 + size_t(Get32(file, entry + 4)) + Get32(file, entry + 8) + Get32(file, entry + 12);
  std::vector<size_t> at;
  uint32_t chunk = Get32(file, entry);
  for (size_t p = 0; p < total; ++p) {
    if (p != 0 && p % 16376 == 0) chunk = Get32(file, (size_t(chunk) + 1) * 0x4000 + 4);
    at.push_back((size_t(chunk) + 1) * 0x4000 + 8 + p % 16376);
  }
  return at;
}

// Region i's checksum made to match its damaged bytes again: what is left to refuse the
// damage is the image check.
void Rehash(Bytes& file, size_t i) {
  const std::vector<size_t> at = DataOffsets(file, i);
  Bytes data;
  for (size_t k = 8; k < at.size(); ++k) data.push_back(file[at[k]]);
  const Bytes h = Logical(file);
  const size_t entry = (size_t(Get32(h, 12)) + 1) * 0x4000 + 8 + 16 * i;
  const uint32_t l1 = Get32(file, entry + 4), l2 = Get32(file, entry + 8), l3 = Get32(file, entry + 12);
  const uint64_t hash = cb_RegionHash(data.data(), l1, data.data() + l1, l2, data.data() + l1 + l2, l3);
  for (size_t k = 0; k < 8; ++k) file[at[k]] = uint8_t(hash >> (8 * k));
}

// Damage of each kind that broke runs before the file had checksums, made to a stored file:
// every case installs nothing, storage goes off and the file goes, and the next load starts
// a file that takes and installs regions again. Image damage is tried twice: as it lies on
// disk (the checksum refuses it) and with the checksum made to match (the exact checks
// refuse it where they can tell: the structural cases).
TEST_F(CbStorageTest, DamagedFilesAreRefusedAndTheNextRunRebuilds) {
  const Region r0 = ValidRegion(64, 40, 0x401000, 1, true), r1 = ValidRegion(32, 30, 0x402000, 2);
  bool disabled = false;
  Store(r0, &disabled);
  Store(r1, &disabled);
  ASSERT_FALSE(disabled);
  const Bytes base = ReadFile(file_);
  {
    Installed in;
    ASSERT_EQ(Load(&in, &disabled).installed_, 2u);
    ASSERT_EQ(in.regions, (std::vector<Region>{r0, r1}));
  }
  const std::vector<size_t> data0 = DataOffsets(base, 0), data1 = DataOffsets(base, 1);
  // Byte p of region 0's image, as a word.
  auto image32 = [&](Bytes& f, size_t p) -> std::pair<size_t, uint32_t> {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v |= uint32_t(f[data0[8 + p + k]]) << (8 * k);
    return {p, v};
  };
  auto setImage32 = [&](Bytes& f, size_t p, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) f[data0[8 + p + k]] = uint8_t(v >> (8 * k));
  };
  const size_t ge = Get32(r0.image, 44);
  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
    bool structural;  // the image check refuses it with the checksum matching too
  };
  std::vector<Case> cases = {
      {"cut inside the entry table", [](Bytes& f) { f.resize(0x4000 + 8 + 20); }, false},
      {"cut inside region 0", [&](Bytes& f) { f.resize(data0[100]); }, false},
      {"cut before region 1's last byte", [&](Bytes& f) { f.resize(data1.back()); }, false},
      {"entry count raised in both header copies",
       [](Bytes& f) {
         for (size_t at : {16, 0x2000 + 16}) Put32(f, at, Get32(f, at) + 1);
       },
       false},
      {"main code offset + 1", [&](Bytes& f) { setImage32(f, 8, image32(f, 8).second + 1); }, true},
      {"completion code offset + 1", [&](Bytes& f) { setImage32(f, 20, image32(f, 20).second + 1); }, true},
      {"CompCode entries offset + 1", [&](Bytes& f) { setImage32(f, 32, image32(f, 32).second + 1); }, true},
      {"GE entries offset + 1", [&](Bytes& f) { setImage32(f, 44, image32(f, 44).second + 1); }, true},
      {"macrocall count 1 -> 33", [&](Bytes& f) { setImage32(f, 56, 33); }, true},
      {"macrocall site + 4", [&](Bytes& f) { setImage32(f, 64 + 16, 4); }, true},
      {"exit count 0 -> 1", [&](Bytes& f) { setImage32(f, 0x8040, 1); }, true},
      {"entry + 1", [&](Bytes& f) { setImage32(f, ge + 8, image32(f, ge + 8).second + 1); }, true},
      {"entry + 4", [&](Bytes& f) { setImage32(f, ge + 8, image32(f, ge + 8).second + 4); }, false},
      {"entry at the end of the main code", [&](Bytes& f) { setImage32(f, ge + 8, 64); }, true},
  };
  // Every byte of region 0's main code flipped; the address sequence's bytes are structural.
  for (size_t b = 0; b < 64; ++b)
    cases.push_back({"main code byte " + std::to_string(b) + " flipped",
                     [&, b](Bytes& f) { f[data0[8 + kRgnacqImageCodeOffset + b]] ^= 0x5A; }, b < 16});
  for (const Case& c : cases) {
    for (bool rehash : {false, true}) {
      if (rehash && !c.structural) continue;
      const std::string what = c.what + (rehash ? " (checksum matching)" : "");
      Bytes f = base;
      c.damage(f);
      if (rehash) Rehash(f, 0);
      WriteFile(file_, f);
      bool off = false;
      Installed in;
      const cb_LoadResult r = Load(&in, &off);
      EXPECT_TRUE(in.regions.empty()) << what;
      EXPECT_NE(r.failure_, nullptr) << what;
      EXPECT_TRUE(off) << what;
      EXPECT_FALSE(Exists(file_)) << what;
      // The next run: a fresh file, which the optimizer's store fills and the load after
      // installs from.
      bool next = false;
      Installed none;
      const cb_LoadResult fresh = Load(&none, &next);
      EXPECT_EQ(fresh.failure_, nullptr) << what;
      EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {}))) << what;
      Store(r1, &next);
      Installed again;
      EXPECT_EQ(Load(&again, &next).installed_, 1u) << what;
      EXPECT_FALSE(next) << what;
    }
  }
}

// The loader checks every region, then reads each again to install it, matching it only with
// the checksum the check saw: a region that a writer ignoring the lock rewrites between the
// two reads, its checksum made to match its new bytes, is refused whether the new bytes would
// pass the image check or not, and the regions installed before it stay the only ones.
TEST_F(CbStorageTest, RegionRewrittenAfterItsCheckIsNotInstalled) {
  const Region r0 = ValidRegion(64, 40, 0x401000, 1, true), r1 = ValidRegion(32, 30, 0x402000, 2);
  bool disabled = false;
  Store(r0, &disabled);
  Store(r1, &disabled);
  ASSERT_FALSE(disabled);
  const Bytes base = ReadFile(file_);
  const std::vector<size_t> data1 = DataOffsets(base, 1);
  struct Case {
    const char* what;
    size_t at;  // byte of region 1's image, rewritten as a word
    uint32_t value;
  };
  const Case cases[] = {
      {"macrocall count 0 -> 33 (the image check refuses it)", 56, 33},
      {"a main code word changed (the image check takes it)", kRgnacqImageCodeOffset + 20, 0xD503201F},
  };
  for (const Case& c : cases) {
    Bytes changed = base;
    for (size_t k = 0; k < 4; ++k) changed[data1[8 + c.at + k]] = uint8_t(c.value >> (8 * k));
    Rehash(changed, 1);
    ASSERT_NE(changed, base) << c.what;
    WriteFile(file_, base);
    bool off = false;
    Installed in;
    in.after = [&](size_t n) {
      if (n == 1) WriteFile(file_, changed);
    };
    const cb_LoadResult r = Load(&in, &off);
    EXPECT_EQ(in.regions, (std::vector<Region>{r0})) << c.what;
    ASSERT_NE(r.failure_, nullptr) << c.what;
    EXPECT_STREQ(r.failure_, "storage file changed while loaded") << c.what;
    EXPECT_TRUE(off) << c.what;
    EXPECT_FALSE(Exists(file_)) << c.what;
  }
}

// A header write torn by a crash leaves the copy before it, and every region that copy
// counts; a file of the format before checksums is reset, never read.
TEST_F(CbStorageTest, TornHeaderWritesAndOldFormats) {
  const Region a = ValidRegion(16, 40, 0x401000, 1), b = ValidRegion(24, 50, 0x402000, 2),
               c = ValidRegion(32, 60, 0x403000, 3);
  bool disabled = false;
  // Two stores leave copy 1 current, three copy 0.
  for (const std::vector<Region>& stored : {std::vector<Region>{a, b}, std::vector<Region>{a, b, c}}) {
    unlink(file_.c_str());
    for (const Region& r : stored) Store(r, &disabled);
    ASSERT_FALSE(disabled);
    const Bytes all = ReadFile(file_);
    const int current = CurrentCopy(all);
    ASSERT_EQ(current, stored.size() == 2 ? 1 : 0);
    EXPECT_EQ(Get32(all, size_t(current) * 0x2000 + 0x121C), stored.size()) << "one header write per store";
    const std::vector<Region> before(stored.begin(), stored.end() - 1);
    struct Case {
      const char* what;
      size_t from, length;  // the bytes of the current copy a torn write left as zeros
    } cases[] = {{"nothing of it written", 0, 0x2000}, {"its first half", 0x1000, 0x1000},
                 {"all but the checksum", 0x1228, 8}};
    for (const Case& t : cases) {
      const std::string what = std::string(t.what) + ", copy " + std::to_string(current);
      Bytes f = all;
      memset(&f[size_t(current) * 0x2000 + t.from], 0, t.length);
      WriteFile(file_, f);
      bool off = false;
      Installed in;
      const cb_LoadResult r = Load(&in, &off);
      EXPECT_EQ(r.failure_, nullptr) << what;
      EXPECT_FALSE(off) << what;
      EXPECT_EQ(in.regions, before) << what;
      // The next store writes over the torn copy and keeps the regions before it.
      Store(stored.back(), &off);
      Installed after;
      Load(&after, &off);
      EXPECT_EQ(after.regions, stored) << what;
      EXPECT_FALSE(off) << what;
    }
  }
  // The format before this one: the same magic, format 1, no checksums.
  Bytes old = ReferenceFile(exe_, exeSize_, {a});
  Put32(old, 4, 1);
  WriteFile(file_, old);
  Installed in;
  const cb_LoadResult r = Load(&in, &disabled);
  EXPECT_EQ(r.failure_, nullptr);
  EXPECT_FALSE(disabled);
  EXPECT_TRUE(in.regions.empty());
  EXPECT_EQ(Stored(), Logical(ReferenceFile(exe_, exeSize_, {})));
}

// A storage directory others could write to, or another user's, is never used, and an
// object at the file's name that is not a regular file is named in the load's failure and
// left where it is; the store turns storage off the same way. Nothing waits on a FIFO.
TEST_F(CbStorageTest, UnsafeDirectoriesAndOccupiedNames) {
  const Region r = ValidRegion(8, 8, 0x401000, 1);
  struct Case {
    const char* what;
    std::function<void()> setUp;
    const char* failure;
  };
  const std::string target = root_ + "/target";
  std::vector<Case> cases = {
      {"directory 0777", [&] { chmod(dir_.c_str(), 0777); }, "storage directory writable by others"},
      {"directory 0720", [&] { chmod(dir_.c_str(), 0720); }, "storage directory writable by others"},
      {"directory 0702", [&] { chmod(dir_.c_str(), 0702); }, "storage directory writable by others"},
      {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0); },
       "storage file name taken by a symbolic link"},
      {"directory", [&] { ASSERT_EQ(mkdir(file_.c_str(), 0700), 0); }, "storage file name taken by a directory"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }, "storage file name taken by a FIFO"},
  };
  if (geteuid() == 0)
    cases.push_back({"directory of another user", [&] { ASSERT_EQ(chown(dir_.c_str(), 1, 1), 0); },
                     "storage directory of another user"});
  for (const Case& c : cases) {
    c.setUp();
    struct stat before;
    const bool occupied = lstat(file_.c_str(), &before) == 0;
    bool disabled = false;
    Installed in;
    const cb_LoadResult res = Load(&in, &disabled);
    EXPECT_STREQ(res.failure_, c.failure) << c.what;
    EXPECT_TRUE(disabled) << c.what;
    bool storeOff = false;
    Store(r, &storeOff);
    EXPECT_TRUE(storeOff) << c.what;
    struct stat after;
    EXPECT_EQ(lstat(file_.c_str(), &after) == 0, occupied) << c.what << ": the name is left as it was";
    if (occupied) {
      EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    }
    // Back to a private directory with nothing at the name.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    }
    if (occupied) {
      ASSERT_EQ(S_ISDIR(after.st_mode) ? rmdir(file_.c_str()) : unlink(file_.c_str()), 0);
    }
    bool fine = false;
    Store(r, &fine);
    EXPECT_FALSE(fine) << c.what;
    unlink(file_.c_str());
  }
}

}  // namespace
