/*
 * Talks to the volume driver through DriverIoControl to mount, dismount and list volumes, and
 * announces drive changes to one registered listener. MountProtectedVolume wraps SendMountRequest,
 * which builds a VdMountRequest from the path, options and password and wipes both passwords after
 * the call. Drive letters count as in use when the host drive table or the driver's mount list has
 * them. The listener is the only shared state, guarded by g_listenerLock.
 */
#include "engine/mount.h"

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <strings.h>

#include "engine/crypto.h"
#include "engine/volume_driver_client.h"
#include "log/log.h"
#include "platform/drive_table.h"
#include "platform/report.h"

namespace tessera {
namespace {

// Guards g_driveChangeListener between SetDriveChangeListener and BroadcastDriveChange.
std::mutex g_listenerLock;
DriveChangeListener g_driveChangeListener;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

// A file path as the driver lists it: absolute, so the same file always compares equal.
std::string AbsoluteFilePath(const std::string& path) {
    // Paths starting with '/' or '\' are kept as given; if absolute() fails, the relative path is
    // returned unchanged.
    if (path.empty() || path[0] == '/' || path[0] == '\\') return path;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

bool ReadMountList(VdMountList* list) {
    // Zeroed first so the driver receives a clean buffer and a failed call leaves no stale data.
    std::memset(list, 0, sizeof(*list));
    return DriverIoControl(IOCTL_VD_LIST_MOUNTED, list, sizeof(*list), list, sizeof(*list));
}

// Yields 0 when the list cannot be read, so driver drives then count as free.
uint32_t DriverDriveMask() {
    VdMountList list;
    return ReadMountList(&list) ? list.mountedDrives : 0;
}

// Sleeps `ms` milliseconds.
void SleepMs(int ms) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

void EngineError(const char* key) { ReportText(ReportKind::Error, key); }
void EngineWarning(const char* key) { ReportText(ReportKind::Warning, key); }
void EngineInformation(const char* key) { ReportText(ReportKind::Information, key); }

void ShowSystemError(int error) {
    if (error == 0) return;
    // A refusal while not running as root is reported as the access-denied key instead of the
    // system's text.
    if ((error == EACCES || error == EPERM) && geteuid() != 0) {
        EngineError("ERR_ACCESS_DENIED");
        return;
    }
    char buf[256];
    const char* text = ::strerror_r(error, buf, sizeof(buf));
    ReportText(ReportKind::Error, text);
}

bool IsVolumeMounted(const std::string& volumePath) {
    std::string path = AbsoluteFilePath(volumePath);
    if (path.rfind("\\Device\\", 0) != 0) path = "\\??\\" + path;
    char16_t wide[kVdMaxPath];
    if (!Utf8ToPath16(path, wide)) return false;
    VdMountList list;
    if (!ReadMountList(&list)) return false;
    for (const auto& mounted : list.volumePaths)
        if (std::memcmp(mounted, wide, sizeof(wide)) == 0) return true;
    return false;
}

int SendMountRequest(int driveNumber, const std::string& volumePath,
                     const PasswordRecord* password, bool cachePassword, bool sharedAccess,
                     const VolumeMountOptions* options, bool quiet, uint64_t volumeOffset,
                     int* driverResult) {
    if (IsVolumeMounted(volumePath)) {
        if (!quiet) EngineError("VOL_ALREADY_MOUNTED");
        return -1;
    }
    if (!IsDriveFree(driveNumber)) {
        EngineError("DRIVE_LETTER_UNAVAILABLE");
        return -1;
    }
    // Without a password the mount proceeds only when the driver reports zero handles; otherwise
    // it returns 0.
    if (password == nullptr) {
        uint32_t handles = 0;
        if (!DriverIoControl(IOCTL_VD_HANDLE_COUNT, &handles, sizeof(handles), &handles,
                             sizeof(handles)) ||
            handles != 0) {
            EngineError("Password null");
            return 0;
        }
    }
    const VolumeMountOptions none{};
    if (options == nullptr) options = &none;

    bool exclusive = !sharedAccess;
    // Loops only to retry once without exclusive access: after EBUSY on a quiet exclusive request,
    // exclusive becomes false and the request is rebuilt.
    for (;;) {
        VdMountRequest request{};
        std::string path = volumePath;
        int32_t readOnly = options->readOnly != 0;
        if (path == "Floppy (A:)") {
            path = "\\Device\\Floppy0";
        } else if (path == "Floppy (B:)") {
            path = "\\Device\\Floppy1";
        } else if (!StartsWithNoCase(path, "\\DEVICE")) {
            if (path.rfind("\\\\", 0) == 0) {
                // A network path keeps one leading backslash after "UNC": "\\host\share\v" becomes
                // "UNC\host\share\v".
                path = "UNC" + path.substr(1);
            } else {
                path = AbsoluteFilePath(path);
                // A host file system mounted read-only makes the volume read-only too.
                struct statvfs vfs{};
                // When statvfs fails, bytesPerSector stays 0 and the read-only check is skipped.
                if (::statvfs(path.c_str(), &vfs) == 0) {
                    request.bytesPerSector = 512;
                    if (!readOnly && (vfs.f_flag & ST_RDONLY)) readOnly = 1;
                }
            }
        }
        if (!Utf8ToPath16(path, request.volumePath)) {
            LOG_MSG(LOG_ERROR, "Volume path too long: %s", path.c_str());
            return -1;
        }
        if (options->wholeDiskPartition) {
            // The disk number is parsed from the device path; a path not in that form ends the
            // mount with -1.
            int disk = -1;
            if (std::sscanf(path.c_str(), "\\Device\\Harddisk%d\\Partition", &disk) != 1)
                return -1;
            request.wholeDiskPartition = 1;
            request.wholeDiskNumber = disk;
        }
        if (password) request.password = *password;
        request.cachePassword = cachePassword ? 1 : 0;
        request.driveNumber = driveNumber;
        request.readOnly = readOnly;
        request.removable = options->removable;
        request.exclusiveAccess = exclusive ? 1 : 0;
        request.useMountManager = 1;
        request.keepTimestamps = options->keepTimestamps;
        if (options->protectHidden && !readOnly) {
            request.protectHidden = 1;
            request.hiddenPassword = options->hiddenPassword;
        }
        // The 64-bit offset is split in two halves: 0x100000200 gives low 0x200 and high 1.
        request.volumeOffsetLow = static_cast<uint32_t>(volumeOffset);
        request.volumeOffsetHigh = static_cast<uint32_t>(volumeOffset >> 32);

        const bool sent =
            DriverIoControl(IOCTL_VD_MOUNT, &request, sizeof(request), &request, sizeof(request));
        // errno is saved before the wipes so the logged and tested error is the driver call's.
        const int error = errno;
        WipeMemory(&request.password, sizeof(request.password));
        WipeMemory(&request.hiddenPassword, sizeof(request.hiddenPassword));
        if (!sent) {
            LOG_MSG(LOG_ERROR, "Mount request failed: %d", error);
            if (error == EBUSY && exclusive && quiet) {
                exclusive = false;
                continue;
            }
            return -1;
        }
        if (driverResult) *driverResult = request.result;
        if (request.result != 0) {
            LOG_MSG(LOG_ERROR, "Mount of %s refused by the driver: %d", path.c_str(),
                    request.result);
            return 0;
        }
        BroadcastDriveChange(DBT_DEVICEARRIVAL, driveNumber, 0);
        // The access mode that finally succeeded decides the result: 1 exclusive, 2 shared.
        return exclusive ? 1 : 2;
    }
}

int MountProtectedVolume(int driveNumber, VolumeMountOptions* options,
                         const PasswordRecord* password, const std::string& volumePath,
                         uint64_t volumeOffset, int* driverResult) {
    LOG_ENTER("MountProtectedVolume");
    int mounted = 0;
    if (volumePath.empty()) {
        mounted = 0;
    } else if (IsVolumeMounted(volumePath)) {
        EngineWarning("VOL_ALREADY_MOUNTED");
        mounted = 0;
    } else {
        // Both 1 and 2 map to 1; 0 and -1 map to 0.
        mounted = SendMountRequest(driveNumber, volumePath, password, false, false, options,
                                   false, volumeOffset, driverResult) > 0
                      ? 1
                      : 0;
    }
    // Wiped on every path, including an empty path or an already mounted volume.
    if (options) WipeMemory(&options->hiddenPassword, sizeof(options->hiddenPassword));
    LOG_EXIT("MountProtectedVolume");
    return mounted;
}

int DismountDrive(int driveNumber, bool force, int* driverResult) {
    LOG_ENTER("DismountDrive");
    // A drive letter nobody uses counts as already dismounted.
    if (IsDriveFree(driveNumber)) {
        LOG_EXIT("DismountDrive");
        return 1;
    }
    BroadcastDriveChange(DBT_DEVICEREMOVEPENDING, driveNumber, 0);
    int result = VE_FILES_IN_USE;
    // Up to 10 tries, 50 ms apart, while the driver reports files in use; a failed ioctl ends the
    // loop with result 1.
    for (int i = 0; i < 10 && result == VE_FILES_IN_USE; ++i) {
        if (i > 0) SleepMs(50);
        VdDismountRequest request{driveNumber, force ? 1 : 0, 0, 0};
        if (!DriverIoControl(IOCTL_VD_DISMOUNT, &request, sizeof(request), &request,
                             sizeof(request))) {
            ShowSystemError(errno);
            result = 1;
            break;
        }
        result = request.result;
    }
    if (driverResult) *driverResult = result;
    int ok = 0;
    if (result == 0) {
        BroadcastDriveChange(DBT_DEVICEREMOVECOMPLETE, driveNumber, 0);
        ok = 1;
    } else {
        LOG_MSG(LOG_ERROR, "Dismount of drive %d failed: %d", driveNumber, result);
    }
    LOG_EXIT("DismountDrive");
    return ok;
}

int DismountEverything(bool force, bool interact, int retries, int delayMs) {
    LOG_ENTER("DismountEverything");
    VdMountList before;
    if (!ReadMountList(&before)) {
        LOG_EXIT("DismountEverything");
        return 0;
    }
    if (before.mountedDrives == 0) {
        LOG_EXIT("DismountEverything");
        return 1;
    }
    BroadcastDriveChange(DBT_DEVICEREMOVEPENDING, 0, before.mountedDrives);
    int result = 0;
    // With retries of 0 or 1, exactly one attempt is made.
    for (int attempt = 0;; ++attempt) {
        VdDismountRequest request{0, force ? 1 : 0, 0, 0};
        if (!DriverIoControl(IOCTL_VD_DISMOUNT_ALL, &request, sizeof(request), &request,
                             sizeof(request))) {
            ShowSystemError(errno);
            LOG_EXIT("DismountEverything");
            return 0;
        }
        result = request.result;
        if (result != VE_FILES_IN_USE || attempt + 1 >= retries) break;
        SleepMs(delayMs);
    }
    VdMountList after;
    // If the list cannot be read again, nothing counts as gone and no completion is broadcast;
    // before 0b1100 and still 0b0100 give gone 0b1000.
    const uint32_t still = ReadMountList(&after) ? after.mountedDrives : before.mountedDrives;
    const uint32_t gone = before.mountedDrives & ~still;
    if (gone) BroadcastDriveChange(DBT_DEVICEREMOVECOMPLETE, 0, gone);
    int ok = 1;
    if (result != 0) {
        LOG_MSG(LOG_ERROR, "Dismount of all drives failed: %d", result);
        // A failure still returns 1 unless it was forced, files were in use, or the caller
        // interacts.
        ok = (force || result == VE_FILES_IN_USE || interact) ? 0 : 1;
    }
    LOG_EXIT("DismountEverything");
    return ok;
}

bool GetDriveInfo(int driveNumber, VdDriveInfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->driveNumber = driveNumber;
    return DriverIoControl(IOCTL_VD_DRIVE_INFO, info, sizeof(*info), info, sizeof(*info));
}

std::string MountedDriveRoot(int driveNumber) {
    VdDriveInfo info;
    if (!GetDriveInfo(driveNumber, &info)) return {};
    // Forces a terminating NUL in case the driver filled the whole field.
    info.rootPath[sizeof(info.rootPath) - 1] = 0;
    return info.rootPath;
}

void OpenDriveWindow(int driveNumber) {
    std::string root = MountedDriveRoot(driveNumber);
    // Falls back to the drive table's root when the driver has none for this drive.
    if (root.empty() && driveNumber >= 0 && driveNumber < kVdDriveCount)
        root = DriveRootPath(static_cast<char>('A' + driveNumber));
    if (root.empty()) {
        LOG_MSG(LOG_WARNING, "Drive %c: has no folder to open", 'A' + driveNumber);
        return;
    }
    // Detached twice so the file manager never becomes our zombie; no shell sees the path.
    const pid_t pid = ::fork();
    if (pid < 0) {
        LOG_MSG(LOG_ERROR, "fork failed: %d", errno);
        return;
    }
    if (pid == 0) {
        if (::fork() == 0) {
            char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(root.c_str()),
                                  nullptr};
            ::execvp("xdg-open", argv);
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void SetDriveChangeListener(DriveChangeListener listener) {
    std::lock_guard lock(g_listenerLock);
    g_driveChangeListener = std::move(listener);
}

void BroadcastDriveChange(uint32_t event, int driveNumber, uint32_t driveMask) {
    // A zero mask with a valid drive becomes that drive's bit: drive 3 gives 0x8.
    if (driveMask == 0 && driveNumber >= 0 && driveNumber < kVdDriveCount)
        driveMask = 1u << driveNumber;
    LOG_MSG(LOG_INFO, "Drive change 0x%X, drives 0x%X", event, driveMask);
    DriveChangeListener listener;
    {
        std::lock_guard lock(g_listenerLock);
        // The listener is copied under the lock and called outside it, so a listener may call
        // SetDriveChangeListener without deadlocking.
        listener = g_driveChangeListener;
    }
    if (listener) listener(event, driveMask);
}

bool IsDriveFree(int driveNumber) {
    // Numbers outside 0..kVdDriveCount-1 are never free.
    if (driveNumber < 0 || driveNumber >= kVdDriveCount) return false;
    const uint32_t used = LogicalDriveMask() | DriverDriveMask();
    return (used & (1u << driveNumber)) == 0;
}

int FirstFreeDrive() {
    const uint32_t used = LogicalDriveMask() | DriverDriveMask();
    // Starts at 3 so drives A:, B: and C: are never chosen.
    for (int d = 3; d < kVdDriveCount; ++d)
        if (!(used & (1u << d))) return d;
    return -1;
}

int LastFreeDrive() {
    const uint32_t used = LogicalDriveMask() | DriverDriveMask();
    for (int d = kVdDriveCount - 1; d >= 3; --d)
        if (!(used & (1u << d))) return d;
    return -1;
}

}  // namespace tessera
