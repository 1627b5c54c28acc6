// Batch mode: every region of a `.rgn` file is cut and compiled as the service loop does,
// with nothing sent or stored. Regions are numbered by their place in the file from 1, so
// the filters name the same regions in every run; a filtered-out region is still cut.
//
// A file the runtime left half-written (it died while appending) ends inside a record:
// the batch stops there with a message, and no region is cut from bytes that were not read.
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/driver/zor_opt_service.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/rdescr_region.h"
#include "optimizer/mem_alloc.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

rdescr_Region gBatchRegion;
zor_OptImageBuffer gBatchImage;

// The request flags of a batch region: those the runtime sends for its own (bit 0 set).
constexpr uint32_t kBatchRequestFlags = 1;

bool Selected(uint32_t number) {
  if (option_IsIntegerInList(int32_t(number), OPTION_ID_opt_rgn_xlist)) return false;
  return option_GetListSize(OPTION_ID_opt_rgn_list) == 0 ||
         option_IsIntegerInList(int32_t(number), OPTION_ID_opt_rgn_list);
}

void PrintStats() {
  const zor_OptStats& s = gZorOptStats;
  qlibc_printf("(STAT) guest_opers_num=%u\n", s.guest_opers_num);
  qlibc_printf("(STAT) leaexpr_sc2lsl_num=%u\n", s.leaexpr_sc2lsl_num);
  qlibc_printf("(STAT) leaexpr_sc2lsl_opers=%u\n", s.leaexpr_sc2lsl_opers);
  qlibc_printf("(STAT) cse_before_opers_num=%u\n", s.cse_before_opers_num);
  qlibc_printf("(STAT) cse_deleted_opers_num=%u\n", s.cse_deleted_opers_num);
  qlibc_printf("(STAT) cse_changed_to_move_num=%u\n", s.cse_changed_to_move_num);
  qlibc_printf("(STAT) cse_hard_analysis_num=%u\n", s.cse_hard_analysis_num);
  qlibc_printf("(STAT) movcc_before_opers_num=%u\n", s.movcc_before_opers_num);
  qlibc_printf("(STAT) movcc_deleted_opers_num=%u\n", s.movcc_deleted_opers_num);
  qlibc_printf("(STAT) movcc_sink_num=%u\n", s.movcc_sink_num);
  qlibc_printf("(STAT) memp_ldr=%u\n", s.memp_ldr);
  qlibc_printf("(STAT) memp_str=%u\n", s.memp_str);
  qlibc_printf("(STAT) memp_ldria=%u\n", s.memp_ldria);
  qlibc_printf("(STAT) memp_strdb=%u\n", s.memp_strdb);
  qlibc_printf("(STAT) armral_spillfill=%u\n", s.armral_spillfill);
  qlibc_printf("(STAT) gencode_armir_opers_num=%u\n", s.gencode_armir_opers_num);
}

// --true=phase_cost: the processor time of each region's cut and of each stage, from the
// thread's clock at every phase marker. Under the test VM's -icount shift=0 a nanosecond is
// an instruction, so the figures are zoropt's instructions per phase; one clock read's own
// cost (measured at the start) is taken off each.
struct PhaseCost {
  uint64_t last_;
  uint64_t readCost_;
  uint64_t stage_[kZorOptStageCount];
  uint32_t next_;
};
PhaseCost gPhaseCost;

uint64_t ThreadNs() {
  constexpr long kSysClockGettime = 113, kClockThreadCputime = 3;
  long ts[2] = {0, 0};
  qlibc_syscall2(kSysClockGettime, kClockThreadCputime, long(ts));
  return uint64_t(ts[0]) * 1000000000u + uint64_t(ts[1]);
}

uint64_t SinceLast() {
  const uint64_t now = ThreadNs();
  const uint64_t d = now - gPhaseCost.last_;
  gPhaseCost.last_ = ThreadNs();
  return d > gPhaseCost.readCost_ ? d - gPhaseCost.readCost_ : 0;
}

void CostObserver(armir_Region*, const char*, bool, void*) {
  if (gPhaseCost.next_ < kZorOptStageCount) gPhaseCost.stage_[gPhaseCost.next_++] = SinceLast();
}

