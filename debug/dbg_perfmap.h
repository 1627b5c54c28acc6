#pragma once
// The perf map of generated code: a text file "/tmp/perf-<pid>.map" in the format the
// Linux perf tool reads for a JIT process ("<address> <size> <name>" per line), written
// through a 512 KB buffer under "Dbg lock", and "/tmp/perf-<pid>.code", the code cache's
// bytes after its base address, so that the code can be disassembled after the run.
#include <stdint.h>

inline constexpr uint32_t kDbgPerfMapBufferBytes = 524288;
// One entry is formatted into at most this many bytes (longer text is cut).
inline constexpr uint32_t kDbgPerfMapLineLimit = 1024;
// Runtime stubs the map remembers, so that their lines are written whenever the map
// (re)starts: the stubs are made before the map is opened and outlive every overflow.
inline constexpr uint32_t kDbgPerfMapStubs = 32;

class dbg_PerfMapDumper {
 public:
  // Start-up: takes --dump_bt_map_for_perf; when it is set, creates the map file (fatal
  // when that fails) and registers the final flush at exit.
  void init();
  // Creates "/tmp/perf-<pid>.map" afresh and puts it into the private descriptor area: any
  // free slot for -1, else that slot. 0 on success, -1 (and a message) on failure.
  int openMapFile(int slot);
  // A runtime stub, remembered whether or not the map is on (name must live as long as the
  // process). While the map is on, its line "%lx %x %s\n" (blanks of the name become '_')
  // goes into the buffer, which is written out first when 523265 bytes or more are already
  // in it; the map writes the line of every remembered stub when it opens and again after
  // an overflow, since stubs are made once, before the map, and never removed.
  void addStub(uint64_t address, uint32_t size, const char* name);
  uint32_t stubCount() const { return stubCount_; }
  // The two lines of an installed trace or region: its code and its compensation code,
  // named by kind, guest start address and the module that maps that address.
  void addTranslation(uint64_t guest, uint64_t host, uint32_t size, uint64_t compHost,
                      uint32_t compSize, bool isTrace);
  // Writes the buffered text to the map file and empties the buffer.
  void flushText();
  // Writes "/tmp/perf-<pid>.code": the code cache's base, then its bytes up to the end of
  // the code the map names.
  void dumpCode();
  // The code cache was emptied because it was full: the map starts again (fatal beyond
  // --survive-overflows overflows).
  void cacheOverflow(int pid);
  // Around a guest fork: the parent writes its text out; the child gets a map file of its
  // own that starts as a copy of the parent's.
  void prepareFork();
  void afterFork();
  // At exit: the buffered text, the code file, then the map file is closed and the map
  // switched off.
  void flush();
  // The code cache's first byte (the code file's base address).
  void setCodeBase(uint64_t base) { codeBase_ = base; }

  bool enabled() const { return enabled_ != 0; }
  uint32_t buffered() const { return used_; }
  int descriptor() const { return fd_; }
  int32_t overflows() const { return overflows_; }
  uint64_t codeEnd() const { return codeEnd_; }
  // For a test: switch the map on without the option (the file is created as in init, but
  // left where it was opened: a test has no private descriptor area), with the code cache's
  // hooks pointed here as start-up points them.
  int enableForTest();
  // For a test whose process made stubs of other tests: the map starts with none.
  void forgetStubsForTest() { stubCount_ = 0; }

 private:
  void writeOutLocked();
  void bufferStubLocked(uint64_t address, uint32_t size, const char* name);
  void bufferAllStubsLocked();
  void noteCodeLocked(uint64_t end) {
    if (end > codeEnd_) codeEnd_ = end;
  }

  uint8_t enabled_;
  uint8_t keepLow_;  // tests: no private descriptor area to move into
  int32_t fd_ = -1;
  uint32_t used_;
  int32_t overflows_;
  uint64_t codeBase_;
  uint64_t codeEnd_;
  struct Stub {
    uint64_t address_;
    uint32_t size_;
    const char* name_;
  };
  uint32_t stubCount_;
  Stub stubs_[kDbgPerfMapStubs];
  char text_[kDbgPerfMapBufferBytes];
};

extern dbg_PerfMapDumper gDbgPerfMap;

// Points the perf-map hooks of the code cache's diagnostics table (cache/tc_diaghooks.h)
// here; start-up calls it before the first stub is made.
void dbg_PerfMapInstallHooks();
