// Phase dumps and listings: the files one small region leaves for each kind of phase against
// golden files (BLESS=1 refreshes them), the name, counter and filter rules over the whole
// sequence of phase markers, "print_disasm", a dump directory that cannot be written, the
// "phase_print" listing of decoded blocks, and the code listing's text against the cross
// objdump.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "dcd/dcdarm_iface.h"
#include "dcd/dcdarm_listing.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/tests/zt_qfx86.h"
#include "mapper/qbarm_state.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/armopt_dump.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/armopt_guestqir.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "option/option.h"
#include "optimizer/tests/zt_capture.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_golden.h"

namespace {

constexpr uint64_t kLoopAt = 0x401000;
constexpr uint64_t kPhantomAt = 0x402000;
constexpr uint32_t kRegion = 7;

// xor %eax,%eax; mov $3,%ecx; 1: add %ecx,%eax; dec %ecx; jnz 1b; ret
const std::vector<uint8_t> kLoop = {0x31, 0xc0, 0xb9, 0x03, 0x00, 0x00, 0x00, 0x01,
                                    0xc8, 0xff, 0xc9, 0x75, 0xfa, 0xc3};
// mov %rbx,%rax; ret, kept undecoded by the region.
const std::vector<uint8_t> kPhantom = {0x48, 0x89, 0xd8, 0xc3};

// Every phase marker of one region in the order the pipeline reaches them, the inner ones
// of register allocation and code generation included.
const char* const kMarkers[] = {
    "guest_code", "qir",        "qir_opt",    "armir_init", "ige",      "loop_tree", "flags_opt",
    "flags_expand", "du",       "qg2vreg",    "const_prop", "peephole", "bit_prop",  "rename",
    "ussi",       "lea_expr",   "cse",        "rse",        "dce",      "invup",     "move_to_cc",
    "memp",       "een",        "expand",     "cse_lits",   "ral_rename", "ral",     "ral_rse",
    "lin_code",   "ccral",      "gen_code"};
constexpr uint32_t kMarkerCount = sizeof kMarkers / sizeof kMarkers[0];
static_assert(kMarkerCount == 27 + 4);

void SetString(option_StringId id, const std::string& value) {
  option_StringEntry& e = gOptionStrings[id];
  snprintf(e.value, sizeof e.value, "%s", value.c_str());
  e.set = !value.empty();
}

void SetList(option_ListId id, std::initializer_list<const char*> elements) {
  option_ListEntry& l = gOptionLists[id];
  l.count = 0;
  for (const char* e : elements) strcpy(l.element[l.count++], e);
}

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class DumpTest : public zt::Test {
 protected:
  void SetUp() override {
    qfx86_InitHandlerTable();
    zt_SetThreadFlat(true);
    char tmpl[] = "/tmp/armopt_dumpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetOptions();
    gZorOptDumpStream = stream_.file();
    gZorOptUncreatableDumpReported = false;
  }
  void TearDown() override {
    pool_.release();
    if (built_) region_.releasePools();
    mem_ResetArena();
    ResetOptions();
    gZorOptDumpStream = qlibc_stdout;
    gZorOptUncreatableDumpReported = false;
    (void)!system(("rm -rf " + dir_).c_str());
  }
  static void ResetOptions() {
    gOptionBools[OPTION_ID_opt_dump].value = false;
    gOptionBools[OPTION_ID_phase_print].value = false;
    SetString(OPTION_ID_opt_dump_dir, "");
    SetString(OPTION_ID_dump_dir, "");
    SetList(OPTION_ID_opt_dump_rgn_list, {});
    SetList(OPTION_ID_opt_dump_phase_list, {});
    SetList(OPTION_ID_true_list, {});
    gZorOptDumpHeads.count_ = 0;
  }
  void DumpInto(const std::string& dir) {
    gOptionBools[OPTION_ID_opt_dump].value = true;
    SetString(OPTION_ID_opt_dump_dir, dir);
  }

  // The loop and the phantom block cut into region 7; the region IR is set up on it, still
  // without a graph (the state "guest_code" sees).
  void Cut() {
    context_ = zt_FreshRegion(kRegion);
    const rdescr_CutResult cut = zt_Cut(context_.get(), zt_Descriptor({zt_Block(kLoopAt, RDESCR_BLOCK_ENTRY, kLoop),
                                                                      zt_Block(kPhantomAt, RDESCR_BLOCK_UNDECODED, kPhantom)}));
    ASSERT_TRUE(cut.ok()) << cut.refusal_;
    region_.init(context_.get());
    built_ = true;
    pool_.init();
  }
  void Translate() { armopt_TranslateGuestToQir(&region_, 0, &pool_); }
  void RunAllMarkers() {
    for (const char* m : kMarkers) armopt_DumpPhase(&region_, m);
  }

  std::string dir_;
  zt_CaptureStream stream_;
  std::unique_ptr<rdescr_Region> context_;
  armir_Region region_{};
  armopt_QirPool pool_{};
  bool built_ = false;
};

std::string Section(const std::string& name, const std::string& text) { return "== " + name + "\n" + text + "\n"; }

TEST_F(DumpTest, GuestCodeAndQirPhasesMatchGolden) {
  Cut();
  DumpInto(dir_);
  // The dumps take nothing from the arena: with them on, a region can allocate exactly what
  // it can without.
  const uint64_t before = mem_ArenaUsed();
  armopt_DumpPhase(&region_, "guest_code");
  EXPECT_EQ(mem_ArenaUsed(), before);
  Translate();
  const uint64_t translated = mem_ArenaUsed();
  armopt_DumpPhase(&region_, "qir");
  armopt_DumpPhase(&region_, "qir_opt");
  EXPECT_EQ(mem_ArenaUsed(), translated);
  EXPECT_EQ(region_.phaseCounter_, 3u);
  EXPECT_EQ(FilesIn(dir_), (std::set<std::string>{"007_00_guest_code", "007_01_qir", "007_01_qir.vcg",
                                                  "007_02_qir_opt", "007_02_qir_opt.vcg"}));
  const std::string guest = ReadFile(dir_ + "/007_00_guest_code");
  EXPECT_NE(guest.find("Source disassembler for addr: 0x402000 (PhantomBB)\n"), std::string::npos) << guest;
  EXPECT_NE(guest.find("Source disassembler for addr: 0x401000\n"), std::string::npos) << guest;
  std::string text;
  for (const char* f : {"007_00_guest_code", "007_01_qir", "007_01_qir.vcg", "007_02_qir_opt"})
    text += Section(f, ReadFile(dir_ + "/" + f));
  EXPECT_EQ(ReadFile(dir_ + "/007_02_qir_opt.vcg"), ReadFile(dir_ + "/007_01_qir.vcg"));
  EXPECT_EQ(zt_CheckGolden(ZT_DUMP_GOLDEN_DIR "/qir_phases.txt", text), "");
  EXPECT_EQ(stream_.take(), "");
}

// An ARM-level phase: nodes with their opers and edge lines, one edge numbered past 999
// whose number field keeps four characters, an exit bound to its edge, and operands that
// carry compensation-code bindings.
TEST_F(DumpTest, ArmirPhaseListsNodesAndEdgesAsGolden) {
  Cut();
  armir_Cfg& g = region_.cfg_;
  auto node = [&]() {
    armir_Node* n = g.createNode();
    armir_Oper* begin = region_.createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    armir_Oper* end = region_.createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    begin->next_ = end;
    end->prev_ = begin;
    begin->node_ = end->node_ = n;
    n->first_ = begin;
    n->last_ = end;
    return n;
  };
  gArmirCurrentRegion = &region_;
  armir_Node* start = g.start_ = node();
  armir_Node* a = node();
  armir_Node* stop = g.stop_ = node();
  a->guestEntry_ = 1;
  g.createEdge(start, a, ARMIR_EDGE_FLOW);
  g.nextEdgeNumber_ = 12345;
  armir_Edge* out = g.createEdge(a, stop, ARMIR_EDGE_FLOW);
  armir_Reg v = region_.newVReg();
  armir_Oper* mov = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, nullptr, 0, v, a->last_);
  mov->guestAddr_ = kLoopAt;
  armir_Oper* exit = region_.createMcall(5, a->last_);
  exit->guestAddr_ = kLoopAt + 13;
  armir_Opnd* bound = region_.appendSrc(exit, v);
  bound->ccUsage_ = 2 | (0u << 16);
  armir_Region::linkUse(bound, mov);
  region_.appendSrc(exit, region_.makeLiteral(uint64_t(1) << 32))->ccUsage_ = 7;
  region_.attachCompCode(exit);
  out->oper_ = exit;
  exit->target_ = out;
  gArmirCurrentRegion = nullptr;

