/*
 * Turns a corpus image into a sequence of case views and compares what another execution produced
 * with the states recorded there. Loading and parsing both place the bytes in one owned heap block
 * and hand it to Check, which sets header_ once the whole image has been validated; the accessors
 * and the iteration depend on that pointer. Views point into the block, so they are usable until
 * the corpus is freed. The checking functions take a view filled by zt_CorpusNext, collect
 * differences as text through Out, and treat an empty text as agreement.
 */
#include "tests/corpus/zt_corpus.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Stores the reason, releases the image and yields false, so that callers can write `return
// Fail(...)`. On entry data_ must be null or a malloc block, because it is freed here. error_ is
// part of the struct and stays readable afterwards; a longer message is cut to fit.
bool Fail(zt_Corpus* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(c->error_, sizeof c->error_, format, ap);
  va_end(ap);
  free(c->data_);
  c->data_ = nullptr;
  c->size_ = 0;
  c->header_ = nullptr;
  c->instances_ = nullptr;
  return false;
}

// Looks at no more than n bytes, so a name that fills its field without a zero byte is detected
// rather than read past its end.
bool Terminated(const char* s, size_t n) { return memchr(s, 0, n) != nullptr; }

// Every record is checked once here, so iteration can trust the image.
bool Check(zt_Corpus* c) {
  const uint8_t* d = c->data_;
  const size_t size = c->size_;
  if (size < sizeof(zt_CorpusHeader)) return Fail(c, "corpus: file of %zu bytes has no header", size);
  const zt_CorpusHeader* h = reinterpret_cast<const zt_CorpusHeader*>(d);
  if (memcmp(h->magic, ZT_CORPUS_MAGIC, 8) != 0) return Fail(c, "corpus: not a corpus file (magic)");
  if (h->version != ZT_CORPUS_VERSION)
    return Fail(c, "corpus: version %u, this reader knows %u", h->version, ZT_CORPUS_VERSION);
  if (h->headerSize != sizeof(zt_CorpusHeader) || h->instanceSize != sizeof(zt_CorpusInstance))
    return Fail(c, "corpus: record sizes %u/%u differ from this reader's", h->headerSize,
                h->instanceSize);
  if (h->fileSize != size) return Fail(c, "corpus: header says %llu bytes, file has %zu",
                                       (unsigned long long)h->fileSize, size);
  // Widening before the multiplication keeps a large 32-bit count from wrapping. Three instances
  // give 48 + 3 * 176 = 576, and casesOffset must equal that exactly.
  const uint64_t instancesEnd = sizeof(zt_CorpusHeader) + uint64_t(h->instanceCount) * sizeof(zt_CorpusInstance);
  if (h->casesOffset != instancesEnd || instancesEnd > size)
    return Fail(c, "corpus: instance table does not fit the file");
  const zt_CorpusInstance* inst = reinterpret_cast<const zt_CorpusInstance*>(d + sizeof(zt_CorpusHeader));
  for (uint32_t i = 0; i < h->instanceCount; ++i) {
    if (!Terminated(inst[i].form, sizeof inst[i].form) || !Terminated(inst[i].text, sizeof inst[i].text))
      return Fail(c, "corpus: instance %u: unterminated name", i);
    // x86 instructions are at most 15 bytes long; the limit also keeps loops over `length` inside
    // the 16-byte array.
    if (inst[i].length == 0 || inst[i].length > 15)
      return Fail(c, "corpus: instance %u: length %u", i, inst[i].length);
    if (inst[i].vector > 1) return Fail(c, "corpus: instance %u: vector mark %u", i, inst[i].vector);
    if (inst[i].mmx > 3) return Fail(c, "corpus: instance %u: MMX mark %u", i, inst[i].mmx);
  }
  uint64_t off = h->casesOffset;
  for (uint32_t n = 0; n < h->caseCount; ++n) {
    // off starts at or below size and grows by a recordSize of at most size - off, so the
    // subtraction cannot wrap.
    if (off % 8 != 0 || size - off < sizeof(zt_CorpusCase))
      return Fail(c, "corpus: case %u: truncated at offset %llu", n, (unsigned long long)off);
    const zt_CorpusCase* rec = reinterpret_cast<const zt_CorpusCase*>(d + off);
    if (rec->instance >= h->instanceCount)
      return Fail(c, "corpus: case %u: instance %u of %u", n, rec->instance, h->instanceCount);
    if (rec->windowCount > ZT_CORPUS_MAX_WINDOWS)
      return Fail(c, "corpus: case %u: %u windows", n, rec->windowCount);
    if (rec->fault >= ZT_CORPUS_FAULT_COUNT) return Fail(c, "corpus: case %u: fault %u", n, rec->fault);
    if (rec->resultUndefined > 1) return Fail(c, "corpus: case %u: result mark %u", n, rec->resultUndefined);
    uint64_t need = sizeof(zt_CorpusCase) + uint64_t(rec->windowCount) * sizeof(zt_CorpusWindow);
    // So far need covers the case struct and its window table, which must fit before the table is
    // read below. A record size divisible by 8 keeps the following record aligned.
    if (rec->recordSize < need || rec->recordSize % 8 != 0 || rec->recordSize > size - off)
      return Fail(c, "corpus: case %u: record size %u", n, rec->recordSize);
    const zt_CorpusWindow* w = reinterpret_cast<const zt_CorpusWindow*>(rec + 1);
    for (int k = 0; k < rec->windowCount; ++k) {
      // Written with subtractions because writeOffset + writeSize could overflow; the first test
      // ensures that size - writeOffset does not wrap. With size 32 and offset 8, a writeSize of
      // 24 passes and 25 fails.
      if (w[k].writeOffset > w[k].size || w[k].writeSize > w[k].size - w[k].writeOffset)
        return Fail(c, "corpus: case %u: window %d write range outside the window", n, k);
      need += 2ull * w[k].size;
    }
    // The states begin on an 8-byte boundary after the window bytes. One 5-byte window gives 312 +
    // 24 + 10 = 346, rounded up to 352; two vector states bring that to 880, and two MMX states to
    // 1024.
    if (inst[rec->instance].vector) need = (need + 7) / 8 * 8 + 2 * sizeof(zt_CorpusVec);
    if (inst[rec->instance].mmx) need = (need + 7) / 8 * 8 + 2 * sizeof(zt_CorpusMmx);
    if (need > rec->recordSize) return Fail(c, "corpus: case %u: window bytes overrun the record", n);
    off += rec->recordSize;
  }
  if (off != size) return Fail(c, "corpus: %llu bytes after the last case", (unsigned long long)(size - off));
  // Set last, so a non-null header_ means that all the checks above passed.
  c->header_ = h;
  c->instances_ = inst;
  c->error_[0] = 0;
  return true;
}

}  // namespace

