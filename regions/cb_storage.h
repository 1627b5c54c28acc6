#pragma once
// The code-block storage file: the compiled regions of one guest executable, kept between
// runs. zoropt appends the three reply blocks of every region it compiles for the
// executable (cb_StoreRegion); the runtime's loader installs them all when it maps the
// executable (cb_LoadStoredRegions). Both ends read and write the file only through this
// module, so the layout below is the only description of it.
//
// Layout (little-endian): a 0x4000-byte header area, then chunks of 0x4000 bytes; chunk k
// lies at (k + 1) * 0x4000 and starts with an 8-byte link {previous, next} (all ones: none)
// followed by 16,376 payload bytes. The entry chunk's payload holds one cb_StorageEntry per
// region; a region's data is its checksum (8 bytes) and its three reply blocks back to back
// across a chain of chunks. Bit b of bitmap word w marks chunk 64 * w + b as used; words are
// 32 bits wide, so only 4096 chunks are ever usable although the free count starts at 8192.
//
// The header area holds two copies of the header, at 0 and at 0x2000, each with a sequence
// number and a checksum over itself and the entries it counts: a change writes the copy that
// is not current, after the data it refers to is on disk, so that a write torn by a crash
// leaves the other copy and everything it refers to whole. Chunks and entries beyond those
// the current copy counts are never referred to by it, so a store only adds.
//
// The file holds code that the runtime runs, so both ends create it 0600 without following
// a symbolic link, in a directory of their own effective user that nobody else may write;
// the runtime uses only a regular file of its own that nobody else may write, and every
// region read back must match its checksum and pass the same check as a reply of the
// optimizer, and the exact layout the optimizer packs, before it is installed. Every
// storage error turns storage off for the process and removes the file; the guest never
// notices.
#include <stddef.h>
#include <stdint.h>

#include "mapper/rgnacq_range.h"

inline constexpr uint32_t kCbMagic = 0xCD08CA7F;
// Format 1 had one header copy and no checksums: such a file is reset, never read.
inline constexpr uint32_t kCbFormat = 2;
inline constexpr uint32_t kCbHeaderBytes = 0x4000;
inline constexpr uint32_t kCbHeaderCopyBytes = 0x2000;
// The bytes of a header copy its checksum covers: everything before the checksum.
inline constexpr uint32_t kCbHeaderHashedBytes = 0x1228;
// A region's data starts with its checksum.
inline constexpr uint32_t kCbRegionHashBytes = 8;
inline constexpr uint32_t kCbChunkBytes = 0x4000;
inline constexpr uint32_t kCbLinkBytes = 8;
inline constexpr uint32_t kCbPayloadBytes = kCbChunkBytes - kCbLinkBytes;  // 16,376
inline constexpr uint32_t kCbNone = 0xFFFFFFFF;
inline constexpr uint32_t kCbInitialFreeChunks = 8192;
inline constexpr uint32_t kCbBitmapWords = 128;
inline constexpr uint32_t kCbPathBytes = 4096;
// zoropt stores at most this many regions; a file claiming more is damaged.
inline constexpr uint32_t kCbMaxEntries = 1023;
inline constexpr uint32_t kCbEntryBytes = 16;
// Chunk numbers as the bitmap can mark them.
inline constexpr uint32_t kCbChunkLimit = kCbBitmapWords * 64;
// The buffer for the file's name: "<dir>/" and 33 characters.
inline constexpr uint32_t kCbNameBytes = 4097;

struct cb_StorageHeader {
  uint32_t magic_;
  uint32_t format_;
  uint32_t freeChunks_;
  uint32_t entryChunk_;
  uint32_t entryCount_;
  uint32_t sizeStamp_;  // low 32 bits of the executable's size
  uint32_t pathLength_;
  char path_[kCbPathBytes];
  uint32_t bitmap_[kCbBitmapWords];
  uint32_t sequence_;     // the copy with the higher number is current
  uint64_t entriesHash_;  // checksum of the entryCount_ entries of the entry table
  uint64_t headerHash_;   // checksum of the copy's first kCbHeaderHashedBytes bytes
  uint8_t unused_[kCbHeaderCopyBytes - kCbHeaderHashedBytes - 8];
};
static_assert(sizeof(cb_StorageHeader) == kCbHeaderCopyBytes && 2 * kCbHeaderCopyBytes == kCbHeaderBytes);
static_assert(offsetof(cb_StorageHeader, path_) == 28 && offsetof(cb_StorageHeader, bitmap_) == 0x101C &&
              offsetof(cb_StorageHeader, sequence_) == 0x121C && offsetof(cb_StorageHeader, entriesHash_) == 0x1220 &&
              offsetof(cb_StorageHeader, headerHash_) == kCbHeaderHashedBytes);

