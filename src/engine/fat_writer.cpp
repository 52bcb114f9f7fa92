/*
 * Lays out and writes a fresh FAT12, FAT16 or FAT32 file system. ComputeFatParameters estimates
 * the cluster size, FAT width and FAT length from the sector count. SettleLayout then corrects
 * that estimate against the cluster count that readers derive from the boot sector.
 * WriteFatFileSystem streams the boot sector, the FAT32 reserved sectors, every FAT copy, the root
 * directory and, for a full format, zeroed data through a SectorQueue. The queue buffers sectors,
 * encrypts them when a key context is given, hands full buffers to a BufferWriter and reports
 * progress through UpdateProgress.
 */
#include "engine/fat_writer.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/crypto.h"
#include "engine/engine_types.h"
#include "engine/format_progress.h"
#include "engine/random_pool.h"
#include "platform/block_device.h"
#include "platform/byte_order.h"

namespace tessera {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// Picks sectors per cluster from the byte size, doubling at each threshold: a 100 MiB volume gets
// 4 (2 KiB clusters), a 10 GiB one 16, a 500 GiB one 128.
uint32_t AutomaticSectorsPerCluster(uint64_t sectors) {
    const uint64_t size = sectors * kSectorSize;
    if (size < 32 * kMiB) return 1;
    if (size < 64 * kMiB) return 2;
    if (size < 128 * kMiB) return 4;
    if (size < 8 * kGiB) return 8;
    if (size < 16 * kGiB) return 16;
    if (size < 64 * kGiB) return 32;
    if (size < 256 * kGiB) return 64;
    return 128;
}

// Monotonic milliseconds, used only to space progress reports in QueueSector, so wall-clock
// changes cannot stall or flood them.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Clusters the layout actually holds, as every FAT reader computes them from the boot sector.
uint64_t LayoutClusters(const FatParameters& p) {
    // FAT32 keeps its root directory in the data area (cluster 2).
    const uint64_t root = p.fatType == 32 ? 0 : p.rootDirBytes / kSectorSize;
    // Reserved sectors, every FAT copy and, for FAT12/16, the fixed root directory precede cluster
    // 2. The rest divided by the cluster size, rounded down, is the count, and it is 0 when these
    // structures fill the volume.
    const uint64_t system = p.reservedSectors + uint64_t(p.fatCount) * p.fatLength + root;
    return p.sectorCount > system ? (p.sectorCount - system) / p.sectorsPerCluster : 0;
}

// Entries one FAT copy can hold: its bits divided by the entry width, e.g. a 200-sector FAT16
// holds 200 × 4096 ÷ 16 = 51200.
uint64_t FatEntries(const FatParameters& p) {
    return uint64_t(p.fatLength) * kSectorSize * 8 / p.fatType;
}

// Steps the layout back to FAT12 or FAT16 (`width`) as the estimates would have laid it out.
void UseNarrowerFat(FatParameters& p, uint32_t width) {
    // Repeats ComputeFatParameters' estimate for the narrower width and resets the reserved
    // sectors and root directory to the FAT12/16 values, since the caller may be stepping down
    // from FAT32.
    const uint64_t clusterBytes = uint64_t(p.sectorsPerCluster) * kSectorSize;
    const uint64_t usable = (uint64_t(p.sectorCount) - 34) * kSectorSize;
    p.fatType = width;
    p.reservedSectors = 2;
    p.rootDirBytes = 512 * 32;
    if (width == 12) {
        const uint64_t clusters = usable / (clusterBytes + 3);
        p.fatLength = static_cast<uint32_t>(((clusters * 3 + 1) / 2 + 511) / 512);
    } else {
        const uint64_t clusters = usable / (clusterBytes + 4);
        p.fatLength = static_cast<uint32_t>((clusters * 2 + 511) / 512);
    }
}

// The estimates leave layouts that readers reject or misread: a FAT one sector short of the
// clusters the layout holds (its two reserved entries were not counted), and a cluster count
// on the wrong side of a FAT width's limit (FAT16 with fewer than 4085 clusters, FAT32 with
// fewer than 65525; readers go by the count). Near a limit neither width fits, so the narrower
// one is kept and the surplus sectors go to the reserved area. Every other size keeps the
// estimate's layout.
void SettleLayout(FatParameters& p) {
    // Steps down from FAT32 first and then from FAT16, so an estimate that lands under 4085
    // clusters as FAT16 ends up FAT12 within one call.
    if (p.fatType == 32 && LayoutClusters(p) < 65525) UseNarrowerFat(p, 16);
    if (p.fatType == 16 && LayoutClusters(p) < 4085) UseNarrowerFat(p, 12);
    const uint64_t limit = p.fatType == 12 ? 4084 : p.fatType == 16 ? 65524 : UINT64_MAX;
    const uint64_t clusters = LayoutClusters(p);
    // Surplus clusters above a width's limit move into the reserved area: 4090 FAT12 clusters of
    // one sector add 6 reserved sectors, leaving 4084. The FAT then grows a sector at a time until
    // it has an entry for every cluster plus the two reserved ones. Each added sector takes data
    // space, so the cluster count only falls and the loop ends.
    if (clusters > limit) {
        p.reservedSectors =
            static_cast<uint16_t>(p.reservedSectors + (clusters - limit) * p.sectorsPerCluster);
    }
    while (LayoutClusters(p) + 2 > FatEntries(p)) ++p.fatLength;
    // The count the FS-information sector reports free clusters from: the layout's own, as
    // the estimate is often one more.
    p.clusterCount = static_cast<uint32_t>(LayoutClusters(p));
}

}  // namespace

