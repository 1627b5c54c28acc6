// The ELF annotator against small generated ELF files (good, broken in each way it checks,
// with and without a ".debug" companion) and the backtrace printer over frame chains built
// in memory.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "debug/dbg_annotate.h"
#include "debug/dbg_backtrace.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_child.h"

namespace {

struct Sym {
  std::string name;  // empty: name offset 0
  uint64_t value, size;
  uint32_t nameOffset = 0;  // non-zero: used as is
};

// What a fixture gets wrong, one field at a time.
struct Elf {
  std::vector<Sym> syms;
  bool symtab = true, strtab = true;
  uint8_t elfClass = 2, data = 1;
  bool badMagic = false;
  uint32_t shstrtabPad = 0;     // extra bytes at the end of the section-name table
  int32_t badNameSection = -1;  // this section's name offset := table size + nameExtra
  uint32_t nameExtra = 1;
  bool noSections = false;
  size_t truncateTo = 0;  // non-zero: the file is cut to this many bytes
};

void Put(std::vector<uint8_t>& b, size_t at, const void* p, size_t n) {
  if (b.size() < at + n) b.resize(at + n);
  memcpy(b.data() + at, p, n);
}

std::vector<uint8_t> Build(const Elf& e) {
  std::string shstr("\0.shstrtab\0.symtab\0.strtab\0.text\0", 33);
  const uint32_t nShstrtab = 1, nSymtab = 11, nStrtab = 19, nText = 27;
  shstr.append(e.shstrtabPad, 'p');
  std::string str(1, '\0');
  std::vector<uint8_t> symbytes(24, 0);  // symbol 0
  for (const Sym& s : e.syms) {
    uint32_t name = s.nameOffset;
    if (name == 0 && !s.name.empty()) {
      name = uint32_t(str.size());
      str += s.name;
      str += '\0';
    }
    uint8_t rec[24] = {};
    memcpy(rec, &name, 4);
    rec[4] = 0x12;  // global function
    memcpy(rec + 8, &s.value, 8);
    memcpy(rec + 16, &s.size, 8);
    symbytes.insert(symbytes.end(), rec, rec + 24);
  }
  std::vector<uint8_t> b(64, 0);
  const size_t shstrOff = b.size();
  Put(b, shstrOff, shstr.data(), shstr.size());
  const size_t symOff = b.size();
  Put(b, symOff, symbytes.data(), symbytes.size());
  const size_t strOff = b.size();
  Put(b, strOff, str.data(), str.size());
  while (b.size() % 8) b.push_back(0);
  const size_t shoff = b.size();
  struct Sec {
    uint32_t name, type;
    uint64_t off, size;
  };
  std::vector<Sec> secs = {{0, 0, 0, 0}, {nShstrtab, 3, shstrOff, shstr.size()}};
  secs.push_back({e.symtab ? nSymtab : nText, e.symtab ? 2u : 1u, symOff, symbytes.size()});
  secs.push_back({e.strtab ? nStrtab : nText, 3, strOff, str.size()});
  if (e.badNameSection >= 0) secs[e.badNameSection].name = uint32_t(shstr.size()) + e.nameExtra - 1;
  for (const Sec& s : secs) {
    dbg_ElfSection h = {};
    h.name_ = s.name;
    h.type_ = s.type;
    h.offset_ = s.off;
    h.size_ = s.size;
    Put(b, b.size(), &h, sizeof h);
  }
  const uint8_t ident[16] = {uint8_t(e.badMagic ? 0x7e : 0x7f), 'E', 'L', 'F', e.elfClass, e.data, 1};
  Put(b, 0, ident, 16);
  const uint16_t shnum = e.noSections ? 0 : uint16_t(secs.size()), shstrndx = 1, shentsize = 64;
  const uint64_t so = shoff;
  Put(b, 40, &so, 8);
  Put(b, 58, &shentsize, 2);
  Put(b, 60, &shnum, 2);
  Put(b, 62, &shstrndx, 2);
  if (e.truncateTo != 0) b.resize(e.truncateTo);
  return b;
}

// The fixture files' directory, removed with them at exit.
struct FixtureDir {
  std::string path;
  FixtureDir() {
    char t[] = "/tmp/dbg_backtrace_testXXXXXX";
    path = mkdtemp(t);
  }
  ~FixtureDir() {
    if (DIR* d = opendir(path.c_str())) {
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path.c_str());
  }
};

std::string Dir() {
  static FixtureDir d;
  return d.path;
}

std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string p = Dir() + "/" + name;
  FILE* f = fopen(p.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return p;
}

const std::vector<Sym> kSyms = {
    {"alpha", 0x1000, 0x40},
    {"beta", 0x1040, 0x20},
    {"", 0x2000, 0x10},                      // no name
    {"", 0x3000, 0x10, 0x7fff},              // name offset past the string table
    {"empty_extent", 0x1100, 0},             // never holds an address
};

// The printer's annotator for a fixture file instead of /proc/self/exe.
class FixtureAnnotator : public dbg_AddressAnnotator {
 public:
  explicit FixtureAnnotator(std::string path) : path_(std::move(path)) {}
  const char* open() override { return elf_.openProgram(path_.c_str()); }
  bool annotate(uint64_t a, uint32_t n, char* buf, uint64_t* start) override {
    return elf_.annotate(a, n, buf, start);
  }

