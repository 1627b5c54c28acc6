// Trace acquisition. A trace is kept within four guest pages so that the translated-page
// index can describe it, and within one x86 floating-point class per block so that the
// mapper never switches the floating-point control mid-block.
#include "regions/rgnacq_acquire.h"

#include "cache/tc_cache.h"
#include "frontend/qfx86_printer.h"
#include "apl/apl_dumpaddr.h"
#include "ir/qir_print.h"
#include "lkv/lkv_kuser.h"
#include "lkvbase/lkv_mman.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"
#include "tp/tp_iface.h"

namespace {

// The optimizer's area holds compiled regions.
bool CompiledRegionsInstalled() { return gTranslationCache.area(1).head_ != nullptr; }

// A trace ends where a compiled region of the optimizer begins.
bool CompiledRegionAt(uint64_t address) { return CompiledRegionsInstalled() && tc_LookupTranslation(address) != 0; }

constexpr int32_t kReadExec = LKV_PROT_READ | LKV_PROT_EXEC;
constexpr uint32_t kMaxInsnBytes = 15;
// Guest code bytes copied at once while decoding a block: a few instructions' worth.
constexpr uint32_t kReadChunk = 64;
// Attribute classes of the decoder's form table.
constexpr uint32_t kEndsBlock = 0x3EC;         // serialising, system, any branch, call, return
constexpr uint32_t kEndsPhantom = 0x3E8;       // the same without the serialising forms
constexpr uint32_t kControlTransfer = 0x3E0;   // a single-branch block ends in one of these

uint32_t Attrs(const qfx86_DecodedInsn* insn) {
  return insn->form < QFX86_FORM_COUNT ? kQfx86FormAttrs[insn->form] : 0;
}

bool IsConditional(const qfx86_DecodedInsn* insn) {
  return (Attrs(insn) & QFX86_ATTR_CONDITIONAL) != 0 || rgnacq_IsCountLoop(insn);
}

int64_t ImmSext(const qfx86_DecodedInsn* insn) {
  if (insn->immLen <= 0) return 0;
  uint64_t v;
  __builtin_memcpy(&v, insn->imm, sizeof v);
  const int unused = 64 - 8 * (insn->immLen <= 8 ? insn->immLen : 8);
  return int64_t(v << unused) >> unused;
}

// Target of a relative branch or call: the offset from the code-segment base wraps at
// the operand size.
uint64_t RelTarget(const qfx86_DecodedInsn* insn, uint64_t next) {
  const uint64_t base = insn->codeBase;
  uint64_t offset = next + uint64_t(ImmSext(insn)) - base;
  if (insn->opSize == 4) offset &= 0xFFFFFFFFu;
  else if (insn->opSize == 2) offset &= 0xFFFFu;
  return base + offset;
}

const qfx86_DecodedInsn* LastInsn(const rgnacq_TraceBlock* r) { return &r->insns_[r->insnCount_ - 1]; }

// True when the instruction can neither move the stack nor write memory, so that a return
// after it still goes back to the address its call pushed: only register forms and lea,
// none naming rsp, and no push, pop, enter, leave or store through rdi.
bool KeepsReturnAddress(const qfx86_DecodedInsn& insn) {
  constexpr uint32_t kRsp = 4;
  switch (insn.form) {
    case QFX86_PUSH_EAX: case QFX86_PUSH_ECX: case QFX86_PUSH_EDX: case QFX86_PUSH_EBX:
    case QFX86_PUSH_ESP: case QFX86_PUSH_EBP: case QFX86_PUSH_ESI: case QFX86_PUSH_EDI:
    case QFX86_POP_EAX: case QFX86_POP_ECX: case QFX86_POP_EDX: case QFX86_POP_EBX:
    case QFX86_POP_ESP: case QFX86_POP_EBP: case QFX86_POP_ESI: case QFX86_POP_EDI:
    case QFX86_PUSH_EV: case QFX86_POP_EV: case QFX86_PUSH_IB: case QFX86_PUSH_IZ:
    case QFX86_PUSHF_FV: case QFX86_POPF_FV: case QFX86_PUSHA: case QFX86_POPA:
    case QFX86_ENTER_IWIB: case QFX86_LEAVE:
    // Stores through rdi without a memory operand.
    case QFX86_MOVS_XBYB: case QFX86_MOVS_XVYV: case QFX86_STOS_YBAL: case QFX86_STOS_YVEAX:
    case QFX86_INS_YBDX: case QFX86_INS_YVDX: case QFX86_MASKMOVQ_PQNQ: case QFX86_VMASKMOVDQU_VDQUDQ:
      return false;
    default: break;
  }
  if ((insn.flags & QFX86_INSN_MEM) != 0 && insn.form != QFX86_LEA_GVM) return false;
  return !(insn.reg == kRsp || insn.rm == kRsp || ((insn.flags & QFX86_INSN_MEM) != 0 && insn.base == kRsp));
}
// The same for every instruction of the record before its closing one.
bool ReturnsToItsCaller(const rgnacq_TraceBlock* r) {
  for (uint32_t i = 0; i + 1 < r->insnCount_; ++i)
    if (!KeepsReturnAddress(r->insns_[i])) return false;
  return true;
}

bool IsPhantom(const rgnacq_TraceBlock* r) { return (r->flags_ & RGNACQ_BLOCK_SKIP) != 0; }

uint64_t PageOf(uint64_t a) { return a & ~uint64_t(kLkvPageSize - 1); }

// What the acquisition asks of the code at [first, last] (a range that ends in the page after
// first's at the latest): the bytes it may decode and, of first's page and the next (bits 0
// and 1), those whose code needs code checks (shared, SMC-marked or written by the kernel
// for a system call in flight) and those that want strong memory ordering. One visit of the
// mapping records; the SMC marks and the kernel writes are asked only while there are some.
struct CodeFacts {
  uint32_t accessible;
  uint8_t checks;
  uint8_t strong;
};
__attribute__((always_inline)) inline CodeFacts FactsOf(uint64_t first, uint64_t last) {
  const lkv_CodeFacts f = gLkvGuestMman.codeFacts(first, last, kReadExec);
  CodeFacts facts{f.accessible_, f.shared_, f.strong_};
  const bool marks = tp_HasSmcMarks(), writes = tp_HasKernelWrites();
  if (marks || writes) {
    const uint64_t pages[2] = {PageOf(first), PageOf(first) + kLkvPageSize};
    for (uint32_t i = 0; i < (pages[1] != 0 ? 2u : 1u); ++i)
      if ((facts.checks & (1u << i)) == 0 &&
          ((writes && tp_IsPageKernelWritten(pages[i])) || (marks && tp_IsPageSmcMarked(pages[i]))))
        facts.checks |= uint8_t(1u << i);
  }
  return facts;
}

// Where the next record's bytes go, and the room the record just decoded takes there.
uint8_t* NextCode(const rgnacq_Trace* t) { return t->buffers_->code_ + t->code_used_; }
uint32_t CodeRoom(const rgnacq_TraceBlock* r) { return uint32_t(r->last_ - r->start_ + 1 + 15) & ~15u; }

rgnacq_DecodeCacheEntry& CacheEntryOf(rgnacq_DecodeCache* cache, uint64_t address) {
  return cache->entries_[(address ^ (address >> 12)) & (kRgnacqDecodeCacheEntries - 1)];
}

uint64_t CacheKey(uint32_t mode, uint32_t codeBase) { return uint64_t(mode) | (uint64_t(codeBase) << 32); }

// The bytes of an instruction of each length within the two words of a cache entry.
struct ByteMasks {
  uint64_t low[16], high[16];
};
constexpr ByteMasks BuildByteMasks() {
  ByteMasks m{};
  for (uint32_t length = 0; length < 16; ++length) {
    m.low[length] = length >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * length)) - 1;
    m.high[length] = length <= 8 ? 0 : (uint64_t(1) << (8 * (length - 8))) - 1;
  }
  return m;
}
constexpr ByteMasks kByteMasks = BuildByteMasks();
static_assert(kByteMasks.low[1] == 0xFF && kByteMasks.high[8] == 0 && kByteMasks.high[15] == 0x00FFFFFFFFFFFFFFull);

