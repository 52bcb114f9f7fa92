/*
 * Performs the program's start-up checks before the main window runs. RunStartup disables core
 * dumps and may relaunch a copy from the private temporary folder. It then loads the language,
 * installs fatal-error and disk-choice hooks that capture the UI port, takes a single-instance
 * lock, and requires Linux and a USB disk before it stores the disk's serial number.
 * DetachStartupHooks removes those hooks again. CExecImageVersion reads a program file and takes
 * the version text that follows a marker embedded in it.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/device_id.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "disk/disk_ui.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "lang/language_manager.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/temp_dir.h"
#include "platform/unique_fd.h"

// Passes the current environment on to the relaunched copy.
extern char** environ;

namespace tessera {
namespace {

// The version block of our programs: a marker that CExecImageVersion finds in the file.
constexpr char kVersionMarker[] = "TesseraFileVersion:";
// gnu::used keeps the block in the binary although no code reads it, so CExecImageVersion can find
// it in the file.
[[gnu::used]] const char kVersionBlock[] = "TesseraFileVersion:1.3.8.2093";

// While this descriptor is open the flock is held; resetting it closes the descriptor and frees
// the lock.
UniqueFd g_instanceLock;

std::string DirName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "prog" alone gives "."; "/prog" gives an empty string.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    // A path that cannot be resolved comes back unchanged, so comparisons fall back to the literal
    // text.
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

bool ReadWholeFile(const std::string& path, std::vector<char>& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    // Only regular files are read, sized by fstat; a file that shrinks during the read makes read
    // return 0 and the function fail.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ProgramFilePath() {
    char buf[4096];
    // Reads at most one byte less than the buffer, leaving room for the terminator that readlink
    // does not write.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

void DisableCoreDumps() {
    // A zero core limit together with PR_SET_DUMPABLE 0 keeps the process's memory, passwords and
    // keys included, out of core dumps.
    struct rlimit none {0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        LOG_MSG(LOG_WARNING, "setrlimit(RLIMIT_CORE) failed: %d", errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        LOG_MSG(LOG_WARNING, "prctl(PR_SET_DUMPABLE) failed: %d", errno);
}

std::string SingleInstanceLockPath() {
    std::string dir;
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise the private temporary
    // folder is used.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        dir = runtime;
    else
        dir = PrivateTempDir();
    if (dir.empty()) return {};
    return dir + "/" + kSingleInstanceName;
}

bool TakeSingleInstanceLock() {
    // A second call in the same process keeps the lock it already holds.
    if (g_instanceLock) return true;
    const std::string path = SingleInstanceLockPath();
    if (path.empty()) return false;
    // O_NOFOLLOW refuses a symbolic link at the lock path, and mode 0600 restricts a newly created
    // file to its owner.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        LOG_MSG(LOG_ERROR, "cannot open the instance lock %s: %d", path.c_str(), errno);
        return false;
    }
    // LOCK_NB makes a second instance fail at once instead of waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    g_instanceLock = std::move(fd);
    return true;
}

void ReleaseSingleInstanceLock() { g_instanceLock.reset(); }

bool NeedsRelaunch(const std::string& programPath, const std::string& tempDir, int onUsbDisk) {
    if (onUsbDisk != 1) return false;
    // A copy that already runs from the temporary folder never relaunches again.
    if (!tempDir.empty() && RealPath(DirName(programPath)) == RealPath(tempDir)) return false;
    return true;
}

bool RelaunchFromTempDir(const std::string& programPath) {
    const std::string tempDir = PrivateTempDir();
    if (tempDir.empty()) return false;
    const std::string copy = tempDir + "/" + BaseName(programPath);
    std::vector<char> bytes;
    // When the read fails nothing is written, and the spawn below runs whatever file is at the
    // copy's path or reports a failure.
    if (ReadWholeFile(programPath, bytes)) {
        WritePrivateFile(copy, bytes.data(), bytes.size(), 0700);  // result ignored, as a copy
    }
    // The copy gets only its own path as argv[0], under the current environment.
    char* const argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        LOG_MSG(LOG_ERROR, "CreateProcess failed (%d).\n", rc);
        return false;
    }
    return true;
}

StartupResult RunStartup(UiPort& ui, const StartupOptions& options) {
    DisableCoreDumps();
    const std::string program =
        options.programPath.empty() ? ProgramFilePath() : options.programPath;

    // Leave the USB disk: run from a copy in the private temporary folder.
    if (options.allowRelaunch &&
        NeedsRelaunch(program, PrivateTempDir(), IsRunningFromUsbDisk())) {
        // Relaunched is returned even when the spawn failed.
        RelaunchFromTempDir(program);
        return StartupResult::Relaunched;
    }

    // The profile ("MVR") is the language manager's; it reads it when created.
    CLanguageManger& languages = CLanguageManger::Instance();
    languages.SetLanguage(languages.GetCurrentLanguage(), false);

    // The hooks capture ui by reference, so DetachStartupHooks must run before that UI port is
    // destroyed.
    SetFatalErrorFunction([&ui](const std::string& text) {
        ShowFatalErrorAndQuit(ui, QString::fromStdString(text));
    });
    SetChooseDiskFunction([&ui](const std::vector<char>& candidates, char& chosen) {
        return ui.ChooseDisk(candidates, chosen);
    });

    // The lock is taken after the relaunch decision, so the program on the USB disk and its copy
    // never compete for it.
    if (!TakeSingleInstanceLock()) {
        ShowFatalErrorAndQuit(ui, LookupText("IDS_STRING_SOFT_AREADY_RUN", 153));
        return StartupResult::Ended;
    }

    struct utsname system {};
    // sysname must read exactly "Linux"; a failed uname ends start-up as well.
    if (::uname(&system) != 0 || std::string_view(system.sysname) != "Linux") {
        ShowFatalErrorAndQuit(ui, LookupText("IDS_STRING_SYSTEM_NOT_SUPPORT", 110));
        return StartupResult::Ended;
    }

    const char letter = GetUSBDiskLetter();
    if (!letter) {
        ShowFatalErrorAndQuit(ui, LookupText("IDS_STRING_NOT_FIND_U_DISK", 154));
        return StartupResult::Ended;
    }

    const std::string serial = GetUsbSerialNumber(letter);
    LOG_MSG(LOG_INFO, "USB SN:%s", Utf8ToAnsi(serial).c_str());
    // An empty serial is fatal only when g_IsWindows6 is set; otherwise start-up stores the empty
    // serial, and MakePasswordRecord then appends no serial bytes.
    if (serial.empty() && g_IsWindows6) {
        ShowFatalErrorAndQuit(ui, LookupText("IDS_STRING_VISTA_RUN_AS", 446));
        return StartupResult::Ended;
    }
    SetUsbSerialNumber(serial);
    return StartupResult::Run;
}

void DetachStartupHooks() {
    SetFatalErrorFunction(nullptr);
    SetChooseDiskFunction(nullptr);
}

void ShowFatalErrorAndQuit(UiPort& ui, const QString& text) {
    // Nothing to close while the driver is not attached (every call during start-up).
    if (IsVolumeDriverAttached()) {
        // Dismounts the protected drive, then everything else, before it releases the driver.
        DismountDrive(ProtectedDriveNumber(), true);
        DismountEverything(true, false, 2, 1000);
        ReleaseVolumeDriver();
    }
    ui.Error(text);
    ui.PostQuit(0);
}

QString LastErrorText() { return LastErrorText(errno); }

QString LastErrorText(int error) {
    char buf[256];
    // The GNU strerror_r used here may return a static string instead of filling buf, so the
    // returned pointer is used; error 2 gives "2: No such file or directory".
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return QStringLiteral("%1: %2").arg(error).arg(QString::fromLocal8Bit(text));
}

// Reads this program's own file; a file that cannot be read leaves the version empty.
CExecImageVersion::CExecImageVersion() : CExecImageVersion(ProgramFilePath()) {}

CExecImageVersion::CExecImageVersion(const std::string& path) : path_(path) {
    std::vector<char> bytes;
    if (!ReadWholeFile(path, bytes)) return;
    const std::string_view file(bytes.data(), bytes.size());
    const std::string_view marker(kVersionMarker);
    // The marker text itself may stand elsewhere in the file: take the one with a number.
    size_t at = file.find(marker);
    // A match counts only when a digit follows the marker, which skips the marker constant itself,
    // whose next byte is its terminator.
    while (at != std::string_view::npos &&
           !(at + marker.size() < file.size() && file[at + marker.size()] >= '0' &&
             file[at + marker.size()] <= '9'))
        at = file.find(marker, at + 1);
    if (at == std::string_view::npos) return;
    const size_t begin = at + marker.size();
    size_t end = begin;
    while (end < file.size() && file[end] != 0 && end - begin < 64) ++end;
    version_ = QString::fromLatin1(file.data() + begin, static_cast<qsizetype>(end - begin));
}

QString CExecImageVersion::GetFileVersion() const { return version_; }

}  // namespace tessera
