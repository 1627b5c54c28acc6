// The test framework's runner, reports and death tests (see zt_test.h).
#include "tests/support/zt_test.h"

#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace zt {

// The runner reaches a case's SetUp, TestBody and TearDown through these three calls, so access to
// them is needed in one place only.
struct RunnerAccess {
  static void SetUp(Test* t) { t->SetUp(); }
  static void Body(Test* t) { t->TestBody(); }
  static void TearDown(Test* t) { t->TearDown(); }
};

namespace {

// The strings are kept as pointers, not copied, so what is registered must stay valid until
// RunAllTests has printed its last line.
struct Case {
  const char* suite;
  const char* name;
  const char* file;
  int line;
  detail::Factory make;
  detail::SuiteFn set_up_suite;
  detail::SuiteFn tear_down_suite;
};

// Never destroyed: a death test's child may leave through exit() while cases still run.
std::vector<Case>& Cases() {
  // Built on the first call, so cases can register from static initializers of other translation
  // units in whatever order those run.
  static auto* const cases = new std::vector<Case>;
  return *cases;
}

// Set up from front to back and torn down in reverse. The runner never deletes them.
std::vector<Environment*>& Environments() {
  static auto* const envs = new std::vector<Environment*>;
  return *envs;
}

struct Trace {
  const char* file;
  int line;
  std::string text;
};
// Per thread, so a report shows only the traces opened on the thread that failed, and no lock is
// needed to read them.
thread_local std::vector<Trace> t_traces;

// The running case's state; failures may come from any of its threads.
std::atomic<bool> g_failed{false};
std::atomic<bool> g_fatal{false};
std::atomic<bool> g_skipped{false};
// A failure outside any case (a suite's or an environment's set-up, a tear-down).
std::atomic<bool> g_failed_outside{false};
// Tells whether a failure belongs to the running case alone or must also set g_failed_outside,
// which no later case resets.
bool g_in_case = false;
// Keeps the lines of one report together when several threads fail at once.
std::mutex g_report_lock;

std::string g_filter = "*";
bool g_list = false;

// The pattern ends at pend, since it is a slice of the filter, while s ends at its NUL. Only the
// last star is ever retried. With "a*c" against "abcc", the star first takes nothing and c fails
// on b; it then takes "b", c matches but one c is left over; it then takes "bc" and both ends
// meet.
bool GlobMatch(const char* pat, const char* pend, const char* s) {
  // Iterative match of * and ? with backtracking to the last star.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (pat < pend && (*pat == '?' || *pat == *s)) {
      pat++;
      s++;
    } else if (pat < pend && *pat == '*') {
      star = pat++;
      resume = s;
    } else if (star) {
      pat = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (pat < pend && *pat == '*') pat++;
  return pat == pend;
}

// Whether name matches one of the ':'-separated patterns of [p, end).
bool MatchesAny(const char* p, const char* end, const std::string& name) {
  while (p <= end) {
    const char* colon = p;
    while (colon < end && *colon != ':') colon++;
    // An empty piece, as between the colons of "A.*::B.*", selects nothing.
    if (colon > p && GlobMatch(p, colon, name.c_str())) return true;
    p = colon + 1;
  }
  return false;
}

// The first '-' splits the filter into patterns to run and patterns to leave out; later dashes
// belong to the second part. "Pass.*-Pass.AllKinds" keeps Pass.AlsoKinds and drops Pass.AllKinds.
// With nothing before the dash, as in "-Fail.*", every name not excluded is selected.
bool Selected(const std::string& full) {
  const char* f = g_filter.c_str();
  const char* end = f + g_filter.size();
  const char* dash = strchr(f, '-');
  const char* pos_end = dash ? dash : end;
  const bool positive = pos_end == f ? true : MatchesAny(f, pos_end, full);
  if (!positive) return false;
  return !(dash && MatchesAny(dash + 1, end, full));
}

// Tested before the filter, so naming a disabled case in the filter does not bring it back. 9 is
// the length of the prefix.
bool Disabled(const Case& c) {
  return strncmp(c.suite, "DISABLED_", 9) == 0 || strncmp(c.name, "DISABLED_", 9) == 0;
}

// The monotonic clock keeps durations right when the wall clock is set during a run.
double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The copy comes from malloc because AssertHelper releases its text with free().
char* Dup(const std::string& s) { return strdup(s.c_str()); }

// Turns an escaping exception into a fatal failure, so the remaining cases still run. Being fatal,
// one thrown in SetUp also keeps the body from running. The captureless callbacks get their object
// through arg.
void RunGuarded(void (*fn)(void*), void* arg, const char* where) {
  try {
    fn(arg);
  } catch (const std::exception& e) {
    detail::AssertHelper(detail::kFatal, "unknown file", 0,
                         Dup(std::string("C++ exception thrown in ") + where + ": " + e.what())) =
        Message();
  } catch (...) {
    detail::AssertHelper(detail::kFatal, "unknown file", 0,
                         Dup(std::string("unknown C++ exception thrown in ") + where)) = Message();
  }
}

}  // namespace

