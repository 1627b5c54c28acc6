// The tracer's printers: numbers, descriptors, pointers and pointed-to scalars, strings,
// string vectors and data buffers, the signal name, and the printer table itself.
//
// Printers read guest memory only through the guarded copies, so a bad guest pointer shows
// as a placeholder, never as a fault of the runtime. Text taken from the guest (strings,
// paths, argv elements, buffers) is escaped: a name holding a line break or a terminal
// escape must not forge trace lines or drive the terminal the trace goes to.
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_strace.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kBufferShown = 64;    // bytes of a data buffer shown
constexpr uint32_t kVectorShown = 8;     // elements of a string vector shown
constexpr int32_t kStringCut = -36;      // the copy's code for "no terminator within the room"
constexpr uint64_t kFirstError = ~uint64_t(0) - 4094;  // -4095 as unsigned: error results

// The escape of one byte into e; its length (1, 2 or 3).
uint32_t EscapeByte(uint8_t b, char* e) {
  static const char kControl[] = "abtnvfr";  // bytes 7 to 13
  if (b == '\\') {
    e[0] = e[1] = '\\';
    return 2;
  }
  if (b >= 0x20 && b <= 0x7e) {
    e[0] = char(b);
    return 1;
  }
  if (b >= 7 && b <= 13) {
    e[0] = '\\';
    e[1] = kControl[b - 7];
    return 2;
  }
  static const char kHex[] = "0123456789ABCDEF";
  e[0] = '\\';
  e[1] = kHex[b >> 4];
  e[2] = kHex[b & 15];
  return 3;
}

// Appends the escapes of n bytes. Before each escape, when the room left is at most the
// escape's length plus 7, a double quote and "..." go in instead and the text stops there:
// false. The caller has appended the opening quote.
bool AppendEscapes(lkv_StraceBuffer& out, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    char e[4];
    const uint32_t len = EscapeByte(p[i], e);
    if (out.room() <= len + 7) {
      out.printf("\"...");
      return false;
    }
    qlibc_memcpy(out.text_ + out.pos_, e, len);
    out.pos_ += len;
    out.text_[out.pos_] = 0;
  }
  return true;
}

uint32_t EscapedLength(const uint8_t* p, uint32_t n) {
  uint32_t total = 0;
  char e[4];
  for (uint32_t i = 0; i < n; ++i) total += EscapeByte(p[i], e);
  return total;
}

void PrintNothing(lkv_StraceBuffer&, uint64_t, uint64_t, bool) {}
void PrintRaw(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  out.printf("0x%llx(%lld)", (unsigned long long)v, (long long)v);
}
void PrintInt(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) { out.printf("%d", int32_t(v)); }
void PrintLong(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) { out.printf("%lld", (long long)v); }
void PrintHalves(lkv_StraceBuffer& out, uint64_t v, uint64_t high, bool) {
  out.printf("%lld", (long long)((high << 32) | (v & 0xffffffffu)));
}
void PrintMarker(lkv_StraceBuffer& out, uint64_t, uint64_t, bool) { out.printf("/*must be printed*/"); }
void PrintPointer(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  if (v == 0) out.printf("NULL");
  else out.printf("0x%llx", (unsigned long long)v);
}
void PrintHex(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) { out.printf("0x%llx", (unsigned long long)v); }
void PrintPage(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  out.printf("0x%llx", (unsigned long long)(v << 12));
}
void PrintHandler(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  if (v == 0) out.printf("SIG_DFL");
  else if (v == 1) out.printf("SIG_IGN");
  else out.printf("0x%llx", (unsigned long long)v);
}
void PrintDirFd(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  if (int32_t(v) == -100) out.printf("AT_FDCWD");
  else out.printf("%d", int32_t(v));
}
void PrintId16(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  out.printf("%d", v == 0xffff ? -1 : int32_t(v));
}
void PrintIdClamped(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  out.printf("%d", v < 0x10000 ? int32_t(v) : 65534);
}
void PrintIpcKey(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  if (v == 0) out.printf("IPC_PRIVATE");
  else out.printf("%lld", (long long)v);
}