  DumpInto(dir_);
  region_.phaseCounter_ = 6;
  armopt_DumpPhase(&region_, "flags_opt");
  const std::string dump = ReadFile(dir_ + "/007_06_flags_opt");
  EXPECT_NE(dump.find("{EDGE 1234" + std::string(11, ' ') + "[STOP NODE 2] SRC: " + std::to_string(exit->ident_) + "\n"),
            std::string::npos) << dump;
  EXPECT_NE(dump.find("{EDGE 0}" + std::string(2 + 11, ' ') + "[NODE 1] SRC:\n"), std::string::npos) << dump;
  const std::string text = Section("007_06_flags_opt", dump) +
                           Section("007_06_flags_opt.vcg", ReadFile(dir_ + "/007_06_flags_opt.vcg"));
  EXPECT_EQ(zt_CheckGolden(ZT_DUMP_GOLDEN_DIR "/armir_phase.txt", text), "");
}

// Region 7 with the phase list "cse": the counter runs through every marker, the filtered
// ones and the inner ones of register allocation and code generation too, so the one
// listed phase is number 16. The region list filters the same way, and without --opt_dump
// nothing is written or counted.
TEST_F(DumpTest, NamesCountEveryMarkerWhateverTheFilters) {
  struct Case {
    bool dump;
    std::initializer_list<const char*> regions;
    std::initializer_list<const char*> phases;
    std::set<std::string> files;
    uint32_t counter;
  } cases[] = {
      {true, {}, {"cse"}, {"007_16_cse", "007_16_cse.vcg"}, kMarkerCount},
      {true, {"3", "5-8"}, {"cse"}, {"007_16_cse", "007_16_cse.vcg"}, kMarkerCount},
      {true, {"8", "1-6"}, {"cse"}, {}, kMarkerCount},
      {true, {}, {"guest_code", "ral", "gen_code", "cs"}, {"007_00_guest_code", "007_26_ral", "007_26_ral.vcg", "007_30_gen_code"}, kMarkerCount},
      {false, {}, {}, {}, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    Cut();
    const std::string dir = dir_ + "/case" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (c.dump) DumpInto(dir);
    SetList(OPTION_ID_opt_dump_rgn_list, c.regions);
    SetList(OPTION_ID_opt_dump_phase_list, c.phases);
    armopt_DumpPhase(&region_, kMarkers[0]);
    Translate();
    for (uint32_t m = 1; m < kMarkerCount; ++m) armopt_DumpPhase(&region_, kMarkers[m]);
    EXPECT_EQ(FilesIn(dir), c.files);
    EXPECT_EQ(region_.phaseCounter_, c.counter);
    pool_.release();
    region_.releasePools();
    built_ = false;
    ResetOptions();
  }
  EXPECT_EQ(stream_.take(), "");
}

// A directory that does not exist: every marker still counts, no file is written, and the
// dump stream says so once. The block listings of "phase_print" share the one report.
TEST_F(DumpTest, UncreatableDumpFilesAreReportedOnceAndSkipped) {
  Cut();
  const std::string missing = dir_ + "/no/such/dir";
  DumpInto(missing);
  armopt_DumpPhase(&region_, kMarkers[0]);
  Translate();
  for (uint32_t m = 1; m < kMarkerCount; ++m) armopt_DumpPhase(&region_, kMarkers[m]);
  EXPECT_EQ(region_.phaseCounter_, kMarkerCount);
  EXPECT_EQ(stream_.take(), "Can't create dump file " + missing +
                                "/007_00_guest_code: dump files that cannot be created are skipped.\n");
  EXPECT_EQ(FilesIn(dir_), std::set<std::string>{});

  gZorOptUncreatableDumpReported = false;
  gOptionBools[OPTION_ID_opt_dump].value = false;
  gOptionBools[OPTION_ID_phase_print].value = true;
  SetString(OPTION_ID_dump_dir, missing);
  const std::string listing = zt_Capture([&](qlibc_FILE* f) { armopt_PrintGuestCode(&region_, f); });
  EXPECT_NE(listing.find("Source disassembler for addr: 0x401007\n"), std::string::npos) << listing;
  EXPECT_EQ(stream_.take(), "Can't create dump file " + missing +
                                "/401000._______.0.source: dump files that cannot be created are skipped.\n");
}

// A file name past 127 characters is not cut into another file's name.
TEST_F(DumpTest, OverLongNamesAreNotCut) {
  Cut();
  DumpInto(dir_);
  const std::string phase(130, 'p');
  armopt_DumpPhase(&region_, phase.c_str());
  EXPECT_EQ(FilesIn(dir_), std::set<std::string>{});
  EXPECT_EQ(region_.phaseCounter_, 1u);
  EXPECT_NE(stream_.take().find("Can't create dump file " + dir_ + "/007_00_ppp"), std::string::npos);
}

// "phase_print" lists every decoded block whose address is a --bb= head in a file of its
// own; the other blocks get none.
TEST_F(DumpTest, PhasePrintListsTheHeadBlocks) {
  Cut();
  gOptionBools[OPTION_ID_phase_print].value = true;
  SetString(OPTION_ID_dump_dir, dir_);
  gZorOptDumpHeads.count_ = 1;
  gZorOptDumpHeads.addrs_[0] = kLoopAt + 7;
  Translate();
  EXPECT_EQ(FilesIn(dir_), std::set<std::string>{"401007._______.0.source"});
  const std::string text = ReadFile(dir_ + "/401007._______.0.source");
  EXPECT_EQ(text.rfind("Source disassembler\nBlock addr: 0x401007\n", 0), 0u) << text;
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, 2 + 3) << text;  // add, dec, jnz
}