// Overwrites the fields without reading them, so the struct may be uninitialised, but one that
// already holds an image must be freed first. The private copy lets the caller drop its buffer and
// gives the records malloc's alignment.
bool zt_CorpusParse(zt_Corpus* c, const void* data, size_t size) {
  // malloc(0) may return null, which would be mistaken for running out of memory.
  c->data_ = static_cast<uint8_t*>(malloc(size ? size : 1));
  c->size_ = size;
  if (!c->data_) return Fail(c, "corpus: out of memory for %zu bytes", size);
  memcpy(c->data_, data, size);
  return Check(c);
}

bool zt_CorpusLoad(zt_Corpus* c, const char* path) {
#ifdef ZT_CORPUS_FILE
  if (!path) path = ZT_CORPUS_FILE;
#endif
  // Fail frees data_, so it must not hold an indeterminate pointer when an early exit is taken.
  c->data_ = nullptr;
  if (!path) return Fail(c, "corpus: no file named and none built in");
  FILE* f = fopen(path, "rb");
  if (!f) return Fail(c, "corpus: cannot open %s", path);
  size_t cap = 1 << 20, len = 0;
  uint8_t* buf = static_cast<uint8_t*>(malloc(cap));
  for (;;) {
    if (!buf) break;
    len += fread(buf + len, 1, cap - len, f);
    // A short read means end of file or an error, told apart by ferror below. A file of exactly 1
    // MiB fills the buffer, so it is doubled and the next read returns 0.
    if (len < cap) break;
    cap *= 2;
    uint8_t* bigger = static_cast<uint8_t*>(realloc(buf, cap));
    // A failed realloc leaves the old block allocated. It is released here, and the null buf then
    // ends the loop at its top.
    if (!bigger) free(buf);
    buf = bigger;
  }
  // The error flag belongs to the stream, so it has to be read before fclose.
  const bool readError = ferror(f);
  fclose(f);
  if (!buf) return Fail(c, "corpus: out of memory reading %s", path);
  if (readError) {
    free(buf);
    return Fail(c, "corpus: read error on %s", path);
  }
  c->data_ = buf;
  c->size_ = len;
  return Check(c);
}

