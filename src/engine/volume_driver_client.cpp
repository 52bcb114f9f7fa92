/*
 * Talks to the volume driver daemon over a Unix stream socket held in one process-wide handle.
 * DriverIoControl sends a frame header and a body, then reads an answer header, which may carry a
 * descriptor, and an answer body. The whole exchange runs under one mutex, so requests from
 * different threads never interleave. AttachVolumeDriver connects to the first socket that
 * answers, or starts the daemon (through pkexec when disks need root), connects again and checks
 * its version, replacing a daemon of another version. StopVolumeDriver stops the daemon only when
 * it reports no mounted volume and no other handle.
 */
#include "engine/volume_driver_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/driver_protocol.h"
#include "log/log.h"
#include "platform/report.h"

namespace tessera {
namespace {

// The driver handle of the run and the lock that keeps one request and its answer together.
std::mutex g_driverLock;
// Empty until a connect succeeds; it is reset on close, after a stop request, and when an answer
// is out of step.
UniqueFd g_hDriver;

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE, and short
        // sends continue from where they stopped.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A connection that closes before `size` bytes arrive is reported as EPIPE.
        if (n == 0) {
            errno = EPIPE;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the answer header; a descriptor passed with it lands in *fd.
bool ReadAnswerHeader(int sock, VdFrameHeader* header, int* fd) {
    *fd = -1;
    // recvmsg is used for the first segment because a passed descriptor travels with it, and
    // MSG_CMSG_CLOEXEC marks that descriptor close-on-exec. Any rest of the header is fetched by
    // ReadAll, and the descriptor is closed if that fails.
    iovec iov{header, sizeof(*header)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) {
        errno = EPIPE;
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(fd, CMSG_DATA(c), sizeof(int));
        }
    }
    if (static_cast<size_t>(n) < sizeof(*header) &&
        !ReadAll(sock, reinterpret_cast<uint8_t*>(header) + n, sizeof(*header) - n)) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

std::vector<std::string> SocketCandidates() {
    std::vector<std::string> out;
    // A non-empty TESSERA_DRIVER_SOCKET replaces every other candidate.
    if (const char* env = std::getenv("TESSERA_DRIVER_SOCKET"); env && *env) {
        out.emplace_back(env);
        return out;
    }
    out.push_back(DriverSocketPath());
    // A daemon started through pkexec runs as root for this user.
    if (geteuid() != 0) out.emplace_back("/run/orvcryptd/orvcryptd.sock");
    return out;
}

UniqueFd ConnectTo(const std::string& path) {
    sockaddr_un addr{};
    // sun_path needs room for the terminating zero, which the zeroed addr supplies. A path of
    // sizeof(sun_path) bytes or more is refused with ENAMETOOLONG.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    return fd;
}

// Opens the driver device: connects to the first socket that answers.
bool OpenDriverDevice() {
    // errno ends as that of the last failed connect.
    int lastError = ENOENT;
    for (const auto& path : SocketCandidates()) {
        UniqueFd fd = ConnectTo(path);
        if (fd) {
            std::lock_guard lock(g_driverLock);
            g_hDriver = std::move(fd);
            return true;
        }
        lastError = errno;
    }
    errno = lastError;
    return false;
}

void CloseDriverHandle() {
    std::lock_guard lock(g_driverLock);
    g_hDriver.reset();
}

// Reads the driver version by either code; false when neither answers.
bool ReadDriverVersion(uint32_t* version) {
    *version = 0;
    // The current code is tried first, then the older one.
    if (DriverIoControl(IOCTL_VD_GET_VERSION, nullptr, 0, version, sizeof(*version))) return true;
    return DriverIoControl(IOCTL_VD_GET_VERSION_OLD, nullptr, 0, version, sizeof(*version));
}

std::string ProgramFolder() {
    char buf[4096];
    // readlink does not terminate the string, so one byte is held back and the returned length is
    // used. The result is empty when the link cannot be read or contains no slash.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

bool IsExecutable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(const char* name) {
    const char* env = std::getenv("PATH");
    // Without PATH, a fixed list is searched. Empty entries are skipped instead of meaning the
    // current folder.
    std::stringstream dirs(env ? env : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (IsExecutable(candidate)) return candidate;
    }
    return {};
}

// Whether some disk the daemon will serve cannot be opened by this user: simulated disks
// listed in TESSERA_DISKS that are not readable and writable here, or real disks (no list).
bool DrivesNeedRoot() {
    if (geteuid() == 0) return false;
    const char* env = std::getenv("TESSERA_DISKS");
    // Without a disk list the daemon serves real disks, which need root. Example: "a.img,x;b.img"
    // checks a.img and b.img, ignoring the text after each comma, and either one not being
    // readable and writable requires root.
    if (!env || !*env) return true;
    std::stringstream entries(env);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        const std::string path = entry.substr(0, entry.find(','));
        if (!path.empty() && ::access(path.c_str(), R_OK | W_OK) != 0) return true;
    }
    return false;
}

// Runs argv as a child and waits for it; the daemon detaches itself once it listens.
// Returns the exit status, or -1 when it could not run (errno set).
int RunAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child execs args[0] exactly as given, with no PATH search, and exits 127 when exec
    // fails. The wait is retried after interruptions, and a child ended by a signal gives -1 with
    // errno EINTR.
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    errno = EINTR;
    return -1;
}

void ShowDriverMessage(const char* format, int value) {
    char text[128];
    // The formatted text is cut to 127 characters.
    std::snprintf(text, sizeof(text), format, value);
    LOG_MSG(LOG_ERROR, "%s", text);
    ReportText(ReportKind::Error, text);
}

}  // namespace

bool IsVolumeDriverAttached() {
    std::lock_guard lock(g_driverLock);
    // Read under the lock because other threads may reset the handle.
    return g_hDriver.valid();
}

bool DriverIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned, int* receivedFd) {
    if (bytesReturned) *bytesReturned = 0;
    if (receivedFd) *receivedFd = -1;
    // Held from the first byte sent to the last byte read, so each request and its answer stay
    // together.
    std::lock_guard lock(g_driverLock);
    if (!g_hDriver) {
        errno = EBADF;
        return false;
    }
    const int sock = g_hDriver.get();
    VdFrameHeader request{kVdRequestMagic, code, inSize, outSize};
    if (!WriteAll(sock, &request, sizeof(request)) || (inSize > 0 && !WriteAll(sock, in, inSize)))
        return false;
    VdFrameHeader answer{};
    int fd = -1;
    if (!ReadAnswerHeader(sock, &answer, &fd)) return false;
    UniqueFd passed(fd);
    // After a wrong magic or an oversized length the next frame cannot be located. The handle is
    // dropped, and later calls fail with EBADF until a reconnect.
    if (answer.magic != kVdAnswerMagic || answer.length > kVdMaxFrame) {
        // The stream is out of step; this handle cannot be trusted any more.
        g_hDriver.reset();
        errno = EPROTO;
        return false;
    }
    // The body is read whole but only up to outSize bytes are copied out; the rest is discarded
    // and the buffer zeroed.
    std::vector<uint8_t> body(answer.length);
    if (answer.length > 0 && !ReadAll(sock, body.data(), body.size())) return false;
    const uint32_t copied = std::min<uint32_t>(answer.length, outSize);
    if (copied > 0) std::memcpy(out, body.data(), copied);
    if (!body.empty()) explicit_bzero(body.data(), body.size());
    if (bytesReturned) *bytesReturned = copied;
    // A non-zero status becomes errno, yet the copied bytes and bytesReturned are still set.
    // `passed` closes the descriptor unless this is a success with a non-null receivedFd.
    if (answer.codeOrStatus != 0) {
        errno = static_cast<int>(answer.codeOrStatus);
        return false;
    }
    if (receivedFd) *receivedFd = passed.release();
    return true;
}

