// The C library's string functions on short and medium strings: length, copy, compare,
// search, formatting.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Only the sign of a comparison is defined; its size differs between C libraries.
static int Sign(int v) { return (v > 0) - (v < 0); }

int main(void) {
  static char words[256][48];
  static char buf[4096];
  uint32_t sum = 0;
  for (int i = 0; i < 256; ++i) snprintf(words[i], sizeof words[i], "word-%d-%x-tail%d", i * 37, i * 2654435761u, i % 7);
  for (int round = 0; round < 60; ++round) {
    buf[0] = 0;
    size_t len = 0;
    for (int i = 0; i < 256; i += 3) {
      const size_t n = strlen(words[i]);
      if (len + n + 2 >= sizeof buf) break;
      memcpy(buf + len, words[i], n);
      len += n;
      buf[len++] = ' ';
      buf[len] = 0;
    }
    for (int i = 0; i < 256; ++i) {
      sum += (uint32_t)Sign(strcmp(words[i], words[(i * 5 + round) & 255])) & 3;
      const char* p = strchr(words[i], '-');
      sum += p ? (uint32_t)(p - words[i]) : 0;
      p = strstr(buf, words[(i + round) & 255]);
      sum += p ? (uint32_t)(p - buf) & 15 : 1;
    }
    char tmp[64];
    for (int i = 0; i < 64; ++i) {
      strcpy(tmp, words[(i * 3 + round) & 255]);
      strcat(tmp, "!");
      sum += (uint32_t)strlen(tmp) + (uint32_t)Sign(strncmp(tmp, words[i], 6));
    }
  }
  return (int)(sum & 0x7F);
}
