// The FAT formatter: parameters by volume size, boot sector, FS-information sector and the
// writer that lays a fresh FAT12/16/32 file system onto a device, plainly (the share area) or
// through the volume's encryption (the protected area).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessera {

struct KeyContext;

struct FatParameters {
    char volumeLabel[11];
    uint32_t sectorCount;        // sectors of 512 bytes in the file system
    uint32_t clusterCount;
    uint32_t rootDirBytes;       // FAT32: one cluster
    uint32_t fatType;            // 12, 16 or 32
    uint32_t fatCount;
    uint32_t media;
    uint32_t sectorsPerCluster;  // 0 before ComputeFatParameters: chosen by size
    uint32_t fatLength;          // sectors of one FAT
    uint32_t rootEntries;
    uint32_t bytesPerSector;
    uint32_t hiddenSectors;
    uint16_t reservedSectors;
    uint16_t totalSectors16;
    uint32_t totalSectors32;
    uint32_t heads;
    uint32_t sectorsPerTrack;
};

// Chooses the cluster size (when sectorsPerCluster is 0), the FAT width and the FAT length
// for params.sectorCount, and fills the common values.
void ComputeFatParameters(FatParameters& params);

inline constexpr size_t kSectorSize = 512;

// The boot sector of params with the given volume serial number.
void BuildFatBootSector(const FatParameters& params, uint32_t serial, uint8_t out[kSectorSize]);
// The FAT32 FS-information sector.
void BuildFsInfoSector(const FatParameters& params, uint8_t out[kSectorSize]);

// Where full write buffers go. The direct writer writes them at once; volume creation puts a
// writer thread here so that encryption and writing overlap.
class BufferWriter {
public:
    virtual ~BufferWriter() = default;
    // Writes `length` bytes at byte `offset` of the device; false with errno set.
    virtual bool WriteBuffer(const uint8_t* data, size_t length, uint64_t offset) = 0;
    // Waits until every buffer handed over is written; false (errno set) when one failed.
    virtual bool Finish() { return true; }
};

class DirectBufferWriter final : public BufferWriter {
public:
    explicit DirectBufferWriter(int fd) : fd_(fd) {}
    bool WriteBuffer(const uint8_t* data, size_t length, uint64_t offset) override;

private:
    int fd_;
};

// Collects sectors in a 10 MiB buffer, encrypts them as data units numbered by absolute
// sector (when a key context is given) and hands full buffers to the writer. Progress goes to
// UpdateProgress at most every 25 ms, counted from the first queued sector.
class SectorQueue {
public:
    static constexpr size_t kBufferSize = 10485760;

    SectorQueue(BufferWriter& writer, uint64_t firstSector, KeyContext* keyContext);
    ~SectorQueue();
    SectorQueue(const SectorQueue&) = delete;
    SectorQueue& operator=(const SectorQueue&) = delete;

    // False when the buffer cannot be allocated.
    bool Allocate();
    bool QueueSector(const uint8_t sector[kSectorSize]);
    bool QueueZeroSectors(uint64_t count);
    // Encrypts and writes what is collected; false (errno set) on a failed write.
    bool Flush();
    uint64_t SectorsQueued() const { return queued_; }

private:
    BufferWriter& writer_;
    uint64_t nextSector_;    // absolute sector number of the next queued sector
    uint64_t bufferSector_;  // absolute sector number of the buffer's first sector
    KeyContext* keyContext_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t queued_ = 0;
    int64_t lastProgressMs_ = -1;
};

// Writes the file system described by params from startSector (absolute, 512-byte sectors) of
// the device. Results: 0, 11 (positioning failed), 2 (no memory), 1 (a write failed, errno
// kept), 7 (too few sectors for the structures). A writer may be given in place of the
// direct one.
int WriteFatFileSystem(uint64_t startSector, FatParameters& params, int fd, KeyContext* keyContext,
                       bool quick, BufferWriter* writer = nullptr);

}  // namespace tessera