// Pointers to one scalar: NULL, the bare address when unreadable, else the value in brackets.
template <typename T>
bool FetchPointed(lkv_StraceBuffer& out, uint64_t address, T* value) {
  if (address == 0) {
    out.printf("NULL");
    return false;
  }
  if (lkv_CopyFromGuest(address, value, sizeof(T)) != 0) {
    out.printf("0x%llx", (unsigned long long)address);
    return false;
  }
  return true;
}
void PrintPtrId16(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint16_t v;
  if (FetchPointed(out, a, &v)) out.printf("[%d]", v == 0xffff ? -1 : int32_t(v));
}
void PrintPtr32(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint32_t v;
  if (FetchPointed(out, a, &v)) out.printf("[0x%x]", v);
}
void PrintPtr64Hex(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t v;
  if (FetchPointed(out, a, &v)) out.printf("[0x%llx]", (unsigned long long)v);
}
void PrintPtr64Dec(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t v;
  if (FetchPointed(out, a, &v)) out.printf("[%lld]", (long long)v);
}
void PrintIntPair(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  int32_t v[2];
  if (a == 0) out.printf("NULL");
  else if (lkv_CopyFromGuest(a, v, sizeof v) != 0) out.printf("[...]");
  else out.printf("[%d, %d]", v[0], v[1]);
}

// arch_prctl's address: the new base at entry for the two SET codes, the fetched base at
// exit for the two GET codes; the SET codes print nothing at exit, so the entry text stays.
void PrintArchPrctlAddr(lkv_StraceBuffer& out, uint64_t a, uint64_t code, bool at_exit) {
  constexpr uint64_t kSetGs = 0x1001, kSetFs = 0x1002, kGetFs = 0x1003, kGetGs = 0x1004;
  const bool set = code == kSetGs || code == kSetFs;
  if (!at_exit) {
    if (set) PrintPointer(out, a, 0, false);
    return;
  }
  if (set) return;
  if (code != kGetFs && code != kGetGs) {
    out.printf("???");
    return;
  }
  uint64_t base;
  if (lkv_CopyFromGuest(a, &base, 8) != 0) out.printf("0x%llx", (unsigned long long)a);
  else out.printf("[0x%llx]", (unsigned long long)base);
}

// Strings and paths: quoted and escaped, cut by the buffer printer's room rule.
void PrintString(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (out.room() < 2) return;
  // Each byte takes at least one character, so a string longer than the room is cut anyway.
  char s[kLkvStraceSlot];
  const uint32_t limit = out.room() < sizeof s ? out.room() : uint32_t(sizeof s);
  const int32_t r = lkv_CopyStringFromGuest(a, s, limit, kStringCut);
  if (r < 0 && r != kStringCut) {
    out.pos_ = 0;
    out.printf("\"???\"");
    return;
  }
  out.printf("\"");
  const uint32_t n = r == kStringCut ? limit : uint32_t(r - 1);
  if (!AppendEscapes(out, reinterpret_cast<const uint8_t*>(s), n)) return;
  out.printf(r == kStringCut ? "\"..." : "\"");
}

void PrintBufferArg(lkv_StraceBuffer& out, uint64_t a, uint64_t length, bool) {
  if (length >= kFirstError) out.printf("\"\"");
  else lkv_StracePrintBuffer(out, a, length);
}

