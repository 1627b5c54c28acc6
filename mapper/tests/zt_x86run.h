#pragma once
// Translation of real x86 code for tests, the way the translation driver does it: the bytes
// at a guest address are decoded into an acquired trace, translated by the front end
// (qfx86_TraceToQir), tidied by DFE and AddrFold and mapped by qbarm_MapBlock.
//
//   zt_X86Translation x;                        // large: keep it static or on the heap
//   if (x.Translate(bytes, n, 0x401000) == zt_X86Status::kOk)
//     ... x.image(), x.mainCode(), x.insn(i).hostStart / hostEnd ...
//
// zt_X86Runner also runs the translation on a guest state (x86 registers, flags, memory)
// and reports where and how it left: see below.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "frontend/qfx86_decoder.h"
#include "frontend/rgnacq_trace.h"
#include "ir/qir.h"
#include "mapper/rgnacq_image.h"

enum class zt_X86Status : uint32_t {
  kOk = 0,
  kUndecodable,   // the bytes do not decode (or too many instructions)
  kFrontEndFailed,  // the front end overflowed the block
  kMapFailed,     // qbarm_MapBlock reported an overflow or a bad image
};
const char* zt_X86StatusName(zt_X86Status s);

struct zt_X86Options {
  uint32_t mode = kQfx86Mode64;  // decoder mode bits (kQfx86Mode64/32/16)
  bool flat = true;
  bool checkCode = false;  // the trace asks for self-modifying-code checks
  uint32_t memoryOrder = RGNACQ_ORDER_NONE;
  bool passes = true;  // run DFE and AddrFold before mapping
  bool map = true;     // false: stop after the passes (the QIR only, no image)
  // Every block's direct exits carry the prov_flags mark: the flags stay live across the
  // trace's exits (else DFE may drop every flag nobody in the trace reads).
  bool flagsLiveOut = true;
};

// Where one x86 instruction's code lies in main code: [hostStart, hostEnd), offsets from
// the start of main code. The out-of-line exit stubs and literals after the last
// instruction belong to no instruction.
struct zt_X86InsnCode {
  uint64_t guestAddr;
  uint32_t length;  // bytes of x86 code
  uint32_t form;    // qfx86_FormId
  uint32_t hostStart;
  uint32_t hostEnd;
};

// One block of a trace given block by block: its bytes follow the previous block's.
struct zt_X86Block {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t flags;  // RGNACQ_BLOCK_* as the acquisition would set them
};

// Set while a run is under way: ends it at a guest exception a runtime routine raises
// (zt_guestexc.cpp).
extern void (*gZtGuestExceptionHook)(uint32_t vector, uint64_t rip);

// The selectors a 64-bit Linux thread starts with and the descriptors behind them, on the
// thread block at `block`, so that far transfers through the process's code selector find
// it, as on the CPU.
struct msem_GuestContext;
void zt_GiveLinuxSelectors(uintptr_t block, msem_GuestContext* ctx);

inline constexpr uint32_t kZtX86MaxInsns = 256;
inline constexpr uint32_t kZtX86MaxBlocks = 64;

class zt_X86Translation {
 public:
  zt_X86Translation();
  ~zt_X86Translation();
  zt_X86Translation(const zt_X86Translation&) = delete;
  zt_X86Translation& operator=(const zt_X86Translation&) = delete;

  // Decodes `length` bytes at guestAddr into a trace (a new block after every control
  // transfer; a conditional branch continues the trace at its fall-through; a count loop
  // ends it, the bytes after it becoming phantom blocks as the acquisition's lookahead),
  // translates and maps it. The handler table is filled on first use.
  zt_X86Status Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                         const zt_X86Options& options = {});
  // The same with the blocks and their flags given (prov_flags is still added when
  // options.flagsLiveOut is set).
  zt_X86Status TranslateBlocks(const zt_X86Block* blocks, uint32_t count, uint64_t guestAddr,
                               const zt_X86Options& options = {});

  const rgnacq_CompiledRegion& image() const { return *image_; }
  const uint8_t* mainCode() const;
  uint32_t mainLength() const { return image_->mainLength_; }
  const uint8_t* compCode() const;
  uint32_t compLength() const { return image_->compLength_; }
  uint32_t insnCount() const { return insnCount_; }
  const zt_X86InsnCode& insn(uint32_t i) const { return insns_[i]; }
  // The QIR after the passes, each oper's hostOffset_ written by the mapper.
  const qir_Block& block() const { return *block_; }
  const rgnacq_Trace& trace() const { return trace_; }
  // The guest bytes the trace was decoded from (the saved copy the code check compares).
  const uint8_t* guestBytes() const { return bytes_; }
  // The trace's code mask as the front end left it: bits the code check ignores (the
  // ModRM bytes that the translated code reads at run time), one byte per code byte.
  const uint8_t* codeMask() const { return mask_; }
  uint64_t guestAddr() const { return guestAddr_; }

 private:
  void Reset(uint64_t guestAddr);
  zt_X86Status TranslateTrace(const zt_X86Block* blocks, uint32_t count, uint64_t guestAddr,
                              const zt_X86Options& options, bool cutAtBranches);

  qir_Block* block_;
  rgnacq_CompiledRegion* image_;
  rgnacq_Trace trace_{};
  rgnacq_TraceBlock records_[kZtX86MaxBlocks];
  qfx86_DecodedInsn decoded_[kZtX86MaxInsns];
  zt_X86InsnCode insns_[kZtX86MaxInsns];
  uint8_t bytes_[kZtX86MaxInsns * 16];
  uint8_t mask_[kZtX86MaxInsns * 16 + 16];
  uint32_t insnCount_ = 0;
  uint64_t guestAddr_ = 0;
};

