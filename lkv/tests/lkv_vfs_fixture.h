#pragma once
// A file-system fixture for the path walk, made at run time under /tmp, and a reference
// resolution that computes what the walk must give from the fixture by plain string work
// over guest paths (no descriptors), so that the two share no code.
//
// Layout, with G the fixture's own host directory and I = G/img the guest image. The scenario
// tree is written twice, at G (the host's copy) and at I/G (the image's copy), so that every
// guest path under G exists on both roots and the handle's real path tells which one served:
//   d/file  d/sub/deep/  rel -> d/sub  abs -> /G/d/sub  up -> d/sub/..  filelink -> d/file
//   dangling -> nowhere  loopy -> loopy  chain/l0 -> ... -> l39 -> ../d (40 links)
//   chain/m0 -> ... -> m40 -> ../d (41 links)  sx/ (search-only) sx/in/f
//   h/ (a substituted directory) h/both/x  h/lnk -> /G/d  h/up -> ..  h/n/ (nested entry)
//   f.txt (a substituted file)  srv/ (a chroot root): srv/etc/x  srv/abs -> /etc  srv/d/file
//   hostetc -> /etc/hostname (resolves inside the guest root only)
// plus h/hostonly/ on the host side, h/imgonly/ on the image side, and proc/ in the image.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

struct zt_VfsFixture {
  std::string g;      // the fixture directory (a guest path too)
  std::string image;  // G/img

  bool make();
  void remove() const;
  std::string dirEntryList() const { return g + "/h/\n" + g + "/h/n/\n" + g + "/f.txt\n"; }
};

// The guest view of the fixture for one mode.
struct zt_VfsRef {
  int prio = 1;  // 1: image primary
  std::string image;
  std::vector<std::string> dir_entries;   // with their final '/'
  std::vector<std::string> file_entries;
  std::vector<std::string> root;          // emulated root components

  struct Result {
    int err = 0;
    std::string handle;  // real host path of the directory handle
    std::string dir;     // guest directory text
    std::string name;    // final name
  };

  // start: guest components of the directory a relative path starts from.
  Result resolve(const std::vector<std::string>& start, const std::string& path, uint32_t flags,
                 bool want_dir) const;

  static std::string Join(const std::vector<std::string>& c) {
    std::string s;
    for (auto& x : c) s += "/" + x;
    return s.empty() ? "/" : s;
  }
  static std::vector<std::string> Split(const std::string& p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  bool onSecondary(const std::string& guest) const {
    for (auto& e : dir_entries)
      if (guest + "/" == e || guest.rfind(e, 0) == 0) return true;
    for (auto& f : file_entries)
      if (guest == f) return true;
    return false;
  }
  std::string hostOf(const std::vector<std::string>& c) const {
    std::string guest = Join(c);
    bool image_side = (prio == 1) != onSecondary(guest);
    if (!image_side) return guest;
    return guest == "/" ? image : image + guest;
  }
  bool isEntry(const std::vector<std::string>& c) const {
    std::string guest = Join(c);
    for (auto& e : dir_entries)
      if (guest + "/" == e) return true;
    for (auto& f : file_entries)
      if (guest == f) return true;
    return false;
  }

 private:
  struct Walk {
    const zt_VfsRef* ref;
    std::vector<std::string> cur;
    std::string final;
    int links = 0;
    int text(const std::string& t, bool enter_last, uint32_t flags);
    int enter(const std::string& c);
  };
};

inline std::string zt_RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : "?" + p;
}
