#pragma once
// The guest's vDSO: a small x86-64 shared object ("linux-vdso.so.1", version "LINUX_2.6")
// whose clock_gettime, gettimeofday, getcpu and time simply make the system call, so the
// guest's calls reach the runtime's emulation through its ordinary syscall instruction. The
// image is built at compile time; its addresses equal its file offsets.
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kLkvVdsoImageSize = 0xb30;

struct lkv_VdsoImage {
  uint8_t bytes[kLkvVdsoImageSize];
};

// Offsets of the four entry points in the image.
constexpr uint32_t kLkvVdsoClockGettime = 0x500;
constexpr uint32_t kLkvVdsoGettimeofday = 0x50a;
constexpr uint32_t kLkvVdsoGetcpu = 0x514;
constexpr uint32_t kLkvVdsoTime = 0x51e;

extern const lkv_VdsoImage gLkvVdsoImage;

extern "C" {
// Guest address of the vDSO page; 0 until the program is loaded.
extern uint64_t gLkvVdsoBase;
}

struct lkv_VDSO {
  // Maps a guest page, copies the image into it and leaves it readable and executable.
  // Sets gLkvVdsoBase; fatal when no page can be mapped.
  static void map();
};