// Calling this twice is harmless. Afterwards both counts are 0 and zt_CorpusNext returns false,
// while views obtained earlier dangle.
void zt_CorpusFree(zt_Corpus* c) {
  free(c->data_);
  c->data_ = nullptr;
  c->size_ = 0;
  c->header_ = nullptr;
  c->instances_ = nullptr;
}

const char* zt_CorpusError(const zt_Corpus* c) { return c->error_; }

uint32_t zt_CorpusInstanceCount(const zt_Corpus* c) { return c->header_ ? c->header_->instanceCount : 0; }
uint32_t zt_CorpusCaseCount(const zt_Corpus* c) { return c->header_ ? c->header_->caseCount : 0; }

// Without a loaded corpus the count is 0, so the bounds test also keeps a null instances_ from
// being indexed.
const zt_CorpusInstance* zt_CorpusInstanceAt(const zt_Corpus* c, uint32_t index) {
  return index < zt_CorpusInstanceCount(c) ? &c->instances_[index] : nullptr;
}

// The position is held in the cursor and the corpus is not changed, so several cursors can walk
// one corpus independently.
void zt_CorpusBegin(const zt_Corpus* c, zt_CorpusCursor* cur) {
  cur->offset_ = c->header_ ? c->header_->casesOffset : 0;
  cur->index_ = 0;
}

// Does no validation of its own: the cursor must have been started by zt_CorpusBegin on this same
// corpus. When it returns false, the view is left as it was.
bool zt_CorpusNext(const zt_Corpus* c, zt_CorpusCursor* cur, zt_CorpusCaseView* v) {
  if (!c->header_ || cur->index_ >= c->header_->caseCount) return false;
  const zt_CorpusCase* rec = reinterpret_cast<const zt_CorpusCase*>(c->data_ + cur->offset_);
  v->index = cur->index_;
  v->instance = &c->instances_[rec->instance];
  v->rec = rec;
  v->windows = reinterpret_cast<const zt_CorpusWindow*>(rec + 1);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v->windows + rec->windowCount);
  for (int k = 0; k < ZT_CORPUS_MAX_WINDOWS; ++k) {
    if (k < rec->windowCount) {
      // Before and after bytes alternate without gaps. For windows of 16 and 8 bytes the four runs
      // start at p, p + 16, p + 32 and p + 40.
      v->bytes_[2 * k] = p;
      v->bytes_[2 * k + 1] = p + v->windows[k].size;
      p += 2 * v->windows[k].size;
    } else {
      v->bytes_[2 * k] = v->bytes_[2 * k + 1] = nullptr;
    }
  }
  // An MMX instance's states end the record, a vector instance's come before them.
  const uint8_t* end = c->data_ + cur->offset_ + rec->recordSize;
  // The states are located backwards from the record's end, so padding after the window bytes
  // needs no calculation. In a 1024-byte record carrying both kinds, the MMX pair starts at 880
  // and the vector pair at 352.
  const zt_CorpusMmx* mmx = v->instance->mmx ? reinterpret_cast<const zt_CorpusMmx*>(end) - 2 : nullptr;
  if (mmx != nullptr) end = reinterpret_cast<const uint8_t*>(mmx);
  const zt_CorpusVec* vec = v->instance->vector ? reinterpret_cast<const zt_CorpusVec*>(end) - 2 : nullptr;
  v->min = mmx;
  v->mout = mmx ? mmx + 1 : nullptr;
  v->vin = vec;
  v->vout = vec ? vec + 1 : nullptr;
  cur->offset_ += rec->recordSize;
  ++cur->index_;
  return true;
}

// The match is anchored at both ends. A '*' tries each remaining suffix, including the empty one,
// so "add_*" also accepts "add_"; '?' needs a character to consume.
bool zt_CorpusFormMatches(const char* pattern, const char* form) {
  if (*pattern == 0) return *form == 0;
  if (*pattern == '*') {
    for (const char* f = form;; ++f) {
      if (zt_CorpusFormMatches(pattern + 1, f)) return true;
      if (*f == 0) return false;
    }
  }
  if (*form == 0) return false;
  return (*pattern == '?' || *pattern == *form) && zt_CorpusFormMatches(pattern + 1, form + 1);
}

