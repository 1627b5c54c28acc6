// The tracer's naming printers (flag sets, modes, clone and IPC flags, enumerations, socket
// types and options) and its ioctl names; the host tree runs them with the sanitizers. The
// ioctl table is held against the codes of the kernel's own headers, printed by a host
// program generated from the table.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/zt_test.h"

#include "lkv/lkv_strace.h"

namespace {

std::string Named(uint32_t index, uint64_t value, uint64_t companion = 0, const char* before = "") {
  char text[kLkvStraceSlot];
  lkv_StraceBuffer out(text, sizeof text);
  out.printf("%s", before);
  EXPECT_TRUE(lkv_StracePrintNamed(out, index, value, companion));
  return std::string(text + strlen(before));
}

struct Case {
  uint32_t index;
  uint64_t value;
  uint64_t companion;
  const char* text;
};

TEST(StraceNames, FlagSetsAndEnumerations) {
  constexpr uint32_t kThread = 0x3d0f00;  // CLONE_VM..CLONE_SIGHAND, THREAD, SYSVSEM, SETTLS, both TIDs
  const Case kCases[] = {
      {38, 0, 0, "0"},                                        // O_RDONLY has no name
      {42, 0, 0, "F_OK"},
      {42, 6, 0, "W_OK|R_OK"},
      {38, 0x2 | 0x40 | 0x8000000, 0, "O_RDWR|O_CREAT|0x8000000"},
      {38, 0x1000, 0, "O_DSYNC"},                             // the bit alone
      {38, 0x101001, 0, "O_WRONLY|O_SYNC"},                   // both bits
      {38, 0x100000, 0, "0x100000"},                          // O_SYNC's extra bit alone has no name
      {38, 0x80241, 0, "O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC"},
      {35, 0, 0, "PROT_NONE"},
      {35, 3, 0, "PROT_READ|PROT_WRITE"},
      {35, 0x100000008, 0, "0x8"},                            // 32-bit sets ignore the high half
      {34, 0644, 0, "R_USR|W_USR|R_GRP|R_OTH"},
      {34, 0100755, 0, "R_USR|W_USR|X_USR|R_GRP|X_GRP|R_OTH|X_OTH|FREG"},
      {34, 0, 0, "0"},
      {34, 04755 | 0x4000, 0, "R_USR|W_USR|X_USR|R_GRP|X_GRP|R_OTH|X_OTH|SUID|FDIR"},
      {34, 0x3000 | 0600, 0, "R_USR|W_USR|0x3000"},          // no such type: its bits are other bits
      {34, 0x18000, 0, "FREG|0x10000"},
      {49, kThread, 0, "CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS|"
                       "CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID"},
      {49, 0x1200011, 0, "CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD"},
      {49, 0, 0, "0"},
      {49, 0x1000 | 9, 0, "SIGKILL|0x1000"},
      {49, 0x41, 0, "???"},                                   // exit signal 65
      {61, 0x200 | 0600, 0, "IPC_CREAT|0600"},
      {61, 0x200, 0, "IPC_CREAT"},
      {61, 0x1000, 0, "00|0x1000"},
      {61, 0, 0, "0"},
      {64, 0x200 | 0x800 | 0640, 0, "IPC_CREAT|SHM_HUGETLB|0640"},
      {64, 0x1000, 0, "SHM_NORESERVE"},
      {83, 0x80801, 0, "SOCK_STREAM|SOCK_CLOEXEC|SOCK_NONBLOCK"},
      {83, 2, 0, "SOCK_DGRAM"},
      {83, 0x807, 0, "2055|SOCK_NONBLOCK"},                   // unknown type: the whole value
      {85, 2, 1, "SO_REUSEADDR"},
      {85, 1, 6, "1"},                                        // TCP_NODELAY: no names at level 6
      {85, 26, 41, "IPV6_V6ONLY"},
      {85, 99, 0, "99"},
      {70, 2, 0, "SEEK_END"},
      {70, 7, 0, "7"},
      {71, 1, 0, "CLOCK_MONOTONIC"},
      {73, 7, 0, "RLIMIT_NOFILE"},
      {73, 16, 0, "???"},
      {78, ~uint64_t(0), 0, "RUSAGE_CHILDREN"},
      {78, 0xffffffff, 0, "-1"},                               // compared as 64 bits
      {82, 10, 0, "AF_INET6"},
      {84, 6, 0, "SOL_TCP"},
      {88, 0x100000002, 0, "IPC_STAT"},                        // the IPC commands compare 32 bits
      {89, 17, 0, "SETALL"},
      {90, 99, 0, "99"},
      {72, 34, 0, "SIGRT34"},
      {72, 65, 0, "???"},
      {72, 0, 0, "SIGPSEUDO"},
      {51, 0x40000001, 0, "WNOHANG|__WALL"},
      {69, 0x14000000, 0, "SA_RESTORER|SA_RESTART"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Named(c.index, c.value, c.companion), c.text) << "printer " << c.index << " value 0x" << std::hex << c.value;
}

// Indexes 36 to 39 look for other bits over the whole 64-bit value and print them whole;
// the others see only the low 32 bits.
TEST(StraceNames, WideOtherBits) {
  EXPECT_EQ(Named(36, 0x100000002ull), "MAP_PRIVATE|0x100000000");
  EXPECT_EQ(Named(37, 0x8000000000000000ull), "0x8000000000000000");
  EXPECT_EQ(Named(38, 0x200000000ull), "0x200000000");
  EXPECT_EQ(Named(39, 0x100000003ull), "MCL_CURRENT|MCL_FUTURE|0x100000000");
  EXPECT_EQ(Named(40, 0x100000100ull), "AT_SYMLINK_NOFOLLOW");
  EXPECT_EQ(Named(36, 0x22), "MAP_PRIVATE|MAP_ANONYMOUS");
}

// A flag set printed after other text (inside a structure) still prints its empty text, and
// removes only its own last "|".
TEST(StraceNames, InsideStructure) {
  EXPECT_EQ(Named(69, 0, 0, "{sa_flags="), "0");
  EXPECT_EQ(Named(42, 0, 0, "mode|"), "F_OK");
  EXPECT_EQ(Named(34, 0, 0, "x|"), "0");
  EXPECT_EQ(Named(49, 0, 0, "flags|"), "0");
  EXPECT_EQ(Named(61, 0, 0, "|"), "0");
  EXPECT_EQ(Named(35, 1, 0, "a|"), "PROT_READ");
}

TEST(StraceNames, PollEvents) {
  char text[64];
  const struct {
    uint64_t value;
    const char* text;
  } kCases[] = {{0, "0"}, {0x5, "POLLIN|POLLOUT"}, {0x2001, "POLLIN|POLLRDHUP"}, {0x8001, "POLLIN|0xffff8000"},
                {0x10001, "POLLIN"}};
  for (const auto& c : kCases) {
    lkv_StraceBuffer out(text, sizeof text);
    lkv_StracePrintPollFlags(out, c.value);
    EXPECT_STREQ(text, c.text);
  }
}

// A long flag list in a small buffer stops at the end of it and stays terminated.
TEST(StraceNames, NeverPastTheBuffer) {
  char text[24];
  memset(text, 'x', sizeof text);
  lkv_StraceBuffer out(text, 20);
  lkv_StracePrintNamed(out, 52, 0xffffffff, 0);
  EXPECT_EQ(out.pos_, 20u);
  EXPECT_EQ(strlen(text), 19u);
  EXPECT_EQ(text[20], 'x');
}

TEST(StraceNames, IoctlLookups) {
  EXPECT_EQ(Named(91, 0x5401), "TCGETS (0x00005401)");
  EXPECT_EQ(Named(91, 0x81004506), "EVIOCGNAME (0x81004506)");  // size-free step
  EXPECT_EQ(Named(91, 0x80184545), "UNKNOWN (0x80184545)");     // an axis between MIN and MAX
  EXPECT_EQ(Named(91, 0x80184540), "EVIOCGABS_MIN (0x80184540)");
  EXPECT_EQ(Named(91, 0x123400005401ull), "TCGETS (0x00005401)");
  EXPECT_EQ(Named(91, 0x80404520), "EVIOCGBIT_EV (0x80404520)");
  EXPECT_EQ(Named(91, 0x5403), "TCSETSW (0x00005403)");
  EXPECT_EQ(Named(91, 0x4143), "SNDRV_PCM_IOCTL_DROP (0x00004143)");
  EXPECT_EQ(Named(91, 0x894b), "SIOCOUTQNSD (0x0000894b)");
  EXPECT_EQ(Named(91, 0xc0884123), "SNDRV_PCM_IOCTL_SYNC_PTR (0xc0884123)");
  EXPECT_EQ(Named(91, 0xc0d05604), "VIDIOC_G_FMT (0xc0d05604)");
  EXPECT_EQ(Named(91, 0xc0cc5604), "UNKNOWN (0xc0cc5604)");  // the 32-bit size is no x86-64 code
  EXPECT_EQ(Named(91, 0x40045401), "UNKNOWN (0x40045401)");  // TCGETS is no size-free entry
  EXPECT_EQ(Named(91, 0xc0007701), "UNKNOWN (0xc0007701)");  // a size-free code keeps its direction
}

struct IoctlRow {
  const char* name;
  uint32_t code;
};
const IoctlRow kIoctls[] = {
#define LKV_IOCTL_SIZED(name, code) {#name, code},
#define LKV_IOCTL_SIZE_FREE(name, code) {#name, code},
#include "lkv/lkv_strace_ioctl_names.h"
#undef LKV_IOCTL_SIZED
#undef LKV_IOCTL_SIZE_FREE
};

TEST(StraceNames, IoctlTableShape) {
  ASSERT_EQ(sizeof kIoctls / sizeof kIoctls[0], 540u);
  uint32_t size_free = 0;
  for (size_t i = 0; i < 540; ++i) {
    if (i > 0) {
      EXPECT_LT(kIoctls[i - 1].code, kIoctls[i].code) << kIoctls[i].name;
    }
    if ((kIoctls[i].code & 0x3fff0000) == 0) ++size_free;
    // Every entry is found under its own name by the exact step.
    EXPECT_STREQ(lkv_StraceIoctlName(kIoctls[i].code), kIoctls[i].name);
  }
  EXPECT_EQ(size_free, 289u);
}

#ifdef LKV_IOCTL_KERNEL_CODES
// The names the kernel's x86-64 user headers do not define: Android's ashmem and alarm
// drivers, DRM (its headers come with libdrm), names of old ext3 and uvcvideo versions, and
// the composites this table makes of EVIOCGBIT and of the first and last EVIOCGABS and
// EVIOCSABS axes.
const char* const kNotInHeaders[] = {
    "ASHMEM_GET_NAME", "ASHMEM_GET_PIN_STATUS", "ASHMEM_GET_PROT_MASK", "ASHMEM_GET_SIZE", "ASHMEM_PIN",
    "ASHMEM_PURGE_ALL_CACHES", "ASHMEM_SET_NAME", "ASHMEM_SET_PROT_MASK", "ASHMEM_SET_SIZE", "ASHMEM_UNPIN",
    "ANDROID_ALARM_GET_ELAPSED_REALTIME", "ANDROID_ALARM_GET_ELAPSED_REALTIME_WAKEUP", "ANDROID_ALARM_GET_RTC",
    "ANDROID_ALARM_GET_RTC_WAKEUP", "ANDROID_ALARM_GET_SYSTEMTIME",
    "EVIOCGBIT_ABS", "EVIOCGBIT_EV", "EVIOCGBIT_FF", "EVIOCGBIT_KEY", "EVIOCGBIT_LED", "EVIOCGBIT_MSC",
    "EVIOCGBIT_REL", "EVIOCGBIT_SND", "EVIOCGBIT_SW", "EVIOCGABS_MIN", "EVIOCGABS_MAX", "EVIOCSABS_MIN",
    "EVIOCSABS_MAX", "EXT_IOC_GETRSVSZ", "EXT_IOC_SETRSVSZ", "UVCIOC_CTRL_ADD", "UVCIOC_CTRL_GET",
    "UVCIOC_CTRL_MAP_OLD", "UVCIOC_CTRL_SET",
};

TEST(StraceNames, IoctlCodesOfTheKernelHeaders) {
  std::ifstream in(LKV_IOCTL_KERNEL_CODES);
  ASSERT_TRUE(in) << LKV_IOCTL_KERNEL_CODES;
  std::map<std::string, uint32_t> kernel;
  std::set<std::string> missing;
  std::map<std::string, uint32_t> composites;  // names the headers lack, codes their macros give
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, value, composite;
    fields >> name >> value >> composite;
    if (value != "-") {
      kernel[name] = uint32_t(std::stoul(value, nullptr, 16));
      continue;
    }
    missing.insert(name);
    if (!composite.empty()) composites[name] = uint32_t(std::stoul(composite, nullptr, 16));
  }
  ASSERT_EQ(kernel.size() + missing.size(), 540u);
  for (const IoctlRow& row : kIoctls) {
    auto it = kernel.find(row.name);
    if (it != kernel.end()) {
      EXPECT_EQ(it->second, row.code) << row.name;
    }
    auto c = composites.find(row.name);
    if (c != composites.end()) {
      EXPECT_EQ(c->second, row.code) << row.name;
    }
  }
  // DRM and the old names are whatever this machine's headers lack of them; everything else
  // that is missing must be listed above.
  std::set<std::string> expected_missing(std::begin(kNotInHeaders), std::end(kNotInHeaders));
  for (const std::string& name : missing) {
    const bool drm = name.rfind("DRM_IOCTL_", 0) == 0;
    if (!drm && expected_missing.count(name) == 0) ADD_FAILURE() << name << " is not in the headers";
  }
  for (const std::string& name : expected_missing) EXPECT_EQ(missing.count(name), 1u) << name << " is in the headers";
  EXPECT_GE(kernel.size(), 420u);
  EXPECT_EQ(composites.size(), 13u);
  printf("ioctl codes checked against the kernel headers: %zu of 540 by name, %zu composites\n", kernel.size(),
         composites.size());
}
#endif

}  // namespace
