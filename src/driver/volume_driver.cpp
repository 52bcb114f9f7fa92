/*
 * Carries out the daemon's requests: Handle looks the code up in kCodes, requires the exact input
 * size and enough answer room, copies the input into its fixed record, runs the operation and
 * returns the record as the answer. Mounted drives sit in drives_, one slot per drive number below
 * kVdDriveCount. Mount fills a slot only after the host opens with the asker's rights, the header
 * opens with the password, the data area fits inside the host and MountedDrive::Serve succeeds;
 * Dismount empties a slot only when the drive itself reports it dismounted. Password fields are
 * wiped from each copy of a mount request once read.
 */
#include "driver/volume_driver.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "driver/loop_mount.h"
#include "engine/crypto.h"
#include "engine/volume_header.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/device_namespace.h"
#include "platform/drive_table.h"

namespace tessera {
namespace {

// Byte counts per request code: the input must have exactly `in` bytes, and the client must accept
// at least `out` answer bytes.
struct CodeSizes {
    uint32_t code;
    uint32_t in;
    uint32_t out;
};

// Each old code is answered like its current form, except that IOCTL_VD_ANY_MOUNTED_OLD answers
// with the full mount list.
constexpr CodeSizes kCodes[] = {
    {IOCTL_VD_GET_VERSION, 0, 4},
    {IOCTL_VD_GET_VERSION_OLD, 0, 4},
    {IOCTL_VD_MOUNT, sizeof(VdMountRequest), sizeof(VdMountRequest)},
    {IOCTL_VD_DISMOUNT, sizeof(VdDismountRequest), sizeof(VdDismountRequest)},
    {IOCTL_VD_DISMOUNT_ALL, sizeof(VdDismountRequest), sizeof(VdDismountRequest)},
    {IOCTL_VD_LIST_MOUNTED, sizeof(VdMountList), sizeof(VdMountList)},
    {IOCTL_VD_HANDLE_COUNT, 4, 4},
    {IOCTL_VD_UNLOAD_BLOCKED, 0, 4},
    {IOCTL_VD_ANY_MOUNTED, 0, 4},
    {IOCTL_VD_ANY_MOUNTED_OLD, 0, sizeof(VdMountList)},
    {IOCTL_VD_PARTITION_INFO, sizeof(VdPartitionInfoRequest), sizeof(VdPartitionInfoRequest)},
    {IOCTL_VD_RESOLVE_LINK, sizeof(VdLinkRequest), sizeof(VdLinkRequest)},
    {IOCTL_VD_DRIVE_INFO, sizeof(VdDriveInfo), sizeof(VdDriveInfo)},
    {IOCTL_VD_OPEN_DISK, sizeof(VdOpenDiskRequest), sizeof(VdOpenDiskRequest)},
    {IOCTL_VD_STOP, 0, 4},
};

// Case-insensitive comparison of the prefix only; a text shorter than the prefix never matches.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

// The caller must have checked that in holds exactly sizeof(T) bytes; Handle does this against
// kCodes before any call.
template <typename T>
T RecordOf(const std::vector<uint8_t>& in) {
    T record;
    std::memcpy(&record, in.data(), sizeof(T));
    return record;
}

template <typename T>
void Answer(std::vector<uint8_t>& out, const T& record) {
    out.resize(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
}

// Opens a file with the rights of the user who asked, not the daemon's.
UniqueFd OpenAsUser(const std::string& path, int flags, const PeerInfo& peer) {
    // Only a root daemon serving a non-root peer switches ids; the file-system uid and gid decide
    // open's permission checks, so the peer can open only what it could open itself.
    const bool switchUser = geteuid() == 0 && peer.uid != 0;
    if (switchUser) {
        ::setfsgid(peer.gid);
        ::setfsuid(peer.uid);
    }
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
    const int error = errno;
    if (switchUser) {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // open's errno is restored after the ids are switched back, so callers log the real failure.
    errno = error;
    return fd;
}

// A host path of a request: a device name of the drive table, or an absolute file path.
struct HostPath {
    bool device = false;
    std::string path;    // to open
    std::string listed;  // as the mount list shows it
};

bool ClassifyHostPath(const std::string& requested, HostPath* host) {
    std::string path = requested;
    if (path.rfind("\\??\\", 0) == 0) path = path.substr(4);
    if (StartsWithNoCase(path, "\\Device\\") || path.rfind("\\\\.\\", 0) == 0) {
        host->device = true;
        host->path = path;
        host->listed = path;
        return true;
    }
    if (path.empty() || path[0] != '/') return false;
    host->device = false;
    host->path = path;
    host->listed = "\\??\\" + path;
    return true;
}

// Whether the peer may have the daemon open this disk: root may open any disk of the drive
// table; a user only the USB disks (real or simulated) the program works on.
bool MayOpenDevice(const std::string& path, const PeerInfo& peer) {
    // Only a root daemon serving a non-root user checks anything; a path the drive table cannot
    // resolve is refused.
    if (peer.uid == 0 || geteuid() != 0) return true;
    const auto resolved = ResolveDevicePath(path);
    return resolved && (resolved->disk.busType == kBusTypeUsb || resolved->disk.simulated);
}

// Devices are opened with the daemon's rights after MayOpenDevice allows them; files are opened
// with the asker's rights.
UniqueFd OpenHost(const HostPath& host, bool readOnly, const PeerInfo& peer) {
    const int flags = readOnly ? O_RDONLY : O_RDWR;
    if (host.device) {
        if (!MayOpenDevice(host.path, peer)) {
            LOG_MSG(LOG_WARNING, "User %u may not open %s", static_cast<unsigned>(peer.uid),
                    host.path.c_str());
            errno = EACCES;
            return {};
        }
        return OpenDevicePath(host.path, flags);
    }
    return OpenAsUser(host.path, flags, peer);
}

}  // namespace

VolumeDriver::VolumeDriver(std::string runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

VolumeDriver::~VolumeDriver() { DismountAll(true); }

void VolumeDriver::CleanStaleMounts() {
    // File systems over loop devices first, then the FUSE volumes under them.
    for (const char* sub : {"/drives", "/volumes"}) {
        // Each mount point is first unmounted directly; if that fails, fusermount3 -u -z detaches
        // it lazily, and only the child's exit status (127 when exec fails) decides the logged
        // outcome.
        for (const auto& point : MountPointsUnder(runtimeDir_ + sub)) {
            if (UnmountFileSystem(point, true) == 0) {
                LOG_MSG(LOG_WARNING, "Removed a stale mount at %s", point.c_str());
            } else {
                // A user daemon's FUSE mounts go through the setuid helper.
                const std::string cmd = point;
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::execlp("fusermount3", "fusermount3", "-u", "-z", cmd.c_str(),
                             static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                int status = 0;
                if (pid > 0) ::waitpid(pid, &status, 0);
                LOG_MSG(LOG_WARNING, "Stale mount at %s: %s", point.c_str(),
                        (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                            ? "removed"
                            : "could not be removed");
            }
        }
    }
}

// Bit d is set for each occupied slot: drives 0 and 2 give 0b101, which is 5.
uint32_t VolumeDriver::MountedMask() const {
    uint32_t mask = 0;
    for (int d = 0; d < kVdDriveCount; ++d)
        if (drives_[d]) mask |= 1u << d;
    return mask;
}

// Zeroing first leaves empty slots without a path; sizes are split into 32-bit halves, so 5 GiB
// (0x140000000) gives low 0x40000000 and high 1.
void VolumeDriver::FillList(VdMountList& list) const {
    std::memset(&list, 0, sizeof(list));
    for (int d = 0; d < kVdDriveCount; ++d) {
        if (!drives_[d]) continue;
        list.mountedDrives |= 1u << d;
        Utf8ToPath16(drives_[d]->listedPath(), list.volumePaths[d]);
        list.extra[d].volumeSizeLow = static_cast<uint32_t>(drives_[d]->size());
        list.extra[d].volumeSizeHigh = static_cast<uint32_t>(drives_[d]->size() >> 32);
        list.extra[d].flags = drives_[d]->flags();
    }
}

int32_t VolumeDriver::Mount(const PeerInfo& peer, VdMountRequest& request) {
    const int drive = request.driveNumber;
    if (drive < 0 || drive >= kVdDriveCount) return kVdErrBadDrive;
    if (drives_[drive]) return kVdErrDriveInUse;
    HostPath hostPath;
    const std::string requested = Path16ToUtf8(request.volumePath);
    if (!ClassifyHostPath(requested, &hostPath)) {
        LOG_MSG(LOG_ERROR, "Mount: unsupported host path %s", requested.c_str());
        return kVdErrHostOpen;
    }
    const bool readOnly = request.readOnly != 0;
    UniqueFd host = OpenHost(hostPath, readOnly, peer);
    if (!host) {
        LOG_MSG(LOG_ERROR, "Mount: cannot open %s: %d", hostPath.path.c_str(), errno);
        return kVdErrHostOpen;
    }
    struct stat st{};
    if (::fstat(host.get(), &st) != 0) return kVdErrHostOpen;
    // The identity used against duplicate mounts: a block device by st_rdev with inode 0, a file
    // by its file system's device and its inode; the same host at the same offset is refused even
    // under another drive number.
    const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    const ino_t inode = S_ISBLK(st.st_mode) ? 0 : st.st_ino;
    const uint64_t offset = VolumeOffsetOf(request);
    for (const auto& d : drives_)
        if (d && d->SameHost(device, inode, offset)) return kVdErrAlreadyMounted;

    uint64_t hostSize = 0;
    if (!GetDeviceLength(host.get(), hostSize)) return kVdErrHostOpen;
    uint8_t header[kHeaderSize] = {};
    // The header is read only when at least kHeaderSize bytes lie past the offset; otherwise it
    // stays zero-filled, the same as after a failed read.
    if (offset < hostSize && hostSize - offset >= kHeaderSize &&
        !DeviceRead(host.get(), header, sizeof(header), offset))
        std::memset(header, 0, sizeof(header));  // unreadable: no header opens
    KeyContextPtr key;
    const int opened = ReadHeader(false, header, &request.password, &key);
    // The header and both passwords are wiped whatever ReadHeader returned, before any early
    // return.
    WipeMemory(header, sizeof(header));
    WipeMemory(&request.password, sizeof(request.password));
    WipeMemory(&request.hiddenPassword, sizeof(request.hiddenPassword));
    if (opened != VE_OK) {
        LOG_MSG(LOG_WARNING, "Mount of %s at %llu: header result %d", hostPath.listed.c_str(),
                static_cast<unsigned long long>(offset), opened);
        return opened;
    }
    const uint64_t start = key->encryptedAreaStart;
    const uint64_t length = key->encryptedAreaLength;
    // The area must be 512-byte aligned, non-empty and inside the host; comparing length with
    // hostSize - start avoids overflowing start + length. With a 1048576-byte host and start
    // 131072, length 917504 fits exactly and 918016 is refused.
    if (start % 512 != 0 || length % 512 != 0 || length == 0 || start > hostSize ||
        length > hostSize - start) {
        LOG_MSG(LOG_ERROR, "Mount of %s: data area %llu+%llu lies outside the host (%llu)",
                hostPath.listed.c_str(), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(hostSize));
        return kVdErrBadGeometry;
    }
    MountParams params;
    params.driveNumber = drive;
    params.listedPath = hostPath.listed;
    params.host = std::move(host);
    params.hostDevice = device;
    params.hostInode = inode;
    params.volumeOffset = offset;
    params.key = std::move(key);
    params.areaStart = start;
    params.areaLength = length;
    params.readOnly = readOnly;
    params.removable = request.removable != 0;
    params.uid = peer.uid;
    params.gid = peer.gid;
    params.runtimeDir = runtimeDir_;
    int error = 0;
    // The slot stays empty when Serve fails, and only kVdErrServeFailed is reported.
    drives_[drive] = MountedDrive::Serve(std::move(params), &error);
    return drives_[drive] ? 0 : kVdErrServeFailed;
}

int32_t VolumeDriver::Dismount(int driveNumber, bool force) {
    if (driveNumber < 0 || driveNumber >= kVdDriveCount || !drives_[driveNumber])
        return kVdErrBadDrive;
    const int result = drives_[driveNumber]->Dismount(force);
    // The slot is released only on success; VE_FILES_IN_USE leaves the drive mounted in its slot.
    if (result == 0) drives_[driveNumber].reset();
    return result;
}

// Goes on after a failure and reports the last nonzero result, or 0 when every drive dismounted.
int VolumeDriver::DismountAll(bool force) {
    int result = 0;
    for (int d = 0; d < kVdDriveCount; ++d) {
        if (!drives_[d]) continue;
        const int r = Dismount(d, force);
        if (r != 0) result = r;
    }
    return result;
}

// The whole host is reported as one recognised partition that starts at 0 and spans
// GetDeviceLength's size; a failure with errno 0 still returns ENOENT or EIO.
uint32_t VolumeDriver::PartitionInfo(const PeerInfo& peer, VdPartitionInfoRequest& request) {
    HostPath hostPath;
    if (!ClassifyHostPath(Path16ToUtf8(request.devicePath), &hostPath)) return ENOENT;
    UniqueFd fd = OpenHost(hostPath, true, peer);
    if (!fd) return static_cast<uint32_t>(errno ? errno : ENOENT);
    uint64_t length = 0;
    if (!GetDeviceLength(fd.get(), length)) return static_cast<uint32_t>(errno ? errno : EIO);
    request.startingOffset = 0;
    request.partitionLength = length;
    request.hiddenSectors = 0;
    request.partitionNumber = 0;
    request.partitionType = 0;
    request.bootIndicator = 0;
    request.recognizedPartition = 1;
    request.rewritePartition = 0;
    return 0;
}

uint32_t VolumeDriver::ResolveLink(VdLinkRequest& request) {
    std::string name = Path16ToUtf8(request.linkName);
    std::memset(request.target, 0, sizeof(request.target));
    for (const char* prefix : {"\\DosDevices\\", "\\??\\", "\\GLOBAL??\\"}) {
        if (StartsWithNoCase(name, prefix)) {
            name = name.substr(std::strlen(prefix));
            break;
        }
    }
    if (name.size() != 2 || name[1] != ':') return ENOENT;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'Z') return ENOENT;
    std::string target;
    // A mounted slot resolves to the daemon's own device name ending in the letter; otherwise
    // DosDeviceName decides, and an empty result means ENOENT.
    if (drives_[letter - 'A'])
        target = std::string("\\Device\\OrvSCryptVolume") + letter;
    else
        target = DosDeviceName(letter);
    if (target.empty()) return ENOENT;
    // ENAMETOOLONG when Utf8ToPath16 returns false.
    return Utf8ToPath16(target, request.target) ? 0 : ENAMETOOLONG;
}

uint32_t VolumeDriver::DriveInfo(VdDriveInfo& info) {
    const int d = info.driveNumber;
    if (d < 0 || d >= kVdDriveCount || !drives_[d]) return ENOENT;
    info.flags = drives_[d]->flags();
    info.volumeSize = drives_[d]->size();
    std::memset(info.rootPath, 0, sizeof(info.rootPath));
    std::memset(info.volumeFile, 0, sizeof(info.volumeFile));
    // Zeroing, then copying at most size - 1 bytes, keeps both strings terminated; longer paths
    // are cut.
    std::strncpy(info.rootPath, drives_[d]->rootPath().c_str(), sizeof(info.rootPath) - 1);
    std::strncpy(info.volumeFile, drives_[d]->volumeFile().c_str(), sizeof(info.volumeFile) - 1);
    return 0;
}

// Failures go into request.result with status 0, so the client always gets its record back; on
// success the open descriptor goes to passFd, which Serve sends with the answer header.
uint32_t VolumeDriver::OpenDisk(VdOpenDiskRequest& request, UniqueFd& passFd) {
    const auto disk = FindDisk(request.diskNumber);
    // Only the USB disks (real or simulated) the program works on, never a system disk.
    if (!disk || (disk->busType != kBusTypeUsb && !disk->simulated)) {
        request.result = ENOENT;
        return 0;
    }
    UniqueFd fd(::open(disk->devicePath.c_str(),
                       (request.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        request.result = errno;
        return 0;
    }
    LOG_MSG(LOG_INFO, "Handing disk %d (%s) to the program", request.diskNumber,
            disk->devicePath.c_str());
    request.result = 0;
    passFd = std::move(fd);
    return 0;
}

uint32_t VolumeDriver::Handle(const PeerInfo& peer, uint32_t code, const std::vector<uint8_t>& in,
                              uint32_t outWanted, std::vector<uint8_t>& out, UniqueFd& passFd) {
    const CodeSizes* sizes = nullptr;
    for (const auto& c : kCodes)
        if (c.code == code) sizes = &c;
    if (!sizes) {
        LOG_MSG(LOG_WARNING, "Unknown request code 0x%X", code);
        return ENOSYS;
    }
    // An input of the wrong size is refused even for codes that read none: IOCTL_VD_GET_VERSION
    // with 4 input bytes returns EINVAL.
    if (in.size() != sizes->in || outWanted < sizes->out) {
        LOG_MSG(LOG_WARNING, "Request 0x%X with %zu/%u bytes, expected %u/%u", code, in.size(),
                outWanted, sizes->in, sizes->out);
        return EINVAL;
    }
    switch (code) {
        case IOCTL_VD_GET_VERSION:
        case IOCTL_VD_GET_VERSION_OLD:
            Answer(out, kVolumeDriverVersion);
            return 0;
        case IOCTL_VD_MOUNT: {
            // Mount works on a local copy; the passwords in that copy are wiped again before it
            // becomes the answer.
            auto request = RecordOf<VdMountRequest>(in);
            request.result = Mount(peer, request);
            WipeMemory(&request.password, sizeof(request.password));
            WipeMemory(&request.hiddenPassword, sizeof(request.hiddenPassword));
            Answer(out, request);
            return 0;
        }
        case IOCTL_VD_DISMOUNT: {
            auto request = RecordOf<VdDismountRequest>(in);
            request.result = Dismount(request.driveNumber, request.force != 0);
            Answer(out, request);
            return 0;
        }
        case IOCTL_VD_DISMOUNT_ALL: {
            auto request = RecordOf<VdDismountRequest>(in);
            request.result = DismountAll(request.force != 0);
            Answer(out, request);
            return 0;
        }
        case IOCTL_VD_LIST_MOUNTED:
        case IOCTL_VD_ANY_MOUNTED_OLD: {
            auto list = std::make_unique<VdMountList>();
            FillList(*list);
            Answer(out, *list);
            return 0;
        }
        case IOCTL_VD_HANDLE_COUNT:
            // Without a counter the handle count is reported as 1.
            Answer(out, static_cast<uint32_t>(handleCount_ ? handleCount_() : 1));
            return 0;
        case IOCTL_VD_UNLOAD_BLOCKED:
            Answer(out, uint32_t{0});
            return 0;
        case IOCTL_VD_ANY_MOUNTED:
            Answer(out, static_cast<uint32_t>(MountedMask() != 0 ? 1 : 0));
            return 0;
        case IOCTL_VD_PARTITION_INFO: {
            auto request = RecordOf<VdPartitionInfoRequest>(in);
            const uint32_t status = PartitionInfo(peer, request);
            Answer(out, request);
            return status;
        }
        case IOCTL_VD_RESOLVE_LINK: {
            auto request = RecordOf<VdLinkRequest>(in);
            const uint32_t status = ResolveLink(request);
            Answer(out, request);
            return status;
        }
        case IOCTL_VD_DRIVE_INFO: {
            auto info = std::make_unique<VdDriveInfo>(RecordOf<VdDriveInfo>(in));
            const uint32_t status = DriveInfo(*info);
            Answer(out, *info);
            return status;
        }
        case IOCTL_VD_OPEN_DISK: {
            auto request = RecordOf<VdOpenDiskRequest>(in);
            const uint32_t status = OpenDisk(request, passFd);
            Answer(out, request);
            return status;
        }
        case IOCTL_VD_STOP:
            // Refused while any drive is mounted; stop_ only ends the loop later, so this answer
            // is still sent before Run returns.
            if (MountedMask() != 0) return EBUSY;
            Answer(out, uint32_t{0});
            LOG_MSG(LOG_INFO, "Asked to stop");
            if (stop_) stop_();
            return 0;
    }
    return ENOSYS;
}

}  // namespace tessera
