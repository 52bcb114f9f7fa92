/*
 * Ties one decrypted volume to what the user browses. Serve makes the runtime folders, builds the
 * VolumeIo over the host and the key, serves it as a file through FuseVolume, and then tries to
 * loop-mount the file system found in its boot sector onto the drive folder. Dismount and the
 * destructor both end in TearDown, which undoes these steps in reverse order, and finished_ keeps
 * it from running twice. rootPath gives the mounted file system when there is one, otherwise the
 * FUSE folder with the bare volume file.
 */
#include "driver/mounted_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/driver_protocol.h"
#include "engine/engine_types.h"
#include "log/log.h"

namespace tessera {
namespace {

// An existing folder also counts as success; lstat makes sure it is a real folder and not a
// symlink to one.
bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return true;
    struct stat st{};
    return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Polls every 5 ms until no more than `remaining` opens are left, giving up after two seconds
// without reporting it.
void WaitForCloses(const FuseVolume& fuse, int remaining) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fuse.openCount() > remaining && std::chrono::steady_clock::now() < deadline)
        ::usleep(5 * 1000);
}

}  // namespace

std::string DriveFolder(const std::string& runtimeDir, int driveNumber) {
    // Drive number 0 gives ".../drives/A", and 2 gives ".../drives/C".
    return runtimeDir + "/drives/" + static_cast<char>('A' + driveNumber);
}

std::string VolumeFolder(const std::string& runtimeDir, int driveNumber) {
    return runtimeDir + "/volumes/" + static_cast<char>('A' + driveNumber);
}

MountedDrive::MountedDrive(MountParams params) : params_(std::move(params)) {}

MountedDrive::~MountedDrive() {
    if (!finished_) TearDown();
}

std::unique_ptr<MountedDrive> MountedDrive::Serve(MountParams params, int* error) {
    std::unique_ptr<MountedDrive> drive(new MountedDrive(std::move(params)));
    MountParams& p = drive->params_;
    const char letter = static_cast<char>('A' + p.driveNumber);
    drive->fuseFolder_ = VolumeFolder(p.runtimeDir, p.driveNumber);
    drive->driveFolder_ = DriveFolder(p.runtimeDir, p.driveNumber);
    // A root daemon uses 0711, so other users can pass through to their own drive folders without
    // listing them; a user daemon keeps the folders private at 0700.
    const mode_t folderMode = geteuid() == 0 ? 0711 : 0700;
    if (!MakeFolder(p.runtimeDir + "/volumes", folderMode) ||
        !MakeFolder(p.runtimeDir + "/drives", folderMode) || !MakeFolder(drive->fuseFolder_, 0755) ||
        !MakeFolder(drive->driveFolder_, 0755)) {
        *error = errno;
        LOG_MSG(LOG_ERROR, "Cannot make the folders of drive %c: %d", letter, errno);
        // finished_ is set so that the destructor does not tear down a drive that was never
        // served.
        drive->finished_ = true;
        return nullptr;
    }
    // The key moves into VolumeIo, so params_ no longer holds it; the host stays owned by params_
    // until TearDown.
    drive->io_ = std::make_unique<VolumeIo>(p.host.get(), std::move(p.key), p.areaStart,
                                            p.areaLength, p.readOnly);
    drive->fuse_ = std::make_unique<FuseVolume>(*drive->io_, p.uid, p.gid);
    // allow_other is asked for only when running as root, so that the user named by uid and gid
    // can reach the mount.
    if (!drive->fuse_->Start(drive->fuseFolder_, geteuid() == 0)) {
        *error = errno;
        LOG_MSG(LOG_ERROR, "Cannot serve drive %c through FUSE at %s: %d", letter,
                drive->fuseFolder_.c_str(), errno);
        // The FuseVolume is destroyed before the VolumeIo because it holds a reference to it.
        drive->fuse_.reset();
        drive->io_.reset();
        ::rmdir(drive->fuseFolder_.c_str());
        ::rmdir(drive->driveFolder_.c_str());
        drive->finished_ = true;
        return nullptr;
    }
    drive->MountFileSystemIfPossible();
    LOG_MSG(LOG_INFO, "Drive %c: mounted from %s, %llu bytes%s, root %s", letter,
            p.listedPath.c_str(), static_cast<unsigned long long>(p.areaLength),
            p.readOnly ? ", read-only" : "", drive->rootPath().c_str());
    return drive;
}

