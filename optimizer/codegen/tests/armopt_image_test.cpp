// The compiled region image as the code generator packs it: the layout after packing, the
// limits that refuse the region, and the runtime's own check of compiled regions, which
// must accept every image made here and refuse each single-field corruption of one.
#include "tests/support/zt_test.h"

#include <string.h>

#include <vector>

#include "mapper/qbarm_state.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_codegen.h"
#include "regions/rgnacq_imagecheck.h"

namespace {

constexpr armir_Reg F = armir_MakeReg(ARMIR_REG_FLAGS, 0);
constexpr armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT; }

class ImageTest : public zt_CodegenTest {
 protected:
  // A compensation code as the converter leaves it: not laid out yet.
  armir_CompCode* NewCc(uint8_t id, uint64_t guest) {
    ccs_.push_back(std::make_unique<armir_CompCode>());
    armir_CompCode* cc = ccs_.back().get();
    memset(static_cast<void*>(cc), 0, sizeof *cc);
    cc->id_ = id;
    cc->codeOffset_ = -1;
    cc->guestAddrKind_ = 1;
    cc->guestAddr1_ = guest;
    return cc;
  }
  // Each compensation code's words: a store of its guest address' low bits as a marker.
  static void EmitCc(armopt_GenState* s, armir_CompCode* cc, void*) {
    armopt_EmitWord(s, armopt_EncodeMoveWide(1, 2, 0, uint32_t(cc->guestAddr1_) & 0xFFFF, 0));
  }
  void Entry(uint64_t guest) { state_.ge_.push({guest, image()->mainLength_}); }
  const uint8_t* Bytes() { return reinterpret_cast<const uint8_t*>(image()); }
  uint32_t Field(uint32_t offset) {
    uint32_t v;
    memcpy(&v, Bytes() + offset, 4);
    return v;
  }
  // The reply's check and the stored image's exact layout.
  const char* Check() {
    if (const char* why = rgnacq_CheckCompiledRegion(Bytes(), armopt_ImageSentBytes(image()), nullptr, 0, 0))
      return why;
    return rgnacq_CheckPackedRegion(Bytes(), armopt_ImageSentBytes(image()));
  }
  // A region with an entry, a faulting load, an unconditional and a conditional exit, a
  // compare-and-branch exit and a branch back to the entry, packed.
  void BuildTypical() {
    armir_CompCode* loadCc = NewCc(1, 0x401004);
    armir_CompCode* exitCc = NewCc(0, 0x401010);
    armir_CompCode* condCc = NewCc(0, 0x401008);
    Entry(0x401000);
    node_->guestAddr_ = image()->mainLength_;
    armir_Oper* ld = Make(ARMIR_OP_LDR, {R(1), L(8)}, {R(2)}, ARMIR_ATTR_HAS_MEMSIZE | 3u << ARMIR_ATTR_MEMSIZE_SHIFT);
    ld->compCode_ = loadCc;
    Gen(ld);
    Gen(Make(ARMIR_OP_CMP, {R(2), L(0)}, {F}));
    armir_Oper* cl = Make(ARMIR_OP_LEAVE, {L(0x402000), F}, {}, Cond(ARMIR_EQ));
    cl->guestAddr_ = 0x401008;
    cl->compCode_ = condCc;
    Gen(cl);
    armir_Oper* cb = Make(ARMIR_OP_CLEAVE, {L(0x403000), R(2)}, {}, Cond(1) | ARMIR_ATTR_T32);
    cb->guestAddr_ = 0x40100c;
    cb->compCode_ = condCc;
    Gen(cb);
    armir_Oper* br = Make(ARMIR_OP_BRANCH, {F}, {}, Cond(ARMIR_LT));
    armir_Edge* back = g().createEdge(node_, node_, ARMIR_EDGE_FLOW);
    br->target_ = back;
    Gen(br);
    Gen(Make(ARMIR_OP_MCTP, {L(288)}, {R(9)}));
    armir_Oper* lv = Make(ARMIR_OP_LEAVE, {L(0x404000)}, {});
    lv->guestAddr_ = 0x401010;
    lv->compCode_ = exitCc;
    Gen(lv);
    armopt_EmitStubsAndPatch(&state_, &region_);
    armopt_PackImage(&state_, EmitCc, nullptr);
  }

  std::vector<std::unique_ptr<armir_CompCode>> ccs_;
};

