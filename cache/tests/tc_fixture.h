#pragma once
// A small translation cache for tests: its own code area (readable, writable, executable),
// small record rings, the dispatcher's stubs at its start, and real x86 code translated by
// the test harness as the translations it holds.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_table.h"
#include "defs/msem_macrocall.h"
#include "lkv/lkv_thread.h"
#include "mapper/qbarm_stubs.h"
#include "mapper/tests/zt_x86run.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "tests/support/zt_areas.h"
#include "tests/support/zt_block.h"
#include "tsp/tsp_model.h"

// Guest memory at its own address: one megabyte at 0x10000000, mapped on first use.
inline constexpr uint64_t kZtTcGuest = 0x10000000;
inline constexpr uint64_t kZtTcGuestSize = 0x100000;
inline uint8_t* zt_TcGuestMemory() {
  static uint8_t* g = [] {
    void* p = mmap(reinterpret_cast<void*>(kZtTcGuest), kZtTcGuestSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(p, reinterpret_cast<void*>(kZtTcGuest));
    return static_cast<uint8_t*>(p);
  }();
  return g;
}

// The guest thread of a test: a block built as the runtime builds one.
inline HostStack_t* zt_TcGuestBlock() {
  static HostStack_t* b = [] {
    auto* blk = reinterpret_cast<HostStack_t*>(zt_MapBlock());
    lkv_InstallThreadObjects();
    HostStack_t::initializeStack(blk, nullptr, 0);
    return blk;
  }();
  return b;
}
inline msem_ThreadArea* zt_TcGuestArea() {
  return reinterpret_cast<msem_ThreadArea*>(reinterpret_cast<uint8_t*>(zt_TcGuestBlock()) + MSEM_BLOCK_CONTEXT);
}

// Locks, static objects and the memory areas per-thread blocks come from.
class zt_TcEnvironment : public zt::Environment {
 public:
  void SetUp() override {
    tsp_SetUpLockOrder();
    apl_BuildStaticObjects();
    zt_ReserveMemoryAreas();
  }
};

struct zt_TcSizes {
  size_t code = 256 * 1024;
  size_t area1 = 0;
  size_t records0 = 64 * 1024;
  size_t records1 = 16 * 1024;
};

// Attaches gTranslationCache to fresh memory and generates the dispatcher stubs there.
class zt_TcArea {
 public:
  explicit zt_TcArea(const zt_TcSizes& s = {}) : sizes_(s) {
    code_ = static_cast<uint8_t*>(mmap(nullptr, s.code, PROT_READ | PROT_WRITE | PROT_EXEC,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    rec0_ = static_cast<uint8_t*>(mmap(nullptr, s.records0 + s.records1, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    tc_CacheGeometry g{code_, s.code, s.area1, rec0_, s.records0, rec0_ + s.records0, s.records1};
    zor_SetDispatcherMacrocalls();
    gTranslationCache.attach(g);
    EXPECT_TRUE(qbarm_GenerateDispatchWithLinkStub());
    EXPECT_TRUE(qbarm_GenerateInvCmpFailStub());
    EXPECT_TRUE(qbarm_GenerateMacroFallbackStub());
    gTranslationCache.beginTranslations();
  }
  ~zt_TcArea() {
    munmap(code_, sizes_.code);
    munmap(rec0_, sizes_.records0 + sizes_.records1);
  }
  uint8_t* code() const { return code_; }

 private:
  zt_TcSizes sizes_;
  uint8_t* code_;
  uint8_t* rec0_;
};

// One translated trace, ready to be installed at its own or another guest address.
class zt_TcTrace {
 public:
  // Translates bytes that the test has placed at guestAddr (guest memory is the host's).
  bool Translate(uint64_t guestAddr, uint32_t length, const zt_X86Options& o = {}) {
    guest_ = guestAddr;
    length_ = length;
    // As the acquisition does, before the code is looked at.
    generation_ = gTcPageHooks.factsGeneration != nullptr ? gTcPageHooks.factsGeneration() : 0;
    return x_.Translate(reinterpret_cast<const uint8_t*>(guestAddr), length, guestAddr, o) ==
           zt_X86Status::kOk;
  }
  // Installs with the head moved to `head` (0: where it was translated) and the source
  // compared against `copy` (null: the bytes as translated); the host code of its head entry
  // goes to `host`.
  int Install(uint64_t head = 0, uint32_t mode = 1, const tc_PageRequest* pages = nullptr,
              uint32_t pageCount = 0, const uint8_t* copy = nullptr, bool checked = false,
              uint32_t w40Flags = 0, uintptr_t* host = nullptr) {
    static rgnacq_CompiledRegion image;
    memcpy(&image, &x_.image(), sizeof image);
    if (head != 0) {
      auto* ge = reinterpret_cast<rgnacq_GeEntry*>(reinterpret_cast<uint8_t*>(&image) + image.geOffset_);
      ge[0].guestAddr_ = head;
    }
    tc_BlockRange range{head ? head : guest_, uint16_t(length_), 0, {}};
    tc_SourceRange src{guest_, length_, copy ? copy : x_.guestBytes()};
    tc_SourceDesc source{&src, 1, generation_};
    return gTranslationCache.addTrace(&image, mode, &range, 1, pages, pageCount, checked, false, w40Flags,
                                      false, &source, host);
  }
  zt_X86Translation& translation() { return x_; }

 private:
  zt_X86Translation x_;
  uint64_t guest_ = 0;
  uint32_t length_ = 0;
  uint32_t generation_ = 0;
};
