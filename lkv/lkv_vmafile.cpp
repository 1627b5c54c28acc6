// What backs a guest mapping: the file's identity, its path as the guest sees it (a
// reference-counted chunk list shared by every copy of the description, so that copying
// never copies text) and whether it is one of the libraries that want strong memory
// ordering.
#include "apl/apl_statics.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/lkv_vfs_walk.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_pool.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

// The two pools are named for their element sizes the other way round: the 32-byte one
// holds headers, the 208-byte one chunks.
mman_Pool* HeaderPool() { return mman_GetSharedPool(kMmanPoolPathChunk); }
mman_Pool* ChunkPool() { return mman_GetSharedPool(kMmanPoolPathHeader); }

// Libraries whose code relies on the ordering of x86 memory accesses: a base name that
// contains one of the first list, or equals one of the second.
constexpr const char* kSmoContained[] = {"libgomp.so", "libiomp5.so", "libjvm.so", "libmpi.so",
                                         "libmpio.so", "libfmpi.so",  "libvray.so", "libpthread"};
constexpr const char* kSmoEqual[] = {"go", "beam.smp", "epmd"};

constexpr uint32_t kSmoBuffer = 4096;
constexpr uint32_t kFdPathBuffer = 4097;

}  // namespace

void lkv_SharedPath::freeChunks() {
  while (head_ != nullptr) {
    lkv_SharedPathChunk* c = head_;
    head_ = c->next_;
    if (head_ != nullptr) head_->prev_ = nullptr;
    ChunkPool()->freeElement(c);
  }
  tail_ = nullptr;
}

void lkv_SharedPath::release(lkv_SharedPath** slot) {
  lkv_SharedPath* p = *slot;
  if (p == nullptr) return;
  if (__atomic_sub_fetch(&p->refcount_, 1, __ATOMIC_SEQ_CST) != 0) return;
  p->freeChunks();
  HeaderPool()->freeElement(p);
  *slot = nullptr;
}

lkv_SharedPath* lkv_SharedPath::build(const char* text, uint32_t length) {
  auto* p = static_cast<lkv_SharedPath*>(HeaderPool()->allocElement());
  *p = lkv_SharedPath{0, length, nullptr, nullptr};
  for (uint32_t at = 0; at < length; at += kLkvSharedPathChunkText) {
    auto* c = static_cast<lkv_SharedPathChunk*>(ChunkPool()->allocElement());
    const uint32_t n = length - at < kLkvSharedPathChunkText ? length - at : kLkvSharedPathChunkText;
    qlibc_memcpy(c->text_, text + at, n);
    c->next_ = nullptr;
    c->prev_ = p->tail_;
    if (p->tail_ != nullptr) p->tail_->next_ = c;
    else p->head_ = c;
    p->tail_ = c;
  }
  return p;
}

uint32_t lkv_SharedPath::copyText(char* buffer, uint32_t size) const {
  uint32_t at = 0;
  for (const lkv_SharedPathChunk* c = head_; c != nullptr && at + 1 < size; c = c->next_) {
    uint32_t n = length_ - at < kLkvSharedPathChunkText ? length_ - at : kLkvSharedPathChunkText;
    if (n > size - 1 - at) n = size - 1 - at;
    qlibc_memcpy(buffer + at, c->text_, n);
    at += n;
  }
  buffer[at] = 0;
  return at;
}

bool lkv_IsSmoLibrary(lkv_SharedPath** path) {
  char text[kSmoBuffer];
  const uint32_t n = (*path)->copyText(text, sizeof text);
  const char* base = text;
  for (uint32_t i = 0; i < n; ++i)
    if (text[i] == '/') base = text + i + 1;
  for (const char* name : kSmoContained)
    if (qlibc_strstr(base, name) != nullptr) return true;
  for (const char* name : kSmoEqual)
    if (qlibc_strcmp(base, name) == 0) return true;
  return false;
}

void lkv_GuestMman::buildVmaFileInfo(lkv_VmaFileInfo* out, int fd) { buildVmaFileInfo(out, fd, nullptr); }

void lkv_GuestMman::buildVmaFileInfo(lkv_VmaFileInfo* out, int fd, const char* fd_link) {
  out->is_regular_file = 0;
  out->fd = fd < 0 ? -1 : fd;
  out->guest_path = nullptr;
  out->smo_library = 0;
  if (fd < 0) return;
  qlibc_KernelStat st;
  if (qlibc_fstat(fd, &st) != 0) return;
  if ((st.st_mode & 0170000) != 0100000) return;
  out->is_regular_file = 1;
  out->st_dev = st.st_dev;
  out->st_ino = st.st_ino;

  char path[kFdPathBuffer];
  if (fd_link != nullptr) {
    const size_t n = qlibc_strlen(fd_link);
    const size_t kept = n < sizeof path - 1 ? n : sizeof path - 1;
    qlibc_memcpy(path, fd_link, kept);
    if (lkv_FinishFdPath(path, long(kept), sizeof path) != 0) return;
  } else {
    char link[32];
    qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (lkv_ReadFdPath(link, path, sizeof path) != 0) return;
  }
  const int length = gLkvSubstitutedFSPaths.mapHostPathToGuest(path);
  if (length <= 0) return;
  lkv_SharedPath* built = lkv_SharedPath::build(path, uint32_t(length));
  built->addRef();  // the builder's
  built->addRef();  // the record's
  out->guest_path = built;
  lkv_SharedPath::release(&built);
  lkv_SharedPath* probe = out->guest_path;
  probe->addRef();
  out->smo_library = lkv_IsSmoLibrary(&probe) ? 1 : 0;
  lkv_SharedPath::release(&probe);
}

void lkv_Vma::destroy(lkv_Vma* r) {
  if (r->pinned_ != 0)
    zor_Error("../lkv/lkv_vma", 83,
              "ZOR: assertion \"!pinned_\" failed.\nAttempt to delete pinned vma 0x%p [0x%llx, 0x%llx)\n",
              static_cast<void*>(r), (unsigned long long)r->start, (unsigned long long)r->end);
  lkv_SharedPath::release(&r->file.guest_path);
}

void lkv_VmaFileInfo::destroyStatic(void* info) {
  lkv_SharedPath::release(&static_cast<lkv_VmaFileInfo*>(info)->guest_path);
}

void lkv_GuestMman::destroy(void*) {}

void lkv_InitGuestMman() {
  gLkvGuestMman.construct(&gAplGuestMmanLock);
  qlibc_atexit(&lkv_VmaFileInfo::destroyStatic, &gLkvGuestMman.anon_file_info_, nullptr);
  qlibc_atexit(&lkv_GuestMman::destroy, &gLkvGuestMman, nullptr);
}
