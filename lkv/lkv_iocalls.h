#pragma once
// The guest's I/O calls that carry arrays and records: buffer vectors, descriptor sets and
// poll arrays, epoll events (12 bytes on x86-64, 16 on the host), AIO control-block
// pointers, and time. Every guest array is checked against the guest's address space
// before the host sees it, and the runtime's private descriptors are kept out of it.
#include <stdint.h>

#include "lkv/lkv_fdcalls.h"

extern "C" {
void lkv_SysReadv();            // 19
void lkv_SysWritev();           // 20
void lkv_SysPreadv();           // 295
void lkv_SysPwritev();          // 296
void lkv_SysPreadv2();          // 327
void lkv_SysPwritev2();         // 328
void lkv_SysVmsplice();         // 278
void lkv_SysProcessVmReadv();   // 310
void lkv_SysProcessVmWritev();  // 311
void lkv_SysPoll();             // 7
void lkv_SysPpoll();            // 271
void lkv_SysSelect();           // 23
void lkv_SysPselect6();         // 270
void lkv_SysEpollWait();        // 232
void lkv_SysEpollPwait();       // 281
void lkv_SysIoSubmit();         // 209
void lkv_SysTime();             // 201
}

// The vector check: the array of count iovecs readable, the lengths adding up to at most
// 0x7fffffffffffffff (else -22), and every buffer of non-zero length accessible with prot
// (prot 0: merely inside the guest bounds). 0 or the errno.
long lkv_CheckIovecs(uint64_t iov, uint64_t count, int32_t prot);

inline constexpr lkv_NumberedHandler kLkvIoCallHandlers[] = {
    {7, &lkv_SysPoll},         {19, &lkv_SysReadv},
    {20, &lkv_SysWritev},      {23, &lkv_SysSelect},
    {201, &lkv_SysTime},       {209, &lkv_SysIoSubmit},
    {232, &lkv_SysEpollWait},  {270, &lkv_SysPselect6},
    {271, &lkv_SysPpoll},      {278, &lkv_SysVmsplice},
    {281, &lkv_SysEpollPwait}, {295, &lkv_SysPreadv},
    {296, &lkv_SysPwritev},    {310, &lkv_SysProcessVmReadv},
    {311, &lkv_SysProcessVmWritev}, {327, &lkv_SysPreadv2},
    {328, &lkv_SysPwritev2},
};
