#pragma once
// zoropt's process-wide tables: the host registers that hold guest registers in compiled
// regions, the host condition that stands for an x86 condition after a host cmp, cmn or
// tst, the statistics counters and the guest head addresses whose listings the dumps print.
// The register map and the condition maps are constant, so they are compile-time data here,
// checked against the QIR tables they index, rather than filled at start-up.
#include <stdint.h>

#include "ir/qir_tables.h"

// ---- Guest registers held in host registers -----------------------------------------------

struct zor_OptGuestHostRegMap {
  int32_t host_[kQirGuestRegCount];  // AArch64 general register number, or -1
};

// Guest registers in the order they are given host registers: the first eleven take x19 to
// x29 (host mask 0x3ff80000, lowest first), the next seven x17 down to x11 (mask 0x3f800,
// highest first); the instruction pointer always lives in x18.
inline constexpr qir_GuestReg kZorOptPinnedGuestRegs[] = {
    QIR_QG_FLAGS_ARG1, QIR_QG_FLAGS_ARG2, QIR_QG_RAX, QIR_QG_RDX, QIR_QG_RSP, QIR_QG_RDI,
    QIR_QG_RSI,        QIR_QG_RCX,        QIR_QG_RBX, QIR_QG_RBP, QIR_QG_R8,  QIR_QG_R9,
    QIR_QG_R10,        QIR_QG_R11,        QIR_QG_R12, QIR_QG_R13, QIR_QG_R14, QIR_QG_R15};
constexpr uint32_t kZorOptPinnedLowCount = 11;  // x19..x29
constexpr int32_t kZorOptEipHostReg = 18;

constexpr zor_OptGuestHostRegMap zor_OptBuildGuestHostRegs() {
  zor_OptGuestHostRegMap m{};
  for (int32_t& r : m.host_) r = -1;
  uint32_t i = 0;
  for (qir_GuestReg g : kZorOptPinnedGuestRegs) {
    m.host_[g] = i < kZorOptPinnedLowCount ? int32_t(19 + i) : int32_t(17 - (i - kZorOptPinnedLowCount));
    ++i;
  }
  m.host_[QIR_QG_EIP] = kZorOptEipHostReg;
  return m;
}

inline constexpr zor_OptGuestHostRegMap kZorOptGuestHostRegMap = zor_OptBuildGuestHostRegs();
// The one table under both of its names: the code generator's and the driver's.
inline constexpr const int32_t (&gZorOptGuestHostRegs)[kQirGuestRegCount] = kZorOptGuestHostRegMap.host_;
inline constexpr const int32_t (&gZorOptGuestRegHostMap)[kQirGuestRegCount] = kZorOptGuestHostRegMap.host_;

namespace zor_opt_detail {
struct GuestHost {
  qir_GuestReg guest;
  int32_t host;
};
// Every guest register that has a host register; all others have none.
inline constexpr GuestHost kExpectedPins[] = {
    {QIR_QG_FLAGS_ARG1, 19}, {QIR_QG_FLAGS_ARG2, 20}, {QIR_QG_RAX, 21}, {QIR_QG_RDX, 22},
    {QIR_QG_RSP, 23},        {QIR_QG_RDI, 24},        {QIR_QG_RSI, 25}, {QIR_QG_RCX, 26},
    {QIR_QG_RBX, 27},        {QIR_QG_RBP, 28},        {QIR_QG_R8, 29},  {QIR_QG_R9, 17},
    {QIR_QG_R10, 16},        {QIR_QG_R11, 15},        {QIR_QG_R12, 14}, {QIR_QG_R13, 13},
    {QIR_QG_R14, 12},        {QIR_QG_R15, 11},        {QIR_QG_EIP, 18}};
constexpr bool GuestHostMapIsExpected() {
  uint32_t pinned = 0;
  uint32_t hostUsed = 0;
  for (int32_t h : gZorOptGuestHostRegs) {
    if (h == -1) continue;
    if (h < 11 || h > 29 || (hostUsed & (1u << h)) != 0) return false;  // one guest per host
    hostUsed |= 1u << h;
    ++pinned;
  }
  if (pinned != sizeof kExpectedPins / sizeof kExpectedPins[0]) return false;
  for (const GuestHost& p : kExpectedPins)
    if (gZorOptGuestHostRegs[p.guest] != p.host) return false;
  return true;
}
}  // namespace zor_opt_detail
static_assert(zor_opt_detail::GuestHostMapIsExpected());
static_assert(QIR_QG_FLAGS_ARG1 == 20 && QIR_QG_FLAGS_ARG2 == 21 && QIR_QG_EIP == 17);
static_assert(gZorOptGuestHostRegs[QIR_QG_RAX] == 21 && gZorOptGuestHostRegs[QIR_QG_FPSR_TOP] == -1);

// ---- Host conditions after a host compare ---------------------------------------------------

// AArch64 condition codes (eq 0 ... le 13) and the entry for "no single host condition".
constexpr uint32_t kZorOptNoHostCond = 16;
constexpr uint32_t kZorOptFlagCondMapSize = 32;

