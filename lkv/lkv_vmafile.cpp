// What backs a guest mapping: the file's identity, its path as the guest sees it (a
// reference-counted chunk list shared by every copy of the description, so that copying
// never copies text) and whether it is one of the libraries that want strong memory
// ordering.
#include "lkv/lkv_mman.h"

#include "qlog/qlog.h"

void lkv_Vma::destroy(lkv_Vma* r) {
  if (r->pinned_ != 0)
    zor_Error("../lkv/lkv_vma", 83,
              "ZOR: assertion \"!pinned_\" failed.\nAttempt to delete pinned vma 0x%p [0x%llx, 0x%llx)\n",
              static_cast<void*>(r), (unsigned long long)r->start, (unsigned long long)r->end);
  lkv_SharedPath::release(&r->file.guest_path);
}
