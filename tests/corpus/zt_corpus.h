#pragma once
// Reader of the x86 semantic corpus (the file corpus_gen writes at build time, see
// zt_corpus_format.h): each case is one instruction run natively on the build machine,
// with its initial and final registers, flags and memory windows. Tests run the same
// cases through another execution route and compare.
//
//   zt_Corpus corpus;
//   ASSERT_TRUE(zt_CorpusLoad(&corpus, nullptr)) << zt_CorpusError(&corpus);
//   zt_CorpusCursor cur;
//   zt_CorpusCaseView c;
//   for (zt_CorpusBegin(&corpus, &cur); zt_CorpusNext(&corpus, &cur, &c);) {
//     if (!zt_CorpusFormMatches("add_*", c.instance->form)) continue;
//     ... set up c.rec->in and the windows' Before bytes, run c.instance->bytes at
//     ... c.rec->in.rip, then check with zt_CorpusCheckOutcome(&c, fault, &regs, windows, ...)
//   }
//   zt_CorpusFree(&corpus);
#include <stddef.h>
#include <stdint.h>

#include "tests/corpus/zt_corpus_format.h"

struct zt_Corpus {
  uint8_t* data_;  // the whole file, owned
  size_t size_;
  const zt_CorpusHeader* header_;
  const zt_CorpusInstance* instances_;
  char error_[192];
};

// One case, pointing into the loaded corpus.
struct zt_CorpusCaseView {
  uint32_t index;  // case number in the file
  const zt_CorpusInstance* instance;
  const zt_CorpusCase* rec;
  const zt_CorpusWindow* windows;  // rec->windowCount of them
  const zt_CorpusVec* vin;   // vector instances: XMM registers and MXCSR before, else null
  const zt_CorpusVec* vout;  // and after
  const zt_CorpusMmx* min;   // MMX instances: x87 registers and words before, else null
  const zt_CorpusMmx* mout;  // and after
  const uint8_t* bytes_[2 * ZT_CORPUS_MAX_WINDOWS];

  const uint8_t* Before(int w) const { return bytes_[2 * w]; }
  const uint8_t* After(int w) const { return bytes_[2 * w + 1]; }
};

struct zt_CorpusCursor {
  uint64_t offset_;
  uint32_t index_;
};

// Reads and checks a corpus file; nullptr reads the one this build generated
// (ZT_CORPUS_FILE). On failure returns false with the reason in zt_CorpusError.
bool zt_CorpusLoad(zt_Corpus* corpus, const char* path);
// Checks and takes a copy of a corpus image already in memory.
bool zt_CorpusParse(zt_Corpus* corpus, const void* data, size_t size);
void zt_CorpusFree(zt_Corpus* corpus);
const char* zt_CorpusError(const zt_Corpus* corpus);

uint32_t zt_CorpusInstanceCount(const zt_Corpus* corpus);
uint32_t zt_CorpusCaseCount(const zt_Corpus* corpus);
const zt_CorpusInstance* zt_CorpusInstanceAt(const zt_Corpus* corpus, uint32_t index);

void zt_CorpusBegin(const zt_Corpus* corpus, zt_CorpusCursor* cursor);
// Fills *view with the next case; false after the last one.
bool zt_CorpusNext(const zt_Corpus* corpus, zt_CorpusCursor* cursor, zt_CorpusCaseView* view);

// Shell-style match of a form name: '*' any run, '?' one character ("add_E*", "*_EbGb").
bool zt_CorpusFormMatches(const char* pattern, const char* form);
// The flags a route must reproduce for this case: the recorded ones less the undefined.
uint32_t zt_CorpusComparedFlags(const zt_CorpusCaseView* view);
const char* zt_CorpusFaultName(uint32_t fault);
// Compares what another route produced for a case with what the CPU did: the fault kind,
// the final registers and rip, the flags of zt_CorpusComparedFlags, and (when `windows` is
// not null) the bytes the route left in each of the case's windows. A destination the case
// leaves undefined is not compared. Returns true when they agree; otherwise describes the
// differences in `why` (may be null).
bool zt_CorpusCheckOutcome(const zt_CorpusCaseView* view, uint32_t fault, const zt_CorpusRegs* regs,
                           const uint8_t* const* windows, char* why, size_t whySize);
// A printable account of the case (form, text, bytes, both states, windows), for failure
// messages; returns the length it wanted, like snprintf.
int zt_CorpusDescribe(const zt_CorpusCaseView* view, char* buffer, size_t size);
// Compares the XMM registers another route left with the CPU's (vector instances; true for
// any other case, and for a fault, where the state did not change). The MXCSR exception
// flags are recorded but not compared: the translation keeps no MXCSR flags of its own.
bool zt_CorpusCheckVector(const zt_CorpusCaseView* view, const uint8_t (*xmm)[16], char* why, size_t whySize);
// The parts of the x87 words a route keeps: TOP and C0-C3 of the status word (the exception
// flags come from the host's), the masks, precision and rounding of the control word (the
// CPU reads back reserved bits of its own).
constexpr uint16_t kZtX87TopAndConditions = 0x7f00;
constexpr uint16_t kZtX87Top = 0x3800;
constexpr uint16_t kZtX87C0C2C3 = 0x4500;
// The status-word bits compared for an instance's x87 mark: MMX instances (1) TOP and
// C0-C3; x87 instances on doubles (2) only TOP, since the CPU leaves the conditions
// undefined after arithmetic and sets C1 by its rounding; their compares (3) TOP, C0, C2
// and C3.
uint16_t zt_CorpusX87StatusMask(uint32_t mark);
// Why the registers of an x87 instance on doubles differ from the CPU's, when every
// differing register differs in one known way: NaNs on both sides on a host without
// FEAT_AFP (a NaN result by the host's NaN rules), or a subnormal or zero double one ulp
// apart (the CPU rounded the result to 53 bits at its wider exponent, then again to the
// double; the translation rounds once). kOther for any other difference.
enum class zt_X87Difference { kOther, kHostNan, kSubnormalRounding };
zt_X87Difference zt_CorpusX87Difference(const zt_CorpusCaseView* view, const zt_CorpusMmx* got, bool hostAfp);
constexpr uint16_t kZtX87ControlFields = 0x0f3f;
// Compares the x87 register file another route left (physical registers; fsw carries the
// route's TOP in bits 11-13) with the CPU's, for MMX and x87 instances (true otherwise, and
// for a fault): every register the CPU's tag word marks valid, TOP, C0-C3 and the control
// word's fields. A register the CPU leaves empty is not compared: the translation keeps no
// tag word and reads a popped register as +0.0.
bool zt_CorpusCheckMmx(const zt_CorpusCaseView* view, const zt_CorpusMmx* got, char* why, size_t whySize);
// The x87 environment and state images the translation writes differ from the CPU's by
// design beyond the control word (offset 0) and the status word (offset 4): no tag word, no
// instruction pointers, registers as doubles. For fnstenv and fnsave cases, gives every
// other byte of the written range in the route's windows the CPU's value, so that
// zt_CorpusCheckOutcome compares only those two words there.
void zt_CorpusKeepUncompared(const zt_CorpusCaseView* view, uint8_t* const* windows);
