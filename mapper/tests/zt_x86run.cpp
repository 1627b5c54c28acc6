#include "mapper/tests/zt_x86run.h"

#include <setjmp.h>
#include <string.h>

#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_tables.h"
#include "ir/qir_passes.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_mapinsn.h"
#include "mman/mman_hoststack.h"

#if defined(__aarch64__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_translate.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "tests/support/zt_block.h"
#endif

namespace {

// A new trace block starts after each of these.
constexpr uint32_t kEndsBlock = QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP |
                                QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;

// The mapper leaves a translation that needs a missing lowering through here.
jmp_buf gNotLoweredEscape;
uint16_t gNotLoweredOpcode;
[[noreturn]] void EscapeNotLowered(const qir_Oper* oper) {
  gNotLoweredOpcode = oper->opcode_;
  longjmp(gNotLoweredEscape, 1);
}

qbarm_MapResult MapCatchingMissingLowerings(qir_Block* block, rgnacq_CompiledRegion* image,
                                            const rgnacq_Trace* trace, bool* notLowered) {
  *notLowered = false;
  gQbarmNotYetLoweredHook = EscapeNotLowered;
  if (setjmp(gNotLoweredEscape) != 0) {
    gQbarmNotYetLoweredHook = nullptr;
    *notLowered = true;
    return kQbarmMapOk;
  }
  const qbarm_MapResult r = qbarm_MapBlock(block, image, trace);
  gQbarmNotYetLoweredHook = nullptr;
  return r;
}

}  // namespace

const char* zt_X86StatusName(zt_X86Status s) {
  switch (s) {
    case zt_X86Status::kOk: return "ok";
    case zt_X86Status::kUndecodable: return "undecodable";
    case zt_X86Status::kFrontEndFailed: return "front end failed";
    case zt_X86Status::kNotLowered: return "not lowered";
    case zt_X86Status::kMapFailed: return "mapping failed";
  }
  return "?";
}

zt_X86Translation::zt_X86Translation() : block_(new qir_Block), image_(new rgnacq_CompiledRegion) {
  qir_ResetBlock(block_);
  rgnacq_InitCompiledRegion(image_);
}

zt_X86Translation::~zt_X86Translation() {
  delete block_;
  delete image_;
}

const uint8_t* zt_X86Translation::mainCode() const {
  return reinterpret_cast<const uint8_t*>(image_) + image_->mainOffset_;
}

const uint8_t* zt_X86Translation::compCode() const {
  return reinterpret_cast<const uint8_t*>(image_) + image_->compOffset_;
}

