// The writers of the generation state: code words, relocations, compensation-code sites,
// constants, and the packing of the finished image.
#include "optimizer/codegen/armopt_gencode.h"

#include "optimizer/armir_query.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

namespace {

// A word is written while length + 3 stays below the capacity: the last whole word fits.
constexpr uint32_t kSlackBytes = 3;
constexpr uint32_t kMaxRelocs = kRgnacqImageRelocCapacity;
// Layout as armopt_PackImage writes it: the site at byte 0, the comp code offset with a flag in
// its top bit at 4, a 16-bit length at 8 and a guest address at 16. Bytes 10 to 15 stay zero.
constexpr uint32_t kCompCodeEntryBytes = 24;
// Two 64-bit values, the guest address and its offset. armopt_ImageSentBytes repeats this 16 as a
// literal, so the two must change together.
constexpr uint32_t kGeEntryBytes = 16;

uint8_t* Bytes(rgnacq_CompiledRegion* image) { return reinterpret_cast<uint8_t*>(image); }

// Copying bytes asks no alignment of p: the packed tables start right behind code words, where a
// 64-bit field may lie on a 4-byte boundary.
void Store32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
void Store64(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

// One 32-byte relocation record; the gaddr table's target is a 64-bit guest address.
void WriteReloc(qbarm_McallReloc* rec, uint64_t target, uint64_t second, uint32_t site,
                uint32_t targetOffset, uint8_t kind, uint8_t flag) {
  uint8_t* p = reinterpret_cast<uint8_t*>(rec);
  // The fields below end at byte 25; clearing first gives the rest of the record a fixed value.
  __builtin_memset(p, 0, sizeof *rec);
  Store64(p, target);
  Store64(p + 8, second);
  Store32(p + 16, site);
  Store32(p + 20, targetOffset);
  p[24] = kind;
  p[25] = flag;
}

}  // namespace

// The returned reference lasts until a later push grows the list, which moves the items to a new
// array.
template <typename T>
T& armopt_List<T>::push(const T& item) {
  // The first push allocates 32 slots; the 33rd allocates 64, copies the 32 items as raw bytes and
  // frees the old array. Element types must therefore survive a plain byte copy.
  if (count_ == capacity_) {
    T* grown = static_cast<T*>(mem_Alloc(uint32_t((capacity_ + 32) * sizeof(T))));
    if (count_) __builtin_memcpy(static_cast<void*>(grown), items_, count_ * sizeof(T));
    if (items_) mem_Free(items_);
    items_ = grown;
    capacity_ += 32;
  }
  items_[count_] = item;
  return items_[count_++];
}

template <typename T>
void armopt_List<T>::release() {
  // Ends in the empty state, so a second release does nothing and the list can be filled again.
  if (items_) mem_Free(items_);
  items_ = nullptr;
  count_ = capacity_ = 0;
}

// The member definitions live in this source file, so a list of a further element type needs its
// own instantiation here to link.
template struct armopt_List<armopt_BranchEntry>;
template struct armopt_List<armopt_CondExitEntry>;
template struct armopt_List<armopt_FallbackEntry>;
template struct armopt_List<armopt_CompSite>;
template struct armopt_List<armopt_GeListEntry>;
template struct armopt_List<armopt_JumpTableEntry>;
template struct armopt_List<armopt_JumpCase>;
template struct armopt_List<armopt_JumpTableAddr>;
template struct armopt_List<armopt_ReturnFlagsOper>;
template struct armopt_List<armopt_ReturnFlagsCc>;
template struct armopt_List<armir_CompCode*>;
template struct armopt_List<armir_Node*>;
template struct armopt_List<const armir_Node*>;
template struct armopt_List<armir_Oper*>;

// Lists are overwritten, not freed: a state that still owns arrays must go through release()
// first, or they are lost.
void armopt_GenState::init(rgnacq_CompiledRegion* image, const armir_Region* region) {
  image_ = image;
  region_ = region;
  mainMode_ = 1;
  branches_ = {};
  condExits_ = {};
  callStubs_ = {};
  linkedCalls_ = {};
  returnAddresses_ = {};
  literals_ = {};
  nodeOper_ = nullptr;
  flagsArgsLdp_ = false;
  fallbacks_ = {};
  nanFixes_ = {};
  adrReg_ = 0;
  adrSite_ = 0;
  adrPending_ = false;
  sites_ = {};
  fallbackCc_ = nullptr;
  ge_ = {};
  jumpTables_ = {};
  jumpCases_ = {};
  jumpAddrs_ = {};
  returnFlags_ = {};
  returnFlagsCcs_ = {};
  loopPadding_ = false;
  maskSkipSite_ = 0;
  maskSkipBranch_ = nullptr;
}

// The lists have no destructor, so a list added to the state needs a line here as well as in
// init().
void armopt_GenState::release() {
  branches_.release();
  condExits_.release();
  callStubs_.release();
  linkedCalls_.release();
  returnAddresses_.release();
  literals_.release();
  fallbacks_.release();
  nanFixes_.release();
  sites_.release();
  ge_.release();
  jumpTables_.release();
  jumpCases_.release();
  jumpAddrs_.release();
  returnFlags_.release();
  returnFlagsCcs_.release();
}

uint32_t armopt_GenState::wordAt(uint32_t offset) const {
  uint32_t w;
  __builtin_memcpy(&w, mainCode() + offset, 4);
  return w;
}

// Replaces a word already emitted, at a byte offset from the start of the main code, and leaves
// the length alone. Generators record such offsets as they emit placeholders.
void armopt_GenState::patchWord(uint32_t offset, uint32_t word) { Store32(mainCode() + offset, word); }

void armopt_GenGiveUp(armopt_GenState* s, const char* reason) {
  s->release();
  armir_GiveUpRegion(reason);
}

void armopt_EmitWord(armopt_GenState* s, uint32_t word) {
  rgnacq_CompiledRegion* im = s->image_;
  if (s->mainMode_) {
    // With a capacity of 8, length 4 gives 7 and the word is written; length 8 gives 11 and the
    // region is refused. The 64-bit sum cannot wrap.
    if (uint64_t(im->mainLength_) + kSlackBytes >= im->mainCapacity_)
      armopt_GenGiveUp(s, "main code buffer exhausted");
    Store32(Bytes(im) + im->mainOffset_ + im->mainLength_, word);
    im->mainLength_ += 4;
  } else {
    if (uint64_t(im->compLength_) + kSlackBytes >= im->compCapacity_)
      armopt_GenGiveUp(s, "comp code buffer exhausted");
    Store32(Bytes(im) + im->compOffset_ + im->compLength_, word);
    im->compLength_ += 4;
  }
}

void armopt_EmitMacrocallAddress(armopt_GenState* s, uint32_t macrocall, uint32_t rd) {
  rgnacq_CompiledRegion* im = s->image_;
  if (im->mcallRelocs_.count >= kMaxRelocs) armopt_GenGiveUp(s, "mcall relocation buffer exhausted");
  // The low half of the target is the macrocall number; the high half stays as it was.
  qbarm_McallReloc* rec = &im->mcallRecords_[im->mcallRelocs_.count++];
  *rec = {};
  rec->target = int32_t(macrocall);
  // Taken before the four words go out, so it names the MOVZ. It is a main code offset, which is
  // why this writer needs main mode.
  rec->siteOffset = im->mainLength_;
  rec->kind = 2;
  // Four words whatever the address turns out to be: callers count on that length when they branch
  // over the sequence with armopt_EmitSkipBranch(s, 4, ...).
  for (uint32_t hw = 0; hw < 4; ++hw)
    armopt_EmitWord(s, armopt_EncodeMoveWide(1, hw ? 3 : 2, hw, 0, rd));
}

void armopt_AddGaddrReloc(armopt_GenState* s, uint64_t target, uint64_t guestAddr, uint32_t site,
                          uint32_t targetOffset, uint8_t kind) {
  rgnacq_CompiledRegion* im = s->image_;
  // A conditional exit uses two of these records, one for its branch and one for its stub, so the
  // table fills faster than the number of exits suggests.
  if (im->gaddrRelocs_.count >= kMaxRelocs) armopt_GenGiveUp(s, "gaddr relocation buffer exhausted");
  WriteReloc(&im->gaddrRecords_[im->gaddrRelocs_.count++], target, guestAddr, site, targetOffset, kind, 1);
}

void armopt_AddCompSite(armopt_GenState* s, armir_CompCode* cc, int32_t id) {
  if (!cc) return;
  // The entry table holds fewer than capacity / 24 entries; refusing here already spares
  // the rest of the region's generation.
  if (uint64_t(s->sites_.count_ + 1) >= s->image_->compCodeBytes_ / kCompCodeEntryBytes)
    armopt_GenGiveUp(s, "CompCode entries buffer exhausted");
  // The site is the current main code length, so this call must come right before the
  // armopt_EmitWord it describes. A negative id takes the code's own id_; an explicit 0 sets the
  // flag armopt_PackImage puts in the entry's top bit.
  s->sites_.push({s->image_->mainLength_, cc, uint8_t(id < 0 ? cc->id_ : uint32_t(id))});
}

uint32_t armopt_MovImmWords(bool allow64, uint64_t value, uint32_t rd, uint32_t words[4]) {
  // When the upper half is zero the 32-bit form does, since a write to a W register clears the
  // upper half. Without allow64 the upper half of value is dropped.
  const bool wide = allow64 && (value >> 32) != 0;
  const uint32_t sf = wide ? 1 : 0;
  const uint32_t chunks = wide ? 4 : 2;
  const uint64_t mask = wide ? ~uint64_t(0) : 0xFFFFFFFFu;
  value &= mask;
  if (value <= 0xFFFF) {
    words[0] = armopt_EncodeMoveWide(sf, 2, 0, uint32_t(value), rd);
    return 1;
  }
  // Values with few zero bits at the bottom take one MOVN: 0xFFFFFFFFFFFFFFFE is the inverse of 1.
  if ((~value & mask) <= 0xFFFF) {
    words[0] = armopt_EncodeMoveWide(sf, 0, 0, uint32_t(~value & 0xFFFF), rd);
    return 1;
  }
  // A repeating run of ones, such as 0x00FF00FF00FF00FF, is one ORR with the zero register.
  const int32_t imm13 = armopt_EncodeLogicalImm(value, wide);
  if (imm13 >= 0) {
    words[0] = armopt_EncodeLogicalImmWord(sf, ARMOPT_ORR, 31, uint32_t(imm13), rd);
    return 1;
  }
  uint32_t nonZero = 0, nonOnes = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint32_t p = uint32_t(value >> (16 * i)) & 0xFFFF;
    nonZero += p != 0;
    nonOnes += p != 0xFFFF;
  }
  // Starts from whichever fill leaves fewer chunks to write; a tie takes MOVZ. For
  // 0xFFFF1234FFFF5678 all four chunks are nonzero but two differ from 0xFFFF, so a MOVN of 0xA987
  // and a MOVK of 0x1234 at bit 32 suffice.
  const bool inverted = nonOnes < nonZero;
  const uint32_t fill = inverted ? 0xFFFF : 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint32_t p = uint32_t(value >> (16 * i)) & 0xFFFF;
    if (p == fill) continue;
    if (n == 0)
      words[n++] = armopt_EncodeMoveWide(sf, inverted ? 0 : 2, i, inverted ? ~p & 0xFFFF : p, rd);
    else
      words[n++] = armopt_EncodeMoveWide(sf, 3, i, p, rd);
  }
  // At least 1: zero and all ones, where each chunk equals the fill, returned earlier.
  return n;
}

