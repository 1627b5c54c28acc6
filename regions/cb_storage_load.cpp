// The runtime's load of a storage file: every stored region is read back, checked like a
// reply of the optimizer and installed. The file is checked whole before anything is
// installed, so that a damaged chain cannot hand one region another region's bytes.
#include "regions/cb_storage.h"
#include "regions/cb_storage_internal.h"
#include "regions/cb_storage_sys.h"
#include "regions/rgnacq_image.h"
#include "regions/rgnacq_imagecheck.h"

namespace {

// One region's blocks as read back; the loader runs while the program is mapped, before
// any guest thread exists, so one set of buffers serves every load.
alignas(16) uint8_t gData[kRgnacqReplyImageBytes + kRgnacqReplyRangeBytes + kRgnacqReplyCodeBytes];
rgnacq_GuestRange gRanges[kRgnacqReplyMaxRanges];
cb_StorageEntry gEntries[kCbMaxEntries];
uint32_t gSeen[kCbChunkLimit / 32];

struct Link {
  uint32_t previous_;
  uint32_t next_;
};

bool ReadLink(int fd, uint32_t chunk, Link* link) { return cb_PreadAll(fd, link, sizeof *link, cb_ChunkOffset(chunk)); }

// Lengths within the reply buffers, and a chain of exactly the chunks they need, each used,
// linked both ways and owned by no other region.
const char* CheckEntry(int fd, const cb_StorageHeader& h, const cb_StorageEntry& e) {
  if (e.imageLength_ < kRgnacqImageHeaderBytes || e.imageLength_ > kRgnacqReplyImageBytes ||
      e.rangeBytes_ > kRgnacqReplyRangeBytes || e.rangeBytes_ % sizeof(rgnacq_GuestRange) != 0 ||
      e.codeLength_ > kRgnacqReplyCodeBytes)
    return "region blocks longer than their buffers";
  const uint32_t chunks = cb_ChunksFor(uint64_t(e.imageLength_) + e.rangeBytes_ + e.codeLength_);
  uint32_t chunk = e.firstChunk_, previous = kCbNone;
  for (uint32_t i = 0; i < chunks; ++i) {
    if (!cb_ChunkUsed(h, chunk) || chunk == h.entryChunk_) return "chain through a free chunk";
    if ((gSeen[chunk / 32] >> (chunk % 32)) & 1) return "chunk in two chains";
    gSeen[chunk / 32] |= 1u << (chunk % 32);
    Link link;
    if (!ReadLink(fd, chunk, &link)) return "chain cut short";
    if (link.previous_ != previous) return "chain links disagree";
    if ((link.next_ == kCbNone) != (i + 1 == chunks)) return "chain of the wrong length";
    previous = chunk;
    chunk = link.next_;
  }
  return nullptr;
}

const char* ReadRegion(int fd, const cb_StorageEntry& e) {
  const uint32_t total = e.imageLength_ + e.rangeBytes_ + e.codeLength_;
  uint32_t chunk = e.firstChunk_, done = 0;
  while (done < total) {
    Link link;
    const uint32_t n = total - done < kCbPayloadBytes ? total - done : kCbPayloadBytes;
    if (!ReadLink(fd, chunk, &link) || !cb_PreadAll(fd, gData + done, n, cb_ChunkOffset(chunk) + kCbLinkBytes))
      return "region cut short";
    done += n;
    chunk = link.next_;
  }
  __builtin_memcpy(gRanges, gData + e.imageLength_, e.rangeBytes_);
  // zoropt sends block 1 up to the end of its guest entries, never more or less.
  uint32_t geOffset, geCount;
  __builtin_memcpy(&geOffset, gData + 44, 4);
  __builtin_memcpy(&geCount, gData + 52, 4);
  if (uint64_t(geOffset) + uint64_t(geCount) * sizeof(rgnacq_GeEntry) != e.imageLength_)
    return "image length disagrees with its header";
  return rgnacq_CheckCompiledRegion(gData, e.imageLength_, gRanges, e.rangeBytes_ / sizeof(rgnacq_GuestRange),
                                    e.codeLength_);
}

}  // namespace

cb_LoadResult cb_LoadStoredRegions(const char* dir, const char* hostPath, cb_InstallFn install, void* context,
                                   bool* disabled) {
  cb_LoadResult result;
  if (*disabled || dir == nullptr || dir[0] == 0) return result;
  cb_Storage s;
  uint64_t exeSize = 0;
  auto fail = [&](const char* why) {
    result.failure_ = why;
    cb_FailStorage(&s, disabled);
    return result;
  };
  switch (cb_OpenStorage(&s, dir, hostPath, &exeSize)) {
    case CB_OPEN_OK:
      break;
    case CB_OPEN_SKIP:
      return result;
    case CB_OPEN_FOREIGN:
      *disabled = true;
      result.failure_ = "storage file of another user";
      return result;
    case CB_OPEN_FAIL:
      return fail("storage file not a private regular file");
  }
  cb_StorageHeader& h = s.header_;
  const long size = cb_SysSize(s.fd_);
  if (size < 0) return fail("storage file size unknown");
  if (size == 0 || !cb_PreadAll(s.fd_, &h, kCbHeaderBytes, 0) || h.magic_ != kCbMagic ||
      !cb_HeaderMatches(h, hostPath, exeSize)) {
    // A file too short for a header, or not one at all, may be zoropt's in the making:
    // left as it is.
    if (size != 0 && (size < long(kCbHeaderBytes) || h.magic_ != kCbMagic)) {
      h.magic_ = 0;
      cb_CloseStorage(&s, disabled);
      return result;
    }
    if (size != 0 && cb_SysFtruncate(s.fd_, 0) != 0) return fail("storage file not reset");
    if (!cb_InitStorageHeader(&s, hostPath, exeSize)) return fail("storage header not written");
  }
  if (h.entryCount_ > kCbMaxEntries) return fail("too many stored regions");
  if (!cb_ChunkUsed(h, h.entryChunk_)) return fail("entry chunk free");
  if (h.entryCount_ != 0 &&
      !cb_PreadAll(s.fd_, gEntries, uint64_t(kCbEntryBytes) * h.entryCount_, cb_ChunkOffset(h.entryChunk_) + kCbLinkBytes))
    return fail("entry table cut short");
  __builtin_memset(gSeen, 0, sizeof gSeen);
  for (uint32_t i = 0; i < h.entryCount_; ++i)
    if (const char* why = CheckEntry(s.fd_, h, gEntries[i])) return fail(why);
  for (uint32_t i = 0; i < h.entryCount_; ++i) {
    const cb_StorageEntry& e = gEntries[i];
    if (const char* why = ReadRegion(s.fd_, e)) return fail(why);
    if (install(context, gData, e.imageLength_, gRanges, e.rangeBytes_ / sizeof(rgnacq_GuestRange),
                gData + e.imageLength_ + e.rangeBytes_, e.codeLength_))
      ++result.installed_;
    else
      ++result.refused_;
  }
  cb_CloseStorage(&s, disabled);
  if (*disabled) result.failure_ = "storage file not closed";
  return result;
}
