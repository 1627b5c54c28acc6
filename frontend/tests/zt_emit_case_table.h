#pragma once
// The instructions the arithmetic-emitter tests run: bytes, mode and how the emitters are
// driven for each. Plain data with no front-end dependency, so the host program that runs
// the same instructions on the real CPU reads the same table; the inputs of every round
// are derived from the case and round numbers on both sides.
#include <stdint.h>

#include "ir/qir_tables.h"

namespace zt_emit {

// How a case calls the emitters (the handler pattern it stands for).
enum Driver {
  kRmw,           // r/m op= source (register G operand or immediate); LOCK: atomic
  kAdcRmw,        // adc r/m, source
  kSbbRmw,        // sbb r/m, source
  kAdcSbbReg,     // adc/sbb reg, r/m: the register core, then the merge
  kAdcSbbAcc,     // adc/sbb al/ax/eax/rax, imm
  kXorOrReg,      // xor/or reg, r/m on the merge path
  kXorOrAccDirect,  // xor/or accumulator, imm on the whole rax
  kAddReg,        // add reg, r/m through qfx86_EmitAddFlags
  kAddAcc,        // add accumulator, imm: result in rax, merged when narrow
  kAluAcc,        // and/sub accumulator, imm through qfx86_EmitAluFlags, merged when narrow
  kAluReg,        // and/sub reg, r/m through qfx86_EmitAluFlags, then the merge
  kReadRmOperand,  // the r/m operand at the operand size
  kReadRmZext,    // the r/m operand zero-extended
  kPopLoad,       // the stack-top load into a new V
  kStringStep,    // the negated string step
  kMcallSyncIp,   // a runtime call of macrocall `op` with the r/m address as argument
};

struct Case {
  const char* what;
  uint32_t mode;  // the decoder's mode word: k64, k32, k16
  bool flat;
  uint8_t bytes[15];
  uint32_t len;
  Driver driver;
  uint32_t op;  // 32-bit ALU opcode, or the macrocall id of kMcallSyncIp
  // Runs on the real CPU too: its memory operand, if any, is [rbx], [rbx+disp],
  // [rbx+rcx*scale+disp] or [rdi+disp], which the sandbox provides.
  bool native;
};


// The decoder's mode words for 64-, 32- and 16-bit code (checked against the decoder's own
// constants where both are seen).
constexpr uint32_t k64 = 0x8030, k32 = 0x30, k16 = 0;

// The listing cases: every emitter, each operand size, register and memory destinations,
// immediates that fit 16 bits and those that do not, and the LOCK forms (listed under both
// atomic routes).
inline constexpr Case kCases[] = {
    // r/m op= source, no LOCK.
    {"add al, bl", k64, true, {0x00, 0xD8}, 2, kRmw, QIR_ADD32, true},
    {"add ax, bx", k64, true, {0x66, 0x01, 0xD8}, 3, kRmw, QIR_ADD32, true},
    {"add eax, ebx", k64, true, {0x01, 0xD8}, 2, kRmw, QIR_ADD32, true},
    {"add rax, rbx", k64, true, {0x48, 0x01, 0xD8}, 3, kRmw, QIR_ADD32, true},
    {"add ah, bl", k64, true, {0x00, 0xDC}, 2, kRmw, QIR_ADD32, true},
    {"add r9b, bpl", k64, true, {0x41, 0x00, 0xE9}, 3, kRmw, QIR_ADD32, true},
    {"add dword [rbx+8], eax", k64, true, {0x01, 0x43, 0x08}, 3, kRmw, QIR_ADD32, true},
    {"add qword [rsp+8], rax", k64, true, {0x48, 0x01, 0x44, 0x24, 0x08}, 5, kRmw, QIR_ADD32, false},
    {"add byte [rip+0x10], 5", k64, true, {0x80, 0x05, 0x10, 0, 0, 0, 0x05}, 7, kRmw, QIR_ADD32, false},
    {"sub word [rbx], 0x1234", k64, true, {0x66, 0x81, 0x2B, 0x34, 0x12}, 5, kRmw, QIR_SUB32, true},
    {"sub ecx, 0x7fff", k64, true, {0x81, 0xE9, 0xFF, 0x7F, 0, 0}, 6, kRmw, QIR_SUB32, true},
    {"sub ecx, 0x8000", k64, true, {0x81, 0xE9, 0x00, 0x80, 0, 0}, 6, kRmw, QIR_SUB32, true},
    {"and rax, -1", k64, true, {0x48, 0x83, 0xE0, 0xFF}, 4, kRmw, QIR_AND32, true},
    {"and dl, 0x0f", k64, true, {0x80, 0xE2, 0x0F}, 3, kRmw, QIR_AND32, true},
    {"or byte [rbx], cl", k64, true, {0x08, 0x0B}, 2, kRmw, QIR_OR32, true},
    {"xor qword [rbx+rcx*8], -2", k64, true, {0x48, 0x83, 0x34, 0xCB, 0xFE}, 5, kRmw, QIR_XOR32, true},
    {"xor ecx, edx (32-bit code)", k32, true, {0x31, 0xD1}, 2, kRmw, QIR_XOR32, false},
    {"add word [bx+si-2], ax (16-bit code)", k16, false, {0x01, 0x40, 0xFE}, 3, kRmw, QIR_ADD32, false},
    // LOCK-prefixed read-modify-write.
    {"lock add dword [rbx], 1", k64, true, {0xF0, 0x83, 0x03, 0x01}, 4, kRmw, QIR_ADD32, true},
    {"lock sub word [rbx], ax", k64, true, {0xF0, 0x66, 0x29, 0x03}, 4, kRmw, QIR_SUB32, true},
    {"lock and byte [rbx], al", k64, true, {0xF0, 0x20, 0x03}, 3, kRmw, QIR_AND32, true},
    {"lock or dword [rbx+rcx*4+0x10], edx", k64, true, {0xF0, 0x09, 0x54, 0x8B, 0x10}, 5, kRmw, QIR_OR32, true},
    {"lock xor qword [rbx], rax", k64, true, {0xF0, 0x48, 0x31, 0x03}, 4, kRmw, QIR_XOR32, true},
    {"lock add qword fs:[rbx], -1", k64, true, {0x64, 0xF0, 0x48, 0x83, 0x03, 0xFF}, 6, kRmw, QIR_ADD32, false},
    // adc and sbb.
    {"adc al, bl", k64, true, {0x10, 0xD8}, 2, kAdcRmw, QIR_ADD32, true},
    {"adc eax, ebx", k64, true, {0x11, 0xD8}, 2, kAdcRmw, QIR_ADD32, true},
    {"adc rbx, 0x10", k64, true, {0x48, 0x83, 0xD3, 0x10}, 4, kAdcRmw, QIR_ADD32, true},
    {"adc dword [rbx], eax", k64, true, {0x11, 0x03}, 2, kAdcRmw, QIR_ADD32, true},
    {"adc word [rbx], 0x10", k64, true, {0x66, 0x83, 0x13, 0x10}, 4, kAdcRmw, QIR_ADD32, true},
    {"lock adc dword [rbx], 1", k64, true, {0xF0, 0x83, 0x13, 0x01}, 4, kAdcRmw, QIR_ADD32, true},
    {"sbb eax, eax", k64, true, {0x19, 0xC0}, 2, kSbbRmw, QIR_SUB32, true},
    {"sbb rdx, rcx", k64, true, {0x48, 0x19, 0xCA}, 3, kSbbRmw, QIR_SUB32, true},
    {"sbb byte [rbx], 1", k64, true, {0x80, 0x1B, 0x01}, 3, kSbbRmw, QIR_SUB32, true},
    {"lock sbb qword [rbx], rcx", k64, true, {0xF0, 0x48, 0x19, 0x0B}, 4, kSbbRmw, QIR_SUB32, true},
    {"adc cx, word [rbx] (register core)", k64, true, {0x66, 0x13, 0x0B}, 3, kAdcSbbReg, QIR_ADD32, true},
    {"sbb ebx, ebx (register core)", k64, true, {0x1B, 0xDB}, 2, kAdcSbbReg, QIR_SUB32, true},
    {"sbb al, 0 (accumulator)", k64, true, {0x1C, 0x00}, 2, kAdcSbbAcc, QIR_SUB32, true},
    {"adc rax, -8 (accumulator)", k64, true, {0x48, 0x15, 0xF8, 0xFF, 0xFF, 0xFF}, 6, kAdcSbbAcc, QIR_ADD32, true},
    // xor, or and add into registers.
    {"xor eax, eax", k64, true, {0x33, 0xC0}, 2, kXorOrReg, QIR_XOR32, true},
    {"or bl, cl", k64, true, {0x0A, 0xD9}, 2, kXorOrReg, QIR_OR32, true},
    {"or bh, cl", k64, true, {0x0A, 0xF9}, 2, kXorOrReg, QIR_OR32, true},
    {"xor r8, qword [rbx]", k64, true, {0x4C, 0x33, 0x03}, 3, kXorOrReg, QIR_XOR32, true},
    {"xor al, 0x80 (direct)", k64, true, {0x34, 0x80}, 2, kXorOrAccDirect, QIR_XOR32, true},
    {"or ax, 0x8000 (direct)", k64, true, {0x66, 0x0D, 0x00, 0x80}, 4, kXorOrAccDirect, QIR_OR32, true},
    {"xor rax, -1 (direct)", k64, true, {0x48, 0x35, 0xFF, 0xFF, 0xFF, 0xFF}, 6, kXorOrAccDirect, QIR_XOR32, true},
    {"or al, 1 (direct, 32-bit code)", k32, true, {0x0C, 0x01}, 2, kXorOrAccDirect, QIR_OR32, false},
    {"sub edx, dword [rbx]", k64, true, {0x2B, 0x13}, 2, kAluReg, QIR_SUB32, true},
    {"and bh, cl", k64, true, {0x22, 0xF9}, 2, kAluReg, QIR_AND32, true},
    {"add r8d, r9d", k64, true, {0x45, 0x03, 0xC1}, 3, kAddReg, QIR_ADD32, true},
    {"add cx, dx", k64, true, {0x66, 0x03, 0xCA}, 3, kAddReg, QIR_ADD32, true},
    {"add rsi, qword [rdi+0x100]", k64, true, {0x48, 0x03, 0xB7, 0x00, 0x01, 0, 0}, 7, kAddReg, QIR_ADD32, true},
    {"add eax, 0x10 (accumulator)", k64, true, {0x05, 0x10, 0, 0, 0}, 5, kAddAcc, QIR_ADD32, true},
    {"add al, 0xff (accumulator)", k64, true, {0x04, 0xFF}, 2, kAddAcc, QIR_ADD32, true},
    {"and al, 0x0f (accumulator)", k64, true, {0x24, 0x0F}, 2, kAluAcc, QIR_AND32, true},
    {"sub ax, 0x10 (accumulator)", k64, true, {0x66, 0x2D, 0x10, 0x00}, 4, kAluAcc, QIR_SUB32, true},
    {"sub rax, 0x10 (accumulator)", k64, true, {0x48, 0x2D, 0x10, 0, 0, 0}, 6, kAluAcc, QIR_SUB32, true},
    // Operand readers.
    {"r/m read: shr ah, 1", k64, true, {0xD0, 0xEC}, 2, kReadRmZext, 0, false},
    {"r/m read: shr cx, 1", k64, true, {0x66, 0xD1, 0xE9}, 3, kReadRmZext, 0, false},
    {"r/m read: shr esi, 1", k64, true, {0xD1, 0xEE}, 2, kReadRmZext, 0, false},
    {"r/m read: shr byte [rbx], 1", k64, true, {0xD0, 0x2B}, 2, kReadRmZext, 0, false},
    {"r/m read: test ch, al", k64, true, {0x84, 0xC5}, 2, kReadRmOperand, 0, false},
    {"r/m read: test qword [rbp-8], rax", k64, true, {0x48, 0x85, 0x45, 0xF8}, 4, kReadRmOperand, 0, false},
    // Stack top and string step.
    {"pop rax", k64, true, {0x58}, 1, kPopLoad, 0, false},
    {"pop ax", k64, true, {0x66, 0x58}, 2, kPopLoad, 0, false},
    {"pop eax (32-bit flat)", k32, true, {0x58}, 1, kPopLoad, 0, false},
    {"pop eax (32-bit non-flat)", k32, false, {0x58}, 1, kPopLoad, 0, false},
    {"pop ax (16-bit non-flat)", k16, false, {0x58}, 1, kPopLoad, 0, false},
    {"movsb", k64, true, {0xA4}, 1, kStringStep, 0, false},
    {"movsd", k64, true, {0xA5}, 1, kStringStep, 0, false},
    {"movsq", k64, true, {0x48, 0xA5}, 2, kStringStep, 0, false},
    {"movsw (32-bit code)", k32, true, {0x66, 0xA5}, 2, kStringStep, 0, false},
    {"movsd with 0x67", k64, true, {0x67, 0xA5}, 2, kStringStep, 0, false},
    // Runtime calls: 284 "Atomic Xchg32" asks for eip, 43 "Popcnt" does not.
    {"runtime call with eip: xchg dword [rbx], eax", k64, true, {0x87, 0x03}, 2, kMcallSyncIp, 284, false},
    {"runtime call without eip: popcnt eax, dword [rbx]", k64, true, {0xF3, 0x0F, 0xB8, 0x03}, 4, kMcallSyncIp, 43, false},
};


constexpr uint32_t kCaseCount = sizeof kCases / sizeof kCases[0];

// ---- Inputs of a native round ----------------------------------------------------------

// Where the sandbox memory is in the guest's view; rbx and rdi point into it.
constexpr uint64_t kSandboxAddr = 0x5a0000000;
constexpr uint32_t kSandboxSize = 1024;
constexpr uint32_t kRounds = 96;

struct Inputs {
  uint64_t regs[16];  // rsp is 0 and left alone
  uint64_t rflags;    // 0x202 plus the status flags
  uint8_t mem[kSandboxSize];
};

constexpr uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Values that reach the carries, overflows and sign changes of every width, and random ones.
constexpr uint64_t PickValue(uint64_t& s) {
  constexpr uint64_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                 0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF,
                                 0x8000000000000000, ~0ull};
  const uint64_t r = SplitMix(s);
  const uint64_t edge = kEdges[(r >> 8) % (sizeof kEdges / sizeof kEdges[0])];
  switch (r % 4) {
    case 0: return edge;
    case 1: return edge ^ (SplitMix(s) & 0xFF00);
    default: return SplitMix(s);
  }
}