 private:
  std::string path_;
  dbg_AddressAnnotatorFromElf elf_;
};

std::string Lookup(dbg_AddressAnnotatorFromElf& a, uint64_t address, uint32_t n = 512) {
  char buf[512];
  uint64_t start = ~0ull;
  if (!a.annotate(address, n, buf, &start)) return "-";
  char out[600];
  snprintf(out, sizeof out, "%s+0x%llx", buf, (unsigned long long)(address - start));
  return out;
}

TEST(DbgAnnotator, SymbolLookupAndItsEdges) {
  Elf e;
  e.syms = kSyms;
  const std::string p = Write("good", Build(e));
  dbg_AddressAnnotatorFromElf a;
  ASSERT_EQ(a.openProgram(p.c_str()), nullptr);
  ASSERT_TRUE(a.isOpen());
  struct {
    uint64_t address;
    uint32_t n;
    const char* want;
  } const cases[] = {
      {0x1000, 512, "alpha+0x0"}, {0x103f, 512, "alpha+0x3f"}, {0x1040, 512, "beta+0x0"},
      {0x105f, 512, "beta+0x1f"}, {0x1060, 512, "-"},          {0xfff, 512, "-"},
      {0x1100, 512, "-"},         {0x2008, 512, "-"},          {0x3000, 512, "-"},
      // The name is cut to the buffer: the last byte read becomes the terminator.
      {0x1001, 3, "al+0x1"},      {0x1001, 1, "+0x1"},         {0x1001, 0, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(a, c.address, c.n), c.want) << std::hex << c.address << " n " << c.n;
}

TEST(DbgAnnotator, DebugCompanionIsPreferred) {
  Elf plain, debug, stripped;
  plain.syms = {{"from_program", 0x1000, 0x10}};
  debug.syms = {{"from_companion", 0x1000, 0x10}};
  stripped.symtab = false;
  const std::string p = Write("prog", Build(plain));
  {
    dbg_AddressAnnotatorFromElf a;
    ASSERT_EQ(a.openProgram(p.c_str()), nullptr);
    EXPECT_EQ(Lookup(a, 0x1004), "from_program+0x4");
  }
  Write("prog.debug", Build(debug));
  {
    dbg_AddressAnnotatorFromElf a;
    ASSERT_EQ(a.openProgram(p.c_str()), nullptr);
    EXPECT_EQ(Lookup(a, 0x1004), "from_companion+0x4");
  }
  // A stripped program with its companion is still named; without it, not.
  const std::string s = Write("stripped", Build(stripped));
  Write("stripped.debug", Build(debug));
  {
    dbg_AddressAnnotatorFromElf a;
    ASSERT_EQ(a.openProgram(s.c_str()), nullptr);
    EXPECT_EQ(Lookup(a, 0x1004), "from_companion+0x4");
  }
  unlink((s + ".debug").c_str());
  dbg_AddressAnnotatorFromElf a;
  EXPECT_STREQ(a.openProgram(s.c_str()), "no symbol table found");
  EXPECT_EQ(Lookup(a, 0x1004), "-");
}

TEST(DbgAnnotator, TheRunningProgramNamesItsOwnFunction) {
  dbg_AddressAnnotatorFromElf a;
  ASSERT_EQ(a.open(), nullptr);
  const uint64_t here = reinterpret_cast<uintptr_t>(&dbg_PrintBacktraceFrom) + 4;
  EXPECT_EQ(Lookup(a, here), "dbg_PrintBacktraceFrom+0x4");
}

// Every failure of the annotator: its text, and the printer's frames stay bare.
TEST(DbgAnnotator, FailuresGiveTheirTextAndBareFrames) {
  struct Case {
    const char* name;
    Elf elf;
    const char* want;  // null: opens
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, const char* want, auto edit) {
    Case c{name, Elf{}, want};
    c.elf.syms = kSyms;
    edit(c.elf);
    cases.push_back(c);
  };
  add("magic", "bad elf magic", [](Elf& e) { e.badMagic = true; });
  add("elf32", "unsupported elf format", [](Elf& e) { e.elfClass = 1; });
  add("bigendian", "unsupported elf format", [](Elf& e) { e.data = 2; });
  // The section-name table holds 33 bytes of names; 511 in all still fits.
  add("shstrtab511", nullptr, [](Elf& e) { e.shstrtabPad = 511 - 33; });
  add("shstrtab512", "too large shstrtab section", [](Elf& e) { e.shstrtabPad = 512 - 33; });
  // A name offset equal to the table's size names the empty string: no error.
  add("nameatend", nullptr, [](Elf& e) { e.badNameSection = 0; e.nameExtra = 1; });
  add("namepast", "bad elf file", [](Elf& e) { e.badNameSection = 3; e.nameExtra = 2; });
  add("nosymtab", "no symbol table found", [](Elf& e) { e.symtab = false; });
  add("nostrtab", "no symbol table found", [](Elf& e) { e.strtab = false; });
  add("nosections", "no symbol table found", [](Elf& e) { e.noSections = true; });
  // A short read reports the error number it finds: here the one the failed open of the
  // missing ".debug" companion left.
  add("shortheader", "ENOENT (No such file or directory)", [](Elf& e) { e.truncateTo = 40; });
  // A file cut inside its section headers.
  {
    Elf e;
    e.syms = kSyms;
    const size_t whole = Build(e).size();
    add("shortsections", "ENOENT (No such file or directory)", [whole](Elf& x) { x.truncateTo = whole - 10; });
  }
  for (const Case& c : cases) {
    const std::string p = Write(c.name, Build(c.elf));
    dbg_AddressAnnotatorFromElf a;
    const char* got = a.openProgram(p.c_str());
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name << ": " << got;
      EXPECT_EQ(Lookup(a, 0x1008), "alpha+0x8") << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_STREQ(got, c.want) << c.name;
    EXPECT_FALSE(a.isOpen()) << c.name;
    EXPECT_EQ(Lookup(a, 0x1008), "-") << c.name;
    // Through the printer: the text in the header, the frame bare.
    uint64_t frames[4] = {0, 0x1008, 0, 0};
    frames[0] = reinterpret_cast<uintptr_t>(&frames[2]);
    frames[2] = 0x10;  // out of the stack
    frames[3] = 0x1010;
    const zt_ChildStreams r = zt_RunChildSplit([&] {
      FixtureAnnotator fa(p);
      dbg_PrintBacktraceFrom(frames, uintptr_t(frames), uintptr_t(frames + 4), 0x1000, 0x4000, &fa);
    });
    EXPECT_EQ(r.err, "\nBacktrace: (address annotation unavailable: " + std::string(c.want) +
                         ")\n    0x1008\n    0x1010\n  Backtrace end (frame 0x10 is out of current stack)\n")
        << c.name;
  }
  dbg_AddressAnnotatorFromElf missing;
  EXPECT_STREQ(missing.openProgram((Dir() + "/absent").c_str()), "ENOENT (No such file or directory)");
}

TEST(DbgBacktrace, AnnotatedChainEndsAtTheFiftiethFrame) {
  Elf e;
  e.syms = kSyms;
  const std::string p = Write("chain", Build(e));
  for (int depth : {49, 50, 51, 60}) {
    std::vector<uint64_t> f(2 * 64, 0);
    for (int i = 0; i < depth; ++i) {
      f[2 * i] = reinterpret_cast<uintptr_t>(&f[2 * (i + 1)]);
      f[2 * i + 1] = i % 2 ? 0x1048 : 0x1004;
    }
    // The record after the chain returns into code that is not ours.
    f[2 * depth + 1] = 0x9000;
    const zt_ChildStreams r = zt_RunChildSplit([&] {
      FixtureAnnotator fa(p);
      dbg_PrintBacktraceFrom(f.data(), uintptr_t(f.data()), uintptr_t(f.data() + f.size()), 0x1000,
                             0x4000, &fa);
    });
    std::string want = "\nBacktrace: \n";
    for (int i = 0; i < depth && i < 50; ++i)
      want += i % 2 ? "    0x1048: <beta+0x8>\n" : "    0x1004: <alpha+0x4>\n";
    want += depth >= 50 ? "  Backtrace end (limit reached)\n"
                        : "  Backtrace end (address 0x9000 is out of ZOR code)\n";
    EXPECT_EQ(r.err, want) << depth;
  }
}

// A call that ends its function (to one that does not return) returns to the byte after the
// function: the frame is still the caller's, not that of the function laid out next, nor bare
// in the padding behind the last one.
TEST(DbgBacktrace, ReturnPastTheCallersEndNamesTheCaller) {
  Elf e;
  e.syms = kSyms;
  const std::string p = Write("ends", Build(e));
  uint64_t f[8] = {};
  const uint64_t rets[] = {0x1040, 0x1060, 0x1001};
  for (int i = 0; i < 3; ++i) {
    f[2 * i] = reinterpret_cast<uintptr_t>(&f[2 * (i + 1)]);
    f[2 * i + 1] = rets[i];
  }
  f[7] = 0x9000;
  const zt_ChildStreams r = zt_RunChildSplit([&] {
    FixtureAnnotator fa(p);
    dbg_PrintBacktraceFrom(f, uintptr_t(f), uintptr_t(f + 8), 0x1000, 0x4000, &fa);
  });
  EXPECT_EQ(r.err,
            "\nBacktrace: \n    0x1040: <alpha+0x40>\n    0x1060: <beta+0x20>\n    0x1001: <alpha+0x1>\n"
            "  Backtrace end (address 0x9000 is out of ZOR code)\n");
}

}  // namespace