void MountedDrive::MountFileSystemIfPossible() {
    const char letter = static_cast<char>('A' + params_.driveNumber);
    uint8_t boot[512];
    // The boot sector is read directly from VolumeIo, not through the FUSE file.
    if (io_->Read(boot, sizeof(boot), 0) != static_cast<ssize_t>(sizeof(boot))) {
        LOG_MSG(LOG_WARNING, "Drive %c: the first sector cannot be read", letter);
        return;
    }
    const VolumeFileSystem fs = DetectFileSystem(boot);
    if (fs == VolumeFileSystem::Unknown) {
        LOG_MSG(LOG_INFO, "Drive %c: no file system found; the volume file %s is the drive",
                letter, fuse_->filePath().c_str());
        return;
    }
    // The loop device sits on the FUSE file, so all file system I/O passes through the FUSE
    // callbacks and VolumeIo.
    if (!loop_.Attach(fuse_->filePath(), params_.readOnly)) {
        LOG_MSG(LOG_WARNING,
                "Drive %c: no loop device for the %s volume (%s); the volume file %s is the drive",
                letter, FileSystemName(fs), std::strerror(errno), fuse_->filePath().c_str());
        return;
    }
    std::string why;
    if (MountFileSystem(loop_.path(), fs, driveFolder_, params_.readOnly, params_.uid,
                        params_.gid, &why)) {
        fileSystemMounted_ = true;
        return;
    }
    LOG_MSG(LOG_WARNING, "Drive %c: the %s file system cannot be mounted here (%s); the volume file %s is the drive",
            letter, FileSystemName(fs), why.c_str(), fuse_->filePath().c_str());
    loop_.Detach();
    // After a failed mount the loop device is detached, and the code waits for its open of the
    // volume file to end, so the open count goes back to zero.
    WaitForCloses(*fuse_, 0);
}

uint32_t MountedDrive::flags() const {
    uint32_t f = 0;
    if (params_.readOnly) f |= kVdDriveReadOnly;
    if (fileSystemMounted_) f |= kVdDriveFileSystemMounted;
    if (params_.removable) f |= kVdDriveRemovable;
    return f;
}

std::string MountedDrive::rootPath() const {
    return fileSystemMounted_ ? driveFolder_ : fuseFolder_;
}

int MountedDrive::Dismount(bool force) {
    if (finished_) return 0;
    const char letter = static_cast<char>('A' + params_.driveNumber);
    // Open files: the file system's, or the volume file's beyond the loop device's own open.
    if (!force && !fileSystemMounted_ && fuse_->openCount() > (loop_.attached() ? 1 : 0)) {
        LOG_MSG(LOG_WARNING, "Drive %c: the volume file is open", letter);
        return VE_FILES_IN_USE;
    }
    if (fileSystemMounted_) {
        const int error = UnmountFileSystem(driveFolder_, force);
        // A busy, unforced unmount changes nothing and reports files in use.
        if (error == EBUSY && !force) {
            LOG_MSG(LOG_WARNING, "Drive %c: files are open", letter);
            return VE_FILES_IN_USE;
        }
        // EINVAL means the folder is no longer a mount point, and that counts as already
        // unmounted.
        if (error != 0 && error != EINVAL) {
            if (!force) {
                LOG_MSG(LOG_ERROR, "Drive %c: unmount failed: %d", letter, error);
                return VE_FILES_IN_USE;
            }
            UnmountFileSystem(driveFolder_, true);
        }
        fileSystemMounted_ = false;
    }
    TearDown();
    LOG_MSG(LOG_INFO, "Drive %c: dismounted%s", letter, force ? " (forced)" : "");
    return 0;
}

void MountedDrive::TearDown() {
    // A file system still mounted at this point is detached lazily, so the teardown never blocks
    // on open files.
    if (fileSystemMounted_) {
        UnmountFileSystem(driveFolder_, true);
        fileSystemMounted_ = false;
    }
    loop_.Detach();
    if (fuse_) {
        // Open files get up to two seconds to close before Stop fails any I/O still pending on
        // them.
        WaitForCloses(*fuse_, 0);
        fuse_->Stop();
        fuse_.reset();
    }
    io_.reset();  // wipes the key
    // The host is released only after the VolumeIo that was built on it.
    params_.host.reset();
    ::rmdir(driveFolder_.c_str());
    ::rmdir(fuseFolder_.c_str());
    // After this point, Dismount returns 0 at once and the destructor does nothing.
    finished_ = true;
}

}  // namespace tessera
