#pragma once
// Code-quality figures of the region compiler over named cases (the kernels and a chosen set
// of corpus instructions, each a region of its own): the oper count after every pipeline
// stage that has a body, and the AArch64 words of the region's main code, its compensation
// code and each loop body, in the block mapper's image of the same guest code (the baseline)
// and in zoropt's. The report is kept as a golden file (region_quality_test) and printed by
// tools/regionquality; its diff is what a change of the pipeline removed or added.
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "optimizer/driver/zor_opt_pipeline.h"

struct zt_QualityCase {
  std::string kind;  // "kernel" or "corpus"
  std::string name;
  uint64_t addr;
  std::vector<uint8_t> bytes;
};

struct zt_QualityStage {
  std::string name;
  bool qir;         // a QIR stage: opers counts the live QIR opers
  uint32_t opers;   // armir opers between each node's begin and end
  uint32_t phis;
  uint32_t cc;      // opers in compensation code
};

struct armir_Node;

struct zt_QualityLoop {
  uint64_t head;  // the head's guest address
  uint32_t depth;
  uint32_t nodes;
  std::set<uint64_t> insns;  // guest instructions of its nodes, nested loops' included
  uint32_t mapperWords;
  // zoropt's main code of the loop's nodes: from each node's code offset to the next
  // emitted node's (padding before a node counts to the one before it); stubs behind the
  // last node are not a node's.
  uint32_t zoroptWords;
  // In its nodes after "flags_expand" and after "ral_rse": the opers, the calls of the
  // flag-materialising macrocalls and the stores into flag bytes (each runs at most once
  // per iteration; the report prints the last two after "flags_expand" only).
  struct Flags {
    bool seen = false;
    uint32_t opers = 0, calls = 0, stores = 0;
  } afterExpand, afterAlloc;
  // After code generation, the branches, cbranches, leaves and cleaves left in its nodes:
  // what one pass through a single-path body executes (layout turns some into fall-throughs).
  bool branchesSeen = false;
  uint32_t branches = 0;
  std::set<const armir_Node*> members;  // its nodes, nested loops' included
  // One iteration: the cheapest way round from the head back to it through its nodes in
  // zoropt's code (the fewest words). Its guest instructions, the mapper's words of them and
  // zoropt's words of its nodes; pathSeen when code generation found such a path.
  bool pathSeen = false;
  uint32_t pathNodes = 0, pathInsns = 0, pathMapperWords = 0, pathZoroptWords = 0;
  std::set<uint64_t> pathGuest;
  // The opers of its nodes after each stage with a body from the loop tree on.
  std::vector<std::pair<std::string, uint32_t>> stageOpers;
  // With ZT_QUALITY_LISTING: its nodes' listing after code generation and their code's
  // offsets in zoropt's main code; the mapper's words of its instructions.
  std::string listing;
  std::vector<std::pair<uint32_t, uint32_t>> codeRanges;
  std::string mapperListing;
};

struct zt_QualityResult {
  std::string outcome;  // "compiled" or the reason the region was given up
  std::string problem;  // the first consistency problem and its stage; empty when clean
  uint32_t guestInsns = 0;
  uint32_t nodes = 0;
  std::vector<zt_QualityStage> stages;
  std::vector<zt_QualityLoop> loops;
  // After register allocation, the fills (loads of slots, recomputed constants) and spills
  // (stores to slots) it left, how many it made (its armral_spillfill count, before the
  // home-slot clean-up), and the first thing the allocation oracle found wrong.
  bool allocated = false;
  uint32_t fills = 0, spills = 0, made = 0;
  std::string allocFault;
  bool mapped = false;  // the block mapper translated the code
  uint32_t mapperMain = 0, mapperComp = 0;
  bool compiled = false;  // zoropt compiled it: its image's words follow
  uint32_t zoroptMain = 0, zoroptComp = 0;
  std::vector<uint8_t> zoroptCode;  // its main code
};

// The kernels in the order of their records, then the corpus instructions of the chosen list.
// False with a reason when a records file, the program or a listed instruction is missing.
bool zt_QualityCases(std::vector<zt_QualityCase>* cases, std::string* error);

// Compiles the case's region (one raw block from its address) through the whole pipeline
// with the consistency check after every marker, and maps the same code with the block
// mapper. Runs on a thread block (the front end reads the thread's mode).
zt_QualityResult zt_MeasureRegion(const zt_QualityCase& c);

// A phase observer zt_CompileRegion calls after its own checks (null: none).
void zt_SetCompilePhaseObserver(zor_OptPhaseObserver observer, void* cookie);

// Guest code [addr, addr + bytes) as one region with its entry at addr, compiled by zoropt's
// pipeline into image; ranges and copy are what zoropt sends with it. The empty string when
// compiled, else the refusal (or why it was not cut). `flags` are the block's RDESCR_BLOCK_*
// (1: an entry; 3: every loop head an entry too).
struct zor_OptImageBuffer;
struct rgnacq_GuestRange;
std::string zt_CompileRegion(uint64_t addr, const std::vector<uint8_t>& bytes, zor_OptImageBuffer* image,
                             std::vector<rgnacq_GuestRange>* ranges, std::vector<uint8_t>* copy,
                             uint32_t flags = 1);
// The same for a descriptor of several blocks, in the given order, as the profiler writes
// one from the translations it collected (they may overlap: a trace may start inside
// another's block). A block's bytes are read from `bytes`, or from guest memory at its
// address when null.
struct zt_CompileBlock {
  uint64_t first;
  uint32_t length;
  uint32_t flags;
  const uint8_t* bytes = nullptr;
};
// `trueList`, when given, is the --true= list (comma-separated) of this compilation alone, in
// place of ZT_OPT_TRUE's.
std::string zt_CompileRegionBlocks(const std::vector<zt_CompileBlock>& blocks, zor_OptImageBuffer* image,
                                   std::vector<rgnacq_GuestRange>* ranges, std::vector<uint8_t>* copy,
                                   const char* trueList = nullptr);

// The case's section of the report.
std::string zt_QualityReport(const zt_QualityCase& c, const zt_QualityResult& r);

// The table closing the report: per loop of every kernel, the instructions one iteration
// runs (its cheapest path round the head) as x86 instructions, the mapper's words and
// zoropt's, with the loops where zoropt's are more than the mapper's marked "WORSE".
std::string zt_QualityLoopTable(const std::vector<zt_QualityCase>& cases, const std::vector<zt_QualityResult>& results);
