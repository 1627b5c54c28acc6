#pragma once
// Memory, string and character-class routines of the runtime library.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* qlibc_memcpy(void* dst, const void* src, size_t n);
void* qlibc_memmove(void* dst, const void* src, size_t n);
void qlibc_CopyForward(void* dst, const void* src, size_t n);
void qlibc_CopyBackward(void* dst, const void* src, size_t n);
void* qlibc_memset(void* p, int c, size_t n);
void qlibc_bzero(void* p, size_t n);
int qlibc_memcmp(const void* a, const void* b, size_t n);
int qlibc_strcmp(const char* a, const char* b);
size_t qlibc_strlen(const char* s);
char* qlibc_strcpy(char* dst, const char* src);
char* qlibc_strstr(const char* text, const char* pattern);

}  // extern "C"

// Character classes, indexed by character + 1 so that EOF (-1) has its own entry.
enum : uint8_t {
  QLIBC_CT_UPPER = 0x01,
  QLIBC_CT_LOWER = 0x02,
  QLIBC_CT_DIGIT = 0x04,
  QLIBC_CT_SPACE = 0x08,
  QLIBC_CT_PUNCT = 0x10,
  QLIBC_CT_CNTRL = 0x20,
  QLIBC_CT_HEX = 0x40,
  QLIBC_CT_BLANK = 0x80,
};
struct qlibc_CharClassTable {
  uint8_t v[257];
  static constexpr uint8_t classOf(int c) {
    uint8_t k = 0;
    if (c >= 'A' && c <= 'Z') k |= QLIBC_CT_UPPER;
    if (c >= 'a' && c <= 'z') k |= QLIBC_CT_LOWER;
    if (c >= '0' && c <= '9') k |= QLIBC_CT_DIGIT;
    if (c == ' ' || (c >= '\t' && c <= '\r')) k |= QLIBC_CT_SPACE;
    if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
        (c >= '{' && c <= '~'))
      k |= QLIBC_CT_PUNCT;
    if ((c >= 0 && c < 0x20) || c == 0x7f) k |= QLIBC_CT_CNTRL;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) k |= QLIBC_CT_HEX;
    if (c == ' ') k |= QLIBC_CT_BLANK;
    return k;
  }
  constexpr qlibc_CharClassTable() : v() {
    for (int i = 0; i < 257; ++i) v[i] = classOf(i - 1);
  }
};
inline constexpr qlibc_CharClassTable kQlibcCharClasses{};
static_assert(kQlibcCharClasses.v[0] == 0);
static_assert(kQlibcCharClasses.v['\t' + 1] == 0x28 && kQlibcCharClasses.v[' ' + 1] == 0x88);
static_assert(kQlibcCharClasses.v['A' + 1] == 0x41 && kQlibcCharClasses.v['a' + 1] == 0x42);
static_assert(kQlibcCharClasses.v[0x80 + 1] == 0 && kQlibcCharClasses.v[0xff + 1] == 0);

// c is a character as unsigned char, or -1 (EOF).
inline unsigned qlibc_CharClass(int c) { return kQlibcCharClasses.v[unsigned(c + 1) % 257]; }
inline bool qlibc_isupper(int c) { return qlibc_CharClass(c) & QLIBC_CT_UPPER; }
inline bool qlibc_islower(int c) { return qlibc_CharClass(c) & QLIBC_CT_LOWER; }
inline bool qlibc_isalpha(int c) { return qlibc_CharClass(c) & (QLIBC_CT_UPPER | QLIBC_CT_LOWER); }
inline bool qlibc_isdigit(int c) { return qlibc_CharClass(c) & QLIBC_CT_DIGIT; }
inline bool qlibc_isalnum(int c) {
  return qlibc_CharClass(c) & (QLIBC_CT_UPPER | QLIBC_CT_LOWER | QLIBC_CT_DIGIT);
}
inline bool qlibc_isxdigit(int c) { return qlibc_CharClass(c) & (QLIBC_CT_DIGIT | QLIBC_CT_HEX); }
inline bool qlibc_isspace(int c) { return qlibc_CharClass(c) & QLIBC_CT_SPACE; }
inline bool qlibc_ispunct(int c) { return qlibc_CharClass(c) & QLIBC_CT_PUNCT; }
inline bool qlibc_iscntrl(int c) { return qlibc_CharClass(c) & QLIBC_CT_CNTRL; }
inline bool qlibc_isprint(int c) {
  return qlibc_CharClass(c) &
         (QLIBC_CT_UPPER | QLIBC_CT_LOWER | QLIBC_CT_DIGIT | QLIBC_CT_PUNCT | QLIBC_CT_BLANK);
}
inline int qlibc_toupper(int c) { return qlibc_islower(c) ? c - 'a' + 'A' : c; }
inline int qlibc_tolower(int c) { return qlibc_isupper(c) ? c - 'A' + 'a' : c; }