// A digest of the image as it would be sent, so that two builds' runs over the same regions
// show whether they made the same code.
uint64_t ImageDigest(const rgnacq_CompiledRegion* image) {
  const uint64_t length = uint64_t(image->geOffset_) + uint64_t(image->geCount_) * sizeof(rgnacq_GeEntry);
  const auto* p = reinterpret_cast<const uint8_t*>(image);
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length && i < kZorOptImageBytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// `bytes` counts the descriptor's guest code, as the runtime's send budget does.
void PrintPhaseCost(uint32_t number, uint32_t bytes, uint64_t cut, uint32_t guestInsns, bool compiled) {
  uint64_t total = cut;
  for (uint32_t i = 0; i < gPhaseCost.next_; ++i) total += gPhaseCost.stage_[i];
  qlibc_printf("(COST) region=%u compiled=%d bytes=%u insns=%u total=%llu cut=%llu", number, compiled ? 1 : 0, bytes,
               guestInsns, (unsigned long long)total, (unsigned long long)cut);
  for (uint32_t i = 0; i < gPhaseCost.next_; ++i)
    if (zor_OptStageHasBody(i)) qlibc_printf(" %s=%llu", zor_OptStageName(i), (unsigned long long)gPhaseCost.stage_[i]);
  if (compiled) qlibc_printf(" image=%016llx", (unsigned long long)ImageDigest(gBatchImage.image()));
  qlibc_printf("\n");
}

// Reads `length` bytes of the file; false when the file ends first.
bool ReadWhole(qlibc_FILE* f, void* buf, uint64_t length) {
  return length == 0 || qlibc_fread(buf, 1, size_t(length), f) == length;
}

void StopShort(const char* path, uint32_t number) {
  qlog_Print("Region file %s ends inside region %u; the regions from there on are not compiled.\n", path,
             number);
}

}  // namespace

extern "C" int zor_OptRunBatch(const char* path) {
  qlibc_FILE* f = qlibc_fopen(path, "rb");
  if (f == nullptr) zor_Error(__FILE__, __LINE__, "Can't open file: %s\n", path);
  gZorOptStats = {};
  const bool phaseCost = option_IsInTrueList("phase_cost");
  if (phaseCost) {
    gPhaseCost.last_ = ThreadNs();
    const uint64_t a = ThreadNs();
    gPhaseCost.readCost_ = ThreadNs() - a;
    zor_OptSetPhaseObserver(CostObserver, nullptr);
  }
  qlibc_fseek(f, 0, QLIBC_SEEK_END);
  const int64_t size = qlibc_ftell(f);
  qlibc_fseek(f, 0, QLIBC_SEEK_SET);

  for (uint32_t number = 1; qlibc_ftell(f) < size; ++number) {
    uint32_t head[4];  // "RGN.", format, block count, code length
    if (!ReadWhole(f, head, 8)) {
      StopShort(path, number);
      break;
    }
    if (head[1] != kZorOptRawFormat) zor_Error("rdescr_rgndescr", __LINE__, "Unknown raw region descriptor format.\n");
    if (!ReadWhole(f, head + 2, 8)) {
      StopShort(path, number);
      break;
    }
    const uint64_t length = kZorOptRawHeaderBytes + uint64_t(head[2]) * kRdescrRawBlockBytes + head[3];
    // The record is checked against the file before its bytes are taken from the arena,
    // so a damaged count neither exhausts the arena nor reads past the file.
    if (length - kZorOptRawHeaderBytes > uint64_t(size - qlibc_ftell(f))) {
      StopShort(path, number);
      break;
    }
    if (length > kMemMaxRequest) {
      if (Selected(number)) zor_OptReportOutcome(number, {ZOR_OPT_REFUSED, "Region descriptor larger than any region."});
      qlibc_fseek(f, int64_t(length - kZorOptRawHeaderBytes), QLIBC_SEEK_CUR);
      continue;
    }
    mem_ResetArena();
    auto* record = static_cast<uint8_t*>(mem_Alloc(uint32_t(length)));
    qlibc_memcpy(record, head, kZorOptRawHeaderBytes);
    if (!ReadWhole(f, record + kZorOptRawHeaderBytes, length - kZorOptRawHeaderBytes)) {
      StopShort(path, number);
      break;
    }
    if (phaseCost) SinceLast();
    const rdescr_CutResult cut = zor_OptCutRawRegion(&gBatchRegion, number, record, length);
    mem_Free(record);
    if (!Selected(number)) continue;
    const uint64_t cutNs = phaseCost ? SinceLast() : 0;
    const uint32_t insnsBefore = gZorOptStats.guest_opers_num;
    gPhaseCost.next_ = 0;
    const zor_OptOutcome outcome = cut.ok()
        ? zor_OptCompileCutRegion(&gBatchRegion, kBatchRequestFlags, gBatchImage.image())
        : zor_OptOutcome{ZOR_OPT_REFUSED, cut.refusal_};
    zor_OptReportOutcome(number, outcome);
    if (phaseCost && cut.ok())
      PrintPhaseCost(number, head[3], cutNs, gZorOptStats.guest_opers_num - insnsBefore, outcome.compiled());
  }
  if (option_IsInTrueList("stats")) PrintStats();
  if (phaseCost) zor_OptSetPhaseObserver(nullptr, nullptr);
  return 0;
}