// ---- The code listing -------------------------------------------------------------------

// Main code of two nodes and the compensation code of three exits, as the code generator
// leaves them: words of classes the listing prints and one word of no class (an
// unallocated encoding, standing for a literal).
constexpr uint32_t kMainWords[] = {0x8b020020, 0xcb0600a4, 0xf9400461, 0x9ac20c20,
                                   0x80000000, 0x1e622820, 0xd65f03c0};
constexpr uint32_t kCompWords[] = {0xf9000260, 0xd65f03c0, 0x8a020020, 0xd65f03c0};
constexpr uint32_t kNoClassWordAt = 4 * 4;

class ListingTest : public DumpTest {
 protected:
  void Fill() {
    Cut();
    rgnacq_CompiledRegion* image = buffer_->image();
    zor_OptInitImage(image, 0);
    uint8_t* base = buffer_->bytes_;
    memcpy(base + image->mainOffset_, kMainWords, sizeof kMainWords);
    image->mainLength_ = image->mainCapacity_ = sizeof kMainWords;
    image->compOffset_ = image->mainOffset_ + image->mainLength_;
    memcpy(base + image->compOffset_, kCompWords, sizeof kCompWords);
    image->compLength_ = image->compCapacity_ = sizeof kCompWords;
    image->compCodeOffset_ = image->compOffset_ + image->compLength_;
    const qbarm_CompCodeEntry entries[] = {
        {4, 0, 8, {}, kLoopAt + 7},
        {12, 0 | 0x80000000u, 8, {}, 0},
        {20, 8, 8, {}, kLoopAt + 13},
    };
    memcpy(base + image->compCodeOffset_, entries, sizeof entries);
    image->compCodeCount_ = 3;
    // Two nodes whose code starts at 0 and 12; START and STOP lie at 0 and past the end.
    armir_Cfg& g = region_.cfg_;
    g.start_ = g.createNode();
    armir_Node* a = g.createNode();
    armir_Node* b = g.createNode();
    g.stop_ = g.createNode();
    a->guestEntry_ = 1;
    a->guestAddr_ = 0;
    b->guestAddr_ = 12;
    g.start_->guestAddr_ = 0;
    g.stop_->guestAddr_ = sizeof kMainWords;
    region_.image_ = image;
  }
  std::unique_ptr<zor_OptImageBuffer> buffer_{new zor_OptImageBuffer()};
};

