// The service loop: one request at a time from the runtime, each cut, compiled and
// answered with three blocks (the compiled region image, the guest ranges, the guest code
// copy). A region that is not compiled is answered with three empty blocks, which the
// runtime reads as a refusal. The loop ends only when the runtime closes its end.
//
// The socket calls are made directly; a failed call's error number is kept in
// gZorOptErrno for the fatal report.
#include "optimizer/driver/zor_opt_service.h"

#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/cb_storage.h"
#include "regions/rgnacq_imagecheck.h"

int32_t gZorOptErrno;
bool gZorOptStorageDisabled;

namespace {

// Socket errors that mean the runtime has gone.
constexpr long kErrPipe = 32;
constexpr long kErrConnReset = 104;
constexpr int kSigPipe = 13;
constexpr uint64_t kSigIgnore = 1;

// Fixed buffers for the whole loop: nothing of a reply is copied, every block is written
// straight from the image or the region context.
alignas(16) uint8_t gPayload[kZorOptPayloadBytes];
char gName[kZorOptMaxNameLength + 1];
rdescr_Region gRegion;
zor_OptImageBuffer gImage;

[[noreturn]] void RuntimeGone() { qlibc_exit(0); }

// Reads and drops `length` bytes of a request the loop does not take in.
void DiscardSocket(int fd, uint64_t length) {
  while (length != 0) {
    const uint64_t n = length < sizeof gPayload ? length : sizeof gPayload;
    zor_OptReadSocket(fd, gPayload, n);
    length -= n;
  }
}

void WriteBlock(int fd, const void* bytes, uint32_t length) {
  zor_OptWriteSocketWord(fd, &length);
  zor_OptWriteSocket(fd, bytes, length);
}

void ReplyRefused(int fd) {
  const uint32_t zero = 0;
  for (int i = 0; i < 3; ++i) zor_OptWriteSocketWord(fd, &zero);
}

}  // namespace

void zor_OptServeRequest(int fd, uint32_t* runningNumber, zor_OptCompileFn compile) {
  zor_OptRequestHeader h;
  zor_OptReadSocket(fd, &h.payloadLength_, 4);
  zor_OptReadSocket(fd, &h.flags_, 4);
  zor_OptReadSocket(fd, &h.regionNumber_, 4);
  zor_OptReadSocket(fd, &h.nameLength_, 4);

  const bool nameFits = h.nameLength_ <= kZorOptMaxNameLength;
  if (h.nameLength_ != 0) {
    if (nameFits) {
      zor_OptReadSocket(fd, gName, h.nameLength_);
      gName[h.nameLength_] = 0;
    } else {
      DiscardSocket(fd, h.nameLength_);
    }
  }
  const bool payloadFits = h.payloadLength_ <= kZorOptPayloadBytes;
  if (payloadFits)
    zor_OptReadSocket(fd, gPayload, h.payloadLength_);
  else
    DiscardSocket(fd, h.payloadLength_);

  const uint32_t number = h.regionNumber_ != 0 ? h.regionNumber_ : *runningNumber;
  *runningNumber = number + 1;

  zor_OptOutcome outcome;
  if (!nameFits)
    outcome = {ZOR_OPT_REFUSED, "Executable path longer than any path."};
  else if (!payloadFits)
    outcome = {ZOR_OPT_REFUSED, "Region descriptor larger than the request buffer."};
  else {
    mem_ResetArena();
    const rdescr_CutResult cut = zor_OptCutRawRegion(&gRegion, number, gPayload, h.payloadLength_);
    outcome = cut.ok() ? zor_OptCompileCutRegion(&gRegion, h.flags_, gImage.image(), compile)
                       : zor_OptOutcome{ZOR_OPT_REFUSED, cut.refusal_};
  }
  zor_OptReportOutcome(number, outcome);

  rgnacq_CompiledRegion* image = gImage.image();
  const uint64_t imageLength = uint64_t(image->geOffset_) + uint64_t(image->geCount_) * sizeof(rgnacq_GeEntry);
  if (!outcome.compiled() || imageLength > kZorOptImageBytes) {
    ReplyRefused(fd);
    return;
  }
  const uint32_t rangeBytes = gRegion.rangeCount_ * uint32_t(sizeof(rgnacq_GuestRange));
  WriteBlock(fd, image, uint32_t(imageLength));
  WriteBlock(fd, gRegion.ranges_, rangeBytes);
  WriteBlock(fd, gRegion.code_, gRegion.copiedLength_);
  // The runtime already has its reply: keeping the region for later runs of the
  // executable is best effort and never delays or changes the answer.
  if (h.nameLength_ != 0 && option_IsStringValueSet(OPTION_ID_cb_storage_path))
    cb_StoreRegion(option_GetStringValue(OPTION_ID_cb_storage_path), gName, image, uint32_t(imageLength),
                   gRegion.ranges_, rangeBytes, gRegion.code_, gRegion.copiedLength_, &gZorOptStorageDisabled);
}