zt_X86Status zt_X86Translation::Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                                          const zt_X86Options& options) {
  static bool handlersFilled = false;
  if (!handlersFilled) {
    qfx86_InitHandlerTable();
    handlersFilled = true;
  }
  insnCount_ = 0;
  notLowered_ = 0;
  guestAddr_ = guestAddr;
  rgnacq_InitCompiledRegion(image_);
  if (length == 0 || length > sizeof bytes_) return zt_X86Status::kUndecodable;
  memcpy(bytes_, bytes, length);

  // Decode, cutting the trace into blocks as the acquisition would.
  uint32_t blockCount = 0, blockFirst = 0;
  for (uint32_t off = 0; off < length;) {
    if (insnCount_ == kZtX86MaxInsns) return zt_X86Status::kUndecodable;
    qfx86_DecodedInsn* d = &decoded_[insnCount_];
    qfx86_PrepareInsn(d, options.mode, 0);
    const uint32_t rc = qfx86_DecodeInstruction(d, bytes_ + off, length - off);
    if ((rc != QFX86_DECODE_OK && d->form != QFX86_UD2) || d->length == 0 || off + d->length > length)
      return zt_X86Status::kUndecodable;
    insns_[insnCount_] = {guestAddr + off, d->length, uint32_t(d->form), UINT32_MAX, UINT32_MAX};
    off += d->length;
    ++insnCount_;
    const uint32_t attrs = kQfx86FormAttrs[d->form];
    if ((attrs & kEndsBlock) == 0 && off < length) continue;
    if (blockCount == kZtX86MaxBlocks) return zt_X86Status::kUndecodable;
    rgnacq_TraceBlock& rec = records_[blockCount++];
    rec = {};
    rec.start_ = insns_[blockFirst].guestAddr;
    rec.last_ = guestAddr + off - 1;
    rec.code_ = bytes_ + (rec.start_ - guestAddr);
    rec.insns_ = &decoded_[blockFirst];
    rec.insnCount_ = insnCount_ - blockFirst;
    // A conditional branch inside the bytes: its exit goes to the target, the trace goes
    // on at the fall-through.
    const uint32_t jcc = QFX86_ATTR_CONDITIONAL | QFX86_ATTR_RELATIVE_BRANCH;
    if (off < length && (attrs & jcc) == jcc)
      rec.flags_ = RGNACQ_BLOCK_EXIT_TO_TARGET | RGNACQ_BLOCK_CONTINUATION;
    if (options.flagsLiveOut) rec.flags_ |= RGNACQ_BLOCK_PROV_FLAGS;
    blockFirst = insnCount_;
  }
  memset(mask_, 0, sizeof mask_);
  trace_ = {};
  trace_.blocks_ = records_;
  trace_.blockCount_ = blockCount;
  trace_.checkCode_ = options.checkCode ? 1 : 0;
  trace_.memoryOrder_ = options.memoryOrder;
  trace_.codeMask_ = mask_;

  qir_ResetBlock(block_);
  block_->guestStart_ = guestAddr;
  block_->flat_ = options.flat ? 1 : 0;
  HostStack_t* hs = HostStack_t::current();
  const uint8_t savedMode = hs->mode_flags_;
  hs->mode_flags_ = options.flat ? uint8_t(QFX86_MODE_FLAT) : uint8_t(0);
  qfx86_TraceToQir(block_, &trace_);
  hs->mode_flags_ = savedMode;
  if (qir_BlockFailures(block_) != 0) return zt_X86Status::kFrontEndFailed;
  if (options.passes) {
    qir_DFE(block_);
    qir_AddrFold(block_);
  }
  if (!options.map) return zt_X86Status::kOk;

  bool notLowered = false;
  const qbarm_MapResult r = MapCatchingMissingLowerings(block_, image_, &trace_, &notLowered);
  if (notLowered) {
    notLowered_ = gNotLoweredOpcode;
    rgnacq_InitCompiledRegion(image_);
    return zt_X86Status::kNotLowered;
  }
  if (r != kQbarmMapOk) return zt_X86Status::kMapFailed;

  // Each instruction's code runs from its first oper (an `enter` belongs to none) to the
  // first oper of another guest address; an instruction without code gets an empty range
  // where the next code starts.
  const uint32_t n = block_->operCount_ < kQirMaxOpers ? block_->operCount_ : kQirMaxOpers;
  int32_t cur = -1;
  for (uint32_t i = 0; i < n; ++i) {
    const qir_Oper& o = block_->opers_[i];
    if (o.opcode_ == QIR_DELETED) continue;
    const bool end = o.opcode_ == QIR_END;
    if (cur >= 0 && (end || o.opcode_ == QIR_ENTER || o.guestAddr_ != insns_[cur].guestAddr)) {
      if (insns_[cur].hostEnd == UINT32_MAX || insns_[cur].hostEnd < o.hostOffset_)
        insns_[cur].hostEnd = o.hostOffset_;
      cur = -1;
    }
    if (end) break;
    if (o.opcode_ == QIR_ENTER || cur >= 0) continue;
    for (uint32_t k = 0; k < insnCount_; ++k) {
      if (insns_[k].guestAddr != o.guestAddr_) continue;
      cur = int32_t(k);
      if (insns_[k].hostStart == UINT32_MAX) insns_[k].hostStart = o.hostOffset_;
      break;
    }
  }
  uint32_t next = image_->mainLength_;
  for (uint32_t k = insnCount_; k-- > 0;) {
    zt_X86InsnCode& c = insns_[k];
    if (c.hostStart == UINT32_MAX) c.hostStart = c.hostEnd = next;
    if (c.hostEnd == UINT32_MAX) c.hostEnd = c.hostStart;
    next = c.hostStart;
  }
  return zt_X86Status::kOk;
}

#if defined(__aarch64__)

namespace {

sigjmp_buf gFaultEscape;
int gFaultSignal;
uint64_t gFaultAddr;
uint64_t gFaultRegs[31];
uint64_t gFaultPc;
bool gInRun;

void OnHostFault(int sig, siginfo_t* info, void* ucv) {
  if (!gInRun) {
    signal(sig, SIG_DFL);
    return;  // not ours: the default action on the retried instruction
  }
  const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
  gFaultSignal = sig;
  gFaultAddr = uintptr_t(info->si_addr);
  for (int i = 0; i < 31; ++i) gFaultRegs[i] = uc->uc_mcontext.regs[i];
  gFaultPc = uc->uc_mcontext.pc;
  siglongjmp(gFaultEscape, 1);
}

constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

void ReadFlags(void* arg) { *static_cast<uint64_t*>(arg) = msemx86_GetFullFlags(); }

}  // namespace

zt_X86Runner::zt_X86Runner() : x86_(new zt_X86Translation), t_(new zt_Translator) {
  t_->recordRuntimeCalls_ = true;
  struct sigaction sa {};
  sa.sa_sigaction = OnHostFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaughtSignals) sigaction(sig, &sa, nullptr);
}