UniqueFd OpenDiskThroughDriver(int diskNumber, bool writable) {
    // The request doubles as the answer buffer. When no descriptor comes back, its result field
    // supplies errno, or EIO if that field is 0.
    VdOpenDiskRequest request{diskNumber, writable ? 1 : 0, 0, 0};
    int fd = -1;
    if (!DriverIoControl(IOCTL_VD_OPEN_DISK, &request, sizeof(request), &request, sizeof(request),
                         nullptr, &fd))
        return {};
    if (fd < 0) {
        errno = request.result != 0 ? request.result : EIO;
        return {};
    }
    return UniqueFd(fd);
}

std::string FindDriverProgram() {
    // A set TESSERA_DRIVER_PROGRAM is the only candidate: if it is not executable, the result is
    // empty and nothing else is searched.
    if (const char* env = std::getenv("TESSERA_DRIVER_PROGRAM"); env && *env)
        return IsExecutable(env) ? std::string(env) : std::string();
    const std::string folder = ProgramFolder();
    std::vector<std::string> candidates;
    if (!folder.empty()) {
        candidates.push_back(folder + "/orvcryptd");
        candidates.push_back(folder + "/../libexec/tessera/orvcryptd");
        candidates.push_back(folder + "/../driver/orvcryptd");  // a build tree (src/<program>)
    }
    // Search order: beside this program, then its libexec and build-tree neighbours, then two
    // system locations. The first executable one wins.
    candidates.emplace_back("/usr/libexec/tessera/orvcryptd");
    candidates.emplace_back("/usr/local/libexec/tessera/orvcryptd");
    for (const auto& c : candidates)
        if (IsExecutable(c)) return c;
    return {};
}

