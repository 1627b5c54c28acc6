// The printf engine: integers, characters, strings and pointers, written to a stream as a
// list of pieces that point into the format, the arguments and a few constant fill
// strings, so that nothing is copied on the way to the descriptor.
#include <limits.h>

#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_sys.h"

namespace {

constexpr int kPieceMax = 8;
constexpr int kConvBufSize = 100;
constexpr int kFillSize = 16;
constexpr int kFrameArgs = 8;
constexpr int kMinMappedTypes = 4096;

constexpr char kBlanks[kFillSize + 1] = "                ";
constexpr char kZeros[kFillSize + 1] = "0000000000000000";
static_assert(sizeof kBlanks == kFillSize + 1 && sizeof kZeros == kFillSize + 1);
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kNull[] = "(null)";

enum : unsigned {
  kAlt = 1,
  kLeft = 2,
  kZeroPad = 4,
};

// Argument widths the length modifiers select; l, ll, q, j, t and z are all 64 bits.
enum Length : uint8_t { kLenInt, kLenChar, kLenShort, kLen64 };

// What a position of the argument list holds, as far as fetching it is concerned.
enum ArgType : uint8_t { kArgUnused, kArgInt, kArgLong, kArgPointer };

struct Engine {
  qlibc_FILE* fp;
  qlibc_Piece pieces[kPieceMax];
  qlibc_PieceList list;
  va_list ap;
  va_list original;  // the list as the caller passed it, for the positional pre-scan
  int nextArg;       // 1-based position of the next argument
  int64_t* args;     // the positional argument table once a format uses n$ forms
  size_t argsMapped; // bytes of an argument table mapping, 0 for the frame's
  int64_t frameArgs[kFrameArgs];
  uint8_t frameTypes[kFrameArgs];
};

bool Flush(Engine& e) { return qlibc_FlushPrintBuffer(e.fp, &e.list) == 0; }

bool Print(Engine& e, const void* p, size_t n) {
  if (n == 0) return true;
  e.pieces[e.list.count++] = {p, n};
  e.list.total += n;
  if (e.list.count >= kPieceMax) return Flush(e);
  return true;
}

bool Pad(Engine& e, int64_t n, const char* fill) {
  for (; n > kFillSize; n -= kFillSize)
    if (!Print(e, fill, kFillSize)) return false;
  return n <= 0 || Print(e, fill, size_t(n));
}

// Appends a decimal digit to a number of the format; false past INT_MAX.
inline bool AppendDigit(int& value, char ch) {
  if (value > INT_MAX / 10) return false;
  value *= 10;
  if (value > INT_MAX - (ch - '0')) return false;
  value += ch - '0';
  return true;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int32_t NextInt(Engine& e) {
  if (e.args != nullptr) return int32_t(e.args[e.nextArg++]);
  ++e.nextArg;
  return va_arg(e.ap, int);
}

int64_t NextLong(Engine& e) {
  if (e.args != nullptr) return e.args[e.nextArg++];
  ++e.nextArg;
  return va_arg(e.ap, long long);
}

void* NextPointer(Engine& e) {
  if (e.args != nullptr) return reinterpret_cast<void*>(e.args[e.nextArg++]);
  ++e.nextArg;
  return va_arg(e.ap, void*);
}

int64_t NextSigned(Engine& e, Length len) {
  switch (len) {
    case kLenChar: return int8_t(NextInt(e));
    case kLenShort: return int16_t(NextInt(e));
    case kLen64: return NextLong(e);
    default: return NextInt(e);
  }
}

uint64_t NextUnsigned(Engine& e, Length len) {
  switch (len) {
    case kLenChar: return uint8_t(NextInt(e));
    case kLenShort: return uint16_t(NextInt(e));
    case kLen64: return uint64_t(NextLong(e));
    default: return uint32_t(NextInt(e));
  }
}

void* MapTable(size_t bytes) {
  long r = qlibc_mmap(nullptr, bytes, QLIBC_PROT_READ | QLIBC_PROT_WRITE,
                      QLIBC_MAP_PRIVATE | QLIBC_MAP_ANONYMOUS, -1, 0);
  return r == -1 ? nullptr : reinterpret_cast<void*>(r);
}

}  // namespace

extern "C" {

// Enlarges the positional type table so that it holds position `need`; the table
// doubles, to at least 4096 entries and at least to the position itself.
int qlibc_GrowTypeTable(uint8_t** table, int* size, uint8_t* frameTable, int need) {
  int64_t grown = int64_t(*size) * 2;
  if (grown < kMinMappedTypes) grown = kMinMappedTypes;
  if (grown < int64_t(need) + 1) grown = int64_t(need) + 1;
  auto* fresh = static_cast<uint8_t*>(MapTable(size_t(grown)));
  if (fresh == nullptr) return -1;
  qlibc_memcpy(fresh, *table, size_t(*size));
  qlibc_bzero(fresh + *size, size_t(grown - *size));
  if (*table != frameTable) qlibc_munmap(*table, size_t(*size));
  *table = fresh;
  *size = int(grown);
  return 0;
}

// Scans the whole format for the type of every argument position, then fetches all the
// arguments from the start of the list into the argument table.
int qlibc_FindArguments(const char* format, Engine* e) {
  uint8_t* types = e->frameTypes;
  int typeSize = kFrameArgs;
  qlibc_bzero(types, kFrameArgs);
  int next = 1, highest = 0;
  auto addType = [&](int position, ArgType t) {
    if (position >= typeSize && qlibc_GrowTypeTable(&types, &typeSize, e->frameTypes, position) != 0)
      return false;
    types[position] = t;
    if (position > highest) highest = position;
    return true;
  };
  // An asterisk takes an int from the next position or from the n$ that follows it.
  auto addAsterisk = [&](const char*& fmt) {
    const char* cp = fmt;
    int n = 0;
    while (IsDigit(*cp)) {
      if (!AppendDigit(n, *cp++)) {
        qlibc_errno() = QLIBC_ENOMEM;
        return false;
      }
    }
    if (*cp == '$') {
      fmt = cp + 1;
      return addType(n, kArgInt);
    }
    return addType(next++, kArgInt);
  };

  bool ok = true;
  const char* fmt = format;
  for (;;) {
    while (*fmt != 0 && *fmt != '%') ++fmt;
    if (*fmt == 0) break;
    ++fmt;
    Length len = kLenInt;
    char ch;
  flag:
    ch = *fmt++;
  again:
    switch (ch) {
      case ' ': case '#': case '\'': case '-': case '+': case '0':
        goto flag;
      case '*':
        if (!(ok = addAsterisk(fmt))) goto done;
        goto flag;
      case '.':
        if ((ch = *fmt++) == '*') {
          if (!(ok = addAsterisk(fmt))) goto done;
          goto flag;
        }
        while (IsDigit(ch)) ch = *fmt++;
        goto again;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        int n = 0;
        do {
          if (!AppendDigit(n, ch)) {
            qlibc_errno() = QLIBC_ENOMEM;
            ok = false;
            goto done;
          }
          ch = *fmt++;
        } while (IsDigit(ch));
        if (ch == '$') {
          next = n;
          goto flag;
        }
        goto again;
      }
      case 'h':
        len = len == kLenShort ? kLenChar : kLenShort;
        goto flag;
      case 'l': case 'q': case 'j': case 't': case 'z':
        len = kLen64;
        goto flag;
      case 'c':
        ok = addType(next++, kArgInt);
        break;
      case 'D': case 'O': case 'U':
        ok = addType(next++, kArgLong);
        break;
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        ok = addType(next++, len == kLen64 ? kArgLong : kArgInt);
        break;
      case 'n': case 'p': case 's':
        ok = addType(next++, kArgPointer);
        break;
      case 0:
        goto done;
      default:
        break;
    }
    if (!ok) goto done;
  }
done:
  if (ok) {
    if (highest < kFrameArgs) {
      e->args = e->frameArgs;
    } else {
      size_t bytes = (size_t(highest) + 1) * sizeof(int64_t);
      e->args = static_cast<int64_t*>(MapTable(bytes));
      if (e->args == nullptr) {
        ok = false;
      } else {
        e->argsMapped = bytes;
      }
    }
  }
  if (ok) {
    e->args[0] = 0;
    va_list ap;
    va_copy(ap, e->original);
    for (int n = 1; n <= highest; ++n) {
      switch (types[n]) {
        case kArgLong: e->args[n] = va_arg(ap, long long); break;
        case kArgPointer: e->args[n] = reinterpret_cast<int64_t>(va_arg(ap, void*)); break;
        default: e->args[n] = va_arg(ap, int); break;
      }
    }
    va_end(ap);
  }
  if (types != e->frameTypes) qlibc_munmap(types, size_t(typeSize));
  return ok ? 0 : -1;
}

int qlibc_FlushPrintBuffer(qlibc_FILE* fp, qlibc_PieceList* list) {
  int r = 0;
  if (list->total != 0) {
    if (gQlibcStdioReady == 0) qlibc_InitStdio();
    if (((fp->flags_ & kQlibcStreamWriting) == 0 || fp->base_ == nullptr) && qlibc_WriteSetup(fp) != 0) {
      qlibc_errno() = QLIBC_EBADF;
      r = -1;
    } else {
      r = qlibc_WriteVectored(fp, list);
    }
  }
  list->count = 0;
  list->total = 0;
  return r;
}

int qlibc_vfprintf(qlibc_FILE* fp, const char* format, va_list ap) {
  if (((fp->flags_ & kQlibcStreamWriting) == 0 || fp->base_ == nullptr) && qlibc_WriteSetup(fp) != 0) {
    qlibc_errno() = QLIBC_EBADF;
    return -1;
  }
  Engine e;
  e.fp = fp;
  e.list = {e.pieces, 0, 0};
  va_copy(e.ap, ap);
  va_copy(e.original, ap);
  e.nextArg = 1;
  e.args = nullptr;
  e.argsMapped = 0;

  int64_t ret = 0;
  bool failed = false;
  const char* fmt = format;
  char buf[kConvBufSize];
  char sign;
  char prefix[2];
  for (;;) {
    const char* text = fmt;
    while (*fmt != 0 && *fmt != '%') ++fmt;
    if (fmt != text) {
      size_t n = size_t(fmt - text);
      if (n > size_t(INT_MAX - ret)) goto overflow;
      if (!Print(e, text, n)) goto error;
      ret += int64_t(n);
    }
    if (*fmt == 0) break;
    ++fmt;

    {
      unsigned flags = 0;
      int width = 0, prec = -1, dprec = 0;
      Length len = kLenInt;
      const char* cp = buf;
      int64_t size = 0;
      uint64_t uval = 0;
      int base = 10;
      const char* digits = kLowerDigits;
      char ch;
      sign = 0;
      prefix[1] = 0;

      // Reads the int of an asterisk, from the n$ position that follows it if there is one.
      auto asterisk = [&](int& value) {
        const char* p = fmt;
        int n = 0;
        while (IsDigit(*p)) {
          if (!AppendDigit(n, *p++)) {
            qlibc_errno() = QLIBC_ENOMEM;
            return false;
          }
        }
        if (*p == '$') {
          if (e.args == nullptr && qlibc_FindArguments(format, &e) != 0) return false;
          int hold = e.nextArg;
          e.nextArg = n;
          value = NextInt(e);
          e.nextArg = hold;
          fmt = p + 1;
        } else {
          value = NextInt(e);
        }
        return true;
      };

    flag:
      ch = *fmt++;
    again:
      switch (ch) {
        case ' ':
          if (sign == 0) sign = ' ';
          goto flag;
        case '#':
          flags |= kAlt;
          goto flag;
        case '\'':
          goto flag;
        case '*':
          if (!asterisk(width)) goto error;
          if (width >= 0) goto flag;
          if (width == INT_MIN) goto overflow;
          width = -width;
          [[fallthrough]];
        case '-':
          flags |= kLeft;
          goto flag;
        case '+':
          sign = '+';
          goto flag;
        case '.':
          if ((ch = *fmt++) == '*') {
            if (!asterisk(prec)) goto error;
            if (prec < 0) prec = -1;
            goto flag;
          }
          prec = 0;
          while (IsDigit(ch)) {
            if (!AppendDigit(prec, ch)) goto overflow;
            ch = *fmt++;
          }
          goto again;
        case '0':
          flags |= kZeroPad;
          goto flag;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
          int n = 0;
          do {
            if (!AppendDigit(n, ch)) goto overflow;
            ch = *fmt++;
          } while (IsDigit(ch));
          if (ch == '$') {
            e.nextArg = n;
            if (e.args == nullptr && qlibc_FindArguments(format, &e) != 0) goto error;
            goto flag;
          }
          width = n;
          goto again;
        }
        case 'h':
          len = len == kLenShort ? kLenChar : kLenShort;
          goto flag;
        case 'l': case 'q': case 'j': case 't': case 'z':
          len = kLen64;
          goto flag;
        case 'c':
          buf[0] = char(NextInt(e));
          cp = buf;
          size = 1;
          sign = 0;
          break;
        case 'D':
          len = kLen64;
          [[fallthrough]];
        case 'd':
        case 'i': {
          int64_t v = NextSigned(e, len);
          if (v < 0) {
            uval = 0 - uint64_t(v);
            sign = '-';
          } else {
            uval = uint64_t(v);
          }
          base = 10;
          goto number;
        }
        case 'n': {
          void* p = NextPointer(e);
          switch (len) {
            case kLenChar: *static_cast<int8_t*>(p) = int8_t(ret); break;
            case kLenShort: *static_cast<int16_t*>(p) = int16_t(ret); break;
            case kLen64: *static_cast<int64_t*>(p) = ret; break;
            default: *static_cast<int32_t*>(p) = int32_t(ret); break;
          }
          continue;
        }
        case 'O':
          len = kLen64;
          [[fallthrough]];
        case 'o':
          uval = NextUnsigned(e, len);
          base = 8;
          goto noSign;
        case 'p':
          uval = reinterpret_cast<uintptr_t>(NextPointer(e));
          base = 16;
          prefix[1] = 'x';
          goto noSign;
        case 's': {
          const char* s = static_cast<const char*>(NextPointer(e));
          if (s == nullptr) s = kNull;
          size_t n = 0;
          if (prec >= 0) {
            while (n < size_t(prec) && s[n] != 0) ++n;
          } else {
            n = qlibc_strlen(s);
            if (n > size_t(INT_MAX)) goto overflow;
          }
          cp = s;
          size = int64_t(n);
          sign = 0;
          break;
        }
        case 'U':
          len = kLen64;
          [[fallthrough]];
        case 'u':
          uval = NextUnsigned(e, len);
          base = 10;
          goto noSign;
        case 'X':
          digits = kUpperDigits;
          [[fallthrough]];
        case 'x':
          uval = NextUnsigned(e, len);
          base = 16;
          if ((flags & kAlt) != 0 && uval != 0) prefix[1] = ch;
          goto noSign;
        case 0:
          goto done;
        default:
          // Anything else, the percent sign included, stands for itself.
          buf[0] = ch;
          cp = buf;
          size = 1;
          sign = 0;
          break;
        noSign:
          sign = 0;
        number: {
          if ((dprec = prec) >= 0) flags &= ~kZeroPad;
          char* end = buf + kConvBufSize;
          char* p = end;
          if (uval != 0 || prec != 0 || ((flags & kAlt) != 0 && base == 8)) {
            switch (base) {
              case 10:
                do {
                  *--p = char('0' + uval % 10);
                  uval /= 10;
                } while (uval != 0);
                break;
              case 8:
                do {
                  *--p = char('0' + (uval & 7));
                  uval >>= 3;
                } while (uval != 0);
                if ((flags & kAlt) != 0 && *p != '0') *--p = '0';
                break;
              default:
                do {
                  *--p = digits[uval & 15];
                  uval >>= 4;
                } while (uval != 0);
                break;
            }
          }
          cp = p;
          size = end - p;
          break;
        }
      }

      // Assemble the field: blanks, sign, prefix, zeros to the width, zeros to the
      // precision, the content, blanks on the right.
      int64_t realSize = dprec > size ? dprec : size;
      if (sign != 0) ++realSize;
      if (prefix[1] != 0) realSize += 2;
      int64_t fieldSize = width > realSize ? width : realSize;
      if (fieldSize > INT_MAX - ret) goto overflow;
      if ((flags & (kLeft | kZeroPad)) == 0 && !Pad(e, width - realSize, kBlanks)) goto error;
      if (sign != 0 && !Print(e, &sign, 1)) goto error;
      if (prefix[1] != 0) {
        prefix[0] = '0';
        if (!Print(e, prefix, 2)) goto error;
      }
      if ((flags & (kLeft | kZeroPad)) == kZeroPad && !Pad(e, width - realSize, kZeros)) goto error;
      if (!Pad(e, dprec - size, kZeros)) goto error;
      if (!Print(e, cp, size_t(size))) goto error;
      if ((flags & kLeft) != 0 && !Pad(e, width - realSize, kBlanks)) goto error;
      ret += fieldSize;
      if (!Flush(e)) goto error;
      continue;
    }
  }
done:
  if (!Flush(e)) failed = true;
  goto finish;
overflow:
  qlibc_errno() = QLIBC_ENOMEM;
error:
  failed = true;
  e.list.count = 0;
  e.list.total = 0;
finish:
  va_end(e.ap);
  va_end(e.original);
  if (e.argsMapped != 0) qlibc_munmap(e.args, e.argsMapped);
  if (failed || (fp->flags_ & kQlibcStreamError) != 0) return -1;
  return int(ret);
}

}  // extern "C"

