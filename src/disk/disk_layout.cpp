/*
 * Lays out the USB disk: ForDisk writes a fresh MBR with one partition at LBA 63 and formats it
 * FAT. The location-record functions keep a 64-byte record in LBA 1, mirrored in the last LBA.
 * ForDisk and the two record functions take LockDiskAccess, and WritePartitionTable and
 * FormatShareArea run under ForDisk's lock. ForDisk's order matters: lock and dismount the volume,
 * write the table through a read-write descriptor, then reopen write-only to format, flush and
 * reread the table. Failures return 0 with errno kept from the failing step.
 */
#include "disk/disk_layout.h"

#include <errno.h>
#include <fcntl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_identification.h"
#include "disk/sector_io.h"
#include "engine/engine_types.h"
#include "engine/fat_writer.h"
#include "engine/random_pool.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/byte_order.h"
#include "platform/device_namespace.h"
#include "platform/report.h"

namespace tessera {
namespace {

// Big enough for one sector of any disk the program handles; a larger sector makes the
// write fail instead of reaching past the buffer.
constexpr size_t kSectorBuffer = 4096;

constexpr uint32_t kDiskSignature = 0xA4B57300;

const char kRepairedWarning[] =
    "磁盘信息出现错误,已经成功恢复. 温馨提醒: 不要使用启动盘工具之类的磁盘工具对优盘进行操作,"
    "否则会导致数据丢失!";

// The last LBA as a 32-bit sector number; false when the disk is too large to address it.
bool LastLba(char letter, uint32_t& lba) {
    uint64_t size = 0;
    uint32_t sectorSize = 512;
    if (!GetDiskTotalSize(letter, size, &sectorSize)) return false;
    // A zero sector size from the disk falls back to 512, so the division below never divides by
    // zero.
    if (sectorSize == 0) sectorSize = 512;
    // 8 GiB with 512-byte sectors is 16,777,216 sectors, so the last LBA is 16,777,215.
    const uint64_t sectors = size / sectorSize;
    // A zero-sector disk has no last LBA, and the bound rejects any disk whose last sector needs
    // more than 32 bits.
    if (sectors == 0 || sectors - 1 > UINT32_MAX) {
        errno = EFBIG;
        return false;
    }
    lba = static_cast<uint32_t>(sectors - 1);
    return true;
}

// Initialises the disk as Windows does: an empty MBR with the disk signature.
bool CreateDisk(int fd) {
    // The buffer is at least 512 bytes and as large as the device sector, so one write covers
    // sector 0 exactly.
    std::vector<uint8_t> sector(std::max<size_t>(512, DeviceSectorSize(fd)), 0);
    StoreLe32(sector.data() + 440, kDiskSignature);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return DeviceWrite(fd, sector.data(), sector.size(), 0);
}

}  // namespace

// Fields go little-endian at fixed offsets 0 to 56, independent of the struct's in-memory layout;
// DecodeLocationRecord reads the same offsets.
void EncodeLocationRecord(const LocationRecord& r, uint8_t out[64]) {
    StoreLe32(out, r.magic);
    StoreLe32(out + 4, r.version);
    StoreLe64(out + 8, r.protectedOffset);
    StoreLe64(out + 16, r.protectedSize);
    StoreLe64(out + 24, r.protectedEnd);
    StoreLe64(out + 32, r.reserved32);
    StoreLe64(out + 40, r.secondReservedStart);
    StoreLe64(out + 48, r.firstReservedStart);
    StoreLe64(out + 56, r.reserved56);
}

LocationRecord DecodeLocationRecord(const uint8_t in[64]) {
    LocationRecord r;
    r.magic = LoadLe32(in);
    r.version = LoadLe32(in + 4);
    r.protectedOffset = LoadLe64(in + 8);
    r.protectedSize = LoadLe64(in + 16);
    r.protectedEnd = LoadLe64(in + 24);
    r.reserved32 = LoadLe64(in + 32);
    r.secondReservedStart = LoadLe64(in + 40);
    r.firstReservedStart = LoadLe64(in + 48);
    r.reserved56 = LoadLe64(in + 56);
    return r;
}

void InitLocationRecord(LocationRecord& record) {
    std::memset(&record, 0, sizeof record);
    record.magic = kLocationMagic;
    record.version = kLocationVersion;
}

int WriteLocationRecord(char letter, LocationRecord& record, int valid) {
    auto guard = LockDiskAccess();
    // LBA 1 is read first so the bytes past the 64-byte record survive the rewrite.
    std::array<uint8_t, kSectorBuffer> sector{};
    if (!ReadSectors(letter, 1, 1, sector)) return 0;
    // The caller's record gets this magic too; valid = 0 writes magic 0 to both copies, and
    // ReadLocationRecord then rejects them.
    record.magic = valid ? kLocationMagic : 0;
    EncodeLocationRecord(record, sector.data());
    if (!WriteSectors(letter, 1, 1, sector)) return 0;
    uint32_t last = 0;
    if (!LastLba(letter, last)) return 0;
    // The same buffer goes to the last LBA, so the backup is a byte-for-byte copy of LBA 1. A
    // failure before this write leaves LBA 1 new and the backup old.
    return WriteSectors(letter, last, 1, sector);
}

int ReadLocationRecord(char letter, LocationRecord& record) {
    auto guard = LockDiskAccess();
    std::array<uint8_t, kSectorBuffer> sector{};
    if (!ReadSectors(letter, 1, 1, sector)) return 0;
    record = DecodeLocationRecord(sector.data());
    // A valid primary returns at once, and the backup is neither read nor checked.
    if (record.magic == kLocationMagic) return 1;

    uint32_t last = 0;
    if (!LastLba(letter, last)) return 0;
    sector.fill(0);
    if (!ReadSectors(letter, last, 1, sector)) return 0;
    record = DecodeLocationRecord(sector.data());
    if (record.magic != kLocationMagic) return 0;
    // LBA 1 receives the whole backup sector; the return is 1 because the backup was valid,
    // whatever this write returns.
    WriteSectors(letter, 1, 1, sector);
    ReportText(ReportKind::Warning, kRepairedWarning);
    return 1;
}

int WritePartitionTable(int fd, uint64_t shareSize) {
    if (!CreateDisk(fd)) {
        LOG_MSG(LOG_ERROR, "Can.t create disk:%d", errno);
        return 0;
    }
    std::array<uint8_t, kSectorBuffer> sector{};
    if (!ReadSectors(fd, 0, 1, sector)) {
        LOG_MSG(LOG_ERROR, "Read first sec data error");
        return 0;
    }
    // Everything before offset 510 is cleared, then a single entry is built at 446, leaving the
    // other three entries zero.
    std::memset(sector.data(), 0, 510);
    const uint32_t sectorSize = DeviceSectorSize(fd);
    uint8_t* entry = sector.data() + 446;
    // Type byte at entry offset 4, first LBA 63 at 8, sector count at 12: a 64 MiB share on
    // 512-byte sectors gives 131,072 sectors.
    entry[4] = 0x06;
    StoreLe32(entry + 8, kSharePartitionFirstLba);
    StoreLe32(entry + 12, static_cast<uint32_t>(shareSize / sectorSize));
    if (!WriteSectors(fd, 0, 1, sector)) {
        LOG_MSG(LOG_ERROR, "Write sector error");
        return 0;
    }
    // Asks the system to reread the table so the new partition shows up; the result does not
    // affect the return.
    RereadPartitionTable(fd);
    return 1;
}

int FormatShareArea(int fd, uint64_t offset, uint64_t shareSize, const char* label11) {
    FatParameters params{};
    std::memcpy(params.volumeLabel, label11 ? label11 : "NO NAME    ", 11);
    // The sector count must fit in the 32-bit FAT parameter; a larger share returns VE_BAD_SIZE
    // with errno EFBIG.
    if (shareSize / kSectorSize > UINT32_MAX) {
        errno = EFBIG;
        return VE_BAD_SIZE;
    }
    params.sectorCount = static_cast<uint32_t>(shareSize / kSectorSize);
    ComputeFatParameters(params);
    // The partition's start in sectors; with 512-byte sectors, 0x7E00 gives 63, matching the MBR
    // entry.
    params.hiddenSectors = static_cast<uint32_t>(offset / kSectorSize);
    params.heads = 255;
    params.sectorsPerTrack = 63;
    // The random pool must start before the FAT writer runs; if it fails, -1 is returned before
    // anything is written.
    if (PoolStart() != 0) return -1;
    const int result = WriteFatFileSystem(offset / kSectorSize, params, fd, nullptr, true);
    // errno still holds the formatter's error here.
    return result;
}

int ForDisk(char letter, uint64_t shareSize) {
    auto guard = LockDiskAccess();
    const std::string path = GetUSBDDiskPath(letter);
    VolumeHandle volume = OpenVolume(letter);
    if (!volume) return 0;
    // Dismount runs only after the lock succeeds.
    if (LockVolume(volume)) DismountVolume(volume);

    // The volume's lock keeps every other writer out; this descriptor need not be exclusive.
    UniqueFd fd = OpenDevicePath(path, O_RDWR);
    if (!fd) {
        LOG_MSG(LOG_ERROR, "Error: %d", errno);
        volume.Close();
        return 0;
    }
    if (!WritePartitionTable(fd.get(), shareSize)) {
        // errno is saved around the closes so the caller sees the table writer's error rather than
        // one from closing.
        int saved = errno;
        fd.reset();
        volume.Close();
        errno = saved;
        return 0;
    }
    FlushDevice(fd.get());
    fd.reset();

    // The disk is reopened write-only after the table is flushed, and the formatter writes through
    // this new descriptor.
    fd = OpenDevicePath(path, O_WRONLY);
    if (!fd) {
        int saved = errno;
        ReportTextId(ReportKind::Error, "", 463);
        volume.Close();
        errno = saved;
        return 0;
    }
    int result = 1;
    int savedError = 0;
    // A zero share size skips formatting; the table is still written and the device flushed.
    if (shareSize != 0) {
        if (FormatShareArea(fd.get(), kSharePartitionOffset, shareSize, kShareLabel) != 0) {
            savedError = errno;
            LOG_MSG(LOG_ERROR, "格式化错误");
            result = 0;
        }
    }
    // A flush failure counts only when formatting succeeded, so an earlier formatter errno is not
    // overwritten.
    if (!FlushDevice(fd.get()) && result) {
        savedError = errno;
        result = 0;
    }
    if (!UsbDiskIsFixed()) {
        // The exclusive descriptor may reread the table; another one is refused while it is held.
        RereadPartitionTable(volume.locked() ? volume.lockFd() : fd.get());
    }
    fd.reset();
    // A failed volume close returns 0 with the close's errno; otherwise errno becomes the saved
    // error, which is 0 on success.
    if (!volume.Close()) return 0;
    errno = savedError;
    return result;
}

}  // namespace tessera
