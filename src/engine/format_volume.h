// Volume creation: header, encrypted FAT or NTFS data area, backup header and fillers of a
// protected area on the USB disk.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_types.h"

namespace tessera {

// File systems of the data area.
inline constexpr int kFileSystemNone = 0;
inline constexpr int kFileSystemFat = 1;
inline constexpr int kFileSystemNtfs = 2;

// Filled by the caller. The program's choices: a device, no hidden volume, algorithm 1 (AES),
// key-derivation function 1, header flags 0, quick format, automatic cluster size. The
// password stays the caller's (it wipes it); messages go through the process's reporter.
struct FormatRequest {
    int32_t isDevice = 1;
    int32_t hidden = 0;
    std::string volumePath;          // "\Device\Harddisk<n>\Partition0", or a file when not a device
    uint64_t size = 0;               // protected-area size in bytes
    uint64_t hiddenHostSize = 0;
    int32_t algorithm = 1;
    int32_t prf = 1;
    int32_t headerFlags = 0;
    int32_t fileSystem = kFileSystemFat;
    int32_t clusterSize = 0;         // sectors per cluster, 0 = automatic
    int32_t unusedFlag = 0;          // carried, never read
    int32_t quickFormat = 1;
    int32_t* realClusterSize = nullptr;  // FAT: cluster size in bytes (optional)
    const PasswordRecord* password = nullptr;
    uint64_t volumeOffset = 0;       // base: byte offset of the protected area on the disk
};

// Creates and formats the protected area. Results: 0; 1 system error (errno kept: open, seek,
// write, flush); 2 memory; 7 size out of range (262144 bytes or less, or too many sectors for
// FAT); 11 seek; 22 no free drive letter for the NTFS format; 24 the temporary NTFS mount
// failed; 28 reported already ("CANT_ACCESS_VOL", "FORMAT_CANT_DISMOUNT_FILESYS", NTFS format
// failed); 30 unsupported file system or no random data; CreateHeader's and
// FillReservedAreas's results. errno holds the last error on return (0 after success).
// Progress goes to the registered FormatProgressSink: the caller calls InitProgress with the
// area's sector count first; the run reports sectors of the data area at most every 25 ms.
// The random pool must be running.
int FormatVolume(FormatRequest& request);

// Formats the volume the volume driver serves as drive `driveNumber` with NTFS (mkntfs,
// quick), `sectorsPerCluster` × 512 bytes per cluster (0: mkntfs's default). Up to 50 runs
// until one succeeds. True on success.
bool FormatNtfsOnDrive(int driveNumber, int sectorsPerCluster);

}  // namespace tessera