void armopt_EmitMovImm(armopt_GenState* s, bool allow64, uint64_t value, uint32_t rd) {
  uint32_t words[4];
  const uint32_t n = armopt_MovImmWords(allow64, value, rd, words);
  for (uint32_t i = 0; i < n; ++i) armopt_EmitWord(s, words[i]);
}

void armopt_EmitAndImm(armopt_GenState* s, uint32_t rn, uint64_t mask, uint32_t rd) {
  const int32_t imm13 = armopt_EncodeLogicalImm(mask, true);
  if (imm13 < 0) armopt_GenGiveUp(s, "armopt_EmitAndImm: unsupported situation");
  armopt_EmitWord(s, armopt_EncodeLogicalImmWord(1, ARMOPT_AND, rn, uint32_t(imm13), rd));
}

uint32_t armopt_EmitSkipBranch(armopt_GenState* s, uint32_t n, uint32_t cond, armir_CompCode* cc) {
  if (cond != kArmoptAlways) {
    armopt_AddCompSite(s, cc);
    // Flipping bit 0 inverts an AArch64 condition (EQ is 0, NE is 1). The distance counts from the
    // branch itself: skipping 4 words needs 5. The caller must then emit exactly n words.
    armopt_EmitWord(s, armopt_EncodeBCond(cond ^ 1, int32_t(n + 1)));
  }
  return s->image_->mainLength_ + 4 * n;
}