#if defined(__aarch64__)
class zt_Translator;

// The x86 state a run starts from and ends with.
struct zt_X86State {
  uint64_t gpr[16];  // rax rcx rdx rbx rsp rbp rsi rdi r8-r15
  uint64_t rip;
  uint64_t rflags;  // the status flags and DF count
  uint8_t xmm[16][16];
  // Its rounding control, DAZ and FZ set the host FPCR for the run (the runtime keeps FPCR
  // loaded from the guest MXCSR); the exception flags are not modelled.
  uint32_t mxcsr = 0x1f80;
  // The x87 register slots (first 8 bytes: a double, or an MMX register) by physical
  // number, TOP and the control and status words.
  uint64_t x87[8];
  uint32_t x87Top;
  uint16_t fcw = 0x37f;
  uint16_t fsw;
};

// Whether the host keeps FPCR.AH, the alternate floating-point behaviour (FEAT_AFP): x86's
// NaN selection and default NaN, minimum and maximum, and input flushing apart (FIZ).
bool zt_HostHasAfp();
// msem_FpcrOfMxcsr for this host.
uint64_t zt_FpcrOfMxcsr(uint32_t mxcsr);

enum class zt_X86Exit : uint32_t {
  kDirect,      // a direct exit (jmp, call, conditional exit) to exitGuest
  kDispatcher,  // a dispatcher macrocall (0-4): the block left with eip = exitGuest
  kMacrocall,   // a call of another macrocall (`macrocall`), not run by the harness
  kHostFault,   // the code faulted on the host (`signal`, `faultAddr`)
  kGuestException,  // a runtime routine raised x86 exception `vector` for the guest
};

struct zt_X86RunResult {
  zt_X86Exit exit;
  uint64_t exitGuest;  // guest address the exit leads to (kDirect, kDispatcher), else eip
  int32_t macrocall;   // id for kDispatcher and kMacrocall, else -1
  // A macro fallback (dispatcher exit 4): the macrocall it selects (X4) and the guest
  // address it continues at (X30, 0 for a fault); fallback is -1 for other exits.
  int32_t fallback;
  uint64_t fallbackNext;
  int32_t signal;      // host signal for kHostFault
  int32_t vector;      // x86 exception vector for kGuestException
  uint64_t faultAddr;  // kHostFault: si_addr
  int64_t faultOffset;  // kHostFault: host pc - start of main code
  bool faultInRoutine;  // kHostFault inside a runtime routine that keeps the guest state exact
  zt_X86State out;     // registers and flags after the run (kHostFault: as at the fault entry)
};

// The oracles' listings (a host program that ran a block on this machine's CPU): the
// block's bytes as one word of hex, at most `capacity` of them; false at the end of the file.
bool zt_ReadOracleBlock(FILE* f, uint8_t* code, uint32_t capacity, uint32_t* length);
// One case of a listing of general registers: the sixteen registers and the flags before
// the block, then after it, in hex; false at the end of the file.

// Translates x86 bytes and runs them as the dispatcher runs translated code: SP on the
// guest state of a thread block (flat segments), guest registers in their host registers,
// the runtime's built routines real, every other macrocall and every exit replaced by a
// stub that records it and returns here. Guest memory is the caller's: map it at the guest
// addresses (see MapGuest). A host fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) inside
// the code or a routine it calls ends the run as kHostFault; the registers reported are
// those the trap side would take: the guest state for a fault inside a runtime routine,
// the host registers for one in translated code or a fast REP routine.
class zt_X86Runner {
 public:
  zt_X86Runner();
  ~zt_X86Runner();
  zt_X86Runner(const zt_X86Runner&) = delete;
  zt_X86Runner& operator=(const zt_X86Runner&) = delete;

  zt_X86Status Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                         const zt_X86Options& options = {});
  // Runs the last translation from its first instruction.
  zt_X86RunResult Run(const zt_X86State& in);
  // With this set (the default), a block that leaves through the macro fallback to a built
  // routine has it run as the dispatcher would (guest state in the context, the routine
  // called with the fallback's arguments, then on at its continuation), so the result is
  // the whole instruction's; a guest exception it raises ends the run as kGuestException.
  bool runFallbacks_ = true;
  // Called on the run's thread block after the state is set up and before the code runs:
  // a test can change guest state that zt_X86State does not carry (segment bases, say)
  // through the runtime's own routines.
  void (*beforeRun_)() = nullptr;

  // Maps [addr, addr + size) read-write at its own address (page-rounded, fixed, zeroed);
  // false when the range is taken.
  static bool MapGuest(uint64_t addr, uint64_t size);

  zt_X86Translation& translation() { return *x86_; }
  zt_Translator& translator() { return *t_; }

 private:
  zt_X86Translation* x86_;
  zt_Translator* t_;
};
// One case of a listing of general registers: the sixteen registers and the flags before
// the block, then after it, in hex; false at the end of the file.
bool zt_ReadOracleRegisterCase(FILE* f, zt_X86State* in, zt_X86State* want);
// Runs the last translation on every remaining case of such a listing from `at`, until a
// case leaves otherwise than by its direct exit or differs from the CPU in a register
// other than rsp or in a status flag; *cases counts the cases run. "" when all matched,
// else what differed.
std::string zt_RunOracleRegisterCases(zt_X86Runner& run, FILE* f, uint64_t at, uint32_t* cases);
// Reads a listing's block and has `run` translate it at `at`: false when there is no block
// or it does not translate.
bool zt_TranslateOracleBlock(zt_X86Runner& run, FILE* f, uint64_t at);
#endif
