/*
 * Carries out the drive_root.h operations for a drive letter by first working out where its FAT
 * lives. LocateFat asks the volume driver first, then the system's drive root path, and last the
 * drive table's disk at the volume's byte offset. It opens that disk through the driver when the
 * device node cannot be read and written directly. Each operation then either works on the mount
 * point with ordinary file streams or runs an mtools program through RunProgram, which forks,
 * execs without a shell and collects standard output through a pipe. The returned FatImage keeps
 * any driver descriptor open until the operation ends.
 */
#include "app/drive_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "disk/disk_identification.h"
#include "engine/driver_protocol.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/drive_table.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

// Returns the whole path when it has no slash; "a/b.txt" gives "b.txt", and a trailing slash gives
// an empty name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where mtools finds the drive's FAT: "path@@offset", with the descriptor kept open when the
// disk had to be opened through the volume driver.
struct FatImage {
    std::string mtoolsImage;
    // Owns the descriptor opened through the volume driver; it must stay open through the mtools
    // run, since the image path names it as /dev/fd/N.
    UniqueFd heldFd;
    bool mountedAt = false;  // the system has it mounted: use `root`
    std::string root;
};

std::optional<FatImage> LocateFat(char letter) {
    FatImage image;
    const int driveNumber = letter - 'A';
    VdDriveInfo info;
    if (IsVolumeDriverAttached() && GetDriveInfo(driveNumber, &info)) {
        // Forces a terminator into the last byte of each fixed-size text field, so a field the
        // driver filled completely still reads as a C string.
        info.rootPath[sizeof info.rootPath - 1] = 0;
        info.volumeFile[sizeof info.volumeFile - 1] = 0;
        if (info.flags & kVdDriveFileSystemMounted) {
            image.mountedAt = true;
            image.root = info.rootPath;
        } else {
            image.mtoolsImage = info.volumeFile;
        }
        return image;
    }
    if (std::string root = DriveRootPath(letter); !root.empty()) {
        image.mountedAt = true;
        image.root = root;
        return image;
    }
    const std::optional<DriveInfo> drive = FindDrive(letter);
    if (!drive) return std::nullopt;
    const std::optional<DiskInfo> disk = FindDisk(drive->diskNumber);
    if (!disk) return std::nullopt;
    std::string path = disk->devicePath;
    // The driver is used only when direct read-write access is refused and the driver is attached;
    // otherwise the device path goes to mtools as it is.
    if (::access(path.c_str(), R_OK | W_OK) != 0 && IsVolumeDriverAttached()) {
        image.heldFd = OpenDiskThroughDriver(drive->diskNumber, true);
        if (!image.heldFd) return std::nullopt;
        ::fcntl(image.heldFd.get(), F_SETFD, 0);  // the tool inherits it
        path = "/dev/fd/" + std::to_string(image.heldFd.get());
    }
    // For example, a volume at byte offset 1048576 on /dev/sdb gives "/dev/sdb@@1048576".
    image.mtoolsImage = path + "@@" + std::to_string(drive->volumeOffset);
    return image;
}

}  // namespace

int RunProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* out) {
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the executed program; only the child's dup2 copy on
    // stdout survives the exec, because dup2 does not copy the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    // The child only calls dup2, open, setenv and execvp before _exit; exit status 127 marks a
    // failed exec, and callers see it as a non-zero result.
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
        ::setenv("MTOOLS_NO_VFAT", "0", 1);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buf[4096];
    // The parent closed its write end above, so read returns 0 once the child has closed stdout;
    // without that close this loop would never end.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out) out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Retries waitpid on EINTR; a child ended by a signal reports -1, the same value as a failed
    // start.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CopyFileToDriveRoot(char letter, const std::string& source) {
    std::optional<FatImage> image = LocateFat(letter);
    if (!image) return false;
    const std::string name = BaseName(source);
    // A drive the system has mounted is written through its mount point; the trunc mode replaces
    // an existing file of that name.
    if (image->mountedAt) {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(image->root + "/" + name, std::ios::binary | std::ios::trunc);
        if (!in || !out) return false;
        out << in.rdbuf();
        return static_cast<bool>(out.flush());
    }
    // mcopy -o overwrites an existing root entry without asking; "::name" addresses the root of
    // the image given with -i.
    const int rc = RunProgram("mcopy", {"-o", "-i", image->mtoolsImage, source, "::" + name});
    if (rc != 0) LOG_MSG(LOG_ERROR, "copy to %c: failed (%d)", letter, rc);
    return rc == 0;
}

uint32_t DriveFileSystemFlags(char letter) {
    // FAT, the file system the program makes on the share area, reports none of the flags.
    (void)letter;
    return 0;
}

bool SetDriveLabel(char letter, const std::string& labelUtf8) {
    std::optional<FatImage> image = LocateFat(letter);
    // Only the mtools route can set a label, so a drive the system has mounted returns false.
    if (!image || image->mountedAt) return false;
    const int rc = RunProgram("mlabel", {"-i", image->mtoolsImage, "::" + labelUtf8});
    return rc == 0;
}

std::string ListDriveRoot(char letter) {
    std::optional<FatImage> image = LocateFat(letter);
    if (!image) return {};
    std::string out;
    if (image->mountedAt) {
        // The exit status of ls is not checked here, so a failed listing returns whatever it
        // printed, often nothing.
        RunProgram("ls", {"-1", image->root}, &out);
        return out;
    }
    if (RunProgram("mdir", {"-b", "-i", image->mtoolsImage, "::"}, &out) != 0) return {};
    return out;
}

}  // namespace tessera
