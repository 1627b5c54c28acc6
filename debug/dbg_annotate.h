#pragma once
// Names for code addresses on the fatal path: the symbol that holds an address, read from
// the runtime's own ELF symbol table (or from its ".debug" companion, which a stripped
// installation keeps beside it). Nothing is allocated: the object lives on the caller's
// stack and reads symbols one by one through a stream of the runtime library.
#include <stdint.h>

#include "qlibc/qlibc_stdio.h"

// The ELF64 section header as the annotator keeps it.
struct dbg_ElfSection {
  uint32_t name_;
  uint32_t type_;
  uint64_t flags_;
  uint64_t addr_;
  uint64_t offset_;
  uint64_t size_;
  uint32_t link_;
  uint32_t info_;
  uint64_t addralign_;
  uint64_t entsize_;
};
static_assert(sizeof(dbg_ElfSection) == 64);

class dbg_AddressAnnotator {
 public:
  // Null when annotation works, else why it does not. (Not pure: the freestanding runtime
  // has no handler for a pure virtual call.)
  virtual const char* open() { return "no symbol table reader"; }
  // The symbol holding address: its name (at most n bytes with the terminator) into buffer
  // and its start into *start.
  virtual bool annotate(uint64_t, uint32_t, char*, uint64_t*) { return false; }

 protected:
  ~dbg_AddressAnnotator() = default;
};

class dbg_AddressAnnotatorFromElf final : public dbg_AddressAnnotator {
 public:
  ~dbg_AddressAnnotatorFromElf();
  // The running program's file, from /proc/self/exe.
  const char* open() override;
  // The same for a program at path: path + ".debug" first, then path itself.
  const char* openProgram(const char* path);
  bool annotate(uint64_t address, uint32_t n, char* buffer, uint64_t* start) override;
  bool isOpen() const { return open_ != 0; }

 private:
  const char* readTables();

  uint8_t open_ = 0;
  qlibc_FILE* file_ = nullptr;
  dbg_ElfSection strtab_ = {};
  dbg_ElfSection symtab_ = {};
};