void ComputeFatParameters(FatParameters& p) {
    // A cluster size given by the caller is kept; only 0 selects one by volume size.
    if (p.sectorsPerCluster == 0) p.sectorsPerCluster = AutomaticSectorsPerCluster(p.sectorCount);
    const uint64_t clusterBytes = uint64_t(p.sectorsPerCluster) * kSectorSize;
    const uint64_t sectors = p.sectorCount;

    // Fixed values: two FATs, 512 root entries of 32 bytes (32 sectors), and a one-head,
    // one-sector-per-track geometry with no hidden sectors.
    p.fatCount = 2;
    p.reservedSectors = 2;
    p.bytesPerSector = kSectorSize;
    p.rootEntries = 512;
    p.rootDirBytes = 512 * 32;
    p.media = 0xF8;
    p.hiddenSectors = 0;
    p.heads = 1;
    p.sectorsPerTrack = 1;

    // 34 = the reserved sectors and the 32 sectors of the root directory.
    const uint64_t usable = sectors > 34 ? (sectors - 34) * kSectorSize : 0;
    // Each cluster costs its own bytes plus its share of two FATs: 3 bytes for FAT12, 4 for FAT16
    // and 8 for FAT32. For example, 204800 sectors at 4 per cluster give 51116 FAT12 clusters,
    // which is past 4085. That yields FAT16 with 51091 clusters and a 200-sector FAT.
    uint64_t clusters = usable / (clusterBytes + 3);
    p.fatType = 12;
    p.fatLength = static_cast<uint32_t>(((clusters * 3 + 1) / 2 + 511) / 512);
    if (clusters >= 4085) {
        clusters = usable / (clusterBytes + 4);
        p.fatType = 16;
        p.fatLength = static_cast<uint32_t>((clusters * 2 + 511) / 512);
    }
    // FAT32 has no fixed root directory, so only its 32 reserved sectors are subtracted, and the
    // root directory becomes one data cluster.
    if (clusters >= 65525) {
        p.fatType = 32;
        p.reservedSectors = 32;
        p.rootDirBytes = static_cast<uint32_t>(clusterBytes);
        const uint64_t usable32 = sectors > 32 ? (sectors - 32) * kSectorSize : 0;
        clusters = usable32 / (clusterBytes + 8);
        p.fatLength = static_cast<uint32_t>((clusters * 4 + 511) / 512);
    }
    // The estimate is stored first; SettleLayout replaces it with the count the final layout
    // holds.
    p.clusterCount = static_cast<uint32_t>(clusters);
    SettleLayout(p);

    // The 16-bit total field is used only when the count fits and the width is not FAT32;
    // otherwise the 32-bit field holds it and the 16-bit field is 0.
    if (sectors < 65536 && p.fatType != 32) {
        p.totalSectors16 = static_cast<uint16_t>(sectors);
        p.totalSectors32 = 0;
    } else {
        p.totalSectors16 = 0;
        p.totalSectors32 = static_cast<uint32_t>(sectors);
    }
}

