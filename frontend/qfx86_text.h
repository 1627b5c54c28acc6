#pragma once
// A minimal text sink for the x86 instruction printer: appends to a caller's buffer,
// always NUL-terminated, and drops what does not fit (the overflow is recorded). A line is
// formatted here and then handed to the logger's printer whole; the sink has no C library
// or logger behind it, so host-built tools and tests format with it directly.

#include <stdint.h>

struct qfx86_TextSink {
  char* buf;
  uint32_t cap;  // bytes in buf, including the terminating NUL
  uint32_t len;
  bool overflow;
};

inline void qfx86_SinkInit(qfx86_TextSink* s, char* buf, uint32_t cap) {
  s->buf = buf;
  s->cap = cap;
  s->len = 0;
  s->overflow = false;
  if (cap) buf[0] = '\0';
}

void qfx86_SinkPutc(qfx86_TextSink* s, char c);
void qfx86_SinkPuts(qfx86_TextSink* s, const char* str);
// Lower-case hexadecimal without prefix, at least minDigits digits ("%0*llx").
void qfx86_SinkPutHex(qfx86_TextSink* s, uint64_t v, int minDigits);
void qfx86_SinkPutDec(qfx86_TextSink* s, uint32_t v);
