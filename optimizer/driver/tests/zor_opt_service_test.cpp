// The service loop's reply for a compiled region, with a stand-in for the compile step
// (the code generator does not exist yet): block 1 is the image from its start to the end
// of its GE entries, block 2 the cut's guest ranges and block 3 its code copy, each as the
// cut and the image hold them; an image whose header points past its buffer is refused.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "optimizer/driver/zor_opt_service.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "regions/rgnacq_imagecheck.h"

namespace {

// nop; add eax, 1; jne back to the add; ret: two guest ranges.
const uint8_t kLoop[] = {0x90, 0x83, 0xC0, 0x01, 0x75, 0xFB, 0xC3};
constexpr uint64_t kAddr = 0x401000;

std::vector<uint8_t> Descriptor() {
  std::vector<uint8_t> d(16 + 20 + sizeof kLoop);
  const uint32_t head[4] = {0x2E4E4752, 1, 1, sizeof kLoop};
  const uint64_t last = kAddr + sizeof kLoop - 1;
  const uint32_t flags = 1;
  memcpy(d.data(), head, 16);
  memcpy(d.data() + 16, &kAddr, 8);
  memcpy(d.data() + 24, &last, 8);
  memcpy(d.data() + 32, &flags, 4);
  memcpy(d.data() + 36, kLoop, sizeof kLoop);
  return d;
}

// What the stand-in saw and what it makes.
struct Seen {
  uint32_t flags;
  uint32_t regionNumber;
  uint32_t rangeCount;
  bool needsLoop;
};
Seen gSeen;
uint32_t gGeCount;
uint32_t gMainLength = 8;
bool gBreakHeader;

// Packs the image as the code generator does: main code right after the relocation
// tables, nothing else, then the GE entries.
zor_OptOutcome PackingCompile(rdescr_Region* region, rgnacq_CompiledRegion* image) {
  gSeen = {image->flags_, region->regionNumber_, region->rangeCount_, region->needsLoop_};
  auto* bytes = reinterpret_cast<uint8_t*>(image);
  image->mainLength_ = gMainLength;
  image->mainCapacity_ = gMainLength;
  for (uint32_t i = 0; i < gMainLength; ++i) bytes[image->mainOffset_ + i] = uint8_t(0xA0 + i);
  image->compOffset_ = image->mainOffset_ + gMainLength;
  image->compCapacity_ = 0;
  image->compCodeOffset_ = image->compOffset_;
  image->compCodeBytes_ = 0;
  image->geOffset_ = image->compCodeOffset_;
  image->geCount_ = gGeCount;
  for (uint32_t i = 0; i < gGeCount; ++i) {
    const rgnacq_GeEntry e = {kAddr + i, 4 * i};
    memcpy(bytes + image->geOffset_ + 16 * i, &e, sizeof e);
  }
  image->mcallRelocs_.count = 1;
  memset(&image->mcallRecords_[0], 0x5A, sizeof image->mcallRecords_[0]);
  if (gBreakHeader) image->geOffset_ = kZorOptImageBytes - 8;
  return {ZOR_OPT_COMPILED, nullptr};
}

class ServiceReply : public zt::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    gGeCount = 0;
    gBreakHeader = false;
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
  }

  // Sends one request from the runtime's end and serves it on zoropt's.
  void Serve(uint32_t flags, uint32_t number, uint32_t* running) {
    const std::vector<uint8_t> d = Descriptor();
    const uint32_t head[4] = {uint32_t(d.size()), flags, number, 0};
    ASSERT_EQ(write(sv_[0], head, sizeof head), ssize_t(sizeof head));
    ASSERT_EQ(write(sv_[0], d.data(), d.size()), ssize_t(d.size()));
    zor_OptServeRequest(sv_[1], running, PackingCompile);
  }

  std::vector<uint8_t> Block() {
    uint32_t n = 0;
    EXPECT_EQ(ReadAll(&n, 4), 4u);
    std::vector<uint8_t> b(n);
    EXPECT_EQ(ReadAll(b.data(), n), n);
    return b;
  }

  uint32_t ReadAll(void* buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
      const ssize_t r = read(sv_[0], static_cast<uint8_t*>(buf) + done, n - done);
      if (r <= 0) break;
      done += uint32_t(r);
    }
    return done;
  }

  int sv_[2];
};

