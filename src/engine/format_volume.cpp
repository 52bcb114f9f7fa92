#include "engine/format_volume.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/driver_protocol.h"
#include "engine/fat_writer.h"
#include "engine/header_buffer.h"
#include "engine/format_progress.h"
#include "engine/key_context.h"
#include "engine/mount.h"
#include "engine/volume_header.h"
#include "engine/volume_writer.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/device_namespace.h"
#include "platform/mount_table.h"
#include "platform/report.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

constexpr uint64_t kNtfsReportLimit = 1ull << 41;  // 2 TiB
constexpr int kNtfsAttempts = 50;

void SleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// Mount points of file systems that sit on the whole device (a disk formatted without a
// partition table, or a loop device over the whole image): writing under them would corrupt
// a live file system. Partitions of the disk (the share area) lie outside the protected area
// and are left alone.
std::vector<std::string> WholeDeviceMounts(const std::optional<DiskInfo>& disk) {
    std::vector<std::string> points;
    if (!disk) return points;
    const std::vector<dev_t> devices = DevicesOfDisk(*disk, uint64_t{0});
    for (const MountEntry& m : ReadMountTable()) {
        if (std::find(devices.begin(), devices.end(), m.device) != devices.end()) {
            points.push_back(m.mountPoint);
        }
    }
    return points;
}

// Unmounts what WholeDeviceMounts finds, trying up to 11 times 50 ms apart.
bool DismountWholeDevice(const std::optional<DiskInfo>& disk) {
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) SleepMs(50);
        std::vector<std::string> points = WholeDeviceMounts(disk);
        if (points.empty()) return true;
        for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), 0);
    }
    return WholeDeviceMounts(disk).empty();
}

UniqueFd OpenHostOnce(const FormatRequest& request, bool exclusive) {
    if (request.isDevice) {
        return OpenDevicePath(request.volumePath, O_RDWR | (exclusive ? O_EXCL : 0));
    }
    UniqueFd fd(::open(request.volumePath.c_str(), O_RDWR | O_CLOEXEC));
    if (fd && exclusive && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

// Up to 10 exclusive attempts, 50 ms apart from the second, then one shared attempt (a
// mounted share partition keeps the disk from being held exclusively).
UniqueFd OpenHostForWriting(const FormatRequest& request) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        UniqueFd fd = OpenHostOnce(request, true);
        if (fd) return fd;
        if (attempt > 0) SleepMs(50);
    }
    return OpenHostOnce(request, false);
}

// The three messages of the NTFS step: the key between markers, as an error.
void ReportNtfsMessage(const char* key) {
    ReportText(ReportKind::Error, std::string("[?]") + key + "[?]");
}

