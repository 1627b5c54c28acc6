// The test programs' framework: test cases and fixtures, assertions with streamed messages,
// scoped traces, skips, global environments and death tests. The runner and every piece of
// a failure's report live in zt_test.cpp, compiled once per tree: what a test source
// instantiates is one small comparison per pair of operand types, and a value printer per
// type that a failure may show.
// An include guard, not #pragma once: the precompiled header holds this file under another
// name than the sources' include.
#ifndef ZT_TEST_H_
#define ZT_TEST_H_
// The comparisons compare what the test gives them, signed with unsigned included, as the
// test's own code would; their warnings belong to the test line, not to this header.
#pragma GCC system_header

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

namespace zt {

// The text streamed after an assertion, or given to SCOPED_TRACE.
class Message {
 public:
  Message();
  Message(const Message& other);
  ~Message();
  Message& operator=(const Message&) = delete;
  template <class T>
  Message& operator<<(const T& value) {
    *os_ << value;
    return *this;
  }
  Message& operator<<(std::ostream& (*manip)(std::ostream&)) {
    *os_ << manip;
    return *this;
  }
  Message& operator<<(const Message& other);
  std::string GetString() const;

 private:
  std::ostream* os_;
};

// A test case's base: fixtures derive from it. SetUpTestSuite and TearDownTestSuite, where a
// fixture declares its own, run once around the fixture's cases.
class Test {
 public:
  virtual ~Test();
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  // Whether the running case has failed so far (fatally: through an ASSERT_), or skipped.
  static bool HasFailure();
  static bool HasFatalFailure();
  static bool IsSkipped();

 protected:
  Test();
  virtual void SetUp() {}
  virtual void TearDown() {}

 private:
  virtual void TestBody() = 0;
  friend struct RunnerAccess;
};

// Set up before the first case and torn down after the last, in reverse order of adding.
class Environment {
 public:
  virtual ~Environment();
  virtual void SetUp() {}
  virtual void TearDown() {}
};
// Takes ownership; returns env.
Environment* AddGlobalTestEnvironment(Environment* env);

// Death test predicates on the child's wait status.
class ExitedWithCode {
 public:
  explicit ExitedWithCode(int code) : code_(code) {}
  bool operator()(int status) const;

 private:
  int code_;
};
class KilledBySignal {
 public:
  explicit KilledBySignal(int signo) : signo_(signo) {}
  bool operator()(int status) const;

 private:
  int signo_;
};

// A folder for the test's files, ending with '/'.
std::string TempDir();
// Redirects standard error into a file until GetCapturedStderr returns what was written.
void CaptureStderr();
std::string GetCapturedStderr();

// Reads and removes the runner's flags (--gtest_filter=PATTERNS, --gtest_list_tests) from
// the command line; GTEST_FILTER in the environment gives the filter when no flag does.
void Init(int* argc, char** argv);
// Runs the selected cases: 1 if anything failed, else 77 if a case was skipped, else 0.
int RunAllTests();

namespace detail {

enum Kind { kNonFatal, kFatal, kSkip };

// The result of a check: null on success, else the report's text (owned by AssertHelper).
struct Outcome {
  char* failure;
  explicit operator bool() const { return failure == nullptr; }
};

// Reports a failure (or a skip) with the streamed message; takes ownership of text.
class AssertHelper {
 public:
  AssertHelper(Kind kind, const char* file, int line, char* text)
      : kind_(kind), file_(file), line_(line), text_(text) {}
  void operator=(const Message& message) const;