void BuildFatBootSector(const FatParameters& p, uint32_t serial, uint8_t out[kSectorSize]) {
    std::memset(out, 0, kSectorSize);
    const bool fat32 = p.fatType == 32;
    out[0] = 0xEB;
    out[1] = 0x3C;
    out[2] = 0x90;
    std::memcpy(out + 3, "MSDOS5.0", 8);
    StoreLe16(out + 11, static_cast<uint16_t>(p.bytesPerSector));
    out[13] = static_cast<uint8_t>(p.sectorsPerCluster);
    StoreLe16(out + 14, p.reservedSectors);
    out[16] = static_cast<uint8_t>(p.fatCount);
    // FAT32 must report 0 root entries here and 0 as the 16-bit FAT size; its FAT size goes into
    // the 32-bit field at 36.
    StoreLe16(out + 17, fat32 ? 0 : static_cast<uint16_t>(p.rootEntries));
    StoreLe16(out + 19, p.totalSectors16);
    out[21] = static_cast<uint8_t>(p.media);
    StoreLe16(out + 22, fat32 ? 0 : static_cast<uint16_t>(p.fatLength));
    StoreLe16(out + 24, static_cast<uint16_t>(p.sectorsPerTrack));
    StoreLe16(out + 26, static_cast<uint16_t>(p.heads));
    StoreLe32(out + 28, p.hiddenSectors);
    StoreLe32(out + 32, p.totalSectors32);
    // The extended block (drive number, signature 0x29, serial, label, type string) starts at 36
    // for FAT12/16 and moves to 64 after the FAT32 fields.
    size_t ext = 36;
    if (fat32) {
        StoreLe32(out + 36, p.fatLength);
        StoreLe32(out + 44, 2);  // root directory cluster
        StoreLe16(out + 48, 1);  // FS-information sector
        StoreLe16(out + 50, 6);  // backup boot sector
        ext = 64;
    }
    out[ext] = 0x00;  // drive number
    out[ext + 1] = 0x00;
    out[ext + 2] = 0x29;
    StoreLe32(out + ext + 3, serial);
    std::memcpy(out + ext + 7, p.volumeLabel, 11);
    const char* type = p.fatType == 12 ? "FAT12   " : p.fatType == 16 ? "FAT16   " : "FAT32   ";
    std::memcpy(out + ext + 18, type, 8);
    out[510] = 0x55;
    out[511] = 0xAA;
}

void BuildFsInfoSector(const FatParameters& p, uint8_t out[kSectorSize]) {
    std::memset(out, 0, kSectorSize);
    const uint8_t lead[] = {0x52, 0x52, 0x61, 0x41};
    const uint8_t middle[] = {0x72, 0x72, 0x41, 0x61};
    std::memcpy(out, lead, 4);
    std::memcpy(out + 484, middle, 4);
    // Free clusters are the layout's count minus the root directory's clusters. For FAT32,
    // rootDirBytes is one cluster, so 70000 clusters report 69999 free.
    const uint32_t rootClusters = p.rootDirBytes / (p.sectorsPerCluster * kSectorSize);
    StoreLe32(out + 488, p.clusterCount - rootClusters);
    StoreLe32(out + 492, 2);
    out[510] = 0x55;
    out[511] = 0xAA;
}

bool DirectBufferWriter::WriteBuffer(const uint8_t* data, size_t length, uint64_t offset) {
    return DeviceWrite(fd_, data, length, offset);
}

// Sector numbers start at firstSector, so encryption units match absolute device sectors. The
// buffer does not exist until Allocate succeeds.
SectorQueue::SectorQueue(BufferWriter& writer, uint64_t firstSector, KeyContext* keyContext)
    : writer_(writer), nextSector_(firstSector), bufferSector_(firstSector),
      keyContext_(keyContext) {}

SectorQueue::~SectorQueue() = default;

bool SectorQueue::Allocate() {
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    return buffer_ != nullptr;
}

// Requires a successful Allocate. The buffer flushes when it reaches 10 MiB (20480 sectors). The
// first call always reports progress; later calls report only 25 ms or more after the previous
// report.
bool SectorQueue::QueueSector(const uint8_t sector[kSectorSize]) {
    std::memcpy(buffer_.get() + used_, sector, kSectorSize);
    used_ += kSectorSize;
    ++nextSector_;
    ++queued_;
    if (used_ == kBufferSize && !Flush()) return false;
    const int64_t now = NowMs();
    if (lastProgressMs_ < 0 || now - lastProgressMs_ >= 25) {
        lastProgressMs_ = now;
        UpdateProgress(queued_);
    }
    return true;
}

// Zeros go through QueueSector, so they are encrypted and written like any other sector. The loop
// stops at the first failed flush.
bool SectorQueue::QueueZeroSectors(uint64_t count) {
    static const uint8_t zero[kSectorSize] = {};
    for (uint64_t i = 0; i < count; ++i) {
        if (!QueueSector(zero)) return false;
    }
    return true;
}

bool SectorQueue::Flush() {
    if (used_ == 0) return true;
    const uint64_t units = used_ / kSectorSize;
    // Encrypts the buffer in place as units numbered from bufferSector_, then writes it at that
    // sector's byte offset. The position advances and the buffer empties even when the write
    // fails, so a failed flush is never retried.
    if (keyContext_) EncryptUnits(buffer_.get(), bufferSector_, units, *keyContext_);
    const bool ok = writer_.WriteBuffer(buffer_.get(), used_, bufferSector_ * kSectorSize);
    bufferSector_ += units;
    used_ = 0;
    return ok;
}

