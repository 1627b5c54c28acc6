#pragma once
// The region's QIR before it becomes armir: dead flag computations removed node by node,
// and the SIMD layout of every guest vector register at every packed oper worked out over
// the whole graph, so that the converter can pick scalar or vector forms.
#include <stdint.h>

struct armir_Cfg;
struct armir_Region;

// Layout records: per node an in and an out record of 32 bytes, bytes 0-15 the backward
// layouts (what the code after the point needs), bytes 16-31 the forward ones (what the code
// before it produced), one byte per guest vector register.
constexpr uint32_t kArmoptLayoutRecordBytes = 32;
constexpr uint32_t kArmoptLayoutForward = 16;

struct armopt_SimdScanContext {
  armir_Cfg* cfg_;
  int32_t nodeCount_;
  uint32_t inSlot_;   // node attribute slot pointing at the node's in record
  uint32_t outSlot_;  // ... and at its out record
};

// Runs both fixpoints over the graph and annotates the packed opers: used bytes from the
// backward layouts, nonzero bytes from the forward ones. START and STOP hold unknown
// layouts in both records, every other node zero, when this is called.
void armopt_ScanRegionSimdFormats(const armopt_SimdScanContext* context);

// The stage itself: dead flags per node, then the layouts.
void armopt_OptimizeRegionQir(armir_Region* region);