// The checksum of the file: XXH64 of `length` bytes with `seed`, so that the parts of one
// region chain their seeds. Fast and good against damage, not against an adversary: the
// ownership and mode checks keep other users out.
uint64_t cb_Hash64(const void* data, uint64_t length, uint64_t seed);
// A header copy's own checksum, and a region's over its three lengths and blocks.
uint64_t cb_HeaderHash(const cb_StorageHeader& h);
uint64_t cb_RegionHash(const void* image, uint32_t imageLength, const void* ranges, uint32_t rangeBytes,
                       const void* code, uint32_t codeLength);

struct cb_StorageEntry {
  uint32_t firstChunk_;
  uint32_t imageLength_;  // reply block 1
  uint32_t rangeBytes_;   // reply block 2
  uint32_t codeLength_;   // reply block 3
};
static_assert(sizeof(cb_StorageEntry) == kCbEntryBytes);
static_assert(kCbMaxEntries * kCbEntryBytes <= kCbPayloadBytes);

inline constexpr uint64_t cb_ChunkOffset(uint32_t chunk) { return (uint64_t(chunk) + 1) * kCbChunkBytes; }
inline constexpr uint32_t cb_ChunksFor(uint64_t bytes) {
  return bytes == 0 ? 1 : uint32_t((bytes + kCbPayloadBytes - 1) / kCbPayloadBytes);
}

// A chunk number the bitmap can mark (bit below 32 of its word).
inline bool cb_ChunkUsable(uint32_t chunk) { return chunk < kCbChunkLimit && chunk % 64 < 32; }
inline bool cb_ChunkUsed(const cb_StorageHeader& h, uint32_t chunk) {
  return cb_ChunkUsable(chunk) && (h.bitmap_[chunk / 64] >> (chunk % 64)) & 1;
}
// The lowest clear bit of the first word not all ones, marked used; kCbNone when full. The
// free count is the caller's.
uint32_t cb_TakeChunk(cb_StorageHeader* h);
// The highest used chunk, or kCbNone.
uint32_t cb_HighestUsedChunk(const cb_StorageHeader& h);

// "<dir>/%08x%08x_%08x%08x" of the executable's device and inode; false when it does not
// fit kCbNameBytes.
bool cb_FormatStorageName(char* out, const char* dir, uint64_t dev, uint64_t ino);

// One storage file open and locked for one store or one load.
struct cb_Storage {
  int fd_ = -1;
  bool dirty_ = false;
  bool added_ = false;     // data was written that the next header refers to: synced first
  uint32_t current_ = 0;   // the header copy read (the other one is written next)
  char name_[kCbNameBytes] = {};
  alignas(8) cb_StorageHeader header_ = {};
};

// A fresh header in memory for the executable (path, size) and its entry chunk, whose link
// is written to the file. False when the path does not fit or the write fails.
bool cb_InitStorageHeader(cb_Storage* s, const char* path, uint64_t size);

// zoropt's store of one reply: a no-op when `dir` is null or empty, the path is empty, or
// `*disabled` is set; any storage failure sets `*disabled` and removes the file.
void cb_StoreRegion(const char* dir, const char* exePath, const void* image, uint32_t imageLength,
                    const void* ranges, uint32_t rangeBytes, const void* code, uint32_t codeLength,
                    bool* disabled);

// The runtime's installation of one region read back; its blocks are writable (the
// macrocall relocation patches the image) and have passed the image check. Returns whether
// the translation cache took it.
using cb_InstallFn = bool (*)(void* context, uint8_t* image, uint32_t imageLength, const rgnacq_GuestRange* ranges,
                              uint32_t rangeCount, const uint8_t* code, uint32_t codeLength);

// What one load did, for the verbose log and the tests.
struct cb_LoadResult {
  uint32_t installed_ = 0;
  uint32_t refused_ = 0;     // regions the install function did not take
  const char* failure_ = nullptr;  // why storage was turned off, or null
  // The storage file's name and identity, when a region was installed (the name in a buffer
  // of the loader's, until the next load).
  const char* name_ = nullptr;
  uint64_t dev_ = 0, ino_ = 0;
};

// The runtime's load for the executable at `hostPath`: opens (or creates) its storage file
// under `dir`, installs every stored region through `install`, trims the file and writes a
// changed header back. A file that fails any check sets `*disabled` and is removed (one of
// another user is only left alone).
cb_LoadResult cb_LoadStoredRegions(const char* dir, const char* hostPath, cb_InstallFn install, void* context,
                                   bool* disabled);

// Quarantine: the storage file `name`, when it is still the one of (dev, ino), is removed so
// that the next run rebuilds it. For the runtime once code it installed from the file broke
// the run. True when removed.
bool cb_DropStorageFile(const char* name, uint64_t dev, uint64_t ino);
