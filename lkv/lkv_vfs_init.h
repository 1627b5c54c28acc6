#pragma once
// The guest's file-system view, prepared once per process image before the guest program is
// loaded: the private descriptor area, the guest image, the three path lists and the
// starting directory.
#include <stdint.h>

#include "lkv/lkv_vfs_vpaths.h"
#include "mman/mman_pool.h"

constexpr const char* kLkvDefaultPathPrefix = "/opt/corvane/images/default";
// The default substituted paths of each mode: from the host in guest-first mode, from the
// image in host-first mode.
constexpr const char kLkvGuestFirstPaths[] =
    "/dev/\n/etc/passwd\n/home/\n/proc/\n/root/\n/run/\n/sys/\n/tmp/\n";
constexpr const char kLkvHostFirstPaths[] =
    "/bin/\n/boot/\n/etc/ld.so.conf\n/etc/ld.so.cache\n/lib/\n/lib64/\n/opt/\n/proc/\n/sbin/\n/usr/";

struct lkv_VFS {
  static void init();
  // Opens and records the guest image; stops the process only when --path-prefix names an
  // image that cannot be used.
  static void setPathPrefix();
};

// guest-path=host-path from the --opaths-list file.
struct lkv_OverriddenPathsListEntry {
  lkv_OverriddenPathsListEntry* next_;
  lkv_OverriddenPathsListEntry* prev_;
  uint32_t guest_length_;
  uint32_t host_length_;
  uint32_t guest_depth_;
  uint32_t host_depth_;
  uint8_t valid_;
  char paths_[1];  // the guest path, its NUL, the host path, its NUL

  const char* guestPath() const { return paths_; }
  const char* hostPath() const { return paths_ + guest_length_ + 1; }
};

struct lkv_OverriddenPathsList {
  lkv_OverriddenPathsListEntry* head_;
  lkv_OverriddenPathsListEntry* tail_;
  uint32_t max_guest_depth_;
  mman_Pool pool_;
};

// A file the guest's open recognises as a utmp file.
struct lkv_UtmpPathsListEntry {
  lkv_UtmpPathsListEntry* next_;
  lkv_UtmpPathsListEntry* prev_;
  char dir_[kLkvPathMax];  // up to and including the last '/' before the final component
  char name_[1];           // the final component
};

struct lkv_UtmpPathsList {
  lkv_UtmpPathsListEntry* head_;
  lkv_UtmpPathsListEntry* tail_;
  mman_Pool pool_;
};

extern "C" {
extern lkv_OverriddenPathsList gLkvOverriddenPaths;
extern lkv_UtmpPathsList gLkvUtmpPaths;
// The image was opened and recorded (the starting directory is then moved into its view).
extern uint8_t gLkvImageConfigured;

// Maps the whole file, writable and NUL-terminated; *size is the mapping's length (the
// file's size + 1), to be unmapped by the caller. 0 or -errno.
int lkv_ReadWholeFile(const char* path, char** text, uint64_t* size);
}