// The instruction at address from its cache entry into *insn: false when the entry holds no
// decoding of these bytes in this mode. `bytes` has 16 readable bytes, `avail` of them the
// guest's.
__attribute__((always_inline)) inline bool CachedInsn(const rgnacq_DecodeCacheEntry& e, uint64_t address, uint64_t key,
                                                      const uint8_t* bytes, uint32_t avail, qfx86_DecodedInsn* insn) {
  const uint32_t length = e.insn_.length;
  if (e.address_ != address || e.key_ != key || length - 1 >= avail) return false;
  uint64_t w[2];
  __builtin_memcpy(w, bytes, sizeof w);
  if ((((w[0] ^ e.bytes_[0]) & kByteMasks.low[length]) | ((w[1] ^ e.bytes_[1]) & kByteMasks.high[length])) != 0)
    return false;
  *insn = e.insn_;
  return true;
}

void CacheInsn(rgnacq_DecodeCacheEntry& e, uint64_t address, uint64_t key, const uint8_t* bytes,
               const qfx86_DecodedInsn* insn) {
  e.address_ = address;
  e.key_ = key;
  __builtin_memcpy(e.bytes_, bytes, sizeof e.bytes_);
  e.insn_ = *insn;
}

// The instruction at address into *insn: from the cache entry when it holds it (no entry:
// none), else decoded from `bytes` (`avail` of them the guest's) and, when good, entered.
__attribute__((always_inline)) inline int DecodeThroughCache(rgnacq_DecodeCacheEntry* entry, uint64_t address,
                                                             uint64_t key, const uint8_t* bytes, uint32_t avail,
                                                             uint32_t mode, uint32_t codeBase,
                                                             qfx86_DecodedInsn* insn) {
  if (entry != nullptr && CachedInsn(*entry, address, key, bytes, avail, insn)) return QFX86_DECODE_OK;
  qfx86_PrepareInsn(insn, mode, codeBase);
  const int rc = qfx86_DecodeInstruction(insn, bytes, avail);
  if (rc == QFX86_DECODE_OK && entry != nullptr) CacheInsn(*entry, address, key, bytes, insn);
  return rc;
}

// The status-flag summary of a block's instructions.
struct FlagUse {
  uint32_t live_in = 0, written = 0, undefined = 0;
  void add(const qfx86_DecodedInsn* insn) {
    live_in |= insn->flagsRead & ~written;
    written |= insn->flagsWritten;
    undefined = (undefined | insn->flagsUndefined) & ~written;
  }
};

