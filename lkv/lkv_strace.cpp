// The tracer's configuration and set-up, its text buffer, and the steps the dispatcher runs
// around a traced call: the entry step prints what is known before the handler runs (and
// writes the line at once for a call that does not return), the exit step prints the
// outputs and the result and writes the line.
#include "lkv/lkv_strace.h"

#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_syscall.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include <stdarg.h>

namespace {

constexpr uint64_t kFirstError = ~uint64_t(0) - 4094;  // -4095: results from here on are errors
constexpr int kOCreat = 0x40, kORdwr = 2, kOAppend = 0x400;
constexpr int kAtFdcwd = -100;
constexpr uint32_t kMaxPatterns = 64;

const char* ErrnoText(uint64_t result) { return qlibc_strerror(int(int64_t(result))); }

// Opens for appending, so an existing trace is kept and new lines go after it. The raw call
// returns a negated errno; a result of -13 is stored as errno 13 because lkv_StraceFileError reads
// its reason from there.
int OpenTraceFile(const char* path) {
  const long fd = qlibc_syscall4(QLIBC_SYS_openat, kAtFdcwd, long(path), kORdwr | kOCreat | kOAppend, 0666);
  if (qlibc_IsSyscallError(fd)) {
    qlibc_errno() = int32_t(-fd);
    lkv_StraceFileError(path);
  }
  return gLkvHiFd.moveHigh(int(fd), true);
}

// Reached from lkv_StraceSetUp for a name the table lacks and for one pattern too many. The
// noreturn mark relies on zor_Error not coming back; the lookup would otherwise go on to store a
// row that names no call.
[[noreturn]] void PatternError() {
  zor_Error("lkv_init", 120, "Can't add syscall tracer pattern. Too much patterns or invalid value.\n");
}

// Per-call adjustments, keyed by the raw call number: arguments that mean nothing for this
// call are hidden, and a few change how they print.
void Adjust(lkv_StraceRecord& r, uint32_t number) {
  constexpr uint64_t kMremapFixed = 2, kMsRemount = 0x20, kMsBindOrMove = 0x3000;
  constexpr uint32_t kPointer = 6, kSignalSet = 27;
  switch (number) {
    case 2:  // open: the mode only with O_CREAT
      // Clearing a mask bit hides the argument only when the line is put together: 0x3f becomes
      // 0x3b here, and writeLine skips slot 2.
      if ((r.arg_[1] & kOCreat) == 0) r.mask_ &= ~(1u << 2);
      break;
    case 257:  // openat
      if ((r.arg_[2] & kOCreat) == 0) r.mask_ &= ~(1u << 3);
      break;
    case 25:  // mremap: the new address only with MREMAP_FIXED
      if ((r.arg_[3] & kMremapFixed) == 0) r.mask_ &= ~(1u << 4);
      break;
    case 165:  // mount: a remount's or a bind's source and data are no strings
      if (r.arg_[3] & kMsRemount) {
        // Index 2 is the filesystem type, which the kernel ignores on a remount, so the guest may
        // pass anything there. Shown as a pointer, it is not read as text. The data at index 4
        // still counts and keeps its own printer.
        r.arg_type_[2] = kPointer;
      } else if (r.arg_[3] & kMsBindOrMove) {
        r.arg_type_[2] = kPointer;
        r.arg_type_[4] = kPointer;
      }
      break;
    case 14: case 127: case 130: case 271:  // the usual signal-set size goes unsaid
      // The size is the last argument of these four calls, so lowering the count drops it from the
      // entry and exit loops as well as from the line. A size other than 8 stays visible.
      if (r.nargs_ != 0 && r.arg_[r.nargs_ - 1] == 8) --r.nargs_;
      break;
    case 270: {  // pselect6: the signal set behind {pointer, size}
      uint64_t pair[2];
      // Only the record's copy of the argument is replaced, not the guest's register. If the pair
      // cannot be read or its size is not 8, the argument keeps its value and printer from the
      // table.
      if (lkv_CopyFromGuest(r.arg_[5], pair, sizeof pair) == 0 && pair[1] == 8) {
        r.arg_[5] = pair[0];
        r.arg_type_[5] = kSignalSet;
      }
      break;
    }
    default:
      break;
  }
}

// The second value a printer gets, as coded in the argument's type word: another argument of the
// call if one is named, else the call's result if the type asks for it. No result exists at entry,
// so 0 is passed then.
uint64_t Companion(const lkv_StraceRecord& r, uint64_t type, bool at_exit, uint64_t result) {
  const int j = lkv_StraceCompanionArg(uint32_t(type));
  if (j >= 0) return r.arg_[j];
  if (at_exit && (type & kLkvStraceWithResult)) return result;
  return 0;
}

void PrintArg(lkv_StraceRecord& r, uint32_t k, bool at_exit, uint64_t result) {
  const uint64_t type = r.arg_type_[k];
  lkv_StraceBuffer slot(r.arg_text_[k], kLkvStraceSlot);
  gLkvStracePrinters[type & kLkvStracePrinterMask](slot, r.arg_[k], Companion(r, type, at_exit, result), at_exit);
}

// Positive codes count from 1 and depend on the signal: SIGSEGV with code 2 gives kSegv[1],
// SEGV_ACCERR. Zero and negative codes are shared by all signals and index by their negation, so
// -6 gives SI_TKILL. The bounds 7, 11, 6 and -7 match the array lengths and must change with them.
// For null the caller prints the number.
const char* SignalCodeName(int sig, int code) {
  constexpr int kSigIll = 4, kSigSegv = 11, kSigChld = 17, kSiKernel = 0x80;
  static const char* const kSegv[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR",
                                      "SEGV_ACCADI", "SEGV_ADIDERR", "SEGV_ADIPERR"};
  static const char* const kIll[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR",   "ILL_ILLTRP",
                                     "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC",   "ILL_BADSTK",
                                     "ILL_BADIADDR", "__ILL_BREAK", "__ILL_BNDMOD"};
  static const char* const kChld[] = {"CLD_EXITED",  "CLD_KILLED",  "CLD_DUMPED",
                                      "CLD_TRAPPED", "CLD_STOPPED", "CLD_CONTINUED"};
  static const char* const kSi[] = {"SI_USER",    "SI_QUEUE", "SI_TIMER", "SI_MESGQ",
                                    "SI_ASYNCIO", "SI_SIGIO", "SI_TKILL", "SI_DETHREAD"};
  if (code > 0 && sig == kSigSegv && code <= 7) return kSegv[code - 1];
  if (code > 0 && sig == kSigIll && code <= 11) return kIll[code - 1];
  if (code > 0 && sig == kSigChld && code <= 6) return kChld[code - 1];
  if (code == kSiKernel) return "SI_KERNEL";
  if (code <= 0 && code >= -7) return kSi[-code];
  return nullptr;
}

int32_t Rd32(const uint8_t* p, uint32_t off) {
  int32_t v;
  qlibc_memcpy(&v, p + off, 4);
  return v;
}

}  // namespace