// Indexed by a QIR condition (x86 conditions 0-15, AArch64 ones 16-29): the AArch64
// condition that evaluates it after a host cmp (row 0: x86 subtraction, carry inverted),
// cmn (row 1: addition) or tst (row 2: logic), or kZorOptNoHostCond.
inline constexpr uint32_t gZorOptFlagCondMaps[3][kZorOptFlagCondMapSize] = {
    {0, 1, 6, 7, 4, 5, 3, 2, 8, 9, 11, 10, 12, 13, 16, 16,
     0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0},
    {0, 1, 6, 7, 4, 5, 2, 3, 16, 16, 11, 10, 12, 13, 16, 16,
     0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0},
    {0, 1, 16, 16, 4, 5, 16, 16, 1, 0, 4, 5, 16, 16, 16, 16,
     16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 0, 0},
};
// The same rows under the names the flags expansion uses.
inline constexpr const uint32_t (&kFlagsCondAfterSub)[kZorOptFlagCondMapSize] = gZorOptFlagCondMaps[0];
inline constexpr const uint32_t (&kFlagsCondAfterAdd)[kZorOptFlagCondMapSize] = gZorOptFlagCondMaps[1];
inline constexpr const uint32_t (&kFlagsCondAfterTest)[kZorOptFlagCondMapSize] = gZorOptFlagCondMaps[2];

namespace zor_opt_detail {
// A condition and its negation map to a host condition and its negation (AArch64 codes
// pair up as 2k, 2k+1), or both to none; the AArch64 conditions map to themselves after
// cmp and cmn. Checked against the QIR condition table, which the maps are indexed by.
constexpr bool FlagCondMapIsConsistent(const uint32_t (&map)[kZorOptFlagCondMapSize], bool armIdentity) {
  for (uint32_t c = 0; c < kQirCondCount; ++c) {
    const uint32_t n = kQirConds[c].negation_;
    const bool none = map[c] == kZorOptNoHostCond;
    if (none != (map[n] == kZorOptNoHostCond)) return false;
    if (!none && (map[c] > 13 || map[n] != (map[c] ^ 1))) return false;
    if (armIdentity && c >= kQirFirstArmCond && map[c] != c - kQirFirstArmCond) return false;
  }
  return map[30] == 0 && map[31] == 0;
}
}  // namespace zor_opt_detail
static_assert(kQirCondCount == 30 && kQirFirstArmCond == 16);
static_assert(zor_opt_detail::FlagCondMapIsConsistent(kFlagsCondAfterSub, true));
static_assert(zor_opt_detail::FlagCondMapIsConsistent(kFlagsCondAfterAdd, true));
static_assert(zor_opt_detail::FlagCondMapIsConsistent(kFlagsCondAfterTest, false));
// Where subtraction and addition differ: the carry (inverted after cmp) and "above".
static_assert(kFlagsCondAfterSub[QIR_COND_C_X86] == 3 && kFlagsCondAfterAdd[QIR_COND_C_X86] == 2);
static_assert(kFlagsCondAfterSub[QIR_COND_A_X86] == 8 && kFlagsCondAfterAdd[QIR_COND_A_X86] == 16);
// After tst, "above" is "not zero" (CF is 0) and "less" is "minus" (OF is 0).
static_assert(kFlagsCondAfterTest[QIR_COND_A_X86] == 1 && kFlagsCondAfterTest[QIR_COND_L_X86] == 4);

// ---- Statistics ----------------------------------------------------------------------------

// Counted by the stages; batch mode zeroes and prints them, service mode never does.
struct zor_OptStats {
  uint32_t guest_opers_num;
  uint32_t leaexpr_sc2lsl_num;
  uint32_t leaexpr_sc2lsl_opers;
  uint32_t cse_before_opers_num;
  uint32_t cse_deleted_opers_num;
  uint32_t cse_changed_to_move_num;
  uint32_t cse_hard_analysis_num;
  uint32_t movcc_before_opers_num;
  uint32_t movcc_deleted_opers_num;
  uint32_t movcc_sink_num;
  uint32_t memp_ldr;
  uint32_t memp_str;
  uint32_t memp_ldria;
  uint32_t memp_strdb;
  uint32_t armral_spillfill;
  uint32_t gencode_armir_opers_num;
};
static_assert(sizeof(zor_OptStats) == 16 * 4);
extern zor_OptStats gZorOptStats;

// ---- Dumps ---------------------------------------------------------------------------------

// Guest head addresses whose listings the dumps print (the non-zero values of --bb=, read
// as hexadecimal); at most one per list element.
constexpr uint32_t kZorOptMaxDumpHeads = 50;
struct zor_OptDumpHeads {
  uint32_t count_;
  uint64_t addrs_[kZorOptMaxDumpHeads];
};
extern zor_OptDumpHeads gZorOptDumpHeads;

// The dump stream: where the statistics, the stages' verbose logs, "print_disasm" and the
// dumps' own complaints go. Standard output; tests point it elsewhere.
struct qlibc_FILE;
extern qlibc_FILE* gZorOptDumpStream;
// A dump file that cannot be created is skipped; the first such file of the process is
// reported on the dump stream, the rest are skipped silently so that a missing directory
// does not bury the stream under one line per phase and region.
void zor_OptReportUncreatableDump(const char* path);
extern bool gZorOptUncreatableDumpReported;
// Whether "gen_code" emits the region's code. zoropt itself keeps answering every region "no
// code generator" until the runtime installs and runs what the generator makes in every
// case (a program's regions compiled at start can fail to install, and in the image's python3
// a region's completion code can still end in an illegal instruction); the region harness
// sets it and runs the generated code against the CPU.
extern bool gZorOptGenerateCode;