// The decoder loop of trace blocks, and one more copy for the vsyscall page, whose stubs are
// read through their own reader, instruction by instruction. Phantom blocks have a loop of
// their own (PhantomLoop below), so that neither tests the other's rules per instruction.
template <bool kuser>
__attribute__((noinline)) bool DecodeLoop(rgnacq_TraceBlock* rec, uint8_t* buffer, uint32_t n, uint64_t a,
                                          const rgnacq_DecodeMode* mode, qfx86_DecodedInsn* slots, uint32_t budget,
                                          uint32_t initial_flags, rgnacq_DecodeCache* cache) {
  uint32_t offset = 0, count = 0, flags = initial_flags;
  // Guest bytes are copied a chunk at a time rather than an instruction's 15 at a time.
  const uint32_t readable = n < kRgnacqCodeBufferSize ? n : kRgnacqCodeBufferSize;
  uint32_t filled = 0;
  // Read once: the stores into the records below could alias them for the compiler.
  const uint32_t decodeMode = mode->mode, codeBase = mode->codeBase;
  const uint64_t key = CacheKey(decodeMode, codeBase);
  // Most processes have no compiled region at all; a region that another thread installs
  // while this block is decoded could as well have come just after it.
  const bool regions = CompiledRegionsInstalled();
  // The cache compares 16 bytes at once, within the buffer.
  const uint32_t cachedBelow = cache != nullptr ? kRgnacqCodeBufferSize - 16 + 1 : 0;
  while (count < budget) {
    if (regions && count > 0 && tc_LookupTranslation(a + offset) != 0) break;
    const uint32_t avail = n - offset < kMaxInsnBytes ? n - offset : kMaxInsnBytes;
    if constexpr (kuser) {
      lkv_ReadFromKUserPage(buffer + offset, a + offset, avail);
    } else if (offset + avail > filled) {
      const uint32_t end = filled + kReadChunk < readable ? filled + kReadChunk : readable;
      const uint32_t upto = end > offset + avail ? end : offset + avail;
      const void* from = reinterpret_cast<const void*>(a + filled);
      // A whole chunk, the usual case, is a few wide moves rather than a call.
      if (upto - filled == kReadChunk) __builtin_memcpy(buffer + filled, from, kReadChunk);
      else qlibc_memcpy(buffer + filled, from, upto - filled);
      filled = upto;
    }
    qfx86_DecodedInsn* insn = &slots[count];
    int rc = QFX86_DECODE_OK;
    const bool cached = offset < cachedBelow;
    rgnacq_DecodeCacheEntry* entry = cached ? &CacheEntryOf(cache, a + offset) : nullptr;
    if (!cached || !CachedInsn(*entry, a + offset, key, buffer + offset, avail, insn)) {
      qfx86_PrepareInsn(insn, decodeMode, codeBase);
      rc = qfx86_DecodeInstruction(insn, buffer + offset, avail);
      // A trace block's instructions are seldom decoded again, and their entries would push
      // out the probes' ones that the next acquisitions find: only the probes fill the cache.
      if (rc != QFX86_DECODE_OK && insn->length >= avail && avail < kMaxInsnBytes) {
        // An instruction that runs past the readable bytes is not part of the block.
        break;
      }
    }
    // Decoded records always name a form of the table.
    const uint32_t attrs = kQfx86FormAttrs[insn->form];
    if ((attrs & (QFX86_ATTR_X87 | QFX86_ATTR_SSE_FP | QFX86_ATTR_MMX | QFX86_ATTR_SSE_INT)) != 0) {
      if ((attrs & QFX86_ATTR_X87) != 0) {
        if ((flags & RGNACQ_BLOCK_SSE_FP) != 0) break;
        flags |= RGNACQ_BLOCK_X87_FPCR;
      }
      if ((attrs & QFX86_ATTR_SSE_FP) != 0) {
        if ((flags & RGNACQ_BLOCK_X87_FPCR) != 0) break;
        flags |= RGNACQ_BLOCK_SSE_FP;
      }
      if ((attrs & (QFX86_ATTR_MMX | QFX86_ATTR_SSE_INT)) != 0) flags |= RGNACQ_BLOCK_MMX_SIMD;
    }
    offset += insn->length;
    ++count;
    // A rejected instruction is the block's last: its translation raises the fault.
    if (rc != QFX86_DECODE_OK) break;
    if (offset + kMaxInsnBytes > kRgnacqCodeBufferSize || offset >= n) break;
    if ((attrs & kEndsBlock) != 0) break;
  }
  if (count == 0) return false;
  // The flag summary is taken once at the end; a phantom block's as it goes, since it stops on it.
  FlagUse use;
  for (uint32_t i = 0; i < count; ++i) use.add(&slots[i]);
  const uint32_t attrs = Attrs(&slots[count - 1]);
  rec->start_ = a;
  rec->last_ = a + offset - 1;
  rec->code_ = buffer;
  rec->insns_ = slots;
  rec->insnCount_ = count;
  rec->flags_ = flags | RGNACQ_BLOCK_PROV_FLAGS;
  rec->flagsLiveIn_ = uint8_t(use.live_in);
  rec->flagsWritten_ = uint8_t(use.written);
  rec->flagsUndefined_ = uint8_t(use.undefined);
  rec->pad_ = 0;
  if ((attrs & QFX86_ATTR_DIRECT_CALL) != 0) rec->endKind_ = RGNACQ_END_CALL;
  else if ((attrs & QFX86_ATTR_RETURN) != 0) rec->endKind_ = RGNACQ_END_RETURN;
  else if ((attrs & QFX86_ATTR_INDIRECT_CALL) != 0) rec->endKind_ = RGNACQ_END_CALL;
  else if ((attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP)) != 0) rec->endKind_ = RGNACQ_END_JUMP;
  else rec->endKind_ = RGNACQ_END_OTHER;
  return true;
}

bool Decode(rgnacq_TraceBlock* rec, uint8_t* buffer, uint32_t n, uint64_t a, const rgnacq_DecodeMode* mode,
            qfx86_DecodedInsn* slots, uint32_t budget, uint32_t initial_flags, rgnacq_DecodeCache* cache) {
  if (a >= kLkvVsyscallPage && a - kLkvVsyscallPage < kLkvPageSize)
    return DecodeLoop<true>(rec, buffer, n, a, mode, slots, budget, initial_flags, cache);
  return DecodeLoop<false>(rec, buffer, n, a, mode, slots, budget, initial_flags, cache);
}

// A phantom block never leaves its page, so its bytes always fit the copy buffer and the
// decode cache's 16-byte window.
static_assert(kLkvPageSize + kMaxInsnBytes <= kRgnacqCodeBufferSize);

// The phantom block at a (n readable bytes, within one page) into rec: decoded only until its
// flag answer is settled (every flag written, or one read first), a block end or the budget.
// The trace decoder's loop with only what a phantom block needs: no floating-point classes,
// no buffer limit, the flag summary as it goes, the record marked as a phantom. Its entries in
// the decode cache serve the trace blocks later decoded at the same code.
template <bool kuser>
__attribute__((always_inline)) inline bool PhantomLoop(rgnacq_TraceBlock* rec, uint8_t* buffer, uint32_t n, uint64_t a,
                                                       rgnacq_DecodeMode mode, qfx86_DecodedInsn* slots,
                                                       uint32_t budget, rgnacq_DecodeCache* cache) {
  uint32_t offset = 0, count = 0, filled = 0;
  FlagUse use;
  const uint64_t key = CacheKey(mode.mode, mode.codeBase);
  const bool regions = CompiledRegionsInstalled();
  while (count < budget) {
    if (regions && count > 0 && tc_LookupTranslation(a + offset) != 0) break;
    const uint32_t avail = n - offset < kMaxInsnBytes ? n - offset : kMaxInsnBytes;
    if constexpr (kuser) {
      lkv_ReadFromKUserPage(buffer + offset, a + offset, avail);
    } else if (offset + avail > filled) {
      const uint32_t end = filled + kReadChunk < n ? filled + kReadChunk : n;
      const uint32_t upto = end > offset + avail ? end : offset + avail;
      const void* from = reinterpret_cast<const void*>(a + filled);
      if (upto - filled == kReadChunk) __builtin_memcpy(buffer + filled, from, kReadChunk);
      else qlibc_memcpy(buffer + filled, from, upto - filled);
      filled = upto;
    }
    qfx86_DecodedInsn* insn = &slots[count];
    rgnacq_DecodeCacheEntry* entry = cache != nullptr ? &CacheEntryOf(cache, a + offset) : nullptr;
    const int rc =
        DecodeThroughCache(entry, a + offset, key, buffer + offset, avail, mode.mode, mode.codeBase, insn);
    // One that runs past the readable bytes is not part of the block.
    if (rc != QFX86_DECODE_OK && insn->length >= avail && avail < kMaxInsnBytes) break;
    const uint32_t attrs = kQfx86FormAttrs[insn->form];
    use.add(insn);
    offset += insn->length;
    ++count;
    if (rc != QFX86_DECODE_OK || offset >= n || (attrs & kEndsPhantom) != 0) break;
    if (use.written == QFX86_FLAGS_ALL || use.live_in != 0) break;
  }
  if (count == 0) return false;
  rec->start_ = a;
  rec->last_ = a + offset - 1;
  rec->code_ = buffer;
  rec->insns_ = slots;
  rec->insnCount_ = count;
  rec->flags_ = RGNACQ_BLOCK_SKIP | RGNACQ_BLOCK_PROV_FLAGS;
  rec->flagsLiveIn_ = uint8_t(use.live_in);
  rec->flagsWritten_ = uint8_t(use.written);
  rec->flagsUndefined_ = uint8_t(use.undefined);
  rec->pad_ = 0;
  rec->endKind_ = RGNACQ_END_PHANTOM;
  return true;
}

