#pragma once
// The perf map of generated code: a text file "/tmp/perf-<pid>.map" in the format the
// Linux perf tool reads for a JIT process ("<address> <size> <name>" per line), written
// through a 512 KB buffer under "Dbg lock". This is the part the code cache needs: the
// stub lines, the buffer with its write-out, the map file and the final flush.
#include <stdint.h>

inline constexpr uint32_t kDbgPerfMapBufferBytes = 524288;
// One entry is formatted into at most this many bytes (longer text is cut).
inline constexpr uint32_t kDbgPerfMapLineLimit = 1024;

class dbg_PerfMapDumper {
 public:
  // Start-up: takes --dump_bt_map_for_perf; when it is set, creates the map file (fatal
  // when that fails) and registers the final flush at exit.
  void init();
  // Creates "/tmp/perf-<pid>.map" afresh. 0 on success, -1 (and a message) on failure.
  int openMapFile(int slot);
  // The line "%lx %x %s\n" of a runtime stub; blanks of the name become '_'. The buffer is
  // written out first when 523265 bytes or more are already in it.
  void addStub(uint64_t address, uint32_t size, const char* name);
  // Writes the buffered text to the map file and empties the buffer.
  void flushText();
  // At exit: the buffered text, then the map file is closed and the map switched off.
  void flush();

  bool enabled() const { return enabled_ != 0; }
  uint32_t buffered() const { return used_; }
  int descriptor() const { return fd_; }
  // For a test: switch the map on without the option (the file is created as in init).
  int enableForTest();

 private:
  void writeOutLocked();

  uint8_t enabled_;
  int32_t fd_ = -1;
  uint32_t used_;
  char text_[kDbgPerfMapBufferBytes];
};

extern dbg_PerfMapDumper gDbgPerfMap;
