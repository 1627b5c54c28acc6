/*
 * Builds a tree of directories, files and symlinks twice, once in a fresh temporary directory and
 * once in an image directory inside it, and computes by plain lstat and readlink what a path
 * should resolve to. make() sets the two roots and fills them, and remove() deletes both at once.
 * resolve() drives a Walk: text() splits a path, enter() takes one component, and a symlink sends
 * enter() back into text() with its target. The position, the final name and the link count live
 * in the Walk, so the limit of 40 links covers the whole resolution, nested targets included.
 */
#include "lkv/tests/lkv_vfs_fixture.h"

#include <fcntl.h>
#include <stdio.h>

namespace {

// Creates each prefix in turn: "/a/b" makes "/a" and then "/a/b". Starting at length 1 skips the
// empty prefix before the leading slash, and EEXIST is accepted because the trees share parents.
bool MkdirP(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  return true;
}

bool WriteFile(const std::string& p, const std::string& text) {
  FILE* f = fopen(p.c_str(), "w");
  if (f == nullptr) return false;
  fputs(text.c_str(), f);
  // Buffered text may reach the disk only here, so a failed write shows up in the result of
  // fclose.
  return fclose(f) == 0;
}

bool Link(const std::string& target, const std::string& at) {
  return symlink(target.c_str(), at.c_str()) == 0;
}

// The scenario tree at r (its guest view is at g); tag tells the copies apart.
bool MakeTree(const std::string& r, const std::string& g, const std::string& tag) {
  // Absolute links are built from g, not r, so the image copy also names the guest's path. In both
  // copies the text of abs is g + "/d/sub".
  bool ok = MkdirP(r + "/d/sub/deep") && WriteFile(r + "/d/file", tag) &&
            Link("d/sub", r + "/rel") && Link(g + "/d/sub", r + "/abs") &&
            Link("d/sub/..", r + "/up") && Link("d/file", r + "/filelink") &&
            Link("nowhere", r + "/dangling") && Link("loopy", r + "/loopy") &&
            MkdirP(r + "/chain") && MkdirP(r + "/sx/in") && WriteFile(r + "/sx/in/f", tag) &&
            MkdirP(r + "/h/both/x") && Link(g + "/d", r + "/h/lnk") && Link("..", r + "/h/up") &&
            MkdirP(r + "/h/n/y") && WriteFile(r + "/f.txt", tag) && MkdirP(r + "/srv/etc/x") &&
            Link("/etc", r + "/srv/abs") && MkdirP(r + "/srv/d") &&
            WriteFile(r + "/srv/d/file", tag) && Link("/etc/hostname", r + "/hostetc") &&
            MkdirP(r + "/hx/in") && WriteFile(r + "/hx/in/f", tag);
  // l0 to l39 are exactly 40 links ending at d, the longest chain that resolves; m0 to m40 below
  // are 41 and must give ELOOP.
  for (int i = 0; ok && i < 40; ++i)
    ok = Link(i < 39 ? "l" + std::to_string(i + 1) : "../d", r + "/chain/l" + std::to_string(i));
  for (int i = 0; ok && i < 41; ++i)
    ok = Link(i < 40 ? "m" + std::to_string(i + 1) : "../d", r + "/chain/m" + std::to_string(i));
  // Search without read permission is set last, since the entries under sx have to be created
  // first.
  return ok && chmod((r + "/sx").c_str(), 0111) == 0;
}

}  // namespace

bool zt_VfsFixture::make() {
  char tmpl[] = "/tmp/lkvfx.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g = tmpl;
  image = g + "/img";
  // The image copy lies at the full guest path below image: for g = /tmp/x it is /tmp/x/img/tmp/x.
  // The hostonly and imgonly directories exist on one side each, and only the host's hx loses its
  // read permission.
  return chmod(g.c_str(), 0755) == 0 && MakeTree(g, g, "host") &&
         MakeTree(image + g, g, "image") && MkdirP(g + "/h/hostonly") &&
         MkdirP(image + g + "/h/imgonly") && MkdirP(image + "/proc") &&
         chmod((g + "/hx").c_str(), 0111) == 0;
}

void zt_VfsFixture::remove() const {
  // The length test keeps an empty or very short g, as before a successful make(), from reaching
  // rm -rf; a real name has 17 characters.
  if (g.size() > 10) system(("rm -rf '" + g + "'").c_str());
}