// argv and envp: at most eight elements, each escaped; an element that does not fit whole
// ends the list with "...]".
void PrintStringVector(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  uint64_t p;
  if (lkv_CopyFromGuest(a, &p, 8) != 0) {
    out.printf("[???]");
    return;
  }
  if (p == 0) {
    out.printf("[/*0 args*/]");
    return;
  }
  out.printf("[\"");
  for (uint32_t i = 0; i < kVectorShown; ++i) {
    if (lkv_CopyFromGuest(a + 8 * i, &p, 8) != 0) {
      out.dropLast(1);
      out.printf("???]");
      return;
    }
    if (p == 0) {
      out.dropLast(3);
      out.printf("]");
      return;
    }
    char s[kLkvStraceSlot];
    const uint32_t room = out.room() < sizeof s ? out.room() : uint32_t(sizeof s);
    const int32_t r = room == 0 ? kStringCut : lkv_CopyStringFromGuest(p, s, room, kStringCut);
    if (r < 0 && r != kStringCut) {
      out.printf("???\", \"");
      continue;
    }
    const uint32_t shown = r == kStringCut ? 0 : EscapedLength(reinterpret_cast<const uint8_t*>(s), uint32_t(r - 1));
    if (r == kStringCut || int64_t(out.room()) - int64_t(shown + 1) <= 11) {
      out.dropLast(1);
      out.printf("...]");
      return;
    }
    AppendEscapes(out, reinterpret_cast<const uint8_t*>(s), uint32_t(r - 1));
    out.printf("\", \"");
  }
  if (lkv_CopyFromGuest(a + 8 * kVectorShown, &p, 8) != 0 || p != 0) {
    out.dropLast(1);
    out.printf("...]");
  } else {
    out.dropLast(3);
    out.printf("]");
  }
}

// The printers that only name the value.
template <uint32_t kIndex>
void PrintNamed(lkv_StraceBuffer& out, uint64_t v, uint64_t companion, bool) {
  lkv_StracePrintNamed(out, kIndex, v, companion);
}

// Structures, sets and arrays: the x86-64 layouts, read whole into a local copy. Unless a
// printer says otherwise, address 0 is "NULL" and an unreadable structure "{...}".
template <typename T>
bool Fetch(uint64_t address, T* value) {
  return lkv_CopyFromGuest(address, value, sizeof(T)) == 0;
}
uint32_t Le32(const uint8_t* p, uint32_t off) {
  uint32_t v;
  qlibc_memcpy(&v, p + off, 4);
  return v;
}
uint64_t Le64(const uint8_t* p, uint32_t off) {
  uint64_t v;
  qlibc_memcpy(&v, p + off, 8);
  return v;
}
void NullOrHex(lkv_StraceBuffer& out, uint64_t v) {
  if (v == 0) out.printf("NULL");
  else out.printf("0x%llx", (unsigned long long)v);
}

// A pair of 64-bit fields (timespec, timeval), "{...}" when unreadable.
void AppendTimePair(lkv_StraceBuffer& out, uint64_t a) {
  uint64_t t[2];
  if (!Fetch(a, &t)) out.printf("{...}");
  else out.printf("{%llu, %llu}", (unsigned long long)t[0], (unsigned long long)t[1]);
}
void PrintTime(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  if (a == 0) out.printf("NULL");
  else AppendTimePair(out, a);
}
// Two time pairs one after the other, each after its label.
void AppendTwoTimePairs(lkv_StraceBuffer& out, uint64_t a, const char* first, const char* second) {
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  out.printf("{%s", first);
  AppendTimePair(out, a);
  out.printf(", %s", second);
  AppendTimePair(out, a + 16);
  out.printf("}");
}
void PrintTimes2(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) { AppendTwoTimePairs(out, a, "", ""); }
void PrintInterval(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  AppendTwoTimePairs(out, a, "it_interval=", "it_value=");
}
void PrintTimezone(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  int32_t tz[2];
  if (a == 0) out.printf("NULL");
  else if (!Fetch(a, &tz)) out.printf("{...}");
  else out.printf("{ %d, %d }", tz[0], tz[1]);
}
void PrintTms(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  unsigned long long t[4];
  if (a == 0) out.printf("NULL");
  else if (!Fetch(a, &t)) out.printf("{...}");
  else out.printf("{tms_utime=%llu, tms_stime=%llu, tms_cutime=%llu, tms_cstime=%llu}", t[0], t[1], t[2], t[3]);
}
void PrintSysinfo(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint8_t s[112];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &s)) {
    out.printf("{...}");
    return;
  }
  uint16_t procs;
  qlibc_memcpy(&procs, s + 80, 2);
  out.printf("{uptime=%lld, loads=[%llu, %llu, %llu], totalram=%llu, freeram=%llu, sharedram=%llu, "
             "bufferram=%llu, totalswap=%llu, freeswap=%llu, procs=%hu, totalhigh=%llu, freehigh=%llu, "
             "mem_unit=%d}",
             (long long)Le64(s, 0), (unsigned long long)Le64(s, 8), (unsigned long long)Le64(s, 16),
             (unsigned long long)Le64(s, 24), (unsigned long long)Le64(s, 32), (unsigned long long)Le64(s, 40),
             (unsigned long long)Le64(s, 48), (unsigned long long)Le64(s, 56), (unsigned long long)Le64(s, 64),
             (unsigned long long)Le64(s, 72), procs, (unsigned long long)Le64(s, 88),
             (unsigned long long)Le64(s, 96), int32_t(Le32(s, 104)));
}

