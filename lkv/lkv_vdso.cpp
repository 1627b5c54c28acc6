/*
 * Builds a small x86-64 ELF shared object as a constant byte array and installs it in the guest.
 * Offsets, string tables and symbol lists are fixed by hand at the top, and static assertions tie
 * many of them together. BuildImage() feeds them through one Writer, which stores each field
 * little-endian at its file offset, and derives both hash tables from the same dynamic symbol
 * list. lkv_VDSO::map() later copies the finished bytes into a fresh guest page and records its
 * address. Because virtual addresses equal file offsets, moving a block changes the headers,
 * dynamic entries and symbols that refer to it.
 */
#include "lkv/lkv_vdso.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_elf.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_kuser.h"
#include "lkv/lkv_loader.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

uint64_t gLkvVdsoBase;

namespace {

// ---- the image, laid out at compile time ----

constexpr uint32_t kPhdrs = 0x40;
// Ten dynamic symbols fix this size: 8 header bytes, 3 buckets of 4 and 10 chain slots of 4 make
// 60, or 0x3c. The table ends at 0x15c, so the next one starts at 0x160 to stay 8-byte aligned.
constexpr uint32_t kHash = 0x120, kHashSize = 0x3c;
// 16 header bytes, one 8-byte Bloom word, 3 buckets of 4 and 9 chain words of 4 make 72, or 0x48.
// Symbol 0 is not hashed, hence 9 words for 10 symbols.
constexpr uint32_t kGnuHash = 0x160, kGnuHashSize = 0x48;
constexpr uint32_t kDynsym = 0x1a8, kDynsymSize = 0xf0;
constexpr uint32_t kDynstr = 0x298, kDynstrSize = 0x5e;
constexpr uint32_t kVersym = 0x2f6, kVersymSize = 0x14;
constexpr uint32_t kVerdef = 0x310, kVerdefSize = 0x38;
// Room for sixteen 16-byte entries, of which BuildImage() fills eleven; the rest stay zero.
constexpr uint32_t kDynamic = 0x348, kDynamicSize = 0x100;
constexpr uint32_t kText = 0x500, kTextSize = 0x28;
constexpr uint32_t kSymtab = 0x528, kSymtabSize = 0x1f8;
constexpr uint32_t kStrtab = 0x720, kStrtabSize = 0x66;
constexpr uint32_t kShstrtab = 0x786, kShstrtabSize = 0x6a;
constexpr uint32_t kShdrs = 0x7f0, kSectionCount = 13;
// The section headers must end exactly at the image size: 0x7f0 + 13 * 64 = 0xb30. Adding a
// section without resizing the image stops the build here.
static_assert(kShdrs + kSectionCount * 64 == kLkvVdsoImageSize);
static_assert(kText + kTextSize == kSymtab && kSymtab + kSymtabSize == kStrtab);
static_assert(kStrtab + kStrtabSize == kShstrtab && kShstrtab + kShstrtabSize == kShdrs);
static_assert(kDynstr + kDynstrSize == kVersym && kVerdef + kVerdefSize == kDynamic);

// String tables as the loader and tools read them; every plain name is the tail of its
// "__vdso_" name.
constexpr char kDynstrText[] =
    "\0__vdso_clock_gettime\0__vdso_gettimeofday\0__vdso_getcpu\0__vdso_time\0linux-vdso.so.1"
    "\0LINUX_2.6";
// sizeof counts the literal's implicit NUL, which terminates the last name: 84 + 9 + 1 = 94, or
// 0x5e.
static_assert(sizeof kDynstrText == kDynstrSize);
// Byte offsets into kDynstrText, to be recounted whenever a name there changes. kPlain is the
// length of "__vdso_", so kNameTime + kPlain = 63 points at "time" without storing it twice.
constexpr uint32_t kNameClockGettime = 1, kNameGettimeofday = 22, kNameGetcpu = 42,
                   kNameTime = 56, kNameSoname = 68, kNameVersion = 84, kPlain = 7;
constexpr char kStrtabText[] =
    "\0_DYNAMIC\0VDSO64_PRELINK\0LINUX_2.6\0__vdso_gettimeofday\0__vdso_getcpu"
    "\0__vdso_clock_gettime\0__vdso_time";
static_assert(sizeof kStrtabText == kStrtabSize);
// These differ from the dynamic offsets because this table orders its names differently; the two
// sets can't be interchanged.
constexpr uint32_t kSName_DYNAMIC = 1, kSNamePrelink = 10, kSNameVersion = 25,
                   kSNameGettimeofday = 35, kSNameGetcpu = 55, kSNameClockGettime = 69,
                   kSNameTime = 90;
constexpr char kShstrtabText[] =
    "\0.gnu.hash\0.dynsym\0.dynstr\0.gnu.version\0.gnu.version_d\0.eh_frame\0.dynamic\0.text"
    "\0.symtab\0.strtab\0.shstrtab";
static_assert(sizeof kShstrtabText == kShstrtabSize);

constexpr uint8_t kBindLocal = 0, kBindGlobal = 1, kBindWeak = 2;
constexpr uint8_t kTypeNone = 0, kTypeObject = 1, kTypeSection = 3;
constexpr uint16_t kShnAbs = 0xfff1;
// Must equal the index under which BuildImage() writes the .text section header.
constexpr uint16_t kTextSection = 9;

struct Sym {
  uint32_t name;
  uint8_t bind;
  uint8_t type;
  uint16_t shndx;
  uint64_t value;
};

// The dynamic symbols; the plain names come first in each GNU hash bucket.
constexpr Sym kDynSyms[] = {
    {0, kBindLocal, kTypeNone, 0, 0},
    {kNameClockGettime + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoClockGettime},
    {kNameGettimeofday, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoGettimeofday},
    {kNameGettimeofday + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoGettimeofday},
    {kNameTime, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoTime},
    {kNameTime + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoTime},
    {kNameClockGettime, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoClockGettime},
    {kNameVersion, kBindGlobal, kTypeObject, kShnAbs, 0},
    {kNameGetcpu, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoGetcpu},
    {kNameGetcpu + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoGetcpu},
};
constexpr uint32_t kDynSymCount = sizeof kDynSyms / sizeof kDynSyms[0];
static_assert(kDynSymCount * 24 == kDynsymSize);

// ELF requires local symbols to come before global and weak ones, so a new local belongs above the
// first weak entry and raises kStaticLocals.
constexpr Sym kStaticSyms[] = {
    {0, kBindLocal, kTypeNone, 0, 0},
    {0, kBindLocal, kTypeSection, 1, kHash},
    {0, kBindLocal, kTypeSection, 2, kGnuHash},
    {0, kBindLocal, kTypeSection, 3, kDynsym},
    {0, kBindLocal, kTypeSection, 4, kDynstr},
    {0, kBindLocal, kTypeSection, 5, kVersym},
    {0, kBindLocal, kTypeSection, 6, kVerdef},
    {0, kBindLocal, kTypeSection, 7, kDynamic},
    {0, kBindLocal, kTypeSection, 8, kDynamic},
    {0, kBindLocal, kTypeSection, 9, kText},
    {kSName_DYNAMIC, kBindLocal, kTypeObject, 8, kDynamic},
    {kSNamePrelink, kBindLocal, kTypeNone, kShnAbs, 0xffffffffff700000ull},
    {kSNameClockGettime + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoClockGettime},
    {kSNameVersion, kBindGlobal, kTypeObject, kShnAbs, 0},
    {kSNameGettimeofday, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoGettimeofday},
    {kSNameGetcpu, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoGetcpu},
    {kSNameGettimeofday + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoGettimeofday},
    {kSNameTime + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoTime},
    {kSNameGetcpu + kPlain, kBindWeak, kTypeNone, kTextSection, kLkvVdsoGetcpu},
    {kSNameClockGettime, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoClockGettime},
    {kSNameTime, kBindGlobal, kTypeNone, kTextSection, kLkvVdsoTime},
};
constexpr uint32_t kStaticSymCount = sizeof kStaticSyms / sizeof kStaticSyms[0];
// Index of the first non-local symbol: the null entry, nine section symbols and two named locals
// come before it. It goes into the info field of the .symtab header.
constexpr uint32_t kStaticLocals = 12;
static_assert(kStaticSymCount * 24 == kSymtabSize);

// The four stubs in text order, each "mov rax, imm32; syscall; ret".
constexpr uint32_t kStubNumbers[] = {228, 96, 309, 201};
// Each stub takes 7 + 2 + 1 = 10 bytes, and kStubNumbers is written in this address order.
// Reordering one without the other would make an entry point issue another call's number.
static_assert(kLkvVdsoGettimeofday - kLkvVdsoClockGettime == 10 &&
              kLkvVdsoGetcpu - kLkvVdsoGettimeofday == 10 && kLkvVdsoTime - kLkvVdsoGetcpu == 10);

// Folds the top four bits back in and clears them after each character, so the result stays below
// 2^28. "time" gives 0x7b035, which modulo 3 selects bucket 2. The version definitions store this
// hash too.
constexpr uint32_t ElfHash(const char* s) {
  uint32_t h = 0;
  for (; *s != 0; ++s) {
    h = (h << 4) + uint8_t(*s);
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Unsigned wrap-around modulo 2^32 is part of the hash, so the type must stay 32 bits wide. "time"
// gives 2090760340, which modulo 3 selects bucket 1.
constexpr uint32_t GnuHash(const char* s) {
  uint32_t h = 5381;
  for (; *s != 0; ++s) h = h * 33 + uint8_t(*s);
  return h;
}

// Assembles the image in a zero-filled buffer, so alignment gaps and fields nobody writes read as
// zero. Multi-byte values are split by shifts, since constant evaluation does not allow copying
// through a cast pointer. There are no bounds checks, but during constant evaluation an index past
// the array is a compile error.
struct Writer {
  lkv_VdsoImage img{};

  constexpr void u8(uint32_t at, uint8_t v) { img.bytes[at] = v; }
  constexpr void u16(uint32_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) img.bytes[at + i] = uint8_t(v >> (8 * i));
  }
  constexpr void u32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img.bytes[at + i] = uint8_t(v >> (8 * i));
  }
  constexpr void u64(uint32_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) img.bytes[at + i] = uint8_t(v >> (8 * i));
  }
  constexpr void text(uint32_t at, const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) img.bytes[at + i] = uint8_t(s[i]);
  }
  constexpr void phdr(uint32_t i, uint32_t type, uint32_t flags, uint64_t off, uint64_t size,
                      uint64_t align) {
    // Offset, virtual address and physical address all receive off, and file and memory size both
    // receive size, so no segment has a zero-filled tail. Header 1 lands at 0x40 + 56 = 0x78.
    const uint32_t at = kPhdrs + 56 * i;
    u32(at, type), u32(at + 4, flags), u64(at + 8, off), u64(at + 16, off), u64(at + 24, off);
    u64(at + 32, size), u64(at + 40, size), u64(at + 48, align);
  }
  constexpr void sym(uint32_t at, const Sym& s) {
    // Binding takes the high four bits and type the low four: a weak symbol without a type becomes
    // 0x20. The symbol size is left at zero.
    u32(at, s.name), u8(at + 4, uint8_t(s.bind << 4 | s.type)), u8(at + 5, 0);
    u16(at + 6, s.shndx), u64(at + 8, s.value), u64(at + 16, 0);
  }
  constexpr void shdr(uint32_t i, uint32_t name, uint32_t type, uint64_t flags, uint32_t off,
                      uint32_t size, uint32_t link, uint32_t info, uint64_t align,
                      uint64_t entsize) {
    const uint32_t at = kShdrs + 64 * i;
    u32(at, name), u32(at + 4, type), u64(at + 8, flags), u64(at + 16, off), u64(at + 24, off);
    u64(at + 32, size), u32(at + 40, link), u32(at + 44, info), u64(at + 48, align);
    u64(at + 56, entsize);
  }
};