// The vsyscall page's stubs, read through their own reader: out of the probe's own code.
__attribute__((noinline)) bool KUserPhantomLoop(rgnacq_TraceBlock* rec, uint8_t* buffer, uint32_t n, uint64_t a,
                                                rgnacq_DecodeMode mode, qfx86_DecodedInsn* slots, uint32_t budget,
                                                rgnacq_DecodeCache* cache) {
  return PhantomLoop<true>(rec, buffer, n, a, mode, slots, budget, cache);
}

// A probed block that reaches a plain near return within a few instructions before the
// flags are settled (the probe stops there): a function's tail such as `mov %edi,%eax; ret`.
// A trace that branches there holds it as it holds a lone jump or return: the copy is hardly
// longer than the exit it saves, and it ends the trace.
constexpr uint32_t kShortTailInsns = 3;
bool ShortReturnTail(const rgnacq_TraceBlock* r) {
  const uint32_t attrs = Attrs(LastInsn(r));
  return r->insnCount_ <= kShortTailInsns && (attrs & QFX86_ATTR_RETURN) != 0 &&
         (attrs & QFX86_ATTR_FAR_OR_SYSTEM) == 0;
}

// The longest block past a conditional branch that a trace holds up to its indirect jump.
constexpr uint32_t kShortJumpTailInsns = 4;
// The probe copies the first chunk of a block's page at once: the bytes of such a block and
// of the jump after it are in its record's buffer.
static_assert(kReadChunk >= (kShortJumpTailInsns - 1) * kMaxInsnBytes + 3);

// Appends a near `jmp *reg` to the probe's record, the trace's last, when it directly
// follows the instruction that settled the flags, within a few instructions: a switch's or a
// dispatch's `mov; movslq; add; jmp *%rdx`. A trace whose conditional branch falls through
// there holds it as a short return tail, saving the exit taken on every dispatch. Only the
// bytes the probe copied are looked at, and only a jump's bytes are decoded.
__attribute__((noinline)) bool AppendJumpTail(rgnacq_Trace* t) {
  rgnacq_TraceBlock* r = &t->blocks_[t->blockCount_ - 1];
  // The vsyscall page's reader copies only the instructions it decodes.
  if (!IsPhantom(r) || PageOf(r->start_) == kLkvVsyscallPage || r->insnCount_ >= kShortJumpTailInsns ||
      r->flagsWritten_ != QFX86_FLAGS_ALL || (Attrs(LastInsn(r)) & kEndsPhantom) != 0 ||
      t->insn_count_ >= t->max_insns_)
    return false;
  const uint32_t len = uint32_t(r->last_ - r->start_ + 1);
  const uint64_t pageLeft = PageOf(r->start_) + kLkvPageSize - r->start_;
  const uint32_t copied = pageLeft < kReadChunk ? uint32_t(pageLeft) : kReadChunk;
  const uint8_t* b = r->code_ + len;
  const uint32_t rex = (b[0] & 0xF0) == 0x40 ? 1 : 0;
  if (len + rex + 2 > copied) return false;
  const uint64_t a = r->last_ + 1;
  if (CompiledRegionAt(a)) return false;
  qfx86_DecodedInsn* insn = &t->buffers_->insns_[t->insn_count_];
  const uint64_t key = CacheKey(t->decode_mode_.mode, t->decode_mode_.codeBase);
  rgnacq_DecodeCacheEntry* entry = t->decodeCache_ != nullptr ? &CacheEntryOf(t->decodeCache_, a) : nullptr;
  const uint32_t avail = copied - len < kMaxInsnBytes ? copied - len : kMaxInsnBytes;
  if (DecodeThroughCache(entry, a, key, b, avail, t->decode_mode_.mode, t->decode_mode_.codeBase, insn) !=
      QFX86_DECODE_OK)
    return false;
  // In 32-bit code the prefix is an inc or dec.
  const uint32_t attrs = Attrs(insn);
  if ((attrs & QFX86_ATTR_INDIRECT_JUMP) == 0 || (attrs & QFX86_ATTR_FAR_OR_SYSTEM) != 0 ||
      (insn->flags & QFX86_INSN_MEM) != 0)
    return false;
  t->code_used_ -= CodeRoom(r);
  r->last_ += insn->length;
  ++r->insnCount_;
  ++t->insn_count_;
  t->code_used_ += CodeRoom(r);
  return true;
}

// An unsigned "above" or "not below" branch: the range check in front of a jump table.
// The decoder numbers jnb and ja, short and near, one after another: one compare.
static_assert(QFX86_JNB_JZ == QFX86_JNB_JB + 1 && QFX86_JA_JB == QFX86_JNB_JB + 2 && QFX86_JA_JZ == QFX86_JNB_JB + 3);
bool IsRangeCheck(const qfx86_DecodedInsn* insn) { return uint32_t(insn->form) - QFX86_JNB_JB <= 3u; }

// AppendJumpTail for the record a probe just made at index probe. Most fall-throughs go on
// otherwise: the bytes after the record are looked at first (within the copy buffer, whatever
// they hold), for ff with a register ModRM byte of /4, after a REX byte or not.
inline bool HoldJumpTail(rgnacq_Trace* t, uint32_t probe) {
  if (probe + 1 != t->blockCount_) return false;
  const rgnacq_TraceBlock& r = t->blocks_[probe];
  uint32_t w;
  __builtin_memcpy(&w, r.code_ + (r.last_ - r.start_ + 1), sizeof w);
  if ((w & 0xF8FFu) != 0xE0FFu && (w & 0xF8FFF0u) != 0xE0FF40u) return false;
  return AppendJumpTail(t);
}

// The record of the trace proper that follows index i in trace order, or null.
rgnacq_TraceBlock* NextTraceRecord(rgnacq_Trace* t, uint32_t i) {
  for (uint32_t k = i + 1; k < t->blockCount_; ++k)
    if (!IsPhantom(&t->blocks_[k])) return &t->blocks_[k];
  return nullptr;
}