uint32_t zt_CorpusComparedFlags(const zt_CorpusCaseView* v) {
  // Uses the case's own undefined mask, not the instance's default. If AF (0x010) is undefined,
  // 0xcd7 becomes 0xcc7.
  return ZT_EFL_RECORDED & ~v->rec->flagsUndefined;
}

const char* zt_CorpusFaultName(uint32_t fault) {
  static const char* const kNames[ZT_CORPUS_FAULT_COUNT] = {"none", "#DE", "#UD", "#GP",
                                                            "#PF", "#BP", "#AC"};
  return fault < ZT_CORPUS_FAULT_COUNT ? kNames[fault] : "?";
}

namespace {

// Appends formatted text and counts in len what the full text would need, even after the buffer is
// full. With size 10 and len 8, adding five characters stores one plus the terminator and sets len
// to 13.
struct Out {
  char* buf;
  size_t size;
  size_t len;
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    const size_t room = len < size ? size - len : 0;
    // Once no room is left, a null buffer with size 0 makes vsnprintf just measure.
    const int n = vsnprintf(room ? buf + len : nullptr, room, format, ap);
    va_end(ap);
    if (n > 0) len += size_t(n);
  }
};

void AddRegs(Out* o, const char* tag, const zt_CorpusRegs& r) {
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  o->Add("  %s:", tag);
  for (int i = 0; i < 16; ++i)
    o->Add("%s %s=%016llx", i % 4 == 0 ? "\n   " : "", kNames[i], (unsigned long long)r.gpr[i]);
  o->Add("\n    rip=%llx rflags=%03llx\n", (unsigned long long)r.rip, (unsigned long long)r.rflags);
}

// High byte first, as the lanes read.
void AddXmm(Out* o, const uint8_t* x) {
  for (int i = 15; i >= 0; --i) o->Add("%02x%s", x[i], i % 4 == 0 && i ? "_" : "");
}

}  // namespace

// Passing size 0 measures the text without touching buffer. A result of size or more means the
// text was cut.
int zt_CorpusDescribe(const zt_CorpusCaseView* v, char* buffer, size_t size) {
  Out o{buffer, size, 0};
  if (size) buffer[0] = 0;
  const zt_CorpusInstance* in = v->instance;
  o.Add("case %u: %s `%s` bytes", v->index, in->form, in->text);
  for (int i = 0; i < in->length; ++i) o.Add(" %02x", in->bytes[i]);
  o.Add("\n  fault %s, flags compared %03x%s\n", zt_CorpusFaultName(v->rec->fault),
        zt_CorpusComparedFlags(v), v->rec->resultUndefined ? ", result undefined" : "");
  AddRegs(&o, "in", v->rec->in);
  AddRegs(&o, "out", v->rec->out);
  if (v->vin) {
    o.Add("  mxcsr %04x -> %04x\n", v->vin->mxcsr, v->vout->mxcsr);
    for (int k = 0; k < 16; ++k) {
      o.Add("  xmm%-2d %s", k, memcmp(v->vin->xmm[k], v->vout->xmm[k], 16) ? "" : "  ");
      AddXmm(&o, v->vin->xmm[k]);
      if (memcmp(v->vin->xmm[k], v->vout->xmm[k], 16) != 0) {
        o.Add(" -> ");
        AddXmm(&o, v->vout->xmm[k]);
      }
      o.Add("\n");
    }
  }
  if (v->min) {
    o.Add("  fcw %04x -> %04x  fsw %04x -> %04x  ftw %02x -> %02x\n", v->min->fcw, v->mout->fcw,
          v->min->fsw, v->mout->fsw, v->min->ftw, v->mout->ftw);
    for (int k = 0; k < 8; ++k)
      o.Add("  mm%d %016llx -> %016llx\n", k, (unsigned long long)v->min->mm[k], (unsigned long long)v->mout->mm[k]);
  }
  for (int k = 0; k < v->rec->windowCount; ++k) {
    const zt_CorpusWindow& w = v->windows[k];
    o.Add("  window %llx+%u (writes %u+%u):\n    before", (unsigned long long)w.addr, w.size,
          w.writeOffset, w.writeSize);
    // The dump stops at 64 bytes per window, whereas zt_CorpusCheckOutcome compares the full size.
    for (uint32_t i = 0; i < w.size && i < 64; ++i) o.Add(" %02x", v->Before(k)[i]);
    o.Add("\n    after ");
    for (uint32_t i = 0; i < w.size && i < 64; ++i) o.Add(" %02x", v->After(k)[i]);
    o.Add("\n");
  }
  return int(o.len);
}