int32_t lkv_StraceRowOf(uint32_t number) {
  if (number < 335) return int32_t(number);
  // The subtraction is unsigned: a number below kLkvStraceOwnFirst wraps to a huge value and fails
  // the same test that limits the upper end. kLkvStraceOwnFirst itself maps to row 335.
  if (number - kLkvStraceOwnFirst < kLkvStraceRowCount - 335) return int32_t(335 + (number - kLkvStraceOwnFirst));
  return -1;
}

// Without patterns every call is traced. The rows compared here are table indexes, as
// lkv_StraceRowOf returns them, not call numbers.
bool lkv_StraceSelected(const lkv_StraceConfig& c, uint32_t row) {
  if (c.npatterns_ == 0) return true;
  for (uint32_t i = 0; i < c.npatterns_ && i < kMaxPatterns; ++i)
    if (c.pattern_rows_[i] == row) return true;
  return false;
}

void lkv_StracePrefix(const lkv_StraceConfig& c, lkv_StraceBuffer& out) {
  if (c.print_pid_) out.printf("[Pid %d] ", HostStack_t::current()->tid_);
  else out.printf("%s", "");
}

void lkv_StraceWrite(const lkv_StraceConfig& c, lkv_StraceBuffer& b) {
  uint32_t len = b.pos_;
  // A line that was cut still ends in a newline, so the next one starts on its own row. With a
  // capacity of 16, 15 bytes go out and the byte at index 14 becomes the newline.
  if (b.full()) {
    len = b.capacity_ - 1;
    if (len != 0) b.text_[len - 1] = '\n';
  }
  qlibc_WriteAll(c.fd_, b.text_, len);
}

// Copies the types along with the register values, so that Adjust can change them for one call
// without touching the shared table. The row must be a valid table index.
void lkv_StraceRecord::fillArgs(uint32_t row) {
  const msem_GuestContext* c = msem_CurrentContext();
  for (int k = 0; k < 6; ++k) {
    arg_type_[k] = kLkvStraceSyscalls[row].arg_type_[k];
    arg_[k] = c->gpr_[kLkvSyscallArgReg[k]];
  }
  filled_ = true;
}

