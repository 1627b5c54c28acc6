#include "debug/dbg_trace.h"

#include "lkv/lkv_hifd.h"
#include "mapper/qbarm_itrace.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

dbg_TraceState gDbgTrace = {0, 0, -1, 0};

namespace {

constexpr int kTraceVersion = 1;
constexpr long kEintr = -4;

int Pid() { return int(qlibc_syscall0(QLIBC_SYS_getpid)); }

// A failed write only sets the thread's error number; EINTR is retried.
void Write(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const long r = qlibc_syscall3(QLIBC_SYS_write, fd, long(b), long(n));
    if (r == kEintr) continue;
    if (r < 0) {
      qlibc_errno() = int32_t(-r);
      return;
    }
    b += r;
    n -= size_t(r);
  }
}

void OpenTraceFile() {
  if (gDbgTrace.fd_ >= 0 && gDbgTrace.fdOwner_ == Pid()) return;
  if (gDbgTrace.fd_ >= 0) qlibc_close(gDbgTrace.fd_);  // the parent's file, inherited
  gDbgTrace.fd_ = -1;
  char path[256];
  const int n = qlibc_snprintf(path, sizeof path, "%s/trace_%d", option_GetStringValue(OPTION_ID_trace_dir), Pid());
  if (n < 0 || n >= 255) zor_Error("dbg_trace", 49, "Trace file name is too long.\n");
  int fd = qlibc_open(path, QLIBC_O_RDWR | QLIBC_O_CREAT | QLIBC_O_APPEND | QLIBC_O_CLOEXEC, 0666);
  if (fd < 0) zor_Error("dbg_trace", 58, "Can't open trace file.\n");
  // The guest must not get this number from its own opens.
  if (gLkvHifdBase > 0) fd = gLkvHiFd.moveHigh(fd, true);
  qlibc_KernelStat st;
  if (qlibc_fstat(fd, &st) != 0) zor_Error("dbg_trace", 65, "Can't stat trace file.\n");
  gDbgTrace.fd_ = fd;
  gDbgTrace.fdOwner_ = Pid();
  if (st.st_size != 0) return;
  const bool mem = option_GetBoolValue(OPTION_ID_trace_mem);
  if (option_GetBoolValue(OPTION_ID_trace_raw)) {
    uint8_t header[5] = {0};
    const uint32_t word = uint32_t(mem) << 8 | kTraceVersion;
    qlibc_memcpy(header + 1, &word, 4);
    Write(fd, header, sizeof header);
  } else {
    char header[32];
    const int len = qlibc_snprintf(header, sizeof header, "VER %d\tip%s\n", kTraceVersion, mem ? ":mem" : "");
    Write(fd, header, size_t(len));
  }
}

uint64_t Load(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  qlibc_memcpy(&v, p, size_t(bytes));
  return v;
}

}  // namespace

