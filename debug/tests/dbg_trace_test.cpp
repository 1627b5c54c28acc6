// The trace decoder: record streams in, trace file and summary out; the fatal cases of
// damaged buffers and of a second traced thread in a child.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "debug/dbg_trace.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

struct Records {
  std::vector<uint8_t> bytes;
  Records& addr(uint64_t a) {
    if (a >> 32) put(kDbgTraceAddr64, a, 8);
    else put(kDbgTraceAddr32, a, 4);
    return *this;
  }
  Records& delta(uint8_t d) { return raw({kDbgTraceAddrDelta, d}); }
  // As the recording writes an access: its flags, then its address.
  Records& mem(uint64_t a, int log2Size, bool read, bool write) {
    raw({kDbgTraceMemFlags, uint8_t(log2Size | (read ? kDbgTraceMemRead : 0) | (write ? kDbgTraceMemWrite : 0))});
    if (a >> 32) put(kDbgTraceMem64, a, 8);
    else put(kDbgTraceMem32, a, 4);
    return *this;
  }
  Records& raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  void put(uint8_t tag, uint64_t v, int n) {
    bytes.push_back(tag);
    for (int i = 0; i < n; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
};

struct TraceOptions {
  std::string dir;
  explicit TraceOptions(bool mem, bool raw, bool withDir = true) {
    char tmpl[] = "/tmp/zt_dbgtrace_XXXXXX";
    dir = mkdtemp(tmpl);
    gOptionStrings[OPTION_ID_trace_dir].set = withDir;
    strcpy(gOptionStrings[OPTION_ID_trace_dir].value, dir.c_str());
    gOptionBools[OPTION_ID_trace_mem].value = mem;
    gOptionBools[OPTION_ID_trace_raw].value = raw;
    gDbgTrace = {0, 0, -1, 0};
  }
  ~TraceOptions() {
    if (gDbgTrace.fd_ >= 0) close(gDbgTrace.fd_);
    gDbgTrace = {0, 0, -1, 0};
    gOptionStrings[OPTION_ID_trace_dir].set = false;
    gOptionBools[OPTION_ID_trace_mem].value = false;
    gOptionBools[OPTION_ID_trace_raw].value = false;
    // Children write traces of their own pids there too.
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string File() const { return dir + "/trace_" + std::to_string(getpid()); }
  std::string Read() const {
    std::ifstream f(File(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

void Flush(const Records& r) {
  const uint8_t* p = r.bytes.data();
  dbg_TraceFlushBuffer(p, p + r.bytes.size(), p + r.bytes.size());
}

TEST(DbgTrace, TextLinesOfAddressAndDeltaRecords) {
  TraceOptions o(false, false);
  Records r;
  r.addr(0x401000).delta(3).addr(0x7fffffffe000ull).delta(255).addr(0);
  Flush(r);
  EXPECT_EQ(o.Read(),
            "VER 1\tip\n"
            "0x0000000000401000\n0x0000000000401003\n0x00007fffffffe000\n0x00007fffffffe0ff\n"
            "0x0000000000000000\n");
  EXPECT_EQ(gDbgTrace.instructions_, 5u);
  EXPECT_EQ(gDbgTrace.memInstructions_, 0u);
  // A second buffer appends; the delta's base starts at 0 again.
  Records second;
  second.delta(7);
  Flush(second);
  EXPECT_EQ(o.Read().substr(o.Read().size() - 19), "0x0000000000000007\n");
}

TEST(DbgTrace, MemoryRecordsOfEverySizeAndKind) {
  TraceOptions o(true, false);
  Records r;
  r.addr(0x401000).mem(0x7ffd0010, 3, true, false)
      .addr(0x401004).mem(0x600001, 0, false, true)
      .addr(0x401008).mem(0x600002, 1, true, true)
      .addr(0x40100c).mem(0x123456789abull, 2, true, false)
      .addr(0x401010);
  Flush(r);
  EXPECT_EQ(o.Read(),
            "VER 1\tip:mem\n"
            "0x0000000000401000 : r 8 0x7ffd0010\n"
            "0x0000000000401004 : w 1 0x600001\n"
            "0x0000000000401008 : rw 2 0x600002\n"
            "0x000000000040100c : r 4 0x123456789ab\n"
            "0x0000000000401010 :\n");
  EXPECT_EQ(gDbgTrace.instructions_, 5u);
  EXPECT_EQ(gDbgTrace.memInstructions_, 4u);
}

TEST(DbgTrace, RawFormCopiesTheRecordsAfterItsHeader) {
  TraceOptions o(true, true);
  Records r;
  r.addr(0x401000).mem(0x10, 2, false, true).delta(2);
  Flush(r);
  std::string expected("\0\x01\x01\0\0", 5);
  expected.append(r.bytes.begin(), r.bytes.end());
  EXPECT_EQ(o.Read(), expected);
  // Raw traces are not decoded, so not counted either.
  EXPECT_EQ(gDbgTrace.instructions_, 0u);
}

TEST(DbgTrace, AnExistingFileGetsNoSecondHeader) {
  TraceOptions o(false, false);
  {
    std::ofstream f(o.File());
    f << "VER 1\tip\n0x0000000000000001\n";
  }
  Records r;
  r.addr(2);
  Flush(r);
  EXPECT_EQ(o.Read(), "VER 1\tip\n0x0000000000000001\n0x0000000000000002\n");
}

TEST(DbgTrace, SummaryWithoutDirectoryWritesNoFile) {
  TraceOptions o(true, false, /*withDir=*/false);
  gOptionBools[OPTION_ID_trace_summary].value = true;
  Records r;
  r.addr(0x401000).mem(0x10, 3, true, false).delta(4).addr(0x401010).mem(0x20, 0, false, true);
  const zt_ChildStreams c = zt_RunChildSplit([&] {
    Flush(r);
    dbg_TracePrintSummary();
  });
  gOptionBools[OPTION_ID_trace_summary].value = false;
  EXPECT_EQ(c.err, "Tracing summary\nInstructions executed: 3\nMemory instructions: 2\n");
  EXPECT_EQ(c.out, "");
  EXPECT_NE(access(o.File().c_str(), F_OK), 0);
}

TEST(DbgTrace, DamagedBuffersStopWithTheirTexts) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  } rows[] = {
      {"attribute first", {kDbgTraceMemFlags, 3}, "Trace data corrupted.\n"},
      {"tag 0", {0}, "Trace data corrupted.\n"},
      {"tag past the table", {kDbgTraceAddr32, 0, 0x10, 0x40, 0, 7, 0}, "Unknown trace event.\n"},
      {"tag 0 as attribute", {kDbgTraceAddr32, 0, 0x10, 0x40, 0, 0}, "Unknown trace event.\n"},
  };
  for (const auto& row : rows) {
    TraceOptions o(true, false);
    const zt_ChildResult c = zt_RunChild([&] {
      const uint8_t* p = row.bytes.data();
      dbg_TraceFlushBuffer(p, p + row.bytes.size(), p + row.bytes.size());
    });
    EXPECT_EQ(c.status, 1) << row.what;
    EXPECT_NE(c.out.find(std::string(row.text) + "\n[Pid "), std::string::npos) << row.what << ": " << c.out;
  }
}

}  // namespace