namespace {

// Formats into caller memory through a string stream on the stack: text beyond `space`
// bytes is dropped, and a NUL always follows what was stored.
int StringPrintf(char* buf, int32_t space, const char* format, va_list ap) {
  qlibc_StreamExt ext{};
  qlibc_FILE f;
  f.position_ = reinterpret_cast<uint8_t*>(buf);
  f.readCount_ = 0;
  f.writeSpace_ = space;
  f.flags_ = int16_t(kQlibcStreamWriting | kQlibcStreamString);
  f.fd_ = -1;
  f.base_ = reinterpret_cast<uint8_t*>(buf);
  f.size_ = space;
  f.lineBufSize_ = 0;
  f.cookie_ = &f;
  f.close_ = nullptr;
  f.read_ = nullptr;
  f.seek_ = nullptr;
  f.write_ = nullptr;
  f.ext_ = &ext;
  f.savedPosition_ = nullptr;
  f.savedReadCount_ = 0;
  f.fdOffset_ = 0;
  int r = qlibc_vfprintf(&f, format, ap);
  *f.position_ = 0;
  return r;
}

}  // namespace

extern "C" {

int qlibc_fprintf(qlibc_FILE* fp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qlibc_vfprintf(fp, format, ap);
  va_end(ap);
  return r;
}

int qlibc_vsnprintf(char* buf, size_t size, const char* format, va_list ap) {
  char dummy;
  if (size == 0) return StringPrintf(&dummy, 0, format, ap);
  if (size > size_t(INT_MAX)) size = size_t(INT_MAX);
  return StringPrintf(buf, int32_t(size - 1), format, ap);
}

int qlibc_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qlibc_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return r;
}

int qlibc_sprintf(char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = StringPrintf(buf, INT_MAX, format, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