// Reads an indirect jump's RIP-relative slot into its immediate when the slot is readable.
void FoldSlot(rgnacq_Trace* t, qfx86_DecodedInsn* insn, uint64_t next) {
  if ((insn->flags & QFX86_INSN_RIP) == 0 || (insn->flags & QFX86_INSN_MEM) == 0) return;
  uint64_t slot = next + uint64_t(int64_t(insn->disp));
  if ((insn->flags & QFX86_INSN_ADDR32) == 0 || (insn->flags & QFX86_INSN_CODE64) == 0) slot &= 0xFFFFFFFFu;
  const uint32_t size = insn->opSize <= 8 ? insn->opSize : 8;
  if (size == 0 || gLkvGuestMman.getAccessibleLength(slot, slot + size - 1, LKV_PROT_READ) < size) return;
  uint8_t bytes[8] = {};
  lkv_ReadFromKUserPage(bytes, slot, size);
  qlibc_memcpy(insn->imm, bytes, sizeof bytes);
  insn->flags |= QFX86_INSN_RIP_VALUE;
  t->slot_folded_ = 1;
}

// What an append changes in the trace, to take a record back.
struct AppendMark {
  uint32_t blocks, insns, traceBlocks, pages, code;
};
AppendMark MarkOf(const rgnacq_Trace* t) {
  return {t->blockCount_, t->insn_count_, t->trace_block_count_, t->page_count_, t->code_used_};
}
void Restore(rgnacq_Trace* t, const AppendMark& m) {
  t->blockCount_ = m.blocks;
  t->insn_count_ = m.insns;
  t->trace_block_count_ = m.traceBlocks;
  t->page_count_ = m.pages;
  t->code_used_ = m.code;
}

// A callee the trace can hold inline: one short block that ends in a plain near ret and
// cannot have changed the return address its call pushed, in flat 64-bit code. Its ret then
// compares the popped address with the call's return address and goes on in the trace.
// Every caller's trace holds a copy, and the pushed address stays in a host register across
// the body: only a few instructions.
constexpr uint32_t kInlineLeafInsns = 8;
bool InlinableLeaf(const rgnacq_TraceBlock* r) {
  const qfx86_DecodedInsn* ret = LastInsn(r);
  return r->insnCount_ <= kInlineLeafInsns && r->endKind_ == RGNACQ_END_RETURN && ret->form == QFX86_RET && ret->opSize == 8 &&
         (Attrs(ret) & QFX86_ATTR_FAR_OR_SYSTEM) == 0 && ReturnsToItsCaller(r);
}

// Callees found to be no inlinable leaf, by address: a later call of one is not decoded on
// trial again. Only that answer is kept, so an entry gone stale (the code changed) costs an
// inlining, never a wrong trace; address 0, an empty slot's, is never a callee.
constexpr uint32_t kNotLeafSlots = 256;
uint64_t gNotLeaf[kNotLeafSlots];
uint64_t* NotLeafSlot(uint64_t a) { return &gNotLeaf[(a ^ (a >> 10)) & (kNotLeafSlots - 1)]; }

// Appends the callee of the direct call closing record cur, and after it the call's return
// point, when the callee is an inlinable leaf; the index of the last record appended, or
// ~0u with the trace as it was.
uint32_t AppendInlinedCall(rgnacq_Trace* t, uint32_t cur, uint64_t target, uint64_t next, uint32_t inherited) {
  if (target == next || t->decode_mode_.mode != kQfx86Mode64 || t->decode_mode_.codeBase != 0 ||
      (msem_CurrentThreadArea()->exec_mode_ & 1) == 0 || CompiledRegionAt(target))
    return ~0u;
  uint64_t* known = NotLeafSlot(target);
  if (__atomic_load_n(known, __ATOMIC_RELAXED) == target) return ~0u;
  // Most callees are no leaf, and the flag probe has often decoded their first
  // instructions already: one of those that could move the return address settles it.
  for (uint32_t k = 0; k < t->blockCount_; ++k) {
    const rgnacq_TraceBlock& p = t->blocks_[k];
    if (!IsPhantom(&p) || p.start_ != target) continue;
    for (uint32_t i = 0; i < p.insnCount_; ++i) {
      if ((Attrs(&p.insns_[i]) & QFX86_ATTR_RETURN) != 0 || KeepsReturnAddress(p.insns_[i])) continue;
      __atomic_store_n(known, target, __ATOMIC_RELAXED);
      return ~0u;
    }
  }
  // The callee is decoded no further than a leaf's length.
  const AppendMark mark = MarkOf(t);
  const uint32_t callee = t->blockCount_, budget = t->max_insns_;
  const bool fullLength = t->max_insns_ - t->insn_count_ >= kInlineLeafInsns;
  if (t->max_insns_ - t->insn_count_ > kInlineLeafInsns) t->max_insns_ = t->insn_count_ + kInlineLeafInsns;
  const bool appended = rgnacq_AppendBlock(t, target, inherited);
  t->max_insns_ = budget;
  if (!appended) return ~0u;
  if (!InlinableLeaf(&t->blocks_[callee])) {
    // Cut short by this trace's budget, it may still be a leaf for another.
    if (fullLength) __atomic_store_n(known, target, __ATOMIC_RELAXED);
    Restore(t, mark);
    return ~0u;
  }
  rgnacq_TraceBlock* call = &t->blocks_[cur];
  call->flags_ |= RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_INLINE_CALL;
  call->flags_ &= ~(RGNACQ_BLOCK_EXIT_TO_TARGET | RGNACQ_BLOCK_PROV_FLAGS);
  rgnacq_TraceBlock* ret = &t->blocks_[callee];
  ret->flags_ |= RGNACQ_BLOCK_INLINE_CALL;
  ret->flags_ &= ~RGNACQ_BLOCK_CONTINUATION;
  // The return point as the continuation of the ret; the flags its exits carry are the
  // ones the return point may read.
  bool single = false, activity = false;
  const bool dead = rgnacq_FlagsDeadAt(t, next, &single, &activity);
  ret = &t->blocks_[callee];
  if (dead) ret->flags_ &= ~RGNACQ_BLOCK_PROV_FLAGS;
  const uint32_t back = t->blockCount_;
  if (CompiledRegionAt(next) ||
      !rgnacq_AppendBlock(t, next, ret->flags_ & (RGNACQ_BLOCK_X87_FPCR | RGNACQ_BLOCK_SSE_FP)))
    return callee;
  t->blocks_[callee].flags_ |= RGNACQ_BLOCK_CONTINUATION;
  return back;
}

