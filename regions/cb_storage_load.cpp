// The runtime's load of a storage file: every stored region is read back, matched with its
// checksum, checked like a reply of the optimizer and against the exact layout the
// optimizer packs, and installed. The file is checked whole before anything is installed,
// so that a damaged chain cannot hand one region another region's bytes, and one damaged
// region keeps every region of the file out.
#include "mapper/rgnacq_image.h"
#include "regions/cb_storage.h"
#include "regions/cb_storage_internal.h"
#include "regions/cb_storage_sys.h"
#include "regions/rgnacq_imagecheck.h"

namespace {

// One region's blocks as read back; the loader runs while the program is mapped, before
// any guest thread exists, so one set of buffers serves every load.
// A region's checksum and blocks as stored, the image 8-byte aligned behind the checksum.
alignas(16) uint8_t gData[kCbRegionHashBytes + kRgnacqReplyImageBytes + kRgnacqReplyRangeBytes +
                          kRgnacqReplyCodeBytes];
uint8_t* const gImage = gData + kCbRegionHashBytes;
rgnacq_GuestRange gRanges[kRgnacqReplyMaxRanges];
cb_StorageEntry gEntries[kCbMaxEntries];
// Each region's checksum as the checking pass read it.
uint64_t gChecked[kCbMaxEntries];
uint32_t gSeen[kCbChunkLimit / 32];
char gLoadedName[kCbNameBytes];

struct Link {
  uint32_t previous_;
  uint32_t next_;
};

bool ReadLink(int fd, uint32_t chunk, Link* link) { return cb_PreadAll(fd, link, sizeof *link, cb_ChunkOffset(chunk)); }

// A chunk's link and its first n payload bytes, in one call where it reads them all.
bool ReadChunk(int fd, uint32_t chunk, Link* link, uint8_t* payload, uint32_t n) {
  long r;
  do r = cb_SysPreadTwo(fd, link, sizeof *link, payload, n, cb_ChunkOffset(chunk));
  while (r == -kCbEintr);
  if (r == long(sizeof *link + n)) return true;
  return ReadLink(fd, chunk, link) && cb_PreadAll(fd, payload, n, cb_ChunkOffset(chunk) + kCbLinkBytes);
}

// Lengths within the reply buffers, and a chain of exactly the chunks they need, each used,
// linked both ways and owned by no other region.
const char* CheckEntry(int fd, const cb_StorageHeader& h, const cb_StorageEntry& e) {
  if (e.imageLength_ < kRgnacqImageHeaderBytes || e.imageLength_ > kRgnacqReplyImageBytes ||
      e.rangeBytes_ > kRgnacqReplyRangeBytes || e.rangeBytes_ % sizeof(rgnacq_GuestRange) != 0 ||
      e.codeLength_ > kRgnacqReplyCodeBytes)
    return "region blocks longer than their buffers";
  const uint32_t chunks = cb_ChunksFor(kCbRegionHashBytes + uint64_t(e.imageLength_) + e.rangeBytes_ + e.codeLength_);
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

// Reads region e into the buffers and matches it with its checksum. With checked null the
// region is then checked whole and its checksum kept in *sum; otherwise the bytes must carry
// the checksum the checking pass kept, so that they are the bytes it checked and need no
// second image check (which reads the unused relocation records whole).
const char* ReadRegion(int fd, const cb_StorageEntry& e, uint64_t* sum, const uint64_t* checked) {
  const uint32_t total = kCbRegionHashBytes + e.imageLength_ + e.rangeBytes_ + e.codeLength_;
  uint32_t chunk = e.firstChunk_, done = 0;
  while (done < total) {
    Link link;
    const uint32_t n = total - done < kCbPayloadBytes ? total - done : kCbPayloadBytes;
    if (!ReadChunk(fd, chunk, &link, gData + done, n)) return "region cut short";
    done += n;
    chunk = link.next_;
  }
  uint64_t stored;
  __builtin_memcpy(&stored, gData, sizeof stored);
  const uint8_t* ranges = gImage + e.imageLength_;
  if (stored != cb_RegionHash(gImage, e.imageLength_, ranges, e.rangeBytes_, ranges + e.rangeBytes_, e.codeLength_))
    return "region checksum mismatch";
  __builtin_memcpy(gRanges, ranges, e.rangeBytes_);
  if (checked != nullptr) return stored == *checked ? nullptr : "region not the one checked";
  *sum = stored;
  const uint32_t rangeCount = e.rangeBytes_ / sizeof(rgnacq_GuestRange);
  if (const char* why = rgnacq_CheckCompiledRegion(gImage, e.imageLength_, gRanges, rangeCount, e.codeLength_))
    return why;
  return rgnacq_CheckPackedRegion(gImage, e.imageLength_);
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
  const char* why;
  switch (cb_OpenStorage(&s, dir, hostPath, &exeSize, &why)) {
    case CB_OPEN_OK:
      break;
    case CB_OPEN_SKIP:
      return result;
    case CB_OPEN_FOREIGN:
    case CB_OPEN_UNUSABLE:
      *disabled = true;
      result.failure_ = why;
      return result;
    case CB_OPEN_FAIL:
      return fail(why);
  }
  cb_StorageHeader& h = s.header_;
  switch (cb_ReadHeader(&s)) {
    case CB_HEADER_OK:
      if (cb_HeaderMatches(h, hostPath, exeSize)) break;
      [[fallthrough]];
    case CB_HEADER_OLD:
      h.magic_ = 0;
      if (cb_SysFtruncate(s.fd_, 0) != 0) return fail("storage file not reset");
      [[fallthrough]];
    case CB_HEADER_EMPTY:
      if (!cb_InitStorageHeader(&s, hostPath, exeSize)) return fail("storage header not written");
      break;
    case CB_HEADER_ALIEN:
      // A file too short for a header, or not one at all, is not ours to judge: left as it is.
      cb_CloseStorage(&s, disabled);
      return result;
    case CB_HEADER_DAMAGED:
      return fail("storage header damaged");
  }
  if (h.entryCount_ > kCbMaxEntries) return fail("too many stored regions");
  if (!cb_ChunkUsed(h, h.entryChunk_)) return fail("entry chunk free");
  if (h.entryCount_ != 0 &&
      !cb_PreadAll(s.fd_, gEntries, uint64_t(kCbEntryBytes) * h.entryCount_, cb_ChunkOffset(h.entryChunk_) + kCbLinkBytes))
    return fail("entry table cut short");
  uint64_t entriesHash = 0;
  for (uint32_t i = 0; i < h.entryCount_; ++i) entriesHash = cb_ExtendEntriesHash(entriesHash, gEntries[i]);
  if (entriesHash != h.entriesHash_) return fail("entry table checksum mismatch");
  __builtin_memset(gSeen, 0, sizeof gSeen);
  for (uint32_t i = 0; i < h.entryCount_; ++i)
    if (const char* bad = CheckEntry(s.fd_, h, gEntries[i])) return fail(bad);
  // Every region is read and checked before the first is installed, the first last: its bytes
  // are then still in the buffers for its installation, which reads them only once.
  for (uint32_t i = h.entryCount_; i-- > 0;)
    if (const char* bad = ReadRegion(s.fd_, gEntries[i], &gChecked[i], nullptr)) return fail(bad);
  for (uint32_t i = 0; i < h.entryCount_; ++i) {
    const cb_StorageEntry& e = gEntries[i];
    if (i != 0 && ReadRegion(s.fd_, e, nullptr, &gChecked[i]) != nullptr)
      return fail("storage file changed while loaded");
    if (install(context, gImage, e.imageLength_, gRanges, e.rangeBytes_ / sizeof(rgnacq_GuestRange),
                gImage + e.imageLength_ + e.rangeBytes_, e.codeLength_))
      ++result.installed_;
    else
      ++result.refused_;
  }
  if (result.installed_ != 0) {
    cb_FileStatus st;
    if (cb_SysFstat(s.fd_, &st) == 0) {
      __builtin_memcpy(gLoadedName, s.name_, sizeof gLoadedName);
      result.name_ = gLoadedName;
      result.dev_ = st.dev_;
      result.ino_ = st.ino_;
    }
  }
  cb_CloseStorage(&s, disabled);
  if (*disabled) result.failure_ = "storage file not closed";
  return result;
}
