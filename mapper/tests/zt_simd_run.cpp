#include "mapper/tests/zt_simd_run.h"

#include <string.h>
#include <sys/mman.h>

#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_runstub.h"

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kMmIn = 0;
constexpr uint32_t kMmOut = 64;

// ploadh/pstoreh of 8 bytes: vector 8, element 8, access size code 3; the load zeroes the
// rest of its register (mode bit 15).
constexpr uint16_t kMmLoadFormat = 0x3 | 0x3 << 3 | 0x3 << 12 | 0x8000;
constexpr uint16_t kMmStoreFormat = 0x3 | 0x3 << 3 | 0x3 << 12;

}  // namespace

zt_SimdRunner::zt_SimdRunner() {
  void* b = mmap(nullptr, sizeof(qir_Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  block_ = b == MAP_FAILED ? nullptr : static_cast<qir_Block*>(b);
  void* p = mmap(nullptr, kPageBytes + kDataBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  page_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  data_ = page_ ? page_ + kPageBytes : nullptr;
  Begin();
}

zt_SimdRunner::~zt_SimdRunner() {
  if (block_) munmap(block_, sizeof(qir_Block));
  if (page_) munmap(page_, kPageBytes + kDataBytes);
}

void zt_SimdRunner::Begin() {
  if (block_) qir_ResetBlock(block_);
}

qir_Arg zt_SimdRunner::Const64(uint64_t value) {
  const qir_Arg v = qir_NewVreg(block_);
  qir_Emit1(block_, QIR_MOV64, qir_MakeLiteral(block_, value), v);
  return v;
}

qir_Arg zt_SimdRunner::Mm(uint32_t i) {
  const qir_Arg address = Const64(uintptr_t(page_ + kMmIn + 8 * (i & 7)));
  const qir_Arg v = qir_NewVreg(block_);
  Emit(QIR_PLOADH, kMmLoadFormat, address, kQirNoArg, kQirNoArg, v);
  return v;
}

void zt_SimdRunner::StoreMm(uint32_t i, qir_Arg v) {
  const qir_Arg address = Const64(uintptr_t(page_ + kMmOut + 8 * (i & 7)));
  Emit(QIR_PSTOREH, kMmStoreFormat, address, v, kQirNoArg, kQirNoArg);
}

qir_Oper* zt_SimdRunner::Emit(uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2,
                              qir_Arg op3, qir_Arg res) {
  qir_Oper* o = qir_Emit3(block_, opcode, op1, op2, op3, res);
  o->extra_ = format;
  o->used_ = kQirSimdBytesNotComputed;
  o->nonzero_ = kQirSimdBytesNotComputed;
  o->guestAddr_ = kExitAddress - 0x100 + block_->operCount_;
  return o;
}

qbarm_MapResult zt_SimdRunner::Map() {
  qir_Oper* j = qir_Emit1(block_, QIR_JMP, qir_MakeCodeLiteral(block_, kExitAddress), kQirNoArg);
  j->guestAddr_ = kExitAddress - 4;
  qir_Emit1(block_, QIR_END, kQirNoArg, kQirNoArg);
  return translator_.Translate(block_, nullptr);
}

zt_SimdState zt_SimdRunner::Run(const zt_SimdState& in, uint64_t fpcr) {
  memcpy(page_ + kMmIn, in.mm, sizeof in.mm);
  memcpy(page_ + kMmOut, in.mm, sizeof in.mm);
  zt_ContextFrame f{};
  for (uint32_t qg = 0; qg < 16; ++qg) f.x[qbarm_FixedHostReg(qg)] = in.gpr[qg];
  f.x[kQbarmEipReg] = kExitAddress - 0x100;
  for (uint32_t k = 0; k < 16; ++k) memcpy(f.v[16 + k], in.xmm[k], 16);
  f.code = translator_.EntryAddress();
  f.context = uintptr_t(translator_.ctx_);
  const uint64_t saved = zt_ReadFpcr();
  zt_WriteFpcr(fpcr);
  zt_RunOnContext(&f);
  zt_WriteFpcr(saved);
  zt_SimdState out{};
  for (uint32_t k = 0; k < 16; ++k) memcpy(out.xmm[k], f.vOut[16 + k], 16);
  memcpy(out.mm, page_ + kMmOut, sizeof out.mm);
  for (uint32_t qg = 0; qg < 16; ++qg) out.gpr[qg] = f.xOut[qbarm_FixedHostReg(qg)];
  return out;
}

const uint32_t* zt_SimdRunner::code() const {
  const rgnacq_CompiledRegion& image = translator_.image_;
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&image) +
                                           image.mainOffset_);
}

uint32_t zt_SimdRunner::codeWords() const { return translator_.image_.mainLength_ / 4; }
