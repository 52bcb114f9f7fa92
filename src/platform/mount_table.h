// The system's mounts and the devices that belong to a disk: what dismounting a disk and
// finding a drive's root path look at.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive_table.h"

namespace tessera {

struct MountEntry {
    dev_t device = 0;        // major:minor of the mounted device
    std::string mountPoint;  // unescaped
    std::string source;
};

// Parses /proc/self/mountinfo; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();
// Parses mountinfo text (exposed for tests).
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Block devices that carry the disk's data: the disk itself, its partitions, and loop devices
// whose backing file is the disk. With `volumeOffset`, only the device that starts at that
// byte offset of the disk (a partition, or a loop device with that offset; the disk itself for
// offset 0).
std::vector<dev_t> DevicesOfDisk(const DiskInfo& disk, std::optional<uint64_t> volumeOffset);

}  // namespace tessera
