/*
 * Finds the symbol that covers a code address by reading an ELF64 file through one stream. Opening
 * picks the file, checks its header and keeps the section headers of the symbol and string tables.
 * A lookup then scans the symbols from the file and reads the matching name; it returns false
 * until an open has succeeded. Lookups move the shared stream, so each starts with a seek.
 */
#include "debug/dbg_annotate.h"

#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"

namespace {

constexpr uint32_t kPathBuffer = 255;
constexpr uint32_t kShstrtabBuffer = 512;
constexpr uint32_t kSymbolSize = 24;

struct ElfHeader {
  uint8_t ident_[16];
  uint16_t type_;
  uint16_t machine_;
  uint32_t version_;
  uint64_t entry_;
  uint64_t phoff_;
  uint64_t shoff_;
  uint32_t flags_;
  uint16_t ehsize_;
  uint16_t phentsize_;
  uint16_t phnum_;
  uint16_t shentsize_;
  uint16_t shnum_;
  uint16_t shstrndx_;
};
static_assert(sizeof(ElfHeader) == 64);

struct ElfSymbol {
  uint32_t name_;
  uint8_t info_;
  uint8_t other_;
  uint16_t shndx_;
  uint64_t value_;
  uint64_t size_;
};
static_assert(sizeof(ElfSymbol) == kSymbolSize);

const char* ErrorText() { return qlibc_strerror(qlibc_errno()); }

bool ReadWhole(void* to, size_t n, qlibc_FILE* f) { return qlibc_fread(to, 1, n, f) == n; }

}  // namespace

dbg_AddressAnnotatorFromElf::~dbg_AddressAnnotatorFromElf() {
  if (file_ != nullptr) qlibc_fclose(file_);
}

const char* dbg_AddressAnnotatorFromElf::open() {
  char path[kPathBuffer];
  const int n = qlibc_readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return ErrorText();
  // readlink adds no terminator and cuts a long target silently. A result that fills the buffer
  // may be cut, so it is refused, which also keeps room for the zero byte: 254 bytes is the
  // longest path accepted.
  if (n == int(sizeof path)) return "ENAMETOOLONG (File name too long)";
  path[n] = 0;
  return openProgram(path);
}

const char* dbg_AddressAnnotatorFromElf::openProgram(const char* path) {
  static constexpr char kDebug[] = ".debug";
  const size_t len = qlibc_strlen(path);
  // The suffix adds 6 bytes and the terminator one, so a path of up to 248 bytes gets a companion
  // name; a longer one goes straight to the program file.
  if (len + sizeof kDebug - 1 <= kPathBuffer - 1) {
    char companion[kPathBuffer];
    qlibc_memcpy(companion, path, len);
    qlibc_memcpy(companion + len, kDebug, sizeof kDebug);
    file_ = qlibc_fopen(companion, "r");
  }
  if (file_ == nullptr) file_ = qlibc_fopen(path, "r");
  if (file_ == nullptr) return ErrorText();
  return readTables();
}

const char* dbg_AddressAnnotatorFromElf::readTables() {
  ElfHeader h;
  if (!ReadWhole(&h, sizeof h, file_)) return ErrorText();
  if (h.ident_[0] != 0x7f || h.ident_[1] != 'E' || h.ident_[2] != 'L' || h.ident_[3] != 'F')
    return "bad elf magic";
  // Class 2 (ELF64) and data 1 (little-endian) in bytes 4 and 5.
  if ((h.ident_[4] << 8 | h.ident_[5]) != 0x0201) return "unsupported elf format";

  dbg_ElfSection names;
  if (qlibc_fseek(file_, int64_t(h.shoff_ + uint64_t(h.shstrndx_) * sizeof names), QLIBC_SEEK_SET) != 0 ||
      !ReadWhole(&names, sizeof names, file_))
    return ErrorText();
  if (names.size_ > kShstrtabBuffer - 1) return "too large shstrtab section";
  char shstrtab[kShstrtabBuffer];
  if (qlibc_fseek(file_, int64_t(names.offset_), QLIBC_SEEK_SET) != 0 ||
      !ReadWhole(shstrtab, names.size_, file_))
    return ErrorText();
  shstrtab[names.size_] = 0;

  if (h.shnum_ == 0) return "no symbol table found";
  if (qlibc_fseek(file_, int64_t(h.shoff_), QLIBC_SEEK_SET) != 0) return ErrorText();
  bool haveSym = false, haveStr = false;
  for (uint32_t i = 0; i < h.shnum_; ++i) {
    dbg_ElfSection s;
    if (!ReadWhole(&s, sizeof s, file_)) return ErrorText();
    // An offset equal to the size lands on the zero byte added above and reads as an empty name.
    if (s.name_ > names.size_) return "bad elf file";
    if (qlibc_strcmp(shstrtab + s.name_, ".symtab") == 0) {
      symtab_ = s;
      haveSym = true;
    } else if (qlibc_strcmp(shstrtab + s.name_, ".strtab") == 0) {
      strtab_ = s;
      haveStr = true;
    }
  }
  if (!haveSym || !haveStr) return "no symbol table found";
  open_ = 1;
  return nullptr;
}

bool dbg_AddressAnnotatorFromElf::annotate(uint64_t address, uint32_t n, char* buffer,
                                           uint64_t* start) {
  if (open_ == 0 || n == 0) return false;
  if (qlibc_fseek(file_, int64_t(symtab_.offset_), QLIBC_SEEK_SET) != 0) return false;
  const uint64_t count = symtab_.size_ / kSymbolSize;
  for (uint64_t i = 0; i < count; ++i) {
    ElfSymbol s;
    if (!ReadWhole(&s, sizeof s, file_)) return false;
    // Subtracting after the first test cannot wrap, whereas value_ + size_ could. A symbol at
    // 0x1000 of size 0x20 covers 0x1000 to 0x101f, and one of size 0 matches nothing.
    if (!(s.value_ <= address && address - s.value_ < s.size_)) continue;
    if (s.name_ == 0 || s.name_ > strtab_.size_) return false;
    uint64_t want = strtab_.size_ - s.name_;
    if (want > n) want = n;
    if (want == 0) return false;
    if (qlibc_fseek(file_, int64_t(strtab_.offset_ + s.name_), QLIBC_SEEK_SET) != 0) return false;
    const size_t got = qlibc_fread(buffer, 1, size_t(want), file_);
    if (got == 0) return false;
    // The read may run on into the names that follow, but the name's own zero byte ends the
    // string. This store ends it when the name was cut: with n = 8, a 10-letter name keeps its
    // first 7.
    buffer[got - 1] = 0;
    *start = s.value_;
    return true;
  }
  return false;
}