void armopt_PackImage(armopt_GenState* s, armopt_CompCodeEmitter emit, void* cookie) {
  rgnacq_CompiledRegion* im = s->image_;
  uint8_t* base = Bytes(im);
  im->mainCapacity_ = im->mainLength_;
  // The comp code is written straight behind the main code; its capacity stays what it
  // was, as the area behind holds nothing yet.
  im->compOffset_ = im->mainOffset_ + im->mainLength_;
  im->compLength_ = 0;
  s->mainMode_ = 0;
  armir_CompCode* previous = nullptr;
  for (uint32_t i = 0; i < s->sites_.count_; ++i) {
    armir_CompCode* cc = s->sites_.items_[i].cc_;
    // Several sites may share one compensation code; a nonnegative offset means an earlier site
    // already had it written.
    if (cc->codeOffset_ >= 0) continue;
    const uint32_t start = im->compLength_;
    if (emit) emit(s, cc, cookie);
    armopt_EmitWord(s, kArmoptRet);
    const uint32_t length = im->compLength_ - start;
    // Neighbouring exits often leave the same way: one copy serves both.
    if (previous && previous->codeLength_ == length &&
        qlibc_memcmp(base + im->compOffset_ + previous->codeOffset_, base + im->compOffset_ + start,
                         length) == 0) {
      cc->codeOffset_ = previous->codeOffset_;
      // Taking the length back drops the fresh copy. If the first code fills bytes 0 to 11 and the
      // second repeats it at 12, the length returns from 24 to 12 and both use offset 0.
      // Comparison is with the preceding code alone.
      im->compLength_ = start;
    } else {
      cc->codeOffset_ = start;
    }
    cc->codeLength_ = length;
    previous = cc;
  }
  im->compCapacity_ = im->compLength_;
  im->compCodeOffset_ = im->compOffset_ + im->compLength_;
  // Checked against the original capacity, before compCodeBytes_ shrinks below. The bound is
  // strict: 240 bytes would hold 10 entries, and 9 are accepted.
  if (s->sites_.count_ >= im->compCodeBytes_ / kCompCodeEntryBytes)
    armopt_GenGiveUp(s, "CompCode entries buffer exhausted");
  for (uint32_t i = 0; i < s->sites_.count_; ++i) {
    const armopt_CompSite& site = s->sites_.items_[i];
    uint8_t* e = base + im->compCodeOffset_ + kCompCodeEntryBytes * i;
    __builtin_memset(e, 0, kCompCodeEntryBytes);
    Store32(e, uint32_t(site.site_));
    Store32(e + 4, (uint32_t(site.cc_->codeOffset_) & 0x7FFFFFFF) | (site.id_ == 0 ? 0x80000000u : 0));
    const uint16_t length = uint16_t(site.cc_->codeLength_);
    __builtin_memcpy(e + 8, &length, 2);
    // The address is stored for kind 1; other kinds leave zero.
    Store64(e + 16, site.cc_->guestAddrKind_ == 1 ? site.cc_->guestAddr1_ : 0);
  }
  im->compCodeCount_ = s->sites_.count_;
  im->compCodeBytes_ = kCompCodeEntryBytes * s->sites_.count_;
  im->geOffset_ = im->compCodeOffset_ + im->compCodeBytes_;
  if (s->ge_.count_ >= im->geBytes_ / kGeEntryBytes) armopt_GenGiveUp(s, "GE entries buffer exhausted");
  for (uint32_t i = 0; i < s->ge_.count_; ++i) {
    Store64(base + im->geOffset_ + kGeEntryBytes * i, s->ge_.items_[i].guestAddr_);
    Store64(base + im->geOffset_ + kGeEntryBytes * i + 8, s->ge_.items_[i].offset_);
  }
  im->geCount_ = s->ge_.count_;
  // GenString pads its loops by their offset within the main code, which places them in a 32-byte
  // line only if the code itself starts on such a boundary.
  if (s->loopPadding_) im->preferredAlignment_ = 32;
  s->release();
}