constexpr const char* DynName(uint32_t i) { return kDynstrText + kDynSyms[i].name; }

// A GNU hash table needs the hashed symbols grouped by bucket in table order.
constexpr bool GroupedByGnuBucket(uint32_t buckets) {
  // Starts at 2 because symbol 0 is not hashed and symbol 1 has no hashed predecessor.
  // Non-decreasing bucket numbers are stricter than plain grouping, but enough to keep each bucket
  // in one run.
  for (uint32_t i = 2; i < kDynSymCount; ++i)
    if (GnuHash(DynName(i)) % buckets < GnuHash(DynName(i - 1)) % buckets) return false;
  return true;
}
static_assert(GroupedByGnuBucket(3));

constexpr lkv_VdsoImage BuildImage() {
  Writer w;
  // ELF header.
  constexpr uint8_t kIdent[8] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  for (uint32_t i = 0; i < 8; ++i) w.u8(i, kIdent[i]);
  w.u16(16, LKV_ET_DYN), w.u16(18, LKV_EM_X86_64), w.u32(20, 1), w.u64(24, kText);
  w.u64(32, kPhdrs), w.u64(40, kShdrs), w.u32(48, 0), w.u16(52, 64), w.u16(54, 56);
  w.u16(56, 4), w.u16(58, 64), w.u16(60, kSectionCount), w.u16(62, kSectionCount - 1);
  // The only loadable segment runs from offset 0 to 0x528, so it covers the headers, the dynamic
  // tables and the stubs. The static symbols and section headers lie beyond it, though map()
  // copies them as well.
  w.phdr(0, LKV_PT_LOAD, LKV_PF_R | LKV_PF_X, 0, kText + kTextSize, 0x1000);
  w.phdr(1, LKV_PT_DYNAMIC, LKV_PF_R, kDynamic, kDynamicSize, 8);
  w.phdr(2, LKV_PT_NOTE, LKV_PF_R, 0, 0, 8);
  w.phdr(3, LKV_PT_GNU_EH_FRAME, 0, 0, 0, 8);

  // System V hash: 3 buckets, a chain slot per symbol.
  constexpr uint32_t kBuckets = 3;
  w.u32(kHash, kBuckets), w.u32(kHash + 4, kDynSymCount);
  uint32_t bucket[kBuckets] = {};
  uint32_t chain[kDynSymCount] = {};
  // Each symbol is pushed at the front of its bucket's chain, so a lookup meets the highest index
  // first. Index 0 ends a chain, which is why the null symbol is never inserted.
  for (uint32_t i = 1; i < kDynSymCount; ++i) {
    const uint32_t b = ElfHash(DynName(i)) % kBuckets;
    chain[i] = bucket[b];
    bucket[b] = i;
  }
  for (uint32_t b = 0; b < kBuckets; ++b) w.u32(kHash + 8 + 4 * b, bucket[b]);
  for (uint32_t i = 0; i < kDynSymCount; ++i) w.u32(kHash + 8 + 4 * kBuckets + 4 * i, chain[i]);

  // GNU hash: 3 buckets, symbols from 1 on, one Bloom word with shift 6.
  constexpr uint32_t kSymOffset = 1, kShift = 6;
  w.u32(kGnuHash, kBuckets), w.u32(kGnuHash + 4, kSymOffset), w.u32(kGnuHash + 8, 1);
  w.u32(kGnuHash + 12, kShift);
  uint64_t bloom = 0;
  uint32_t gbucket[kBuckets] = {};
  for (uint32_t i = kSymOffset; i < kDynSymCount; ++i) {
    const uint32_t h = GnuHash(DynName(i));
    // Sets two bits per name, so a loader can reject most absent names early. For "time" they are
    // bit 20 (2090760340 % 64) and bit 34 (the hash shifted right by 6, % 64).
    bloom |= uint64_t(1) << (h % 64) | uint64_t(1) << ((h >> kShift) % 64);
    const uint32_t b = h % kBuckets;
    if (gbucket[b] == 0) gbucket[b] = i;
    // The low bit of a chain word marks the end of a bucket's run, and the other 31 bits hold the
    // hash. This and the first-index rule above work only because the static assertion has proved
    // the symbols grouped.
    const bool last = i + 1 == kDynSymCount || GnuHash(DynName(i + 1)) % kBuckets != b;
    w.u32(kGnuHash + 16 + 8 + 4 * kBuckets + 4 * (i - kSymOffset), (h & ~1u) | (last ? 1 : 0));
  }
  w.u64(kGnuHash + 16, bloom);
  for (uint32_t b = 0; b < kBuckets; ++b) w.u32(kGnuHash + 24 + 4 * b, gbucket[b]);

  for (uint32_t i = 0; i < kDynSymCount; ++i) w.sym(kDynsym + 24 * i, kDynSyms[i]);
  w.text(kDynstr, kDynstrText, kDynstrSize);
  // Version index 2 matches the second definition written below. Entry 0 keeps the zero of a local
  // symbol.
  for (uint32_t i = 1; i < kDynSymCount; ++i) w.u16(kVersym + 2 * i, 2);

  // Version definitions: the base (the soname) and LINUX_2.6.
  const uint32_t names[2] = {kNameSoname, kNameVersion};
  // Each record is a 20-byte definition followed by its 8-byte name entry, so the name is at +20
  // and the next record at +28. A next offset of 0 ends the list.
  for (uint32_t d = 0; d < 2; ++d) {
    const uint32_t at = kVerdef + 28 * d;
    w.u16(at, 1), w.u16(at + 2, d == 0 ? 1 : 0), w.u16(at + 4, uint16_t(d + 1)), w.u16(at + 6, 1);
    w.u32(at + 8, ElfHash(kDynstrText + names[d])), w.u32(at + 12, 20);
    w.u32(at + 16, d == 0 ? 28 : 0);
    w.u32(at + 20, names[d]), w.u32(at + 24, 0);
  }

  // Pairs of tag and value; addresses are image offsets, relative to the load base. The zero pair
  // ends the list.
  constexpr uint64_t kDynEntries[][2] = {
      {14, kNameSoname}, {4, kHash},       {0x6ffffef5, kGnuHash},   {5, kDynstr},
      {6, kDynsym},      {10, kDynstrSize}, {11, 24},                {0x6ffffffc, kVerdef},
      {0x6ffffffd, 2},   {0x6ffffff0, kVersym}, {0, 0}};
  static_assert(sizeof kDynEntries / 16 <= kDynamicSize / 16);
  for (uint32_t i = 0; i < sizeof kDynEntries / 16; ++i) {
    w.u64(kDynamic + 16 * i, kDynEntries[i][0]);
    w.u64(kDynamic + 16 * i + 8, kDynEntries[i][1]);
  }

  // Runs at compile time as part of the constant image, so lkv_WriteSyscallStub must remain
  // constexpr.
  for (uint32_t s = 0; s < 4; ++s)
    lkv_WriteSyscallStub(w.img.bytes + kText + kLkvVsyscallStubBytes * s, kStubNumbers[s]);

  for (uint32_t i = 0; i < kStaticSymCount; ++i) w.sym(kSymtab + 24 * i, kStaticSyms[i]);
  w.text(kStrtab, kStrtabText, kStrtabSize);
  w.text(kShstrtab, kShstrtabText, kShstrtabSize);

  // Section names in the section-name table.
  constexpr uint32_t kNGnuHash = 1, kNHash = 5, kNDynsym = 11, kNDynstr = 19, kNVersym = 27,
                     kNVerdef = 40, kNEhFrame = 55, kNDynamic = 65, kNText = 74, kNSymtab = 80,
                     kNStrtab = 88, kNShstrtab = 96;
  constexpr uint64_t A = 2, W = 1, X = 4;
  // Header 0 stays all zero, as ELF reserves it. ".hash" has no string of its own: offset 5 is the
  // tail of ".gnu.hash" at offset 1.
  w.shdr(1, kNHash, 5, A, kHash, kHashSize, 3, 0, 8, 4);
  w.shdr(2, kNGnuHash, 0x6ffffff6, A, kGnuHash, kGnuHashSize, 3, 0, 8, 0);
  w.shdr(3, kNDynsym, 11, A, kDynsym, kDynsymSize, 4, 1, 8, 24);
  w.shdr(4, kNDynstr, 3, A, kDynstr, kDynstrSize, 0, 0, 1, 0);
  w.shdr(5, kNVersym, 0x6fffffff, A, kVersym, kVersymSize, 3, 0, 2, 2);
  w.shdr(6, kNVerdef, 0x6ffffffd, A, kVerdef, kVerdefSize, 4, 2, 8, 0);
  w.shdr(7, kNEhFrame, 1, A, kDynamic, 0, 0, 0, 8, 0);
  w.shdr(8, kNDynamic, 6, W | A, kDynamic, kDynamicSize, 4, 0, 8, 16);
  w.shdr(9, kNText, 1, A | X, kText, kTextSize, 0, 0, 1, 0);
  w.shdr(10, kNSymtab, 2, 0, kSymtab, kSymtabSize, 11, kStaticLocals, 8, 24);
  w.shdr(11, kNStrtab, 3, 0, kStrtab, kStrtabSize, 0, 0, 1, 0);
  w.shdr(12, kNShstrtab, 3, 0, kShstrtab, kShstrtabSize, 0, 0, 1, 0);
  return w.img;
}

}  // namespace

