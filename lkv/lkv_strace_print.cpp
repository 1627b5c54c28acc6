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

void PrintSignalName(lkv_StraceBuffer& out, uint64_t v, uint64_t c, bool e) { lkv_StracePrintSignalName(out, v, c, e); }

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

void lkv_StracePrintSignalName(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  static const char* const kNames[32] = {
      "SIGPSEUDO", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  if (v < 32) out.printf("%s", kNames[v]);
  else if (v <= 64) out.printf("SIGRT%d", int(v));
  else out.printf("???");
}

// Indexes whose printers come with the flag, enumeration and structure printers print the
// value as index 7 does until then.
#define P_HEX PrintHex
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
    P_HEX,               // 17 wait status
    PrintPtr32,          // 18
    PrintPtr64Hex,       // 19
    PrintPtr64Dec,       // 20
    PrintString,         // 21
    PrintString,         // 22 path
    PrintBufferArg,      // 23
    PrintStringVector,   // 24
    PrintIntPair,        // 25
    // 26-33: signal sets, iovec, remote iovec, sembuf, message buffer, pollfd, fd set.
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    // 34-69: flag sets.
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    // 70, 71: enumerations.
    P_HEX, P_HEX,
    PrintSignalName,     // 72
    // 73-90: enumerations.
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    P_HEX,               // 91 ioctl request
    // 92-113: structures.
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
    P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX, P_HEX,
};
#undef P_HEX