// 17 significant digits for an IEEE double, enough that two different values never print alike.
Message::Message() : os_(new std::ostringstream) {
  os_->precision(std::numeric_limits<double>::max_digits10);
}
// Copies the text into a stream of its own, as each Message deletes its os_.
Message::Message(const Message& other) : Message() { *os_ << other.GetString(); }
Message::~Message() { delete os_; }
Message& Message::operator<<(const Message& other) {
  *os_ << other.GetString();
  return *this;
}
std::string Message::GetString() const { return static_cast<std::ostringstream*>(os_)->str(); }

Test::Test() = default;
Test::~Test() = default;
bool Test::HasFailure() { return g_failed.load(); }
bool Test::HasFatalFailure() { return g_fatal.load(); }
// A case that skips and then fails is not skipped; the runner decides the outcome by the same
// rule.
bool Test::IsSkipped() { return g_skipped.load() && !g_failed.load(); }

Environment::~Environment() = default;
// Returns its argument so that a global's initializer can do the registering. It must happen
// before RunAllTests walks the list.
Environment* AddGlobalTestEnvironment(Environment* env) {
  Environments().push_back(env);
  return env;
}

// Takes the raw status from waitpid, not an exit code. WEXITSTATUS means something only once
// WIFEXITED holds, hence the order.
bool ExitedWithCode::operator()(int status) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code_;
}
bool KilledBySignal::operator()(int status) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == signo_;
}

// The result always ends in '/', so a file name can be appended directly: "/data/t" gives
// "/data/t/". An empty variable counts as unset.
std::string TempDir() {
  const char* dir = getenv("TEST_TMPDIR");
  if (!dir || !*dir) return "/tmp/";
  std::string d = dir;
  if (d.back() != '/') d += '/';
  return d;
}

namespace {
// One slot each, so a capture must be taken with GetCapturedStderr before the next one starts.
int g_saved_stderr = -1;
FILE* g_capture = nullptr;
}  // namespace

void CaptureStderr() {
  fflush(stderr);
  g_capture = tmpfile();
  if (!g_capture) {
    perror("zt::CaptureStderr");
    abort();
  }
  // Redirecting the descriptor rather than the stream also catches direct writes to descriptor 2
  // and the output of child processes.
  g_saved_stderr = dup(2);
  dup2(fileno(g_capture), 2);
}

std::string GetCapturedStderr() {
  // Flushed while descriptor 2 still points at the capture file; afterwards the text would go to
  // the real stderr.
  fflush(stderr);
  dup2(g_saved_stderr, 2);
  close(g_saved_stderr);
  g_saved_stderr = -1;
  std::string out;
  // The duplicated descriptor shares its file offset, which the captured writes left at the end.
  rewind(g_capture);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, g_capture)) > 0) out.append(buf, n);
  fclose(g_capture);
  g_capture = nullptr;
  return out;
}