zt_X86Runner::~zt_X86Runner() {
  for (int sig : kCaughtSignals) signal(sig, SIG_DFL);
  delete t_;
  delete x86_;
}

zt_X86Status zt_X86Runner::Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                                     const zt_X86Options& options) {
  const zt_X86Status s = x86_->Translate(bytes, length, guestAddr, options);
  if (s == zt_X86Status::kOk) t_->Place(&x86_->image());
  return s;
}

bool zt_X86Runner::MapGuest(uint64_t addr, uint64_t size) {
  const uint64_t start = addr & ~uint64_t(0xFFF);
  const uint64_t len = ((addr + size + 0xFFF) & ~uint64_t(0xFFF)) - start;
  void* p = mmap(reinterpret_cast<void*>(start), len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (uintptr_t(p) != start) {
    munmap(p, len);
    return false;
  }
  return true;
}

zt_X86RunResult zt_X86Runner::Run(const zt_X86State& in) {
  zt_Translator& t = *t_;
  msem_GuestContext* ctx = t.ctx_;
  // Flags as materialised bytes, nothing pending.
  ctx->flags_opcode_ = 0;
  ctx->cf_ = in.rflags & 1;
  ctx->arm_carry_ = ctx->cf_;
  ctx->pf_ = (in.rflags >> 2) & 1;
  ctx->af_ = (in.rflags >> 4) & 1;
  ctx->zf_ = (in.rflags >> 6) & 1;
  ctx->sf_ = (in.rflags >> 7) & 1;
  ctx->of_ = (in.rflags >> 11) & 1;
  ctx->eflags_d_ = (in.rflags >> 10) & 1;
  ctx->eflags_other_ = kMsemEflagsIf;
  ctx->rip_ = in.rip;
  for (int r = 0; r < 16; ++r) ctx->gpr_[r] = in.gpr[r];
  // An empty return-address stack whose bottom entry leaves as the marker exit.
  uint64_t* bottom = reinterpret_cast<uint64_t*>(t.block_ + MSEM_BLK_RAS_END - 16);
  bottom[0] = t.MarkerAddress();
  bottom[1] = 0;
  ctx->ras_base_ = t.block_ + MSEM_BLK_RAS_END;
  ctx->ras_top_ = uintptr_t(bottom);
  ctx->ras_limit_ = t.block_ + MSEM_BLK_RAS_AREA;
  // Branch caches that hit for no guest address, as a fresh thread's.
  for (uint32_t i = 0; i < MSEM_BRANCH_CACHE_ENTRIES; ++i) {
    ctx->jdyn_cache_[i] = {0, mman_InvalidJumpCacheTag(i)};
    ctx->cdyn_cache_[i] = {0, mman_InvalidCallCacheTag(i)};
  }

  zt_X86RunResult out{};
  out.macrocall = -1;
  const int arg1 = qbarm_FixedHostReg(QIR_QG_FLAGS_ARG1), arg2 = qbarm_FixedHostReg(QIR_QG_FLAGS_ARG2);
  if (sigsetjmp(gFaultEscape, 1) != 0) {
    gInRun = false;
    out.exit = zt_X86Exit::kHostFault;
    out.signal = gFaultSignal;
    out.faultAddr = gFaultAddr;
    out.faultOffset = int64_t(gFaultPc - uintptr_t(t.code_));
    for (int r = 0; r < 16; ++r) out.out.gpr[r] = gFaultRegs[qbarm_FixedHostReg(r)];
    out.out.rip = out.exitGuest = gFaultRegs[kQbarmEipReg];
    ctx->flags_arg1_ = gFaultRegs[arg1];
    ctx->flags_arg2_ = gFaultRegs[arg2];
  } else {
    uint64_t gpr[16];
    memcpy(gpr, in.gpr, sizeof gpr);
    gInRun = true;
    const zt_TranslatedRun r = t.Run(gpr, in.rip);
    gInRun = false;
    for (int q = 0; q < 16; ++q) out.out.gpr[q] = r.frame.xOut[qbarm_FixedHostReg(q)];
    const uint64_t eip = r.frame.xOut[kQbarmEipReg];
    out.macrocall = r.exitMacrocall;
    if (r.exitMacrocall < 0) {
      out.exit = zt_X86Exit::kDirect;
      out.exitGuest = r.exitTarget;
    } else {
      out.exit = r.exitMacrocall <= 4 ? zt_X86Exit::kDispatcher : zt_X86Exit::kMacrocall;
      out.exitGuest = eip;
    }
    out.out.rip = out.exitGuest;
    ctx->flags_arg1_ = r.frame.xOut[arg1];
    ctx->flags_arg2_ = r.frame.xOut[arg2];
  }
  uint64_t flags = 0;
  zt_RunOnBlock(t.block_, ReadFlags, &flags);
  out.out.rflags = flags;
  return out;
}

#endif
