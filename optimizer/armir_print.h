#pragma once
// Text forms of the armir: one line per oper, node header lines, the per-node listings and
// the graph in VCG form. Every printer writes to the stream its caller passes and never fails:
// a field it cannot name prints as text beginning with "Unk".
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "optimizer/armir.h"

struct qlibc_FILE;
struct armir_Node;
struct armir_Cfg;
struct armir_Region;

// Operand text buffers hold at most 30 characters and a NUL.
constexpr size_t kArmirTextSize = 32;

// snprintf with room for size - 2 characters and a NUL always at buf[size - 1]; returns the
// length the whole text would have had.
int armir_Printf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Operand printers, each into a kArmirTextSize buffer: any text; a register word (kind name
// and index, a literal as its value); a source operand with its compensation-code binding.
int armir_PrintTextOut(const armir_Region* region, char* buf, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int armir_PrintLiteral(const armir_Region* region, char* buf, armir_Reg reg);
int armir_PrintOperand(const armir_Region* region, char* buf, const armir_Oper* oper,
                       const armir_Opnd* opnd);

// One oper line of an oper outside compensation code.
void armir_PrintOper(qlibc_FILE* out, const armir_Oper* oper);
// The node's phis (then an empty line when there were any) and its opers begin to end.
void armir_PrintNodeCode(qlibc_FILE* out, const armir_Node* node);
// "[NODE n] LOOP m HEAD" and the like.
void armir_PrintNode(qlibc_FILE* out, const armir_Node* node);

// Prints what a VCG node shows inside it.
// The node's QIR code, when it has any: the text hook of the graph dumps of QIR phases.
void armir_PrintNodeQir(qlibc_FILE* out, const armir_Node* node);
using armir_VcgTextHook = void (*)(qlibc_FILE* out, const armir_Node* node, void* cookie);
// The graph in VCG form; full adds the dominator and loop trees.
void armir_DumpCfgVcg(qlibc_FILE* out, const armir_Cfg* cfg, armir_VcgTextHook hook,
                      void* cookie, bool full);
