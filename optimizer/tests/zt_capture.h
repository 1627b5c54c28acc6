#pragma once
// A qlibc stream whose writes land in a string, for tests of the printers and dumps.
#include <functional>
#include <string>

#include "qlibc/qlibc_stdio.h"

class zt_CaptureStream {
 public:
  zt_CaptureStream() {
    file_.flags_ = kQlibcStreamWriting | kQlibcStreamUnbuffered;
    file_.fd_ = -1;
    file_.cookie_ = &text_;
    file_.write_ = [](void* cookie, const char* buf, int n) {
      static_cast<std::string*>(cookie)->append(buf, size_t(n));
      return n;
    };
    file_.ext_ = &ext_;
  }
  zt_CaptureStream(const zt_CaptureStream&) = delete;
  zt_CaptureStream& operator=(const zt_CaptureStream&) = delete;
  qlibc_FILE* file() { return &file_; }
  // The text written so far; the capture starts empty again.
  std::string take() {
    qlibc_fflush(&file_);
    std::string t;
    t.swap(text_);
    return t;
  }

 private:
  std::string text_;
  qlibc_StreamExt ext_{};
  qlibc_FILE file_{};
};

// Runs body with a capturing stream and returns what it wrote.
inline std::string zt_Capture(const std::function<void(qlibc_FILE*)>& body) {
  zt_CaptureStream s;
  body(s.file());
  return s.take();
}