// rlimit and rlimit64: all ones by name, a multiple of 1024 above 1024 as N*1024.
template <bool kWide>
void PrintRlimit(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t r[2];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &r)) {
    out.printf("{...}");
    return;
  }
  const char* const infinity = kWide ? "RLIM64_INFINITY" : "RLIM_INFINITY";
  for (int i = 0; i < 2; ++i) {
    out.printf(i == 0 ? "{rlim_cur=" : "rlim_max=");
    const long long v = (long long)r[i];
    if (r[i] == ~uint64_t(0)) out.printf("%s", infinity);
    else if (v > 1024 && v % 1024 == 0) out.printf("%lld*1024", v / 1024);
    else out.printf("%lld", v);
    out.printf(i == 0 ? ", " : "}");
  }
}

void PrintRusage(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint8_t r[144];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &r)) {
    out.printf("{...}");
    return;
  }
  out.printf("{");
  AppendTimePair(out, a);
  out.printf(", ");
  AppendTimePair(out, a + 16);
  long long f[14];
  for (uint32_t i = 0; i < 14; ++i) f[i] = (long long)Le64(r, 32 + 8 * i);
  out.printf(", ru_maxrss=%lld, ru_ixrss=%lld, ru_idrss=%lld, ru_isrss=%lld, ru_minflt=%lld, ru_majflt=%lld, "
             "ru_nswap=%lld, ru_inblock=%lld, ru_oublock=%lld, ru_msgsnd=%lld, ru_msgrcv=%lld, "
             "ru_nsignals=%lld, ru_nvcsw=%lld, ru_nivcsw=%lld}",
             f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13]);
}

// stat: the file type by name, the permission bits in octal, anything else (set-id and
// sticky bits, bits above 16) in decimal between them, and the size.
void PrintStat(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint8_t s[144];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &s)) {
    out.printf("{...}");
    return;
  }
  const uint32_t mode = Le32(s, 24), perm = mode & 0x1ff, extra = mode & 0xffff0e00u;
  const long long size = (long long)Le64(s, 48);
  const char* type = nullptr;
  switch (mode & 0xf000) {
    case 0x1000: type = "S_IFIFO"; break;
    case 0x2000: type = "S_IFCHR"; break;
    case 0x4000: type = "S_IFDIR"; break;
    case 0x6000: type = "S_IFBLK"; break;
    case 0x8000: type = "S_IFREG"; break;
    case 0xa000: type = "S_IFLNK"; break;
    case 0xc000: type = "S_IFSOCK"; break;
    default: break;
  }
  if (type == nullptr) out.printf("{st_mode=%d|0%o, st_size=%lld, ...}", int32_t(mode & 0xfffffe00u), perm, size);
  else if (extra == 0) out.printf("{st_mode=%s|0%o, st_size=%lld, ...}", type, perm, size);
  else out.printf("{st_mode=%s|%d|0%o, st_size=%lld, ...}", type, int32_t(extra), perm, size);
}