int InstallAndStartDriver() {
    LOG_ENTER("InstallAndStartDriver");
    const std::string program = FindDriverProgram();
    if (program.empty()) {
        ShowDriverMessage("Create Services error: %d", ENOENT);
        LOG_EXIT("InstallAndStartDriver");
        return 1;
    }
    std::vector<std::string> args;
    bool elevated = false;
    if (DrivesNeedRoot()) {
        const std::string pkexec = FindInPath("pkexec");
        if (pkexec.empty()) {
            // The daemon is then started unelevated, as this user.
            LOG_MSG(LOG_WARNING, "pkexec not found; the volume driver runs as this user");
        } else {
            // pkexec clears the environment: hand over what the daemon must know.
            args = {pkexec, program};
            if (const char* disks = std::getenv("TESSERA_DISKS"); disks && *disks) {
                args.emplace_back("--disks");
                args.emplace_back(disks);
            }
            elevated = true;
        }
    }
    if (!elevated) args = {program};
    // --background comes last in both forms. RunAndWait returns once the daemon has detached, so
    // status 0 means it is listening.
    args.emplace_back("--background");
    const int status = RunAndWait(args);
    // Results: 1 when there is no program, when it could not run, or on a non-zero exit; 28 when
    // pkexec exits with 126 or 127.
    int result = 0;
    if (status < 0) {
        ShowDriverMessage("Start Services error: %d", errno);
        result = 1;
    } else if (elevated && (status == 126 || status == 127)) {
        // pkexec: the user dismissed the dialog or was not authorised.
        LOG_MSG(LOG_ERROR, "pkexec refused to start the volume driver: %d", status);
        ReportText(ReportKind::Error, "ADMIN_PRIVILEGES_DRIVER");
        result = 28;
    } else if (status != 0) {
        ShowDriverMessage("Start Services error: %d", status);
        result = 1;
    }
    LOG_EXIT("InstallAndStartDriver");
    return result;
}