TEST_F(ServiceReply, BlocksAreTheImageTheRangesAndTheCodeCopy) {
  // What the cut makes of the descriptor, for the expected blocks 2 and 3.
  static rdescr_Region cut;
  const std::vector<uint8_t> d = Descriptor();
  mem_ResetArena();
  ASSERT_TRUE(zor_OptCutRawRegion(&cut, 1, d.data(), d.size()).ok());
  ASSERT_EQ(cut.rangeCount_, 2u);

  for (uint32_t ge : {0u, 3u}) {
    SCOPED_TRACE(zt::Message() << ge << " GE entries");
    gGeCount = ge;
    uint32_t running = 5;
    Serve(0x1, 0, &running);
    EXPECT_EQ(gSeen.flags, 0x1u);
    EXPECT_EQ(gSeen.regionNumber, 5u);
    EXPECT_EQ(running, 6u);
    const std::vector<uint8_t> image = Block();
    // No GE entries: block 1 ends exactly at the end offset.
    const uint32_t end = kZorOptMainOffset + gMainLength;
    ASSERT_EQ(image.size(), end + 16 * ge);
    uint32_t header[14];
    memcpy(header, image.data(), sizeof header);
    EXPECT_EQ(header[0], 0x1u);                 // the request's flags
    EXPECT_EQ(header[1], 0u);                   // result flags
    EXPECT_EQ(header[2], kZorOptMainOffset);
    EXPECT_EQ(header[11], end);                 // GE entries offset
    EXPECT_EQ(header[13], ge);
    EXPECT_EQ(image[64], 0x5A);                 // the relocation record
    EXPECT_EQ(image[kZorOptMainOffset], 0xA0);  // main code
    for (uint32_t i = 0; i < ge; ++i) {
      rgnacq_GeEntry e;
      memcpy(&e, image.data() + end + 16 * i, sizeof e);
      EXPECT_EQ(e.guestAddr_, kAddr + i);
      EXPECT_EQ(e.mainOffset_, 4u * i);
    }
    const std::vector<uint8_t> ranges = Block();
    ASSERT_EQ(ranges.size(), 24u * cut.rangeCount_);
    EXPECT_EQ(memcmp(ranges.data(), cut.ranges_, ranges.size()), 0);
    const std::vector<uint8_t> code = Block();
    ASSERT_EQ(code.size(), cut.copiedLength_);
    EXPECT_EQ(memcmp(code.data(), kLoop, sizeof kLoop), 0);
  }
}

TEST_F(ServiceReply, GivenNumberMovesTheRunningNumberAndFlagsPassUnchanged) {
  uint32_t running = 1;
  Serve(0xF0000001u, 10, &running);
  EXPECT_EQ(gSeen.regionNumber, 10u);
  EXPECT_EQ(gSeen.flags, 0xF0000001u);
  EXPECT_EQ(running, 11u);
  for (int i = 0; i < 3; ++i) Block();
}

// The request's loop requirement is the compilation's; the image echoes the other flags, the
// mode among them, which the runtime's check of the image takes for the whole of its flags.
TEST_F(ServiceReply, LoopRequirementReachesTheRegionNotTheImage) {
  for (const uint32_t flags : {1u, 1u | kRgnacqRequestNeedsLoop, 0u | kRgnacqRequestNeedsLoop}) {
    SCOPED_TRACE(zt::Message() << "flags " << flags);
    uint32_t running = 1;
    Serve(flags, 0, &running);
    EXPECT_EQ(gSeen.flags, flags & kRgnacqRequestModeBit);
    EXPECT_EQ(gSeen.needsLoop, (flags & kRgnacqRequestNeedsLoop) != 0);
    const std::vector<uint8_t> image = Block();
    ASSERT_GE(image.size(), 4u);
    uint32_t header0;
    memcpy(&header0, image.data(), 4);
    EXPECT_EQ(header0, flags & kRgnacqRequestModeBit);
    for (int i = 0; i < 2; ++i) Block();
  }
}

TEST_F(ServiceReply, ImageHeaderPastItsBufferIsRefused) {
  gBreakHeader = true;
  gGeCount = 2;
  uint32_t running = 1;
  Serve(1, 0, &running);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Block().empty()) << "block " << i + 1;
}

}  // namespace