// Where mkntfs is installed; the system folders first, then the search path.
std::string MkntfsProgram() {
    for (const char* path : {"/usr/sbin/mkntfs", "/sbin/mkntfs", "/usr/bin/mkntfs"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "mkntfs";
}

// Runs a program with an argument vector (no shell), collecting what it prints.
// Its exit status, or -1 when it could not be run or was killed.
int RunAndCollect(const std::vector<std::string>& args, std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(writeEnd.get(), 1);
        ::dup2(writeEnd.get(), 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    writeEnd.reset();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n > 0) {
            if (output.size() < 65536) output.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The data area without a file system written here: nothing for a quick format (the context
// is keyed with the master key again), encrypted zeros otherwise.
int WriteRawDataArea(int fd, uint64_t startSector, uint64_t sectors, KeyContext& ctx, bool quick,
                     BufferWriter& writer) {
    const off_t start = static_cast<off_t>(startSector * kSectorSize);
    if (::lseek(fd, start, SEEK_SET) != start) return VE_SYSTEM_ERROR;
    SectorQueue queue(writer, startSector, &ctx);
    if (!queue.Allocate()) return VE_NO_MEMORY;
    if (quick) {
        UpdateProgress(sectors);
        const int rc = SetContextKeys(ctx, ctx.algorithm, ctx.mode, ctx.masterKeyData);
        return rc == VE_OK ? VE_OK : rc;
    }
    bool ok = queue.QueueZeroSectors(sectors) && queue.Flush();
    const bool finished = writer.Finish();
    return ok && finished ? VE_OK : VE_SYSTEM_ERROR;
}

// Mounts the new volume at the last free letter through the volume driver and formats it
// with NTFS there.
int FormatNtfsThroughDriver(const FormatRequest& request, uint64_t dataAreaSize) {
    const int drive = LastFreeDrive();
    if (drive < 0) {
        LOG_MSG(LOG_ERROR, "No free drive letter for the NTFS format");
        ReportNtfsMessage("FORMAT_NTFS_STOP");
        return VE_NO_FREE_LETTER;
    }
    VolumeMountOptions options{};
    options.keepTimestamps = 1;
    int driverResult = 0;
    const int mounted = SendMountRequest(drive, request.volumePath, request.password, false, false,
                                         &options, false, request.volumeOffset, &driverResult);
    if (mounted < 1) {
        const int err = errno;
        LOG_MSG(LOG_ERROR, "Temporary mount for NTFS failed:%d,driver result:%d", mounted,
                driverResult);
        errno = err;
        return VE_MOUNT_FAILED;
    }
    if (!FormatNtfsOnDrive(drive, request.clusterSize)) {
        const int err = errno;
        if (!DismountDrive(drive, false)) ReportNtfsMessage("CANT_DISMOUNT_VOLUME");
        if (dataAreaSize > kNtfsReportLimit) ReportNtfsMessage("FORMAT_NTFS_FAILED");
        errno = err;
        return VE_REPORTED;
    }
    if (!DismountDrive(drive, false)) ReportNtfsMessage("CANT_DISMOUNT_VOLUME");
    return VE_OK;
}

// Everything from the header to the fillers on an open device. `lastError` takes errno of
// the failing step.
int WriteVolume(int fd, const FormatRequest& request, uint8_t* header, KeyContext& ctx,
                uint64_t dataAreaSize, int& lastError) {
    const uint64_t base = request.volumeOffset;
    const uint64_t dataOffset = base + kHeaderGroupSize;
    const uint64_t startSector = dataOffset / kSectorSize;
    const uint64_t sectors = dataAreaSize / kSectorSize;

    // Header, then zeros up to the data area (the filler comes last, under its own key).
    {
        std::vector<uint8_t> zeros(kFillerSize);
        if (!DeviceWrite(fd, header, kHeaderSize, base) ||
            !DeviceWrite(fd, zeros.data(), zeros.size(), base + kHeaderSize)) {
            lastError = errno;
            LOG_MSG(LOG_ERROR, "Write volume header error:%d", lastError);
            return VE_SYSTEM_ERROR;
        }
    }

    DirectBufferWriter direct(fd);
    VolumeWriterThread threaded(fd);
    BufferWriter* writer = &direct;
    if (request.isDevice) {
        if (!threaded.Start()) {
            lastError = errno;
            LOG_MSG(LOG_ERROR, "Start writer thread error:%d", lastError);
            return VE_SYSTEM_ERROR;
        }
        writer = &threaded;
    }

    int result = VE_OK;
    switch (request.fileSystem) {
    case kFileSystemFat: {
        if (sectors > UINT32_MAX) {
            result = VE_BAD_SIZE;
            break;
        }
        FatParameters params{};
        std::memcpy(params.volumeLabel, "NO NAME    ", 11);
        params.sectorCount = static_cast<uint32_t>(sectors);
        params.sectorsPerCluster = static_cast<uint32_t>(request.clusterSize);
        ComputeFatParameters(params);
        if (request.realClusterSize) {
            *request.realClusterSize = static_cast<int32_t>(params.sectorsPerCluster * kSectorSize);
        }
        result = WriteFatFileSystem(startSector, params, fd, &ctx, request.quickFormat != 0, writer);
        break;
    }
    case kFileSystemNone:
    case kFileSystemNtfs:
        result = WriteRawDataArea(fd, startSector, sectors, ctx, request.quickFormat != 0, *writer);
        break;
    default:
        result = VE_BAD_PARAMETER;
        break;
    }
    if (result != VE_OK) {
        const bool systemError = result == VE_SYSTEM_ERROR || result == VE_SEEK_FAILED;
        lastError = threaded.LastError() ? threaded.LastError() : systemError ? errno : 0;
        LOG_MSG(LOG_ERROR, "Format data area error:%d,result:%d", lastError, result);
    }
    threaded.Stop();
    if (result != VE_OK) return result;

    // The backup header: same master key and fields, a salt of its own.
    const uint64_t backupOffset = dataOffset + dataAreaSize;
    result = CreateHeader(false, header, ctx.algorithm, MODE_XTS, request.password, request.prf,
                          ctx.masterKeyData, nullptr, dataAreaSize, 0, dataOffset, dataAreaSize, 0,
                          static_cast<uint32_t>(request.headerFlags), false);
    if (result != VE_OK) {
        lastError = errno;
        return result;
    }
    if (!DeviceWrite(fd, header, kHeaderSize, backupOffset)) {
        lastError = errno;
        LOG_MSG(LOG_ERROR, "Write backup header error:%d", lastError);
        return VE_SYSTEM_ERROR;
    }
    result = FillReservedAreas(fd, ctx, dataAreaSize, false, false, base);
    if (result != VE_OK) lastError = errno;
    return result;
}

}  // namespace

int FormatVolume(FormatRequest& request) {
    LOG_ENTER("FormatVolume");
    InitCrypto();
    int lastError = 0;
    int result = VE_OK;

    const uint64_t base = request.volumeOffset;
    const uint64_t dataOffset = base + kHeaderGroupSize;
    if (request.hidden) {
        // The program never makes hidden volumes; their layout is not written here.
        result = VE_BAD_PARAMETER;
    } else if (request.size <= kReservedSize) {
        result = VE_BAD_SIZE;
    }
    const uint64_t dataAreaSize = DataAreaSize(false, request.size);

    KeyContextPtr ctx;
    HeaderBuffer header;
    if (result == VE_OK && !header) result = VE_NO_MEMORY;
    if (result == VE_OK) {
        result = CreateHeader(false, header.get(), request.algorithm, MODE_XTS, request.password,
                              request.prf, nullptr, &ctx, dataAreaSize, 0, dataOffset,
                              dataAreaSize, 0, static_cast<uint32_t>(request.headerFlags), false);
        if (result != VE_OK) lastError = errno;
    }

    std::optional<DiskInfo> disk;
    if (result == VE_OK && request.isDevice) {
        if (auto resolved = ResolveDevicePath(request.volumePath)) disk = resolved->disk;
    }
    if (result == VE_OK && !WholeDeviceMounts(disk).empty()) {
        if (!DismountWholeDevice(disk)) {
            lastError = errno;
            EngineError("FORMAT_CANT_DISMOUNT_FILESYS");
            result = VE_REPORTED;
        }
    }

    UniqueFd fd;
    if (result == VE_OK) {
        fd = OpenHostForWriting(request);
        if (!fd) {
            lastError = errno;
            LOG_MSG(LOG_ERROR, "Open volume error:%d", lastError);
            ShowSystemError(lastError);
            EngineError("CANT_ACCESS_VOL");
            result = VE_REPORTED;
        }
    }
    if (result == VE_OK && !WholeDeviceMounts(disk).empty()) {
        lastError = EBUSY;
        EngineError("FORMAT_CANT_DISMOUNT_FILESYS");
        result = VE_REPORTED;
    }

    if (result == VE_OK) {
        result = WriteVolume(fd.get(), request, header.get(), *ctx, dataAreaSize, lastError);
    }

    if (fd) {
        // A flush that fails means the volume may not be on the disk: a failure like a write.
        const bool flushed = FlushDevice(fd.get());
        const int flushError = errno;
        const bool closed = fd.reset();
        if (result == VE_OK && (!flushed || !closed)) {
            lastError = flushed ? errno : flushError;
            LOG_MSG(LOG_ERROR, "Flush volume error:%d", lastError);
            result = VE_SYSTEM_ERROR;
        }
    }
    if (header) WipeMemory(header.get(), kHeaderSize);

    if (result == VE_OK && request.fileSystem == kFileSystemNtfs) {
        result = FormatNtfsThroughDriver(request, dataAreaSize);
        if (result != VE_OK) lastError = errno;
    }

    ctx.reset();
    LOG_EXIT("FormatVolume");
    errno = result == VE_OK ? 0 : lastError;
    return result;
}

bool FormatNtfsOnDrive(int driveNumber, int sectorsPerCluster) {
    VdDriveInfo info;
    if (!GetDriveInfo(driveNumber, &info) || info.volumeFile[0] == '\0') {
        LOG_MSG(LOG_ERROR, "Drive %c: has no volume to format", 'A' + driveNumber);
        if (errno == 0) errno = ENOENT;
        return false;
    }
    std::vector<std::string> args = {MkntfsProgram(), "--quick", "--force", "--quiet",
                                     "--sector-size", "512"};
    if (sectorsPerCluster > 0) {
        args.push_back("--cluster-size");
        args.push_back(std::to_string(sectorsPerCluster * static_cast<int>(kSectorSize)));
    }
    args.push_back(info.volumeFile);

    for (int attempt = 0; attempt < kNtfsAttempts; ++attempt) {
        std::string output;
        const int status = RunAndCollect(args, output);
        if (status == 0) {
            LOG_MSG(LOG_INFO, "NTFS format of drive %c: done", 'A' + driveNumber);
            return true;
        }
        LOG_MSG(LOG_ERROR, "NTFS format of drive %c: failed, status:%d: %s", 'A' + driveNumber,
                status, output.c_str());
        if (status == 127 || status < 0) break;  // the formatter cannot be run at all
    }
    errno = EIO;
    return false;
}

}  // namespace tessera
