#pragma once
// Phase dumps and listings: what a region looks like after each stage of its compilation,
// written to files of their own under the dump directory when dumps are on, and the
// generated code on standard output with "print_disasm".
#include <stdint.h>

struct armir_Region;
struct qlibc_FILE;

// The phase marker every stage ends at.
void armopt_DumpPhase(armir_Region* region, const char* phase);

// The region's listings: its guest code block by block, the generated main code and the
// compensation code with their CompCode entries.
void armopt_PrintGuestCode(const armir_Region* region, qlibc_FILE* out);
void armopt_PrintMainCode(const armir_Region* region, qlibc_FILE* out);
void armopt_PrintCompCode(const armir_Region* region, qlibc_FILE* out);
