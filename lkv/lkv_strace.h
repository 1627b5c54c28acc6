#pragma once
// The guest system-call tracer: one line per traced call ("name( args) = result") and one
// per delivered signal, written to the trace descriptor. Each guest thread builds its lines
// on its own stack and writes each with one write-all call, so the tracer takes no lock.
//
// What a call prints comes from its row of kLkvStraceSyscalls: a name, an argument count, a
// result printer and one argument-type word per argument. The low bits of a type word pick a
// printer of gLkvStracePrinters; the high bits say when it runs and what it gets as its
// companion value (a length, a count, a selector).
#include <stdint.h>

#include "apl/apl_statics.h"

// Built by the runtime's static initialisation: off, pid prefix on, descriptor 2.
extern lkv_StraceConfig gLkvStraceConfig;

// A bounded text buffer over storage its maker owns (a stack array or a record slot).
// pos_ equals capacity_ once an append did not fit; the text stays NUL-terminated.
struct lkv_StraceBuffer {
  char* text_;
  uint32_t capacity_;
  uint32_t pos_;

  // Made at position 0 over storage that is not cleared: a printer that appends nothing
  // at exit leaves the entry text of an in-out argument in place.
  lkv_StraceBuffer(char* text, uint32_t capacity) : text_(text), capacity_(capacity), pos_(0) {}
  uint32_t room() const { return capacity_ - pos_; }
  bool full() const { return pos_ >= capacity_; }
  // Appends formatted text; the new pos_.
  uint32_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Drops the last n characters (never below 0).
  void dropLast(uint32_t n);
};

// An argument's type word: the printer index in bits 0-22, the bits below say when the
// argument is printed and which other value its printer is given.
using lkv_StraceArgType = uint32_t;
inline constexpr uint32_t kLkvStracePrinterMask = 0x7fffff;
inline constexpr uint32_t kLkvStraceInOut = 1u << 23;
inline constexpr uint32_t kLkvStraceWithResult = 1u << 24;
inline constexpr uint32_t kLkvStraceCompanionShift = 25;  // bit 25 + j: companion is argument j
inline constexpr uint32_t kLkvStraceOut = 1u << 31;

inline constexpr bool lkv_StraceAtEntry(lkv_StraceArgType t) {
  return (t & (kLkvStraceOut | kLkvStraceWithResult)) == 0 || (t & kLkvStraceInOut) != 0;
}
inline constexpr bool lkv_StraceAtExit(lkv_StraceArgType t) {
  return (t & (kLkvStraceOut | kLkvStraceWithResult | kLkvStraceInOut)) != 0;
}
// The argument whose value is the companion, or -1.
inline constexpr int lkv_StraceCompanionArg(lkv_StraceArgType t) {
  for (int j = 0; j < 6; ++j)
    if (t & (1u << (kLkvStraceCompanionShift + j))) return j;
  return -1;
}

struct lkv_StraceSyscallDesc {
  uint64_t nr_;
  const char* name_;
  uint32_t nargs_;
  lkv_StraceArgType ret_type_;  // printer of the result; 0: the call does not return normally
  lkv_StraceArgType arg_type_[6];
};

// Rows 0-334 are the x86-64 numbers, 335-337 the translator's own 0x420000-0x420002; a row
// of zeros follows (its null name ends a name search).
inline constexpr uint32_t kLkvStraceRowCount = 338;
inline constexpr uint32_t kLkvStraceOwnFirst = 0x420000;
extern const lkv_StraceSyscallDesc kLkvStraceSyscalls[kLkvStraceRowCount + 1];

using lkv_StracePrinter = void (*)(lkv_StraceBuffer& out, uint64_t value, uint64_t companion, bool at_exit);
inline constexpr uint32_t kLkvStracePrinterCount = 114;
extern const lkv_StracePrinter gLkvStracePrinters[kLkvStracePrinterCount];

// Slots of 512 bytes for the head, the tail and each argument; the line is 4096.
inline constexpr uint32_t kLkvStraceSlot = 512;
inline constexpr uint32_t kLkvStraceLine = 4096;
inline constexpr uint32_t kLkvStraceLateLine = 1024;

// One call's scratch record, on the calling thread's stack for the length of the call.
struct lkv_StraceRecord {
  lkv_StraceConfig* config_;
  char head_[kLkvStraceSlot];
  char tail_[kLkvStraceSlot];
  char arg_text_[6][kLkvStraceSlot];
  uint32_t mask_;
  const char* name_;
  uint64_t arg_type_[6];
  uint64_t arg_[6];
  uint32_t nargs_;
  bool filled_;

  // Copies row's argument types and the six guest argument registers.
  void fillArgs(uint32_t row);
  // Head, the shown argument texts joined by ", ", and tail, in one write.
  void writeLine();
};

// The row of a call number: 0-334 and 0x420000-0x420002; -1 for any other number.
int32_t lkv_StraceRowOf(uint32_t number);
bool lkv_StraceSelected(const lkv_StraceConfig& c, uint32_t row);
// The "[Pid %d] " prefix when print-pid is set, else nothing.
void lkv_StracePrefix(const lkv_StraceConfig& c, lkv_StraceBuffer& out);
// Writes a buffer's text with one write-all; a cut text ends with a line break in place of
// its last kept character, so a cut line never runs into the next one.
void lkv_StraceWrite(const lkv_StraceConfig& c, lkv_StraceBuffer& b);

// The dispatcher's steps around one handler call of a selected row; number is the raw
// call number (the low 32 bits of RAX).
void lkv_StraceEntry(lkv_StraceRecord& r, uint32_t row, uint32_t number);
void lkv_StraceExit(lkv_StraceRecord& r, uint32_t row);
// Written for a number outside both ranges, whatever the pattern list says.
void lkv_StraceUnknown(const lkv_StraceConfig& c, uint32_t number);
// The line of a delivered signal from its 128-byte x86-64 siginfo.
void lkv_StraceSignal(const lkv_StraceConfig& c, const uint8_t* info);

// Start-up: chooses the trace descriptor and the pattern rows from the options and the
// environment. Nothing happens unless --strace (or an option implying it) was given.
void lkv_StraceSetUp();
[[noreturn]] void lkv_StraceFileError(const char* path);

// Printers that other printers and signal delivery share.
void lkv_StracePrintSignalName(lkv_StraceBuffer& out, uint64_t value, uint64_t companion, bool at_exit);
// Poll events (16 bits, sign-extended) as a flag set.
void lkv_StracePrintPollFlags(lkv_StraceBuffer& out, uint64_t value);
// The name of an ioctl request (its low 32 bits): exact code, else the size-free code with
// the request's size cleared, else "UNKNOWN".
const char* lkv_StraceIoctlName(uint64_t request);
// The printers that name a value without reading guest memory (flag sets, modes, clone and
// IPC flags, enumerations, signals, socket types and options, ioctl requests), by printer
// index; false for any other index.
bool lkv_StracePrintNamed(lkv_StraceBuffer& out, uint32_t index, uint64_t value, uint64_t companion);
// Up to 64 bytes of guest memory, quoted and escaped.
void lkv_StracePrintBuffer(lkv_StraceBuffer& out, uint64_t address, uint64_t length);

// With --strace-unimpl: "[%d] STRACE_UNIMPLEMENTED:\t " and the text, to the log stream.
void lkv_StraceUnimplemented(const char* format, ...) __attribute__((format(printf, 1, 2)));