// Grows the trace from its last record of the trace proper until a rule stops it.
void Extend(rgnacq_Trace* t) {
  uint32_t cur = 0;
  while (t->checkCode_ == 0) {
    rgnacq_TraceBlock* rec = &t->blocks_[cur];
    qfx86_DecodedInsn* insn = const_cast<qfx86_DecodedInsn*>(LastInsn(rec));
    const uint32_t attrs = Attrs(insn);
    const uint64_t next = rec->last_ + 1;
    const bool cond = IsConditional(insn);
    const bool call = (attrs & (QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL)) != 0;
    bool dead_t = true, single_t = false, act_t = false;
    bool dead_f = true, single_f = false, act_f = false;
    uint64_t target = 0;
    bool has_target = false;
    if ((attrs & QFX86_ATTR_FAR_OR_SYSTEM) != 0) {
      t->endReason_ = RGNACQ_TRACE_END_SYSTEM;
      return;
    }
    if ((attrs & QFX86_ATTR_RELATIVE_BRANCH) != 0) {
      target = RelTarget(insn, next);
      has_target = true;
      dead_t = rgnacq_FlagsDeadAt(t, target, &single_t, &act_t);
      rec = &t->blocks_[cur];
      if (cond) {
        const uint32_t probe = t->blockCount_;
        dead_f = rgnacq_FlagsDeadAt(t, next, &single_f, &act_f);
        // A switch's range check jumps to its default case and falls through to the table's
        // jump; the tail is held only where the trace would not go on along the target.
        if (IsRangeCheck(insn) && dead_f && !single_f && !single_t && !act_t) single_f = HoldJumpTail(t, probe);
        rec = &t->blocks_[cur];
        if (target < next) rec->flags_ |= RGNACQ_BLOCK_EXIT_TO_TARGET;
        rec->flags_ |= (dead_t ? uint32_t(RGNACQ_BLOCK_TARGET_FLAGS_DEAD) : 0u) | (dead_f ? uint32_t(RGNACQ_BLOCK_NEXT_FLAGS_DEAD) : 0u);
      }
    } else if ((attrs & QFX86_ATTR_INDIRECT_JUMP) != 0) {
      FoldSlot(t, insn, next);
      t->endReason_ = RGNACQ_TRACE_END_INDIRECT_JUMP;
      return;
    } else if ((attrs & QFX86_ATTR_DIRECT_CALL) != 0) {
      dead_t = rgnacq_FlagsDeadAt(t, RelTarget(insn, next), &single_t, &act_t, next);
      rec = &t->blocks_[cur];
    } else if ((attrs & QFX86_ATTR_INDIRECT_CALL) != 0) {
      rec->flags_ &= ~RGNACQ_BLOCK_PROV_FLAGS;
    } else {
      t->endReason_ = (attrs & QFX86_ATTR_RETURN) != 0       ? RGNACQ_TRACE_END_RETURN
                      : (attrs & kEndsBlock) != 0            ? RGNACQ_TRACE_END_SERIALISING
                      : t->insn_count_ >= t->max_insns_      ? RGNACQ_TRACE_END_BUDGET
                                                             : RGNACQ_TRACE_END_CUT;
      return;
    }
    const bool need = (attrs & QFX86_ATTR_INDIRECT_CALL) == 0 && !(dead_t && (!cond || dead_f));
    if (!need) {
      rec->flags_ &= ~RGNACQ_BLOCK_PROV_FLAGS;
      if (!single_t && !single_f && !call) {
        rec->flags_ &= ~(RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_PROV_FLAGS);
        t->endReason_ = cond ? RGNACQ_TRACE_END_DEAD_BRANCH : RGNACQ_TRACE_END_DEAD_JUMP;
        return;
      }
    }
    if (rgnacq_IsCountLoop(insn)) {
      t->endReason_ = RGNACQ_TRACE_END_COUNT_LOOP;
      return;
    }
    const uint32_t inherited = rec->flags_ & (RGNACQ_BLOCK_X87_FPCR | RGNACQ_BLOCK_SSE_FP);
    if ((attrs & QFX86_ATTR_DIRECT_CALL) != 0) {
      const uint32_t last = AppendInlinedCall(t, cur, RelTarget(insn, next), next, inherited);
      if (last != ~0u) {
        cur = last;
        continue;
      }
      rec = &t->blocks_[cur];
    }

    // Successor candidates in order of preference: true = the target.
    bool candidates[2];
    uint32_t ncand = 0;
    if (cond && act_f) {
      if (act_t) candidates[ncand++] = true;
      candidates[ncand++] = false;
    } else if (call) {
      candidates[ncand++] = false;
    } else if (single_t || act_t) {
      candidates[ncand++] = true;
      if (cond && single_f) candidates[ncand++] = false;
    } else if (cond && single_f) {
      candidates[ncand++] = false;
    }
    bool appended = false;
    for (uint32_t i = 0; i < ncand && !appended; ++i) {
      const uint64_t at = candidates[i] ? target : next;
      if (candidates[i] && !has_target) continue;
      if (CompiledRegionAt(at)) continue;
      const uint32_t index = t->blockCount_;
      if (!rgnacq_AppendBlock(t, at, inherited)) continue;
      rec = &t->blocks_[cur];
      rec->flags_ |= RGNACQ_BLOCK_CONTINUATION;
      rec->flags_ &= ~(RGNACQ_BLOCK_EXIT_TO_TARGET | RGNACQ_BLOCK_PROV_FLAGS);
      if (candidates[i]) {
        if (cond && !dead_f) rec->flags_ |= RGNACQ_BLOCK_PROV_FLAGS;
      } else {
        rec->flags_ |= RGNACQ_BLOCK_EXIT_TO_TARGET;
        if (!dead_t) rec->flags_ |= RGNACQ_BLOCK_PROV_FLAGS;
      }
      cur = index;
      appended = true;
    }
    if (!appended) {
      t->blocks_[cur].flags_ &= ~RGNACQ_BLOCK_CONTINUATION;
      t->endReason_ = ncand == 0 ? RGNACQ_TRACE_END_NO_CANDIDATE
                      : t->blockCount_ > kRgnacqMaxRecords - 1 || t->trace_block_count_ > kRgnacqMaxTraceBlocks - 1
                          ? RGNACQ_TRACE_END_RECORDS
                          : RGNACQ_TRACE_END_NOT_APPENDED;
      return;
    }
  }
}