void lkv_StraceRecord::writeLine() {
  char text[kLkvStraceLine];
  lkv_StraceBuffer line(text, sizeof text);
  line.printf("%s", head_);
  for (uint32_t k = 0; k < nargs_ && k < 6; ++k)
    if (mask_ & (1u << k)) line.printf(k == 0 ? "%s" : ", %s", arg_text_[k]);
  line.printf("%s", tail_);
  lkv_StraceWrite(*config_, line);
}

void lkv_StraceEntry(lkv_StraceRecord& r, uint32_t row, uint32_t number) {
  const lkv_StraceSyscallDesc& d = kLkvStraceSyscalls[row];
  lkv_StraceBuffer head(r.head_, kLkvStraceSlot);
  r.mask_ = 0x3f;
  lkv_StracePrefix(*r.config_, head);
  if (!r.filled_) r.fillArgs(row);
  r.name_ = d.name_;
  r.nargs_ = d.nargs_;
  for (uint32_t k = 0; k < 6; ++k)
    if (r.arg_type_[k] == 0 || r.arg_type_[k] == 5) r.mask_ &= ~(1u << k);
  // Must follow the filling of arguments, types, count and mask, since it reads and changes them,
  // and precede the loop below, where the adjusted type picks the printer.
  Adjust(r, number);
  head.printf("%s( ", r.name_);
  for (uint32_t k = 0; k < r.nargs_; ++k) {
    // A slot whose printer has nothing to say at entry must not show stale stack bytes.
    r.arg_text_[k][0] = 0;
    if (lkv_StraceAtEntry(uint32_t(r.arg_type_[k]))) PrintArg(r, k, false, 0);
  }
  if (d.ret_type_ == 0) {
    lkv_StraceBuffer tail(r.tail_, kLkvStraceSlot);
    tail.printf(")\n");
    r.writeLine();
  }
}

// Takes the result from the guest's RAX, so it must run after the handler has stored it there, and
// on the record that lkv_StraceEntry prepared, whose head and entry-time texts it reuses.
void lkv_StraceExit(lkv_StraceRecord& r, uint32_t row) {
  const lkv_StraceSyscallDesc& d = kLkvStraceSyscalls[row];
  const uint64_t result = msem_CurrentContext()->gpr_[kLkvRegRax];
  if (d.ret_type_ == 0) {
    // The line went out before the handler ran; a call that returns after all gets a second
    // one. Only -4095..-1 is a failure: rt_sigreturn returns the restored RAX, any value.
    char text[kLkvStraceLateLine];
    lkv_StraceBuffer line(text, sizeof text);
    line.printf("%s", r.head_);
    if (result >= kFirstError) line.printf("/*printed*/ ) = -1 %s\n", ErrnoText(result));
    else line.printf("/*printed*/ ) = %lld\n", (long long)result);
    lkv_StraceWrite(*r.config_, line);
    return;
  }
  if (!r.filled_) r.fillArgs(row);
  for (uint32_t k = 0; k < r.nargs_; ++k)
    if (lkv_StraceAtExit(uint32_t(r.arg_type_[k]))) PrintArg(r, k, true, result);
  lkv_StraceBuffer tail(r.tail_, kLkvStraceSlot);
  // The comparison is unsigned: -4095 to -1 are the largest values and print as -1 with the error
  // text, while -4096 still goes to the result printer.
  if (result < kFirstError) {
    tail.printf(") = ");
    // ret_type_ is used as a printer index without masking, so unlike an argument type it must
    // carry no flag bits.
    gLkvStracePrinters[d.ret_type_](tail, result, 0, true);
    tail.printf("\n");
  } else {
    tail.printf(") = -1 %s\n", ErrnoText(result));
  }
  r.writeLine();
}

void lkv_StraceUnknown(const lkv_StraceConfig& c, uint32_t number) {
  char text[kLkvStraceSlot];
  lkv_StraceBuffer line(text, sizeof text);
  lkv_StracePrefix(c, line);
  line.printf("unknown syscall %d [0x%x]\n", int32_t(number), number);
  lkv_StraceWrite(c, line);
}