int WriteFatFileSystem(uint64_t startSector, FatParameters& p, int fd, KeyContext* keyContext,
                       bool quick, BufferWriter* writer) {
    // Rejects a layout with no cluster size, no clusters, or system structures that fill the whole
    // volume, before touching the device.
    const uint64_t systemSectors =
        p.reservedSectors + uint64_t(p.fatCount) * p.fatLength + p.rootDirBytes / kSectorSize;
    if (p.sectorsPerCluster == 0 || p.clusterCount == 0 || systemSectors >= p.sectorCount) {
        return VE_BAD_SIZE;
    }
    const off_t start = static_cast<off_t>(startSector * kSectorSize);
    if (::lseek(fd, start, SEEK_SET) != start) return VE_SEEK_FAILED;

    DirectBufferWriter direct(fd);
    BufferWriter& out = writer ? *writer : direct;
    SectorQueue queue(out, startSector, keyContext);
    if (!queue.Allocate()) return VE_NO_MEMORY;

    uint8_t sector[kSectorSize];
    uint32_t serial = 0;
    // Each call draws four fresh random bytes as the volume serial and queues a boot sector
    // carrying it.
    auto queueBoot = [&]() {
        uint8_t random[4];
        PoolGetBytes(random, sizeof random, false);
        std::memcpy(&serial, random, sizeof serial);
        BuildFatBootSector(p, serial, sector);
        return queue.QueueSector(sector);
    };

    bool ok = queueBoot();
    uint64_t written = 1;
    // FAT32 reserved sectors: boot at 0, FS-information at 1, sectors 2 to 5 empty but signed,
    // backup boot at 6 and backup FS-information at 7. These match the numbers BuildFatBootSector
    // records, so eight sectors are written.
    if (ok && p.fatType == 32) {
        BuildFsInfoSector(p, sector);
        ok = queue.QueueSector(sector);
        std::memset(sector, 0, kSectorSize);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        for (int i = 2; ok && i <= 5; ++i) ok = queue.QueueSector(sector);
        ok = ok && queueBoot();  // the backup boot sector gets a serial of its own
        if (ok) {
            BuildFsInfoSector(p, sector);
            ok = queue.QueueSector(sector);
        }
        written = 8;
    }
    // The rest of the reserved area is zeros, including sectors SettleLayout added; FAT32's 32
    // reserved sectors leave 24 after the first 8.
    if (ok && p.reservedSectors > written) ok = queue.QueueZeroSectors(p.reservedSectors - written);

    // Each copy gets one sector with the reserved entries followed by fatLength − 1 zero sectors,
    // which marks every cluster free.
    for (uint32_t fat = 0; ok && fat < p.fatCount; ++fat) {
        // Entries 0 and 1 (media and end marks); FAT32 also ends the root directory's chain.
        static const uint8_t fat12[] = {0xF8, 0xFF, 0xFF, 0x00};
        static const uint8_t fat16[] = {0xF8, 0xFF, 0xFF, 0xFF};
        static const uint8_t fat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                        0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
        std::memset(sector, 0, kSectorSize);
        if (p.fatType == 12) std::memcpy(sector, fat12, sizeof fat12);
        if (p.fatType == 16) std::memcpy(sector, fat16, sizeof fat16);
        if (p.fatType == 32) std::memcpy(sector, fat32, sizeof fat32);
        ok = queue.QueueSector(sector) && queue.QueueZeroSectors(p.fatLength - 1);
    }
    // The fixed root directory for FAT12/16. For FAT32 this is one cluster of zeros, which is
    // cluster 2, the first of the data area.
    if (ok) ok = queue.QueueZeroSectors(p.rootDirBytes / kSectorSize);

    // SectorsQueued counts every sector since startSector, so this zeroes exactly up to
    // sectorCount.
    if (ok && !quick) {
        // A full format also clears the data area (encrypted when a key is given).
        ok = queue.QueueZeroSectors(p.sectorCount - queue.SectorsQueued());
    }
    // Reports the full count, then writes the partly filled last buffer.
    if (ok) {
        UpdateProgress(p.sectorCount);
        ok = queue.Flush();
    }
    // Finish runs even after a failure, so every handed-over buffer is waited for before
    // returning; any failure becomes VE_SYSTEM_ERROR.
    const bool finished = out.Finish();
    return ok && finished ? VE_OK : VE_SYSTEM_ERROR;
}

}  // namespace tessera