// The "source" dump: every record of the trace as the decoder saw it.
void DumpSource(const rgnacq_Trace* t, uint64_t a) {
  if (!option_GetBoolValue(OPTION_ID_phase_print) || !zor_ShouldDumpAddr(a)) return;
  const char* mode = (msem_CurrentThreadArea()->exec_mode_ & 1) != 0 ? "flat___" : "nonflat";
  qlibc_FILE* f = qir_OpenDumpFile(a, 0, "source", mode);
  qlog_Printer p(f);
  p.append("Source disassembler\nBlock addr: 0x%llx\n", (unsigned long long)a);
  for (uint32_t i = 0; i < t->blockCount_; ++i) {
    if (i > 0) p.append("----------\n");
    if (IsPhantom(&t->blocks_[i])) p.append("PhantomBB\n");
    p.flush();
    rgnacq_PrintBlock(&p, &t->blocks_[i]);
  }
  p.flush();
  qlibc_fclose(f);
}

}  // namespace

bool rgnacq_DecodeBlock(rgnacq_TraceBlock* record, uint8_t* buffer, uint32_t n, uint64_t address,
                        const rgnacq_DecodeMode* mode, qfx86_DecodedInsn* slots, uint32_t budget,
                        uint32_t initial_flags) {
  return Decode(record, buffer, n, address, mode, slots, budget, initial_flags, nullptr);
}

namespace {

// rgnacq_CollectBlockPages with the pages' need of code checks known (bit 0 first's page,
// bit 1 the next, which holds last when last is not in first's).
__attribute__((always_inline)) inline bool CollectPages(rgnacq_Trace* t, uint64_t first, uint64_t last, bool allow_checked,
                                                     uint8_t needs_checks) {
  const uint64_t pages[2] = {PageOf(first), PageOf(last)};
  uint64_t fresh[2];
  uint32_t nfresh = 0;
  bool checks = false;
  for (uint32_t i = 0; i < 2; ++i) {
    if (i == 1 && pages[1] == pages[0]) break;
    bool known = false;
    for (uint32_t k = 0; k < t->page_count_; ++k) known |= t->pages_[k] == pages[i];
    if (!known) {
      checks |= (needs_checks & (1u << i)) != 0;
      fresh[nfresh++] = pages[i];
    }
  }
  if (t->page_count_ + nfresh > kRgnacqMaxPages) return false;
  if (checks) {
    if (!allow_checked) return false;
    t->checkCode_ = 1;
  }
  for (uint32_t i = 0; i < nfresh; ++i) t->pages_[t->page_count_++] = fresh[i];
  return true;
}

}  // namespace

bool rgnacq_CollectBlockPages(rgnacq_Trace* t, uint64_t first, uint64_t last, bool allow_checked) {
  return CollectPages(t, first, last, allow_checked, FactsOf(first, last).checks);
}

void rgnacq_ForgetNotLeaves() {
  for (uint64_t& slot : gNotLeaf) __atomic_store_n(&slot, 0, __ATOMIC_RELAXED);
}

bool rgnacq_AppendBlock(rgnacq_Trace* t, uint64_t a, uint32_t initial_flags) {
  if (t->blockCount_ > kRgnacqMaxRecords - 1 || t->trace_block_count_ > kRgnacqMaxTraceBlocks - 1) return false;
  uint64_t end = a + 4095 < a ? kLkvAllOnes : a + 4095;
  for (uint32_t k = 0; k < t->blockCount_; ++k) {
    const rgnacq_TraceBlock& r = t->blocks_[k];
    if (IsPhantom(&r)) continue;
    if (r.start_ <= a && a <= r.last_) return false;
    if (r.start_ > a && r.start_ - 1 < end) end = r.start_ - 1;
  }
  const CodeFacts facts = FactsOf(a, end);
  const uint32_t n = facts.accessible;
  if (n == 0) return false;
  rgnacq_TraceBlock* rec = &t->blocks_[t->blockCount_];
  if (!Decode(rec, NextCode(t), n, a, &t->decode_mode_,
                     t->buffers_->insns_ + t->insn_count_, t->max_insns_ - t->insn_count_, initial_flags,
                     t->decodeCache_))
    return false;
  // The block lies within a's page and the next, the facts' two.
  if (!CollectPages(t, rec->start_, rec->last_, false, facts.checks)) return false;
  t->insn_count_ += rec->insnCount_;
  t->code_used_ += CodeRoom(rec);
  ++t->blockCount_;
  ++t->trace_block_count_;
  return true;
}

bool rgnacq_ProbeFlags(rgnacq_Trace* t, uint64_t a, int depth, uint64_t returnTo) {
  for (uint32_t k = 0; k < t->blockCount_; ++k) {
    rgnacq_TraceBlock* r = &t->blocks_[k];
    if (r->start_ != a) continue;
    if (r->flagsLiveIn_ != 0) return false;
    if (IsPhantom(r)) return r->flagsWritten_ == QFX86_FLAGS_ALL || (r->flags_ & RGNACQ_BLOCK_PROV_FLAGS) == 0;
    for (uint32_t i = k; r != nullptr;) {
      if (r->flagsLiveIn_ != 0) return false;
      if (r->flagsWritten_ == QFX86_FLAGS_ALL) return true;
      // An inlined callee goes on to its own call's return point, not to this call's.
      if (i == k && (r->flags_ & RGNACQ_BLOCK_INLINE_CALL) != 0 && r->endKind_ == RGNACQ_END_RETURN) return false;
      rgnacq_TraceBlock* next = NextTraceRecord(t, i);
      if (next != nullptr && (r->flags_ & RGNACQ_BLOCK_PROV_FLAGS) != 0) return false;
      if (next != nullptr) i = uint32_t(next - t->blocks_);
      r = next;
    }
    return true;
  }
  if (t->blockCount_ > kRgnacqMaxRecords - 1) return false;
  const uint64_t page = PageOf(a), page_end = page + kLkvPageSize - 1;
  // A phantom block ends within its page. On a page the trace holds already, which is readable
  // and executable as a whole, it is neither measured nor collected again.
  bool known = false;
  for (uint32_t k = 0; k < t->page_count_; ++k) known |= t->pages_[k] == page;
  // What rgnacq_CollectBlockPages would refuse for the block's one page, before it is decoded.
  if (!known && t->page_count_ >= kRgnacqMaxPages) return false;
  uint32_t n = uint32_t(page_end - a + 1);
  if (!known) {
    const CodeFacts facts = FactsOf(a, page_end);
    if ((facts.checks & 1) != 0) return false;
    n = facts.accessible;
  }
  if (n == 0 || t->insn_count_ >= t->max_insns_) return false;
  const uint32_t index = t->blockCount_;
  rgnacq_TraceBlock* rec = &t->blocks_[index];
  qfx86_DecodedInsn* slots = t->buffers_->insns_ + t->insn_count_;
  const uint32_t budget = t->max_insns_ - t->insn_count_;
  if (!(a >= kLkvVsyscallPage && a - kLkvVsyscallPage < kLkvPageSize
            ? KUserPhantomLoop(rec, NextCode(t), n, a, t->decode_mode_, slots, budget, t->decodeCache_)
            : PhantomLoop<false>(rec, NextCode(t), n, a, t->decode_mode_, slots, budget, t->decodeCache_)))
    return false;
  if (!known) t->pages_[t->page_count_++] = page;
  ++t->blockCount_;
  t->insn_count_ += rec->insnCount_;
  t->code_used_ += CodeRoom(rec);
  if (rec->flagsLiveIn_ != 0) return false;
  if (rec->flagsWritten_ == QFX86_FLAGS_ALL) return true;
  const qfx86_DecodedInsn* last = LastInsn(rec);
  const uint32_t attrs = Attrs(last);
  // A callee that returns without reading the flags hands them on to its return address,
  // where the caller's code goes on reading or overwriting them; only a callee that cannot
  // have changed its return address is followed there.
  if (depth > 0 && returnTo != 0 && (attrs & QFX86_ATTR_RETURN) != 0 &&
      (attrs & QFX86_ATTR_FAR_OR_SYSTEM) == 0 && ReturnsToItsCaller(rec)) {
    // The record keeps its mark: another call of the same callee returns elsewhere.
    return rgnacq_ProbeFlags(t, returnTo, depth - 1, 0);
  }
  if (depth <= 0 || (attrs & (QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_DIRECT_CALL)) == 0) return false;
  const uint64_t next = rec->last_ + 1;
  // Inside a callee a branch keeps the callee's return address; a nested call's own return
  // is not followed.
  const uint64_t inner = (attrs & QFX86_ATTR_DIRECT_CALL) != 0 ? 0 : returnTo;
  if (IsConditional(last) && !rgnacq_ProbeFlags(t, next, depth - 1, inner)) return false;
  if (!rgnacq_ProbeFlags(t, RelTarget(last, next), depth - 1, inner)) return false;
  t->blocks_[index].flags_ &= ~RGNACQ_BLOCK_PROV_FLAGS;
  return true;
}

