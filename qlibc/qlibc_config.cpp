// The configuration-value reader.
#include "qlibc/qlibc_fatal.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlibc/qlibc_system.h"

namespace {

constexpr int kEFBig = 27;

// The value of the first line that starts with name followed by "=", or null. A name
// inside another setting's name or value never matches.
char* FindSetting(char* text, const char* name) {
  size_t n = qlibc_strlen(name);
  for (char* line = text; *line != 0;) {
    size_t i = 0;
    while (i < n && line[i] == name[i]) ++i;
    if (i == n && line[n] == '=') return line + n + 1;
    while (*line != 0 && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return nullptr;
}

}  // namespace

extern "C" int qlibc_ReadConfigValue(const char* path, const char* name, char* buffer,
                                     size_t size) {
  int fd = qlibc_open(path, QLIBC_O_RDONLY, 0);
  if (fd < 0) return -qlibc_errno();
  qlibc_KernelStat st;
  if (qlibc_fstat(fd, &st) < 0) {
    int err = qlibc_errno();
    qlibc_close(fd);
    return -err;
  }
  if (st.st_size < 0 || uint64_t(st.st_size) > kQlibcConfigMaxFile) {
    qlibc_close(fd);
    return -kEFBig;
  }
  char text[kQlibcConfigMaxFile + 1];
  long got = qlibc_read(fd, text, size_t(st.st_size));
  int err = qlibc_errno();
  qlibc_close(fd);
  if (got < 0) return -err;
  text[got] = 0;

  char* value = FindSetting(text, name);
  if (value == nullptr) return kQlibcConfigNotFound;
  size_t len = 0;
  while (value[len] != 0 && value[len] != '\n') ++len;
  value[len] = 0;
  if (len + 1 > size)
    zor_Error("qlibc_misc", 210, "Buffer is too small to keep value: %zu, %s(%zu)\n", size, value,
              len);
  char* out = buffer;
  for (size_t i = 0; i < len; ++i)
    if (value[i] != '\'' && value[i] != '"') *out++ = value[i];
  *out = 0;
  return 0;
}
