// The command line of the runtime that a guest execve starts: the runtime's own options
// (less those that describe this process only), the state the new runtime inherits, the
// program and the guest's arguments.
#include "lkv/lkv_execve.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

namespace {

// Options of this process only: dropped with their value.
constexpr const char* kDroppedWithValue[] = {
    "--program-fd", "--fs-root",           "--fs-root-shmfd", "--strace-file", "--strace-fd",
    "--foreign-zor-binary", "--foreign-opt-binary", "--use_opt", "--fd-limit",
};
constexpr const char* kJpcc[] = {"--jpcc-pid", "--jpcc-tid", "--jpcc-bb", "--jpcc"};

template <size_t N>
bool OneOf(const char* s, const char* const (&names)[N]) {
  for (const char* n : names)
    if (qlibc_strcmp(s, n) == 0) return true;
  return false;
}

bool Is(const char* s, const char* name) { return qlibc_strcmp(s, name) == 0; }

class Builder {
 public:
  Builder(const char** out, uint32_t capacity, char* scratch, uint32_t scratch_size)
      : out_(out), capacity_(capacity), scratch_(scratch), scratch_left_(scratch_size) {}

  bool add(const char* s) {
    if (k_ + 3 >= capacity_) return false;
    out_[k_++] = s;
    return true;
  }
  // A decimal number, kept in the scratch buffer.
  bool addNumber(int32_t v) {
    const int n = qlibc_snprintf(scratch_, scratch_left_, "%i", v);
    if (n < 0 || uint32_t(n) >= scratch_left_) return false;
    const bool ok = add(scratch_);
    scratch_ += n + 1;
    scratch_left_ -= uint32_t(n) + 1;
    return ok;
  }
  bool addList(const char* const* list) {
    for (; list != nullptr && *list != nullptr; ++list)
      if (!add(*list)) return false;
    return true;
  }
  void finish() { out_[k_] = nullptr; }

 private:
  const char** out_;
  uint32_t capacity_;
  uint32_t k_ = 0;
  char* scratch_;
  uint32_t scratch_left_;
};

}  // namespace

int32_t lkv_BuildExecveArgv(const lkv_ExecveArgvInputs& in, const char** out, uint32_t capacity,
                            char* scratch, uint32_t scratch_size) {
  constexpr int32_t kFull = int32_t(kLkvE2big);
  Builder b(out, capacity, scratch, scratch_size);
  if (in.binfmt) {
    // binfmt_misc puts the translator and the program's path in front: the placeholder
    // stands where the program's own argv[0] would be.
    if (!b.add(kLkvBinfmtPlaceholder) || !b.add(kLkvBinfmtMarker)) return kFull;
  } else if (!b.add(in.translator)) {
    return kFull;
  }

  bool had_f = false, had_hifd = false;
  for (int32_t i = 1; i < in.saved_argc && in.saved_argv[i] != nullptr; ++i) {
    const char* a = in.saved_argv[i];
    const bool has_value = i + 1 < in.saved_argc && in.saved_argv[i + 1] != nullptr;
    if (Is(a, "--")) break;  // the guest's arguments follow; they are given anew
    if (OneOf(a, kDroppedWithValue)) {
      i += has_value;
      continue;
    }
    if (Is(a, "--strace")) continue;
    if (OneOf(a, kJpcc)) return kLkvExecveJpcc;
    if (Is(a, "-f")) {
      if (!b.add(a) || !b.add(in.program_path)) return kFull;
      had_f = true;
      i += has_value;
      continue;
    }
    if (Is(a, "--path-prefix") && in.path_prefix != nullptr) {
      if (!b.add(a) || !b.add(in.path_prefix)) return kFull;
      i += has_value;
      continue;
    }
    if (Is(a, "--hifd-base")) had_hifd = true;
    if (!b.add(a)) return kFull;
  }
  if (!had_hifd && (!b.add("--hifd-base") || !b.addNumber(in.hifd_base))) return kFull;
  if (in.foreign_zor_binary != nullptr && (!b.add("--foreign-zor-binary") || !b.add(in.foreign_zor_binary)))
    return kFull;
  if (in.foreign_opt_binary != nullptr && (!b.add("--foreign-opt-binary") || !b.add(in.foreign_opt_binary)))
    return kFull;
  if (in.use_opt != nullptr && (!b.add("--use_opt") || !b.add(in.use_opt))) return kFull;
  if (in.fs_root_shmfd >= 0) {
    if (!b.add("--fs-root-shmfd") || !b.addNumber(in.fs_root_shmfd)) return kFull;
  } else if (in.fs_root != nullptr) {
    if (!b.add("--fs-root") || !b.add(in.fs_root)) return kFull;
  }
  if (!had_f && (!b.add("-f") || !b.add(in.program_path))) return kFull;
  if (!b.addList(in.extra_options)) return kFull;
  if (in.guest_argv != nullptr && in.guest_argv[0] != nullptr)
    if (!b.add("--") || !b.addList(in.guest_argv)) return kFull;
  b.finish();
  return 0;
}