rdescr_CutResult zor_OptCutRawRegion(rdescr_Region* region, uint32_t regionNumber,
                                     const uint8_t* descriptor, uint64_t length) {
  region->regionNumber_ = regionNumber;
  region->rangeCount_ = 0;
  region->copiedLength_ = 0;
  region->decodedRangeCount_ = 0;
  // A descriptor too short for its own header has no format word to check.
  if (length < kZorOptRawHeaderBytes) return {"Region descriptor shorter than its header."};
  uint32_t format;
  qlibc_memcpy(&format, descriptor + 4, 4);
  if (format != kZorOptRawFormat) zor_Error("rdescr_rgndescr", __LINE__, "Unknown raw region descriptor format.\n");
  rdescr_RawHeader header;
  qlibc_memcpy(&header, descriptor + 8, sizeof header);
  return rdescr_CutRegion(region, &header, descriptor + kZorOptRawHeaderBytes, length - kZorOptRawHeaderBytes);
}

void zor_OptReportOutcome(uint32_t number, const zor_OptOutcome& outcome) {
  if (outcome.compiled())
    qlog_PrintVerbose("Region %u compiled.\n", number);
  else
    qlog_PrintVerbose("Region %u not compiled: %s\n", number, outcome.reason_);
}

zor_OptOutcome zor_OptCompileAllStages(rdescr_Region* region, rgnacq_CompiledRegion* image) {
  return zor_OptCompileRegion(region, image);
}

zor_OptOutcome zor_OptCompileCutRegion(rdescr_Region* region, uint32_t flags, rgnacq_CompiledRegion* image,
                                       zor_OptCompileFn compile) {
  region->needsLoop_ = (flags & kRgnacqRequestNeedsLoop) != 0;
  zor_OptInitImage(image, flags & ~kRgnacqRequestNeedsLoop);
  return compile(region, image);
}

extern "C" {

void zor_OptReadSocket(int fd, void* buf, uint64_t length) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  do {
    const long n = qlibc_syscall3(QLIBC_SYS_read, fd, long(p + done), long(length - done));
    if (n == -QLIBC_EINTR) continue;
    if (n > 0) {
      done += uint64_t(n);
      continue;
    }
    if (n == 0 || n == -kErrConnReset) RuntimeGone();
    gZorOptErrno = int32_t(-n);
    zor_Error(__FILE__, __LINE__, "Unexpected error on socket read\n");
  } while (done < length);
}

void zor_OptWriteSocket(int fd, const void* buf, int64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  int64_t done = 0;
  do {
    const long n = qlibc_syscall3(QLIBC_SYS_write, fd, long(p + done), long(length - done));
    if (n == -QLIBC_EINTR) continue;
    if (n >= 0) {
      done += n;
      continue;
    }
    if (n == -kErrPipe || n == -kErrConnReset) RuntimeGone();
    gZorOptErrno = int32_t(-n);
    zor_Error(__FILE__, __LINE__, "Unexpected error on socket write\n");
  } while (done < length);
}

void zor_OptWriteSocketWord(int fd, const uint32_t* word) { zor_OptWriteSocket(fd, word, 4); }

void zor_OptServe(int fd) {
  const zor_OptCompileFn compile = zor_OptServeCompileFn != nullptr ? zor_OptServeCompileFn() : zor_OptCompileAllStages;
  // A runtime that goes away while a reply is written must end the loop quietly, through
  // EPIPE, not kill it with SIGPIPE.
  qlibc_KernelSigaction ignore = {kSigIgnore, 0, 0, 0};
  qlibc_syscall4(QLIBC_SYS_rt_sigaction, kSigPipe, long(&ignore), 0, 8);
  uint32_t runningNumber = 1;
  for (;;) zor_OptServeRequest(fd, &runningNumber, compile);
}

}  // extern "C"