// Gathers differences of all kinds instead of stopping at the first. When given, `windows` needs
// one pointer per window of the case, each to at least that window's size in bytes.
bool zt_CorpusCheckOutcome(const zt_CorpusCaseView* v, uint32_t fault, const zt_CorpusRegs* regs,
                           const uint8_t* const* windows, char* why, size_t whySize) {
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  // Gives Out a valid pointer when `why` is null. The size is then 0, so nothing is stored, yet
  // len still grows and decides the result.
  char scratch[1];
  Out o{why ? why : scratch, why ? whySize : 0, 0};
  if (o.size) o.buf[0] = 0;
  const zt_CorpusCase& rec = *v->rec;
  const zt_CorpusInstance& inst = *v->instance;
  if (fault != rec.fault)
    o.Add("fault %s, expected %s; ", zt_CorpusFaultName(fault), zt_CorpusFaultName(rec.fault));
  const bool undefinedDest = rec.resultUndefined && rec.fault == ZT_CORPUS_FAULT_NONE;
  for (int r = 0; r < 16; ++r) {
    // A destReg of 0xff equals no r, so for a memory destination all registers are compared and
    // the written bytes are skipped below instead.
    if (undefinedDest && r == inst.destReg) continue;
    if (regs->gpr[r] != rec.out.gpr[r])
      o.Add("%s=%llx, expected %llx; ", kNames[r], (unsigned long long)regs->gpr[r],
            (unsigned long long)rec.out.gpr[r]);
  }
  if (regs->rip != rec.out.rip)
    o.Add("rip=%llx, expected %llx; ", (unsigned long long)regs->rip, (unsigned long long)rec.out.rip);
  const uint32_t compared = zt_CorpusComparedFlags(v);
  // XOR leaves the differing bits. 0x246 against 0x242 differs in PF (0x004), which counts unless
  // the case marks PF undefined.
  if ((regs->rflags ^ rec.out.rflags) & compared)
    o.Add("rflags=%03llx, expected %03llx (compared %03x); ", (unsigned long long)regs->rflags,
          (unsigned long long)rec.out.rflags, compared);
  for (int k = 0; windows && k < rec.windowCount; ++k) {
    const zt_CorpusWindow& w = v->windows[k];
    for (uint32_t i = 0; i < w.size; ++i) {
      const bool written = i >= w.writeOffset && i < w.writeOffset + w.writeSize;
      // Guard bytes are still compared when the result is undefined: with writeOffset 8 and
      // writeSize 4, bytes 8 to 11 are skipped and the others checked.
      if (undefinedDest && written) continue;
      if (windows[k][i] != v->After(k)[i]) {
        o.Add("memory %llx=%02x, expected %02x; ", (unsigned long long)(w.addr + i), windows[k][i],
              v->After(k)[i]);
        // One report per window is enough; further differing bytes would flood the message.
        break;
      }
    }
  }
  return o.len == 0;
}

bool zt_CorpusCheckMmx(const zt_CorpusCaseView* v, const zt_CorpusMmx* got, char* why, size_t whySize) {
  char scratch[1];
  Out o{why ? why : scratch, why ? whySize : 0, 0};
  if (o.size) o.buf[0] = 0;
  if (!v->mout || v->rec->fault != ZT_CORPUS_FAULT_NONE) return true;
  const zt_CorpusMmx& want = *v->mout;
  // frstor's image holds the registers as 80-bit values on the CPU, as doubles in the
  // translation: what it loads into them is not comparable.
  const uint8_t valid = zt_CorpusFormMatches("frstor_M", v->instance->form) ? 0 : want.ftw;
  // Bit k of valid selects physical register k, so a tag word of 0xfe skips mm0. For frstor the
  // mask is 0, but the status and control words are still compared.
  for (int k = 0; k < 8; ++k)
    if ((valid >> k & 1) != 0 && got->mm[k] != want.mm[k])
      o.Add("mm%d=%016llx, expected %016llx; ", k, (unsigned long long)got->mm[k], (unsigned long long)want.mm[k]);
  const uint16_t fswMask = zt_CorpusX87StatusMask(v->instance->mmx);
  if (((got->fsw ^ want.fsw) & fswMask) != 0)
    o.Add("fsw=%04x, expected %04x (under %04x); ", got->fsw, want.fsw, fswMask);
  // The mask drops bits outside the named fields: 0x27f and 0x23f differ in bit 6 alone and count
  // as equal.
  if (((got->fcw ^ want.fcw) & kZtX87ControlFields) != 0)
    o.Add("fcw=%04x, expected %04x (masks, precision, rounding); ", got->fcw, want.fcw);
  return o.len == 0;
}

