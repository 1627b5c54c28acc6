#pragma once
// Guest address lines of the crash file: each address with its offset in the file mapped
// there and that file's guest path, so that a tool can name the guest's own symbols.
#include <stdint.h>

extern "C" {
// Writes "0x<address> 0x<offset> <guest path>\n", or "0x<address> 0x<offset> ?\n" when the
// address lies in no file mapping (offset -1 then); the address -1 stands for none.
void dbg_WriteGuestAddressInfo(int fd, uint64_t address);
}
