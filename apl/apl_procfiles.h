#pragma once
// Process-level files of the execution engine: the trace-head file, the current-run log
// beside the installation, the memory-usage report at exit, the floating-point exit hook
// and the two path routines of the runtime's own directories.
#include <stddef.h>
#include <stdint.h>

constexpr const char* kZorMemUsageLog = "/var/log/corvane/mem_usage.log";
constexpr const char* kZorCurrentLog = "../logs/current_log";

// One row of the memory-usage report.
struct zor_MemUsageArea {
  const char* name_;
  uint64_t base_;
  uint64_t size_;
  size_t resident_kb_;  // only grows
};
constexpr int kZorMemUsageAreaCount = 5;
enum : int { kMemCodeBuf, kMemTraceInfoBuf, kMemRegionInfoBuf, kMemAddrMap, kMemHostMman };

extern "C" {
extern int32_t gJpccFd;
extern zor_MemUsageArea gZorMemUsageAreas[kZorMemUsageAreaCount];
// The guest executable's host path, as the loader found it.
extern char gZorGuestExeHostPath[4096];
// The guest image's root on the host: the file-system view's path prefix (gLkvPathPrefix),
// at which the kernel layer points this when it sets the prefix up; empty before.
extern const char* gZorImageRoot;

void zor_OpenJpccOutputFile();
void zor_CloseJpccOutputFile();
// 0 when the line was written, else -1 with errno (the caller ignores it).
int zor_AppendCurrentLog();
void zor_DumpMemUsageAtExit();
// One report (header, the five areas, the total) written to fd.
void zor_WriteMemUsageReport(int fd);
void zor_SigfpeExitHook();
// Records where the translation cache put its code, record areas and table.
void zor_SetMemUsageBases(uint64_t code, uint64_t trace_info, uint64_t region_info,
                          uint64_t addr_map);
// The directory of the running binary into buffer (4096 bytes); its length or -errno.
int zor_GetRuntimeDirectory(char* buffer);
// "<image root>/.corvane/" followed by the formatted text; its length, -36 or -22.
int zor_FormatHomeSubdirPath(char* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
}
