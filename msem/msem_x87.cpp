#include "msem/msem_x87.h"

#include "msem/msem_dumpentry.h"
#include "msem/msem_guestmem.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_segment.h"
#include "msem/msem_sse.h"
#include "msem/msem_x87conv.h"
#if defined(__aarch64__)
#include "option/option.h"

bool msem_FastMath() { return option_GetBoolValue(OPTION_ID_fast_math); }
#else
uint64_t gMsemHostFpsr;
uint64_t gMsemHostFpcr;
bool gMsemHostFastMath;

bool msem_FastMath() { return gMsemHostFastMath; }
#endif

namespace {

// Takes the guest bytes of an image first, so that a limit fault leaves the state as it was.
void ReadGuest(void* dst, uint64_t offset, uint64_t segment, uint32_t size) {
  __builtin_memcpy(dst, reinterpret_cast<const void*>(msemx86_SegmentOperand(segment, offset, size)), size);
}
void WriteGuest(uint64_t offset, uint64_t segment, const void* src, uint32_t size) {
  __builtin_memcpy(reinterpret_cast<void*>(msemx86_SegmentOperand(segment, offset, size)), src, size);
}

uint16_t Word(const uint8_t* image, uint32_t at) {
  uint16_t v;
  __builtin_memcpy(&v, image + at, 2);
  return v;
}
void PutWord(uint8_t* image, uint32_t at, uint16_t v) { __builtin_memcpy(image + at, &v, 2); }

// The sizes of one image kind, by the operand size the segment argument carries.
struct ImageLayout {
  uint32_t env_written_;  // the environment FNSTENV writes
  uint32_t env_read_;     // the environment FLDENV reads, the head of the save image
  uint32_t save_;         // the save image, as FSAVE writes it and FRSTOR reads it
  uint32_t status_at_;    // where the status word lies in the environment
  uint32_t tags_at_;      // and the tag word
};
constexpr ImageLayout kLayout32 = {kMsemFpuEnvWritten, kMsemFpuEnvRead, kMsemFpuSave, 4, 8};
constexpr ImageLayout kLayout16 = {kMsemFpuEnv16, kMsemFpuEnv16, kMsemFpuSave16, 2, 4};

// Splits the segment argument into the segment index and the image layout.
const ImageLayout& LayoutOf(uint64_t* segment) {
  const bool image16 = (*segment & kMsemFpuImage16) != 0;
  *segment &= ~kMsemFpuImage16;
  return image16 ? kLayout16 : kLayout32;
}

// The head shared by FNSTENV and FSAVE: control word, status word, and a tag word and
// instruction and operand pointers of zero (size bytes of them). The 32-bit image fills
// the upper halves of the two words with ones.
void BuildEnvironment(uint8_t* image, const ImageLayout& layout, uint32_t size) {
  __builtin_memset(image, 0, size);
  PutWord(image, 0, msem_CurrentContext()->fcw_);
  PutWord(image, layout.status_at_, msemx86_GetFsw());
  if (layout.status_at_ == 4) {
    PutWord(image, 2, 0xFFFF);
    PutWord(image, 6, 0xFFFF);
  }
}

// What FLDENV and FRSTOR take from an environment: the control word and the status word.
void LoadEnvironment(const uint8_t* image, const ImageLayout& layout) {
  msemx86_SplitHostFlags();
  msemx86_SetFpuControlWord(Word(image, 0));
  msem_GuestContext* c = msem_CurrentContext();
  c->fsw_ = Word(image, layout.status_at_) & kMsemFswRestoreMask;
  msem_X87SetTop(c, (c->fsw_ & kMsemFswTop) >> kMsemFswTopShift);
}

void ResetState() {
  msemx86_SplitHostFlags();
  msem_GuestContext* c = msem_CurrentContext();
  c->fcw_ = kMsemFcwDefault;
  c->fpcr_fpu_ = (c->fpcr_fpu_ & ~(kMsemFpcrRModeMask | kMsemFpcrFz)) | (msem_FastMath() ? kMsemFpcrFz : 0);
  c->fsw_ = 0;
  msem_X87SetTop(c, 0);
  c->x87_mmx_ = 0;
}

constexpr uint16_t kMmxSignExponent = 0xFFFF;

}  // namespace