int AttachVolumeDriver() {
    LOG_ENTER("AttachVolumeDriver");
    // A daemon that already answers is used without a version check.
    if (OpenDriverDevice()) {
        LOG_EXIT("AttachVolumeDriver");
        return 0;
    }
    int result = 1;
    // Each round starts the daemon, connects and reads the version. A mismatch leads to a stop and
    // another round, for at most three starts: at tries 2 the test tries + 1 < 3 fails, so the
    // handle is dropped with VE_DRIVER_MISMATCH. A stop that does not return 1 ends with the same
    // result.
    for (int tries = 0;; ++tries) {
        if (const int started = InstallAndStartDriver(); started != 0) {
            result = started;
            break;
        }
        if (!OpenDriverDevice()) {
            ShowDriverMessage("Create Driver File error: %d", errno);
            result = 1;
            break;
        }
        uint32_t version = 0;
        if (!ReadDriverVersion(&version)) {
            LOG_MSG(LOG_ERROR, "Get Driver Version Error");
            ReportText(ReportKind::Error, "Get Driver Version Error");
            CloseDriverHandle();
            result = 1;
            break;
        }
        if (version == kVolumeDriverVersion) {
            result = 0;
            break;
        }
        LOG_MSG(LOG_ERROR, "Driver Version Error");
        ReportText(ReportKind::Error, "Driver Version Error");
        // No other program shares our socket, so an old daemon may always be replaced.
        if (tries + 1 < 3 && StopVolumeDriver() == 1) continue;
        CloseDriverHandle();
        result = VE_DRIVER_MISMATCH;
        break;
    }
    LOG_EXIT("AttachVolumeDriver");
    return result;
}

int StopVolumeDriver() {
    LOG_ENTER("StopVolumeDriver");
    // Also returns 1 when no handle is held, which AttachVolumeDriver treats like a finished stop.
    // Otherwise 1 means the daemon stopped answering and 0 means it stays up or is in use.
    if (!IsVolumeDriverAttached()) {
        LOG_EXIT("StopVolumeDriver");
        return 1;
    }
    uint32_t anyMounted = 0;
    // The newer query returns a count word, the older one a mount list whose mountedDrives is
    // used. If neither answers, 1 is returned without asking the daemon to stop.
    if (!DriverIoControl(IOCTL_VD_ANY_MOUNTED, nullptr, 0, &anyMounted, sizeof(anyMounted))) {
        VdMountList list{};
        if (!DriverIoControl(IOCTL_VD_ANY_MOUNTED_OLD, nullptr, 0, &list, sizeof(list))) {
            LOG_EXIT("StopVolumeDriver");
            return 1;
        }
        anyMounted = list.mountedDrives;
    }
    uint32_t handles = 0;
    // The result is not checked, so handles stays 0 when the query fails. More than one handle
    // means another client is connected.
    DriverIoControl(IOCTL_VD_HANDLE_COUNT, nullptr, 0, &handles, sizeof(handles));
    if (anyMounted != 0 || handles > 1) {
        LOG_EXIT("StopVolumeDriver");
        return 0;
    }
    uint32_t ignored = 0;
    const bool asked = DriverIoControl(IOCTL_VD_STOP, nullptr, 0, &ignored, sizeof(ignored));
    // Our handle is closed whether or not the request succeeded, so the polling below opens fresh
    // connections.
    CloseDriverHandle();
    int result = 0;
    // Polls five times at 200 ms, about one second in all. The result becomes 1 as soon as no
    // candidate accepts a connection, and each test connection closes at once. A failed stop
    // request leaves 0.
    if (asked) {
        // Stopped once nobody answers at the socket any more.
        for (int i = 0; i < 5; ++i) {
            ::usleep(200 * 1000);
            bool answering = false;
            for (const auto& path : SocketCandidates())
                if (ConnectTo(path)) answering = true;
            if (!answering) {
                result = 1;
                break;
            }
        }
    }
    LOG_EXIT("StopVolumeDriver");
    return result;
}

void ReleaseVolumeDriver() {
    LOG_ENTER("ReleaseVolumeDriver");
    uint32_t blocked = 0;
    // When unloading is blocked, only our handle is closed. Otherwise, including when the query
    // fails, a stop is tried first under StopVolumeDriver's conditions.
    if (DriverIoControl(IOCTL_VD_UNLOAD_BLOCKED, nullptr, 0, &blocked, sizeof(blocked)) &&
        blocked != 0) {
        CloseDriverHandle();
    } else {
        StopVolumeDriver();
        CloseDriverHandle();
    }
    LOG_EXIT("ReleaseVolumeDriver");
}

}  // namespace tessera