// Reads the siginfo bytes at their 64-bit Linux offsets: signal at 0, code at 8, and from 16 on a
// union whose meaning depends on both. The caller's block must reach at least byte 44.
void lkv_StraceSignal(const lkv_StraceConfig& c, const uint8_t* info) {
  constexpr int kSigFpe = 8, kSigKill = 9, kSigSegv = 11, kSigChld = 17;
  char text[kLkvStraceSlot];
  lkv_StraceBuffer line(text, sizeof text);
  const int sig = Rd32(info, 0), code = Rd32(info, 8);
  lkv_StracePrefix(c, line);
  line.printf("--- ");
  lkv_StracePrintSignalName(line, uint64_t(int64_t(sig)), 0, false);
  line.printf(" {si_signo=");
  lkv_StracePrintSignalName(line, uint64_t(int64_t(sig)), 0, false);
  if (const char* name = SignalCodeName(sig, code)) line.printf(", si_code=%s", name);
  else line.printf(", si_code=%d", code);
  const uint32_t pid = uint32_t(Rd32(info, 16)), uid = uint32_t(Rd32(info, 20));
  // Tested before the signal number, because a code of 0 or below means the signal was sent, not
  // raised by a fault: a SIGSEGV from kill holds the sender's pid and uid where a real fault holds
  // the address.
  if (code <= 0) {
    line.printf(", si_pid=%u, si_uid=%u", pid, uid);
  } else if (sig == kSigSegv || sig == kSigFpe) {
    uint64_t addr;
    qlibc_memcpy(&addr, info + 16, 8);
    line.printf(", si_addr=%p", reinterpret_cast<void*>(addr));
  } else if (sig == kSigChld) {
    line.printf(", si_pid=%u, si_uid=%u, si_status=%d, si_utime=%d, si_stime=%d", pid, uid, Rd32(info, 24),
                Rd32(info, 32), Rd32(info, 40));
  } else if (sig == kSigKill) {
    line.printf(", si_pid=%u, si_uid=%u", pid, uid);
  }
  line.printf("} ---\n");
  lkv_StraceWrite(c, line);
}

// Takes the reason from qlibc_errno, so a caller must set that first. For a descriptor that cannot
// be duplicated, the path is its number as text.
void lkv_StraceFileError(const char* path) {
  zor_Error("lkv_syscallsdbg", 229, "Invalid strace-file option: cannot create file '%s' : errno: %s\n", path,
            qlibc_strerror(qlibc_errno()));
}

void lkv_StraceSetUp() {
  if (!option_GetBoolValue(OPTION_ID_strace)) return;
  lkv_StraceConfig& c = gLkvStraceConfig;
  // The environment variable outranks the file option, which outranks the descriptor option;
  // standard error is the last resort. None of them turns tracing on without the strace option.
  if (const char* env = qlibc_getenv("CORVANE_STRACE")) {
    c.fd_ = OpenTraceFile(env);
  } else if (option_IsStringValueSet(OPTION_ID_strace_file)) {
    c.fd_ = OpenTraceFile(option_GetStringValue(OPTION_ID_strace_file));
  } else if (option_IsIntValueSet(OPTION_ID_strace_fd)) {
    // A duplicate in the private area: the guest may close its number and open a file
    // there, and trace lines must not land in that file.
    const int32_t given = option_GetIntValue(OPTION_ID_strace_fd);
    const long fd = qlibc_syscall1(QLIBC_SYS_dup, given);
    if (qlibc_IsSyscallError(fd)) {
      qlibc_errno() = int32_t(-fd);
      char number[16];
      qlibc_snprintf(number, sizeof number, "%d", given);
      lkv_StraceFileError(number);
    }
    c.fd_ = gLkvHiFd.moveHigh(int(fd), true);
  } else {
    const long fd = qlibc_syscall1(QLIBC_SYS_dup, 2);
    c.fd_ = gLkvHiFd.moveHigh(qlibc_IsSyscallError(fd) ? -1 : int(fd), true);
  }
  c.enabled_ = true;

  const option_ListEntry& list = gOptionLists[OPTION_ID_strace_pat];
  for (int32_t i = 0; i < list.count; ++i) {
    if (c.npatterns_ == kMaxPatterns) PatternError();
    uint32_t row = 0;
    // Names must match in full, so "open" does not select openat. The table ends at a null name,
    // and reaching it means the pattern is unknown.
    while (kLkvStraceSyscalls[row].name_ != nullptr && qlibc_strcmp(kLkvStraceSyscalls[row].name_, list.element[i]) != 0)
      ++row;
    if (kLkvStraceSyscalls[row].name_ == nullptr) PatternError();
    c.pattern_rows_[c.npatterns_++] = row;
  }
}

// Has its own option and writes through qlog, so these messages appear without call tracing and do
// not go to the trace descriptor. No newline is added here; the format brings its own.
void lkv_StraceUnimplemented(const char* format, ...) {
  if (!option_GetBoolValue(OPTION_ID_strace_unimpl)) return;
  qlog_Print("[%d] STRACE_UNIMPLEMENTED:\t ", HostStack_t::current()->tid_);
  va_list ap;
  va_start(ap, format);
  qlog_VPrint(format, ap);
  va_end(ap);
}