void msemx86_PutImageRegisters(uint8_t* image, uint32_t stride) {
  const msem_GuestContext* c = msem_CurrentContext();
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t* at = image + stride * i;
    if (c->x87_mmx_ == 0) {
      msemx86_PutExt80(at, msem_X87St(c, i));
    } else {
      const uint64_t bits = msem_X87StBits(c, i);
      __builtin_memcpy(at, &bits, 8);
      PutWord(at, 8, kMmxSignExponent);
    }
  }
}

void msemx86_GetImageRegisters(const uint8_t* image, uint32_t stride, bool mmxTags) {
  msem_GuestContext* c = msem_CurrentContext();
  bool allMmx = mmxTags;
  for (uint32_t i = 0; i < 8; ++i) allMmx &= Word(image + stride * i, 8) == kMmxSignExponent;
  const bool owned = c->x87_mmx_ != 0 || allMmx;
  bool mmx = false;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint8_t* at = image + stride * i;
    uint64_t significand;
    __builtin_memcpy(&significand, at, 8);
    // What a negative NaN or infinity of a double becomes: the integer bit set and the 11
    // bits below the double's fraction clear.
    const bool fromDouble = (significand >> 63) != 0 && (significand & 0x7FF) == 0;
    if (Word(at, 8) == kMmxSignExponent && (owned || !fromDouble)) {
      msem_X87SetStBits(c, i, significand);
      mmx = true;
    } else {
      msem_X87SetSt(c, i, msemx86_GetExt80(at));
    }
  }
  c->x87_mmx_ = mmx ? 1 : 0;
}

uint16_t msemx86_GetFsw() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t fpsr = msem_ReadHostFpsr();
  const uint16_t word = uint16_t((c->fsw_ & 0xC7FF) | msem_X87Top(c) << kMsemFswTopShift |
                                 msem_X86ExceptionsOfFpsr(fpsr));
  c->fsw_ = word;
  return word;
}

void msemx86_SetFpuControlWord(uint64_t word) {
  msem_GuestContext* c = msem_CurrentContext();
  c->fcw_ = uint16_t(word);
  const uint64_t rmode = msem_FpcrRModeOfRc(uint32_t(word >> kMsemFcwRcShift) & 3);
  c->fpcr_fpu_ = (c->fpcr_fpu_ & ~(kMsemFpcrRModeMask | kMsemFpcrFz)) | rmode |
                 (msem_FastMath() ? kMsemFpcrFz : 0);
  for (uint64_t& s : c->x87_int_shadow_) s = 0;
}

void msemx86_LoadFpuFpcr() { msem_WriteHostFpcr(msem_CurrentContext()->fpcr_fpu_); }

void msemx86_Finit() { ResetState(); }

uint64_t msemx86_Getfsw() { return msemx86_GetFsw(); }

void msemx86_FnstswFlat(uint64_t address) { msem_StoreGuest<uint16_t>(address, msemx86_GetFsw()); }

void msemx86_FnstswNonflat(uint64_t offset, uint64_t segment) {
  const uint16_t word = msemx86_GetFsw();
  WriteGuest(offset, segment, &word, 2);
}

void msemx86_FnstcwFlat(uint64_t address) { msem_StoreGuest<uint16_t>(address, msem_CurrentContext()->fcw_); }

void msemx86_FnstcwNonflat(uint64_t offset, uint64_t segment) {
  WriteGuest(offset, segment, &msem_CurrentContext()->fcw_, 2);
}

void msemx86_FldcwFlat(uint64_t address) {
  msemx86_SetFpuControlWord(msem_LoadGuest<uint16_t>(address));
  msemx86_LoadFpuFpcr();
}