// Returns 0 or an errno value. For a link, cur is still the directory that holds it, which is
// where a relative target starts; an absolute one restarts at the root.
int zt_VfsRef::Walk::enter(const std::string& c) {
  if (c == ".") return 0;
  if (c == "..") {
    if (cur != ref->root && !cur.empty()) cur.pop_back();
    return 0;
  }
  std::vector<std::string> p = cur;
  p.push_back(c);
  const std::string host = ref->hostOf(p);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    cur = p;
    return 0;
  }
  if (!S_ISLNK(st.st_mode)) return ENOTDIR;
  if (++links > 40) return ELOOP;
  char target[PATH_MAX];
  ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
  if (n < 0) return errno;
  std::string t(target, size_t(n));
  if (t[0] == '/') cur = ref->root;
  // The target is entered to its end, so text() returns before it looks at the flags passed here.
  return text(t, true, 1);
}

int zt_VfsRef::Walk::text(const std::string& t, bool enter_last, uint32_t flags) {
  std::vector<std::string> comps = Split(t);
  const bool trailing = !t.empty() && t.back() == '/';
  if (comps.empty()) {
    final = trailing || enter_last ? "." : "";
    return 0;
  }
  for (size_t i = 0; i + 1 < comps.size(); ++i)
    if (int r = enter(comps[i])) return r;
  const std::string last = comps.back();
  if (enter_last) {
    final = ".";
    return enter(last);
  }
  // Set only after the leading components are entered, because following a link among them
  // overwrites final.
  final = last;
  if (!trailing) return 0;
  // In these cases the slash stays on the name and nothing is looked up. Otherwise a trailing
  // slash demands a directory: "d/" leaves final as "d" with cur unchanged, while "rel/" follows
  // the link, so cur becomes d/sub and final ".".
  if ((flags & 0x20000000) || ((flags & 0x40000000) && !(flags & 1))) {
    final += "/";
    return 0;
  }
  if (flags & 0x40000000) return EISDIR;
  if (last == "." || last == "..") return 0;
  std::vector<std::string> p = cur;
  p.push_back(last);
  struct stat st;
  if (lstat(ref->hostOf(p).c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return 0;
  if (!S_ISLNK(st.st_mode)) return ENOTDIR;
  int r = enter(last);
  if (r == 0) final = ".";
  return r;
}

zt_VfsRef::Result zt_VfsRef::resolve(const std::vector<std::string>& start,
                                     const std::string& path, uint32_t flags,
                                     bool want_dir) const {
  Walk w{this, path[0] == '/' ? root : start, "", 0};
  Result res;
  if ((res.err = w.text(path, want_dir, flags)) != 0) return res;
  // Follows a link in last place one step at a time. For "filelink" the target "d/file" moves cur
  // into d and leaves "file" as the final name. A name that doesn't exist ends the loop without an
  // error and is returned as it stands.
  while (!want_dir && (flags & 1) && !w.final.empty() && w.final != "." && w.final != ".." &&
         w.final.back() != '/') {
    std::vector<std::string> p = w.cur;
    p.push_back(w.final);
    const std::string host = hostOf(p);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (++w.links > 40) return {ELOOP, "", "", ""};
    char target[PATH_MAX];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    std::string t(target, size_t(n));
    if (t[0] == '/') w.cur = root;
    if ((res.err = w.text(t, false, flags)) != 0) return res;
  }
  if (w.final == "..") {
    if (w.cur == root || w.cur.empty()) {
      w.final = ".";
    } else if (isEntry(w.cur)) {
      w.cur.pop_back();
      w.final = ".";
    }
  }
  std::string name = w.final;
  if (!name.empty() && name.back() == '/') name.pop_back();
  std::vector<std::string> p = w.cur;
  p.push_back(name);
  if (!name.empty() && name != "." && name != ".." && isEntry(p)) {
    // The handle is the directory holding the entry's own host path, which needn't be the host
    // path of cur.
    std::string host = hostOf(p);
    res.handle = zt_RealPath(host.substr(0, host.rfind('/')));
  } else {
    res.handle = zt_RealPath(hostOf(w.cur));
  }
  res.dir = w.cur.empty() ? "/" : Join(w.cur) + "/";
  // The name keeps a trailing slash that text() left on it; only the copy used for the lookup
  // above lost it.
  res.name = w.final;
  return res;
}