// constexpr forces the whole build into the compiler, so the program does no start-up work and a
// bad offset can't get past compilation.
constexpr lkv_VdsoImage kLkvVdsoImageBuilt = BuildImage();
const lkv_VdsoImage gLkvVdsoImage = kLkvVdsoImageBuilt;

void lkv_VDSO::map() {
  // The page starts out writable because the image still has to be copied in; the mprotect at the
  // end takes that away.
  const int64_t a = gLkvGuestMman.mmap(0, kLkvPageSize, LKV_PROT_READ | LKV_PROT_WRITE | LKV_PROT_EXEC,
                                       0x2 | LKV_MAP_ANONYMOUS, -1, 0);
  if (a < 0) zor_Error("lkv_vdso_x86_64", __LINE__, "lkv_VDSO: Failed to map the vDSO.");
  const uint64_t base = uint64_t(a);
  gLkvVdsoBase = base;
  // Taken only after mmap has returned, with the remove lock outside the memory-map lock, and
  // released in reverse. The copy below is the variant that expects its caller to hold the locks.
  tsp_AcquireLock(&gAplTCRemoveLock, "lkv_vdso_x86_64", __LINE__);
  tsp_AcquireLock(&gAplGuestMmanLock, "lkv_vdso_x86_64", __LINE__);
  lkv_CopyToGuestLocked(base, gLkvVdsoImage.bytes, kLkvVdsoImageSize);
  tsp_ReleaseLock(&gAplGuestMmanLock);
  tsp_ReleaseLock(&gAplTCRemoveLock);
  // The guest mprotect's own checks and list update leave the page readable and executable;
  // when it fails the page stays writable too.
  gLkvGuestMman.mprotect(base, kLkvPageSize, LKV_PROT_READ | LKV_PROT_EXEC);
}
