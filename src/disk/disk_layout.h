// The USB disk's layout: the MBR with the one share partition at LBA 63, the FAT share area,
// and the location record of the protected area in LBA 1 with its copy in the last LBA.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr uint32_t kLocationMagic = 0xAA99CCFF;
inline constexpr uint32_t kLocationVersion = 1;
inline constexpr uint64_t kSharePartitionOffset = 0x7E00;  // LBA 63
inline constexpr uint32_t kSharePartitionFirstLba = 63;
inline constexpr uint64_t kShareGap = 0x80000;
inline constexpr uint64_t kReservedRegionSize = 0x1480000;

// 64 bytes at the start of LBA 1 and of the last LBA, little-endian on disk.
struct LocationRecord {
    uint32_t magic;
    uint32_t version;
    uint64_t protectedOffset;      // byte offset of the protected volume on the disk
    uint64_t protectedSize;
    uint64_t protectedEnd;         // protected offset + size + 0x80000
    uint64_t reserved32;
    uint64_t secondReservedStart;
    uint64_t firstReservedStart;
    uint64_t reserved56;
};
static_assert(sizeof(LocationRecord) == 64);

void EncodeLocationRecord(const LocationRecord& record, uint8_t out[64]);
LocationRecord DecodeLocationRecord(const uint8_t in[64]);

// Zero-fills the record and sets magic and version.
void InitLocationRecord(LocationRecord& record);
// Writes the record (magic set by `valid`) into LBA 1 and the last LBA; 1 when both copies
// were written.
int WriteLocationRecord(char letter, LocationRecord& record, int valid);
// 1 when LBA 1, or else the last LBA, holds a valid record (then LBA 1 is restored from it and
// the user warned); 0 otherwise.
int ReadLocationRecord(char letter, LocationRecord& record);

// One partition of shareSize bytes at LBA 63, formatted FAT with the label "引导盘".
// 1 on success; 0 on failure with errno from the failing step.
int ForDisk(char letter, uint64_t shareSize);
// Initialises the disk and writes the MBR with the share partition; 1 on success.
int WritePartitionTable(int fd, uint64_t shareSize);
// Formats the share area at `offset` (bytes) with `shareSize` bytes; label of 11 bytes or
// nullptr for "NO NAME". 0 on success, -1 when the random pool cannot start, else the
// FAT writer's result.
int FormatShareArea(int fd, uint64_t offset, uint64_t shareSize, const char* label11);

// The share area's label: "引导盘" in GBK, filled with blanks.
inline constexpr char kShareLabel[11] = {'\xD2', '\xFD', '\xB5', '\xBC', '\xC5', '\xCC',
                                         ' ',    ' ',    ' ',    ' ',    ' '};

}  // namespace tessera