bool rgnacq_FlagsDeadAt(rgnacq_Trace* t, uint64_t a, bool* single, bool* activity, uint64_t returnTo) {
  const uint32_t blocks = t->blockCount_, insns = t->insn_count_, pages = t->page_count_, code = t->code_used_;
  const uint8_t checked = t->checkCode_;
  const bool dead = rgnacq_ProbeFlags(t, a, 1, returnTo);
  *single = false;
  *activity = false;
  if (t->blockCount_ > blocks) {
    const rgnacq_TraceBlock& first = t->blocks_[blocks];
    *single = (first.insnCount_ == 1 && (Attrs(first.insns_) & kControlTransfer) != 0) || ShortReturnTail(&first);
  }
  if (dead) return true;
  for (uint32_t k = blocks; k < t->blockCount_; ++k) {
    const rgnacq_TraceBlock& r = t->blocks_[k];
    *activity |= r.flagsLiveIn_ != 0 || (r.flagsWritten_ != 0 && r.flagsWritten_ != QFX86_FLAGS_ALL) ||
                 r.flagsUndefined_ != 0;
  }
  t->blockCount_ = blocks;
  t->insn_count_ = insns;
  t->page_count_ = pages;
  t->code_used_ = code;
  t->checkCode_ = checked;
  return false;
}

namespace {

bool Acquire(rgnacq_Trace* t, uint64_t a, const rgnacq_DecodeMode* mode, bool single, bool extend) {
  rgnacq_TraceBuffers* buffers = t->buffers_;
  rgnacq_DecodeCache* cache = t->decodeCache_;
  *t = rgnacq_Trace{};
  t->buffers_ = buffers;
  t->decodeCache_ = cache;
  t->blocks_ = buffers->blocks_;
  t->codeMask_ = buffers->work_;
  t->decode_mode_ = *mode;
  // Read before any fact: a change counted after it is seen at the install.
  t->factsGeneration_ = gLkvGuestMman.codeFactsGeneration();
  // The first block lies within the facts' two pages.
  const CodeFacts facts = FactsOf(a, a + 4095);
  const uint32_t n = facts.accessible;
  if (n == 0) return false;
  uint32_t budget = kRgnacqMaxInsns;
  if (single) {
    budget = 1;
  } else {
    if (facts.checks != 0) budget = kRgnacqCheckedInsns;
    if ((msem_CurrentThreadArea()->exec_mode_ & 1) == 0 && budget > kRgnacqCheckedInsns)
      budget = kRgnacqCheckedInsns;
  }
  t->max_insns_ = budget;
  if (facts.strong != 0)
    t->memoryOrder_ = option_GetEnumValue(OPTION_ID_smo_severity) == OPTION_SMO_SEVERITY_SMART
                          ? RGNACQ_ORDER_LOAD_STORE
                          : RGNACQ_ORDER_BARRIERS;
  rgnacq_TraceBlock* first = &t->blocks_[0];
  if (!Decode(first, buffers->code_, n, a, mode, buffers->insns_, budget, 0, cache)) return false;
  t->insn_count_ = first->insnCount_;
  t->code_used_ = CodeRoom(first);
  t->blockCount_ = 1;
  t->trace_block_count_ = 1;
  CollectPages(t, first->start_, first->last_, true, facts.checks);
  t->endReason_ = single ? RGNACQ_TRACE_END_SINGLE : RGNACQ_TRACE_END_CUT;
  if (t->checkCode_ != 0) {
    qlibc_memset(buffers->work_, 0, first->last_ - first->start_ + 1);
    t->endReason_ = RGNACQ_TRACE_END_CHECKED;
  } else if (!single && extend) {
    Extend(t);
  }
  DumpSource(t, a);
  return true;
}

}  // namespace

bool rgnacq_AcquireBlock(rgnacq_Trace* t, uint64_t a, const rgnacq_DecodeMode* mode, bool single) {
  return Acquire(t, a, mode, single, true);
}

bool rgnacq_AcquireFirstBlock(rgnacq_Trace* t, uint64_t a, const rgnacq_DecodeMode* mode) {
  return Acquire(t, a, mode, false, false);
}

void rgnacq_PrintBlock(qlog_Printer* printer, const rgnacq_TraceBlock* record) {
  uint64_t at = record->start_;
  const uint8_t* bytes = record->code_;
  for (uint32_t i = 0; i < record->insnCount_; ++i) {
    const qfx86_DecodedInsn* insn = &record->insns_[i];
    qfx86_PrintInstruction(insn, printer, at, bytes);
    printer->flush();
    at += insn->length;
    bytes += insn->length;
  }
}