// EFLAGS bits of CF, PF, AF, ZF, SF, OF.
constexpr uint64_t kStatusFlags = 0x8D5;

constexpr bool Mentions(const char* text, const char* part) {
  for (; *text != 0; ++text) {
    const char* a = text;
    const char* b = part;
    while (*b != 0 && *a == *b) ++a, ++b;
    if (*b == 0) return true;
  }
  return false;
}

inline void MakeInputs(uint32_t caseIndex, uint32_t round, Inputs* in) {
  uint64_t s = (uint64_t(caseIndex) << 32) | round;
  for (uint64_t& r : in->regs) r = PickValue(s);
  in->regs[4] = 0;
  in->regs[3] = kSandboxAddr + 64;      // rbx
  in->regs[7] = kSandboxAddr + 64;      // rdi
  if (Mentions(kCases[caseIndex].what, "rcx*")) in->regs[1] = SplitMix(s) % 4;  // an index
  in->rflags = 0x202 | (SplitMix(s) & kStatusFlags);
  for (uint32_t i = 0; i < kSandboxSize; i += 8) {
    uint64_t v = PickValue(s);
    for (int b = 0; b < 8; ++b) in->mem[i + b] = uint8_t(v >> (8 * b));
  }
}

// FNV-1a over the sandbox memory.
constexpr uint64_t MemHash(const uint8_t* mem) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t i = 0; i < kSandboxSize; ++i) h = (h ^ mem[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace zt_emit