// The header every region starts from: the buffers at their fixed offsets and capacities,
// nothing written yet.
void zor_OptInitImage(rgnacq_CompiledRegion* image, uint32_t requestFlags) {
  // The records past each table's count must be zero when the image is packed: a stored
  // image is checked for exactly that, so nothing of an earlier region may linger there.
  // Only the records the last compilation into this image wrote (a refused one's too) can
  // be other than zero; clearing those, rather than the whole 64 KB of both tables for
  // every region, also leaves the pages of the tables' unused tail untouched.
  const uint32_t mcalls = image->mcallRelocs_.count < kMaxRelocs ? image->mcallRelocs_.count : kMaxRelocs;
  // The clamp keeps the clearing inside the table whatever count the image holds. Both counts must
  // be read before they are reset at the end.
  const uint32_t gaddrs = image->gaddrRelocs_.count < kMaxRelocs ? image->gaddrRelocs_.count : kMaxRelocs;
  __builtin_memset(image->mcallRecords_, 0, sizeof(qbarm_McallReloc) * mcalls);
  __builtin_memset(image->gaddrRecords_, 0, sizeof(qbarm_McallReloc) * gaddrs);
  image->flags_ = requestFlags;
  image->preferredAlignment_ = 0;
  // armopt_PackImage moved the sections together and cut capacities to lengths, so a reused image
  // needs its full layout back before words are emitted.
  image->mainOffset_ = kZorOptMainOffset;
  image->mainCapacity_ = kZorOptMainCapacity;
  image->mainLength_ = 0;
  image->compOffset_ = kZorOptCompOffset;
  image->compCapacity_ = kZorOptCompCapacity;
  image->compLength_ = 0;
  image->compCodeOffset_ = kZorOptCompCodeOffset;
  image->compCodeBytes_ = kZorOptCompCodeBytes;
  image->compCodeCount_ = 0;
  image->geOffset_ = kZorOptGeOffset;
  image->geBytes_ = kZorOptGeBytes;
  image->geCount_ = 0;
  image->mcallRelocs_.count = 0;
  image->gaddrRelocs_.count = 0;
}
