#pragma once
// The guest's signal system calls. They keep the guest's actions and masks in its signal
// state and mirror onto the host what matters: the disposition of each signal, the thread's
// signal mask, and the calls that send or wait for signals.

extern "C" {
void lkv_SysRtSigaction();       // 13
void lkv_SysRtSigprocmask();     // 14
void lkv_SysRtSigreturn();       // 15
void lkv_SysPause();             // 34
void lkv_SysNanosleep();         // 35
void lkv_SysKill();              // 62
void lkv_SysRtSigpending();      // 127
void lkv_SysRtSigtimedwait();    // 128
void lkv_SysRtSigqueueinfo();    // 129
void lkv_SysRtSigsuspend();      // 130
void lkv_SysSigaltstack();       // 131
void lkv_SysTkill();             // 200
void lkv_SysClockNanosleep();    // 230
void lkv_SysTgkill();            // 234
void lkv_SysRtTgsigqueueinfo();  // 297
}

#include "lkv/lkv_syscall.h"

inline constexpr lkv_NumberedHandler kLkvSignalCallHandlers[] = {
    {13, &lkv_SysRtSigaction},     {14, &lkv_SysRtSigprocmask}, {15, &lkv_SysRtSigreturn},
    {34, &lkv_SysPause},           {62, &lkv_SysKill},          {127, &lkv_SysRtSigpending},
    {128, &lkv_SysRtSigtimedwait}, {129, &lkv_SysRtSigqueueinfo}, {130, &lkv_SysRtSigsuspend},
    {131, &lkv_SysSigaltstack},    {200, &lkv_SysTkill},        {230, &lkv_SysClockNanosleep},
    {234, &lkv_SysTgkill},         {297, &lkv_SysRtTgsigqueueinfo},
};