TEST_F(ListingTest, GenCodeListsMainAndCompCodeAsGolden) {
  Fill();
  DumpInto(dir_);
  region_.phaseCounter_ = 30;
  armopt_DumpPhase(&region_, "gen_code");
  EXPECT_EQ(FilesIn(dir_), std::set<std::string>{"007_30_gen_code"});
  const std::string text = ReadFile(dir_ + "/007_30_gen_code");
  EXPECT_EQ(zt_CheckGolden(ZT_DUMP_GOLDEN_DIR "/gen_code.txt", text), "");
  // The word of no class has no line, and leaves no line half-written.
  char at[8];
  snprintf(at, sizeof at, "%04x: ", kNoClassWordAt);
  EXPECT_EQ(text.find(at), std::string::npos) << text;
  EXPECT_EQ(stream_.take(), "");
}

TEST_F(ListingTest, PrintDisasmPrintsWithoutDumps) {
  Fill();
  SetList(OPTION_ID_true_list, {"stats", "print_disasm"});
  RunAllMarkers();
  EXPECT_EQ(region_.phaseCounter_, 0u);
  EXPECT_EQ(FilesIn(dir_), std::set<std::string>{});
  const std::string printed = stream_.take();
  const std::string listing = zt_Capture([&](qlibc_FILE* f) {
    armopt_PrintMainCode(&region_, f);
    armopt_PrintCompCode(&region_, f);
  });
  EXPECT_EQ(printed, "Disasm for 0000000000401000_7_region ...\n" + listing);
}

