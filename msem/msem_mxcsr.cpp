// MXCSR, the host FPCR and FPSR that stand for it while translated code runs, and the
// FXSAVE image.
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_segment.h"
#include "msem/msem_sse.h"
#include "msem/msem_x87.h"
#include "msem/msem_x87conv.h"
#include "msem/msem_exception.h"

namespace {

// The FPCR bits an MXCSR decides; every other bit keeps its thread-start value.
constexpr uint64_t kSseFpcrBits = kMsemFpcrRModeMask | kMsemFpcrFz | kMsemFpcrFiz | kMsemFpcrAh;

void CheckReserved(uint64_t mxcsr) {
  if ((mxcsr & kMsemMxcsrReserved) != 0) trap_RaiseGuestException(kMsemVectorGp, 0);
}

}  // namespace

bool msem_HostHasAfp() {
#if defined(__aarch64__)
  // FPCR.AH reads as zero where the feature is absent. The answer never changes, so a race
  // between threads asking first is harmless.
  static int8_t known = -1;
  if (known < 0) {
    const uint64_t saved = msem_ReadHostFpcr();
    msem_WriteHostFpcr(saved | kMsemFpcrAh);
    known = (msem_ReadHostFpcr() & kMsemFpcrAh) != 0 ? 1 : 0;
    msem_WriteHostFpcr(saved);
  }
  return known == 1;
#else
  return false;
#endif
}

void msemx86_SetSseFpcrImage() {
  msem_GuestContext* c = msem_CurrentContext();
  uint64_t image = msem_FpcrOfMxcsr(uint32_t(c->mxcsr_), msem_HostHasAfp());
  if (msem_FastMath()) image |= kMsemFpcrFz;
  c->fpcr_sse_ = (c->fpcr_sse_ & ~kSseFpcrBits) | image;
}

uint64_t msemx86_HostFpsrToMxcsrFlags() {
  return msem_CurrentContext()->mxcsr_ | msem_X86ExceptionsOfFpsr(msem_ReadHostFpsr());
}

void msemx86_SplitHostFlags() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t fpsr = msem_ReadHostFpsr();
  const uint32_t flags = msem_X86ExceptionsOfFpsr(fpsr);
  if (flags == 0) return;
  c->mxcsr_ |= flags;
  c->fsw_ = uint16_t(c->fsw_ | flags);
  msem_WriteHostFpsr(fpsr & ~kMsemFpsrCumulative);
}

void msemx86_SyncMxcsrFromHost() {
  msemx86_SplitHostFlags();
  msemx86_SetSseFpcrImage();
}

void msemx86_LoadHostFpState() {
  const msem_GuestContext* c = msem_CurrentContext();
  msem_WriteHostFpcr(c->fpcr_sse_);
  msem_WriteHostFpsr(msem_ReadHostFpsr() & ~kMsemFpsrCumulative);
}

void msemx86_InitThreadFpState(uint64_t hostFpcr) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t base = hostFpcr & ~kSseFpcrBits;
  c->fpcr_fpu_ = base;
  c->fpcr_sse_ = base;
  msemx86_Finit();
  c->mxcsr_ = kMsemMxcsrDefault;
  msemx86_SetSseFpcrImage();
}

void msemx86_Ldmxcsr(uint64_t value) {
  CheckReserved(value);
  msemx86_SplitHostFlags();
  msem_CurrentContext()->mxcsr_ = value;
  msemx86_SetSseFpcrImage();
  msemx86_LoadHostFpState();
}

uint32_t msemx86_BuildFxsaveImage(uint8_t* image, uint64_t xmm16) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint32_t size = xmm16 != 0 ? kMsemFxSize16 : kMsemFxSize8;
  __builtin_memset(image, 0, size);
  const uint16_t fsw = msemx86_GetFsw();
  const uint32_t mxcsr = uint32_t(msemx86_HostFpsrToMxcsrFlags()), mask = kMsemMxcsrMask;
  __builtin_memcpy(image + 0, &c->fcw_, 2);
  __builtin_memcpy(image + 2, &fsw, 2);
  // The abridged tag word: an MMX instruction makes every register valid. Otherwise none
  // is, for want of a tag word.
  image[4] = c->x87_mmx_ != 0 ? kMsemFxTagsMmx : 0;
  __builtin_memcpy(image + kMsemFxMxcsr, &mxcsr, 4);
  __builtin_memcpy(image + kMsemFxMxcsrMask, &mask, 4);
  msemx86_PutImageRegisters(image + kMsemFxSt, 16);
  __builtin_memcpy(image + kMsemFxXmm, c->xmm_, size - kMsemFxXmm);
  return size;
}

uint32_t msemx86_FxrstorCore(const uint8_t* image, uint64_t xmm16) {
  msem_GuestContext* c = msem_CurrentContext();
  uint32_t mxcsr;
  __builtin_memcpy(&mxcsr, image + kMsemFxMxcsr, 4);
  // Checked before anything is taken, so that a faulting restore changes nothing.
  CheckReserved(mxcsr);
  msemx86_SplitHostFlags();
  uint16_t fcw, fsw;
  __builtin_memcpy(&fcw, image + 0, 2);
  __builtin_memcpy(&fsw, image + 2, 2);
  msemx86_SetFpuControlWord(fcw);
  c->fsw_ = fsw & kMsemFswRestoreMask;
  msem_X87SetTop(c, (c->fsw_ & kMsemFswTop) >> kMsemFswTopShift);
  c->mxcsr_ = mxcsr;
  msemx86_SetSseFpcrImage();
  msemx86_GetImageRegisters(image + kMsemFxSt, 16, image[4] == kMsemFxTagsMmx);
  const uint32_t size = xmm16 != 0 ? kMsemFxSize16 : kMsemFxSize8;
  __builtin_memcpy(c->xmm_, image + kMsemFxXmm, size - kMsemFxXmm);
  return size;
}

void msemx86_Fxsave(uint64_t offset, uint64_t segment, uint64_t xmm16) {
  uint8_t image[kMsemFxImageSize];
  const uint32_t size = msemx86_BuildFxsaveImage(image, xmm16);
  __builtin_memcpy(reinterpret_cast<void*>(msemx86_SegmentOperand(segment, offset, size)), image, size);
}

void msemx86_Fxrstor(uint64_t offset, uint64_t segment, uint64_t xmm16) {
  uint8_t image[kMsemFxImageSize];
  __builtin_memcpy(image, reinterpret_cast<const void*>(msemx86_SegmentOperand(segment, offset, sizeof image)),
                   sizeof image);
  msemx86_FxrstorCore(image, xmm16);
  msemx86_LoadHostFpState();
}

DBG_GUEST_STATE_DUMP_ENTRY()