 private:
  Kind kind_;
  const char* file_;
  int line_;
  char* text_;
};

using PrintFn = void (*)(std::ostream&, const void*);

template <class T>
void PrintValue(std::ostream& os, const T& v);

void PrintBytes(std::ostream& os, const void* p, size_t n);
void PrintChar(std::ostream& os, long c);
void PrintCString(std::ostream& os, const char* s);
void PrintString(std::ostream& os, const char* s, size_t n);

template <class T>
void PrintValue(std::ostream& os, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    os << (v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                       std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>) {
    PrintChar(os, static_cast<long>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    PrintString(os, v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    os << "nullptr";
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
      PrintCString(os, v);
    else if constexpr (std::is_function_v<std::remove_pointer_t<T>>)
      os << reinterpret_cast<const void*>(v);
    else
      os << static_cast<const volatile void*>(v);
  } else if constexpr (std::is_array_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      PrintCString(os, v);
    } else {
      os << '{';
      for (size_t i = 0; i < std::extent_v<T>; i++) {
        if (i) os << ", ";
        PrintValue(os, v[i]);
      }
      os << '}';
    }
  } else if constexpr (std::is_enum_v<T> && !requires { os << v; }) {
    os << +static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (requires { os << v; }) {
    os << v;
  } else if constexpr (requires { v.begin() != v.end(); }) {
    os << '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) os << ", ";
      first = false;
      PrintValue(os, e);
    }
    os << '}';
  } else if constexpr (requires { v.first; v.second; }) {
    os << '(';
    PrintValue(os, v.first);
    os << ", ";
    PrintValue(os, v.second);
    os << ')';
  } else {
    PrintBytes(os, &v, sizeof v);
  }
}

template <class T>
void PrintOf(std::ostream& os, const void* p) {
  PrintValue(os, *static_cast<const T*>(p));
}

char* CmpFailure(const char* op, const char* ea, const char* eb, PrintFn pa, const void* a,
                 PrintFn pb, const void* b);
char* BoolFailure(const char* expr, bool expected);
char* PlainFailure(const char* text);

// What a failure shows of an operand: a function as its address, a volatile value as a copy.
template <class T>
decltype(auto) Shown(const T& v) {
  if constexpr (std::is_function_v<T>)
    return &v;
  else if constexpr (std::is_volatile_v<T>)
    return std::remove_cv_t<T>(v);
  else
    return (v);
}

template <class A, class B>
char* CmpFailureOf(const char* op, const char* ea, const char* eb, const A& a, const B& b) {
  const auto& sa = Shown(a);
  const auto& sb = Shown(b);
  return CmpFailure(op, ea, eb, &PrintOf<std::remove_cvref_t<decltype(sa)>>, &sa,
                    &PrintOf<std::remove_cvref_t<decltype(sb)>>, &sb);
}

#define ZT_DEFINE_CMP_(name, op)                                              \
  template <class A, class B>                                                 \
  Outcome Cmp##name(const char* ea, const char* eb, const A& a, const B& b) { \
    if (a op b) return {nullptr};                                             \
    return {CmpFailureOf(#op, ea, eb, a, b)};                                 \
  }
ZT_DEFINE_CMP_(EQ, ==)
ZT_DEFINE_CMP_(NE, !=)
ZT_DEFINE_CMP_(LT, <)
ZT_DEFINE_CMP_(LE, <=)
ZT_DEFINE_CMP_(GT, >)
ZT_DEFINE_CMP_(GE, >=)
#undef ZT_DEFINE_CMP_

Outcome CmpSTREQ(const char* ea, const char* eb, const char* a, const char* b);
Outcome CmpSTRNE(const char* ea, const char* eb, const char* a, const char* b);

// A registered case: how to make it and its suite's set-up and tear-down.
using Factory = Test* (*)();
using SuiteFn = void (*)();
bool Register(const char* suite, const char* name, const char* file, int line, Factory make,
              SuiteFn set_up_suite, SuiteFn tear_down_suite);

class ScopedTrace {
 public:
  template <class T>
  ScopedTrace(const char* file, int line, const T& what) {
    Message m;
    m << what;
    Push(file, line, m);
  }
  ~ScopedTrace();
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  static void Push(const char* file, int line, const Message& m);
};

// One death test: the constructor forks; the child runs the statement with its standard
// error into a pipe, the parent judges the child's status and output.
class DeathTest {
 public:
  DeathTest(const char* statement);
  bool InChild() const { return pid_ == 0; }
  [[noreturn]] void Returned();
  template <class Pred>
  Outcome Finish(const Pred& pred, const std::string& regex) {
    if (pid_ < 0) return {PlainFailure("death test: fork failed")};
    const int status = Wait();
    return Judge(pred(status), status, regex.c_str());
  }

 private:
  int Wait();
  Outcome Judge(bool status_ok, int status, const char* regex);
  const char* statement_;
  int pid_;
  int err_fd_;
  int status_fd_;
  std::string output_;
  bool returned_;
};

struct ExitedUnsuccessfully {
  bool operator()(int status) const;
};

}  // namespace detail
}  // namespace zt

// Keeps a following `else` of the user's from binding to the macro's own if.
#define ZT_ELSE_BLOCKER_ \
  switch (0)             \
  case 0:                \
  default:
#define ZT_CAT2_(a, b) a##b
#define ZT_CAT_(a, b) ZT_CAT2_(a, b)

#define ZT_NONFATAL_(text) ::zt::detail::AssertHelper(::zt::detail::kNonFatal, __FILE__, __LINE__, text) = ::zt::Message()
#define ZT_FATAL_(text) return ::zt::detail::AssertHelper(::zt::detail::kFatal, __FILE__, __LINE__, text) = ::zt::Message()

#define ZT_CHECK_(outcome, fail) \
  ZT_ELSE_BLOCKER_               \
  if (const ::zt::detail::Outcome zt_outcome_ = (outcome))  \
    ;                            \
  else                           \
    fail(zt_outcome_.failure)
#define ZT_BOOL_(cond, expected, fail) \
  ZT_ELSE_BLOCKER_                     \
  if (static_cast<bool>(cond) == expected) \
    ;                                  \
  else                                 \
    fail(::zt::detail::BoolFailure(#cond, expected))

#define EXPECT_TRUE(cond) ZT_BOOL_(cond, true, ZT_NONFATAL_)
#define EXPECT_FALSE(cond) ZT_BOOL_(cond, false, ZT_NONFATAL_)
#define ASSERT_TRUE(cond) ZT_BOOL_(cond, true, ZT_FATAL_)
#define ASSERT_FALSE(cond) ZT_BOOL_(cond, false, ZT_FATAL_)

#define EXPECT_EQ(a, b) ZT_CHECK_(::zt::detail::CmpEQ(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_NE(a, b) ZT_CHECK_(::zt::detail::CmpNE(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_LT(a, b) ZT_CHECK_(::zt::detail::CmpLT(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_LE(a, b) ZT_CHECK_(::zt::detail::CmpLE(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_GT(a, b) ZT_CHECK_(::zt::detail::CmpGT(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_GE(a, b) ZT_CHECK_(::zt::detail::CmpGE(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_STREQ(a, b) ZT_CHECK_(::zt::detail::CmpSTREQ(#a, #b, a, b), ZT_NONFATAL_)
#define EXPECT_STRNE(a, b) ZT_CHECK_(::zt::detail::CmpSTRNE(#a, #b, a, b), ZT_NONFATAL_)
#define ASSERT_EQ(a, b) ZT_CHECK_(::zt::detail::CmpEQ(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_NE(a, b) ZT_CHECK_(::zt::detail::CmpNE(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_LT(a, b) ZT_CHECK_(::zt::detail::CmpLT(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_LE(a, b) ZT_CHECK_(::zt::detail::CmpLE(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_GT(a, b) ZT_CHECK_(::zt::detail::CmpGT(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_GE(a, b) ZT_CHECK_(::zt::detail::CmpGE(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_STREQ(a, b) ZT_CHECK_(::zt::detail::CmpSTREQ(#a, #b, a, b), ZT_FATAL_)
#define ASSERT_STRNE(a, b) ZT_CHECK_(::zt::detail::CmpSTRNE(#a, #b, a, b), ZT_FATAL_)

#define ADD_FAILURE() ZT_NONFATAL_(::zt::detail::PlainFailure("Failed"))
#define FAIL() ZT_FATAL_(::zt::detail::PlainFailure("Failed"))
#define GTEST_SKIP() \
  return ::zt::detail::AssertHelper(::zt::detail::kSkip, __FILE__, __LINE__, nullptr) = ::zt::Message()

#define SCOPED_TRACE(what) \
  const ::zt::detail::ScopedTrace ZT_CAT_(zt_trace_, __LINE__)(__FILE__, __LINE__, what)

#define ZT_DEATH_(statement, pred, regex, fail)                                        \
  ZT_ELSE_BLOCKER_                                                                     \
  if (::zt::detail::DeathTest zt_death_(#statement); zt_death_.InChild()) {            \
    { statement; }                                                                     \
    zt_death_.Returned();                                                              \
  } else if (const ::zt::detail::Outcome zt_outcome_ = zt_death_.Finish(pred, regex)) \
    ;                                                                                  \
  else                                                                                 \
    fail(zt_outcome_.failure)
#define EXPECT_EXIT(statement, pred, regex) ZT_DEATH_(statement, pred, regex, ZT_NONFATAL_)
#define ASSERT_EXIT(statement, pred, regex) ZT_DEATH_(statement, pred, regex, ZT_FATAL_)
#define EXPECT_DEATH(statement, regex) \
  ZT_DEATH_(statement, ::zt::detail::ExitedUnsuccessfully(), regex, ZT_NONFATAL_)
#define ASSERT_DEATH(statement, regex) \
  ZT_DEATH_(statement, ::zt::detail::ExitedUnsuccessfully(), regex, ZT_FATAL_)

#define ZT_TEST_CLASS_(suite, name) suite##_##name##_ZtCase
#define ZT_TEST_(suite, name, parent)                                                      \
  static_assert(sizeof(#suite) > 1 && sizeof(#name) > 1, "a case needs a suite and a name"); \
  class ZT_TEST_CLASS_(suite, name) final : public parent {                                \
   public:                                                                                 \
    static ::zt::Test* ZtMake() { return new ZT_TEST_CLASS_(suite, name); }                \
    static void ZtSetUpSuite() { SetUpTestSuite(); }                                       \
    static void ZtTearDownSuite() { TearDownTestSuite(); }                                 \
                                                                                           \
   private:                                                                                \
    void TestBody() override;                                                              \
  };                                                                                       \
  [[maybe_unused]] static const bool ZT_CAT_(zt_registered_, ZT_TEST_CLASS_(suite, name)) = \
      ::zt::detail::Register(#suite, #name, __FILE__, __LINE__, &ZT_TEST_CLASS_(suite, name)::ZtMake, \
                             &ZT_TEST_CLASS_(suite, name)::ZtSetUpSuite,                  \
                             &ZT_TEST_CLASS_(suite, name)::ZtTearDownSuite);              \
  void ZT_TEST_CLASS_(suite, name)::TestBody()

#define TEST(suite, name) ZT_TEST_(suite, name, ::zt::Test)
#define TEST_F(fixture, name) ZT_TEST_(fixture, name, fixture)

#endif  // ZT_TEST_H_
