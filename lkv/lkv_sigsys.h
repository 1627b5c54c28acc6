#pragma once
// The guest's signal system calls. They keep the guest's actions and masks in its signal
// state and mirror onto the host what matters: the disposition of each signal, the thread's
// signal mask, and the calls that send or wait for signals.

extern "C" {
void lkv_SysRtSigaction();       // 13
void lkv_SysRtSigprocmask();     // 14
void lkv_SysRtSigreturn();       // 15
void lkv_SysPause();             // 34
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
