#pragma once
// The guest that the translation driver (zor_TranslateTrace) works on in tests. A test's
// SetUp calls zt_TcDriverGuestBegin, maps its guest pages in the address space it returns,
// fills them and makes its zt_TcArea, then calls zt_TcDriverGuestEnd.
#include <string.h>

#include "cache/tests/tc_fixture.h"
#include "engine/msem_syscall.h"
#include "frontend/qfx86_frontend.h"
#include "lkv/lkv_sigframe.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mapper/tests/zt_x86run.h"
#include "tp/tp_real.h"

// The handler table (once per process) and a fresh guest address space with no mappings.
inline lkv_GuestMman* zt_TcDriverGuestBegin() {
  zt_TcGuestMemory();
  static const bool handlers = [] {
    qfx86_InitHandlerTable();
    return true;
  }();
  (void)handlers;
  return zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
}

// The system-call macrocall, the page hooks with an index that keeps no page nodes of an
// earlier test's (unmapped) record area, the engine's hooks into code protection and the
// kernel layer (written code, kept faults, guest signals from exceptions), and the guest
// thread's selectors and mode.
inline void zt_TcDriverGuestEnd() {
  msemx86_SetSyscallMacrocall();
  tp_InstallPageHooks();
  tp_InstallEventHooks();
  lkv_InstallEngineHooks();
  memset(gTranslatedPages, 0, sizeof gTranslatedPages);
  zt_GiveLinuxSelectors(reinterpret_cast<uintptr_t>(zt_TcGuestBlock()), &zt_TcGuestArea()->context_);
  zt_TcGuestArea()->exec_mode_ = 1;
}