// A text field of a structure: quoted and escaped, never past the field's end.
void AppendField(lkv_StraceBuffer& out, const char* field, uint32_t size) {
  uint32_t n = 0;
  while (n < size && field[n] != 0) ++n;
  out.printf("\"");
  if (AppendEscapes(out, reinterpret_cast<const uint8_t*>(field), n)) out.printf("\"");
}

// utsname in its three sizes: the system and node names.
template <uint32_t kFields, uint32_t kFieldSize>
void PrintUtsname(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  char u[kFields * kFieldSize];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &u)) {
    out.printf("{...}");
    return;
  }
  out.printf("{sys=");
  AppendField(out, u, kFieldSize);
  out.printf(", node=");
  AppendField(out, u + kFieldSize, kFieldSize);
  out.printf(", ...}");
}

// A signal set: the names of its signals between brackets, cut with "... " where the room
// runs out.
void PrintSigset(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t set;
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &set)) {
    out.printf("[?]");
    return;
  }
  out.printf("[");
  bool kept = false;
  for (uint32_t n = 1; n <= 64; ++n) {
    if ((set & (uint64_t(1) << (n - 1))) == 0) continue;
    const uint32_t before = out.pos_;
    lkv_StracePrintSignalName(out, n, 0, false);
    if (out.room() <= (n < 64 ? 5u : 1u)) {
      out.pos_ = before;
      out.text_[before] = 0;
      out.printf("... ");
      out.printf("]");
      return;
    }
    out.printf(" ");
    kept = true;
  }
  if (kept) out.dropLast(1);
  out.printf("]");
}

// sigaction in the kernel's order (handler, flags, restorer, mask) and in the order with
// the mask second; both print the same text, the mask read again at its own address.
template <bool kMaskSecond>
void PrintSigaction(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t f[4];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &f)) {
    out.printf("{...}");
    return;
  }
  const uint32_t flags = kMaskSecond ? 2 : 1, restorer = kMaskSecond ? 3 : 2, mask = kMaskSecond ? 1 : 3;
  out.printf("{sa_handler=");
  NullOrHex(out, f[0]);
  out.printf(", sa_flags=");
  lkv_StracePrintNamed(out, 69, f[flags], 0);
  out.printf(", sa_restorer=");
  NullOrHex(out, f[restorer]);
  out.printf(", sa_mask=");
  PrintSigset(out, a + 8 * mask, 0, false);
  out.printf("}");
}

void PrintStack(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint8_t s[24];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &s)) {
    out.printf("{...}");
    return;
  }
  out.printf("{ss_sp=%llx, ss_flags=", (unsigned long long)Le64(s, 0));
  lkv_StracePrintNamed(out, 68, Le32(s, 8), 0);
  out.printf(", ss_size=%llu}", (unsigned long long)Le64(s, 16));
}

void PrintSigevent(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint8_t e[64];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &e)) {
    out.printf("{...}");
    return;
  }
  constexpr uint32_t kThread = 2, kThreadId = 4;
  const uint32_t signo = Le32(e, 8), notify = Le32(e, 12);
  out.printf("{");
  NullOrHex(out, Le64(e, 0));
  out.printf(", ");
  if (notify != 0) out.printf("%d", int32_t(signo));
  else lkv_StracePrintSignalName(out, uint64_t(int64_t(int32_t(signo))), 0, false);
  out.printf(", ");
  lkv_StracePrintNamed(out, 77, notify, 0);
  out.printf(", ");
  if (notify == kThreadId) {
    out.printf("{%d}", int32_t(Le32(e, 16)));
  } else if (notify == kThread) {
    out.printf("{");
    NullOrHex(out, Le64(e, 16));
    out.printf(", ");
    NullOrHex(out, Le64(e, 24));
    out.printf("}");
  } else {
    out.printf("{...}");
  }
  out.printf("}");
}