void msemx86_FldcwNonflat(uint64_t offset, uint64_t segment) {
  uint16_t word;
  ReadGuest(&word, offset, segment, 2);
  msemx86_SetFpuControlWord(word);
  msemx86_LoadFpuFpcr();
}

void msemx86_Fclex() {
  msem_GuestContext* c = msem_CurrentContext();
  msemx86_SplitHostFlags();
  c->fsw_ = msemx86_GetFsw() & 0x7F00;
  msem_X87SetTop(c, (c->fsw_ & kMsemFswTop) >> kMsemFswTopShift);
  msemx86_LoadFpuFpcr();
}

void msemx86_Fnstenv(uint64_t offset, uint64_t segment) {
  const ImageLayout& layout = LayoutOf(&segment);
  uint8_t image[kMsemFpuEnvWritten];
  BuildEnvironment(image, layout, layout.env_written_);
  WriteGuest(offset, segment, image, layout.env_written_);
}

void msemx86_Fldenv(uint64_t offset, uint64_t segment) {
  const ImageLayout& layout = LayoutOf(&segment);
  uint8_t image[kMsemFpuEnvRead];
  ReadGuest(image, offset, segment, layout.env_read_);
  LoadEnvironment(image, layout);
  msemx86_LoadFpuFpcr();
}

void msemx86_Fsave(uint64_t offset, uint64_t segment) {
  const ImageLayout& layout = LayoutOf(&segment);
  uint8_t image[kMsemFpuSave];
  BuildEnvironment(image, layout, layout.env_read_);
  if (msem_CurrentContext()->x87_mmx_ != 0) PutWord(image, layout.tags_at_, kMsemFpuTagsMmx);
  msemx86_PutImageRegisters(image + layout.env_read_, 10);
  WriteGuest(offset, segment, image, layout.save_);
  ResetState();
  msemx86_LoadFpuFpcr();
}

void msemx86_Frstor(uint64_t offset, uint64_t segment) {
  const ImageLayout& layout = LayoutOf(&segment);
  uint8_t image[kMsemFpuSave];
  ReadGuest(image, offset, segment, layout.save_);
  LoadEnvironment(image, layout);
  msemx86_GetImageRegisters(image + layout.env_read_, 10, Word(image, layout.tags_at_) == kMsemFpuTagsMmx);
  msemx86_LoadFpuFpcr();
}

void msemx86_Fxam() {
  msem_GuestContext* c = msem_CurrentContext();
  const uint64_t x = msem_X87StBits(c, 0);
  const uint64_t exponent = (x >> 52) & 0x7FF, fraction = x & ((1ull << 52) - 1);
  uint16_t cc;
  if (msem_X87Top(c) == 0)  // the only emptiness test there is: a stack nothing was pushed on
    cc = kMsemFswC3 | kMsemFswC0;
  else if (exponent == 0x7FF)
    cc = fraction != 0 ? kMsemFswC0 : kMsemFswC2 | kMsemFswC0;
  else if (exponent == 0 && fraction == 0)
    cc = kMsemFswC3;
  else  // a double subnormal is a normal number in the register's extended format
    cc = kMsemFswC2;
  if ((x >> 63) != 0) cc |= kMsemFswC1;
  msem_X87SetConditions(c, kMsemFswConditions, cc);
}

void msemx86_FcmpFsw(uint64_t code) {
  constexpr uint16_t kCmp = kMsemFswC3 | kMsemFswC2 | kMsemFswC0;
  msem_GuestContext* c = msem_CurrentContext();
  switch (code) {
    case kMsemFcmpGreater: msem_X87SetConditions(c, kCmp, 0); break;
    case kMsemFcmpLess: msem_X87SetConditions(c, kCmp, kMsemFswC0); break;
    case kMsemFcmpEqual: msem_X87SetConditions(c, kCmp, kMsemFswC3); break;
    case kMsemFcmpUnordered: msem_X87SetConditions(c, kCmp, kCmp); break;
    default: break;
  }
}

DBG_GUEST_STATE_DUMP_ENTRY()