// objdump's text for a word, its immediates in decimal.
std::map<uint32_t, std::string> ObjdumpTexts(const std::vector<uint32_t>& words, const std::string& dir) {
  const std::string bin = dir + "/words.bin";
  FILE* f = fopen(bin.c_str(), "wb");
  fwrite(words.data(), 4, words.size(), f);
  fclose(f);
  const std::string cmd = std::string(ZT_AARCH64_OBJDUMP) + " -D -b binary -m aarch64 " + bin;
  FILE* p = popen(cmd.c_str(), "r");
  std::map<uint32_t, std::string> out;
  if (p == nullptr) return out;
  char line[512];
  const std::regex row(R"(^\s*[0-9a-f]+:\s+([0-9a-f]{8})\s+(.*?)\s*$)");
  const std::regex hex(R"(#0x([0-9a-f]+))");
  while (fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string text = m[2].str();
    std::string canon;
    std::sregex_iterator it(text.begin(), text.end(), hex), end;
    size_t last = 0;
    for (; it != end; ++it) {
      canon += text.substr(last, size_t(it->position()) - last) + "#" + std::to_string(std::stoull((*it)[1].str(), nullptr, 16));
      last = size_t(it->position() + it->length());
    }
    canon += text.substr(last);
    out[uint32_t(std::stoul(m[1].str(), nullptr, 16))] = canon;
  }
  pclose(p);
  return out;
}

