// Raw sector access to the USB disk: its volume opened, locked and dismounted while the
// program writes underneath the file system, and whole sectors read and written by
// descriptor or by drive letter. Sector numbers are disk sectors (LBA 0 is the MBR).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "platform/unique_fd.h"

namespace tessera {

// The volume of a drive letter ("\\.\X:", which opens the disk's device) and, once locked,
// the exclusive hold on the disk. Closing it ends the lock.
class VolumeHandle {
public:
    VolumeHandle() = default;
    VolumeHandle(UniqueFd fd, char letter) : fd_(std::move(fd)), letter_(letter) {}

    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }
    int fd() const { return fd_.get(); }
    char letter() const { return letter_; }
    // The exclusive descriptor held by the lock; -1 while not locked.
    int lockFd() const { return lock_.get(); }
    bool locked() const { return lock_.valid(); }
    void setLock(UniqueFd lock) { lock_ = std::move(lock); }
    // Releases the lock and the volume; false when a close reported an error.
    bool Close();

private:
    UniqueFd fd_;
    UniqueFd lock_;
    char letter_ = 0;
};

// Opens the letter's volume (read and write for removable and fixed drives, read only for
// CD-ROM); invalid for any other drive type.
VolumeHandle OpenVolume(char letter);
// Flushes, then tries up to 20 times, 400 ms apart, to take the volume exclusively (its file
// systems unmounted where idle, the disk opened exclusively). Always 1.
int LockVolume(VolumeHandle& volume);
// Forces every file system of the volume's disk off; non-zero on success.
int DismountVolume(VolumeHandle& volume);

// One sector-size rule for both directions: the device's logical sector size (512 when it
// cannot be asked). A transfer covers count × sector size bytes at first × sector size.
// Reads copy up to out.size() bytes of it (at least count × 512 must fit); writes take the
// whole count × sector size bytes from data and fail when it holds fewer.
int ReadSectors(int fd, uint32_t firstSector, uint16_t count, std::span<uint8_t> out);
int WriteSectors(int fd, uint32_t firstSector, uint16_t count, std::span<const uint8_t> data);
// The same on the physical disk of a drive letter; 0 at once for letter 0. A write holds the
// volume open, locked and dismounted while it writes.
int ReadSectors(char letter, uint32_t firstSector, uint16_t count, std::span<uint8_t> out);
int WriteSectors(char letter, uint32_t firstSector, uint16_t count, std::span<const uint8_t> data);

// The device's logical sector size, 512 when it cannot be asked.
uint32_t DeviceSectorSize(int fd);

// Serialises by-letter sector operations and the operations built on them (location record,
// settings, repartitioning) across threads. Recursive within one thread.
std::unique_lock<std::recursive_mutex> LockDiskAccess();

}  // namespace tessera
