#pragma once
// Phase dumps and listings: what a region looks like after each stage of its compilation,
// written to files of their own under the dump directory when dumps are on, and the
// generated code on the dump stream with "print_disasm". A guest block's own listing,
// armopt_PrintGuestBlock, sits with the block decoder (optimizer/intake/armopt_guestqir.h).
#include <stdint.h>

struct armir_Region;
struct qlibc_FILE;
struct qlog_Printer;
struct dcdarm_DecodedInstr;

// The phase marker every stage ends at. With --opt_dump it counts the phase and, unless the
// region or phase lists leave it out, writes "<opt_dump_dir>/RRR_PP_<phase>" (and, for the
// IR phases, the graph beside it with ".vcg"). A file that cannot be created is skipped.
void armopt_DumpPhase(armir_Region* region, const char* phase);

// The region's listings: its guest code block by block, the generated main code with the
// node headers where nodes start, and the compensation code with its CompCode entries.
void armopt_PrintGuestCode(const armir_Region* region, qlibc_FILE* out);
void armopt_PrintMainCode(const armir_Region* region, qlibc_FILE* out);
void armopt_PrintCompCode(const armir_Region* region, qlibc_FILE* out);

// One decoded ARM instruction whose word (or Thumb halfwords) lies at `at`, through the
// printer of its instruction set and class: a line "(0x...)\t<text>", or nothing for a word
// of no class.
void armopt_PrintArmInsn(const dcdarm_DecodedInstr* insn, qlog_Printer* printer, const uint8_t* at);