// A socket address; the companion is its length at entry and the address of the length at
// exit.
void PrintSockaddr(lkv_StraceBuffer& out, uint64_t a, uint64_t companion, bool at_exit) {
  constexpr uint32_t kMaxAddr = 110;
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  uint32_t length = uint32_t(companion);
  if (at_exit && (companion == 0 || !Fetch(companion, &length))) {
    out.printf("[?]");
    return;
  }
  // One byte more than the largest copy: a path given without its terminator keeps its last
  // character, and so does every abstract name.
  uint8_t s[kMaxAddr + 1];
  const uint32_t n = length < kMaxAddr ? length : kMaxAddr;
  if (length <= 1 || lkv_CopyFromGuest(a, s, n) != 0) {
    out.printf("[?]");
    return;
  }
  s[n] = 0;
  uint16_t family;
  qlibc_memcpy(&family, s, 2);
  if (family == 1) {
    if (n <= 2) {
      out.printf("{sa_family=AF_UNIX, [?]}");
      return;
    }
    const bool abstract = s[2] == 0 && n != 3;
    const char* path = reinterpret_cast<const char*>(s + (abstract ? 3 : 2));
    out.printf(abstract ? "{sa_family=AF_UNIX, sun_path=@" : "{sa_family=AF_UNIX, sun_path=");
    AppendField(out, path, n - (abstract ? 3 : 2));
    out.printf("}");
  } else if (family == 2) {
    if (n <= 7) out.printf("{sa_family=AF_INET, [?]}");
    else
      out.printf("{sa_family=AF_INET, sin_port=htons(%d), sin_addr=inet_addr(\"%u.%u.%u.%u\")}, %u}",
                 (s[2] << 8) | s[3], s[4], s[5], s[6], s[7], n);
  } else {
    out.printf("unknown (%d)", family);
  }
}

// Arrays of iovec, remote iovec, sembuf and pollfd; the companion is the element count.
// Each element is formatted apart and goes in whole or not at all.
enum class ArrayKind { kIovec, kRemoteIovec, kSembuf, kPollfd };
template <ArrayKind kKind>
void PrintArray(lkv_StraceBuffer& out, uint64_t a, uint64_t count, bool) {
  constexpr uint32_t kSize = kKind == ArrayKind::kPollfd ? 8 : kKind == ArrayKind::kSembuf ? 6 : 16;
  if (count == 0 || a == 0) {
    NullOrHex(out, count == 0 ? a : 0);
    return;
  }
  out.printf("[");
  for (uint64_t i = 0;; ++i) {
    uint8_t e[kSize];
    if (lkv_CopyFromGuest(a + i * kSize, e, kSize) != 0) {
      out.printf("???");
      break;
    }
    char text[kLkvStraceSlot];
    lkv_StraceBuffer element(text, sizeof text);
    if (kKind == ArrayKind::kIovec) {
      const uint64_t length = Le64(e, 8);
      element.printf("{");
      if (length >= kFirstError) element.printf("\"\"");
      else lkv_StracePrintBuffer(element, Le64(e, 0), length);
      element.printf(", %lld}", (long long)length);
    } else if (kKind == ArrayKind::kRemoteIovec) {
      element.printf("{");
      NullOrHex(element, Le64(e, 0));
      element.printf(", %lld}", (long long)Le64(e, 8));
    } else if (kKind == ArrayKind::kSembuf) {
      uint16_t num;
      int16_t op, flg;
      qlibc_memcpy(&num, e, 2);
      qlibc_memcpy(&op, e + 2, 2);
      qlibc_memcpy(&flg, e + 4, 2);
      element.printf("{%u, %d, ", num, op);
      lkv_StracePrintNamed(element, 60, uint64_t(int64_t(flg)), 0);
      element.printf("}");
    } else {
      element.printf("{fd=%u, events=", Le32(e, 0));
      lkv_StracePrintPollFlags(element, Le32(e, 4) & 0xffff);
      element.printf(", revents=");
      lkv_StracePrintPollFlags(element, Le32(e, 4) >> 16);
      element.printf("}");
    }
    if (element.pos_ + 7 >= out.room()) {
      out.printf("...");
      break;
    }
    out.printf("%s", text);
    if (i + 1 >= count) break;
    out.printf(", ");
  }
  out.printf("]");
}