TEST_F(ImageTest, PackedLayoutAndTheRuntimeAcceptsIt) {
  BuildTypical();
  const rgnacq_CompiledRegion* im = image();
  EXPECT_EQ(im->mainOffset_, kZorOptMainOffset);
  EXPECT_EQ(im->mainCapacity_, im->mainLength_);
  EXPECT_EQ(im->compOffset_, im->mainOffset_ + im->mainLength_);
  EXPECT_EQ(im->compCapacity_, im->compLength_);
  EXPECT_EQ(im->compCodeOffset_, im->compOffset_ + im->compLength_);
  EXPECT_EQ(im->compCodeBytes_, 24 * im->compCodeCount_);
  EXPECT_EQ(im->geOffset_, im->compCodeOffset_ + 24 * im->compCodeCount_);
  EXPECT_EQ(im->geBytes_, kZorOptGeBytes);
  EXPECT_EQ(im->geCount_, 1u);
  EXPECT_EQ(im->preferredAlignment_, 0u);
  EXPECT_EQ(armopt_ImageSentBytes(im), im->geOffset_ + 16u);
  // Three distinct compensation codes of two words (marker and RET); the conditional exit's
  // is the same for its two exits and laid out once.
  EXPECT_EQ(im->compLength_, 3u * 8);
  EXPECT_EQ(Check(), nullptr);
  // The CompCode entries: sites in emission order, offsets into the comp code; a fault
  // site (id 1) without the bit 31 mark.
  struct Entry {
    uint32_t site, comp;
    uint16_t length;
    uint8_t zero[6];
    uint64_t guest;
  };
  std::vector<Entry> e(im->compCodeCount_);
  memcpy(e.data(), Bytes() + im->compCodeOffset_, e.size() * sizeof(Entry));
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0].site, 0u);
  EXPECT_EQ(e[0].comp, 0u);
  EXPECT_EQ(e[0].guest, 0x401004u);
  EXPECT_EQ(e[1].comp, 0x80000000u | 8);
  for (const Entry& x : e) {
    EXPECT_LT(x.site, im->mainLength_);
    EXPECT_EQ(x.length, 8u);
  }
  // Every gaddr record names a site inside the main code; the conditional ones point at
  // their stubs, which are behind the last node.
  ASSERT_EQ(im->gaddrRelocs_.count, 5u);
  for (uint32_t i = 0; i < im->gaddrRelocs_.count; ++i) {
    const qbarm_McallReloc& r = im->gaddrRecords_[i];
    EXPECT_LT(r.siteOffset, im->mainLength_);
    EXPECT_EQ(r.isGaddr, 1);
    if (r.kind == 4 || r.kind == 5) {
      EXPECT_GT(r.altOffset, r.siteOffset);
    }
  }
  // The branch back to the node start: B.LT with a negative offset to 0.
  bool found = false;
  for (uint32_t off = 0; off < im->mainLength_; off += 4) {
    const uint32_t w = state_.wordAt(off);
    if ((w & 0xFF00001Fu) == (0x54000000u | ARMIR_LT)) {
      EXPECT_EQ(int32_t(w << 8) >> 13, -int32_t(off / 4));
      found = true;
    }
    EXPECT_NE(w, kArmoptPlaceholder) << off;
  }
  EXPECT_TRUE(found);
}

TEST_F(ImageTest, EveryFieldCorruptionIsRefusedByTheRuntime) {
  BuildTypical();
  ASSERT_EQ(Check(), nullptr);
  std::vector<uint8_t> good(Bytes(), Bytes() + armopt_ImageSentBytes(image()));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(image());
  const uint32_t cc = image()->compCodeOffset_, ge = image()->geOffset_;
  struct Corruption {
    const char* what;
    uint32_t offset;
    uint32_t value;
  };
  const Corruption corruptions[] = {
      {"main offset", 8, 0x40},
      {"main length", 16, 0x90000},
      {"comp offset", 20, 0x8A000},
      {"comp length", 28, 0x80000},
      {"CompCode offset", 32, 0x8A010},
      {"CompCode count", 40, 8192},
      {"GE offset", 44, 0x8A018},
      {"GE count zero", 52, 0},
      {"GE count", 52, 600},
      {"mcall count", 56, 1025},
      {"gaddr count", 0x8040, 1025},
      {"mcall site", 64 + 16, 0x40000},
      {"mcall target", 64 + 0, 100000},
      {"gaddr site", 0x8048 + 16, 0x40000},
      {"gaddr kind", 0x8048 + 24, 200},
      {"GE entry offset", ge + 8, 0x40000},
      {"CompCode entry site", cc, 0x40000},
      {"CompCode entry comp offset", cc + 4, 0x7000},
  };
  for (const Corruption& c : corruptions) {
    memcpy(bytes, good.data(), good.size());
    memcpy(bytes + c.offset, &c.value, 4);
    EXPECT_NE(Check(), nullptr) << c.what;
  }
  memcpy(bytes, good.data(), good.size());
  EXPECT_EQ(Check(), nullptr);
}