// The environment sets the filter first, so the command line wins. Flags taken here are removed
// from argv and the rest close up in order: {prog, --gtest_list_tests, x} becomes {prog, x} with a
// count of 2. An unknown --gtest_ flag ends the program instead of being passed on.
void Init(int* argc, char** argv) {
  if (const char* env = getenv("GTEST_FILTER")) g_filter = env;
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    const char* a = argv[i];
    if (strncmp(a, "--gtest_filter=", 15) == 0) {
      g_filter = a + 15;
    } else if (strcmp(a, "--gtest_list_tests") == 0) {
      g_list = true;
    } else if (strncmp(a, "--gtest_", 8) == 0) {
      fprintf(stderr, "zt: unknown flag %s\n", a);
      exit(1);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
}

// Returns 1 for any failure, inside a case or outside, otherwise 77 if something was skipped,
// otherwise 0.
int RunAllTests() {
  // Suites in the order of their first case, cases in the order of registration.
  std::vector<const char*> suites;
  // Runs parallel to suites. It points into the vector of Cases(), so registering a case during
  // the run could leave these pointers dangling.
  std::vector<std::vector<const Case*>> members;
  for (const Case& c : Cases()) {
    if (Disabled(c) || !Selected(std::string(c.suite) + "." + c.name)) continue;
    // Compared by text, since equal suite names from different translation units may have
    // different addresses.
    size_t s = 0;
    while (s < suites.size() && strcmp(suites[s], c.suite) != 0) s++;
    if (s == suites.size()) {
      suites.push_back(c.suite);
      members.emplace_back();
    }
    members[s].push_back(&c);
  }
  if (g_list) {
    for (size_t s = 0; s < suites.size(); s++) {
      printf("%s.\n", suites[s]);
      for (const Case* c : members[s]) printf("  %s\n", c->name);
    }
    return 0;
  }
  size_t total = 0;
  for (const auto& m : members) total += m.size();
  if (g_filter != "*") printf("Note: filter = %s\n", g_filter.c_str());
  printf("[==========] Running %zu cases from %zu suites.\n", total, suites.size());
  fflush(stdout);
  const double start = NowMs();
  std::vector<std::string> failed, skipped;
  size_t passed = 0;

  bool env_ok = true;
  // Counts every environment whose SetUp was started, including one that failed, so that its
  // TearDown runs too.
  size_t envs_up = 0;
  for (Environment* e : Environments()) {
    g_fatal = false;
    g_skipped = false;
    RunGuarded([](void* p) { static_cast<Environment*>(p)->SetUp(); }, e, "Environment::SetUp");
    envs_up++;
    // A non-fatal failure lets the set-up go on, yet still fails the program through
    // g_failed_outside.
    if (g_fatal || g_skipped) {
      env_ok = false;
      break;
    }
  }
  for (size_t s = 0; s < suites.size(); s++) {
    if (!env_ok) {
      for (const Case* c : members[s]) skipped.push_back(std::string(c->suite) + "." + c->name);
      continue;
    }
    // The hooks of a suite's first case serve the whole suite.
    RunGuarded([](void* p) { reinterpret_cast<detail::SuiteFn>(p)(); },
               reinterpret_cast<void*>(members[s][0]->set_up_suite), "SetUpTestSuite");
    for (const Case* c : members[s]) {
      const std::string full = std::string(c->suite) + "." + c->name;
      printf("[ RUN      ] %s\n", full.c_str());
      fflush(stdout);
      const double t0 = NowMs();
      g_failed = false;
      g_fatal = false;
      g_skipped = false;
      // Set before the fixture is built and cleared after it is deleted, so failures in its
      // constructor or destructor count against the case.
      g_in_case = true;
      Test* t = c->make();
      RunGuarded([](void* p) { RunnerAccess::SetUp(static_cast<Test*>(p)); }, t, "SetUp()");
      // A non-fatal failure in SetUp still lets the body run. TearDown follows in either case.
      if (!g_fatal && !g_skipped)
        RunGuarded([](void* p) { RunnerAccess::Body(static_cast<Test*>(p)); }, t, "the test body");
      RunGuarded([](void* p) { RunnerAccess::TearDown(static_cast<Test*>(p)); }, t, "TearDown()");
      delete t;
      g_in_case = false;
      const long ms = static_cast<long>(NowMs() - t0);
      // Failure is tested first, so a case that skipped and then failed is listed as failed.
      if (g_failed) {
        printf("[  FAILED  ] %s (%ld ms)\n", full.c_str(), ms);
        failed.push_back(full);
      } else if (g_skipped) {
        printf("[  SKIPPED ] %s (%ld ms)\n", full.c_str(), ms);
        skipped.push_back(full);
      } else {
        printf("[       OK ] %s (%ld ms)\n", full.c_str(), ms);
        passed++;
      }
      fflush(stdout);
    }
    RunGuarded([](void* p) { reinterpret_cast<detail::SuiteFn>(p)(); },
               reinterpret_cast<void*>(members[s][0]->tear_down_suite), "TearDownTestSuite");
  }
  while (envs_up > 0) {
    Environment* e = Environments()[--envs_up];
    RunGuarded([](void* p) { static_cast<Environment*>(p)->TearDown(); }, e, "Environment::TearDown");
  }

  printf("[==========] %zu cases from %zu suites ran. (%ld ms total)\n", total, suites.size(),
         static_cast<long>(NowMs() - start));
  printf("[  PASSED  ] %zu cases.\n", passed);
  if (!skipped.empty()) {
    printf("[  SKIPPED ] %zu cases, listed below:\n", skipped.size());
    for (const auto& n : skipped) printf("[  SKIPPED ] %s\n", n.c_str());
  }
  if (!failed.empty()) {
    printf("[  FAILED  ] %zu cases, listed below:\n", failed.size());
    for (const auto& n : failed) printf("[  FAILED  ] %s\n", n.c_str());
  }
  if (g_failed_outside) printf("[  FAILED  ] a suite's or environment's set-up or tear-down\n");
  printf("zt: %zu cases run, %zu failed, %zu skipped\n", total, failed.size(), skipped.size());
  fflush(stdout);
  if (!failed.empty() || g_failed_outside) return 1;
  return skipped.empty() ? 0 : 77;
}

namespace detail {

// Assigning the Message delivers the report: `=` binds looser than `<<`, so all streamed text is
// in by then. It only records the outcome; leaving the function after a fatal failure is up to the
// caller.
void AssertHelper::operator=(const Message& message) const {
  const std::string extra = message.GetString();
  {
    std::lock_guard<std::mutex> lock(g_report_lock);
    fflush(stdout);
    if (kind_ == kSkip) {
      printf("%s:%d: Skipped\n%s%s", file_, line_, extra.c_str(), extra.empty() ? "" : "\n");
    } else {
      printf("%s:%d: Failure\n%s\n%s%s", file_, line_, text_ ? text_ : "", extra.c_str(),
             extra.empty() ? "" : "\n");
      if (!t_traces.empty()) {
        printf("Trace:\n");
        // Innermost trace first. The test comes before the decrement, so the unsigned index never
        // wraps inside the loop.
        for (size_t i = t_traces.size(); i-- > 0;)
          printf("%s:%d: %s\n", t_traces[i].file, t_traces[i].line, t_traces[i].text.c_str());
      }
    }
    fflush(stdout);
  }
  // The helper owns its text, so it can be assigned to only once.
  free(text_);
  if (kind_ == kSkip) {
    g_skipped = true;
    return;
  }
  if (kind_ == kFatal) g_fatal = true;
  g_failed = true;
  if (!g_in_case) g_failed_outside = true;
}

// Bytes in memory order: 01 and 02 print as "2-byte object <01 02>".
void PrintBytes(std::ostream& os, const void* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* b = static_cast<const unsigned char*>(p);
  os << n << "-byte object <";
  for (size_t i = 0; i < n; i++) {
    if (i) os << ' ';
    os << kHex[b[i] >> 4] << kHex[b[i] & 15];
  }
  os << '>';
}

// 97 prints as 'a' (97) and 10 as 10 (0xa). The mask keeps a negative char to one byte, so -1
// shows 0xff.
void PrintChar(std::ostream& os, long c) {
  if (c >= 0x20 && c < 0x7f)
    os << '\'' << static_cast<char>(c) << "' (" << c << ")";
  else
    os << c << " (0x" << std::hex << (c & 0xff) << std::dec << ")";
}

void PrintString(std::ostream& os, const char* s, size_t n) {
  os << '"';
  for (size_t i = 0; i < n; i++) {
    // Unsigned, so a byte such as 0xe9 prints as \xe9 and not as a sign-extended int. The length
    // is given, so embedded NULs show as \x00.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n')
      os << "\\n";
    else if (c == '"' || c == '\\')
      os << '\\' << s[i];
    else if (c < 0x20 || c >= 0x7f)
      os << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec;
    else
      os << s[i];
  }
  os << '"';
}

// A null pointer prints without quotes, which tells it from the string "NULL".
void PrintCString(std::ostream& os, const char* s) {
  if (!s)
    os << "NULL";
  else
    PrintString(os, s, strlen(s));
}

// The operands arrive untyped, each with the function that can print it. For 1 + 1 and 3 with "=="
// the text is: Expected: (1 + 1) == (3), actual: 2 vs 3.
char* CmpFailure(const char* op, const char* ea, const char* eb, PrintFn pa, const void* a,
                 PrintFn pb, const void* b) {
  std::ostringstream os;
  os.precision(std::numeric_limits<double>::max_digits10);
  os << "Expected: (" << ea << ") " << op << " (" << eb << "), actual: ";
  pa(os, a);
  os << " vs ";
  pb(os, b);
  return Dup(os.str());
}

char* BoolFailure(const char* expr, bool expected) {
  return Dup(std::string("Value of: ") + expr + "\n  Actual: " + (expected ? "false" : "true") +
             "\nExpected: " + (expected ? "true" : "false"));
}

char* PlainFailure(const char* text) { return strdup(text); }

static Outcome StrCmp(const char* ea, const char* eb, const char* a, const char* b, bool want_equal) {
  // Null equals only null, and strcmp never sees one. An Outcome holding nullptr means the
  // assertion passed.
  const bool equal = (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
  if (equal == want_equal) return {nullptr};
  std::ostringstream os;
  os << "Expected: (" << ea << ") " << (want_equal ? "==" : "!=") << " (" << eb << "), actual: ";
  PrintCString(os, a);
  os << " vs ";
  PrintCString(os, b);
  return {Dup(os.str())};
}
Outcome CmpSTREQ(const char* ea, const char* eb, const char* a, const char* b) {
  return StrCmp(ea, eb, a, b, true);
}
Outcome CmpSTRNE(const char* ea, const char* eb, const char* a, const char* b) {
  return StrCmp(ea, eb, a, b, false);
}

bool Register(const char* suite, const char* name, const char* file, int line, Factory make,
              SuiteFn set_up_suite, SuiteFn tear_down_suite) {
  Cases().push_back({suite, name, file, line, make, set_up_suite, tear_down_suite});
  return true;
}

void ScopedTrace::Push(const char* file, int line, const Message& m) {
  // The text is rendered now, so the Message need not outlive the call.
  t_traces.push_back({file, line, m.GetString()});
}
// Relies on traces ending in reverse order on the thread that pushed them, as scoped objects do.
ScopedTrace::~ScopedTrace() { t_traces.pop_back(); }

bool ExitedUnsuccessfully::operator()(int status) const {
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The constructor returns in two processes: pid_ is 0 in the child, which goes on to the
// statement, and positive in the parent. It is -1 when a pipe or the fork failed. One pipe carries
// the child's stderr, the other a byte sent only if the statement returns.
DeathTest::DeathTest(const char* statement)
    : statement_(statement), pid_(-1), err_fd_(-1), status_fd_(-1), returned_(false) {
  int err[2], st[2];
  if (pipe2(err, O_CLOEXEC) != 0) return;
  if (pipe2(st, O_CLOEXEC) != 0) {
    close(err[0]);
    close(err[1]);
    return;
  }
  // Otherwise text still buffered here would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(err[0]);
    close(st[0]);
    dup2(err[1], 2);
    close(err[1]);
    status_fd_ = st[1];
    return;
  }
  // While the parent held these write ends, its reads in Wait would never reach end of file.
  close(err[1]);
  close(st[1]);
  if (pid_ < 0) {
    close(err[0]);
    close(st[0]);
    return;
  }
  err_fd_ = err[0];
  status_fd_ = st[0];
}

void DeathTest::Returned() {
  // The statement came back: tell the parent, which fails the test.
  const char r = 'R';
  if (write(status_fd_, &r, 1) != 1) _exit(2);
  // _exit does not flush stdio, so the statement's buffered output is pushed out first.
  fflush(nullptr);
  _exit(1);
}

// Drains stderr before waitpid, because a child that filled the pipe would block and never exit.
// Returns the raw wait status for the predicates.
int DeathTest::Wait() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(err_fd_);
  char r;
  // End of file without a byte means the child died before reaching Returned.
  returned_ = read(status_fd_, &r, 1) == 1;
  close(status_fd_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Passes only if the statement did not return, the status suits the predicate and the regex is
// found somewhere in the output. A bad regex leaves matched false, so it fails the test.
Outcome DeathTest::Judge(bool status_ok, int status, const char* regex) {
  regex_t re;
  bool matched = false;
  const int rc = regcomp(&re, regex, REG_EXTENDED | REG_NOSUB);
  if (rc == 0) {
    matched = regexec(&re, output_.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
  }
  if (!returned_ && status_ok && matched) return {nullptr};
  std::ostringstream os;
  os << "Death test: " << statement_ << "\n    Result: ";
  // Reported first, since a survivor exits with 1 and could otherwise look like a proper death.
  if (returned_)
    os << "failed to die.";
  else if (rc != 0)
    os << "bad regular expression \"" << regex << "\".";
  else if (!status_ok)
    os << "died but not with expected exit code:\n            "
       << (WIFEXITED(status) ? "Exited with exit status " : "Terminated by signal ")
       << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  else
    os << "died but not with expected error.\n  Expected: contains regular expression \"" << regex << "\"";
  os << "\nActual msg:\n" << output_;
  return {Dup(os.str())};
}

}  // namespace detail
}  // namespace zt
