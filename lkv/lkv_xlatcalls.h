#pragma once
// System calls whose arguments cannot go to the host as the guest passed them: a structure
// laid out differently (epoll_event), a signal number inside a structure, a guest path the
// file-system view maps, a value written back only after success, or state the runtime owns
// itself (the virtual interval timer, the descriptor count, the asynchronous-I/O rings).
#include <stdint.h>

#include "lkv/lkv_syscall.h"

// Set when the runtime profiles with its own ITIMER_VIRTUAL: the guest's is then emulated.
extern bool gLkvRuntimeVirtualTimer;

// A thread's emulated ITIMER_VIRTUAL: {interval, value} as two timevals.
struct lkv_VirtualTimer {
  uint64_t interval_sec_, interval_usec_, value_sec_, value_usec_;
};
lkv_VirtualTimer* lkv_ThreadVirtualTimer();
// Whether the emulated timer is armed (its value not zero).
uint8_t* lkv_ThreadVirtualTimerArmed();

extern "C" {
void lkv_SysMincore();           // 27
void lkv_SysGetitimer();         // 36
void lkv_SysAlarm();             // 37
void lkv_SysSetitimer();         // 38
void lkv_SysSendfile();          // 40
void lkv_SysSysinfo();           // 99
void lkv_SysPtrace();            // 101
void lkv_SysSwapon();            // 167
void lkv_SysSwapoff();           // 168
void lkv_SysSetxattr();          // 188
void lkv_SysLsetxattr();         // 189
void lkv_SysGetxattr();          // 191
void lkv_SysLgetxattr();         // 192
void lkv_SysListxattr();         // 194
void lkv_SysLlistxattr();        // 195
void lkv_SysRemovexattr();       // 197
void lkv_SysLremovexattr();      // 198
void lkv_SysFutex();             // 202
void lkv_SysIoSetup();           // 206
void lkv_SysIoDestroy();         // 207
void lkv_SysTimerCreate();       // 222
void lkv_SysEpollCtl();          // 233
void lkv_SysMbind();             // 237
void lkv_SysSetMempolicy();      // 238
void lkv_SysGetMempolicy();      // 239
void lkv_SysWaitid();            // 247
void lkv_SysKeyctl();            // 250
void lkv_SysInotifyAddWatch();   // 254
void lkv_SysSplice();            // 275
void lkv_SysMovePages();         // 279
void lkv_SysBpf();               // 321
void lkv_SysCopyFileRange();     // 326
}

inline constexpr lkv_NumberedHandler kLkvTranslatedCallHandlers[] = {
    {27, &lkv_SysMincore},       {36, &lkv_SysGetitimer},       {37, &lkv_SysAlarm},
    {38, &lkv_SysSetitimer},     {40, &lkv_SysSendfile},        {99, &lkv_SysSysinfo},
    {101, &lkv_SysPtrace},       {167, &lkv_SysSwapon},         {168, &lkv_SysSwapoff},
    {188, &lkv_SysSetxattr},     {189, &lkv_SysLsetxattr},      {191, &lkv_SysGetxattr},
    {192, &lkv_SysLgetxattr},    {194, &lkv_SysListxattr},      {195, &lkv_SysLlistxattr},
    {197, &lkv_SysRemovexattr},  {198, &lkv_SysLremovexattr},   {202, &lkv_SysFutex},
    {206, &lkv_SysIoSetup},      {207, &lkv_SysIoDestroy},      {222, &lkv_SysTimerCreate},
    {233, &lkv_SysEpollCtl},     {237, &lkv_SysMbind},          {238, &lkv_SysSetMempolicy},
    {239, &lkv_SysGetMempolicy}, {247, &lkv_SysWaitid},         {250, &lkv_SysKeyctl},
    {254, &lkv_SysInotifyAddWatch}, {275, &lkv_SysSplice},      {279, &lkv_SysMovePages},
    {321, &lkv_SysBpf},          {326, &lkv_SysCopyFileRange},
};