// The disassembly of every listed word is what the cross objdump says of it.
TEST_F(ListingTest, ListedTextsAreObjdumpsTexts) {
  Fill();
  const std::string listing = zt_Capture([&](qlibc_FILE* f) {
    armopt_PrintMainCode(&region_, f);
    armopt_PrintCompCode(&region_, f);
  });
  std::vector<uint32_t> words(std::begin(kMainWords), std::end(kMainWords));
  words.insert(words.end(), std::begin(kCompWords), std::end(kCompWords));
  const std::map<uint32_t, std::string> oracle = ObjdumpTexts(words, dir_);
  ASSERT_FALSE(oracle.empty()) << "no output from " << ZT_AARCH64_OBJDUMP;
  const std::regex line(R"(^(?:[0-9a-f]{4}: |      )\(0x([0-9a-f]{8})\)\t(.*)$)");
  std::istringstream in(listing);
  std::string l;
  int compared = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const uint32_t word = uint32_t(std::stoul(m[1].str(), nullptr, 16));
    ASSERT_TRUE(oracle.count(word)) << l;
    // An instruction without operands keeps the tab after its mnemonic.
    std::string ours = m[2].str();
    while (!ours.empty() && (ours.back() == '\t' || ours.back() == ' ')) ours.pop_back();
    EXPECT_EQ(ours, oracle.at(word)) << l;
    ++compared;
  }
  EXPECT_EQ(compared, int(sizeof kMainWords / 4 + sizeof kCompWords / 4) - 1);  // all but the no-class word
}

// One instruction through the printer of its record's instruction set: A64 words, and A32,
// 16-bit and 32-bit Thumb code printed as the AArch32 listing prints the same bytes.
TEST(ArmInsn, PrintsThroughTheTableOfTheRecordsSet) {
  struct Case {
    uint32_t arch;
    bool thumb;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {kDcdarmArchA64, false, {0x20, 0x00, 0x02, 0x8b}},  // add x0, x1, x2
      {kDcdarmArchA64, false, {0x00, 0x00, 0x00, 0x80}},  // no class: no line
      {kDcdarmArchA32, false, {0x10, 0x40, 0x2d, 0xe9}},  // push {r4,r14}
      {kDcdarmArchA32, false, {0x02, 0x0b, 0x31, 0xee}},  // vadd.f64 d0, d1, d2
      {kDcdarmArchA32, true, {0x04, 0xbf}},               // itt eq
      {kDcdarmArchA32, true, {0x31, 0xee, 0x02, 0x0b}},   // vadd.f64 d0, d1, d2
  };
  for (const Case& c : cases) {
    std::string want;
    if (c.arch == kDcdarmArchA64) {
      want = zt_Capture([&](qlibc_FILE* f) {
        qlog_Printer p(f);
        dcdarm_PrintListing(0, 4, c.bytes.data(), &p);
      });
    } else {
      want = zt_Capture([&](qlibc_FILE* f) {
        qlog_Printer p(f);
        dcdarm_PrintListingAArch32(0, uint32_t(c.bytes.size()), c.bytes.data(), c.thumb, &p);
      });
    }
    ASSERT_GE(want.size(), 2u);
    want = want.substr(1, want.size() - 2);  // the listing's framing lines
    const std::string got = zt_Capture([&](qlibc_FILE* f) {
      qlog_Printer p(f);
      dcdarm_DecodingContext context{};
      dcdarm_DecodedInstr d{};
      dcdarm_PrepareRecord(&d, c.arch, c.thumb, &context);
      dcdarm_DecodeInstruction(&d, c.bytes.data());
      armopt_PrintArmInsn(&d, &p, c.bytes.data());
      p.flush();
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.empty(), c.bytes == std::vector<uint8_t>({0x00, 0x00, 0x00, 0x80}));
  }
}

}  // namespace