// One set byte anywhere in the unused records of either relocation table refuses the image:
// the first and last byte of each table's unused part, and bytes inside a word.
TEST_F(ImageTest, ASetByteInTheUnusedRecordsIsRefused) {
  BuildTypical();
  ASSERT_EQ(Check(), nullptr);
  std::vector<uint8_t> good(Bytes(), Bytes() + armopt_ImageSentBytes(image()));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(image());
  constexpr uint32_t kRecord = sizeof(qbarm_McallReloc);
  const uint32_t tables[2][2] = {
      {uint32_t(offsetof(rgnacq_CompiledRegion, mcallRecords_)), image()->mcallRelocs_.count},
      {uint32_t(offsetof(rgnacq_CompiledRegion, gaddrRecords_)), image()->gaddrRelocs_.count}};
  for (const auto& t : tables) {
    const uint32_t first = t[0] + t[1] * kRecord, end = t[0] + kRgnacqImageRelocCapacity * kRecord;
    for (const uint32_t at : {first, first + 1, first + 7, first + 8, first + 13, end - 8, end - 2, end - 1}) {
      memcpy(bytes, good.data(), good.size());
      bytes[at] = 0x40;
      EXPECT_NE(Check(), nullptr) << "byte " << at;
    }
  }
  memcpy(bytes, good.data(), good.size());
  EXPECT_EQ(Check(), nullptr);
}

// The image is reused region after region: one refused with both tables full leaves its
// records behind, and the smaller region compiled next into the same image must not send
// any of them. Then the other way round, a small region after the typical one.
TEST_F(ImageTest, RecordsOfTheRegionBeforeDoNotLinger) {
  for (int i = 0; i < 1024; ++i) armopt_AddGaddrReloc(&state_, 0x401000, 0x400000, 4 * uint32_t(i), 0, 3);
  for (int i = 0; i < 1024; ++i) armopt_EmitMacrocallAddress(&state_, 288, 0);
  EXPECT_STREQ(Refusal([&] { armopt_EmitMacrocallAddress(&state_, 288, 0); }), "mcall relocation buffer exhausted");
  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  BuildTypical();
  ASSERT_EQ(image()->gaddrRelocs_.count, 5u);
  EXPECT_EQ(Check(), nullptr);

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  Entry(0x401000);
  Gen(Make(ARMIR_OP_MEXIT, {R(3)}, {}));
  armopt_EmitStubsAndPatch(&state_, &region_);
  armopt_PackImage(&state_, EmitCc, nullptr);
  EXPECT_EQ(image()->gaddrRelocs_.count + image()->mcallRelocs_.count, 0u);
  EXPECT_EQ(Check(), nullptr);
}

// No exits and no faulting accesses: no CompCode entry, the GE entries right behind the
// (empty) comp code; padding of a string loop asks for 32-byte alignment.
TEST_F(ImageTest, EmptyTablesAndLoopPadding) {
  Entry(0x401000);
  Gen(Make(ARMIR_OP_ADD, {R(1), R(2)}, {R(3)}));
  Gen(Make(ARMIR_OP_MEXIT, {R(3)}, {}));
  armopt_EmitStubsAndPatch(&state_, &region_);
  armopt_PackImage(&state_, EmitCc, nullptr);
  EXPECT_EQ(image()->compCodeCount_, 0u);
  EXPECT_EQ(Field(36), 0u);
  EXPECT_EQ(image()->compLength_, 0u);
  EXPECT_EQ(image()->geOffset_, image()->compOffset_);
  EXPECT_EQ(image()->preferredAlignment_, 0u);
  EXPECT_EQ(Check(), nullptr);

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  Entry(0x401000);
  Gen(Make(ARMIR_OP_REP_STOS, {R(1), R(2), R(3), R(4)}, {R(1), R(2), R(5), R(6)},
           ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT));
  Gen(Make(ARMIR_OP_MEXIT, {R(3)}, {}));
  armopt_EmitStubsAndPatch(&state_, &region_);
  armopt_PackImage(&state_, EmitCc, nullptr);
  EXPECT_EQ(image()->preferredAlignment_, 32u);
  EXPECT_EQ(Check(), nullptr);
}