extern "C" {

void dbg_TraceFlushBuffer(const uint8_t* start, const uint8_t* end, const uint8_t* cur) {
  (void)end;
  if (option_IsStringValueSet(OPTION_ID_trace_dir)) OpenTraceFile();
  const int fd = gDbgTrace.fd_;
  if (fd >= 0 && option_GetBoolValue(OPTION_ID_trace_raw)) {
    Write(fd, start, size_t(cur - start));
    return;
  }
  const bool mem = option_GetBoolValue(OPTION_ID_trace_mem);
  uint64_t address = 0;
  const uint8_t* p = start;
  // Text lines are gathered and written a buffer at a time.
  char out[4096];
  size_t used = 0;
  while (p < cur) {
    const uint8_t tag = *p;
    if (tag == kDbgTraceAddr32) address = Load(p + 1, 4), p += 5;
    else if (tag == kDbgTraceAddr64) address = Load(p + 1, 8), p += 9;
    else if (tag == kDbgTraceAddrDelta) address += p[1], p += 2;
    else zor_Error("dbg_trace", 135, "Trace data corrupted.\n");
    char line[1024];
    int len = qlibc_snprintf(line, sizeof line, "0x%016llx", static_cast<unsigned long long>(address));
    if (mem) len += qlibc_snprintf(line + len, sizeof line - size_t(len), " :");
    bool access = false;
    while (p < cur && (*p < kDbgTraceAddr32 || *p > kDbgTraceAddrDelta)) {
      const uint8_t t = *p;
      uint64_t value;
      if (t == kDbgTraceMem32) value = Load(p + 1, 4), p += 5;
      else if (t == kDbgTraceMem64) value = Load(p + 1, 8), p += 9;
      else if (t == kDbgTraceMemFlags) value = p[1], p += 2;
      else zor_Error("dbg_trace", 176, "Unknown trace event.\n");
      if (size_t(len) + 64 >= sizeof line) continue;  // a line holds a few dozen records
      if (t == kDbgTraceMemFlags)
        len += qlibc_snprintf(line + len, sizeof line - size_t(len), " %s%s %d",
                              (value & kDbgTraceMemRead) ? "r" : "", (value & kDbgTraceMemWrite) ? "w" : "",
                              1 << (value & 3));
      else
        len += qlibc_snprintf(line + len, sizeof line - size_t(len), " 0x%llx", static_cast<unsigned long long>(value)),
            access = true;
    }
    line[len++] = '\n';
    ++gDbgTrace.instructions_;
    if (access) ++gDbgTrace.memInstructions_;
    if (fd < 0) continue;
    if (used + size_t(len) > sizeof out) {
      Write(fd, out, used);
      used = 0;
    }
    qlibc_memcpy(out + used, line, size_t(len));
    used += size_t(len);
  }
  if (fd >= 0 && used > 0) Write(fd, out, used);
}

void dbg_TracePrintSummary() {
  char text[160];
  int len = qlibc_snprintf(text, sizeof text, "Tracing summary\nInstructions executed: %llu\n",
                           static_cast<unsigned long long>(gDbgTrace.instructions_));
  if (option_GetBoolValue(OPTION_ID_trace_mem))
    len += qlibc_snprintf(text + len, sizeof text - size_t(len), "Memory instructions: %llu\n",
                          static_cast<unsigned long long>(gDbgTrace.memInstructions_));
  Write(2, text, size_t(len));
}

void dbg_TraceThreadEnd() {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint8_t* start = reinterpret_cast<uint8_t*>(ctx->itrace_start_);
  uint8_t* cur = reinterpret_cast<uint8_t*>(ctx->itrace_cur_);
  if (start == nullptr) return;
  dbg_TraceFlushBuffer(start, reinterpret_cast<uint8_t*>(ctx->itrace_end_), cur);
  ctx->itrace_cur_ = uint64_t(start);
  if (gDbgTrace.fd_ >= 0) qlibc_close(gDbgTrace.fd_);
  gDbgTrace.fd_ = -1;
  if (option_GetBoolValue(OPTION_ID_trace_summary)) dbg_TracePrintSummary();
}

uint8_t* dbg_TraceFlushFromCode() {
  msem_GuestContext* ctx = msem_CurrentContext();
  uint8_t* start = reinterpret_cast<uint8_t*>(ctx->itrace_start_);
  dbg_TraceFlushBuffer(start, reinterpret_cast<uint8_t*>(ctx->itrace_end_),
                       reinterpret_cast<uint8_t*>(ctx->itrace_cur_));
  ctx->itrace_cur_ = uint64_t(start);
  return start;
}

void dbg_TraceBeforeFork() {
  msem_GuestContext* ctx = msem_CurrentContext();
  if (ctx->itrace_start_ == 0) return;
  dbg_TraceFlushFromCode();
}

}  // extern "C"

void dbg_TraceStart() {
  gMmanTraceThreadEnd = &dbg_TraceThreadEnd;
  gMmanTraceBeforeFork = &dbg_TraceBeforeFork;
  gQbarmTraceFlushStub = uintptr_t(&dbg_TraceFlushStub);
}