// A message buffer; the companion is the text's size.
void PrintMsgbuf(lkv_StraceBuffer& out, uint64_t a, uint64_t size, bool) {
  int64_t type;
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &type)) {
    out.printf("{...}");
    return;
  }
  out.printf("{ %lld, ", (long long)type);
  if (size >= kFirstError) out.printf("\"\"");
  else lkv_StracePrintBuffer(out, a + 8, size);
  out.printf(" }");
}

// An fd set; the companion is nfds.
void PrintFdSet(lkv_StraceBuffer& out, uint64_t a, uint64_t nfds, bool) {
  uint64_t bits[16];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &bits)) {
    out.printf("[...]");
    return;
  }
  const int32_t n = int32_t(nfds) < 1024 ? int32_t(nfds) : 1024;
  bool printed = false;
  out.printf("[");
  for (int32_t d = 0; d < n; ++d) {
    if (out.room() <= 6) {
      out.printf(printed ? " ..." : "...");
      break;
    }
    if (bits[d / 64] & (uint64_t(1) << (d % 64))) {
      out.printf(printed ? " %d" : "%d", d);
      printed = true;
    }
  }
  out.printf("]");
}

// wait4's status; the companion is the call's result.
void PrintWaitStatus(lkv_StraceBuffer& out, uint64_t a, uint64_t result, bool) {
  uint32_t s;
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (result >= kFirstError || !Fetch(a, &s)) {
    out.printf("0x%llx", (unsigned long long)a);
    return;
  }
  uint32_t rest;
  if ((s & 0xff) == 0x7f) {
    out.printf("[{WIFSTOPPED(s) && WSTOPSIG(s) == ");
    lkv_StracePrintSignalName(out, (s >> 8) & 0xff, 0, false);
    out.printf("}");
    rest = s & 0xffff0080u;
  } else if ((int8_t(uint8_t((s & 0x7f) + 1)) >> 1) > 0) {
    // ((s & 0x7f) + 1) as a signed byte, halved: above 0 for signals 1 to 0x7e, 63 and 64
    // among them.
    out.printf("[{WIFSIGNALED(s) && WTERMSIG(s) == ");
    lkv_StracePrintSignalName(out, s & 0x7f, 0, false);
    out.printf((s & 0x80) ? " && WCOREDUMP(s)}" : "}");
    rest = s & 0xffffff00u;
  } else if ((s & 0x7f) == 0) {
    out.printf("[{WIFEXITED(s) && WEXITSTATUS(s) == %d}", (s >> 8) & 0xff);
    rest = s & 0xffff00ffu;
  } else {
    out.printf("[0x%x]", s);
    return;
  }
  if (rest == 0) out.printf("]");
  else out.printf(" | 0x%x]", rest);
}

// The old mmap's argument block, without braces.
void PrintMmapBlock(lkv_StraceBuffer& out, uint64_t a, uint64_t, bool) {
  uint64_t m[6];
  if (a == 0) {
    out.printf("NULL");
    return;
  }
  if (!Fetch(a, &m)) {
    out.printf("{...}");
    return;
  }
  NullOrHex(out, m[0]);
  out.printf(", %d, ", int32_t(m[1]));
  lkv_StracePrintNamed(out, 35, m[2], 0);
  out.printf(", ");
  lkv_StracePrintNamed(out, 36, m[3], 0);
  out.printf(", %d, %d", int32_t(m[4]), int32_t(m[5]));
}

}  // namespace

