#pragma once
// The runtime's private descriptors (tracer output, optimizer socket, perf map, guest image
// root) live at the top of the descriptor space, just below RLIMIT_NOFILE, so the guest
// never gets their numbers from open and never reaches them with dup2 or close. The guest's
// descriptor calls treat the eight numbers gLkvHifdBase - 7 ... gLkvHifdBase as not open.
#include <stdint.h>

// Six slots searched first (gLkvHifdBase down to gLkvHifdBase - 5), one overflow slot
// below them, and one more number that is refused to the guest but never handed out.
constexpr int32_t kLkvHiFdReservedSlots = 6;
constexpr int32_t kLkvHiFdOverflowSlot = 6;
constexpr int32_t kLkvHiFdGuestHidden = 8;

struct lkv_HiFd {
  uint32_t used_slots_;  // bit k: gLkvHifdBase - k holds a private descriptor
  uint32_t used_count_;

  // Start-up: keeps descriptors already open in the six slots, fills the others with
  // close-on-exec /dev/null placeholders so that nothing else can take them.
  void reserveFds();
  // Moves fd into the highest free slot (the overflow slot when the six are taken) and
  // closes fd; the slot descriptor. Stops the process when no slot is free.
  int moveHigh(int fd, bool cloexec);
  // Moves fd onto the given slot, close-on-exec, and closes fd; the slot.
  int moveToFd(int fd, int slot);
  // Gives a slot back: its descriptor is replaced by a placeholder.
  void closeHighFd(int slot);
  static int setCloexec(int fd);
  [[noreturn]] static void reportMoveFailure();
};

extern "C" {
// The highest descriptor of the area, fixed before anything opens a private descriptor.
extern int32_t gLkvHifdBase;
extern lkv_HiFd gLkvHiFd;

// Raises the soft RLIMIT_NOFILE to the hard one (limit 0), or sets both to
// min(limit, hard); the base those limits allow, one below the soft limit.
int32_t adjustRLimitNoFile(int32_t limit);
// Sizes the area from --fd-limit and --hifd-base into gLkvHifdBase.
void lkv_ChooseHifdBase();
// gLkvHifdBase - 7 <= fd <= gLkvHifdBase: a number the guest may not use.
inline bool lkv_IsHiFd(int fd) { return fd <= gLkvHifdBase && fd > gLkvHifdBase - kLkvHiFdGuestHidden; }
}