// The image's limits refuse the region: 1024 macrocall addresses fit, the 1025th does not;
// a full main code buffer; and the table limits at packing.
TEST_F(ImageTest, LimitsRefuseTheRegion) {
  for (int i = 0; i < 1024; ++i) armopt_EmitMacrocallAddress(&state_, 288, 0);
  EXPECT_EQ(image()->mcallRelocs_.count, 1024u);
  EXPECT_STREQ(Refusal([&] { armopt_EmitMacrocallAddress(&state_, 288, 0); }), "mcall relocation buffer exhausted");

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  image()->mainLength_ = kZorOptMainCapacity - 4;  // the last word still fits
  EXPECT_EQ(Refusal([&] { armopt_EmitWord(&state_, kArmoptNop); }), nullptr);
  EXPECT_EQ(image()->mainLength_, kZorOptMainCapacity);
  EXPECT_STREQ(Refusal([&] { armopt_EmitWord(&state_, kArmoptNop); }), "main code buffer exhausted");
  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  state_.mainMode_ = 0;
  image()->compLength_ = kZorOptCompCapacity;
  EXPECT_STREQ(Refusal([&] { armopt_EmitWord(&state_, kArmoptNop); }), "comp code buffer exhausted");

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  for (int i = 0; i < 1024; ++i) armopt_AddGaddrReloc(&state_, 0x401000, 0x400000, 0, 0, 3);
  EXPECT_STREQ(Refusal([&] { armopt_AddGaddrReloc(&state_, 0x401000, 0x400000, 0, 0, 3); }),
               "gaddr relocation buffer exhausted");

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  armir_CompCode* c = NewCc(0, 0);
  for (int i = 0; i < 8190; ++i) armopt_AddCompSite(&state_, c);
  EXPECT_STREQ(Refusal([&] { armopt_AddCompSite(&state_, c); }), "CompCode entries buffer exhausted");

  zt_InitZorOptImage(image());
  state_.init(image(), &region_);
  for (int i = 0; i < 511; ++i) Entry(0x401000 + i);
  armopt_EmitWord(&state_, kArmoptNop);
  EXPECT_STREQ(Refusal([&] { armopt_PackImage(&state_, EmitCc, nullptr); }), "GE entries buffer exhausted");
  state_.init(image(), &region_);
}

}  // namespace

// A conditional exit and its fall-through, as the converter makes them: only the first
// has a compensation code. The second's ADR and B are async points all the same (they
// share the first's code): a thread stopped just before them must not copy them into the
// scratch page, where the B would jump relative to the copy.
TEST_F(ImageTest, FallThroughExitWordsAreAsyncPoints) {
  armir_CompCode* cc = NewCc(0, 0x401008);
  Entry(0x401000);
  node_->guestAddr_ = image()->mainLength_;
  Gen(Make(ARMIR_OP_CMP, {R(2), L(0)}, {F}));
  armir_Oper* taken = Make(ARMIR_OP_LEAVE, {L(0x402000), F}, {}, Cond(ARMIR_EQ));
  taken->guestAddr_ = 0x401004;
  taken->compCode_ = cc;
  armir_Oper* fall = Make(ARMIR_OP_LEAVE, {L(0x401008)}, {});
  fall->guestAddr_ = 0x401004;
  Gen(taken);
  const uint32_t adr = image()->mainLength_;
  Gen(fall);
  armopt_EmitStubsAndPatch(&state_, &region_);
  armopt_PackImage(&state_, EmitCc, nullptr);
  ASSERT_EQ(Check(), nullptr);
  const rgnacq_CompiledRegion* im = image();
  ASSERT_EQ(state_.wordAt(adr), armopt_EncodeAdr(30, 4));
  for (uint32_t site : {adr, adr + 4}) {
    bool async = false;
    for (uint32_t i = 0; i < im->compCodeCount_; ++i) {
      qbarm_CompCodeEntry e;
      memcpy(&e, Bytes() + im->compCodeOffset_ + 24 * i, sizeof e);
      async |= e.mainOffset_ == site && (e.compOffset_ & kQbarmCompCodeAsyncMark) != 0;
    }
    EXPECT_TRUE(async) << "no async point at 0x" << std::hex << site;
  }
}