uint16_t zt_CorpusX87StatusMask(uint32_t mark) {
  switch (mark) {
    case 2: return kZtX87Top;
    // Gives 0x7d00, which is the default mask without C1 (0x0200).
    case 3: return kZtX87Top | kZtX87C0C2C3;
    default: return kZtX87TopAndConditions;
  }
}

// Explains a register mismatch rather than detecting one: equal registers also give kOther, and
// the status and control words are not examined.
zt_X87Difference zt_CorpusX87Difference(const zt_CorpusCaseView* v, const zt_CorpusMmx* got, bool hostAfp) {
  if (!v->mout || v->instance->mmx < 2) return zt_X87Difference::kOther;
  constexpr uint64_t kSign = uint64_t(1) << 63;
  // With the sign removed, infinity is exactly 0x7ff0000000000000, and larger patterns are NaNs.
  auto isNan = [](uint64_t b) { return (b & ~kSign) > 0x7ff0000000000000ull; };
  auto belowNormal = [](uint64_t b) { return (b & 0x7ff0000000000000ull) == 0; };
  bool nan = false, subnormal = false;
  for (int k = 0; k < 8; ++k) {
    const uint64_t want = v->mout->mm[k], have = got->mm[k];
    if ((v->mout->ftw >> k & 1) == 0 || have == want) continue;
    // Any two NaNs are accepted here, whatever their payloads or signs. The other branch requires
    // equal signs and bit patterns exactly 1 apart, such as 3 and 4, both with a zero exponent
    // field.
    if (isNan(have) && isNan(want)) {
      nan = true;
    } else if (belowNormal(want) && belowNormal(have) && (want & kSign) == (have & kSign) &&
               ((want > have ? want - have : have - want) == 1)) {
      subnormal = true;
    } else {
      return zt_X87Difference::kOther;
    }
  }
  if (nan == subnormal || (nan && hostAfp)) return zt_X87Difference::kOther;  // none, both, or NaNs x86's way
  return nan ? zt_X87Difference::kHostNan : zt_X87Difference::kSubnormalRounding;
}

// Modifies the caller's windows, so it must run before zt_CorpusCheckOutcome reads them. Bytes
// outside the written range are left alone, so a stray write there is still reported.
void zt_CorpusKeepUncompared(const zt_CorpusCaseView* v, uint8_t* const* windows) {
  if (!zt_CorpusFormMatches("fnstenv_M", v->instance->form) && !zt_CorpusFormMatches("fsave_M", v->instance->form))
    return;
  for (int k = 0; k < v->rec->windowCount; ++k) {
    const zt_CorpusWindow& w = v->windows[k];
    for (uint32_t i = 0; i < w.writeSize; ++i) {
      const uint32_t at = w.writeOffset + i;
      // Offsets count from the start of the written range: with writeOffset 16, bytes 16, 17, 20
      // and 21 keep the route's values.
      if (i < 2 || (i >= 4 && i < 6)) continue;  // the control and status words
      windows[k][at] = v->After(k)[at];
    }
  }
}

// `xmm` must point to 16 registers. They are compared as raw bytes, so +0.0 and -0.0, or NaNs with
// different payloads, count as different.
bool zt_CorpusCheckVector(const zt_CorpusCaseView* v, const uint8_t (*xmm)[16], char* why, size_t whySize) {
  char scratch[1];
  Out o{why ? why : scratch, why ? whySize : 0, 0};
  if (o.size) o.buf[0] = 0;
  if (!v->vout || v->rec->fault != ZT_CORPUS_FAULT_NONE) return true;
  for (int k = 0; k < 16; ++k) {
    if (memcmp(xmm[k], v->vout->xmm[k], 16) == 0) continue;
    o.Add("xmm%d=", k);
    AddXmm(&o, xmm[k]);
    o.Add(", expected ");
    AddXmm(&o, v->vout->xmm[k]);
    o.Add("; ");
  }
  return o.len == 0;
}