void lkv_StracePrintBuffer(lkv_StraceBuffer& out, uint64_t address, uint64_t length) {
  if (length == 0) {
    out.printf("\"\"");
    return;
  }
  const uint32_t n = length < kBufferShown ? uint32_t(length) : kBufferShown;
  uint8_t bytes[kBufferShown];
  if (lkv_CopyFromGuest(address, bytes, n) != 0) {
    out.printf("???");
    return;
  }
  out.printf("\"");
  if (!AppendEscapes(out, bytes, n)) return;
  out.printf(length <= kBufferShown ? "\"" : "\"...");
}

#define N(i) PrintNamed<i>
const lkv_StracePrinter gLkvStracePrinters[kLkvStracePrinterCount] = {
    PrintNothing,        // 0
    PrintRaw,            // 1
    PrintInt,            // 2
    PrintLong,           // 3
    PrintHalves,         // 4
    PrintMarker,         // 5
    PrintPointer,        // 6
    PrintHex,            // 7
    PrintPage,           // 8
    PrintHandler,        // 9
    PrintInt,            // 10 file descriptor
    PrintDirFd,          // 11
    PrintId16,           // 12
    PrintPtrId16,        // 13
    PrintIdClamped,      // 14
    PrintIpcKey,         // 15
    PrintArchPrctlAddr,  // 16
    PrintWaitStatus,     // 17
    PrintPtr32,          // 18
    PrintPtr64Hex,       // 19
    PrintPtr64Dec,       // 20
    PrintString,         // 21
    PrintString,         // 22 path
    PrintBufferArg,      // 23
    PrintStringVector,   // 24
    PrintIntPair,        // 25
    PrintSigset,         // 26
    PrintSigset,         // 27
    PrintArray<ArrayKind::kIovec>,        // 28
    PrintArray<ArrayKind::kRemoteIovec>,  // 29
    PrintArray<ArrayKind::kSembuf>,       // 30
    PrintMsgbuf,         // 31
    PrintArray<ArrayKind::kPollfd>,       // 32
    PrintFdSet,          // 33
    // 34-91: flag sets, modes, clone and IPC flags, enumerations, signals, socket types and
    // options, ioctl requests.
    N(34), N(35), N(36), N(37), N(38), N(39), N(40), N(41), N(42), N(43), N(44), N(45),
    N(46), N(47), N(48), N(49), N(50), N(51), N(52), N(53), N(54), N(55), N(56), N(57),
    N(58), N(59), N(60), N(61), N(62), N(63), N(64), N(65), N(66), N(67), N(68), N(69),
    N(70), N(71), N(72), N(73), N(74), N(75), N(76), N(77), N(78), N(79), N(80), N(81),
    N(82), N(83), N(84), N(85), N(86), N(87), N(88), N(89), N(90), N(91),
    PrintUtsname<6, 65>,  // 92
    PrintUtsname<5, 65>,  // 93
    PrintUtsname<5, 9>,   // 94
    PrintMmapBlock,      // 95
    PrintRlimit<false>,  // 96
    PrintRlimit<true>,   // 97
    PrintTime,           // 98 timespec
    PrintTimes2,         // 99 two timespec
    PrintTime,           // 100 timeval
    PrintTimes2,         // 101 two timeval
    PrintTimezone,       // 102
    PrintSysinfo,        // 103
    PrintRusage,         // 104
    PrintInterval,       // 105 itimerval
    PrintInterval,       // 106 itimerspec
    PrintSigevent,       // 107
    PrintSockaddr,       // 108
    PrintTms,            // 109
    PrintStack,          // 110
    PrintSigaction<true>,   // 111
    PrintSigaction<false>,  // 112
    PrintStat,           // 113
};
#undef N
